// Processor hot-plug states and the registration of their callbacks. A state's start-up
// callback runs as a processor comes up, its tear-down callback as it goes down; states below
// CPUHP_BRINGUP_CPU tear down on a control processor after the processor is dead.
#pragma once
#include <orvex/completion.h>
#include <orvex/percpu.h>
#include <orvex/types.h>

enum cpuhp_state {
	CPUHP_INVALID = -1,
	CPUHP_OFFLINE = 0,
	CPUHP_PRINTK_DEAD = 20,
	CPUHP_MM_VMSTAT_DEAD = 25,
	CPUHP_SOFTIRQ_DEAD = 26,
	CPUHP_PERCPU_CNT_DEAD = 27,
	CPUHP_PAGE_ALLOC = 28,
	CPUHP_RADIX_DEAD = 30,
	CPUHP_SLUB_DEAD = 32,
	CPUHP_SMPCFD_PREPARE = 43,
	CPUHP_X2APIC_PREPARE = 44,
	CPUHP_TOPOLOGY_PREPARE = 54,
	CPUHP_BP_PREPARE_DYN = 65,
	CPUHP_BP_PREPARE_DYN_END = 85,
	CPUHP_BP_KICK_AP = 86,
	CPUHP_BRINGUP_CPU = 87,
	CPUHP_AP_IDLE_DEAD = 88,
	CPUHP_AP_OFFLINE = 89,
	CPUHP_AP_CACHECTRL_STARTING = 90,
	CPUHP_AP_SMPCFD_DYING = 140,
	CPUHP_AP_ONLINE = 145,
	CPUHP_TEARDOWN_CPU = 146,
	CPUHP_AP_ONLINE_IDLE = 147,
	CPUHP_AP_ONLINE_DYN = 193,
	CPUHP_AP_ONLINE_DYN_END = 233,
	CPUHP_AP_ACTIVE = 236,
	CPUHP_ONLINE = 237,
};

struct hlist_node;

struct task_struct;

// Where a starting or dying processor stands in its hand-shake with the control processor.
enum cpuhp_sync_state {
	SYNC_STATE_DEAD = 0,
	SYNC_STATE_KICKED = 1,
	SYNC_STATE_SHOULD_DIE = 2,
	SYNC_STATE_ALIVE = 3,
	SYNC_STATE_SHOULD_ONLINE = 4,
	SYNC_STATE_ONLINE = 5,
};

// Each processor's progress through the states (the per-CPU variable cpuhp_state). The
// control processor and the processor's hot-plug thread hand it over with full barriers
// around should_run; the one not owning it waits on a completion.
struct cpuhp_cpu_state {
	enum cpuhp_state state;
	enum cpuhp_state target;
	enum cpuhp_state fail; // a state whose callback fails once with -EAGAIN; -1 for none
	struct task_struct *thread;
	bool should_run;
	bool rollback;
	bool single;   // run only cb_state, for one instance or all
	bool bringup;  // direction of the walk
	struct hlist_node *node;
	struct hlist_node *last; // a multi-instance walk stopped before this instance
	enum cpuhp_state cb_state;
	int result;
	int ap_sync_state; // enum cpuhp_sync_state, changed by exchange only
	struct completion done_up;
	struct completion done_down;
};

__BEGIN_DECLS
// 0, the state number given out for a dynamic state, or a negative error. With invoke set,
// startup runs at once for every present processor already at or past the state, and a
// failure is undone on the processors before the one that failed. A multi-instance state
// takes its callbacks in the (cpu, node) form, cast to these types.
int __cpuhp_setup_state(enum cpuhp_state state, const char *name, bool invoke,
			int (*startup)(unsigned int cpu), int (*teardown)(unsigned int cpu),
			bool multi_instance);
int __cpuhp_setup_state_cpuslocked(enum cpuhp_state state, const char *name, bool invoke,
				   int (*startup)(unsigned int cpu),
				   int (*teardown)(unsigned int cpu), bool multi_instance);
void __cpuhp_remove_state(enum cpuhp_state state, bool invoke);
void __cpuhp_remove_state_cpuslocked(enum cpuhp_state state, bool invoke);
int __cpuhp_state_add_instance(enum cpuhp_state state, struct hlist_node *node, bool invoke);
int __cpuhp_state_add_instance_cpuslocked(enum cpuhp_state state, struct hlist_node *node,
					  bool invoke);
int __cpuhp_state_remove_instance(enum cpuhp_state state, struct hlist_node *node, bool invoke);
// One state's callback for one processor (node: one instance, or all of them when NULL).
int cpuhp_issue_call(int cpu, enum cpuhp_state state, bool bringup, struct hlist_node *node);
void cpuhp_rollback_install(int failedcpu, enum cpuhp_state state, struct hlist_node *node);

// Bringing processors up and down (0 or a negative errno).
int cpu_up(unsigned int cpu, enum cpuhp_state target);
int cpu_down(unsigned int cpu, enum cpuhp_state target);
int add_cpu(unsigned int cpu);
int remove_cpu(unsigned int cpu);
int cpu_down_maps_locked(unsigned int cpu, enum cpuhp_state target);
void cpu_maps_update_begin(void);
void cpu_maps_update_done(void);
void cpu_hotplug_disable(void);
void cpu_hotplug_enable(void);
void cpu_hotplug_disable_offlining(void);
void cpus_read_lock(void);
void cpus_read_unlock(void);
void cpus_write_lock(void);
void cpus_write_unlock(void);
void smp_shutdown_nonboot_cpus(unsigned int primary_cpu);
extern bool cpuhp_tasks_frozen;
extern int cpu_hotplug_disabled;

// Hooks of a starting or dying processor.
void notify_cpu_starting(unsigned int cpu);
void cpuhp_ap_sync_alive(void);
void cpuhp_online_idle(enum cpuhp_state state);
void cpuhp_report_idle_dead(void);
void cpuhp_ap_report_dead(void);

// The architecture's side of starting and killing a processor.
int arch_cpuhp_kick_ap_alive(unsigned int cpu, struct task_struct *tidle);
void arch_cpuhp_cleanup_kick_cpu(unsigned int cpu);
void arch_cpuhp_cleanup_dead_cpu(unsigned int cpu);
void arch_cpuhp_sync_state_poll(void);
bool arch_cpuhp_init_parallel_bringup(void);
int __cpu_disable(void);
void __cpu_die(unsigned int cpu);
__END_DECLS
DECLARE_PER_CPU(struct cpuhp_cpu_state, cpuhp_state);

typedef int (*cpuhp_multi_fn)(unsigned int cpu, struct hlist_node *node);
typedef int (*cpuhp_single_fn)(unsigned int cpu);

// The registration keeps a multi-instance callback in the single form's slot and calls it in
// its own form again.
static inline cpuhp_single_fn cpuhp_multi_as_single(cpuhp_multi_fn fn)
{
	return reinterpret_cast<cpuhp_single_fn>(reinterpret_cast<void (*)(void)>(fn));
}

static inline int cpuhp_setup_state_multi(enum cpuhp_state state, const char *name,
					  cpuhp_multi_fn startup, cpuhp_multi_fn teardown)
{
	return __cpuhp_setup_state(state, name, false, cpuhp_multi_as_single(startup),
				   cpuhp_multi_as_single(teardown), true);
}

static inline void cpuhp_remove_state(enum cpuhp_state state)
{
	__cpuhp_remove_state(state, true);
}

static inline void cpuhp_remove_state_nocalls(enum cpuhp_state state)
{
	__cpuhp_remove_state(state, false);
}

static inline void cpuhp_remove_multi_state(enum cpuhp_state state)
{
	__cpuhp_remove_state(state, false);
}

static inline int cpuhp_state_add_instance(enum cpuhp_state state, struct hlist_node *node)
{
	return __cpuhp_state_add_instance(state, node, true);
}

static inline int cpuhp_state_remove_instance(enum cpuhp_state state, struct hlist_node *node)
{
	return __cpuhp_state_remove_instance(state, node, true);
}

static inline int cpuhp_setup_state(enum cpuhp_state state, const char *name,
				    int (*startup)(unsigned int cpu),
				    int (*teardown)(unsigned int cpu))
{
	return __cpuhp_setup_state(state, name, true, startup, teardown, false);
}

static inline int cpuhp_setup_state_nocalls(enum cpuhp_state state, const char *name,
					    int (*startup)(unsigned int cpu),
					    int (*teardown)(unsigned int cpu))
{
	return __cpuhp_setup_state(state, name, false, startup, teardown, false);
}
