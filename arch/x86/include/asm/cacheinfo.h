// Cache control on each processor: the no-fill window around memory-type changes and the
// set-up sequence at boot and when processors come online.
#pragma once
#include <orvex/types.h>

// Bits of memory_caching_control.
constexpr unsigned int CACHE_MTRR = 0x01;
constexpr unsigned int CACHE_PAT = 0x02;

__BEGIN_DECLS
extern unsigned int memory_caching_control;
void cache_disable(void);
void cache_enable(void);
void cache_cpu_init(void);
void cache_bp_init(void);
void cache_bp_restore(void);
void cache_aps_init(void);
void set_cache_aps_delayed_init(bool val);
bool get_cache_aps_delayed_init(void);
int cache_ap_online(unsigned int cpu);
int cache_ap_offline(unsigned int cpu);
__END_DECLS
