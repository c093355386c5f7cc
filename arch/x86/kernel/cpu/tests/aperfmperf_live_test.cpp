// Frequency invariance with the tick running: the scheduler tick of the processor takes its
// APERF/MPERF sample from canned counters.
#include <orvex/kernel.h>
#include <orvex/preempt.h>
#include <orvex/panic.h>
#include <asm/cpufeature.h>
#include <asm/processor.h>
#include <testing/ktest/ktest.h>
#include "../aperfmperf.h"
#include "../cpu.h"
#include "cpu_fake.h"

KTEST_SUITE(aperfmperf_live, KTEST_LATE);

using namespace cpu_fake;

KTEST(aperfmperf_live, the_tick_takes_the_sample)
{
	msr msrs[] = { { 0xe8, 5000 }, { 0xe7, 4000 } };
	int key = arch_scale_freq_key;
	fake_cpu fake(nullptr, 0, msrs, ARRAY_SIZE(msrs));
	// Samples only: with invariance off the tick computes no scale.
	arch_scale_freq_key = 0;
	set_cpu_cap(&boot_cpu_data, X86_FEATURE_APERFMPERF);

	preempt_disable();
	unsigned int cpu = (unsigned int)smp_processor_id();
	struct aperfmperf *s = aperfmperf_samples(cpu);
	struct aperfmperf saved = *s;
	WRITE_ONCE(s->aperf, 1000);
	WRITE_ONCE(s->mperf, 1000);
	// Busy with interrupts on: the next tick of this processor lands here.
	while (READ_ONCE(s->aperf) != 5000)
		cpu_relax();
	u64 acnt = READ_ONCE(s->acnt), mcnt = READ_ONCE(s->mcnt), mperf = READ_ONCE(s->mperf);
	*s = saved;
	preempt_enable();
	clear_cpu_cap(&boot_cpu_data, X86_FEATURE_APERFMPERF);
	arch_scale_freq_key = key;

	KTEST_EXPECT_EQ(t, mperf, 4000ULL);
	// The counts since the values planted, or nothing when a second tick came first.
	KTEST_EXPECT_TRUE(t, (acnt == 4000 && mcnt == 3000) || (acnt == 0 && mcnt == 0));
}
