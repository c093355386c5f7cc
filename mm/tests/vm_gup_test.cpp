// Looking up and pinning the pages behind user addresses, in a test address space the test
// task takes as its own: the access rules of the walk, faults and copy-on-write breaks it
// causes, the counts a pin leaves on a folio, the lock-free walk, and the lookup in another
// process's address space.
#include "mm/tests/vm_fork_fixture.h"
#include <orvex/mm.h>
#include <orvex/printk.h>
#include <orvex/shmem_fs.h>
#include <orvex/file.h>
#include <orvex/vmstat.h>

KTEST_SUITE(vm_gup, KTEST_LATE);

namespace {

bool mapped(unsigned long r) { return r < (unsigned long)-4095L; }

long gup_locked(struct mm_struct *mm, unsigned long start, unsigned long nr, unsigned int flags,
		struct page **pages) __no_lock_analysis
{
	mmap_read_lock(mm);
	long ret = get_user_pages(start, nr, flags, pages);
	mmap_read_unlock(mm);
	return ret;
}

long pin_locked(struct mm_struct *mm, unsigned long start, unsigned long nr, unsigned int flags,
		struct page **pages) __no_lock_analysis
{
	mmap_read_lock(mm);
	long ret = pin_user_pages(start, nr, flags, pages);
	mmap_read_unlock(mm);
	return ret;
}

void put_pages(struct page **pages, long n)
{
	for (long i = 0; i < n; i++)
		folio_put(page_folio(pages[i]));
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

// The argument rules of the entry points: each bad combination is refused before any walk
// (with a one-time warning).
KTEST(vm_gup, argument_rules)
{
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	unsigned long a = env.anon(0, 1);
	KTEST_ASSERT_TRUE(t, mapped(a));
	struct page *page = nullptr;
	static const struct {
		const char *what;
		int call; // 0 get_user_pages, 1 pin_user_pages, 2 pin_user_pages_fast
		unsigned int flags;
		bool with_pages;
		long expect;
	} rows[] = {
		{ "pin with FOLL_GET", 1, FOLL_GET, true, 0 },
		{ "fast pin with an internal flag", 2, FOLL_TOUCH, true, -EINVAL },
		{ "get with an internal flag", 0, FOLL_PIN, true, -EINVAL },
		{ "long-term without FOLL_PIN", 0, FOLL_LONGTERM, true, -EINVAL },
		{ "long-term with peer-to-peer memory", 1, FOLL_LONGTERM | FOLL_PCI_P2PDMA, true, 0 },
		{ "pin without a page array", 1, 0, false, 0 },
		{ "get without a page array faults in", 0, FOLL_WRITE, false, 1 },
	};
	for (const auto &r : rows) {
		struct page **pages = r.with_pages ? &page : nullptr;
		long got;
		if (r.call == 0)
			got = gup_locked(env.mm, a, 1, r.flags, pages);
		else if (r.call == 1)
			got = pin_locked(env.mm, a, 1, r.flags, pages);
		else
			got = pin_user_pages_fast(a, 1, r.flags, pages);
		if (got != r.expect)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld, expected %ld", r.what, got, r.expect);
	}
	KTEST_EXPECT_EQ(t, gup_locked(env.mm, a, 0, FOLL_WRITE, nullptr), 0L);
	// The last row faulted the page in for writing without taking anything.
	KTEST_EXPECT_TRUE(t, pte_write(user_pte(env.mm, a)));
}

// The walk's access rules: I/O mappings and addresses below a stack are refused, a forced
// access reads an inaccessible private mapping and writes a read-only private one through
// a copy, never a read-only shared one; a hole ends the range.
KTEST(vm_gup, access_rules)
{
	mmap_file f(FMODE_READ | FMODE_WRITE);
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	struct page *pages[4] = {};

	unsigned long io = env.anon(0, 1);
	set_vma_flag(env, io, VM_IO);
	KTEST_EXPECT_EQ(t, gup_locked(env.mm, io, 1, 0, pages), (long)-EFAULT);

	unsigned long stack = env.anon(0, 2, PROT_READ | PROT_WRITE, MAP_GROWSDOWN);
	KTEST_ASSERT_TRUE(t, mapped(stack));
	KTEST_EXPECT_EQ(t, gup_locked(env.mm, stack - PAGE_SIZE, 1, 0, pages), (long)-EFAULT);
	KTEST_EXPECT_EQ(t, env.at(stack)->vm_start, stack);

	unsigned long none = env.anon(0, 1, PROT_NONE);
	KTEST_EXPECT_EQ(t, gup_locked(env.mm, none, 1, 0, pages), (long)-EFAULT);
	KTEST_EXPECT_EQ(t, gup_locked(env.mm, none, 1, FOLL_FORCE, pages), 1L);
	put_pages(pages, 1);

	unsigned long shared_ro = env.map(0, PAGE_SIZE, PROT_READ, MAP_SHARED, &f.file);
	KTEST_ASSERT_TRUE(t, mapped(shared_ro));
	KTEST_EXPECT_EQ(t, gup_locked(env.mm, shared_ro, 1, FOLL_FORCE | FOLL_WRITE, pages),
			(long)-EFAULT);

	// A forced write into a read-only private file mapping goes to a private copy; the
	// file's page keeps its bytes.
	unsigned long private_ro = env.map(0, PAGE_SIZE, PROT_READ, MAP_PRIVATE, &f.file);
	KTEST_ASSERT_TRUE(t, mapped(private_ro));
	KTEST_EXPECT_EQ(t, get_ubyte(private_ro), 0);
	struct page *file_page = user_page(env.mm, private_ro);
	KTEST_ASSERT_EQ(t, gup_locked(env.mm, private_ro, 1, FOLL_FORCE | FOLL_WRITE, pages), 1L);
	KTEST_EXPECT_TRUE(t, pages[0] != file_page);
	KTEST_EXPECT_TRUE(t, folio_test_anon(page_folio(pages[0])));
	KTEST_EXPECT_TRUE(t, user_page(env.mm, private_ro) == pages[0]);
	KTEST_EXPECT_FALSE(t, pte_write(user_pte(env.mm, private_ro)));
	*(unsigned char *)page_address(pages[0]) = 0x42;
	put_pages(pages, 1);
	KTEST_EXPECT_EQ(t, get_ubyte(private_ro), 0x42);
	KTEST_EXPECT_EQ(t, *(unsigned char *)page_address(file_page), 0);

	// Three pages asked for, the third not mapped: two come back.
	unsigned long r = env.anon(0, 3);
	KTEST_ASSERT_TRUE(t, mapped(r));
	KTEST_ASSERT_EQ(t, env.unmap(r + 2 * PAGE_SIZE, PAGE_SIZE), 0);
	KTEST_EXPECT_EQ(t, gup_locked(env.mm, r, 3, FOLL_WRITE, pages), 2L);
	KTEST_EXPECT_TRUE(t, pages[0] == user_page(env.mm, r));
	KTEST_EXPECT_TRUE(t, pages[1] == user_page(env.mm, r + PAGE_SIZE));
	put_pages(pages, 2);
}

// What pins add to a folio: 1024 references each on a small folio, nothing on the zero
// page; the address space is marked as having pinned.
KTEST(vm_gup, pin_counts)
{
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	unsigned long a = env.anon(0, 2);
	KTEST_ASSERT_TRUE(t, mapped(a));
	KTEST_ASSERT_TRUE(t, put_ubyte(a, 1));
	struct page *p1, *p2;
	struct folio *folio = page_folio(user_page(env.mm, a));
	int refs = folio_ref_count(folio);
	KTEST_ASSERT_EQ(t, pin_locked(env.mm, a, 1, FOLL_WRITE, &p1), 1L);
	KTEST_ASSERT_EQ(t, pin_user_pages_fast(a, 1, FOLL_WRITE, &p2), 1);
	KTEST_EXPECT_TRUE(t, p1 == p2 && page_folio(p1) == folio);
	KTEST_EXPECT_EQ(t, folio_ref_count(folio), refs + 2 * GUP_PIN_COUNTING_BIAS);
	KTEST_EXPECT_TRUE(t, test_bit(MMF_HAS_PINNED, &env.mm->flags));
	unpin_user_page(p1);
	unpin_user_pages(&p2, 1);
	KTEST_EXPECT_EQ(t, folio_ref_count(folio), refs);

	// A read of the untouched page maps the zero page, which pins leave alone.
	KTEST_ASSERT_EQ(t, get_ubyte(a + PAGE_SIZE), 0);
	struct page *zero = user_page(env.mm, a + PAGE_SIZE);
	KTEST_ASSERT_TRUE(t, zero && is_zero_pfn(page_to_pfn(zero)));
	int zrefs = folio_ref_count(page_folio(zero));
	KTEST_ASSERT_EQ(t, pin_locked(env.mm, a + PAGE_SIZE, 1, 0, &p1), 1L);
	KTEST_EXPECT_TRUE(t, p1 == zero);
	KTEST_EXPECT_EQ(t, folio_ref_count(page_folio(zero)), zrefs);
	unpin_user_page(p1);
	KTEST_EXPECT_EQ(t, folio_ref_count(page_folio(zero)), zrefs);
}

// The lock-free walk: nothing for a page not faulted in (without sleeping), the page for
// one that is; with fork write-protecting the tables it pins nothing and the slow walk
// answers instead.
KTEST(vm_gup, fast_walk)
{
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	unsigned long a = env.anon(0, 4);
	KTEST_ASSERT_TRUE(t, mapped(a));
	struct page *pages[4] = {};
	KTEST_EXPECT_EQ(t, get_user_pages_fast_only(a, 1, 0, pages), 0);
	KTEST_ASSERT_TRUE(t, put_ubyte(a, 7) && put_ubyte(a + PAGE_SIZE, 8));
	KTEST_ASSERT_EQ(t, get_user_pages_fast_only(a, 4, FOLL_WRITE, pages), 2);
	KTEST_EXPECT_TRUE(t, pages[1] == user_page(env.mm, a + PAGE_SIZE));
	put_pages(pages, 2);
	// The fast walk stops at the third page; the slow walk faults the rest in.
	KTEST_ASSERT_EQ(t, get_user_pages_fast(a, 4, FOLL_WRITE, pages), 4);
	KTEST_EXPECT_TRUE(t, pages[3] == user_page(env.mm, a + 3 * PAGE_SIZE));
	put_pages(pages, 4);

	// An odd count stands for a fork write-protecting the entries (the lock it would hold
	// is left free, so that the slow walk can answer).
	struct folio *folio = page_folio(user_page(env.mm, a));
	int refs = folio_ref_count(folio);
	write_seqcount_begin(&env.mm->write_protect_seq);
	struct page *p;
	long ret = pin_user_pages_fast(a, 1, FOLL_WRITE, &p);
	write_seqcount_end(&env.mm->write_protect_seq);
	KTEST_ASSERT_EQ(t, ret, 1L);
	KTEST_EXPECT_TRUE(t, p == user_page(env.mm, a));
	KTEST_EXPECT_EQ(t, folio_ref_count(folio), refs + GUP_PIN_COUNTING_BIAS);
	unpin_user_page(p);
	KTEST_EXPECT_EQ(t, folio_ref_count(folio), refs);
}

namespace {

struct pin_child {
	unsigned long addr;
	int seen;
};

void pin_step(fork_child *c, int n)
{
	auto *s = static_cast<pin_child *>(c->arg);
	if (n == 1)
		s->seen = get_ubyte(s->addr);
}

} // namespace

// A read-only pin of a page shared with a child unshares it first: the parent pins its own
// copy, the child keeps the old page. A page pinned before fork is copied for the child at
// once and stays writable in the parent.
KTEST(vm_gup, pins_and_fork)
{
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	pin_child s = { env.anon(0, 1), -1 };
	KTEST_ASSERT_TRUE(t, mapped(s.addr));
	KTEST_ASSERT_TRUE(t, put_ubyte(s.addr, 0x61));
	{
		fork_child c;
		c.step = pin_step;
		c.arg = &s;
		KTEST_ASSERT_TRUE(t, c.start());
		struct page *shared = user_page(env.mm, s.addr), *p;
		KTEST_EXPECT_TRUE(t, shared == user_page(c.mm, s.addr));
		KTEST_ASSERT_EQ(t, pin_locked(env.mm, s.addr, 1, 0, &p), 1L);
		KTEST_EXPECT_TRUE(t, p != shared && p == user_page(env.mm, s.addr));
		KTEST_EXPECT_TRUE(t, PageAnonExclusive(p));
		KTEST_EXPECT_TRUE(t, user_page(c.mm, s.addr) == shared);
		KTEST_EXPECT_EQ(t, *(unsigned char *)page_address(p), 0x61);
		unpin_user_page(p);
		KTEST_EXPECT_EQ(t, c.finish(), 0);
	}
	{
		struct page *p;
		KTEST_ASSERT_EQ(t, pin_locked(env.mm, s.addr, 1, FOLL_WRITE, &p), 1L);
		fork_child c;
		c.step = pin_step;
		c.arg = &s;
		KTEST_ASSERT_TRUE(t, c.start());
		KTEST_EXPECT_TRUE(t, user_page(env.mm, s.addr) == p);
		KTEST_EXPECT_TRUE(t, pte_write(user_pte(env.mm, s.addr)));
		struct page *theirs = user_page(c.mm, s.addr);
		KTEST_EXPECT_TRUE(t, theirs && theirs != p);
		// The device writes the pinned page: only the parent sees it.
		*(unsigned char *)page_address(p) = 0x62;
		c.advance();
		KTEST_EXPECT_EQ(t, s.seen, 0x61);
		KTEST_EXPECT_EQ(t, get_ubyte(s.addr), 0x62);
		KTEST_EXPECT_EQ(t, c.finish(), 0);
		unpin_user_page(p);
	}
}

namespace {

struct remote_child {
	unsigned long ro, rw;
	int ro_seen, rw_seen;
};

void remote_step(fork_child *c, int n)
{
	auto *s = static_cast<remote_child *>(c->arg);
	if (n == 1) {
		s->ro_seen = get_ubyte(s->ro);
		s->rw_seen = get_ubyte(s->rw);
	}
}

long remote_locked(struct mm_struct *mm, unsigned long addr, unsigned int flags,
		   struct page **page, bool pass_locked) __no_lock_analysis
{
	int locked = 1;
	mmap_read_lock(mm);
	long ret = get_user_pages_remote(mm, addr, 1, flags, page, pass_locked ? &locked : nullptr);
	if (locked)
		mmap_read_unlock(mm);
	return ret;
}

} // namespace

// Writing another process's memory as exec's argument copy does: a forced write into its
// read-only private page goes to its own copy, which the other process then reads; the
// caller's address space keeps its bytes.
KTEST(vm_gup, remote_write)
{
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	remote_child s = {};
	s.ro = env.anon(0, 1, PROT_READ);
	s.rw = env.anon(0, 1);
	KTEST_ASSERT_TRUE(t, mapped(s.ro) && mapped(s.rw));
	KTEST_ASSERT_TRUE(t, put_ubyte(s.rw, 0x20));
	fork_child c;
	c.step = remote_step;
	c.arg = &s;
	KTEST_ASSERT_TRUE(t, c.start());
	struct page *page;
	KTEST_ASSERT_EQ(t, remote_locked(c.mm, s.ro, FOLL_FORCE | FOLL_WRITE, &page, false), 1L);
	*(unsigned char *)page_address(page) = 0x11;
	folio_put(page_folio(page));
	KTEST_ASSERT_EQ(t, remote_locked(c.mm, s.rw, FOLL_WRITE, &page, true), 1L);
	KTEST_EXPECT_TRUE(t, page != user_page(env.mm, s.rw));
	*(unsigned char *)page_address(page) = 0x21;
	folio_put(page_folio(page));
	KTEST_EXPECT_EQ(t, remote_locked(c.mm, s.rw + 16 * PAGE_SIZE, 0, &page, false),
			(long)-EFAULT);
	c.advance();
	KTEST_EXPECT_EQ(t, s.ro_seen, 0x11);
	KTEST_EXPECT_EQ(t, get_ubyte(s.ro), 0);
	KTEST_EXPECT_EQ(t, s.rw_seen, 0x21);
	KTEST_EXPECT_EQ(t, get_ubyte(s.rw), 0x20);
	KTEST_EXPECT_EQ(t, c.finish(), 0);
}

// Faulting a range in: the bytes not reached once a page refuses the access.
KTEST(vm_gup, fault_in)
{
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	unsigned long a = env.anon(0, 3);
	KTEST_ASSERT_TRUE(t, mapped(a));
	KTEST_ASSERT_EQ(t, env.unmap(a + PAGE_SIZE, PAGE_SIZE), 0);
	KTEST_ASSERT_TRUE(t, mapped(env.anon(a + PAGE_SIZE, 1, PROT_READ, MAP_FIXED)));
	char *u = (char *)(a + 100);
	size_t size = 2 * PAGE_SIZE;
	KTEST_EXPECT_EQ(t, fault_in_writeable(u, size), size - (PAGE_SIZE - 100));
	KTEST_EXPECT_EQ(t, fault_in_safe_writeable(u, size), size - (PAGE_SIZE - 100));
	KTEST_EXPECT_EQ(t, fault_in_readable(u, size), 0UL);
	KTEST_EXPECT_EQ(t, fault_in_readable((const char *)(TASK_SIZE_MAX - 8), 64), 64UL);
	KTEST_EXPECT_EQ(t, fault_in_writeable(u, 0), 0UL);
	KTEST_EXPECT_TRUE(t, pte_write(user_pte(env.mm, a)));
}

namespace {

// The first page of the n at a (each already written) that lies in the movable zone, or 0.
unsigned long movable_page_at(mmap_env &env, unsigned long a, unsigned long n)
{
	for (unsigned long i = 0; i < n; i++) {
		struct page *p = user_page(env.mm, a + i * PAGE_SIZE);
		if (p && page_zonenum(p) == ZONE_MOVABLE)
			return a + i * PAGE_SIZE;
	}
	return 0;
}

} // namespace

// A long-term pin does not stay on a page of the movable zone: the page moves elsewhere
// with its bytes, the mapping follows and the old page is released; by the slow walk and the
// lock-free one, for writing and for reading. A page the walk faults in for such a pin comes
// from outside that zone at once. Needs memory given to that zone ("movablecore="): without
// it the case has nothing to move.
KTEST(vm_gup, longterm_pin_moves_movable_pages)
{
	struct zone *movable = &NODE_DATA(0)->node_zones[ZONE_MOVABLE];
	if (!populated_zone(movable)) {
		pr_info("vm_gup: no movable zone, nothing for a long-term pin to move\n");
		return;
	}
	constexpr unsigned long N = 256;
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	unsigned long a = env.anon(0, N);
	KTEST_ASSERT_TRUE(t, mapped(a));
	for (unsigned long i = 0; i < N; i++)
		KTEST_ASSERT_TRUE(t, put_ubyte(a + i * PAGE_SIZE + 7, (unsigned char)(i + 1)));

	static const struct {
		bool fast;
		unsigned int flags;
		const char *what;
	} rows[] = {
		{ false, FOLL_WRITE | FOLL_LONGTERM, "slow walk, write" },
		{ true, FOLL_WRITE | FOLL_LONGTERM, "lock-free walk, write" },
		{ false, FOLL_LONGTERM, "slow walk, read" },
		{ true, FOLL_LONGTERM, "lock-free walk, read" },
	};
	for (const auto &r : rows) {
		unsigned long addr = movable_page_at(env, a, N);
		if (!addr) {
			ktest_fail(t, __FILE__, __LINE__, "%s: none of %lu pages in the movable zone",
				   r.what, N);
			return;
		}
		int want = get_ubyte(addr + 7);
		struct page *old = user_page(env.mm, addr);
		struct page *p = nullptr;
		long n = r.fast ? pin_user_pages_fast(addr, 1, r.flags, &p)
				: pin_locked(env.mm, addr, 1, r.flags, &p);
		KTEST_EXPECT_EQ(t, n, 1L);
		if (n != 1)
			continue;
		if (p == old || page_zonenum(p) == ZONE_MOVABLE)
			ktest_fail(t, __FILE__, __LINE__, "%s: the pin stayed in the movable zone",
				   r.what);
		KTEST_EXPECT_TRUE(t, user_page(env.mm, addr) == p);
		KTEST_EXPECT_EQ(t, (int)((unsigned char *)page_address(p))[7], want);
		KTEST_EXPECT_EQ(t, get_ubyte(addr + 7), want);
		KTEST_EXPECT_TRUE(t, folio_ref_count(page_folio(p)) >= GUP_PIN_COUNTING_BIAS);
		KTEST_EXPECT_EQ(t, folio_mapcount(page_folio(p)), 1);
		// The mapping writes the new page.
		KTEST_EXPECT_TRUE(t, put_ubyte(addr + 8, 0x5a));
		KTEST_EXPECT_EQ(t, (int)((unsigned char *)page_address(p))[8], 0x5a);
		unpin_user_page(p);
	}

	// A page somebody else holds a reference on cannot move: the pin fails and leaves no
	// pin or reference behind.
	unsigned long addr = movable_page_at(env, a, N);
	KTEST_ASSERT_TRUE(t, addr != 0);
	struct folio *held = page_folio(user_page(env.mm, addr));
	folio_get(held);
	int refs = folio_ref_count(held);
	struct page *p = nullptr;
	KTEST_EXPECT_EQ(t, pin_locked(env.mm, addr, 1, FOLL_WRITE | FOLL_LONGTERM, &p),
			(long)-ENOMEM);
	KTEST_EXPECT_EQ(t, folio_ref_count(held), refs);
	KTEST_EXPECT_TRUE(t, user_page(env.mm, addr) == &held->page);
	folio_put(held);

	// A locked mapping's page moves too, and the lock goes with the mapping: the new page is
	// locked, the locked-page count is what it was.
	unsigned long l = env.anon(0, N, PROT_READ | PROT_WRITE, MAP_LOCKED);
	KTEST_ASSERT_TRUE(t, mapped(l));
	unsigned long laddr = movable_page_at(env, l, N);
	if (!laddr) {
		ktest_fail(t, __FILE__, __LINE__, "no locked page in the movable zone");
	} else {
		KTEST_ASSERT_TRUE(t, put_ubyte(laddr + 3, 0x3c));
		lru_add_drain_all();
		long mlocked = (long)global_zone_page_state(NR_MLOCK);
		struct page *lp = nullptr;
		KTEST_ASSERT_EQ(t, pin_locked(env.mm, laddr, 1, FOLL_WRITE | FOLL_LONGTERM, &lp), 1L);
		KTEST_EXPECT_TRUE(t, page_zonenum(lp) != ZONE_MOVABLE);
		KTEST_EXPECT_EQ(t, get_ubyte(laddr + 3), 0x3c);
		lru_add_drain_all();
		KTEST_EXPECT_TRUE(t, folio_test_mlocked(page_folio(lp)));
		KTEST_EXPECT_EQ(t, (long)global_zone_page_state(NR_MLOCK), mlocked);
		unpin_user_page(lp);
	}

	// Faults taken by a long-term pin allocate outside the movable zone.
	unsigned long b = env.anon(0, 4);
	KTEST_ASSERT_TRUE(t, mapped(b));
	struct page *pages[4];
	KTEST_ASSERT_EQ(t, pin_locked(env.mm, b, 4, FOLL_WRITE | FOLL_LONGTERM, pages), 4L);
	for (auto *p : pages)
		KTEST_EXPECT_TRUE(t, page_zonenum(p) != ZONE_MOVABLE);
	unpin_user_pages(pages, 4);
	pr_info("vm_gup: long-term pins moved their pages out of the movable zone\n");
}

// Pins of a tmpfs file's folios: holes are filled with new folios added to the file, an
// existing folio is pinned where it is with its bytes, the offset of the start is in the
// first folio, the maximum stops the walk, and unpinning gives every count back. Bad ranges
// and files of another kind are refused.
KTEST(vm_gup, memfd_pins)
{
	struct file *f = shmem_file_setup("gup-pin", 8 * PAGE_SIZE, 0);
	KTEST_ASSERT_TRUE(t, !IS_ERR(f));
	struct address_space *mapping = f->f_mapping;
	struct folio *existing = shmem_read_folio_gfp(mapping, 2, mapping_gfp_mask(mapping));
	KTEST_ASSERT_TRUE(t, !IS_ERR(existing));
	((unsigned char *)folio_address(existing))[5] = 0xa5;
	// A new folio's reference in a processor's batch goes before the count is read.
	lru_add_drain_all();
	int existing_refs = folio_ref_count(existing);

	struct folio *folios[16] = {};
	unsigned long off = 0;
	long n = memfd_pin_folios(f, 100, 4 * PAGE_SIZE + 10, folios, 16, &off);
	if (page_zonenum(&existing->page) == ZONE_MOVABLE) {
		// A file's page in the movable zone cannot stay pinned and does not move: the pin
		// fails and leaves nothing pinned.
		KTEST_EXPECT_EQ(t, n, (long)-ENOMEM);
		KTEST_EXPECT_EQ(t, folio_ref_count(existing), existing_refs);
		n = memfd_pin_folios(f, 3 * PAGE_SIZE, 4 * PAGE_SIZE, folios, 16, &off);
		KTEST_EXPECT_EQ(t, n, 2L);
		// The folios that pin added to the file came from outside that zone.
		for (long i = 0; i < n; i++)
			KTEST_EXPECT_TRUE(t, page_zonenum(&folios[i]->page) != ZONE_MOVABLE);
		if (n > 0)
			unpin_folios(folios, (unsigned long)n);
		folio_put(existing);
		fput(f);
		return;
	}
	KTEST_EXPECT_EQ(t, n, 5L);
	KTEST_EXPECT_EQ(t, off, 100UL);
	for (long i = 0; i < n; i++) {
		KTEST_EXPECT_TRUE(t, folios[i]->mapping == mapping);
		KTEST_EXPECT_EQ(t, folios[i]->index, (unsigned long)i);
		KTEST_EXPECT_TRUE(t, folio_ref_count(folios[i]) >= GUP_PIN_COUNTING_BIAS);
	}
	if (n == 5) {
		KTEST_EXPECT_TRUE(t, folios[2] == existing);
		KTEST_EXPECT_EQ(t, folio_ref_count(existing), existing_refs + GUP_PIN_COUNTING_BIAS);
		KTEST_EXPECT_EQ(t, (int)((unsigned char *)folio_address(folios[2]))[5], 0xa5);
	}
	if (n > 0)
		unpin_folios(folios, (unsigned long)n);
	KTEST_EXPECT_EQ(t, folio_ref_count(existing), existing_refs);

	// The maximum ends the walk; the offset is that of the start in its folio.
	n = memfd_pin_folios(f, 3 * PAGE_SIZE + 7, 7 * PAGE_SIZE, folios, 2, &off);
	KTEST_EXPECT_EQ(t, n, 2L);
	KTEST_EXPECT_EQ(t, off, 7UL);
	if (n == 2) {
		KTEST_EXPECT_EQ(t, folios[0]->index, 3UL);
		KTEST_EXPECT_EQ(t, folios[1]->index, 4UL);
		unpin_folios(folios, 2);
	}

	mmap_file other(FMODE_READ | FMODE_WRITE);
	static const struct {
		const char *what;
		loff_t start, end;
		unsigned int max;
		bool other_file;
	} bad[] = {
		{ "negative start", -1, 10, 4, false },
		{ "start after end", 20, 10, 4, false },
		{ "no room", 0, 10, 0, false },
		{ "end at the size", 0, 8 * PAGE_SIZE, 4, false },
		{ "not a tmpfs file", 0, 10, 4, true },
	};
	for (const auto &r : bad) {
		long got = memfd_pin_folios(r.other_file ? &other.file : f, r.start, r.end, folios,
					    r.max, &off);
		if (got != -EINVAL)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld, expected -EINVAL", r.what, got);
	}
	KTEST_EXPECT_EQ(t, memfd_pin_folios(nullptr, 0, 10, folios, 4, &off), (long)-EINVAL);
	folio_put(existing);
	fput(f);
}
