// Stub standing in until kernel threads and the per-processor thread service are built: a
// registration succeeds and creates no thread, so each processor's slot stays NULL and every
// wake-up of such a thread is skipped.
#include <orvex/smpboot.h>

extern "C" {

int smpboot_register_percpu_thread(struct smp_hotplug_thread *) { return 0; }

} // extern "C"
