// The page-table walker over a test address space the test task takes as its own: holes
// around and inside VMAs, raw frame mappings, the single-address folio lookup, the dirty
// tracking walks of a shared file mapping, and mincore built on the walk.
#include "mm/tests/vm_fork_fixture.h"
#include <orvex/pagewalk.h>

KTEST_SUITE(vm_walk, KTEST_LATE);

extern "C" long __do_sys_mincore(unsigned long start, size_t len, unsigned char *vec);

namespace {

bool mapped(unsigned long r) { return r < (unsigned long)-4095L; }

struct walk_record {
	static constexpr int MAX = 8;
	struct {
		unsigned long start, end;
		int depth;
	} holes[MAX];
	int nholes, ptes, pmds;
};

int rec_hole(unsigned long start, unsigned long end, int depth, struct mm_walk *walk)
{
	auto *r = static_cast<walk_record *>(walk->private_);
	if (r->nholes < walk_record::MAX)
		r->holes[r->nholes] = { start, end, depth };
	r->nholes++;
	return 0;
}
int rec_pte(pte_t *, unsigned long, unsigned long, struct mm_walk *walk)
{
	static_cast<walk_record *>(walk->private_)->ptes++;
	return 0;
}
int rec_pmd(pmd_t *, unsigned long, unsigned long, struct mm_walk *walk)
{
	static_cast<walk_record *>(walk->private_)->pmds++;
	return 0;
}

constexpr struct mm_walk_ops rec_ops = {
	.pgd_entry = nullptr,
	.p4d_entry = nullptr,
	.pud_entry = nullptr,
	.pmd_entry = rec_pmd,
	.pte_entry = rec_pte,
	.pte_hole = rec_hole,
	.hugetlb_entry = nullptr,
	.test_walk = nullptr,
	.pre_vma = nullptr,
	.post_vma = nullptr,
	.walk_lock = PGWALK_RDLOCK,
};

int walk_locked(struct mm_struct *mm, unsigned long start, unsigned long end, walk_record *r)
	__no_lock_analysis
{
	*r = {};
	mmap_read_lock(mm);
	int ret = walk_page_range(mm, start, end, &rec_ops, r);
	mmap_read_unlock(mm);
	return ret;
}

int holes_of_depth(const walk_record &r, int depth)
{
	int n = 0;
	for (int i = 0; i < r.nholes && i < walk_record::MAX; i++)
		n += r.holes[i].depth == depth;
	return n;
}

void touch(unsigned long addr, unsigned long pages, unsigned long step = 1)
{
	for (unsigned long i = 0; i < pages; i += step)
		put_ubyte(addr + i * PAGE_SIZE, (unsigned char)(i + 1));
}

void set_vma_flag(mmap_env &env, unsigned long addr, unsigned long flag) __no_lock_analysis
{
	mmap_write_lock(env.mm);
	struct vm_area_struct *vma = vma_lookup(env.mm, addr);
	vma_start_write(vma);
	vma->vm_flags |= flag;
	mmap_write_unlock(env.mm);
}

} // namespace

// A range from a hole across a VMA into a hole: the two holes come with depth -1, the
// VMA's entries through the level callbacks; an empty range is refused.
KTEST(vm_walk, holes_around_vma)
{
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	unsigned long b = env.anon(0, 8);
	KTEST_ASSERT_TRUE(t, mapped(b));
	KTEST_ASSERT_EQ(t, env.unmap(b, 2 * PAGE_SIZE), 0);
	KTEST_ASSERT_EQ(t, env.unmap(b + 6 * PAGE_SIZE, 2 * PAGE_SIZE), 0);
	touch(b + 2 * PAGE_SIZE, 4);

	walk_record r;
	KTEST_EXPECT_EQ(t, walk_locked(env.mm, b, b + 8 * PAGE_SIZE, &r), 0);
	KTEST_EXPECT_EQ(t, holes_of_depth(r, -1), 2);
	KTEST_EXPECT_EQ(t, r.nholes, 2);
	KTEST_EXPECT_EQ(t, r.holes[0].start, b);
	KTEST_EXPECT_EQ(t, r.holes[0].end, b + 2 * PAGE_SIZE);
	KTEST_EXPECT_EQ(t, r.holes[1].start, b + 6 * PAGE_SIZE);
	KTEST_EXPECT_EQ(t, r.holes[1].end, b + 8 * PAGE_SIZE);
	KTEST_EXPECT_EQ(t, r.ptes, 4);
	KTEST_EXPECT_EQ(t, r.pmds, 1);
	KTEST_EXPECT_EQ(t, walk_locked(env.mm, b, b, &r), -EINVAL);
}

// A raw frame mapping is a hole to a walk without its own test, and never descended.
KTEST(vm_walk, pfnmap_is_hole)
{
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	unsigned long a = env.anon(0, 4);
	KTEST_ASSERT_TRUE(t, mapped(a));
	touch(a, 4);
	set_vma_flag(env, a, VM_PFNMAP);
	walk_record r;
	KTEST_EXPECT_EQ(t, walk_locked(env.mm, a, a + 4 * PAGE_SIZE, &r), 0);
	KTEST_EXPECT_EQ(t, r.nholes, 1);
	KTEST_EXPECT_EQ(t, r.holes[0].depth, -1);
	KTEST_EXPECT_EQ(t, r.holes[0].end, a + 4 * PAGE_SIZE);
	KTEST_EXPECT_EQ(t, r.ptes, 0);
	// Dropped again so that the teardown frees the pages as anonymous memory.
	mmap_write_lock(env.mm);
	struct vm_area_struct *vma = vma_lookup(env.mm, a);
	vma_start_write(vma);
	vma->vm_flags &= ~VM_PFNMAP;
	mmap_write_unlock(env.mm);
}

// The single-address lookup: a written page with its exact page, the zero page only with
// the zero-page flag and then without a page, nothing where nothing is mapped.
KTEST(vm_walk, folio_walk) __no_lock_analysis
{
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	unsigned long a = env.anon(0, 3);
	KTEST_ASSERT_TRUE(t, mapped(a));
	put_ubyte(a, 1);
	KTEST_ASSERT_EQ(t, get_ubyte(a + PAGE_SIZE), 0);
	KTEST_ASSERT_TRUE(t, is_zero_pfn(pte_pfn(user_pte(env.mm, a + PAGE_SIZE))));

	mmap_read_lock(env.mm);
	struct vm_area_struct *vma = vma_lookup(env.mm, a);
	struct folio_walk fw = {};
	struct folio *folio = folio_walk_start(&fw, vma, a, 0);
	KTEST_EXPECT_TRUE(t, folio != nullptr);
	if (folio) {
		KTEST_EXPECT_TRUE(t, fw.page == user_page(env.mm, a));
		KTEST_EXPECT_EQ(t, (int)fw.level, (int)FW_LEVEL_PTE);
		folio_walk_end(&fw, vma);
	}
	KTEST_EXPECT_TRUE(t, folio_walk_start(&fw, vma, a + PAGE_SIZE, 0) == nullptr);
	fw = {};
	fw.page = (struct page *)1;
	folio = folio_walk_start(&fw, vma, a + PAGE_SIZE, FW_ZEROPAGE);
	KTEST_EXPECT_TRUE(t, folio != nullptr);
	if (folio) {
		KTEST_EXPECT_TRUE(t, fw.page == nullptr);
		KTEST_EXPECT_EQ(t, folio_pfn(folio), zero_pfn);
		folio_walk_end(&fw, vma);
	}
	KTEST_EXPECT_TRUE(t, folio_walk_start(&fw, vma, a + 2 * PAGE_SIZE, FW_ZEROPAGE) == nullptr);
	mmap_read_unlock(env.mm);
}

// Dirty tracking of a shared file mapping: write-protecting counts the writable entries
// once; cleaning clean pages changes nothing, cleaning dirty ones records exactly them.
KTEST(vm_walk, dirty_tracking)
{
	mmap_file f(FMODE_READ | FMODE_WRITE);
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	unsigned long a = env.map(0, 8 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, &f.file);
	KTEST_ASSERT_TRUE(t, mapped(a));
	struct address_space *mapping = &f.cache.mapping;

	put_ubyte(a, 1);
	put_ubyte(a + 3 * PAGE_SIZE, 1);
	put_ubyte(a + 4 * PAGE_SIZE, 1);
	KTEST_EXPECT_EQ(t, wp_shared_mapping_range(mapping, 0, 8), 3UL);
	KTEST_EXPECT_EQ(t, wp_shared_mapping_range(mapping, 0, 8), 0UL);
	KTEST_EXPECT_FALSE(t, pte_write(user_pte(env.mm, a + 3 * PAGE_SIZE)));

	unsigned long bitmap[1];
	unsigned long start = 0, end = 0;
	// The write-protected entries are still dirty: clean them first.
	bitmap[0] = 0;
	KTEST_EXPECT_EQ(t, clean_record_shared_mapping_range(mapping, 0, 8, 0, bitmap, &start, &end),
			3UL);
	for (unsigned long i = 0; i < 8; i++)
		get_ubyte(a + i * PAGE_SIZE);
	bitmap[0] = 0;
	start = end = 0;
	KTEST_EXPECT_EQ(t, clean_record_shared_mapping_range(mapping, 0, 8, 0, bitmap, &start, &end),
			0UL);
	KTEST_EXPECT_EQ(t, start, 0UL);
	KTEST_EXPECT_EQ(t, end, 0UL);
	KTEST_EXPECT_EQ(t, bitmap[0], 0UL);

	put_ubyte(a + 2 * PAGE_SIZE, 2);
	put_ubyte(a + 5 * PAGE_SIZE, 2);
	KTEST_EXPECT_EQ(t, clean_record_shared_mapping_range(mapping, 0, 8, 0, bitmap, &start, &end),
			2UL);
	KTEST_EXPECT_EQ(t, bitmap[0], (1UL << 2) | (1UL << 5));
	KTEST_EXPECT_EQ(t, start, 2UL);
	KTEST_EXPECT_EQ(t, end, 6UL);
	KTEST_EXPECT_FALSE(t, pte_dirty(user_pte(env.mm, a + 5 * PAGE_SIZE)));
	KTEST_EXPECT_EQ(t, env.unmap(a, 8 * PAGE_SIZE), 0);
}

// mincore: the argument rules, a one-byte vector, a pattern of touched pages, and a range
// running into a hole.
KTEST(vm_walk, mincore)
{
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	unsigned long vec = env.anon(0, 1);
	unsigned long a = env.anon(0, 64);
	unsigned long h = env.anon(0, 4);
	KTEST_ASSERT_TRUE(t, mapped(vec) && mapped(a) && mapped(h));
	unsigned char buf[64];

	KTEST_EXPECT_EQ(t, __do_sys_mincore(4097, PAGE_SIZE, (unsigned char *)vec), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, __do_sys_mincore(a, (size_t)-PAGE_SIZE, (unsigned char *)vec),
			(long)-ENOMEM);

	touch(a, 64, 2);
	memset(buf, 0xaa, sizeof(buf));
	(void)copy_to_user(user_ptr<void>(vec), buf, sizeof(buf));
	KTEST_EXPECT_EQ(t, __do_sys_mincore(a, 1, (unsigned char *)vec), 0L);
	KTEST_EXPECT_EQ(t, get_ubyte(vec), 1);
	KTEST_EXPECT_EQ(t, get_ubyte(vec + 1), 0xaa);

	KTEST_EXPECT_EQ(t, __do_sys_mincore(a, 64 * PAGE_SIZE, (unsigned char *)vec), 0L);
	KTEST_ASSERT_EQ(t, copy_from_user(buf, user_ptr<const void>(vec), 64), 0UL);
	int wrong = 0;
	for (int i = 0; i < 64; i++)
		wrong += buf[i] != ((i & 1) ? 0 : 1);
	KTEST_EXPECT_EQ(t, wrong, 0);

	// The VMA part is filled before the hole is reported.
	KTEST_ASSERT_EQ(t, env.unmap(h + 2 * PAGE_SIZE, 2 * PAGE_SIZE), 0);
	put_ubyte(h, 1);
	memset(buf, 0xaa, sizeof(buf));
	(void)copy_to_user(user_ptr<void>(vec), buf, sizeof(buf));
	KTEST_EXPECT_EQ(t, __do_sys_mincore(h, 4 * PAGE_SIZE, (unsigned char *)vec), (long)-ENOMEM);
	KTEST_ASSERT_EQ(t, copy_from_user(buf, user_ptr<const void>(vec), 4), 0UL);
	KTEST_EXPECT_EQ(t, buf[0], 1);
	KTEST_EXPECT_EQ(t, buf[1], 0);
	KTEST_EXPECT_EQ(t, buf[2], 0xaa);
}
