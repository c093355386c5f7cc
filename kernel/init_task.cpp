// The first task: the boot processor runs on its stack from the 64-bit entry on, and it
// becomes the boot processor's idle task. Its process state (signal records, credentials,
// namespaces, filesystem context and descriptor table) is static and never freed.
#include <orvex/cgroup.h>
#include <orvex/cred.h>
#include <orvex/fs_struct.h>
#include <orvex/init.h>
#include <orvex/nsproxy.h>
#include <orvex/pid.h>
#include <orvex/sched.h>
#include <orvex/sched/signal.h>

// 16 KiB stack of the first task, aligned to its size.
__attribute__((section(".data..init_thread_stack"), aligned(THREAD_SIZE))) char init_stack[THREAD_SIZE];

extern "C" {

struct signal_struct init_signals = {
	.sigcnt = REFCOUNT_INIT(1),
	.live = ATOMIC_INIT(1),
	.nr_threads = 1,
	.quick_threads = 1,
	.thread_head = { &init_task.thread_node, &init_task.thread_node },
	.wait_chldexit = __WAIT_QUEUE_HEAD_INITIALIZER(init_signals.wait_chldexit),
	.curr_target = &init_task,
	.shared_pending = { LIST_HEAD_INIT(init_signals.shared_pending.list), { { 0 } } },
	.multiprocess = { nullptr },
	.posix_timers = LIST_HEAD_INIT(init_signals.posix_timers),
	.pids = { nullptr, &init_struct_pid, &init_struct_pid, &init_struct_pid },
	.stats_lock = __SPIN_LOCK_UNLOCKED(init_signals.stats_lock),
	// Process and pending-signal limits are set from the thread limit at boot.
	.rlim = {
		{ RLIM_INFINITY, RLIM_INFINITY },     // cpu
		{ RLIM_INFINITY, RLIM_INFINITY },     // fsize
		{ RLIM_INFINITY, RLIM_INFINITY },     // data
		{ 8 * 1024 * 1024, RLIM_INFINITY },   // stack
		{ 0, RLIM_INFINITY },		      // core
		{ RLIM_INFINITY, RLIM_INFINITY },     // rss
		{ 0, 0 },			      // nproc
		{ 1024, 4096 },			      // nofile
		{ 8 * 1024 * 1024, 8 * 1024 * 1024 }, // memlock
		{ RLIM_INFINITY, RLIM_INFINITY },     // as
		{ RLIM_INFINITY, RLIM_INFINITY },     // locks
		{ 0, 0 },			      // sigpending
		{ 819200, 819200 },		      // msgqueue
		{ 0, 0 },			      // nice
		{ 0, 0 },			      // rtprio
		{ RLIM_INFINITY, RLIM_INFINITY },     // rttime
	},
	.cred_guard_mutex = __MUTEX_INITIALIZER(init_signals.cred_guard_mutex),
	.exec_update_lock = __RWSEM_INITIALIZER(init_signals.exec_update_lock),
};

struct sighand_struct init_sighand = {
	.siglock = __SPIN_LOCK_UNLOCKED(init_sighand.siglock),
	.count = REFCOUNT_INIT(1),
	.signalfd_wqh = __WAIT_QUEUE_HEAD_INITIALIZER(init_sighand.signalfd_wqh),
};

struct task_struct init_task = {
	.flags = PF_KTHREAD,
	.stack = init_stack,
	.comm = "swapper/0",
	.pi_lock = __RAW_SPIN_LOCK_UNLOCKED(init_task.pi_lock),
	.prio = DEFAULT_PRIO,
	.static_prio = DEFAULT_PRIO,
	.normal_prio = DEFAULT_PRIO,
	.policy = SCHED_NORMAL,
	// The nice-0 weight, which every task forked from the boot task starts with.
	.se = { .load = { 1UL << 20, 0 } },
	.rt = { .run_list = LIST_HEAD_INIT(init_task.rt.run_list), .time_slice = 25 },
	.pushable_tasks = PLIST_NODE_INIT(init_task.pushable_tasks, MAX_PRIO),
	.nr_cpus_allowed = 1,
	.cpus_ptr = &init_task.cpus_mask,
	.cpus_mask = { { 1 } },
	.usage = REFCOUNT_INIT(2),
	.rcu_users = REFCOUNT_INIT(2),
	.stack_refcount = REFCOUNT_INIT(1),
	.tasks = LIST_HEAD_INIT(init_task.tasks),
	.real_parent = &init_task,
	.parent = &init_task,
	.children = LIST_HEAD_INIT(init_task.children),
	.sibling = LIST_HEAD_INIT(init_task.sibling),
	.group_leader = &init_task,
	.ptraced = LIST_HEAD_INIT(init_task.ptraced),
	.ptrace_entry = LIST_HEAD_INIT(init_task.ptrace_entry),
	.thread_pid = &init_struct_pid,
	.thread_node = { &init_signals.thread_head, &init_signals.thread_head },
	.real_cred = &init_cred,
	.cred = &init_cred,
	.sysvshm = LIST_HEAD_INIT(init_task.sysvshm),
	.fs = &init_fs,
	.files = &init_files,
	.nsproxy = &init_nsproxy,
	.signal = &init_signals,
	.sighand = &init_sighand,
	.pending = { LIST_HEAD_INIT(init_task.pending.list), { { 0 } } },
	.loginuid = 0xffffffff,
	.sessionid = 0xffffffff,
	.alloc_lock = __SPIN_LOCK_UNLOCKED(init_task.alloc_lock),
	.cgroups = &init_css_set,
	.cg_list = LIST_HEAD_INIT(init_task.cg_list),
	.pi_state_list = LIST_HEAD_INIT(init_task.pi_state_list),
	.mm_cid = -1,
	.last_mm_cid = -1,
	.migrate_from_cpu = -1,
	.nr_dirtied_pause = 32,
	.timer_slack_ns = 50000,
	.default_timer_slack_ns = 50000,
	.thread = { .sp = (unsigned long)__top_init_kernel_stack },
};

} // extern "C"
