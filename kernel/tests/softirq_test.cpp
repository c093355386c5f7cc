// Softirqs and tasklets: when a raised vector runs, the bound on self-raising vectors, the
// repair of an unbalanced preempt count, and the tasklet states. The interrupt brackets are
// made by the tests themselves with irq_enter/irq_exit; no ksoftirqd exists yet, so work
// pushed to it stays pending.
#include "testing/ktest/ktest.h"
#include "kernel/softirq.h"
#include "kernel/tests/console_capture.h"
#include "kernel/time/tests/hw_clocks_aside.h"
#include <asm/stacktrace.h>
#include <orvex/hardirq.h>
#include <orvex/interrupt.h>
#include <orvex/kernel_stat.h>
#include <orvex/sched.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

KTEST_SUITE(softirq, KTEST_LATE);

namespace {

// A vector nobody has registered yet.
constexpr unsigned int TEST_VEC = BLOCK_SOFTIRQ;

int calls;
bool raise_again;

void counting_action(void)
{
	calls++;
	if (raise_again)
		__raise_softirq_irqoff(TEST_VEC);
}

unsigned long stack_seen;
bool inuse_seen;

void stack_action(void)
{
	calls++;
	stack_seen = (unsigned long)__builtin_frame_address(0);
	inuse_seen = this_cpu_read(pcpu_hot.hardirq_stack_inuse);
}

void unbalanced_action(void)
{
	calls++;
	preempt_disable(); // and no enable
}

// Installs a test handler on the free vector for the fixture's life.
struct test_vector {
	explicit test_vector(void (*action)(void))
	{
		calls = 0;
		raise_again = false;
		open_softirq(TEST_VEC, action);
	}
	~test_vector()
	{
		unsigned long flags;
		local_irq_save(flags);
		set_softirq_pending(local_softirq_pending() & (u16) ~(1U << TEST_VEC));
		local_irq_restore(flags);
		open_softirq(TEST_VEC, nullptr);
	}
};

bool pending(unsigned int nr)
{
	return local_softirq_pending() & (1U << nr);
}

// A hard interrupt whose handler raises the vector.
void interrupt_raising(unsigned int nr)
{
	unsigned long flags;

	local_irq_save(flags);
	irq_enter();
	raise_softirq_irqoff(nr);
	irq_exit();
	local_irq_restore(flags);
}

// A bottom-half section with nothing in it: its end runs what is pending.
void bh_pass(void)
{
	local_bh_disable();
	local_bh_enable();
}

} // namespace

KTEST(softirq, runs_once_at_interrupt_exit)
{
	tick_held held; // no tick runs softirqs on its way out
	test_vector v(counting_action);
	unsigned int stat = this_cpu_read(kstat.softirqs[TEST_VEC]);
	unsigned long flags;
	int before = preempt_count();

	local_irq_save(flags);
	irq_enter();
	KTEST_EXPECT_TRUE(t, in_hardirq());
	KTEST_EXPECT_TRUE(t, in_interrupt());
	KTEST_EXPECT_EQ(t, (unsigned int)preempt_count() & HARDIRQ_MASK, HARDIRQ_OFFSET);
	raise_softirq_irqoff(TEST_VEC);
	raise_softirq_irqoff(TEST_VEC);
	KTEST_EXPECT_EQ(t, calls, 0); // nothing runs inside the interrupt
	irq_exit();
	local_irq_restore(flags);

	KTEST_EXPECT_EQ(t, calls, 1);
	KTEST_EXPECT_FALSE(t, pending(TEST_VEC));
	KTEST_EXPECT_EQ(t, this_cpu_read(kstat.softirqs[TEST_VEC]), stat + 1);
	KTEST_EXPECT_EQ(t, preempt_count(), before);
}

KTEST(softirq, bottom_half_enable_runs_pending)
{
	tick_held held; // no tick runs softirqs on its way out
	test_vector v(counting_action);

	// Task context: nothing runs now; the thread that would run it does not exist yet.
	raise_softirq(TEST_VEC);
	KTEST_EXPECT_EQ(t, calls, 0);
	KTEST_EXPECT_TRUE(t, pending(TEST_VEC));

	local_bh_disable();
	local_bh_disable();
	KTEST_EXPECT_TRUE(t, in_interrupt());
	KTEST_EXPECT_FALSE(t, in_serving_softirq());
	local_bh_enable();
	KTEST_EXPECT_EQ(t, calls, 0); // nested: still disabled
	local_bh_enable();
	KTEST_EXPECT_EQ(t, calls, 1); // outermost
	KTEST_EXPECT_FALSE(t, pending(TEST_VEC));
	KTEST_EXPECT_FALSE(t, in_interrupt());

	// Raised with bottom halves off: runs at the enable.
	local_bh_disable();
	raise_softirq(TEST_VEC);
	KTEST_EXPECT_EQ(t, calls, 1);
	local_bh_enable();
	KTEST_EXPECT_EQ(t, calls, 2);

	// The enable that runs nothing leaves the vector for the next chance.
	local_bh_disable();
	raise_softirq(TEST_VEC);
	_local_bh_enable();
	KTEST_EXPECT_EQ(t, calls, 2);
	KTEST_EXPECT_TRUE(t, pending(TEST_VEC));
	KTEST_EXPECT_FALSE(t, in_interrupt());
	bh_pass();
	KTEST_EXPECT_EQ(t, calls, 3);
}

KTEST(softirq, task_context_runs_on_the_interrupt_stack)
{
	tick_held held; // no tick runs softirqs on its way out
	alignas(16) static char irq_stack[16384];
	test_vector v(stack_action);
	void *saved = this_cpu_read(hardirq_stack_ptr);
	unsigned long top = (unsigned long)irq_stack + sizeof(irq_stack) - 8;

	this_cpu_write(hardirq_stack_ptr, (void *)top);
	raise_softirq(TEST_VEC);
	bh_pass();
	this_cpu_write(hardirq_stack_ptr, saved);

	KTEST_EXPECT_EQ(t, calls, 1);
	KTEST_EXPECT_TRUE(t, stack_seen > (unsigned long)irq_stack && stack_seen < top);
	KTEST_EXPECT_TRUE(t, inuse_seen);
	KTEST_EXPECT_FALSE(t, this_cpu_read(pcpu_hot.hardirq_stack_inuse));
}

KTEST(softirq, self_raising_vector_is_bounded)
{
	tick_held held; // no tick runs softirqs on its way out
	static const struct {
		bool need_resched;
		int calls;
	} rows[] = {
		{ false, 10 }, // the restart budget
		{ true, 1 },   // a pending reschedule ends the first pass
	};
	struct thread_info *ti = current_thread_info();

	for (const auto &row : rows) {
		test_vector v(counting_action);
		// A reschedule asked for by the last tick (another task waiting to run) is not
		// the row's; nor is one asked for during the passes (a task another processor's
		// balancing or a wake-up sent here): a row without one that was cut short by one
		// is played again.
		for (int attempt = 0; attempt < 20; attempt++) {
			calls = 0;
			raise_again = true;
			if (row.need_resched)
				__atomic_fetch_or(&ti->flags, 1UL << TIF_NEED_RESCHED, __ATOMIC_RELAXED);
			else
				__atomic_fetch_and(&ti->flags, ~(1UL << TIF_NEED_RESCHED),
						   __ATOMIC_RELAXED);
			interrupt_raising(TEST_VEC);
			bool disturbed = !row.need_resched && calls != row.calls &&
					 (READ_ONCE(ti->flags) & (1UL << TIF_NEED_RESCHED));
			__atomic_fetch_and(&ti->flags, ~(1UL << TIF_NEED_RESCHED), __ATOMIC_RELAXED);
			if (!disturbed)
				break;
			// What the cut-short pass left pending runs now.
			raise_again = false;
			bh_pass();
		}
		if (calls != row.calls)
			ktest_fail(t, __FILE__, __LINE__, "need_resched %d: %d calls, expected %d",
				   row.need_resched, calls, row.calls);
		// Left for ksoftirqd.
		KTEST_EXPECT_TRUE(t, pending(TEST_VEC));
	}
}

KTEST(softirq, unbalanced_handler_is_reported_and_repaired)
{
	tick_held held; // no tick runs softirqs on its way out
	static console_capture cap;
	test_vector v(unbalanced_action);
	// A reschedule owed by earlier work would otherwise happen in the console calls below
	// and change the snapshot's need-reschedule bit.
	cond_resched();
	unsigned int raw = __preempt_count_raw();
	char expect[160], line[200];

	capture_start(&cap);
	interrupt_raising(TEST_VEC);
	capture_stop();

	KTEST_EXPECT_EQ(t, calls, 1);
	// The count is repaired; a pending reschedule stays pending. (An interrupt may make one
	// pending meanwhile, so a bit that was clear before may be set now, not the reverse.)
	unsigned int after = __preempt_count_raw();
	KTEST_EXPECT_EQ(t, after & ~PREEMPT_NEED_RESCHED, raw & ~PREEMPT_NEED_RESCHED);
	if (!(raw & PREEMPT_NEED_RESCHED))
		KTEST_EXPECT_EQ(t, after & PREEMPT_NEED_RESCHED, 0U);
	snprintf(expect, sizeof(expect),
		 "softirq: huh, entered softirq %u BLOCK %p with preempt_count 00000100, exited with 00000101?",
		 TEST_VEC, (void *)unbalanced_action);
	KTEST_ASSERT_TRUE(t, capture_find_line(&cap, "huh, entered softirq", line, sizeof(line)));
	KTEST_EXPECT_TRUE(t, strstr(line, expect) != nullptr);
}

namespace {

int tasklet_runs;
int run_order[8], nruns;

void tasklet_fn(unsigned long data)
{
	tasklet_runs++;
	if (nruns < 8)
		run_order[nruns++] = (int)data;
}

void tasklet_cb(struct tasklet_struct *t)
{
	tasklet_fn(t->data + 100);
}

bool on_list(struct tasklet_head *list, struct tasklet_struct *t)
{
	for (struct tasklet_struct *p = list->head; p; p = p->next)
		if (p == t)
			return true;
	return false;
}

void clear_pending(unsigned int nr)
{
	unsigned long flags;
	local_irq_save(flags);
	set_softirq_pending(local_softirq_pending() & (u16) ~(1U << nr));
	local_irq_restore(flags);
}

} // namespace

KTEST(softirq, disabled_tasklet_waits_for_enable)
{
	tick_held held; // no tick runs softirqs on its way out
	struct tasklet_struct tl;

	tasklet_runs = nruns = 0;
	tasklet_init(&tl, tasklet_fn, 7);
	tasklet_disable(&tl);
	tasklet_schedule(&tl);
	tasklet_schedule(&tl); // already scheduled: no second queueing
	bh_pass();
	KTEST_EXPECT_EQ(t, tasklet_runs, 0);
	// Requeued on every pass, still scheduled, not running.
	KTEST_EXPECT_TRUE(t, on_list(this_cpu_ptr(&tasklet_vec), &tl));
	KTEST_EXPECT_EQ(t, tl.state, 1UL << TASKLET_STATE_SCHED);
	KTEST_EXPECT_TRUE(t, pending(TASKLET_SOFTIRQ));

	tasklet_enable(&tl);
	bh_pass();
	KTEST_EXPECT_EQ(t, tasklet_runs, 1);
	KTEST_EXPECT_EQ(t, run_order[0], 7);
	KTEST_EXPECT_EQ(t, tl.state, 0UL);
	KTEST_EXPECT_FALSE(t, on_list(this_cpu_ptr(&tasklet_vec), &tl));
	bh_pass();
	KTEST_EXPECT_EQ(t, tasklet_runs, 1);

	// The callback form and the high-priority list.
	tasklet_setup(&tl, tasklet_cb);
	tl.data = 1;
	tasklet_hi_schedule(&tl);
	bh_pass();
	KTEST_EXPECT_EQ(t, tasklet_runs, 2);
	KTEST_EXPECT_EQ(t, run_order[1], 101);
}

KTEST(softirq, tasklet_kill)
{
	tick_held held; // no tick runs the pending softirqs on its way out
	static console_capture cap;
	struct tasklet_struct tl;
	char line[120];

	tasklet_runs = nruns = 0;
	tasklet_init(&tl, tasklet_fn, 0);
	tasklet_kill(&tl); // idle: returns at once
	KTEST_EXPECT_EQ(t, tl.state, 0UL);

	// From an interrupt: the notice, and no wait for a queued run. Queued with interrupts
	// off, so that no interrupt's exit (another processor's call, a balancing kick) and no
	// softirq thread runs it before the kill.
	unsigned long flags;
	capture_start(&cap);
	local_irq_save(flags);
	tasklet_schedule(&tl);
	irq_enter();
	tasklet_kill(&tl);
	KTEST_EXPECT_EQ(t, tl.state, 1UL << TASKLET_STATE_SCHED);
	irq_exit(); // runs the queued tasklet
	local_irq_restore(flags);
	capture_stop();
	KTEST_EXPECT_TRUE(t, capture_find_line(&cap, "softirq: Attempt to kill tasklet from interrupt",
					       line, sizeof(line)));
	KTEST_EXPECT_EQ(t, tasklet_runs, 1);
	KTEST_EXPECT_EQ(t, tl.state, 0UL);
}

KTEST(softirq, takeover_keeps_order_behind_own)
{
	tick_held held; // no tick runs the pending softirqs on its way out
	struct tasklet_struct a, b, c, h;
	// The dead processor's lists as its own scheduling left them.
	struct tasklet_head dead, dead_hi;
	unsigned long flags;

	tasklet_runs = nruns = 0;
	tasklet_init(&a, tasklet_fn, 1);
	tasklet_init(&b, tasklet_fn, 2);
	tasklet_init(&c, tasklet_fn, 3);
	tasklet_init(&h, tasklet_fn, 4);
	dead.head = nullptr;
	dead.tail = &dead.head;
	dead_hi.head = nullptr;
	dead_hi.tail = &dead_hi.head;
	struct tasklet_struct *queued[] = { &a, &b };
	for (struct tasklet_struct *p : queued) {
		p->state = 1UL << TASKLET_STATE_SCHED;
		p->next = nullptr;
		*dead.tail = p;
		dead.tail = &p->next;
	}
	h.state = 1UL << TASKLET_STATE_SCHED;
	h.next = nullptr;
	*dead_hi.tail = &h;
	dead_hi.tail = &h.next;

	local_irq_save(flags);
	tasklet_schedule(&c); // this processor's own
	clear_pending(TASKLET_SOFTIRQ);
	tasklet_takeover_list(&dead, this_cpu_ptr(&tasklet_vec), TASKLET_SOFTIRQ);
	tasklet_takeover_list(&dead_hi, this_cpu_ptr(&tasklet_hi_vec), HI_SOFTIRQ);
	// Read while interrupts are still off: any interrupt (an IPI, say) runs the pending
	// vectors on its way out.
	bool tasklet_raised = pending(TASKLET_SOFTIRQ), hi_raised = pending(HI_SOFTIRQ);
	local_irq_restore(flags);

	KTEST_EXPECT_TRUE(t, dead.head == nullptr && dead.tail == &dead.head);
	KTEST_EXPECT_TRUE(t, dead_hi.head == nullptr && dead_hi.tail == &dead_hi.head);
	KTEST_EXPECT_TRUE(t, tasklet_raised);
	KTEST_EXPECT_TRUE(t, hi_raised);

	bh_pass();
	// The high-priority vector runs first; then this processor's own, then the dead one's.
	static const int expected[] = { 4, 3, 1, 2 };
	KTEST_ASSERT_EQ(t, nruns, 4);
	for (int i = 0; i < 4; i++)
		KTEST_EXPECT_EQ(t, run_order[i], expected[i]);

	// An empty dead list still raises the vector; nothing is moved.
	local_irq_save(flags);
	tasklet_takeover_list(&dead, this_cpu_ptr(&tasklet_vec), TASKLET_SOFTIRQ);
	KTEST_EXPECT_TRUE(t, pending(TASKLET_SOFTIRQ));
	KTEST_EXPECT_TRUE(t, this_cpu_ptr(&tasklet_vec)->head == nullptr);
	clear_pending(TASKLET_SOFTIRQ);
	local_irq_restore(flags);
}
