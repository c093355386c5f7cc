// Stack protection: the canary lives where the compiler reads it (offset 40 of the per-CPU
// area), the boot task and the per-CPU slot hold the same value with its low byte clear,
// and protected code does check it. With "ktest=stackprotector_trigger
// ktest_stackprotector=smash" the trigger case overwrites its own frame's canary and
// returns: the boot ends in the stack-protector panic.
#include "testing/ktest/ktest.h"
#include <asm/percpu.h>
#include <asm/stackprotector.h>
#include <asm/stacktrace.h>
#include <orvex/init.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/string.h>

KTEST_SUITE(stackprotector, KTEST_LATE);
KTEST_SUITE(stackprotector_trigger, KTEST_LATE);

namespace
{

char smash_mode[16];

int __init ktest_stackprotector_setup(char *arg)
{
	if (arg)
		strscpy(smash_mode, arg, sizeof(smash_mode));
	return 0;
}
early_param("ktest_stackprotector", ktest_stackprotector_setup);

// Overwrites the saved canary of its own frame (the word above buf that holds the running
// canary), then returns through the compiler's check. Returns whether it found the word.
volatile unsigned long smash_start; // 0, opaque to the compiler

noinline bool smash_own_canary()
{
	char buf[32];
	const unsigned long canary = this_cpu_read(percpu_stack_canary);
	unsigned long *p = (unsigned long *)(buf + sizeof(buf) + smash_start);
	bool found = false;

	memset(buf, 'x', sizeof(buf));
	for (int i = 0; i < 8 && !found; i++, p++) {
		if (*(volatile unsigned long *)p == canary) {
			*(volatile unsigned long *)p = canary ^ 0x5a5a5a5a00UL;
			found = true;
		}
	}
	asm volatile("" : : "r"(buf) : "memory");
	return found;
}

} // namespace

KTEST(stackprotector, canary_in_place)
{
	const unsigned long canary = this_cpu_read(percpu_stack_canary);

	KTEST_EXPECT_EQ(t, (unsigned long)&percpu_stack_canary, STACK_CANARY_OFFSET);
	KTEST_EXPECT_EQ(t, canary, get_current()->stack_canary);
	KTEST_EXPECT_NE(t, canary, 0UL);
	KTEST_EXPECT_EQ(t, canary & 0xff, 0UL);
	unsigned long gs40;
	asm("movq %%gs:40, %0" : "=r"(gs40));
	KTEST_EXPECT_EQ(t, gs40, canary);
}

KTEST(stackprotector_trigger, trigger)
{
	if (strcmp(smash_mode, "smash"))
		return;
	pr_notice("ktest_stackprotector: overwriting a frame's canary\n");
	bool found = smash_own_canary();
	// Only reached when the check did not fire.
	KTEST_EXPECT_TRUE(t, found);
	ktest_fail(t, __FILE__, __LINE__, "returned past an overwritten canary");
}
