// Frequency invariance: the per-processor APERF/MPERF samples and the ratios the scheduler
// scales its load by.
#pragma once
#include <orvex/types.h>

struct aperfmperf {
	unsigned int seq; // odd while a tick writes the sample
	unsigned long last_update;
	u64 acnt, mcnt;	  // increments over the last tick
	u64 aperf, mperf; // the raw values then
};

extern unsigned long arch_freq_scale; // per-CPU: 1024 is full speed

__BEGIN_DECLS
extern u64 arch_max_freq_ratio;
extern u64 arch_turbo_freq_ratio;
extern int arch_scale_freq_key;
extern unsigned int cpu_khz;
bool intel_set_max_freq_ratio(void);
void freq_invariance_enable(void);
void arch_set_max_freq_ratio(bool turbo_disabled);
unsigned long arch_scale_cpu_capacity(int cpu);
void ap_init_aperfmperf(void);
void arch_scale_freq_tick(void);
unsigned int arch_freq_get_on_cpu(int cpu);
// One processor's samples.
struct aperfmperf *aperfmperf_samples(unsigned int cpu);
__END_DECLS
