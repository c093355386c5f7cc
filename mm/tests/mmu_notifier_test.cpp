// MMU notifiers on a test address space the test task takes as its own: shared classic
// subscriptions and their grace-period free, interval subscriptions and the page-table
// changes they hear of, insertion while an invalidation runs, refusals in non-blocking
// context, and the retry test after an invalidation on another processor.
#include "mm/tests/vm_mmap_fixture.h"
#include <orvex/completion.h>
#include <orvex/cpumask.h>
#include <orvex/err.h>
#include <orvex/kthread.h>
#include <orvex/mmu_notifier.h>
#include <orvex/slab.h>
#include <orvex/uaccess.h>

KTEST_SUITE(mmu_notifier, KTEST_LATE);

extern "C" {
long __do_sys_madvise(unsigned long start, size_t len, int behavior);
long __do_sys_mprotect(unsigned long start, size_t len, unsigned long prot);
}

namespace {

bool mapped(unsigned long r) { return r < (unsigned long)-4095L; }

// ---- Classic subscriptions ----

struct counted_notifier {
	struct mmu_notifier mn;
	int freed;
};
counted_notifier shared_sub;

struct mmu_notifier *counted_alloc(struct mm_struct *)
{
	shared_sub = {};
	return &shared_sub.mn;
}
void counted_free(struct mmu_notifier *mn) { container_of(mn, counted_notifier, mn)->freed++; }

constexpr struct mmu_notifier_ops counted_ops = {
	.release = nullptr,
	.clear_flush_young = nullptr,
	.clear_young = nullptr,
	.test_young = nullptr,
	.invalidate_range_start = nullptr,
	.invalidate_range_end = nullptr,
	.arch_invalidate_secondary_tlbs = nullptr,
	.alloc_notifier = counted_alloc,
	.free_notifier = counted_free,
};

// ---- Interval subscriptions ----

struct watched {
	struct mmu_interval_notifier sub;
	spinlock_t lock;
	int calls;
	int events[8];
	bool refuse_nonblocking;
};

bool watched_invalidate(struct mmu_interval_notifier *sub, const struct mmu_notifier_range *range,
			unsigned long cur_seq)
{
	auto *w = container_of(sub, watched, sub);
	if (w->refuse_nonblocking && !mmu_notifier_range_blockable(range))
		return false;
	spin_lock(&w->lock);
	mmu_interval_set_seq(sub, cur_seq);
	if (w->calls < 8)
		w->events[w->calls] = range->event;
	w->calls++;
	spin_unlock(&w->lock);
	return true;
}

constexpr struct mmu_interval_notifier_ops watched_ops = { .invalidate = watched_invalidate };

void init_watched(watched &w)
{
	w = {};
	spin_lock_init(&w.lock);
}

} // namespace

// Two gets with one ops table share a subscription with two users; two puts free it after
// a grace period, through the free operation; a third put warns and changes nothing.
KTEST(mmu_notifier, get_put) __no_lock_analysis
{
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	mmap_write_lock(env.mm);
	struct mmu_notifier *a = mmu_notifier_get_locked(&counted_ops, env.mm);
	struct mmu_notifier *b = mmu_notifier_get_locked(&counted_ops, env.mm);
	mmap_write_unlock(env.mm);
	KTEST_ASSERT_TRUE(t, !IS_ERR(a));
	KTEST_EXPECT_TRUE(t, a == b);
	KTEST_EXPECT_EQ(t, a->users, 2U);
	KTEST_EXPECT_TRUE(t, a->mm == env.mm);

	mmu_notifier_put(a);
	mmu_notifier_synchronize();
	KTEST_EXPECT_EQ(t, shared_sub.freed, 0);
	mmu_notifier_put(a);
	mmu_notifier_synchronize();
	KTEST_EXPECT_EQ(t, shared_sub.freed, 1);
	KTEST_EXPECT_TRUE(t, hlist_empty(&env.mm->notifier_subscriptions->list));
	mmu_notifier_put(a);
	mmu_notifier_synchronize();
	KTEST_EXPECT_EQ(t, shared_sub.freed, 1);
	KTEST_EXPECT_EQ(t, a->users, 0U);
}

// An interval hears unmap, protection change, dropped pages and the exit of its range,
// each with its event, and nothing of the same changes outside it; empty and wrapping
// intervals are refused.
KTEST(mmu_notifier, interval_events)
{
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	unsigned long a = env.anon(0, 8);
	KTEST_ASSERT_TRUE(t, mapped(a));
	for (unsigned long i = 0; i < 8; i++)
		(void)copy_to_user(user_ptr<void>(a + i * PAGE_SIZE), "x", 1);

	static watched w;
	init_watched(w);
	KTEST_EXPECT_EQ(t, mmu_interval_notifier_insert(&w.sub, env.mm, a, 0, &watched_ops),
			-EOVERFLOW);
	KTEST_EXPECT_EQ(t, mmu_interval_notifier_insert(&w.sub, env.mm, ~0UL - 10, 100, &watched_ops),
			-EOVERFLOW);
	KTEST_ASSERT_EQ(t, mmu_interval_notifier_insert(&w.sub, env.mm, a, 4 * PAGE_SIZE,
							&watched_ops),
			0);

	// Outside the interval: pages 4 to 7.
	KTEST_EXPECT_EQ(t, __do_sys_mprotect(a + 6 * PAGE_SIZE, PAGE_SIZE, PROT_READ), 0L);
	KTEST_EXPECT_EQ(t, __do_sys_madvise(a + 5 * PAGE_SIZE, PAGE_SIZE, MADV_DONTNEED), 0L);
	KTEST_EXPECT_EQ(t, env.unmap(a + 7 * PAGE_SIZE, PAGE_SIZE), 0);
	KTEST_EXPECT_EQ(t, w.calls, 0);

	KTEST_EXPECT_EQ(t, __do_sys_mprotect(a + 2 * PAGE_SIZE, PAGE_SIZE, PROT_READ), 0L);
	KTEST_EXPECT_EQ(t, __do_sys_madvise(a + PAGE_SIZE, PAGE_SIZE, MADV_DONTNEED), 0L);
	KTEST_EXPECT_EQ(t, env.unmap(a + 3 * PAGE_SIZE, PAGE_SIZE), 0);
	KTEST_ASSERT_EQ(t, w.calls, 3);
	KTEST_EXPECT_EQ(t, w.events[0], (int)MMU_NOTIFY_PROTECTION_VMA);
	KTEST_EXPECT_EQ(t, w.events[1], (int)MMU_NOTIFY_CLEAR);
	KTEST_EXPECT_EQ(t, w.events[2], (int)MMU_NOTIFY_UNMAP);

	// The exit of the address space; the subscription outlives it until removed.
	struct mm_struct *mm = env.mm;
	env.destroy();
	KTEST_EXPECT_GE(t, w.calls, 4);
	KTEST_EXPECT_EQ(t, w.events[3], (int)MMU_NOTIFY_RELEASE);
	(void)mm;
	mmu_interval_notifier_remove(&w.sub);
}

// An interval inserted while an invalidation of its range runs is not called by it and
// is in the tree once it ends; a reader of it then returns at once. A non-blocking start
// whose callback refuses gives -EAGAIN with the count of running invalidations restored.
KTEST(mmu_notifier, insert_during_invalidation)
{
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	unsigned long a = env.anon(0, 4);
	KTEST_ASSERT_TRUE(t, mapped(a));
	static watched first, late;
	init_watched(first);
	init_watched(late);
	KTEST_ASSERT_EQ(t, mmu_interval_notifier_insert(&first.sub, env.mm, a, 4 * PAGE_SIZE,
							&watched_ops),
			0);
	struct mmu_notifier_subscriptions *subs = env.mm->notifier_subscriptions;
	unsigned long idle = subs->invalidate_seq;
	KTEST_EXPECT_EQ(t, idle & 1, 0UL);
	// A reader on a quiet address space: at once, an odd value unlike the idle one.
	unsigned long seq = mmu_interval_read_begin(&first.sub);
	KTEST_EXPECT_EQ(t, seq & 1, 1UL);
	KTEST_EXPECT_NE(t, seq, idle);

	struct mmu_notifier_range range;
	mmu_notifier_range_init(&range, MMU_NOTIFY_CLEAR, 0, env.mm, a, a + PAGE_SIZE);
	mmu_notifier_invalidate_range_start(&range);
	KTEST_EXPECT_EQ(t, first.calls, 1);
	KTEST_EXPECT_EQ(t, subs->invalidate_seq & 1, 1UL);
	KTEST_ASSERT_EQ(t, mmu_interval_notifier_insert(&late.sub, env.mm, a, PAGE_SIZE,
							&watched_ops),
			0);
	KTEST_EXPECT_TRUE(t, RB_EMPTY_NODE(&late.sub.interval_tree.rb));
	mmu_notifier_invalidate_range_end(&range);
	KTEST_EXPECT_EQ(t, late.calls, 0);
	KTEST_EXPECT_FALSE(t, RB_EMPTY_NODE(&late.sub.interval_tree.rb));
	KTEST_EXPECT_EQ(t, subs->invalidate_seq & 1, 0UL);
	KTEST_EXPECT_TRUE(t, mmu_interval_read_retry(&first.sub, seq));

	mmu_notifier_invalidate_range_start(&range);
	mmu_notifier_invalidate_range_end(&range);
	KTEST_EXPECT_EQ(t, late.calls, 1);

	first.refuse_nonblocking = true;
	unsigned long before = subs->invalidate_seq;
	KTEST_EXPECT_EQ(t, mmu_notifier_invalidate_range_start_nonblock(&range), -EAGAIN);
	KTEST_EXPECT_EQ(t, subs->active_invalidate_ranges, 0UL);
	KTEST_EXPECT_EQ(t, subs->invalidate_seq & 1, 0UL);
	KTEST_EXPECT_NE(t, subs->invalidate_seq, before);
	first.refuse_nonblocking = false;

	mmu_interval_notifier_remove(&late.sub);
	mmu_interval_notifier_remove(&first.sub);
}

namespace {

struct racing_unmap {
	struct mm_struct *mm;
	unsigned long addr;
	struct completion done;
};

int racing_unmap_fn(void *data)
{
	auto *r = static_cast<racing_unmap *>(data);
	struct mmu_notifier_range range;
	mmu_notifier_range_init(&range, MMU_NOTIFY_UNMAP, 0, r->mm, r->addr, r->addr + PAGE_SIZE);
	mmu_notifier_invalidate_range_start(&range);
	mmu_notifier_invalidate_range_end(&range);
	complete(&r->done);
	return 0;
}

} // namespace

// A reader's retry test is true after an invalidation that another processor ran between
// its begin and its check, and false without one.
KTEST(mmu_notifier, retry_after_remote_invalidation)
{
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	unsigned long a = env.anon(0, 1);
	KTEST_ASSERT_TRUE(t, mapped(a));
	static watched w;
	init_watched(w);
	KTEST_ASSERT_EQ(t, mmu_interval_notifier_insert(&w.sub, env.mm, a, PAGE_SIZE, &watched_ops), 0);

	unsigned long seq = mmu_interval_read_begin(&w.sub);
	spin_lock(&w.lock);
	KTEST_EXPECT_FALSE(t, mmu_interval_read_retry(&w.sub, seq));
	spin_unlock(&w.lock);

	unsigned int cpu = cpumask_next(cpumask_first(cpu_online_mask), cpu_online_mask);
	if (cpu >= nr_cpu_ids)
		cpu = cpumask_first(cpu_online_mask);
	static racing_unmap r;
	r.mm = env.mm;
	r.addr = a;
	init_completion(&r.done);
	struct task_struct *k = kthread_create_on_cpu(racing_unmap_fn, &r, cpu, "mn-race/%u");
	KTEST_ASSERT_TRUE(t, !IS_ERR(k));
	wake_up_process(k);
	wait_for_completion(&r.done);
	kthread_stop(k);

	spin_lock(&w.lock);
	bool retry = mmu_interval_read_retry(&w.sub, seq);
	spin_unlock(&w.lock);
	KTEST_EXPECT_TRUE(t, retry);
	KTEST_EXPECT_EQ(t, w.calls, 1);
	mmu_interval_notifier_remove(&w.sub);
}
