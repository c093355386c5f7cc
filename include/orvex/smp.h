// Cross-CPU function calls: request records queued on a target CPU's lock-free call queue,
// run there from the call interrupt, and the limits on the number of CPUs in use.
#pragma once
#include <orvex/types.h>
#include <orvex/cpumask.h>
#include <orvex/llist.h>

typedef void (*smp_call_func_t)(void *info);
typedef bool (*smp_cond_func_t)(int cpu, void *info);

// The flags word shared by call records and irq_work items.
enum {
	CSD_FLAG_LOCK = 0x01,
	IRQ_WORK_PENDING = 0x01,
	IRQ_WORK_BUSY = 0x02,
	IRQ_WORK_LAZY = 0x04,
	IRQ_WORK_HARD_IRQ = 0x08,
	IRQ_WORK_CLAIMED = IRQ_WORK_PENDING | IRQ_WORK_BUSY,
	CSD_FLAG_TYPE_MASK = 0xf0,
	CSD_TYPE_ASYNC = 0x00,
	CSD_TYPE_SYNC = 0x10,
	CSD_TYPE_IRQ_WORK = 0x20,
	CSD_TYPE_TTWU = 0x30,
};

struct __call_single_node {
	struct llist_node llist;
	union {
		unsigned int u_flags;
		unsigned int a_flags; // the same word, changed with atomic operations
	};
	u16 src, dst;
};

struct __call_single_data {
	struct __call_single_node node;
	smp_call_func_t func;
	void *info;
} __attribute__((aligned(32)));
typedef struct __call_single_data call_single_data_t;
static_assert(sizeof(call_single_data_t) == 32);

#define CSD_INIT(_func, _info) { { { nullptr }, { 0 }, 0, 0 }, (_func), (_info) }

__BEGIN_DECLS
extern unsigned int setup_max_cpus;

int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait);
int smp_call_function_single_async(int cpu, call_single_data_t *csd);
int generic_exec_single(int cpu, call_single_data_t *csd);
void __smp_call_single_queue(int cpu, struct llist_node *node);
int smp_call_function_any(const struct cpumask *mask, smp_call_func_t func, void *info, int wait);
void smp_call_function_many(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait);
void smp_call_function(smp_call_func_t func, void *info, int wait);
void on_each_cpu_cond_mask(smp_cond_func_t cond_func, smp_call_func_t func, void *info, bool wait,
			   const struct cpumask *mask);
void on_each_cpu(smp_call_func_t func, void *info, int wait);
void kick_all_cpus_sync(void);
void wake_up_all_idle_cpus(void);
int smp_call_on_cpu(unsigned int cpu, int (*func)(void *), void *par, bool phys);
void generic_smp_call_function_single_interrupt(void);
void flush_smp_call_function_queue(void);
int smpcfd_prepare_cpu(unsigned int cpu);
int smpcfd_dead_cpu(unsigned int cpu);
int smpcfd_dying_cpu(unsigned int cpu);
void call_function_init(void);
void setup_nr_cpu_ids(void);
void smp_init(void);
__END_DECLS

static inline void on_each_cpu_mask(const struct cpumask *mask, smp_call_func_t func, void *info,
				    bool wait)
{
	on_each_cpu_cond_mask(nullptr, func, info, wait, mask);
}
static inline void on_each_cpu_cond(smp_cond_func_t cond_func, smp_call_func_t func, void *info,
				    bool wait)
{
	on_each_cpu_cond_mask(cond_func, func, info, wait, cpu_online_mask);
}
