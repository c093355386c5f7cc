// Task records and their kernel stacks: the copy of a parent's record, the two-slot per-CPU
// stack cache, the three lifetime counts and the boot set-up of the task caches and the
// thread limit; then process creation itself: copy_process with its exact clean-up in
// reverse order, and kernel_clone with the kernel-thread and first-process entry points.
#define pr_fmt(fmt) "fork: " fmt
#include <orvex/bug.h>
#include <orvex/cgroup.h>
#include <orvex/completion.h>
#include <orvex/cpuhotplug.h>
#include <orvex/cred.h>
#include <orvex/entry_common.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/file.h>
#include <orvex/fs_struct.h>
#include <orvex/gfp.h>
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/memblock.h>
#include <orvex/mm.h>
#include <orvex/mm_struct.h>
#include <orvex/nsproxy.h>
#include <orvex/percpu.h>
#include <orvex/pid.h>
#include <orvex/pid_namespace.h>
#include <orvex/printk.h>
#include <orvex/random.h>
#include <orvex/sched.h>
#include <orvex/tty.h>
#include <orvex/sched/signal.h>
#include <orvex/sched/task.h>
#include <orvex/sched/user.h>
#include <orvex/security.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>
#include <orvex/timekeeping.h>
#include <orvex/user_namespace.h>
#include <orvex/vmalloc.h>
#include <orvex/vmstat.h>
#include <asm/stackprotector.h>
#include <asm/switch_to.h>
#include <asm/fpu/api.h>
#include <asm/traps.h>
#include <uapi/sched.h>
#include "kernel/fork_internal.h"
#include "kernel/sched/fork.h"

extern "C" {
// Services of other subsystems, in the order copy_process calls them.
bool set_kthread_struct(struct task_struct *p);
void free_kthread_struct(struct task_struct *k);
int dup_user_cpus_ptr(struct task_struct *dst, struct task_struct *src, int node);
int tsk_fork_get_node(struct task_struct *tsk);
void delayacct_tsk_init(struct task_struct *tsk);
void delayacct_tsk_free(struct task_struct *tsk);
int perf_event_init_task(struct task_struct *child, u64 clone_flags);
void perf_event_free_task(struct task_struct *task);
void perf_event_delayed_put(struct task_struct *task);
void perf_event_fork(struct task_struct *task);
int audit_alloc(struct task_struct *tsk);
void audit_free(struct task_struct *tsk);
int copy_semundo(u64 clone_flags, struct task_struct *tsk);
void exit_sem(struct task_struct *tsk);
int __copy_io(u64 clone_flags, struct task_struct *tsk);
void exit_io_context(struct task_struct *task);
int __pidfd_prepare(struct pid *pid, unsigned int flags, struct file **ret);
void fput(struct file *file);
void put_unused_fd(unsigned int fd);
void arch_release_task_struct(struct task_struct *tsk);
}

namespace {

constexpr unsigned int NR_CACHED_STACKS = 2;
constexpr unsigned int THREAD_STACK_PAGES = THREAD_SIZE / PAGE_SIZE;
constexpr int MIN_THREADS = 20;
constexpr int MAX_THREADS = 0x3fffffff;

struct kmem_cache *task_struct_cachep;

// Free stacks kept for the next forks on each processor.
DEFINE_PER_CPU(struct vm_struct *, cached_stacks[NR_CACHED_STACKS]);

// A stack waiting for a grace period overlays its own lowest bytes with this.
struct vm_stack {
	struct rcu_head rcu;
	struct vm_struct *stack_vm_area;
};

bool try_release_thread_stack_to_cache(struct vm_struct *vm)
{
	for (unsigned int i = 0; i < NR_CACHED_STACKS; i++) {
		if (this_cpu_cmpxchg(cached_stacks[i], (struct vm_struct *)nullptr, vm) != nullptr)
			continue;
		return true;
	}
	return false;
}

void thread_stack_free_rcu(struct rcu_head *rh)
{
	struct vm_stack *vm_stack = container_of(rh, struct vm_stack, rcu);
	struct vm_struct *vm = vm_stack->stack_vm_area;

	if (try_release_thread_stack_to_cache(vm))
		return;
	vfree(vm->addr);
}

void thread_stack_delayed_free(struct task_struct *tsk)
{
	struct vm_stack *vm_stack = (struct vm_stack *)tsk->stack;

	vm_stack->stack_vm_area = tsk->stack_vm_area;
	call_rcu(&vm_stack->rcu, thread_stack_free_rcu);
}

void release_task_stack(struct task_struct *tsk)
{
	// A task that still runs may still use its stack: warn and leave it in place.
	if (WARN_ON(READ_ONCE(tsk->__state) != TASK_DEAD))
		return;
	if (!try_release_thread_stack_to_cache(tsk->stack_vm_area))
		thread_stack_delayed_free(tsk);
	tsk->stack = nullptr;
	tsk->stack_vm_area = nullptr;
}

void free_task_struct(struct task_struct *tsk)
{
	kmem_cache_free(task_struct_cachep, tsk);
	atomic_long_dec(&fork_objects[FORK_OBJ_TASK]);
}

struct task_struct *alloc_task_struct_node(int node)
{
	void *p = kmem_cache_alloc_node(task_struct_cachep, GFP_KERNEL, node);
	if (p)
		atomic_long_inc(&fork_objects[FORK_OBJ_TASK]);
	return (struct task_struct *)p;
}

void __delayed_free_task(struct rcu_head *rhp)
{
	free_task(container_of(rhp, struct task_struct, rcu));
}

void delayed_free_task(struct task_struct *tsk) { call_rcu(&tsk->rcu, __delayed_free_task); }

// The copy of a clone step the test image may fail instead of running it.
int injected(int step)
{
	return copy_process_fail_injected ? copy_process_fail_injected(step) : 0;
}

} // namespace

// Thread-group leaders created on each processor, less those released there.
DEFINE_PER_CPU(unsigned long, process_counts);

extern "C" {

atomic_long_t fork_objects[FORK_OBJ_NR];
DEFINE_RWLOCK(tasklist_lock);
int nr_threads; // idle tasks are not counted
int max_threads;
unsigned long total_forks;
struct kmem_cache *fs_cachep;
struct kmem_cache *files_cachep;

int nr_cached_stacks(unsigned int cpu)
{
	int n = 0;
	for (unsigned int i = 0; i < NR_CACHED_STACKS; i++)
		n += per_cpu(cached_stacks[i], cpu) != nullptr;
	return n;
}

void set_task_stack_end_magic(struct task_struct *tsk) { *end_of_stack(tsk) = STACK_END_MAGIC; }

int alloc_thread_stack_node(struct task_struct *tsk, int node)
{
	struct vm_struct *vm;
	void *stack;

	for (unsigned int i = 0; i < NR_CACHED_STACKS; i++) {
		struct vm_struct *s = this_cpu_xchg(cached_stacks[i], (struct vm_struct *)nullptr);
		if (!s)
			continue;
		// A reused stack is cleared; a fresh one comes zeroed.
		memset(s->addr, 0, THREAD_SIZE);
		BUG_ON(s->nr_pages != THREAD_STACK_PAGES);
		tsk->stack_vm_area = s;
		tsk->stack = s->addr;
		return 0;
	}

	stack = __vmalloc_node_noprof(THREAD_SIZE, THREAD_SIZE, GFP_KERNEL | __GFP_ZERO, node,
				      __builtin_return_address(0));
	if (!stack)
		return -ENOMEM;
	vm = find_vm_area(stack);
	BUG_ON(!vm || vm->nr_pages != THREAD_STACK_PAGES);
	tsk->stack_vm_area = vm;
	tsk->stack = stack;
	return 0;
}

int free_vm_stack_cache(unsigned int cpu)
{
	for (unsigned int i = 0; i < NR_CACHED_STACKS; i++) {
		struct vm_struct *vm = per_cpu(cached_stacks[i], cpu);
		if (!vm)
			continue;
		vfree(vm->addr);
		per_cpu(cached_stacks[i], cpu) = nullptr;
	}
	return 0;
}

void account_kernel_stack(struct task_struct *tsk, int account)
{
	struct vm_struct *vm = tsk->stack_vm_area;
	unsigned long flags;

	if (!vm)
		return;
	for (unsigned int i = 0; i < THREAD_STACK_PAGES; i++) {
		local_irq_save(flags);
		mod_node_page_state(page_pgdat(vm->pages[i]), NR_KERNEL_STACK_KB,
				    account * (long)(PAGE_SIZE / 1024));
		local_irq_restore(flags);
	}
}

// Memory-cgroup charges of the stack pages are given back here once that accounting exists.
void exit_task_stack_account(struct task_struct *tsk) { account_kernel_stack(tsk, -1); }

void put_task_stack(struct task_struct *tsk)
{
	if (refcount_dec_and_test(&tsk->stack_refcount))
		release_task_stack(tsk);
}

void free_task(struct task_struct *tsk)
{
	WARN_ON_ONCE(tsk->seccomp.filter);
	kfree(tsk->user_cpus_ptr);
	WARN_ON_ONCE(refcount_read(&tsk->stack_refcount) != 0);
	arch_release_task_struct(tsk);
	if (tsk->flags & PF_KTHREAD)
		free_kthread_struct(tsk);
	free_task_struct(tsk);
}

void __put_task_struct(struct task_struct *tsk)
{
	WARN_ON(!tsk->exit_state);
	WARN_ON(refcount_read(&tsk->usage));
	// The running task's record is in use until it switches away: keep it.
	if (WARN_ON(tsk == get_current()))
		return;

	cgroup_free(tsk);
	security_task_free(tsk);
	exit_creds(tsk);
	delayacct_tsk_free(tsk);
	tsk->delays = nullptr;
	put_signal_struct(tsk->signal);
	free_task(tsk);
}

void __put_task_struct_rcu_cb(struct rcu_head *rhp)
{
	__put_task_struct(container_of(rhp, struct task_struct, rcu));
}

void delayed_put_task_struct(struct rcu_head *rhp)
{
	struct task_struct *tsk = container_of(rhp, struct task_struct, rcu);

	perf_event_delayed_put(tsk);
	put_task_struct(tsk);
}

void put_task_struct_rcu_user(struct task_struct *task)
{
	if (refcount_dec_and_test(&task->rcu_users))
		call_rcu(&task->rcu, delayed_put_task_struct);
}

struct task_struct *dup_task_struct(struct task_struct *orig, int node)
{
	struct task_struct *tsk;

	if (node == -1)
		node = tsk_fork_get_node(orig);
	tsk = alloc_task_struct_node(node);
	if (!tsk)
		return nullptr;

	if (arch_dup_task_struct(tsk, orig) || alloc_thread_stack_node(tsk, node)) {
		free_task_struct(tsk);
		return nullptr;
	}
	if (dup_user_cpus_ptr(tsk, orig, node)) {
		if (!try_release_thread_stack_to_cache(tsk->stack_vm_area))
			thread_stack_delayed_free(tsk);
		free_task_struct(tsk);
		return nullptr;
	}

	refcount_set(&tsk->stack_refcount, 1);
	account_kernel_stack(tsk, 1);
	tsk->seccomp.filter = nullptr;

	clear_tsk_thread_flag(tsk, TIF_NEED_RESCHED);
	set_task_stack_end_magic(tsk);
	__atomic_fetch_and(&tsk->thread_info.syscall_work,
			   ~(1UL << SYSCALL_WORK_BIT_SYSCALL_USER_DISPATCH), __ATOMIC_SEQ_CST);
	tsk->stack_canary = stack_canary_value(get_random_u64());

	if (orig->cpus_ptr == &orig->cpus_mask)
		tsk->cpus_ptr = &tsk->cpus_mask;

	refcount_set(&tsk->rcu_users, 2);
	refcount_set(&tsk->usage, 1);

	tsk->use_memdelay = 0;
	tsk->pasid_activated = 0;
	tsk->reported_split_lock = 0;
	tsk->wake_q.next = nullptr;
	tsk->worker_private = nullptr;
	tsk->mm_cid = -1;
	tsk->last_mm_cid = -1;
	tsk->migrate_from_cpu = -1;
	tsk->mm_cid_active = 0;
	return tsk;
}

// Vmapped stacks need no cache of their own.
void __init thread_stack_cache_init(void) {}

static void __init set_max_threads(unsigned int max_threads_suggested)
{
	u64 threads;
	unsigned long nr_pages = memblock_estimated_nr_free_pages();

	if ((int)(64 - __builtin_clzl(nr_pages | 1)) + 13 > 64)
		threads = MAX_THREADS;
	else
		threads = (u64)nr_pages * PAGE_SIZE / (u64)(8 * THREAD_SIZE);
	if (threads > max_threads_suggested)
		threads = max_threads_suggested;
	max_threads = (int)clamp_t(u64, threads, MIN_THREADS, MAX_THREADS);
}

void __init fork_init(void)
{
	unsigned long useroffset, usersize;

	fpu_thread_struct_whitelist(&useroffset, &usersize);
	useroffset += __builtin_offsetof(struct task_struct, thread);
	task_struct_cachep = kmem_cache_create_usercopy(
		"task_struct", (unsigned int)arch_task_struct_size, 64, SLAB_PANIC | SLAB_ACCOUNT,
		(unsigned int)useroffset, (unsigned int)usersize, nullptr);

	set_max_threads(MAX_THREADS);

	init_task.signal->rlim[RLIMIT_NPROC].rlim_cur = (unsigned long)max_threads / 2;
	init_task.signal->rlim[RLIMIT_NPROC].rlim_max = (unsigned long)max_threads / 2;
	init_task.signal->rlim[RLIMIT_SIGPENDING] = init_task.signal->rlim[RLIMIT_NPROC];

	for (int i = 0; i < UCOUNT_COUNTS; i++)
		init_user_ns.ucount_max[i] = max_threads / 2;
	for (int i = 0; i < UCOUNT_RLIMIT_COUNTS; i++)
		set_userns_rlimit_max(&init_user_ns, (enum rlimit_type)i, LONG_MAX);

	cpuhp_setup_state_nocalls(CPUHP_BP_PREPARE_DYN, "fork:vm_stack_cache", nullptr,
				  free_vm_stack_cache);
}

int sysctl_max_threads(int *value, bool write)
{
	if (!write) {
		*value = max_threads;
		return 0;
	}
	if (*value < 1 || *value > MAX_THREADS)
		return -EINVAL;
	max_threads = *value;
	return 0;
}

void __init proc_caches_init(void)
{
	sighand_cachep = kmem_cache_create("sighand_cache", sizeof(struct sighand_struct), 0,
					   SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_TYPESAFE_BY_RCU |
						   SLAB_ACCOUNT,
					   sighand_ctor);
	signal_cachep = kmem_cache_create("signal_cache", sizeof(struct signal_struct), 0,
					  SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	files_cachep = kmem_cache_create("files_cache", sizeof(struct files_struct), 0,
					 SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	fs_cachep = kmem_cache_create("fs_cache", sizeof(struct fs_struct), 0,
				      SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	nsproxy_cache_init();
}

int nr_processes(void)
{
	int total = 0;
	unsigned int cpu;

	for_each_possible_cpu(cpu)
		total += (int)per_cpu(process_counts, cpu);
	return total;
}

} // extern "C"

namespace {

int copy_files(u64 clone_flags, struct task_struct *tsk, bool no_files)
{
	struct files_struct *oldf = get_current()->files;

	if (!oldf || no_files) {
		tsk->files = nullptr;
		return 0;
	}
	if (clone_flags & CLONE_SHARE_FILES) {
		atomic_inc(&oldf->count);
		return 0;
	}
	struct files_struct *newf = dup_fd(oldf, nullptr);
	if (IS_ERR(newf))
		return (int)PTR_ERR(newf);
	tsk->files = newf;
	return 0;
}

int copy_fs(u64 clone_flags, struct task_struct *tsk)
{
	struct fs_struct *fs = get_current()->fs;

	if (clone_flags & CLONE_SHARE_FS) {
		spin_guard guard(&fs->lock);
		if (fs->in_exec)
			return -EAGAIN;
		fs->users++;
		return 0;
	}
	tsk->fs = copy_fs_struct(fs);
	return tsk->fs ? 0 : -ENOMEM;
}

int copy_mm(u64 clone_flags, struct task_struct *tsk)
{
	struct mm_struct *mm, *oldmm = get_current()->mm;

	tsk->min_flt = tsk->maj_flt = 0;
	tsk->nvcsw = tsk->nivcsw = 0;
	tsk->mm = nullptr;
	tsk->active_mm = nullptr;
	if (!oldmm)
		return 0;
	if (clone_flags & CLONE_SHARE_VM) {
		mmget(oldmm);
		mm = oldmm;
	} else {
		mm = dup_mm(tsk, oldmm);
		if (!mm)
			return -ENOMEM;
	}
	tsk->mm = mm;
	tsk->active_mm = mm;
	return 0;
}

void rt_mutex_init_task(struct task_struct *p)
{
	raw_spin_lock_init(&p->pi_lock);
	p->pi_waiters = RB_ROOT_CACHED;
	p->pi_top_task = nullptr;
	p->pi_blocked_on = nullptr;
}

void init_task_pid_links(struct task_struct *task)
{
	for (int type = PIDTYPE_PID; type < PIDTYPE_MAX; ++type)
		INIT_HLIST_NODE(&task->pid_links[type]);
}

void init_task_pid(struct task_struct *task, enum pid_type type, struct pid *pid)
{
	if (type == PIDTYPE_PID)
		task->thread_pid = pid;
	else
		task->signal->pids[type] = pid;
}

// The parent's pids of a type, for a new group leader's process group and session.
struct pid *task_pid_type(struct task_struct *task, enum pid_type type)
{
	return type == PIDTYPE_PID ? task->thread_pid : task->signal->pids[type];
}

void copy_seccomp(struct task_struct *p)
{
	struct task_struct *cur = get_current();

	// No filter can be installed yet: mode 0 and no filter are what every task has.
	p->seccomp.mode = cur->seccomp.mode;
	p->seccomp.filter = cur->seccomp.filter;
}

} // namespace

extern "C" {

struct task_struct *copy_process(struct pid *pid, int trace, int node,
				 struct kernel_clone_args *args) __no_lock_analysis
{
	int pidfd = -1, retval;
	struct task_struct *p;
	struct task_struct *cur = get_current();
	struct multiprocess_signals delayed;
	struct file *pidfile = nullptr;
	const u64 clone_flags = args->flags;
	struct nsproxy *nsp = cur->nsproxy;

	// Flag combinations that cannot work, before anything is touched.
	if ((clone_flags & (CLONE_NEW_MOUNT | CLONE_SHARE_FS)) == (CLONE_NEW_MOUNT | CLONE_SHARE_FS))
		return (struct task_struct *)ERR_PTR(-EINVAL);
	if ((clone_flags & (CLONE_NEW_USER | CLONE_SHARE_FS)) == (CLONE_NEW_USER | CLONE_SHARE_FS))
		return (struct task_struct *)ERR_PTR(-EINVAL);
	if ((clone_flags & CLONE_NEW_USER) && !unprivileged_userns_clone &&
	    !ns_capable(current_user_ns(), CAP_SYS_ADMIN))
		return (struct task_struct *)ERR_PTR(-EPERM);
	if ((clone_flags & CLONE_SAME_GROUP) && !(clone_flags & CLONE_SHARE_SIGHAND))
		return (struct task_struct *)ERR_PTR(-EINVAL);
	if ((clone_flags & CLONE_SHARE_SIGHAND) && !(clone_flags & CLONE_SHARE_VM))
		return (struct task_struct *)ERR_PTR(-EINVAL);
	if ((clone_flags & CLONE_SIBLING) && (cur->signal->flags & SIGNAL_UNKILLABLE))
		return (struct task_struct *)ERR_PTR(-EINVAL);
	if (clone_flags & CLONE_SAME_GROUP) {
		if ((clone_flags & (CLONE_NEW_USER | CLONE_NEW_PID)) ||
		    nsp->pid_ns_for_children != task_active_pid_ns(cur))
			return (struct task_struct *)ERR_PTR(-EINVAL);
	}
	if ((clone_flags & CLONE_WANT_PIDFD) && (clone_flags & CLONE_LEGACY_DETACHED))
		return (struct task_struct *)ERR_PTR(-EINVAL);

	// Group-wide signals that arrive while the fork runs are collected for the child.
	sigemptyset(&delayed.signal);
	INIT_HLIST_NODE(&delayed.node);
	spin_lock_irq(&cur->sighand->siglock);
	if (!(clone_flags & CLONE_SAME_GROUP))
		hlist_add_head(&delayed.node, &cur->signal->multiprocess);
	recalc_sigpending();
	spin_unlock_irq(&cur->sighand->siglock);
	retval = -ERESTARTNOINTR;
	if (signal_pending(cur))
		goto fork_out;

	retval = injected(FORK_STEP_DUP_TASK);
	if (retval)
		goto fork_out;
	retval = -ENOMEM;
	p = dup_task_struct(cur, node);
	if (!p)
		goto fork_out;

	p->flags &= ~PF_KTHREAD;
	if (args->kthread)
		p->flags |= PF_KTHREAD;
	if (args->user_worker) {
		p->flags |= PF_USER_WORKER;
		sigfillset(&p->blocked);
		p->blocked.sig[0] &= ~(sigmask(SIGKILL) | sigmask(SIGSTOP));
	}
	if (args->io_thread)
		p->flags |= PF_IO_WORKER;

	if (args->name) {
		memset(p->comm, 0, sizeof(p->comm));
		strscpy(p->comm, args->name);
	}

	p->set_child_tid = (clone_flags & CLONE_STORE_CHILD_TID) ? args->child_tid : 0;
	p->clear_child_tid = (clone_flags & CLONE_CLEAR_CHILD_TID) ? args->child_tid : 0;
	rt_mutex_init_task(p);

	retval = injected(FORK_STEP_CREDS);
	if (!retval)
		retval = copy_creds(p, clone_flags);
	if (retval < 0)
		goto bad_fork_free;

	retval = -EAGAIN;
	if (is_rlimit_overlimit(p->real_cred->ucounts, UCOUNT_RLIMIT_NPROC, rlimit(RLIMIT_NPROC))) {
		if (p->real_cred->user != &root_user && !capable(CAP_SYS_RESOURCE) &&
		    !capable(CAP_SYS_ADMIN))
			goto bad_fork_cleanup_count;
	}
	cur->flags &= ~PF_NPROC_EXCEEDED;
	// Read without the lock: the count may be a little off, the limit holds all the same.
	if (READ_ONCE(nr_threads) >= max_threads)
		goto bad_fork_cleanup_count;
	retval = injected(FORK_STEP_COUNT);
	if (retval)
		goto bad_fork_cleanup_count;

	p->delays = nullptr;
	delayacct_tsk_init(p);
	p->ioac = {};

	p->flags &= ~(PF_NO_SETAFFINITY | PF_SUPERPRIV | PF_WQ_WORKER | PF_IDLE);
	p->flags |= PF_FORKNOEXEC;
	INIT_LIST_HEAD(&p->children);
	INIT_LIST_HEAD(&p->sibling);
	p->vfork_done = nullptr;
	spin_lock_init(&p->alloc_lock);
	init_sigpending(&p->pending);
	p->utime = p->stime = p->gtime = 0;
	memset(&p->prev_cputime, 0, sizeof(p->prev_cputime));
	raw_spin_lock_init(&p->prev_cputime.lock);
	p->io_uring = nullptr;
	p->default_timer_slack_ns = cur->timer_slack_ns;
	p->io_context = nullptr;
	p->audit_context = nullptr;
	cgroup_fork(p);

	retval = injected(FORK_STEP_KTHREAD);
	if (retval)
		goto bad_fork_cleanup_delayacct;
	if (args->kthread && !set_kthread_struct(p)) {
		retval = -EAGAIN;
		goto bad_fork_cleanup_delayacct;
	}

	p->pagefault_disabled = 0;
	p->cpuset_mem_spread_rotor = -1;
	p->bpf_storage = nullptr;
	p->bpf_ctx = nullptr;

	retval = injected(FORK_STEP_SCHED);
	if (!retval)
		retval = sched_fork(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_policy;
	retval = injected(FORK_STEP_PERF);
	if (!retval)
		retval = perf_event_init_task(p, clone_flags);
	if (retval)
		goto bad_fork_sched_cancel_fork;
	retval = injected(FORK_STEP_AUDIT);
	if (!retval)
		retval = audit_alloc(p);
	if (retval)
		goto bad_fork_cleanup_perf;
	INIT_LIST_HEAD(&p->sysvshm);
	retval = injected(FORK_STEP_SECURITY);
	if (!retval)
		retval = security_task_alloc(p, clone_flags);
	if (retval)
		goto bad_fork_cleanup_audit;
	retval = injected(FORK_STEP_SEMUNDO);
	if (!retval)
		retval = copy_semundo(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_security;
	retval = injected(FORK_STEP_FILES);
	if (!retval)
		retval = copy_files(clone_flags, p, args->no_files);
	if (retval)
		goto bad_fork_cleanup_semundo;
	retval = injected(FORK_STEP_FS);
	if (!retval)
		retval = copy_fs(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_files;
	retval = injected(FORK_STEP_SIGHAND);
	if (!retval)
		retval = copy_sighand(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_fs;
	retval = injected(FORK_STEP_SIGNAL);
	if (!retval)
		retval = copy_signal(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_sighand;
	retval = injected(FORK_STEP_MM);
	if (!retval)
		retval = copy_mm(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_signal;
	retval = injected(FORK_STEP_NAMESPACES);
	if (!retval)
		retval = copy_namespaces(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_mm;
	retval = injected(FORK_STEP_IO);
	if (!retval && cur->io_context)
		retval = __copy_io(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_namespaces;
	retval = injected(FORK_STEP_THREAD);
	if (!retval)
		retval = copy_thread(p, args);
	if (retval)
		goto bad_fork_cleanup_io;

	retval = injected(FORK_STEP_PID);
	if (retval)
		goto bad_fork_cleanup_thread;
	if (pid != &init_struct_pid) {
		pid = alloc_pid(p->nsproxy->pid_ns_for_children, args->set_tid, args->set_tid_size);
		if (IS_ERR(pid)) {
			retval = (int)PTR_ERR(pid);
			goto bad_fork_cleanup_thread;
		}
	}

	retval = injected(FORK_STEP_PIDFD);
	if (retval)
		goto bad_fork_free_pid;
	if (clone_flags & CLONE_WANT_PIDFD) {
		retval = __pidfd_prepare(pid, (clone_flags & CLONE_SAME_GROUP) ? PIDFD_SINGLE_THREAD : 0,
					 &pidfile);
		if (retval < 0)
			goto bad_fork_free_pid;
		pidfd = retval;
		if (copy_to_user(user_ptr<void>(args->pidfd), &pidfd, sizeof(pidfd))) {
			retval = -EFAULT;
			goto bad_fork_put_pidfd;
		}
	}

	p->robust_list = 0;
	INIT_LIST_HEAD(&p->pi_state_list);
	p->pi_state_cache = nullptr;
	p->futex_state = 0;
	if ((clone_flags & (CLONE_SHARE_VM | CLONE_VFORK_WAIT)) == CLONE_SHARE_VM) {
		p->sas_ss_sp = 0;
		p->sas_ss_size = 0;
		p->sas_ss_flags = SS_DISABLE;
	}
	__atomic_fetch_and(&p->thread_info.syscall_work,
			   ~(SYSCALL_WORK_SYSCALL_TRACE | SYSCALL_WORK_SYSCALL_EMU), __ATOMIC_SEQ_CST);

	p->pid = pid_nr(pid);
	if (clone_flags & CLONE_SAME_GROUP) {
		p->group_leader = cur->group_leader;
		p->tgid = cur->tgid;
	} else {
		p->group_leader = p;
		p->tgid = p->pid;
	}

	p->nr_dirtied = 0;
	p->nr_dirtied_pause = 128 >> (PAGE_SHIFT - 10);
	p->dirty_paused_when = 0;
	p->pdeath_signal = 0;
	p->task_works = nullptr;

	retval = injected(FORK_STEP_CGROUP_CAN_FORK);
	if (!retval)
		retval = cgroup_can_fork(p, args);
	if (retval)
		goto bad_fork_put_pidfd;
	retval = injected(FORK_STEP_SCHED_CGROUP);
	if (!retval)
		retval = sched_cgroup_fork(p, args);
	if (retval)
		goto bad_fork_cancel_cgroup;

	// The age of the new task, taken as late as possible.
	p->start_time = ktime_get_ns();
	p->start_boottime = (u64)ktime_get_boottime();

	write_lock_irq(&tasklist_lock);

	if (clone_flags & (CLONE_SIBLING | CLONE_SAME_GROUP)) {
		p->real_parent = cur->real_parent;
		p->parent_exec_id = cur->parent_exec_id;
		if (clone_flags & CLONE_SAME_GROUP)
			p->exit_signal = -1;
		else
			p->exit_signal = cur->group_leader->exit_signal;
	} else {
		p->real_parent = cur;
		p->parent_exec_id = cur->self_exec_id;
		p->exit_signal = args->exit_signal;
	}

	spin_lock(&cur->sighand->siglock);
	// No restartable sequences are registered before they are built: nothing to inherit.
	p->rseq = (clone_flags & CLONE_SHARE_VM) ? nullptr : cur->rseq;

	retval = -ENOMEM;
	if (unlikely(!(ns_of_pid(pid)->pid_allocated & PIDNS_ADDING)))
		goto bad_fork_core_free;
	retval = -EINTR;
	if (fatal_signal_pending(cur))
		goto bad_fork_core_free;
	retval = injected(FORK_STEP_CORE);
	if (retval)
		goto bad_fork_core_free;

	copy_seccomp(p);

	init_task_pid_links(p);
	if (likely(p->pid)) {
		INIT_LIST_HEAD(&p->ptraced);
		INIT_LIST_HEAD(&p->ptrace_entry);
		p->jobctl = 0;
		p->ptrace = 0;
		p->parent = p->real_parent;
		// No task is traced before tracing is built.
		p->ptracer_cred = nullptr;
		(void)trace;

		init_task_pid(p, PIDTYPE_PID, pid);
		if (thread_group_leader(p)) {
			init_task_pid(p, PIDTYPE_TGID, pid);
			init_task_pid(p, PIDTYPE_PGID, task_pid_type(cur->group_leader, PIDTYPE_PGID));
			init_task_pid(p, PIDTYPE_SID, task_pid_type(cur->group_leader, PIDTYPE_SID));

			if (pid->numbers[pid->level].nr == 1) {
				ns_of_pid(pid)->child_reaper = p;
				p->signal->flags |= SIGNAL_UNKILLABLE;
			}
			p->signal->shared_pending.signal = delayed.signal;
			// The child shares its parent's controlling terminal.
			p->signal->tty = tty_kref_get(cur->signal->tty);
			if (p->real_parent->signal->is_child_subreaper ||
			    p->real_parent->signal->has_child_subreaper)
				p->signal->has_child_subreaper = 1;
			list_add_tail(&p->sibling, &p->real_parent->children);
			list_add_tail(&p->tasks, &init_task.tasks);
			attach_pid(p, PIDTYPE_TGID);
			attach_pid(p, PIDTYPE_PGID);
			attach_pid(p, PIDTYPE_SID);
			this_cpu_inc(process_counts);
		} else {
			cur->signal->nr_threads++;
			cur->signal->quick_threads++;
			atomic_inc(&cur->signal->live);
			refcount_inc(&cur->signal->sigcnt);
			list_add_tail(&p->thread_node, &p->signal->thread_head);
		}
		attach_pid(p, PIDTYPE_PID);
		nr_threads++;
	}
	total_forks++;
	hlist_del_init(&delayed.node);
	spin_unlock(&cur->sighand->siglock);
	write_unlock_irq(&tasklist_lock);

	if (pidfile)
		fd_install((unsigned int)pidfd, pidfile);
	sched_post_fork(p);
	cgroup_post_fork(p, args);
	perf_event_fork(p);
	return p;

bad_fork_core_free:
	spin_unlock(&cur->sighand->siglock);
	write_unlock_irq(&tasklist_lock);
bad_fork_cancel_cgroup:
	cgroup_cancel_fork(p, args);
bad_fork_put_pidfd:
	if (clone_flags & CLONE_WANT_PIDFD && pidfile) {
		fput(pidfile);
		put_unused_fd((unsigned int)pidfd);
	}
bad_fork_free_pid:
	if (pid != &init_struct_pid)
		free_pid(pid);
bad_fork_cleanup_thread:
	exit_thread(p);
bad_fork_cleanup_io:
	if (p->io_context)
		exit_io_context(p);
bad_fork_cleanup_namespaces:
	exit_task_namespaces(p);
bad_fork_cleanup_mm:
	if (p->mm) {
		if (p->mm->owner == p)
			p->mm->owner = nullptr;
		mmput(p->mm);
	}
bad_fork_cleanup_signal:
	if (!(clone_flags & CLONE_SAME_GROUP))
		free_signal_struct(p->signal);
bad_fork_cleanup_sighand:
	__cleanup_sighand(p->sighand);
bad_fork_cleanup_fs:
	exit_fs(p);
bad_fork_cleanup_files:
	exit_files(p);
bad_fork_cleanup_semundo:
	exit_sem(p);
bad_fork_cleanup_security:
	security_task_free(p);
bad_fork_cleanup_audit:
	audit_free(p);
bad_fork_cleanup_perf:
	perf_event_free_task(p);
bad_fork_sched_cancel_fork:
	sched_cancel_fork(p);
bad_fork_cleanup_policy:
bad_fork_cleanup_delayacct:
	delayacct_tsk_free(p);
bad_fork_cleanup_count:
	dec_rlimit_ucounts(p->real_cred->ucounts, UCOUNT_RLIMIT_NPROC, 1);
	exit_creds(p);
bad_fork_free:
	WRITE_ONCE(p->__state, TASK_DEAD);
	exit_task_stack_account(p);
	put_task_stack(p);
	delayed_free_task(p);
fork_out:
	spin_lock_irq(&cur->sighand->siglock);
	hlist_del_init(&delayed.node);
	spin_unlock_irq(&cur->sighand->siglock);
	return (struct task_struct *)ERR_PTR(retval);
}

static int idle_dummy(void *) { return 0; }

struct task_struct *fork_idle(int cpu)
{
	struct task_struct *task;
	struct kernel_clone_args args = {};

	args.flags = CLONE_SHARE_VM;
	args.fn = idle_dummy;
	args.kthread = 1;
	args.idle = 1;
	task = copy_process(&init_struct_pid, 0, -1, &args);
	if (!IS_ERR(task)) {
		init_task_pid_links(task);
		for (int type = PIDTYPE_PID; type < PIDTYPE_MAX; ++type)
			init_task_pid(task, (enum pid_type)type, &init_struct_pid);
		init_idle(task, cpu);
	}
	return task;
}

struct task_struct *create_io_thread(int (*fn)(void *), void *arg, int node)
{
	struct kernel_clone_args args = {};

	args.flags = CLONE_SHARE_FS | CLONE_SHARE_FILES | CLONE_SHARE_SIGHAND | CLONE_SAME_GROUP |
		     CLONE_SHARE_VM | CLONE_NO_TRACE | CLONE_SHARE_IO;
	args.exit_signal = 0;
	args.fn = fn;
	args.fn_arg = arg;
	args.io_thread = 1;
	args.user_worker = 1;
	return copy_process(nullptr, 0, node, &args);
}

pid_t kernel_clone(struct kernel_clone_args *args)
{
	u64 clone_flags = args->flags;
	struct completion vfork;
	struct pid *pid;
	struct task_struct *p;
	pid_t nr;

	// The descriptor and the parent tid would both be written to one place.
	if ((clone_flags & CLONE_WANT_PIDFD) && (clone_flags & CLONE_STORE_PARENT_TID) &&
	    args->parent_tid == args->pidfd)
		return -EINVAL;

	// No task is traced before tracing is built, so no event is chosen.
	p = copy_process(nullptr, 0, -1, args);
	add_device_randomness(&p, sizeof(p));
	if (IS_ERR(p))
		return (pid_t)PTR_ERR(p);

	pid = get_task_pid(p, PIDTYPE_PID);
	nr = pid_vnr(pid);

	// The caller learns the child's number through its own memory too; a fault there is
	// not the caller's error to hear about.
	if (clone_flags & CLONE_STORE_PARENT_TID)
		(void)copy_to_user(user_ptr<void>(args->parent_tid), &nr, sizeof(nr));

	if (clone_flags & CLONE_VFORK_WAIT) {
		p->vfork_done = &vfork;
		init_completion(&vfork);
		get_task_struct(p);
	}

	wake_up_new_task(p);

	if (clone_flags & CLONE_VFORK_WAIT) {
		cgroup_enter_frozen();
		int killed = wait_for_completion_killable(&vfork);
		cgroup_leave_frozen(false);
		if (killed) {
			task_lock(p);
			p->vfork_done = nullptr;
			task_unlock(p);
		}
		put_task_struct(p);
	}

	put_pid(pid);
	return nr;
}

pid_t kernel_thread(int (*fn)(void *), void *arg, const char *name, unsigned long flags)
{
	struct kernel_clone_args args = {};

	args.flags = ((u64)(u32)flags & ~CLONE_EXIT_SIGNAL_MASK) | CLONE_SHARE_VM | CLONE_NO_TRACE;
	args.exit_signal = (int)(flags & CLONE_EXIT_SIGNAL_MASK);
	args.fn = fn;
	args.fn_arg = arg;
	args.name = name;
	args.kthread = 1;
	return kernel_clone(&args);
}

pid_t user_mode_thread(int (*fn)(void *), void *arg, unsigned long flags)
{
	struct kernel_clone_args args = {};

	args.flags = ((u64)(u32)flags & ~CLONE_EXIT_SIGNAL_MASK) | CLONE_SHARE_VM | CLONE_NO_TRACE;
	args.exit_signal = (int)(flags & CLONE_EXIT_SIGNAL_MASK);
	args.fn = fn;
	args.fn_arg = arg;
	return kernel_clone(&args);
}

} // extern "C"
