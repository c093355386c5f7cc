// Stubs standing in until memory hot-plug is built: adding or removing the sections of a
// frame range has nothing to record yet.
#include <orvex/memory_hotplug.h>

extern "C" {

int __add_pages(int, unsigned long, unsigned long, struct mhp_params *) { return 0; }
void __remove_pages(unsigned long, unsigned long, struct vmem_altmap *) {}
// No memory goes on- or offline: a registered callback is never called.
int register_memory_notifier(struct notifier_block *) { return 0; }

} // extern "C"
