// Cost of hook dispatch per call: a decision wrapper whose six slots are all free, one with
// two handlers (the capability module's and a test module's), a broadcast wrapper reaching
// the three test modules (inert, so each handler returns at once), and a direct call of an
// empty function as the floor. No clock runs yet, so the figures are time-stamp counter
// cycles, which follow the instruction count in the benchmark machine.
#include "testing/ktest/ktest.h"
#include "security/tests/lsm_test_modules.h"

KBENCH_SUITE(lsm_bench, KTEST_LATE);

namespace {

constexpr unsigned int CALLS = 200000;

noinline void empty_function(void) { barrier(); }

template <typename F> unsigned long long cycles_per_call(F call)
{
	u64 start = ktest_cycles();
	for (unsigned int i = 0; i < CALLS; i++)
		call();
	return (ktest_cycles() - start) / CALLS;
}

} // namespace

KTEST(lsm_bench, dispatch)
{
	lsm_test_disarm();
	ktest_bench_report(t, "decision_no_handler",
			   cycles_per_call([] { (void)security_file_permission(nullptr, 4); }), "cycles");
	ktest_bench_report(t, "decision_two_handlers",
			   cycles_per_call([] { (void)security_mmap_addr(0x10000); }), "cycles");
	ktest_bench_report(t, "broadcast_three_handlers",
			   cycles_per_call([] { security_secmark_refcount_inc(); }), "cycles");
	ktest_bench_report(t, "direct_empty_call", cycles_per_call([] { empty_function(); }), "cycles");
}
