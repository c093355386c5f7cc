// The platform's processor operations for parking and taking down processors.
#pragma once

#include <orvex/types.h>
#include <orvex/cpumask.h>

struct smp_ops {
	void (*stop_this_cpu)(void); // parks the calling processor; must not return
	void (*play_dead)(void);     // takes an offlined processor down; must not return
};

__BEGIN_DECLS
extern struct smp_ops smp_ops;
// Processors that have not yet stopped, waited for by the one stopping the others.
extern struct cpumask cpus_stop_mask;
__END_DECLS
