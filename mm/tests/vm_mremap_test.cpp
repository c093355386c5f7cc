// Resizing and moving mappings through mremap, in a test address space the test task takes
// as its own: the flag rules, shrinking and growing in place, moves with their contents, a
// second mapping of shared pages, the range left behind by a move that keeps it, and moves of
// whole page tables.
#include "mm/tests/vm_fork_fixture.h"
#include "lib/tests/log_watch.h"
#include <orvex/mman.h>

extern "C" {
long __do_sys_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len,
		     unsigned long flags, unsigned long new_addr);
long __do_sys_mseal(unsigned long start, size_t len, unsigned long flags);
}

KTEST_SUITE(vm_mremap, KTEST_LATE);

namespace {

bool mapped(unsigned long r) { return r < (unsigned long)-4095L; }
constexpr unsigned long MAYMOVE = 1, FIXED = 2, DONTUNMAP = 4;
constexpr unsigned long P = PAGE_SIZE;
constexpr unsigned long AREA = 0x60000000UL; // free in a fresh address space

unsigned long remap(unsigned long a, unsigned long o, unsigned long n, unsigned long f,
		    unsigned long na = 0)
{
	return (unsigned long)__do_sys_mremap(a, o, n, f, na);
}

pmd_t pmd_of(struct mm_struct *mm, unsigned long addr)
{
	pgd_t *pgd = pgd_offset(mm, addr);
	if (!pgd_present(*pgd))
		return __pmd(0);
	pud_t *pud = pud_offset((p4d_t *)pgd, addr);
	if (!pud_present(*pud))
		return __pmd(0);
	return pmdp_get(pmd_offset(pud, addr));
}

} // namespace

// The flag rules and the in-place cases.
KTEST(vm_mremap, rules_and_in_place)
{
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	unsigned long a = env.anon(AREA, 4, PROT_READ | PROT_WRITE, MAP_FIXED);
	KTEST_ASSERT_EQ(t, a, AREA);
	static const struct {
		const char *what;
		unsigned long addr, old_len, new_len, flags;
		long expect;
	} rows[] = {
		{ "fixed without may-move", AREA, P, P, FIXED, -EINVAL },
		{ "keep-old with other lengths", AREA, P, 2 * P, MAYMOVE | DONTUNMAP, -EINVAL },
		{ "keep-old without may-move", AREA, P, P, DONTUNMAP, -EINVAL },
		{ "unknown flag", AREA, P, P, 8, -EINVAL },
		{ "unaligned", AREA + 1, P, P, 0, -EINVAL },
		{ "no new length", AREA, P, 0, 0, -EINVAL },
		{ "no mapping", AREA + 0x100000, P, 2 * P, 0, -EFAULT },
		{ "past the mapping", AREA, 8 * P, 9 * P, 0, -EFAULT },
	};
	for (const auto &r : rows) {
		long got = (long)remap(r.addr, r.old_len, r.new_len, r.flags);
		if (got != r.expect)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld, expected %ld", r.what, got, r.expect);
	}
	KTEST_ASSERT_TRUE(t, put_ubyte(a, 0x31));
	// Shrinking keeps the address and drops the tail.
	KTEST_EXPECT_EQ(t, remap(a, 4 * P, 2 * P, 0), a);
	KTEST_EXPECT_EQ(t, env.at(a)->vm_end, a + 2 * P);
	KTEST_EXPECT_TRUE(t, env.at(a + 3 * P) == nullptr);
	// Growing into free space keeps it.
	KTEST_EXPECT_EQ(t, remap(a, 2 * P, 6 * P, 0), a);
	KTEST_EXPECT_EQ(t, env.at(a)->vm_end, a + 6 * P);
	// Blocked by the next mapping: only a move helps.
	KTEST_ASSERT_EQ(t, env.anon(a + 6 * P, 1, PROT_READ, MAP_FIXED), a + 6 * P);
	KTEST_EXPECT_EQ(t, remap(a, 6 * P, 8 * P, 0), (unsigned long)-ENOMEM);
	unsigned long total = env.mm->total_vm;
	unsigned long b = remap(a, 6 * P, 8 * P, MAYMOVE);
	KTEST_ASSERT_TRUE(t, mapped(b) && b != a);
	KTEST_EXPECT_EQ(t, get_ubyte(b), 0x31);
	KTEST_EXPECT_TRUE(t, env.at(a) == nullptr);
	KTEST_EXPECT_EQ(t, env.mm->total_vm, total + 2);
	// A sealed mapping is not remapped at all.
	KTEST_ASSERT_EQ(t, __do_sys_mseal(b, P, 0), 0L);
	KTEST_EXPECT_EQ(t, remap(b, P, 2 * P, MAYMOVE), (unsigned long)-EPERM);
}

// A length of 0 asks for a second mapping of the same pages: refused with a message for a
// private mapping, a second view of the same pages for a shared one.
KTEST(vm_mremap, duplicate)
{
	mmap_file f(FMODE_READ | FMODE_WRITE);
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	log_watch w;
	unsigned long a = env.anon(0, 1);
	KTEST_ASSERT_TRUE(t, mapped(a));
	KTEST_EXPECT_EQ(t, remap(a, 0, P, MAYMOVE), (unsigned long)-EINVAL);
	KTEST_EXPECT_EQ(t, remap(a, 0, P, MAYMOVE), (unsigned long)-EINVAL);
	KTEST_EXPECT_LE(t, w.count("attempted to duplicate a private mapping with mremap.  This is not supported."), 1);

	unsigned long s = env.map(0, P, PROT_READ | PROT_WRITE, MAP_SHARED, &f.file);
	KTEST_ASSERT_TRUE(t, mapped(s));
	KTEST_ASSERT_TRUE(t, put_ubyte(s, 0x44));
	unsigned long d = remap(s, 0, P, MAYMOVE);
	KTEST_ASSERT_TRUE(t, mapped(d) && d != s);
	KTEST_EXPECT_EQ(t, get_ubyte(d), 0x44);
	KTEST_EXPECT_TRUE(t, user_page(env.mm, d) == user_page(env.mm, s));
	KTEST_EXPECT_TRUE(t, env.at(s) != nullptr);
}

// A move that keeps the old range leaves it mapped but empty: anonymous memory reads zeroes
// there, the contents went along.
KTEST(vm_mremap, dontunmap)
{
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	unsigned long a = env.anon(0, 2);
	KTEST_ASSERT_TRUE(t, mapped(a));
	KTEST_ASSERT_TRUE(t, put_ubyte(a, 0x51) && put_ubyte(a + P, 0x52));
	unsigned long b = remap(a, 2 * P, 2 * P, MAYMOVE | DONTUNMAP);
	KTEST_ASSERT_TRUE(t, mapped(b) && b != a);
	KTEST_EXPECT_EQ(t, get_ubyte(b), 0x51);
	KTEST_EXPECT_EQ(t, get_ubyte(b + P), 0x52);
	KTEST_EXPECT_TRUE(t, env.at(a) != nullptr);
	KTEST_EXPECT_EQ(t, get_ubyte(a), 0);
	KTEST_EXPECT_EQ(t, get_ubyte(a + P), 0);
}

// A 4 MiB move between addresses of equal offset within 2 MiB carries whole page tables;
// the mapped total is where it was and the peak is not raised.
KTEST(vm_mremap, whole_tables)
{
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	constexpr unsigned long LEN = 4UL << 20;
	unsigned long from = AREA + 0x1000, to = AREA + 0x10000000 + 0x1000;
	KTEST_ASSERT_EQ(t, env.anon(from, LEN / P, PROT_READ | PROT_WRITE, MAP_FIXED), from);
	for (unsigned long off = 0; off < LEN; off += P)
		KTEST_ASSERT_TRUE(t, put_ubyte(from + off, (unsigned char)(off >> 12)));
	// The page table of the second 2 MiB lies wholly inside the mapping.
	pmd_t table = pmd_of(env.mm, from + (2UL << 20));
	KTEST_ASSERT_TRUE(t, pmd_present(table));
	unsigned long total = env.mm->total_vm;
	env.mm->hiwater_vm = total;
	KTEST_ASSERT_EQ(t, remap(from, LEN, LEN, MAYMOVE | FIXED, to), to);
	KTEST_EXPECT_EQ(t, pmd_val(pmd_of(env.mm, to + (2UL << 20))), pmd_val(table));
	KTEST_EXPECT_EQ(t, env.mm->total_vm, total);
	KTEST_EXPECT_EQ(t, env.mm->hiwater_vm, total);
	bool same = true;
	for (unsigned long off = 0; off < LEN; off += P)
		same &= get_ubyte(to + off) == (int)(unsigned char)(off >> 12);
	KTEST_EXPECT_TRUE(t, same);
	KTEST_EXPECT_TRUE(t, env.at(from) == nullptr);
}
