// Cost of the process switch in time-stamp counter cycles: a round trip to a test task and
// back with clean FPU state (nothing to save) and with dirty state (the task owns its
// registers, so its switch-out saves them and its next return to user mode reloads them),
// beside a bare save and restore of the register image as the floor.
#include "task_fixture.h"
#include "../fpu/internal.h"
#include <testing/ktest/ktest.h>

KBENCH_SUITE(switch_bench, KTEST_LATE);

namespace {

constexpr unsigned int ROUNDS = 2000;

struct bounce {
	struct task_struct *boot;
	bool dirty;
};

int bounce_fn(void *arg)
{
	struct bounce *b = (struct bounce *)arg;
	for (;;) {
		if (b->dirty)
			switch_fpu_return();
		test_switch_to(b->boot);
	}
}

u64 round_trip_cycles(bool kthread, bool dirty)
{
	struct bounce b = { get_current(), dirty };
	struct test_task tt = {};

	if (!tt.create(bounce_fn, &b, kthread, "ktest-bounce"))
		return 0;
	test_switch_to(tt.task);
	u64 start = ktest_cycles();
	for (unsigned int i = 0; i < ROUNDS; i++)
		test_switch_to(tt.task);
	u64 cycles = (ktest_cycles() - start) / ROUNDS;
	tt.destroy();
	return cycles;
}

} // namespace

KTEST(switch_bench, round_trips)
{
	ktest_bench_report(t, "round_trip_clean", round_trip_cycles(true, false), "cycles");
	ktest_bench_report(t, "round_trip_dirty", round_trip_cycles(false, true), "cycles");

	static struct fpstate fps;
	fps = init_fpstate;
	u64 start = ktest_cycles();
	for (unsigned int i = 0; i < ROUNDS; i++) {
		if (use_xsave()) {
			os_xsave(&fps.regs.xsave, fpu_kernel_cfg.default_features);
			os_xrstor(&fps.regs.xsave, fpu_kernel_cfg.default_features);
		} else {
			fxsave(&fps.regs.fxsave);
			fxrstor(&fps.regs.fxsave);
		}
	}
	ktest_bench_report(t, "save_restore_floor", (ktest_cycles() - start) / ROUNDS, "cycles");
}
