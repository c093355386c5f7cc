// Memory types of user frame mappings over device space in the PCI hole: mappings of one
// range in two address spaces agree on its mode, the entries carry the mode's bits, a
// partial remap must find one mode, fork gives the child the parent's mode or fails, the
// memory device's frame checks, and every reservation is given back.
#include "mm/tests/vm_fork_fixture.h"
#include "lib/tests/log_watch.h"
#include <asm/memtype.h>
#include <asm/tlbflush.h>
#include <orvex/mm_insert.h>

KTEST_SUITE(pat_user, KTEST_LATE);

namespace {

// Device space clear of every device QEMU puts there.
constexpr u64 R = 0xfd100000;
constexpr unsigned long R_PFN = R >> PAGE_SHIFT;
constexpr unsigned long PFN_FLAGS = VM_READ | VM_WRITE | VM_SHARED | VM_MAYREAD | VM_MAYWRITE |
				    VM_MAYSHARE;

using pcm = enum page_cache_mode;
constexpr pcm WB = _PAGE_CACHE_MODE_WB, WC = _PAGE_CACHE_MODE_WC, UCM = _PAGE_CACHE_MODE_UC_MINUS;

int reservations(void)
{
	struct memtype m;
	int n = 0;
	while (!memtype_copy_nth_element(&m, n + 1))
		n++;
	return n;
}

pgprot_t with_mode(pgprot_t prot, pcm mode)
{
	return __pgprot((pgprot_val(prot) & ~_PAGE_CACHE_MASK) | cachemode2protval(mode));
}

int remap_locked(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long pfn,
		 unsigned long pages, pcm mode) __no_lock_analysis
{
	mmap_write_lock(mm);
	int err = remap_pfn_range(vma, vma->vm_start, pfn, pages * PAGE_SIZE,
				  with_mode(vma->vm_page_prot, mode));
	mmap_write_unlock(mm);
	return err;
}

pcm mode_of(pte_t pte)
{
	return pgprot2cachemode(__pgprot(pte_flags(pte) & _PAGE_CACHE_MASK));
}

} // namespace

// Two address spaces map the range write-combining and both get it, with the entries'
// bits to match; a later uncached-minus request for it gets write-combining too.
KTEST(pat_user, shared_range_agrees)
{
	if (!pat_enabled())
		return;
	int base = reservations();
	test_mm a, b, c;
	KTEST_ASSERT_TRUE(t, a.create() && b.create() && c.create());
	struct vm_area_struct *va = a.add(test_mm::BASE, 2, PFN_FLAGS);
	struct vm_area_struct *vb = b.add(test_mm::BASE, 2, PFN_FLAGS);
	struct vm_area_struct *vc = c.add(test_mm::BASE, 2, PFN_FLAGS);
	KTEST_ASSERT_TRUE(t, va && vb && vc);
	KTEST_ASSERT_EQ(t, remap_locked(a.mm, va, R_PFN, 2, WC), 0);
	KTEST_ASSERT_EQ(t, remap_locked(b.mm, vb, R_PFN, 2, WC), 0);
	KTEST_ASSERT_EQ(t, remap_locked(c.mm, vc, R_PFN, 2, UCM), 0);
	test_mm *all[] = { &a, &b, &c };
	for (test_mm *tm : all) {
		for (unsigned long i = 0; i < 2; i++) {
			pte_t e = tm->pte(test_mm::BASE + i * PAGE_SIZE);
			KTEST_EXPECT_TRUE(t, pte_present(e));
			KTEST_EXPECT_EQ(t, (int)mode_of(e), (int)WC);
			KTEST_EXPECT_EQ(t, pte_pfn(e), R_PFN + i);
			KTEST_EXPECT_EQ(t, pte_flags(e) & _PAGE_CACHE_MASK, cachemode2protval(WC));
		}
	}
	KTEST_EXPECT_TRUE(t, va->vm_flags & VM_PAT);
	KTEST_EXPECT_EQ(t, (int)lookup_memtype(R), (int)WC);
	KTEST_EXPECT_EQ(t, reservations(), base + 3);
	a.destroy();
	b.destroy();
	c.destroy();
	KTEST_EXPECT_EQ(t, reservations(), base);
}

// A remap of part of a VMA takes the mode in force and must find one mode over the part;
// across two modes it is refused.
KTEST(pat_user, partial_remap)
{
	if (!pat_enabled())
		return;
	int base = reservations();
	pcm got;
	KTEST_ASSERT_EQ(t, memtype_reserve(R, R + PAGE_SIZE, WC, &got), 0);
	KTEST_ASSERT_EQ(t, memtype_reserve(R + PAGE_SIZE, R + 2 * PAGE_SIZE, UCM, &got), 0);
	test_mm a;
	KTEST_ASSERT_TRUE(t, a.create());
	struct vm_area_struct *vma = a.add(test_mm::BASE, 3, PFN_FLAGS);
	KTEST_ASSERT_TRUE(t, vma != nullptr);
	KTEST_EXPECT_EQ(t, remap_locked(a.mm, vma, R_PFN, 2, WB), -EINVAL);
	KTEST_EXPECT_FALSE(t, pte_present(a.pte(test_mm::BASE)));
	// One page in one mode: mapped with that mode, nothing reserved for the VMA.
	KTEST_EXPECT_EQ(t, remap_locked(a.mm, vma, R_PFN + 1, 1, WB), 0);
	KTEST_EXPECT_EQ(t, (int)mode_of(a.pte(test_mm::BASE)), (int)UCM);
	KTEST_EXPECT_FALSE(t, vma->vm_flags & VM_PAT);
	a.destroy();
	memtype_free(R, R + PAGE_SIZE);
	memtype_free(R + PAGE_SIZE, R + 2 * PAGE_SIZE);
	KTEST_EXPECT_EQ(t, reservations(), base);
}

namespace {

struct vm_area_struct *pfn_vma(mmap_env &env, unsigned long pages) __no_lock_analysis
{
	unsigned long addr = env.anon(0, pages);
	if (addr >= (unsigned long)-4095L || env.unmap(addr, pages * PAGE_SIZE))
		return nullptr;
	struct vm_area_struct *vma = vm_area_alloc(env.mm);
	if (!vma)
		return nullptr;
	vma->vm_start = addr;
	vma->vm_end = addr + pages * PAGE_SIZE;
	vma->vm_flags = PFN_FLAGS;
	vma->vm_page_prot = vm_get_page_prot(PFN_FLAGS);
	mmap_write_lock(env.mm);
	int err = insert_vm_struct(env.mm, vma);
	mmap_write_unlock(env.mm);
	if (err) {
		vm_area_free(vma);
		return nullptr;
	}
	return vma;
}

void rewrite_mode(mmap_env &env, unsigned long addr, pcm mode)
{
	pgd_t *pgd = pgd_offset(env.mm, addr);
	pmd_t *pmd = pmd_offset(pud_offset((p4d_t *)pgd, addr), addr);
	pte_t *ptep = pte_offset_kernel(pmd, addr);
	pte_t e = ptep_get(ptep);
	set_pte(ptep, __pte((pte_val(e) & ~_PAGE_CACHE_MASK) | cachemode2protval(mode)));
	flush_tlb_mm_range(env.mm, addr, addr + PAGE_SIZE, PAGE_SHIFT, false);
}

} // namespace

// Fork keeps a write-combining frame mapping write-combining in the child, with a
// reservation of its own; a child whose reservation would change the mode is not made.
KTEST(pat_user, fork)
{
	if (!pat_enabled())
		return;
	int base = reservations();
	{
		mmap_env env;
		KTEST_ASSERT_TRUE(t, env.create());
		struct vm_area_struct *vma = pfn_vma(env, 2);
		KTEST_ASSERT_TRUE(t, vma != nullptr);
		unsigned long addr = vma->vm_start;
		KTEST_ASSERT_EQ(t, remap_locked(env.mm, vma, R_PFN, 2, WC), 0);

		fork_child c;
		c.step = [](fork_child *, int) {};
		KTEST_ASSERT_TRUE(t, c.start());
		pte_t e = user_pte(c.mm, addr + PAGE_SIZE);
		KTEST_EXPECT_EQ(t, (int)mode_of(e), (int)WC);
		KTEST_EXPECT_EQ(t, pte_pfn(e), R_PFN + 1);
		KTEST_EXPECT_EQ(t, reservations(), base + 2);
		KTEST_EXPECT_EQ(t, c.finish(), 0);
		KTEST_EXPECT_EQ(t, reservations(), base + 1);

		// The parent's entry now says uncached-minus while write-combining is in force.
		rewrite_mode(env, addr, UCM);
		log_watch log;
		fork_child d;
		d.step = [](fork_child *, int) {};
		KTEST_EXPECT_FALSE(t, d.start());
		KTEST_EXPECT_EQ(t, log.count("map pfn expected mapping type uncached-minus for [mem "
					     "0xfd100000-0xfd101fff], got write-combining"),
				1);
		KTEST_EXPECT_EQ(t, reservations(), base + 1);
		rewrite_mode(env, addr, WC);
	}
	KTEST_EXPECT_EQ(t, reservations(), base);
}

// The memory device's frame checks: the first MiB of RAM reads as zeroes, RAM above it is
// refused, device space is open.
KTEST(pat_user, devmem_is_allowed)
{
	KTEST_EXPECT_EQ(t, devmem_is_allowed(0x9f), 2);
	KTEST_EXPECT_EQ(t, devmem_is_allowed(0x100), 0);
	KTEST_EXPECT_EQ(t, devmem_is_allowed(R_PFN), 1);
}
