// Cost of running a program, in time-stamp counter cycles: a child that executes a static
// program which exits at once and is waited for, beside a child that exits without an exec
// (the floor of making, ending and reaping a process).
#include "fs/tests/exec_fixture.h"

KBENCH_SUITE(exec_bench, KTEST_LATE);

using namespace exec_fixture;

namespace {

constexpr unsigned int ROUNDS = 32;

int exit_at_once(exec_child *) { return -ECANCELED; }

} // namespace

KTEST(exec_bench, fork_exec_wait)
{
	init_mkdir("/exectest", 0755);
	// The report program stands for "true": it exits at once, with its argument count.
	KTEST_ASSERT_EQ(t, write_elf("/exectest/true", {}), 0);
	static const char *const argv[] = { "true", nullptr };

	u64 total = 0;
	for (unsigned int i = 0; i < ROUNDS; i++) {
		exec_child c;
		c.path = "/exectest/true";
		c.argv = argv;
		u64 start = ktest_cycles();
		int status = c.go();
		total += ktest_cycles() - start;
		KTEST_ASSERT_EQ(t, status, 0x100);
	}
	ktest_bench_report(t, "fork_exec_wait", total / ROUNDS, "cycles");

	total = 0;
	for (unsigned int i = 0; i < ROUNDS; i++) {
		exec_child c;
		c.prepare = exit_at_once;
		u64 start = ktest_cycles();
		int status = c.go();
		total += ktest_cycles() - start;
		KTEST_ASSERT_EQ(t, status, 0);
	}
	ktest_bench_report(t, "fork_exit_wait", total / ROUNDS, "cycles");
}
