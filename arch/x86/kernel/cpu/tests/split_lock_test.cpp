// The split-lock and bus-lock traps of user tasks: which of them are warned about, how the
// processor runs with detection off until the re-enabling work has run, the one-window rule
// of mitigation, a signal during the slow-down, and the SIGBUS of the fatal mode. TEST_CTRL
// is a canned register, so the writes can be followed.
#include <orvex/completion.h>
#include <orvex/delay.h>
#include <orvex/err.h>
#include <orvex/kthread.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/sprintf.h>
#include <asm/processor-flags.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <testing/ktest/ktest.h>
#include "lib/tests/log_watch.h"
#include "../cpu.h"
#include "../intel.h"
#include "cpu_fake.h"

KTEST_SUITE(split_lock, KTEST_LATE);

namespace {

constexpr u64 SLD = 1ULL << MSR_TEST_CTRL_SPLIT_LOCK_DETECT_BIT;
constexpr u64 CACHED = 0x10; // TEST_CTRL as found at boot, an unrelated bit set

// A canned TEST_CTRL behind the identification MSR accessors, and the policy, the
// mitigation switch and the task's report mark put back afterwards.
class sld_fixture {
public:
	explicit sld_fixture(enum split_lock_detect_state state, unsigned int mitigate)
		: saved_state(sld_state), saved_mitigate(sysctl_sld_mitigate),
		  saved_cache(msr_test_ctrl_cache), saved_hw(ident_hw),
		  saved_reported(get_current()->reported_split_lock)
	{
		reg = { MSR_TEST_CTRL, CACHED | SLD };
		cpu_fake::fake_msrs = &reg;
		cpu_fake::fake_msr_count = 1;
		ident_hw.rdmsr_safe = cpu_fake::fake_rdmsr;
		ident_hw.wrmsr_safe = cpu_fake::fake_wrmsr;
		sld_state = state;
		sysctl_sld_mitigate = mitigate;
		msr_test_ctrl_cache = CACHED;
	}
	~sld_fixture()
	{
		// Every window opened here is closed before the register goes away: the work is
		// the only writer that switches detection on.
		while (READ_ONCE(reg.writes) && !(READ_ONCE(reg.value) & SLD))
			msleep(1);
		ident_hw = saved_hw;
		get_current()->reported_split_lock = saved_reported;
		sld_state = saved_state;
		sysctl_sld_mitigate = saved_mitigate;
		msr_test_ctrl_cache = saved_cache;
	}

	// Until the re-enabling work has made n writes in all.
	void wait_writes(unsigned int n)
	{
		while (READ_ONCE(reg.writes) < n)
			msleep(1);
	}

	cpu_fake::msr reg;

private:
	enum split_lock_detect_state saved_state;
	unsigned int saved_mitigate;
	u64 saved_cache;
	struct ident_hw_ops saved_hw;
	unsigned int saved_reported;
};

// Runs fn in a kernel thread of its own (a task whose signals and report mark the case may
// change), on processor 0 so that its re-enabling work is one item, and waits for it.
struct in_thread {
	void (*fn)(void *);
	void *arg;
	struct completion done;

	static int body(void *data)
	{
		auto *t = static_cast<in_thread *>(data);
		t->fn(t->arg);
		flush_signals(get_current());
		complete(&t->done);
		return 0;
	}

	in_thread(void (*f)(void *), void *a) : fn(f), arg(a)
	{
		init_completion(&done);
		struct task_struct *k = kthread_create(body, this, "sld-test");
		if (IS_ERR(k)) {
			fn = nullptr;
			return;
		}
		kthread_bind(k, 0);
		wake_up_process(k);
		wait_for_completion(&done);
	}
	bool ran() const { return fn != nullptr; }
};

void plant_pending_kill(void)
{
	struct task_struct *cur = get_current();
	spin_lock_irq(&cur->sighand->siglock);
	sigaddset(&cur->pending.signal, SIGKILL);
	set_tsk_thread_flag(cur, TIF_SIGPENDING);
	spin_unlock_irq(&cur->sighand->siglock);
}

bool sigbus_pending(void)
{
	struct task_struct *cur = get_current();
	spin_lock_irq(&cur->sighand->siglock);
	bool pending = sigismember(&cur->pending.signal, SIGBUS);
	spin_unlock_irq(&cur->sighand->siglock);
	return pending;
}

struct pt_regs user_regs(unsigned long ip, unsigned long flags)
{
	struct pt_regs regs = {};
	regs.ip = ip;
	regs.flags = flags;
	return regs;
}

} // namespace

KTEST(split_lock, user_trap_decisions)
{
	struct {
		enum split_lock_detect_state state;
		unsigned long flags;
		bool handled;
	} rows[] = {
		{ sld_warn, X86_EFLAGS_IF | X86_EFLAGS_AC, false }, // the task's own alignment check
		{ sld_fatal, X86_EFLAGS_IF, false },		     // the caller sends SIGBUS
		{ sld_fatal, X86_EFLAGS_IF | X86_EFLAGS_AC, false },
		{ sld_warn, X86_EFLAGS_IF, true },
	};
	for (auto &r : rows) {
		sld_fixture f(r.state, 0);
		struct pt_regs regs = user_regs(0x401000, r.flags);
		KTEST_EXPECT_EQ(t, handle_user_split_lock(&regs, 0), r.handled);
		// Only a handled trap opens a detection-off window.
		KTEST_EXPECT_EQ(t, f.reg.writes, r.handled ? 1U : 0U);
	}
}

namespace {

struct warn_case {
	unsigned int writes_after_first;
	u64 value_after_first;
	bool reported;
	int warnings_first, warnings_second;
	unsigned long ip;
};

void warn_twice(void *data)
{
	auto *c = static_cast<warn_case *>(data);
	char line[96];
	snprintf(line, sizeof(line), "#AC: sld-test/%d took a split_lock trap at address: 0x%lx",
		 get_current()->pid, c->ip);
	log_watch w;
	struct pt_regs regs = user_regs(c->ip, X86_EFLAGS_IF);
	(void)handle_user_split_lock(&regs, 0);
	c->warnings_first = w.count(line);
	c->writes_after_first = READ_ONCE(cpu_fake::fake_msrs->writes);
	c->value_after_first = cpu_fake::fake_msrs->value;
	c->reported = get_current()->reported_split_lock;
	(void)handle_user_split_lock(&regs, 0);
	c->warnings_second = w.count(line);
}

} // namespace

KTEST(split_lock, warning_opens_a_window_the_work_closes)
{
	sld_fixture f(sld_warn, 0);
	warn_case c = {};
	c.ip = 0x401234;
	in_thread th(warn_twice, &c);
	KTEST_ASSERT_TRUE(t, th.ran());
	// Detection off at once, the boot value otherwise kept; one warning per task.
	KTEST_EXPECT_GE(t, c.writes_after_first, 1U);
	KTEST_EXPECT_EQ(t, c.value_after_first & SLD, 0ULL);
	KTEST_EXPECT_EQ(t, c.value_after_first & ~SLD, CACHED);
	KTEST_EXPECT_TRUE(t, c.reported);
	KTEST_EXPECT_EQ(t, c.warnings_first, 1);
	KTEST_EXPECT_EQ(t, c.warnings_second, 1);
	// The windows end with detection switched on again by the work (one write, or two
	// when the work ran between the traps).
	while (!(READ_ONCE(f.reg.value) & SLD))
		msleep(1);
	KTEST_EXPECT_GE(t, f.reg.writes, 3U);
	KTEST_EXPECT_EQ(t, f.reg.value, CACHED | SLD);
}

namespace {

struct mitigate_case {
	unsigned int writes_when_second_returned;
};

void two_windows(void *data)
{
	auto *c = static_cast<mitigate_case *>(data);
	struct pt_regs regs = user_regs(0x402000, X86_EFLAGS_IF);
	(void)handle_user_split_lock(&regs, 0);
	// The second window waits for the first to close: off, on, off by the time it returns.
	(void)handle_user_split_lock(&regs, 0);
	c->writes_when_second_returned = READ_ONCE(cpu_fake::fake_msrs->writes);
}

void killed_during_the_slow_down(void *data)
{
	plant_pending_kill();
	struct pt_regs regs = user_regs(0x403000, X86_EFLAGS_IF);
	*static_cast<bool *>(data) = handle_user_split_lock(&regs, 0);
}

} // namespace

KTEST(split_lock, mitigation_keeps_one_window_at_a_time)
{
	sld_fixture f(sld_warn, 1);
	mitigate_case c = {};
	in_thread th(two_windows, &c);
	KTEST_ASSERT_TRUE(t, th.ran());
	KTEST_EXPECT_EQ(t, c.writes_when_second_returned, 3U);
	f.wait_writes(4);
	KTEST_EXPECT_EQ(t, f.reg.value, CACHED | SLD);
}

KTEST(split_lock, signal_during_the_slow_down_leaves_detection_on)
{
	sld_fixture f(sld_warn, 1);
	bool handled = false;
	in_thread th(killed_during_the_slow_down, &handled);
	KTEST_ASSERT_TRUE(t, th.ran());
	// Handled (the instruction traps again), but no window and no work.
	KTEST_EXPECT_TRUE(t, handled);
	KTEST_EXPECT_EQ(t, f.reg.writes, 0U);
	KTEST_EXPECT_EQ(t, f.reg.value, CACHED | SLD);
	// The semaphore was not taken: a window can still open.
	mitigate_case c = {};
	in_thread again(two_windows, &c);
	KTEST_EXPECT_EQ(t, c.writes_when_second_returned, 3U);
}

namespace {

struct bus_case {
	enum split_lock_detect_state state;
	int warnings;
	bool sigbus;
};

void one_bus_lock(void *data)
{
	auto *c = static_cast<bus_case *>(data);
	char line[96];
	snprintf(line, sizeof(line), "#DB: sld-test/%d took a bus_lock trap at address: 0x404000",
		 get_current()->pid);
	log_watch w;
	struct pt_regs regs = user_regs(0x404000, X86_EFLAGS_IF);
	handle_bus_lock(&regs);
	c->warnings = w.count(line);
	c->sigbus = sigbus_pending();
}

struct guest_case {
	bool handled;
	bool sigbus;
	unsigned long trap_nr, error_code;
	int lines;
};

void guest_fatal(void *data)
{
	auto *c = static_cast<guest_case *>(data);
	log_watch w;
	get_current()->thread.error_code = 5;
	c->handled = handle_guest_split_lock(0x405000);
	c->sigbus = sigbus_pending();
	c->trap_nr = get_current()->thread.trap_nr;
	c->error_code = get_current()->thread.error_code;
	c->lines = w.count("split_lock trap at address: 0x405000");
	c->lines += 100 * w.count("fatal split_lock trap at address: 0x405000");
}

} // namespace

KTEST(split_lock, bus_lock_traps_by_mode)
{
	bus_case rows[] = {
		{ sld_off, 0, false },
		{ sld_warn, 1, false },
		{ sld_fatal, 0, true },
	};
	for (auto &r : rows) {
		sld_fixture f(r.state, 0);
		bus_case c = r;
		c.warnings = -1;
		in_thread th(one_bus_lock, &c);
		KTEST_ASSERT_TRUE(t, th.ran());
		KTEST_EXPECT_EQ(t, c.warnings, r.warnings);
		KTEST_EXPECT_EQ(t, c.sigbus, r.sigbus);
	}
}

KTEST(split_lock, ratelimit_mode_admits_each_bus_lock_in_turn)
{
	// One bus lock per second: the second waits for the next second, then is warned about
	// like the first.
	sld_fixture f(sld_ratelimit, 0);
	bld_ratelimit_setup(1);
	bus_case first = { sld_ratelimit, -1, false }, second = first;
	in_thread a(one_bus_lock, &first);
	in_thread b(one_bus_lock, &second);
	KTEST_EXPECT_EQ(t, first.warnings, 1);
	KTEST_EXPECT_EQ(t, second.warnings, 1);
	KTEST_EXPECT_FALSE(t, second.sigbus);
}

KTEST(split_lock, guest_trap_outside_warn_mode_sends_sigbus)
{
	sld_fixture f(sld_fatal, 0);
	guest_case c = {};
	in_thread th(guest_fatal, &c);
	KTEST_ASSERT_TRUE(t, th.ran());
	KTEST_EXPECT_FALSE(t, c.handled);
	KTEST_EXPECT_TRUE(t, c.sigbus);
	KTEST_EXPECT_EQ(t, c.trap_nr, (unsigned long)X86_TRAP_AC);
	KTEST_EXPECT_EQ(t, c.error_code, 0UL);
	KTEST_EXPECT_EQ(t, c.lines, 101);
	KTEST_EXPECT_EQ(t, f.reg.writes, 0U);
}
