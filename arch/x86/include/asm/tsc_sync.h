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

__BEGIN_DECLS
extern struct tsc_adjust tsc_adjust; // per CPU
extern const struct tsc_adjust_hw_ops *tsc_adjust_hw;
extern bool tsc_async_resets;
bool tsc_store_and_check_tsc_adjust(bool bootcpu);
bool tsc_verify_tsc_adjust(bool resume);
void mark_tsc_async_resets(const char *reason);
int start_sync_check_timer(void);
__END_DECLS
