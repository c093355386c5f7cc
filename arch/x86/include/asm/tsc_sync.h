// Keeping the TSCs of all processors in step through the IA32_TSC_ADJUST register.
#pragma once
#include <orvex/types.h>

constexpr u32 MSR_IA32_TSC_ADJUST = 0x3b;

struct tsc_adjust {
	s64 bootval;
	s64 adjusted;
	unsigned long nextcheck;
	bool warned;
};

// How the checks reach the adjust register; tests install their own.
struct tsc_adjust_hw_ops {
	bool (*has_adjust)(void);
	s64 (*read)(void);
	void (*write)(s64 val);
};

// How the warp test reads the TSC and gives it up; tests install their own.
struct tsc_sync_ops {
	u64 (*read_ordered)(void); // a TSC read that earlier loads cannot pass
	void (*warp_failed)(void); // marks the TSC unstable later, from process context
};

__BEGIN_DECLS
extern struct tsc_adjust tsc_adjust; // per CPU
extern const struct tsc_adjust_hw_ops *tsc_adjust_hw;
extern const struct tsc_sync_ops *tsc_sync;
extern bool tsc_async_resets;
bool tsc_store_and_check_tsc_adjust(bool bootcpu);
bool tsc_verify_tsc_adjust(bool resume);
void mark_tsc_async_resets(const char *reason);
int start_sync_check_timer(void);
// The starting processor's half of the warp test, before it is marked online.
void check_tsc_sync_target(void);
// The online processor's half, run on the first online processor for `cpu`.
void check_tsc_sync_source(unsigned int cpu);
__END_DECLS
