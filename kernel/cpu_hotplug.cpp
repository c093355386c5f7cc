// Processor hot-plug states: the table of steps, each with an optional start-up and tear-down
// callback (single- or multi-instance), each processor's record of the state it has reached,
// and the registration of callbacks for fixed and dynamic states with the immediate calls on
// the processors already past the state, undone where one of them fails.
#define pr_fmt(fmt) "cpuhp: " fmt
#include <orvex/bug.h>
#include <orvex/cpuhotplug.h>
#include <orvex/cpumask.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/list.h>
#include <orvex/mutex.h>
#include <orvex/percpu.h>
#include <orvex/printk.h>
#include <orvex/smp.h>

extern "C" {
void cpus_read_lock(void);
void cpus_read_unlock(void);
}

namespace {

// A multi-instance state's callbacks are kept in the single form (cpuhp_multi_as_single).
struct cpuhp_step {
	const char *name; // NULL: the step is free
	cpuhp_single_fn startup;
	cpuhp_single_fn teardown;
	struct hlist_head list; // instances of a multi-instance state
	bool cant_stop;		// may not be chosen as a target from user space
	bool multi_instance;
};

constexpr int NR_CPUHP_STATES = CPUHP_ONLINE + 1;

constexpr cpuhp_step step(const char *name, cpuhp_single_fn startup = nullptr,
			  cpuhp_single_fn teardown = nullptr, bool cant_stop = false)
{
	cpuhp_step s = {};
	s.name = name;
	s.startup = startup;
	s.teardown = teardown;
	s.cant_stop = cant_stop;
	return s;
}

cpuhp_multi_fn as_multi(cpuhp_single_fn fn)
{
	return reinterpret_cast<cpuhp_multi_fn>(reinterpret_cast<void (*)(void)>(fn));
}

// The states named at build time. Their callbacks join as the subsystems that own them
// come with per-processor set-up; until then the steps carry only their names.
struct cpuhp_table {
	struct cpuhp_step steps[NR_CPUHP_STATES];
};

constexpr cpuhp_table build_steps()
{
	cpuhp_table table = {};
	struct cpuhp_step *t = table.steps;
	t[CPUHP_OFFLINE] = step("offline");
	t[1] = step("threads:prepare", nullptr, nullptr, true);
	t[2] = step("perf:prepare");
	t[38] = step("random:prepare");
	t[39] = step("workqueue:prepare");
	t[41] = step("hrtimers:prepare");
	t[CPUHP_SMPCFD_PREPARE] = step("smpcfd:prepare", smpcfd_prepare_cpu, smpcfd_dead_cpu);
	t[44] = step("relay:prepare");
	t[46] = step("RCU/tree:prepare");
	t[62] = step("timers:prepare");
	t[CPUHP_BP_KICK_AP] = step("cpu:kick_ap");
	t[CPUHP_BRINGUP_CPU] = step("cpu:bringup", nullptr, nullptr, true);
	t[CPUHP_AP_IDLE_DEAD] = step("idle:dead");
	t[CPUHP_AP_OFFLINE] = step("ap:offline", nullptr, nullptr, true);
	t[91] = step("sched:starting");
	t[92] = step("RCU/tree:dying");
	t[CPUHP_AP_SMPCFD_DYING] = step("smpcfd:dying", nullptr, smpcfd_dying_cpu);
	t[141] = step("hrtimers:dying");
	t[142] = step("tick:dying");
	t[CPUHP_AP_ONLINE] = step("ap:online");
	t[CPUHP_TEARDOWN_CPU] = step("cpu:teardown", nullptr, nullptr, true);
	t[150] = step("sched:waitempty");
	t[151] = step("smpboot/threads:online");
	t[152] = step("irq/affinity:online");
	t[156] = step("perf:online");
	t[188] = step("lockup_detector:online");
	t[189] = step("workqueue:online");
	t[190] = step("random:online");
	t[191] = step("RCU/tree:online");
	t[CPUHP_AP_ACTIVE] = step("sched:active");
	t[CPUHP_ONLINE] = step("online");
	return table;
}

constinit cpuhp_table cpuhp_hp_states = build_steps();
DEFINE_MUTEX(cpuhp_state_mutex);

} // namespace

DEFINE_PER_CPU(struct cpuhp_cpu_state, cpuhp_state) = { CPUHP_OFFLINE, CPUHP_OFFLINE,
							 CPUHP_INVALID };

namespace {

struct cpuhp_step *cpuhp_get_step(enum cpuhp_state state)
{
	return &cpuhp_hp_states.steps[state];
}

// Run on the control processor: the prepare and dead states, and the tear-down that kills
// the target.
bool cpuhp_is_ap_state(enum cpuhp_state state)
{
	return state > CPUHP_BRINGUP_CPU && state != CPUHP_TEARDOWN_CPU;
}

bool cpuhp_step_empty(bool bringup, const struct cpuhp_step *s)
{
	return bringup ? !s->startup : !s->teardown;
}

// One state's callback on one processor. With node NULL a multi-instance state runs for
// every instance, and a failure undoes the instances already done.
int cpuhp_invoke_callback(unsigned int cpu, enum cpuhp_state state, bool bringup,
			  struct hlist_node *node)
{
	struct cpuhp_cpu_state *st = per_cpu_ptr(&cpuhp_state, cpu);
	struct cpuhp_step *s = cpuhp_get_step(state);

	if (st->fail == state) {
		st->fail = CPUHP_INVALID;
		return -EAGAIN;
	}
	if (cpuhp_step_empty(bringup, s))
		return 0;
	if (!s->multi_instance)
		return (bringup ? s->startup : s->teardown)(cpu);

	cpuhp_multi_fn fn = as_multi(bringup ? s->startup : s->teardown);
	if (node)
		return fn(cpu, node);

	struct hlist_node *n;
	hlist_for_each(n, &s->list) {
		int ret = fn(cpu, n);
		if (!ret)
			continue;
		// Undo the instances before the failing one, in the other direction.
		cpuhp_single_fn back = bringup ? s->teardown : s->startup;
		if (back) {
			cpuhp_multi_fn undo = as_multi(back);
			struct hlist_node *m;
			hlist_for_each(m, &s->list) {
				if (m == n)
					break;
				WARN_ON_ONCE(undo(cpu, m));
			}
		}
		return ret;
	}
	return 0;
}

int cpuhp_store_callbacks(enum cpuhp_state state, const char *name, cpuhp_single_fn startup,
			  cpuhp_single_fn teardown, bool multi_instance)
	__requires_lock(&cpuhp_state_mutex)
{
	if (state == CPUHP_AP_ONLINE_DYN || state == CPUHP_BP_PREPARE_DYN) {
		enum cpuhp_state end = state == CPUHP_AP_ONLINE_DYN ? CPUHP_AP_ONLINE_DYN_END
								     : CPUHP_BP_PREPARE_DYN_END;
		int i = state;
		while (i <= end && cpuhp_get_step((enum cpuhp_state)i)->name)
			i++;
		if (i > end) {
			WARN(1, "No more dynamic states available for CPU hotplug\n");
			return -ENOSPC;
		}
		state = (enum cpuhp_state)i;
	}
	struct cpuhp_step *s = cpuhp_get_step(state);
	if (s->name)
		return -EBUSY;
	s->startup = startup;
	s->teardown = teardown;
	s->name = name;
	s->multi_instance = multi_instance;
	INIT_HLIST_HEAD(&s->list);
	return state;
}

void cpuhp_clear_step(enum cpuhp_state state) __requires_lock(&cpuhp_state_mutex)
{
	struct cpuhp_step *s = cpuhp_get_step(state);
	s->name = nullptr;
	s->startup = nullptr;
	s->teardown = nullptr;
	s->multi_instance = false;
	INIT_HLIST_HEAD(&s->list);
}

// The tear-down of a state (one instance, or all) on every present processor past it.
void teardown_on_present(enum cpuhp_state state, struct hlist_node *node)
{
	unsigned int cpu;
	for_each_present_cpu(cpu) {
		if (per_cpu(cpuhp_state, cpu).state >= state)
			cpuhp_issue_call((int)cpu, state, false, node);
	}
}

bool state_in_range(enum cpuhp_state state)
{
	return state > CPUHP_OFFLINE && state < CPUHP_ONLINE;
}

} // namespace

extern "C" {

int cpuhp_issue_call(int cpu, enum cpuhp_state state, bool bringup, struct hlist_node *node)
{
	struct cpuhp_step *s = cpuhp_get_step(state);
	int ret;

	if (cpuhp_step_empty(bringup, s))
		return 0;
	// No processor has a hot-plug thread yet: the target's own states run here too, for
	// the processors that are online.
	if (cpuhp_is_ap_state(state) && !cpu_online((unsigned int)cpu))
		return 0;
	ret = cpuhp_invoke_callback((unsigned int)cpu, state, bringup, node);
	BUG_ON(ret && !bringup);
	return ret;
}

void cpuhp_rollback_install(int failedcpu, enum cpuhp_state state, struct hlist_node *node)
{
	unsigned int cpu;
	for_each_present_cpu(cpu) {
		if ((int)cpu >= failedcpu)
			break;
		if (per_cpu(cpuhp_state, cpu).state >= state)
			cpuhp_issue_call((int)cpu, state, false, node);
	}
}

int __cpuhp_setup_state_cpuslocked(enum cpuhp_state state, const char *name, bool invoke,
				   cpuhp_single_fn startup, cpuhp_single_fn teardown,
				   bool multi_instance)
{
	bool dynamic = state == CPUHP_AP_ONLINE_DYN || state == CPUHP_BP_PREPARE_DYN;
	if (!state_in_range(state) || !name)
		return -EINVAL;

	mutex_guard guard(&cpuhp_state_mutex);
	int ret = cpuhp_store_callbacks(state, name, startup, teardown, multi_instance);
	if (ret < 0)
		return ret;
	state = (enum cpuhp_state)ret;
	if (invoke && startup) {
		unsigned int cpu;
		for_each_present_cpu(cpu) {
			if (per_cpu(cpuhp_state, cpu).state < state)
				continue;
			int err = cpuhp_issue_call((int)cpu, state, true, nullptr);
			if (err) {
				if (teardown)
					cpuhp_rollback_install((int)cpu, state, nullptr);
				cpuhp_clear_step(state);
				return err;
			}
		}
	}
	return dynamic ? state : 0;
}

int __cpuhp_setup_state(enum cpuhp_state state, const char *name, bool invoke,
			cpuhp_single_fn startup, cpuhp_single_fn teardown, bool multi_instance)
{
	cpus_read_lock();
	int ret = __cpuhp_setup_state_cpuslocked(state, name, invoke, startup, teardown,
						 multi_instance);
	cpus_read_unlock();
	return ret;
}

void __cpuhp_remove_state_cpuslocked(enum cpuhp_state state, bool invoke)
{
	BUG_ON(!state_in_range(state));
	struct cpuhp_step *s = cpuhp_get_step(state);

	mutex_guard guard(&cpuhp_state_mutex);
	if (s->multi_instance && !hlist_empty(&s->list)) {
		pr_warn("Error: Removing state %d which has instances left.\n", state);
	} else if (invoke && s->teardown) {
		teardown_on_present(state, nullptr);
	}
	cpuhp_clear_step(state);
}

void __cpuhp_remove_state(enum cpuhp_state state, bool invoke)
{
	cpus_read_lock();
	__cpuhp_remove_state_cpuslocked(state, invoke);
	cpus_read_unlock();
}

int __cpuhp_state_add_instance_cpuslocked(enum cpuhp_state state, struct hlist_node *node,
					  bool invoke)
{
	struct cpuhp_step *s = cpuhp_get_step(state);
	if (!s->multi_instance)
		return -EINVAL;

	mutex_guard guard(&cpuhp_state_mutex);
	if (invoke && s->startup) {
		unsigned int cpu;
		for_each_present_cpu(cpu) {
			if (per_cpu(cpuhp_state, cpu).state < state)
				continue;
			int err = cpuhp_issue_call((int)cpu, state, true, node);
			if (err) {
				if (s->teardown)
					cpuhp_rollback_install((int)cpu, state, node);
				return err;
			}
		}
	}
	hlist_add_head(node, &s->list);
	return 0;
}

int __cpuhp_state_add_instance(enum cpuhp_state state, struct hlist_node *node, bool invoke)
{
	cpus_read_lock();
	int ret = __cpuhp_state_add_instance_cpuslocked(state, node, invoke);
	cpus_read_unlock();
	return ret;
}

int __cpuhp_state_remove_instance(enum cpuhp_state state, struct hlist_node *node, bool invoke)
{
	BUG_ON(!state_in_range(state));
	struct cpuhp_step *s = cpuhp_get_step(state);
	if (!s->multi_instance)
		return -EINVAL;

	cpus_read_lock();
	{
		mutex_guard guard(&cpuhp_state_mutex);
		if (invoke && s->teardown)
			teardown_on_present(state, node);
		hlist_del(node);
	}
	cpus_read_unlock();
	return 0;
}

} // extern "C"

// The boot processor is online from the start: every state counts as done on it.
extern "C" void __init cpuhp_boot_cpu_online(unsigned int cpu)
{
	struct cpuhp_cpu_state *st = per_cpu_ptr(&cpuhp_state, cpu);
	st->state = CPUHP_ONLINE;
	st->target = CPUHP_ONLINE;
}
