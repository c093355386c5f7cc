// Per-processor kernel threads that follow their processor: each registered description gets
// one thread per processor, created (parked) before the processor starts, unparked when it
// is online, parked again while it is away. Also the idle task each processor starts with.
#include <orvex/bug.h>
#include <orvex/cpuhotplug.h>
#include <orvex/cpumask.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/kthread.h>
#include <orvex/list.h>
#include <orvex/mutex.h>
#include <orvex/panic.h>
#include <orvex/preempt.h>
#include <orvex/percpu.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/sched/task.h>
#include <orvex/slab.h>
#include <orvex/smp.h>
#include <orvex/smpboot.h>

namespace {

enum {
	HP_THREAD_NONE = 0,
	HP_THREAD_ACTIVE,
	HP_THREAD_PARKED,
};

struct smpboot_thread_data {
	unsigned int cpu;
	unsigned int status;
	struct smp_hotplug_thread *ht;
};

DEFINE_PER_CPU(struct task_struct *, idle_threads);
LIST_HEAD(hotplug_threads);
DEFINE_MUTEX(smpboot_threads_lock);

// The loop every per-processor thread runs: stop, park, first set-up and unpark are taken
// care of here, the owner's callbacks do the work.
int smpboot_thread_fn(void *data)
{
	auto *td = static_cast<struct smpboot_thread_data *>(data);
	struct smp_hotplug_thread *ht = td->ht;

	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		preempt_disable();
		if (kthread_should_stop()) {
			__set_current_state(TASK_RUNNING);
			preempt_enable();
			if (ht->cleanup && td->status != HP_THREAD_NONE)
				ht->cleanup(td->cpu, cpu_online(td->cpu));
			kfree(td);
			return 0;
		}
		if (kthread_should_park()) {
			__set_current_state(TASK_RUNNING);
			preempt_enable();
			if (ht->park && td->status == HP_THREAD_ACTIVE) {
				BUG_ON(td->cpu != (unsigned int)smp_processor_id());
				ht->park(td->cpu);
				td->status = HP_THREAD_PARKED;
			}
			kthread_parkme();
			continue;
		}
		BUG_ON(td->cpu != (unsigned int)smp_processor_id());

		switch (td->status) {
		case HP_THREAD_NONE:
			__set_current_state(TASK_RUNNING);
			preempt_enable();
			if (ht->setup)
				ht->setup(td->cpu);
			td->status = HP_THREAD_ACTIVE;
			continue;
		case HP_THREAD_PARKED:
			__set_current_state(TASK_RUNNING);
			preempt_enable();
			if (ht->unpark)
				ht->unpark(td->cpu);
			td->status = HP_THREAD_ACTIVE;
			continue;
		default:
			break;
		}

		if (!ht->thread_should_run(td->cpu)) {
			preempt_enable();
			schedule();
		} else {
			__set_current_state(TASK_RUNNING);
			preempt_enable();
			ht->thread_fn(td->cpu);
		}
	}
}

int __smpboot_create_thread(struct smp_hotplug_thread *ht, unsigned int cpu)
{
	struct task_struct *tsk = *per_cpu_ptr(ht->store, cpu);
	if (tsk)
		return 0;

	auto *td = static_cast<struct smpboot_thread_data *>(
		kzalloc(sizeof(struct smpboot_thread_data), GFP_KERNEL));
	if (!td)
		return -ENOMEM;
	td->cpu = cpu;
	td->ht = ht;

	tsk = kthread_create_on_cpu(smpboot_thread_fn, td, cpu, ht->thread_comm);
	if (IS_ERR(tsk)) {
		kfree(td);
		return (int)PTR_ERR(tsk);
	}
	kthread_set_per_cpu(tsk, (int)cpu);
	// The thread starts parked: it runs once its processor is online.
	kthread_park(tsk);
	get_task_struct(tsk);
	*per_cpu_ptr(ht->store, cpu) = tsk;
	if (ht->create) {
		if (!wait_task_inactive(tsk, TASK_PARKED))
			WARN_ON(1);
		else
			ht->create(cpu);
	}
	return 0;
}

void smpboot_unpark_thread(struct smp_hotplug_thread *ht, unsigned int cpu)
{
	struct task_struct *tsk = *per_cpu_ptr(ht->store, cpu);
	if (!ht->selfparking)
		kthread_unpark(tsk);
}

void smpboot_park_thread(struct smp_hotplug_thread *ht, unsigned int cpu)
{
	struct task_struct *tsk = *per_cpu_ptr(ht->store, cpu);
	if (tsk && !ht->selfparking)
		kthread_park(tsk);
}

void smpboot_destroy_threads(struct smp_hotplug_thread *ht)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct task_struct *tsk = *per_cpu_ptr(ht->store, cpu);
		if (tsk) {
			kthread_stop_put(tsk);
			*per_cpu_ptr(ht->store, cpu) = nullptr;
		}
	}
}

} // namespace

extern "C" {

int smpboot_create_threads(unsigned int cpu)
{
	mutex_guard guard(&smpboot_threads_lock);
	struct smp_hotplug_thread *cur;
	list_for_each_entry(cur, &hotplug_threads, list) {
		int ret = __smpboot_create_thread(cur, cpu);
		if (ret)
			return ret;
	}
	return 0;
}

int smpboot_unpark_threads(unsigned int cpu)
{
	mutex_guard guard(&smpboot_threads_lock);
	struct smp_hotplug_thread *cur;
	list_for_each_entry(cur, &hotplug_threads, list)
		smpboot_unpark_thread(cur, cpu);
	return 0;
}

int smpboot_park_threads(unsigned int cpu)
{
	mutex_guard guard(&smpboot_threads_lock);
	struct smp_hotplug_thread *cur;
	list_for_each_entry_reverse(cur, &hotplug_threads, list)
		smpboot_park_thread(cur, cpu);
	return 0;
}

int smpboot_register_percpu_thread(struct smp_hotplug_thread *plug_thread)
{
	int ret = 0;
	cpus_read_lock();
	{
		mutex_guard guard(&smpboot_threads_lock);
		unsigned int cpu;
		for_each_online_cpu(cpu) {
			ret = __smpboot_create_thread(plug_thread, cpu);
			if (ret) {
				smpboot_destroy_threads(plug_thread);
				break;
			}
			smpboot_unpark_thread(plug_thread, cpu);
		}
		if (!ret)
			list_add(&plug_thread->list, &hotplug_threads);
	}
	cpus_read_unlock();
	return ret;
}

void smpboot_unregister_percpu_thread(struct smp_hotplug_thread *plug_thread)
{
	cpus_read_lock();
	{
		mutex_guard guard(&smpboot_threads_lock);
		list_del(&plug_thread->list);
		smpboot_destroy_threads(plug_thread);
	}
	cpus_read_unlock();
}

struct task_struct *idle_thread_get(unsigned int cpu)
{
	struct task_struct *tsk = per_cpu(idle_threads, cpu);
	if (!tsk)
		return (struct task_struct *)ERR_PTR(-ENOMEM);
	return tsk;
}

void __init idle_thread_set_boot_cpu(void)
{
	per_cpu(idle_threads, smp_processor_id()) = get_current();
}

static void __init idle_thread_note_boot_cpu(unsigned int cpu)
{
	if (!per_cpu(idle_threads, cpu))
		per_cpu(idle_threads, cpu) = idle_task((int)cpu);
}

void __init idle_threads_init(void)
{
	unsigned int boot_cpu = (unsigned int)smp_processor_id();
	unsigned int cpu;
	idle_thread_note_boot_cpu(boot_cpu);
	for_each_possible_cpu(cpu) {
		if (cpu == boot_cpu || per_cpu(idle_threads, cpu))
			continue;
		struct task_struct *tsk = fork_idle((int)cpu);
		if (IS_ERR(tsk))
			pr_err("SMP: fork_idle() failed for CPU %u\n", cpu);
		else
			per_cpu(idle_threads, cpu) = tsk;
	}
}

} // extern "C"
