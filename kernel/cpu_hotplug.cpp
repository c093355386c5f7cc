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
#include <orvex/panic.h>
#include <orvex/percpu.h>
#include <orvex/printk.h>
#include <orvex/smp.h>
#include <orvex/clockchips.h>
#include <orvex/hrtimer.h>
#include <orvex/random.h>
#include <orvex/timer.h>
#include <orvex/workqueue.h>
#include <orvex/err.h>
#include <orvex/irq.h>
#include <orvex/kthread.h>
#include <orvex/ktime.h>
#include <orvex/mm_struct.h>
#include <orvex/sched.h>
#include <orvex/smpboot.h>
#include <orvex/stop_machine.h>
#include <orvex/cpu.h>
#include <orvex/cpu_smt.h>
#include <orvex/device.h>
#include <orvex/kstrtox.h>
#include <orvex/sysfs.h>
#include <asm/irqflags.h>
#include <asm/processor.h>

extern "C" {
// Callbacks of the walk owned by other subsystems.
int smpboot_create_threads(unsigned int cpu);
int smpboot_unpark_threads(unsigned int cpu);
int smpboot_park_threads(unsigned int cpu);
int rcutree_prepare_cpu(unsigned int cpu);
int rcutree_dead_cpu(unsigned int cpu);
int rcutree_dying_cpu(unsigned int cpu);
int rcutree_online_cpu(unsigned int cpu);
int rcutree_offline_cpu(unsigned int cpu);
int sched_cpu_starting(unsigned int cpu);
int sched_cpu_dying(unsigned int cpu);
int sched_cpu_wait_empty(unsigned int cpu);
int sched_cpu_activate(unsigned int cpu);
int sched_cpu_deactivate(unsigned int cpu);
// The walk's own steps (below).
int cpuhp_kick_ap_alive(unsigned int cpu);
int cpuhp_bringup_ap(unsigned int cpu);
int finish_cpu(unsigned int cpu);
int takedown_cpu(unsigned int cpu);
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

// The states named at build time, with the callbacks of the subsystems that set up
// per-processor state; the others carry only their names.
struct cpuhp_table {
	struct cpuhp_step steps[NR_CPUHP_STATES];
};

constexpr cpuhp_table build_steps()
{
	cpuhp_table table = {};
	struct cpuhp_step *t = table.steps;
	t[CPUHP_OFFLINE] = step("offline");
	t[1] = step("threads:prepare", smpboot_create_threads, nullptr, true);
	t[2] = step("perf:prepare");
	t[38] = step("random:prepare", random_prepare_cpu);
	t[39] = step("workqueue:prepare", workqueue_prepare_cpu);
	t[41] = step("hrtimers:prepare", hrtimers_prepare_cpu);
	t[CPUHP_SMPCFD_PREPARE] = step("smpcfd:prepare", smpcfd_prepare_cpu, smpcfd_dead_cpu);
	t[44] = step("relay:prepare");
	t[46] = step("RCU/tree:prepare", rcutree_prepare_cpu, rcutree_dead_cpu);
	t[62] = step("timers:prepare", timers_prepare_cpu, timers_dead_cpu);
	t[CPUHP_BP_KICK_AP] = step("cpu:kick_ap", cpuhp_kick_ap_alive);
	t[CPUHP_BRINGUP_CPU] = step("cpu:bringup", cpuhp_bringup_ap, finish_cpu, true);
	t[CPUHP_AP_IDLE_DEAD] = step("idle:dead");
	t[CPUHP_AP_OFFLINE] = step("ap:offline", nullptr, nullptr, true);
	t[91] = step("sched:starting", sched_cpu_starting, sched_cpu_dying);
	t[92] = step("RCU/tree:dying", nullptr, rcutree_dying_cpu);
	t[CPUHP_AP_SMPCFD_DYING] = step("smpcfd:dying", nullptr, smpcfd_dying_cpu);
	t[141] = step("hrtimers:dying", hrtimers_cpu_starting, hrtimers_cpu_dying);
	t[142] = step("tick:dying", nullptr, tick_cpu_dying);
	t[CPUHP_AP_ONLINE] = step("ap:online");
	t[CPUHP_TEARDOWN_CPU] = step("cpu:teardown", nullptr, takedown_cpu, true);
	t[150] = step("sched:waitempty", nullptr, sched_cpu_wait_empty);
	t[151] = step("smpboot/threads:online", smpboot_unpark_threads, smpboot_park_threads);
	t[152] = step("irq/affinity:online");
	t[156] = step("perf:online");
	t[188] = step("lockup_detector:online");
	t[189] = step("workqueue:online", workqueue_online_cpu, workqueue_offline_cpu);
	t[190] = step("random:online", random_online_cpu);
	t[191] = step("RCU/tree:online", rcutree_online_cpu, rcutree_offline_cpu);
	t[CPUHP_AP_ACTIVE] = step("sched:active", sched_cpu_activate, sched_cpu_deactivate);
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
// every instance, up to the one *lastp names when that is set (a rollback). On a failure
// with lastp given, *lastp names the failing instance and the caller rolls back; without
// it the instances already done are undone here.
int cpuhp_invoke_callback(unsigned int cpu, enum cpuhp_state state, bool bringup,
			  struct hlist_node *node, struct hlist_node **lastp)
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
		if (lastp && *lastp == n)
			break;
		int ret = fn(cpu, n);
		if (!ret)
			continue;
		if (lastp) {
			*lastp = n;
			return ret;
		}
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
	if (lastp)
		*lastp = nullptr;
	return 0;
}

bool cpuhp_is_atomic_state(enum cpuhp_state state)
{
	return state >= CPUHP_AP_IDLE_DEAD && state < CPUHP_AP_ONLINE;
}

// The next state of the walk towards target with a callback for its direction. Going up,
// state names the last state done; going down, the state below the one torn down.
bool cpuhp_next_state(bool bringup, enum cpuhp_state *state_to_run, struct cpuhp_cpu_state *st,
		      enum cpuhp_state target)
{
	for (;;) {
		if (bringup) {
			if (st->state >= target)
				return false;
			st->state = (enum cpuhp_state)(st->state + 1);
			*state_to_run = st->state;
		} else {
			if (st->state <= target)
				return false;
			*state_to_run = st->state;
			st->state = (enum cpuhp_state)(st->state - 1);
		}
		if (!cpuhp_step_empty(bringup, cpuhp_get_step(*state_to_run)))
			return true;
	}
}

int __cpuhp_invoke_callback_range(bool bringup, unsigned int cpu, struct cpuhp_cpu_state *st,
				  enum cpuhp_state target, bool nofail)
{
	enum cpuhp_state state;
	int ret = 0;

	while (cpuhp_next_state(bringup, &state, st, target)) {
		int err = cpuhp_invoke_callback(cpu, state, bringup, nullptr, nullptr);
		if (!err)
			continue;
		if (nofail) {
			pr_warn("CPU %u %s state %s (%d) failed (%d)\n", cpu, bringup ? "UP" : "DOWN",
				cpuhp_get_step(st->state)->name, st->state, err);
			ret = -1;
		} else {
			ret = err;
			break;
		}
	}
	return ret;
}

int cpuhp_invoke_callback_range(bool bringup, unsigned int cpu, struct cpuhp_cpu_state *st,
				enum cpuhp_state target)
{
	return __cpuhp_invoke_callback_range(bringup, cpu, st, target, false);
}

void cpuhp_invoke_callback_range_nofail(bool bringup, unsigned int cpu,
					struct cpuhp_cpu_state *st, enum cpuhp_state target)
{
	__cpuhp_invoke_callback_range(bringup, cpu, st, target, true);
}

void set_cpu_dying(unsigned int cpu, bool dying)
{
	if (dying)
		cpumask_set_cpu(cpu, &__cpu_dying_mask);
	else
		cpumask_clear_cpu(cpu, &__cpu_dying_mask);
}

enum cpuhp_state cpuhp_set_state(unsigned int cpu, struct cpuhp_cpu_state *st,
				 enum cpuhp_state target)
{
	enum cpuhp_state prev_state = st->state;
	bool bringup = st->state < target;

	st->rollback = false;
	st->last = nullptr;
	st->target = target;
	st->single = false;
	st->bringup = bringup;
	set_cpu_dying(cpu, !bringup);
	return prev_state;
}

void cpuhp_reset_state(unsigned int cpu, struct cpuhp_cpu_state *st, enum cpuhp_state prev_state)
{
	bool bringup = !st->bringup;

	st->target = prev_state;
	// Already rolling back: the direction stays.
	if (st->rollback)
		return;
	st->rollback = true;
	// The failed step did nothing: it is not undone. A multi-instance step that stopped
	// halfway is undone for the instances it did.
	if (!st->last) {
		if (st->bringup)
			st->state = (enum cpuhp_state)(st->state - 1);
		else
			st->state = (enum cpuhp_state)(st->state + 1);
	}
	st->bringup = bringup;
	set_cpu_dying(cpu, !bringup);
}

void __cpuhp_kick_ap(struct cpuhp_cpu_state *st)
{
	if (!st->single && st->state == st->target)
		return;
	st->result = 0;
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	WRITE_ONCE(st->should_run, true);
	wake_up_process(st->thread);
	wait_for_completion(st->bringup ? &st->done_up : &st->done_down);
}

// Hands the walk to target to the processor's hot-plug thread; a failure is rolled back
// there to where the walk began.
int cpuhp_kick_ap(unsigned int cpu, struct cpuhp_cpu_state *st, enum cpuhp_state target)
{
	enum cpuhp_state prev_state = cpuhp_set_state(cpu, st, target);
	__cpuhp_kick_ap(st);
	int ret = st->result;
	if (ret) {
		cpuhp_reset_state(cpu, st, prev_state);
		__cpuhp_kick_ap(st);
	}
	return ret;
}

int cpuhp_kick_ap_work(unsigned int cpu)
{
	struct cpuhp_cpu_state *st = per_cpu_ptr(&cpuhp_state, cpu);
	return cpuhp_kick_ap(cpu, st, st->target);
}

// A state run on the target for one call of the registration: in its hot-plug thread once
// it has one, directly while the boot has not made them yet.
int cpuhp_invoke_ap_callback(unsigned int cpu, enum cpuhp_state state, bool bringup,
			     struct hlist_node *node)
{
	struct cpuhp_cpu_state *st = per_cpu_ptr(&cpuhp_state, cpu);

	if (!cpu_online(cpu))
		return 0;
	if (!st->thread)
		return cpuhp_invoke_callback(cpu, state, bringup, node, nullptr);

	st->rollback = false;
	st->last = nullptr;
	st->node = node;
	st->bringup = bringup;
	st->cb_state = state;
	st->single = true;
	__cpuhp_kick_ap(st);

	int ret = st->result;
	if (ret && st->last) {
		// Undo the instances done before the failing one.
		st->rollback = true;
		st->bringup = !bringup;
		__cpuhp_kick_ap(st);
	}
	st->node = nullptr;
	st->last = nullptr;
	return ret;
}

// Waits until the target's sync state is `state` and moves it to `next`: a short busy
// poll, then sleeps, for at most ten seconds.
bool cpuhp_wait_for_sync_state(unsigned int cpu, enum cpuhp_sync_state state,
			       enum cpuhp_sync_state next)
{
	int *sync_state = &per_cpu_ptr(&cpuhp_state, cpu)->ap_sync_state;
	ktime_t start = ktime_get();
	ktime_t end = start + 10 * NSEC_PER_SEC;
	bool sleep = false;

	int sync = __atomic_load_n(sync_state, __ATOMIC_ACQUIRE);
	for (;;) {
		if (sync == (int)state) {
			if (__atomic_compare_exchange_n(sync_state, &sync, (int)next, false,
							__ATOMIC_SEQ_CST, __ATOMIC_ACQUIRE))
				return true;
			continue;
		}
		ktime_t now = ktime_get();
		if (now > end)
			return false;
		if (!sleep && now - start > NSEC_PER_MSEC)
			sleep = true;
		if (sleep)
			usleep_range_state(1000, 2000, TASK_UNINTERRUPTIBLE);
		else
			cpu_relax();
		sync = __atomic_load_n(sync_state, __ATOMIC_ACQUIRE);
	}
}

void cpuhp_ap_update_sync_state(enum cpuhp_sync_state state)
{
	__atomic_exchange_n(&this_cpu_ptr(&cpuhp_state)->ap_sync_state, (int)state,
			    __ATOMIC_SEQ_CST);
}

// A processor may be kicked from where it stopped: dead, kicked without an answer, or
// alive but never released.
bool cpuhp_can_boot_ap(unsigned int cpu)
{
	int *sync_state = &per_cpu_ptr(&cpuhp_state, cpu)->ap_sync_state;
	int sync = __atomic_load_n(sync_state, __ATOMIC_ACQUIRE);
	for (;;) {
		switch (sync) {
		case SYNC_STATE_DEAD:
		case SYNC_STATE_KICKED:
		case SYNC_STATE_ALIVE:
			break;
		default:
			return false;
		}
		if (__atomic_compare_exchange_n(sync_state, &sync, (int)SYNC_STATE_KICKED, false,
						__ATOMIC_SEQ_CST, __ATOMIC_ACQUIRE))
			return true;
	}
}

int cpuhp_bp_sync_alive(unsigned int cpu)
{
	int ret = 0;
	if (!cpuhp_wait_for_sync_state(cpu, SYNC_STATE_ALIVE, SYNC_STATE_SHOULD_ONLINE)) {
		pr_err("CPU%u failed to report alive state\n", cpu);
		ret = -EIO;
	}
	arch_cpuhp_cleanup_kick_cpu(cpu);
	return ret;
}

void cpuhp_bp_sync_dead(unsigned int cpu)
{
	int *sync_state = &per_cpu_ptr(&cpuhp_state, cpu)->ap_sync_state;
	int sync = __atomic_load_n(sync_state, __ATOMIC_ACQUIRE);
	do {
		if (sync == SYNC_STATE_DEAD)
			break;
	} while (!__atomic_compare_exchange_n(sync_state, &sync, (int)SYNC_STATE_SHOULD_DIE, false,
					      __ATOMIC_SEQ_CST, __ATOMIC_ACQUIRE));
	if (cpuhp_wait_for_sync_state(cpu, SYNC_STATE_DEAD, SYNC_STATE_DEAD))
		arch_cpuhp_cleanup_dead_cpu(cpu);
	else
		pr_err("CPU%u failed to report dead state\n", cpu);
}

// Every thread stays up once started: a thread the SMT control keeps down is refused
// before its walk begins (cpu_bootable), never sent back from the middle of it.
bool cpu_smt_allowed(unsigned int)
{
	return true;
}

int bringup_wait_for_ap_online(unsigned int cpu)
{
	struct cpuhp_cpu_state *st = per_cpu_ptr(&cpuhp_state, cpu);

	wait_for_completion(&st->done_up);
	if (WARN_ON_ONCE(!cpu_online(cpu)))
		return -ECANCELED;
	kthread_unpark(st->thread);
	if (!cpu_smt_allowed(cpu))
		return -ECANCELED;
	return 0;
}

// Runs on the dying processor with every other one held by stop-machine.
int take_cpu_down(void *)
{
	struct cpuhp_cpu_state *st = this_cpu_ptr(&cpuhp_state);
	enum cpuhp_state target = max(st->target, CPUHP_AP_OFFLINE);
	unsigned int cpu = (unsigned int)smp_processor_id();

	int err = __cpu_disable();
	if (err < 0)
		return err;
	WARN_ON(st->state != (CPUHP_TEARDOWN_CPU - 1));
	cpuhp_invoke_callback_range_nofail(false, cpu, st, target);
	stop_machine_park((int)cpu);
	return 0;
}

void cpuhp_complete_idle_dead(void *arg)
{
	struct cpuhp_cpu_state *st = static_cast<struct cpuhp_cpu_state *>(arg);
	complete(&st->done_down);
}

int cpuhp_up_callbacks(unsigned int cpu, struct cpuhp_cpu_state *st, enum cpuhp_state target)
{
	enum cpuhp_state prev_state = st->state;
	int ret = cpuhp_invoke_callback_range(true, cpu, st, target);
	if (ret) {
		pr_debug("CPU UP failed (%d) CPU %u state %s (%d)\n", ret, cpu,
			 cpuhp_get_step(st->state)->name, st->state);
		cpuhp_reset_state(cpu, st, prev_state);
		WARN_ON(cpuhp_invoke_callback_range(false, cpu, st, prev_state));
	}
	return ret;
}

int cpuhp_down_callbacks(unsigned int cpu, struct cpuhp_cpu_state *st, enum cpuhp_state target)
{
	enum cpuhp_state prev_state = st->state;
	int ret = cpuhp_invoke_callback_range(false, cpu, st, target);
	if (ret) {
		pr_debug("CPU DOWN failed (%d) CPU %u state %s (%d)\n", ret, cpu,
			 cpuhp_get_step(st->state)->name, st->state);
		cpuhp_reset_state(cpu, st, prev_state);
		if (st->state < prev_state)
			WARN_ON(cpuhp_invoke_callback_range(true, cpu, st, prev_state));
	}
	return ret;
}

int cpuhp_should_run(unsigned int cpu)
{
	return READ_ONCE(per_cpu_ptr(&cpuhp_state, cpu)->should_run);
}

// One step of the walk per call, in the processor's hot-plug thread; the thread framework
// calls again while should_run stays set.
void cpuhp_thread_fun(unsigned int cpu)
{
	struct cpuhp_cpu_state *st = this_cpu_ptr(&cpuhp_state);
	bool bringup = st->bringup;
	enum cpuhp_state state;

	if (WARN_ON_ONCE(!st->should_run))
		return;
	__atomic_thread_fence(__ATOMIC_SEQ_CST);

	if (st->single) {
		state = st->cb_state;
		st->should_run = false;
	} else {
		st->should_run = cpuhp_next_state(bringup, &state, st, st->target);
		if (!st->should_run)
			goto end;
	}

	WARN_ON_ONCE(!cpuhp_is_ap_state(state));
	if (cpuhp_is_atomic_state(state)) {
		local_irq_disable();
		st->result = cpuhp_invoke_callback(cpu, state, bringup, st->node, &st->last);
		local_irq_enable();
		// Starting and dying callbacks must not fail.
		WARN_ON_ONCE(st->result);
	} else {
		st->result = cpuhp_invoke_callback(cpu, state, bringup, st->node, &st->last);
	}
	if (st->result) {
		// A rollback must not fail.
		WARN_ON_ONCE(st->rollback);
		st->should_run = false;
	}
end:
	if (!st->should_run)
		complete(bringup ? &st->done_up : &st->done_down);
}

struct smp_hotplug_thread cpuhp_threads = {
	.store = &cpuhp_state.thread,
	.list = {},
	.thread_should_run = cpuhp_should_run,
	.thread_fn = cpuhp_thread_fun,
	.create = nullptr,
	.setup = nullptr,
	.cleanup = nullptr,
	.park = nullptr,
	.unpark = nullptr,
	.selfparking = true,
	.thread_comm = "cpuhp/%u",
};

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
	if (cpuhp_is_ap_state(state))
		ret = cpuhp_invoke_ap_callback((unsigned int)cpu, state, bringup, node);
	else
		ret = cpuhp_invoke_callback((unsigned int)cpu, state, bringup, node, nullptr);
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
	st->ap_sync_state = SYNC_STATE_ONLINE;
}

extern "C" {

struct cpumask __cpu_dying_mask = CPU_MASK_NONE;
bool cpuhp_tasks_frozen;
struct task_struct *idle_thread_get(unsigned int cpu);
void rcutree_report_cpu_starting(unsigned int cpu);
void rcutree_report_cpu_dead(void);
void rcutree_migrate_callbacks(int cpu);
void arch_smt_update(void);

// State 86: the target is sent into its start-up code.
int cpuhp_kick_ap_alive(unsigned int cpu)
{
	if (!cpuhp_can_boot_ap(cpu))
		return -EAGAIN;
	return arch_cpuhp_kick_ap_alive(cpu, idle_thread_get(cpu));
}

// State 87: the target is released from its alive report and waited for until its idle
// task has reached the online-idle state; its hot-plug thread takes the walk on from there.
int cpuhp_bringup_ap(unsigned int cpu)
{
	struct cpuhp_cpu_state *st = per_cpu_ptr(&cpuhp_state, cpu);

	irq_lock_sparse();
	int ret = cpuhp_bp_sync_alive(cpu);
	if (!ret)
		ret = bringup_wait_for_ap_online(cpu);
	irq_unlock_sparse();
	if (ret)
		return ret;
	if (st->target <= CPUHP_AP_ONLINE_IDLE)
		return 0;
	return cpuhp_kick_ap(cpu, st, st->target);
}

// Tear-down of state 87: the dead processor's idle task lets go of a borrowed address space.
int finish_cpu(unsigned int cpu)
{
	struct task_struct *idle = idle_thread_get(cpu);
	struct mm_struct *mm = idle->active_mm;
	if (mm != &init_mm) {
		idle->active_mm = &init_mm;
		mmdrop(mm);
	}
	return 0;
}

// Tear-down of state 146, on the control processor: the target runs its dying callbacks
// under stop-machine, then leaves through its idle task.
int takedown_cpu(unsigned int cpu)
{
	struct cpuhp_cpu_state *st = per_cpu_ptr(&cpuhp_state, cpu);

	kthread_park(st->thread);
	irq_lock_sparse();
	int err = stop_machine_cpuslocked(take_cpu_down, nullptr, cpumask_of(cpu));
	if (err) {
		irq_unlock_sparse();
		kthread_unpark(st->thread);
		return err;
	}
	BUG_ON(cpu_online(cpu));
	wait_for_completion(&st->done_down);
	BUG_ON(st->state != CPUHP_AP_IDLE_DEAD);
	irq_unlock_sparse();

	__cpu_die(cpu);
	cpuhp_bp_sync_dead(cpu);
	tick_cleanup_dead_cpu((int)cpu);
	rcutree_migrate_callbacks((int)cpu);
	return 0;
}

// On the starting processor, interrupts off: the starting callbacks up to its target.
void notify_cpu_starting(unsigned int cpu)
{
	struct cpuhp_cpu_state *st = per_cpu_ptr(&cpuhp_state, cpu);
	enum cpuhp_state target = min(st->target, CPUHP_AP_ONLINE);

	rcutree_report_cpu_starting(cpu);
	cpumask_set_cpu(cpu, &cpus_booted_once_mask);
	cpuhp_invoke_callback_range_nofail(true, cpu, st, target);
}

// On the starting processor: report alive, then wait for the control processor's release.
void cpuhp_ap_sync_alive(void)
{
	cpuhp_ap_update_sync_state(SYNC_STATE_ALIVE);
	int *sync_state = &this_cpu_ptr(&cpuhp_state)->ap_sync_state;
	while (__atomic_load_n(sync_state, __ATOMIC_ACQUIRE) != SYNC_STATE_SHOULD_ONLINE)
		cpu_relax();
}

// The idle task of a processor that just came up: the control processor may go on.
void cpuhp_online_idle(enum cpuhp_state state)
{
	struct cpuhp_cpu_state *st = this_cpu_ptr(&cpuhp_state);

	if (state != CPUHP_AP_ONLINE_IDLE)
		return;
	cpuhp_ap_update_sync_state(SYNC_STATE_ONLINE);
	stop_machine_unpark(smp_processor_id());
	st->state = CPUHP_AP_ONLINE_IDLE;
	complete(&st->done_up);
}

// The idle task of a processor that went offline, on its way out.
void cpuhp_report_idle_dead(void)
{
	struct cpuhp_cpu_state *st = this_cpu_ptr(&cpuhp_state);

	BUG_ON(st->state != CPUHP_AP_OFFLINE);
	tick_assert_timekeeping_handover();
	rcutree_report_cpu_dead();
	st->state = CPUHP_AP_IDLE_DEAD;
	// This processor can no longer be relied on to be scheduled: another one tells the
	// control processor.
	smp_call_function_single((int)cpumask_first(cpu_online_mask), cpuhp_complete_idle_dead, st,
				 0);
}

void cpuhp_ap_report_dead(void)
{
	cpuhp_ap_update_sync_state(SYNC_STATE_DEAD);
}

int _cpu_up(unsigned int cpu, int tasks_frozen, enum cpuhp_state target)
{
	struct cpuhp_cpu_state *st = per_cpu_ptr(&cpuhp_state, cpu);
	int ret = 0;

	cpus_write_lock();
	if (!cpu_present(cpu)) {
		ret = -EINVAL;
		goto out;
	}
	if (st->state >= target)
		goto out;
	if (st->state == CPUHP_OFFLINE) {
		struct task_struct *idle = idle_thread_get(cpu);
		if (IS_ERR(idle)) {
			ret = (int)PTR_ERR(idle);
			goto out;
		}
		// A processor coming back starts its idle task afresh.
		if (cpumask_test_cpu(cpu, &cpus_booted_once_mask))
			init_idle(idle, (int)cpu);
	}

	cpuhp_tasks_frozen = tasks_frozen;
	cpuhp_set_state(cpu, st, target);
	if (st->state > CPUHP_BRINGUP_CPU) {
		ret = cpuhp_kick_ap_work(cpu);
		goto out;
	}
	ret = cpuhp_up_callbacks(cpu, st, min(target, CPUHP_BRINGUP_CPU));
out:
	cpus_write_unlock();
	arch_smt_update();
	return ret;
}

int _cpu_down(unsigned int cpu, int tasks_frozen, enum cpuhp_state target)
{
	struct cpuhp_cpu_state *st = per_cpu_ptr(&cpuhp_state, cpu);
	int ret;

	if (num_online_cpus() == 1)
		return -EBUSY;
	if (!cpu_present(cpu))
		return -EINVAL;

	cpus_write_lock();
	cpuhp_tasks_frozen = tasks_frozen;
	enum cpuhp_state prev_state = cpuhp_set_state(cpu, st, target);
	if (st->state > CPUHP_TEARDOWN_CPU) {
		st->target = max(CPUHP_TEARDOWN_CPU, target);
		ret = cpuhp_kick_ap_work(cpu);
		if (ret)
			goto out;
		if (st->state > CPUHP_TEARDOWN_CPU)
			goto out;
		st->target = target;
	}
	ret = cpuhp_down_callbacks(cpu, st, target);
	if (ret && st->state < prev_state) {
		if (st->state == CPUHP_TEARDOWN_CPU) {
			cpuhp_reset_state(cpu, st, prev_state);
			__cpuhp_kick_ap(st);
		} else {
			WARN(1, "DEAD callback error for CPU%d", cpu);
		}
	}
out:
	cpus_write_unlock();
	arch_smt_update();
	return ret;
}

// A processor whose bring-up failed at a state run on the control processor: the states it
// reached there are torn down.
void cpuhp_bringup_failed(unsigned int cpu)
{
	struct cpuhp_cpu_state *st = per_cpu_ptr(&cpuhp_state, cpu);

	cpus_write_lock();
	if (st->state != CPUHP_OFFLINE && st->state <= CPUHP_BRINGUP_CPU) {
		cpuhp_set_state(cpu, st, CPUHP_OFFLINE);
		WARN_ON(cpuhp_invoke_callback_range(false, cpu, st, CPUHP_OFFLINE));
	}
	cpus_write_unlock();
}

void __init cpuhp_threads_init(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct cpuhp_cpu_state *st = per_cpu_ptr(&cpuhp_state, cpu);
		init_completion(&st->done_up);
		init_completion(&st->done_down);
	}
	BUG_ON(smpboot_register_percpu_thread(&cpuhp_threads));
	kthread_unpark(this_cpu_read(cpuhp_state.thread));
}

} // extern "C"

// The hot-plug files: "states" on the processor bus's root device; "state", "target" and
// "fail" in each processor device's "hotplug" directory.
namespace {

struct cpuhp_cpu_state *dev_cpuhp_state(struct device *dev)
{
	return per_cpu_ptr(&cpuhp_state, (unsigned int)dev->id);
}

ssize_t state_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%d\n", dev_cpuhp_state(dev)->state);
}
DEVICE_ATTR_RO(state);

ssize_t target_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%d\n", dev_cpuhp_state(dev)->target);
}

ssize_t target_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	struct cpuhp_cpu_state *st = dev_cpuhp_state(dev);
	int target;
	int ret = kstrtoint(buf, 10, &target);

	if (ret)
		return ret;
	if (target != CPUHP_OFFLINE && target != CPUHP_ONLINE)
		return -EINVAL;
	ret = lock_device_hotplug_sysfs();
	if (ret)
		return ret;
	{
		mutex_guard guard(&cpuhp_state_mutex);
		struct cpuhp_step *sp = cpuhp_get_step((enum cpuhp_state)target);
		if (!sp->name || sp->cant_stop)
			ret = -EINVAL;
	}
	if (!ret) {
		if (st->state < target)
			ret = cpu_up((unsigned int)dev->id, (enum cpuhp_state)target);
		else if (st->state > target)
			ret = cpu_down((unsigned int)dev->id, (enum cpuhp_state)target);
		else if (WARN_ON(st->target != target))
			st->target = (enum cpuhp_state)target;
	}
	unlock_device_hotplug();
	return ret ? ret : (ssize_t)count;
}
DEVICE_ATTR_RW(target);

ssize_t fail_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%d\n", dev_cpuhp_state(dev)->fail);
}

ssize_t fail_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	struct cpuhp_cpu_state *st = dev_cpuhp_state(dev);
	int fail;
	int ret = kstrtoint(buf, 10, &fail);

	if (ret)
		return ret;
	if (fail == CPUHP_INVALID) {
		st->fail = CPUHP_INVALID;
		return (ssize_t)count;
	}
	if (fail < CPUHP_OFFLINE || fail > CPUHP_ONLINE)
		return -EINVAL;
	// Starting and dying callbacks run with interrupts off and may not fail, nor may the
	// dead callbacks of a processor that is still up.
	if (cpuhp_is_atomic_state((enum cpuhp_state)fail))
		return -EINVAL;
	if (fail <= CPUHP_BRINGUP_CPU && st->state > CPUHP_BRINGUP_CPU)
		return -EINVAL;
	{
		mutex_guard guard(&cpuhp_state_mutex);
		struct cpuhp_step *sp = cpuhp_get_step((enum cpuhp_state)fail);
		if (!sp->startup && !sp->teardown)
			return -EINVAL;
	}
	st->fail = (enum cpuhp_state)fail;
	return (ssize_t)count;
}
DEVICE_ATTR_RW(fail);

struct attribute *cpuhp_cpu_attrs[] = { &dev_attr_state.attr, &dev_attr_target.attr,
					&dev_attr_fail.attr, nullptr };

const struct attribute_group cpuhp_cpu_attr_group = {
	.name = "hotplug",
	.attrs = cpuhp_cpu_attrs,
};

ssize_t states_show(struct device *, struct device_attribute *, char *buf)
{
	int len = 0;
	mutex_guard guard(&cpuhp_state_mutex);
	for (int i = CPUHP_OFFLINE; i <= CPUHP_ONLINE; i++) {
		struct cpuhp_step *sp = cpuhp_get_step((enum cpuhp_state)i);
		if (sp->name)
			len += sysfs_emit_at(buf, len, "%3d: %s\n", i, sp->name);
	}
	return len;
}
DEVICE_ATTR_RO(states);

struct attribute *cpuhp_cpu_root_attrs[] = { &dev_attr_states.attr, nullptr };

const struct attribute_group cpuhp_cpu_root_attr_group = {
	.name = "hotplug",
	.attrs = cpuhp_cpu_root_attrs,
};

} // namespace

extern "C" int __init cpuhp_sysfs_init(void)
{
	struct device *dev_root = bus_get_dev_root(&cpu_subsys);
	unsigned int cpu;
	int ret;

	if (!dev_root)
		return -ENODEV;
	ret = sysfs_create_group(&dev_root->kobj, &cpuhp_smt_attr_group);
	if (!ret)
		ret = sysfs_create_group(&dev_root->kobj, &cpuhp_cpu_root_attr_group);
	put_device(dev_root);
	if (ret)
		return ret;
	for_each_possible_cpu(cpu) {
		struct device *dev = get_cpu_device(cpu);
		if (!dev)
			continue;
		ret = sysfs_create_group(&dev->kobj, &cpuhp_cpu_attr_group);
		if (ret)
			return ret;
	}
	return 0;
}
device_initcall(cpuhp_sysfs_init);
