// The hot-plug lock as a plain read-write semaphore until the hot-plug core owns it.
#include <orvex/cpuhotplug.h>
#include <orvex/rwsem.h>

extern "C" {
DECLARE_RWSEM(cpu_hotplug_lock);
void cpus_read_lock(void) { down_read(&cpu_hotplug_lock); }
void cpus_read_unlock(void) { up_read(&cpu_hotplug_lock); }
void cpus_write_lock(void) { down_write(&cpu_hotplug_lock); }
void cpus_write_unlock(void) { up_write(&cpu_hotplug_lock); }
} // extern "C"
