// Fork of a process with copy-on-write: the test task, on a test address space of its own,
// forks a child that copies it, and both sides read and write through their own mappings.
// What each side sees is read back from the bytes, the entries and the page descriptors.
#include "mm/tests/vm_fork_fixture.h"
#include "kernel/tests/task_counts.h"
#include <orvex/vmstat.h>

KTEST_SUITE(vm_cow, KTEST_LATE);

namespace {

bool mapped(unsigned long r) { return r < (unsigned long)-4095L; }

enum map_kind { PRIVATE_ANON, PRIVATE_FILE, SHARED_FILE, SHARED_ANON };
enum writer { NOBODY = 0, PARENT = 1, CHILD = 2, BOTH = 3 };

constexpr unsigned char ORIG = 0x11, BY_PARENT = 0x22, BY_CHILD = 0x33;

// What the child saw and did, step by step.
struct cow_child {
	unsigned long addr;
	bool writes;
	pte_t at_fork, after;
	int seen;
	long anon_at_fork;
};

void cow_step(fork_child *c, int n)
{
	auto *s = static_cast<cow_child *>(c->arg);
	if (n == 0) {
		s->at_fork = user_pte(c->mm, s->addr);
		s->anon_at_fork = get_mm_counter(c->mm, MM_ANONPAGES);
	} else if (n == 1) {
		if (s->writes && !put_ubyte(s->addr, BY_CHILD))
			s->seen = -2;
		else
			s->seen = get_ubyte(s->addr);
		s->after = user_pte(c->mm, s->addr);
	}
}

} // namespace

// The matrix of who writes after fork over the kinds of mapping: a writable private page is
// read-only on both sides after fork, each writer gets its own copy and the other keeps the
// old bytes; a shared mapping is never copied, its pages come back to the child from the
// file or the shared memory behind it. Once the child is gone a write by the parent reuses
// its page.
KTEST(vm_cow, write_matrix)
{
	static const char *const kind_names[] = { "private anon", "private file", "shared file",
						  "shared anon" };
	static const char *const writer_names[] = { "nobody", "parent", "child", "both" };
	for (int kind = PRIVATE_ANON; kind <= SHARED_ANON; kind++) {
		for (int who = NOBODY; who <= BOTH; who++) {
			// The file outlives the address space that maps it.
			mmap_file f(FMODE_READ | FMODE_WRITE);
			mmap_env env;
			KTEST_ASSERT_TRUE(t, env.create());
			unsigned long addr;
			if (kind == PRIVATE_ANON)
				addr = env.anon(0, 1);
			else if (kind == SHARED_ANON)
				addr = env.map(0, PAGE_SIZE, PROT_READ | PROT_WRITE,
					       MAP_SHARED | MAP_ANONYMOUS, nullptr);
			else
				addr = env.map(0, PAGE_SIZE, PROT_READ | PROT_WRITE,
					       kind == SHARED_FILE ? MAP_SHARED : MAP_PRIVATE, &f.file);
			KTEST_ASSERT_TRUE(t, mapped(addr));
			KTEST_ASSERT_TRUE(t, put_ubyte(addr, ORIG));
			unsigned long pfn0 = pte_pfn(user_pte(env.mm, addr));
			bool shared = kind == SHARED_FILE || kind == SHARED_ANON;

			cow_child s = {};
			s.addr = addr;
			s.writes = who & CHILD;
			fork_child c;
			c.step = cow_step;
			c.arg = &s;
			KTEST_ASSERT_TRUE(t, c.start());

			pte_t pe = user_pte(env.mm, addr);
			bool ok = true;
			if (shared) {
				// Not copied: the child faults the file's page in again.
				ok &= pte_none(s.at_fork) && pte_write(pe);
			} else {
				ok &= pte_present(s.at_fork) && pte_pfn(s.at_fork) == pfn0;
				ok &= !pte_write(s.at_fork) && !pte_write(pe);
				ok &= s.anon_at_fork == get_mm_counter(env.mm, MM_ANONPAGES);
				ok &= !PageAnonExclusive(pfn_to_page(pfn0));
			}
			if (who & PARENT)
				ok &= put_ubyte(addr, BY_PARENT);
			c.advance();
			int mine = get_ubyte(addr);
			unsigned long ppfn = pte_pfn(user_pte(env.mm, addr));
			unsigned long cpfn = pte_pfn(s.after);

			unsigned char want_parent, want_child;
			if (shared) {
				want_parent = want_child = (who & CHILD) ? BY_CHILD
							 : (who & PARENT) ? BY_PARENT : ORIG;
				ok &= ppfn == pfn0 && cpfn == pfn0;
			} else {
				want_parent = (who & PARENT) ? BY_PARENT : ORIG;
				want_child = (who & CHILD) ? BY_CHILD : ORIG;
				// Whoever wrote first took a copy; the last holder may reuse.
				ok &= who == NOBODY ? ppfn == cpfn : ppfn != cpfn;
				if (who == PARENT)
					ok &= cpfn == pfn0 && !pte_write(s.after);
				if (who == CHILD)
					ok &= ppfn == pfn0 && !pte_write(user_pte(env.mm, addr));
			}
			ok &= mine == want_parent && s.seen == want_child;
			ok &= c.finish() == 0;

			// Alone again: the parent's write reuses its page.
			if (!shared && !(who & PARENT)) {
				unsigned long reuse = vm_event_sum(PGREUSE);
				unsigned long before = pte_pfn(user_pte(env.mm, addr));
				ok &= put_ubyte(addr, BY_PARENT);
				ok &= pte_pfn(user_pte(env.mm, addr)) == before;
				ok &= vm_event_sum(PGREUSE) > reuse;
			}
			if (!ok)
				ktest_fail(t, __FILE__, __LINE__,
					   "%s, %s writes: parent %#x pfn %#lx, child %#x pfn %#lx (at fork %#lx)",
					   kind_names[kind], writer_names[who], mine, ppfn, s.seen, cpfn,
					   pfn0);
		}
	}
}

namespace {

struct layout_child {
	unsigned long keep, dontcopy, wipe;
	bool has_dontcopy;
	int keep_byte, wipe_byte;
	unsigned long total_vm;
};

void layout_step(fork_child *c, int n)
{
	auto *s = static_cast<layout_child *>(c->arg);
	if (n)
		return;
	mmap_read_lock(c->mm);
	s->has_dontcopy = vma_lookup(c->mm, s->dontcopy) != nullptr;
	s->total_vm = c->mm->total_vm;
	mmap_read_unlock(c->mm);
	s->keep_byte = get_ubyte(s->keep);
	s->wipe_byte = get_ubyte(s->wipe);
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

// A do-not-copy mapping is missing from the child, whose mapped total is lower by its size;
// a wipe-on-fork mapping reads zeroes in the child and keeps its bytes in the parent.
KTEST(vm_cow, dontcopy_and_wipeonfork)
{
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	layout_child s = {};
	s.keep = env.anon(0, 1);
	s.dontcopy = env.anon(0, 3, PROT_READ);
	s.wipe = env.anon(0, 1);
	KTEST_ASSERT_TRUE(t, mapped(s.keep) && mapped(s.dontcopy) && mapped(s.wipe));
	KTEST_ASSERT_TRUE(t, put_ubyte(s.keep, 0x5a) && put_ubyte(s.wipe, 0xa5));
	set_vma_flag(env, s.dontcopy, VM_DONTCOPY);
	set_vma_flag(env, s.wipe, VM_WIPEONFORK);

	fork_child c;
	c.step = layout_step;
	c.arg = &s;
	KTEST_ASSERT_TRUE(t, c.start());
	unsigned long parent_total = env.mm->total_vm;
	KTEST_EXPECT_EQ(t, c.finish(), 0);
	KTEST_EXPECT_FALSE(t, s.has_dontcopy);
	KTEST_EXPECT_EQ(t, s.total_vm, parent_total - 3);
	KTEST_EXPECT_EQ(t, s.keep_byte, 0x5a);
	KTEST_EXPECT_EQ(t, s.wipe_byte, 0);
	KTEST_EXPECT_EQ(t, get_ubyte(s.wipe), 0xa5);
}

namespace {

struct rounds_child {
	unsigned long addr;
	unsigned long pages;
};

void rounds_step(fork_child *c, int n)
{
	auto *s = static_cast<rounds_child *>(c->arg);
	if (n)
		return;
	// Half the pages get their own copy in the child.
	for (unsigned long i = 0; i < s->pages; i += 2)
		(void)put_ubyte(s->addr + i * PAGE_SIZE, (unsigned char)i);
}

bool fork_round(rounds_child *s)
{
	fork_child c;
	c.step = rounds_step;
	c.arg = s;
	return c.start() && c.finish() == 0;
}

} // namespace

// Fork and exit rounds give back every page and record and leave the parent's counters as
// they were.
KTEST(vm_cow, rounds_leave_nothing)
{
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	rounds_child s = { env.anon(0, 32), 32 };
	KTEST_ASSERT_TRUE(t, mapped(s.addr));
	for (unsigned long i = 0; i < s.pages; i++)
		KTEST_ASSERT_TRUE(t, put_ubyte(s.addr + i * PAGE_SIZE, 0x77));
	// A first round grows the caches of the records a fork makes.
	KTEST_ASSERT_TRUE(t, fork_round(&s));
	struct counts tasks = take_counts();
	long base = settled_free_pages();
	long rss[NR_MM_COUNTERS];
	for (int i = 0; i < NR_MM_COUNTERS; i++)
		rss[i] = get_mm_counter(env.mm, i);
	unsigned long total = env.mm->total_vm;
	for (int round = 0; round < 400; round++) {
		if (!fork_round(&s)) {
			ktest_fail(t, __FILE__, __LINE__, "round %d: fork failed", round);
			break;
		}
		// The parent writes over every page; those the child left are reused.
		for (unsigned long i = 0; i < s.pages; i++)
			(void)put_ubyte(s.addr + i * PAGE_SIZE, (unsigned char)round);
	}
	for (int i = 0; i < NR_MM_COUNTERS; i++)
		KTEST_EXPECT_EQ(t, get_mm_counter(env.mm, i), rss[i]);
	KTEST_EXPECT_EQ(t, env.mm->total_vm, total);
	KTEST_EXPECT_EQ(t, get_ubyte(s.addr + 31 * PAGE_SIZE), (int)(399 & 0xff));
	expect_counts_settle(t, tasks);
	// A page left per round would move the count by 400 or more. The task records of the
	// forks grow their caches by a little over a hundred pages in all, as much with a
	// shared address space as with a copied one.
	KTEST_EXPECT_LE(t, base - settled_free_pages(), 200L);
}
