// Per-processor kernel threads kept by the hot-plug thread service.
#pragma once
#include <orvex/list.h>

struct task_struct;

struct smp_hotplug_thread {
	struct task_struct **store; // per-CPU slot of each processor's thread
	struct list_head list;
	int (*thread_should_run)(unsigned int cpu);
	void (*thread_fn)(unsigned int cpu);
	void (*create)(unsigned int cpu);
	void (*setup)(unsigned int cpu);
	void (*cleanup)(unsigned int cpu, bool online);
	void (*park)(unsigned int cpu);
	void (*unpark)(unsigned int cpu);
	bool selfparking;
	const char *thread_comm; // name with the processor number, such as "ksoftirqd/%u"
};

__BEGIN_DECLS
// 0, or a negative errno.
int smpboot_register_percpu_thread(struct smp_hotplug_thread *plug_thread);
void smpboot_unregister_percpu_thread(struct smp_hotplug_thread *plug_thread);
__END_DECLS
