// Memory locking through the system calls, in a test address space the test task takes as
// its own: the limit rules, the locked-page count, lock-all-future, holes, the locked-memory
// accounting of shared memory, and a page locked by two processes.
#include "mm/tests/vm_fork_fixture.h"
#include "mm/internal.h"
#include <orvex/cred.h>
#include <orvex/mman.h>
#include <orvex/sched/user.h>

extern "C" {
long __do_sys_mlock(unsigned long start, size_t len);
long __do_sys_mlock2(unsigned long start, size_t len, int flags);
long __do_sys_munlock(unsigned long start, size_t len);
long __do_sys_mlockall(int flags);
long __do_sys_munlockall(void);
int user_shm_lock(size_t size, struct ucounts *ucounts);
void user_shm_unlock(size_t size, struct ucounts *ucounts);
}

KTEST_SUITE(vm_mlock, KTEST_LATE);

namespace {

bool mapped(unsigned long r) { return r < (unsigned long)-4095L; }
constexpr int CAP_IPC_LOCK = 14;

// Runs with or without the right to lock past the limit, giving the credentials back after.
struct ipc_lock_cap {
	struct cred *saved = prepare_creds();
	explicit ipc_lock_cap(bool keep)
	{
		struct cred *n = prepare_creds();
		if (!keep)
			n->cap_effective.val &= ~(1ULL << CAP_IPC_LOCK);
		commit_creds(n);
	}
	~ipc_lock_cap() { commit_creds(saved); }
};

void set_memlock(unsigned long bytes)
{
	get_current()->signal->rlim[RLIMIT_MEMLOCK].rlim_cur = bytes;
}

unsigned long flags_at(mmap_env &env, unsigned long addr)
{
	struct vm_area_struct *vma = env.at(addr);
	return vma ? vma->vm_flags : 0;
}

bool locked_folio(struct page *page)
{
	struct folio *folio = page_folio(page);
	return folio_test_mlocked(folio) && folio_test_unevictable(folio);
}

} // namespace

// The calls against the locked-memory limit, with and without the right to ignore it.
KTEST(vm_mlock, limits)
{
	static const struct {
		const char *what;
		unsigned long limit_pages;
		bool cap;
		int call; // 0 mlock, 1 mlock2 flag 2, 2 mlockall(MCL_ONFAULT), 3 mlockall(0)
		unsigned long pages;
		long expect;
	} rows[] = {
		{ "no limit, no right", 0, false, 0, 1, -EPERM },
		{ "no limit, the right", 0, true, 0, 1, 0 },
		{ "over the limit", 4, false, 0, 8, -ENOMEM },
		{ "at the limit", 4, false, 0, 4, 0 },
		{ "over the limit with the right", 4, true, 0, 8, 0 },
		{ "unknown mlock2 flag", 4, false, 1, 1, -EINVAL },
		{ "lock on fault alone", 4, false, 2, 0, -EINVAL },
		{ "no mlockall flag", 4, false, 3, 0, -EINVAL },
	};
	for (const auto &r : rows) {
		mmap_env env;
		KTEST_ASSERT_TRUE(t, env.create());
		ipc_lock_cap cap(r.cap);
		set_memlock(r.limit_pages * PAGE_SIZE);
		unsigned long a = env.anon(0, 8);
		KTEST_ASSERT_TRUE(t, mapped(a));
		long got;
		switch (r.call) {
		case 0: got = __do_sys_mlock(a, r.pages * PAGE_SIZE); break;
		case 1: got = __do_sys_mlock2(a, PAGE_SIZE, 2); break;
		case 2: got = __do_sys_mlockall(4); break;
		default: got = __do_sys_mlockall(0); break;
		}
		unsigned long want_locked = got == 0 && r.call == 0 ? r.pages : 0;
		if (got != r.expect || env.mm->locked_vm != want_locked)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld, locked_vm %lu", r.what, got,
				   env.mm->locked_vm);
	}
}

// Locking a range twice counts it once, even when the limit fits it only once; the pages
// come in and are locked; unlocking gives them back to the evictable lists.
KTEST(vm_mlock, relock_counts_once)
{
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	ipc_lock_cap cap(false);
	set_memlock(4 * PAGE_SIZE);
	unsigned long a = env.anon(0, 4);
	KTEST_ASSERT_TRUE(t, mapped(a));
	KTEST_ASSERT_EQ(t, __do_sys_mlock(a, 4 * PAGE_SIZE), 0L);
	KTEST_EXPECT_EQ(t, __do_sys_mlock(a + 1, 4 * PAGE_SIZE - 1), 0L);
	KTEST_EXPECT_EQ(t, env.mm->locked_vm, 4UL);
	KTEST_EXPECT_EQ(t, __do_sys_mlock2(a, 4 * PAGE_SIZE, 1), 0L); // lock on fault only
	KTEST_EXPECT_EQ(t, env.mm->locked_vm, 4UL);
	struct page *page = user_page(env.mm, a + 3 * PAGE_SIZE);
	KTEST_ASSERT_TRUE(t, page != nullptr);
	KTEST_EXPECT_TRUE(t, locked_folio(page));
	KTEST_EXPECT_EQ(t, __do_sys_munlock(a, 4 * PAGE_SIZE), 0L);
	KTEST_EXPECT_EQ(t, env.mm->locked_vm, 0UL);
	KTEST_EXPECT_FALSE(t, folio_test_mlocked(page_folio(page)));
	KTEST_EXPECT_FALSE(t, folio_test_unevictable(page_folio(page)));
}

// A hole locks what precedes it and fails; lock-all-future makes later mappings locked and
// populated until everything is unlocked.
KTEST(vm_mlock, holes_and_future)
{
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	unsigned long a = env.anon(0, 3);
	KTEST_ASSERT_TRUE(t, mapped(a));
	KTEST_ASSERT_EQ(t, env.unmap(a + PAGE_SIZE, PAGE_SIZE), 0);
	KTEST_EXPECT_EQ(t, __do_sys_mlock(a, 3 * PAGE_SIZE), (long)-ENOMEM);
	KTEST_EXPECT_TRUE(t, flags_at(env, a) & VM_LOCKED);
	KTEST_EXPECT_FALSE(t, flags_at(env, a + 2 * PAGE_SIZE) & VM_LOCKED);

	KTEST_ASSERT_EQ(t, __do_sys_mlockall(2), 0L); // MCL_FUTURE
	unsigned long b = env.anon(0, 2);
	KTEST_ASSERT_TRUE(t, mapped(b));
	KTEST_EXPECT_TRUE(t, flags_at(env, b) & VM_LOCKED);
	struct page *page = user_page(env.mm, b + PAGE_SIZE);
	KTEST_ASSERT_TRUE(t, page != nullptr);
	KTEST_EXPECT_TRUE(t, locked_folio(page));
	// The earlier mappings are left as they were.
	KTEST_EXPECT_FALSE(t, flags_at(env, a + 2 * PAGE_SIZE) & VM_LOCKED);
	KTEST_ASSERT_EQ(t, __do_sys_munlockall(), 0L);
	KTEST_EXPECT_EQ(t, env.mm->def_flags & VM_LOCKED_MASK, 0UL);
	KTEST_EXPECT_FALSE(t, flags_at(env, b) & VM_LOCKED);
	KTEST_EXPECT_FALSE(t, flags_at(env, a) & VM_LOCKED);
	KTEST_EXPECT_EQ(t, env.mm->locked_vm, 0UL);
	KTEST_EXPECT_FALSE(t, folio_test_mlocked(page_folio(page)));
}

// Shared memory locked against a 64 KiB limit: exactly 65536 bytes fit.
KTEST(vm_mlock, shm_lock_limit)
{
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	ipc_lock_cap cap(false);
	set_memlock(65536);
	struct ucounts *uc = current_cred()->ucounts;
	KTEST_ASSERT_EQ(t, user_shm_lock(65536, uc), 1);
	KTEST_EXPECT_EQ(t, user_shm_lock(1, uc), 0);
	user_shm_unlock(65536, uc);
	KTEST_EXPECT_EQ(t, user_shm_lock(65536, uc), 1);
	user_shm_unlock(65536, uc);
}

namespace {

struct lock_child {
	unsigned long addr;
	long locked, unlocked;
};

void lock_step(fork_child *c, int n)
{
	auto *s = static_cast<lock_child *>(c->arg);
	if (n == 0)
		s->locked = __do_sys_mlock(s->addr, PAGE_SIZE);
	else if (n == 1)
		s->unlocked = __do_sys_munlock(s->addr, PAGE_SIZE);
}

} // namespace

// A page two processes lock stays unevictable until both unlock it.
KTEST(vm_mlock, two_lockers)
{
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	lock_child s = { env.anon(0, 1), -1, -1 };
	KTEST_ASSERT_TRUE(t, mapped(s.addr));
	KTEST_ASSERT_TRUE(t, put_ubyte(s.addr, 9));
	// Read-only, so that locking in the child does not copy the page.
	KTEST_ASSERT_EQ(t, do_mprotect_pkey(s.addr, PAGE_SIZE, PROT_READ, -1), 0);
	KTEST_ASSERT_EQ(t, __do_sys_mlock(s.addr, PAGE_SIZE), 0L);
	struct page *page = user_page(env.mm, s.addr);
	fork_child c;
	c.step = lock_step;
	c.arg = &s;
	KTEST_ASSERT_TRUE(t, c.start());
	KTEST_EXPECT_EQ(t, s.locked, 0L);
	// The child inherits no lock, but locked the same page itself.
	KTEST_EXPECT_TRUE(t, user_page(c.mm, s.addr) == page);
	KTEST_ASSERT_EQ(t, __do_sys_munlock(s.addr, PAGE_SIZE), 0L);
	KTEST_EXPECT_TRUE(t, locked_folio(page));
	c.advance();
	KTEST_EXPECT_EQ(t, s.unlocked, 0L);
	KTEST_EXPECT_FALSE(t, folio_test_mlocked(page_folio(page)));
	KTEST_EXPECT_FALSE(t, folio_test_unevictable(page_folio(page)));
	KTEST_EXPECT_EQ(t, c.finish(), 0);
}
