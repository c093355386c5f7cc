// Housekeeping processors: for each kind of background work, the processors allowed to do
// it. Without "isolcpus=" every query answers "all processors".
#pragma once
#include <orvex/cpumask.h>

struct task_struct;

enum hk_type {
	HK_TYPE_TIMER,
	HK_TYPE_RCU,
	HK_TYPE_MISC,
	HK_TYPE_SCHED,
	HK_TYPE_TICK,
	HK_TYPE_DOMAIN,
	HK_TYPE_WQ,
	HK_TYPE_MANAGED_IRQ,
	HK_TYPE_KTHREAD,
	HK_TYPE_MAX
};

constexpr unsigned long HK_FLAG_TIMER = 1UL << HK_TYPE_TIMER;
constexpr unsigned long HK_FLAG_RCU = 1UL << HK_TYPE_RCU;
constexpr unsigned long HK_FLAG_MISC = 1UL << HK_TYPE_MISC;
constexpr unsigned long HK_FLAG_SCHED = 1UL << HK_TYPE_SCHED;
constexpr unsigned long HK_FLAG_TICK = 1UL << HK_TYPE_TICK;
constexpr unsigned long HK_FLAG_DOMAIN = 1UL << HK_TYPE_DOMAIN;
constexpr unsigned long HK_FLAG_WQ = 1UL << HK_TYPE_WQ;
constexpr unsigned long HK_FLAG_MANAGED_IRQ = 1UL << HK_TYPE_MANAGED_IRQ;
constexpr unsigned long HK_FLAG_KTHREAD = 1UL << HK_TYPE_KTHREAD;

struct housekeeping {
	struct cpumask cpumasks[HK_TYPE_MAX];
	unsigned long flags; // the kinds that have a mask
};

__BEGIN_DECLS
extern struct housekeeping housekeeping;
extern bool housekeeping_overridden; // some isolation is in force
int housekeeping_isolcpus_setup(char *str);
int housekeeping_nohz_full_setup(char *str);
int housekeeping_setup(char *str, unsigned long flags);
void housekeeping_setup_type(enum hk_type type, const struct cpumask *mask);
void housekeeping_init(void);
bool housekeeping_enabled(enum hk_type type);
const struct cpumask *housekeeping_cpumask(enum hk_type type);
bool housekeeping_test_cpu(int cpu, enum hk_type type);
int housekeeping_any_cpu(enum hk_type type);
void housekeeping_affine(struct task_struct *t, enum hk_type type);
__END_DECLS
