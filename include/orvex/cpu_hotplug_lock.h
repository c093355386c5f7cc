// The CPU hot-plug lock: readers keep the set of online CPUs from changing; the hot-plug
// code takes it for writing around every CPU coming up or going down.
#pragma once
#include <orvex/percpu_rwsem.h>

__BEGIN_DECLS
extern struct percpu_rw_semaphore cpu_hotplug_lock;
void cpus_read_lock(void);
int cpus_read_trylock(void);
void cpus_read_unlock(void);
void cpus_write_lock(void);
void cpus_write_unlock(void);
// Without lock-dependency checking there is nothing to assert.
void lockdep_assert_cpus_held(void);
__END_DECLS
