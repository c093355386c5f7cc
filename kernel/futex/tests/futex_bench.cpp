// Cost of futex calls: a wake that finds no waiter, beside a system call that does nothing.
#include <testing/ktest/ktest.h>
#include <orvex/sched.h>
#include "arch/x86/mm/tests/user_pages.h"
#include "kernel/futex/futex.h"

extern "C" long do_futex(unsigned long uaddr, int op, u32 val, ktime_t *timeout,
			 unsigned long uaddr2, u32 val2, u32 val3);
extern "C" long __x64_sys_getpid(const struct pt_regs *regs);

KBENCH_SUITE(futex_bench, KTEST_LATE);

namespace {

constexpr unsigned int ROUNDS = 20000;
constexpr unsigned long UADDR = user_pages::SLOT_BASE + 0x5000;

template <typename Op> u64 per_op_cycles(Op op)
{
	u64 start = ktest_cycles();
	for (unsigned int i = 0; i < ROUNDS; i++)
		op();
	return (ktest_cycles() - start) / ROUNDS;
}

} // namespace

KTEST(futex_bench, wake_without_waiter)
{
	static user_pages up;
	if (!up.create(UADDR) || !up.map(UADDR)) {
		up.destroy();
		return;
	}
	ktest_bench_report(t, "wake_no_waiter", per_op_cycles([]() {
				   long v = do_futex(UADDR, 128 | 1, 1, nullptr, 0, 0, 0);
				   asm volatile("" : : "r"(v) : "memory");
			   }), "cycles/call");
	struct pt_regs regs = {};
	ktest_bench_report(t, "null_call", per_op_cycles([&regs]() {
				   long v = __x64_sys_getpid(&regs);
				   asm volatile("" : : "r"(v) : "memory");
			   }), "cycles/call");
	up.destroy();
}
