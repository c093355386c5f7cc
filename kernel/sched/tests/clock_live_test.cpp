// The scheduler clock on every online processor at once: each one's local clock never steps
// back, reads of its own clock through the per-processor form agree with it, and a read of
// another processor's clock is never ahead of this processor's next read (the unstable form
// makes the pair equal). The reads run while the ticks restamp the clocks; how many ticks
// pass bounds the loop only, it judges nothing.
#include "testing/ktest/ktest.h"
#include "kernel/sched/clock.h"
#include "kernel/sched/tests/live_threads.h"
#include <asm/tsc.h>
#include <orvex/completion.h>
#include <orvex/cpumask.h>
#include <orvex/jiffies.h>
#include <orvex/timer.h>

KTEST_SUITE(sched_clock_live, KTEST_LATE);

namespace {

struct clock_reader {
	int other;         // the processor whose clock is read from here too
	u64 reads;
	u64 back;          // local reads below the one before
	u64 remote_back;   // reads of the other processor below the one before
	u64 remote_ahead;  // reads of the other processor above this one's next read
	u64 worst;         // the largest step back seen, in ns
	struct completion *done;
	atomic_t *left;
};

constexpr u64 MIN_READS = 20000, MAX_READS = 2000000;

int reader_fn(void *data)
{
	auto *r = static_cast<struct clock_reader *>(data);
	int self = (int)smp_processor_id();
	unsigned long start = jiffies;
	u64 last = local_clock(), last_remote = 0;
	while (r->reads < MAX_READS && (r->reads < MIN_READS || jiffies - start < 10)) {
		u64 now = (r->reads & 1) ? local_clock() : sched_clock_cpu(self);
		if (now < last) {
			r->back++;
			if (last - now > r->worst)
				r->worst = last - now;
		}
		last = now;
		if ((r->reads & 15) == 0 && r->other != self) {
			u64 remote = sched_clock_cpu(r->other);
			if (remote < last_remote)
				r->remote_back++;
			last_remote = remote;
			u64 next = local_clock();
			if (next < remote)
				r->remote_ahead++;
			if (next < last)
				r->back++;
			last = next;
		}
		r->reads++;
	}
	if (atomic_dec_and_test(r->left))
		complete(r->done);
	return live_wait_for_stop();
}

} // namespace

KTEST(sched_clock_live, local_clock_never_steps_back_on_any_processor)
{
	static struct clock_reader readers[NR_CPUS];
	static struct task_struct *threads[NR_CPUS];
	struct completion done;
	atomic_t left;
	init_completion(&done);
	unsigned int online = cpumask_weight(cpu_online_mask);
	atomic_set(&left, (int)online);
	unsigned int cpu, n = 0;
	for_each_online_cpu(cpu) {
		unsigned int next = cpumask_next(cpu, cpu_online_mask);
		if (next >= nr_cpu_ids)
			next = cpumask_first(cpu_online_mask);
		readers[cpu] = {};
		readers[cpu].other = (int)next;
		readers[cpu].done = &done;
		readers[cpu].left = &left;
		threads[cpu] = live_thread(reader_fn, &readers[cpu], cpu, "clock_reader");
		if (!threads[cpu])
			atomic_dec(&left);
		n++;
	}
	KTEST_EXPECT_EQ(t, n, online);
	for_each_online_cpu(cpu)
		if (threads[cpu])
			wake_up_process(threads[cpu]);
	bool finished = atomic_read(&left) == 0 || wait_for_completion_timeout(&done, 60 * HZ);
	KTEST_EXPECT_TRUE(t, finished);
	for_each_online_cpu(cpu) {
		if (!threads[cpu]) {
			ktest_fail(t, __FILE__, __LINE__, "no reader for processor %u", cpu);
			continue;
		}
		live_stop(threads[cpu]);
		threads[cpu] = nullptr;
		const struct clock_reader &r = readers[cpu];
		if (r.back || r.remote_back || r.remote_ahead || r.reads < MIN_READS)
			ktest_fail(t, __FILE__, __LINE__,
				   "processor %u (%s clock): %llu reads, %llu steps back (worst %llu ns), "
				   "processor %d read back %llu times and ahead %llu times",
				   cpu, sched_clock_stable() ? "stable" : "unstable",
				   (unsigned long long)r.reads, (unsigned long long)r.back,
				   (unsigned long long)r.worst, r.other,
				   (unsigned long long)r.remote_back, (unsigned long long)r.remote_ahead);
	}
}

// The raw counter is trusted by the scheduler clock exactly while the counter is: a counter
// marked unstable (by "tsc=unstable", or found so later) switches it to the filtered form.
KTEST(sched_clock_live, the_clock_is_stable_only_with_a_stable_counter)
{
	KTEST_ASSERT_TRUE(t, using_native_sched_clock());
	bool stable = sched_clock_stable();
	if (!check_tsc_unstable()) {
		KTEST_EXPECT_TRUE(t, stable);
		return;
	}
	// Found unstable after boot: the switch is made by a queued work item.
	for (int i = 0; i < 5 * HZ && sched_clock_stable(); i++)
		schedule_timeout_uninterruptible(1);
	KTEST_EXPECT_FALSE(t, sched_clock_stable());
	KTEST_EXPECT_EQ(t, __atomic_load_n(&__sched_clock_stable_early, __ATOMIC_RELAXED), 0);
}
