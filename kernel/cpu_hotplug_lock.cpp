// The CPU hot-plug lock, a per-CPU read-write semaphore: taking it for reading costs one
// per-CPU increment while no CPU is coming or going.
#include <orvex/cpu_hotplug_lock.h>

extern "C" {

DEFINE_PERCPU_RWSEM(cpu_hotplug_lock);

void cpus_read_lock(void) { percpu_down_read(&cpu_hotplug_lock); }

int cpus_read_trylock(void) { return percpu_down_read_trylock(&cpu_hotplug_lock); }

void cpus_read_unlock(void) { percpu_up_read(&cpu_hotplug_lock); }

void cpus_write_lock(void) { percpu_down_write(&cpu_hotplug_lock); }

void cpus_write_unlock(void) { percpu_up_write(&cpu_hotplug_lock); }

void lockdep_assert_cpus_held(void) {}

} // extern "C"
