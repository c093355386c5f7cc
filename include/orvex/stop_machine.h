// CPU stoppers and stop-machine: work that monopolises a CPU, and functions run while every
// other online CPU spins with interrupts off.
#pragma once
#include <orvex/types.h>
#include <orvex/atomic.h>
#include <orvex/cpumask.h>
#include <orvex/list.h>
#include <orvex/start_kernel.h> // struct completion

typedef int (*cpu_stop_fn_t)(void *arg);

struct cpu_stop_done {
	atomic_t nr_todo;
	int ret;
	struct completion completion;
};

struct cpu_stop_work {
	struct list_head list;
	cpu_stop_fn_t fn;
	unsigned long caller;
	void *arg;
	struct cpu_stop_done *done;
};

enum multi_stop_state {
	MULTI_STOP_NONE,
	MULTI_STOP_PREPARE,
	MULTI_STOP_DISABLE_IRQ,
	MULTI_STOP_RUN,
	MULTI_STOP_EXIT,
};

struct multi_stop_data {
	cpu_stop_fn_t fn;
	void *data;
	unsigned int num_threads;
	const struct cpumask *active_cpus;
	enum multi_stop_state state;
	atomic_t thread_ack;
};

struct task_struct;

__BEGIN_DECLS
bool cpu_stop_queue_work(unsigned int cpu, struct cpu_stop_work *work);
int stop_one_cpu(unsigned int cpu, cpu_stop_fn_t fn, void *arg);
bool stop_one_cpu_nowait(unsigned int cpu, cpu_stop_fn_t fn, void *arg, struct cpu_stop_work *work_buf);
int stop_two_cpus(unsigned int cpu1, unsigned int cpu2, cpu_stop_fn_t fn, void *arg);
int stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus);
int stop_machine_cpuslocked(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus);
int stop_core_cpuslocked(unsigned int cpu, cpu_stop_fn_t fn, void *data);
int stop_machine_from_inactive_cpu(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus);
void stop_machine_park(int cpu);
void stop_machine_unpark(int cpu);
void print_stop_info(const char *log_lvl, struct task_struct *task);
void stop_machine_yield(const struct cpumask *cpumask);
int multi_cpu_stop(void *data);
// The stopper's thread body: runs the queued works of cpu.
void cpu_stopper_thread(unsigned int cpu);
int cpu_stop_should_run(unsigned int cpu);
__END_DECLS
