// The files that describe one process or thread: "status" (named lines), "stat" (one line of
// 52 fields for process listers), "statm" (seven page counts) and, in thread directories,
// "children".
#include "internal.h"
#include <orvex/bitmap.h>
#include <orvex/cpumask.h>
#include <orvex/cred.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fdtable.h>
#include <orvex/file.h>
#include <orvex/fs_struct.h>
#include <orvex/kthread.h>
#include <orvex/math.h>
#include <orvex/mm_struct.h>
#include <orvex/pid.h>
#include <orvex/pid_namespace.h>
#include <orvex/seq_file.h>
#include <orvex/signal.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/string_helpers.h>
#include <orvex/tty.h>
#include <orvex/user_namespace.h>
#include <orvex/workqueue.h>
#include <orvex/sched/signal.h>
#include <orvex/sched/task.h>
#include <orvex/sched/user.h>
#include "kernel/sched/cputime.h"

namespace {

constexpr const char *const task_state_array[] = {
	"R (running)",	  "S (sleeping)", "D (disk sleep)", "T (stopped)", "t (tracing stop)",
	"X (dead)",	  "Z (zombie)",	  "P (parked)",	    "I (idle)",
};

constexpr unsigned int TASK_REPORT_IDLE = 0x80;
constexpr unsigned int PF_DUMPCORE = 0x00000200;
constexpr unsigned int PF_POSTCOREDUMP = 0x00000008;
constexpr unsigned int SIGNAL_STOP_STOPPED = 0x00000001;
constexpr unsigned int MMF_DISABLE_THP = 24;

unsigned int task_state_index(const struct task_struct *tsk)
{
	unsigned int tsk_state = READ_ONCE(tsk->__state);
	unsigned int state;

	if (tsk_state & (TASK_RTLOCK_WAIT | TASK_FROZEN))
		state = TASK_UNINTERRUPTIBLE;
	else if ((tsk_state & TASK_IDLE) == TASK_IDLE)
		state = TASK_REPORT_IDLE;
	else
		state = (tsk_state | (unsigned int)tsk->exit_state) & 0x7f;
	return state ? 32 - (unsigned int)__builtin_clz(state) : 0;
}

const char *get_task_state(const struct task_struct *tsk)
{
	return task_state_array[task_state_index(tsk)];
}

bool pid_alive(const struct task_struct *p) { return p->thread_pid != nullptr; }

unsigned long mm_counter_sum(struct mm_struct *mm, int member)
{
	long v = atomic_long_read(&mm->rss_stat[member]);
	return v > 0 ? (unsigned long)v : 0;
}

// A pid's number in every namespace from ns's level down to its own.
void put_ns_numbers(struct seq_file *m, struct pid *pid, struct pid_namespace *ns)
{
	if (!pid)
		return;
	for (unsigned int g = ns->level; g <= pid->level; g++)
		seq_put_decimal_ull(m, "\t", (unsigned long long)pid->numbers[g].nr);
}

void task_state(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
		struct task_struct *p)
{
	struct user_namespace *user_ns = seq_user_ns(m);
	if (!user_ns)
		user_ns = &init_user_ns;
	unsigned int max_fds = 0;
	int umask = -1;
	pid_t ppid, tpid = 0, tgid, ngid = 0;

	{
		rcu_read_guard rcu;
		ppid = pid_alive(p) ? __task_pid_nr_ns(p->real_parent, PIDTYPE_TGID, ns) : 0;
		if (p->ptrace & 1) {
			struct task_struct *tracer = p->parent;
			if (tracer)
				tpid = __task_pid_nr_ns(tracer, PIDTYPE_PID, ns);
		}
		tgid = __task_pid_nr_ns(p, PIDTYPE_TGID, ns);
	}
	const struct cred *cred = get_task_cred(p);

	task_lock(p);
	if (p->fs)
		umask = p->fs->umask;
	if (p->files) {
		rcu_read_guard rcu;
		max_fds = files_fdtable(p->files)->max_fds;
	}
	task_unlock(p);

	if (umask >= 0)
		seq_printf(m, "Umask:\t%#04o\n", umask);
	seq_puts(m, "State:\t");
	seq_puts(m, get_task_state(p));
	seq_put_decimal_ull(m, "\nTgid:\t", (unsigned long long)tgid);
	seq_put_decimal_ull(m, "\nNgid:\t", (unsigned long long)ngid);
	seq_put_decimal_ull(m, "\nPid:\t", (unsigned long long)pid_nr_ns(pid, ns));
	seq_put_decimal_ull(m, "\nPPid:\t", (unsigned long long)ppid);
	seq_put_decimal_ull(m, "\nTracerPid:\t", (unsigned long long)tpid);
	seq_put_decimal_ull(m, "\nUid:\t", from_kuid_munged(user_ns, cred->uid));
	seq_put_decimal_ull(m, "\t", from_kuid_munged(user_ns, cred->euid));
	seq_put_decimal_ull(m, "\t", from_kuid_munged(user_ns, cred->suid));
	seq_put_decimal_ull(m, "\t", from_kuid_munged(user_ns, cred->fsuid));
	seq_put_decimal_ull(m, "\nGid:\t", from_kgid_munged(user_ns, cred->gid));
	seq_put_decimal_ull(m, "\t", from_kgid_munged(user_ns, cred->egid));
	seq_put_decimal_ull(m, "\t", from_kgid_munged(user_ns, cred->sgid));
	seq_put_decimal_ull(m, "\t", from_kgid_munged(user_ns, cred->fsgid));
	seq_put_decimal_ull(m, "\nFDSize:\t", max_fds);

	seq_puts(m, "\nGroups:\t");
	const struct group_info *group_info = cred->group_info;
	for (int g = 0; group_info && g < group_info->ngroups; g++)
		seq_put_decimal_ull(m, g ? " " : "", from_kgid_munged(user_ns, group_info->gid[g]));
	put_cred(cred);
	// A blank follows the list, also when it is empty.
	seq_putc(m, ' ');

	seq_puts(m, "\nNStgid:");
	put_ns_numbers(m, p->thread_pid ? p->signal->pids[PIDTYPE_TGID] : nullptr, ns);
	seq_puts(m, "\nNSpid:");
	put_ns_numbers(m, pid, ns);
	seq_puts(m, "\nNSpgid:");
	{
		rcu_read_guard rcu;
		put_ns_numbers(m, pid_alive(p) ? task_pgrp(p) : nullptr, ns);
		seq_puts(m, "\nNSsid:");
		put_ns_numbers(m, pid_alive(p) ? task_session(p) : nullptr, ns);
	}
	seq_putc(m, '\n');
	seq_printf(m, "Kthread:\t%c\n", p->flags & PF_KTHREAD ? '1' : '0');
}

void collect_sigign_sigcatch(struct task_struct *p, sigset_t *sigign, sigset_t *sigcatch)
{
	struct k_sigaction *k = p->sighand->action;
	for (int i = 1; i <= _NSIG; ++i, ++k) {
		unsigned long handler = (unsigned long)k->sa.sa_handler;
		if (handler == 1)
			sigaddset(sigign, i);
		else if (handler)
			sigaddset(sigcatch, i);
	}
}

void task_sig(struct seq_file *m, struct task_struct *p)
{
	unsigned long flags;
	sigset_t pending = {}, shpending = {}, blocked = {}, ignored = {}, caught = {};
	int num_threads = 0;
	unsigned long qsize = 0;
	unsigned long qlim = 0;

	if (__lock_task_sighand(p, &flags)) {
		pending = p->pending.signal;
		shpending = p->signal->shared_pending.signal;
		blocked = p->blocked;
		collect_sigign_sigcatch(p, &ignored, &caught);
		num_threads = p->signal->nr_threads;
		{
			rcu_read_guard rcu;
			const struct cred *cred = __task_cred(p);
			if (cred->ucounts)
				qsize = (unsigned long)atomic_long_read(
					&cred->ucounts->rlimit[UCOUNT_RLIMIT_SIGPENDING]);
		}
		qlim = task_rlimit(p, RLIMIT_SIGPENDING);
		unlock_task_sighand(p, &flags);
	}
	seq_put_decimal_ull(m, "Threads:\t", (unsigned long long)num_threads);
	seq_put_decimal_ull(m, "\nSigQ:\t", qsize);
	seq_put_decimal_ull(m, "/", qlim);
	render_sigset_t(m, "\nSigPnd:\t", &pending);
	render_sigset_t(m, "ShdPnd:\t", &shpending);
	render_sigset_t(m, "SigBlk:\t", &blocked);
	render_sigset_t(m, "SigIgn:\t", &ignored);
	render_sigset_t(m, "SigCgt:\t", &caught);
}

void render_cap_t(struct seq_file *m, const char *header, const kernel_cap_t *a)
{
	seq_puts(m, header);
	seq_put_hex_ll(m, nullptr, a->val, 16);
	seq_putc(m, '\n');
}

void task_cap(struct seq_file *m, struct task_struct *p)
{
	const struct cred *cred;
	kernel_cap_t cap_inheritable, cap_permitted, cap_effective, cap_bset, cap_ambient;
	{
		rcu_read_guard rcu;
		cred = __task_cred(p);
		cap_inheritable = cred->cap_inheritable;
		cap_permitted = cred->cap_permitted;
		cap_effective = cred->cap_effective;
		cap_bset = cred->cap_bset;
		cap_ambient = cred->cap_ambient;
	}
	render_cap_t(m, "CapInh:\t", &cap_inheritable);
	render_cap_t(m, "CapPrm:\t", &cap_permitted);
	render_cap_t(m, "CapEff:\t", &cap_effective);
	render_cap_t(m, "CapBnd:\t", &cap_bset);
	render_cap_t(m, "CapAmb:\t", &cap_ambient);
}

void task_seccomp(struct seq_file *m, struct task_struct *p)
{
	seq_put_decimal_ull(m, "NoNewPrivs:\t", (p->atomic_flags >> PFA_NO_NEW_PRIVS) & 1);
	seq_put_decimal_ull(m, "\nSeccomp:\t", (unsigned long long)p->seccomp.mode);
	seq_put_decimal_ull(m, "\nSeccomp_filters:\t",
			    (unsigned long long)atomic_read(&p->seccomp.filter_count));
	// The processor's speculation controls are not reported yet: the architecture answers
	// that it cannot tell.
	seq_puts(m, "\nSpeculation_Store_Bypass:\tunknown");
	seq_puts(m, "\nSpeculationIndirectBranch:\tunsupported\n");
}

void task_cpus_allowed(struct seq_file *m, struct task_struct *task)
{
	char *buf = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	if (!buf)
		return;
	// The printed masks end with their own newline.
	bitmap_print_to_pagebuf(false, buf, cpumask_bits(task->cpus_ptr), (int)nr_cpu_ids);
	seq_puts(m, "Cpus_allowed:\t");
	seq_puts(m, buf);
	bitmap_print_to_pagebuf(true, buf, cpumask_bits(task->cpus_ptr), (int)nr_cpu_ids);
	seq_puts(m, "Cpus_allowed_list:\t");
	seq_puts(m, buf);
	kfree(buf);
}

void task_context_switch_counts(struct seq_file *m, struct task_struct *p)
{
	seq_put_decimal_ull(m, "voluntary_ctxt_switches:\t", p->nvcsw);
	seq_put_decimal_ull(m, "\nnonvoluntary_ctxt_switches:\t", p->nivcsw);
	seq_putc(m, '\n');
}

void task_core_dumping(struct seq_file *m, struct task_struct *task)
{
	seq_put_decimal_ull(m, "CoreDumping:\t", task->signal->core_state ? 1 : 0);
	seq_putc(m, '\n');
}

void task_thp_status(struct seq_file *m, struct mm_struct *mm)
{
	bool thp_enabled = !((mm->flags >> MMF_DISABLE_THP) & 1);
	seq_printf(m, "THP_enabled:\t%d\n", thp_enabled);
}

void task_untag_mask(struct seq_file *m, struct mm_struct *)
{
	seq_printf(m, "untag_mask:\t%#lx\n", ~0UL);
}

} // namespace

extern "C" {

void proc_task_name(struct seq_file *m, struct task_struct *p, bool escape)
{
	char tcomm[64];

	if (p->flags & PF_WQ_WORKER)
		wq_worker_comm(tcomm, sizeof(tcomm), p);
	else if (p->flags & PF_KTHREAD)
		get_kthread_comm(tcomm, sizeof(tcomm), p);
	else {
		task_lock(p);
		strscpy(tcomm, p->comm, sizeof(p->comm));
		task_unlock(p);
	}
	if (escape) {
		seq_escape_mem(m, tcomm, strlen(tcomm), ESCAPE_SPACE | ESCAPE_SPECIAL, "\n\\");
	} else {
		seq_printf(m, "%.64s", tcomm);
	}
}

void render_sigset_t(struct seq_file *m, const char *header, const sigset_t *set)
{
	seq_puts(m, header);
	for (int i = 64 - 4; i >= 0; i -= 4) {
		unsigned int x = (unsigned int)(set->sig[0] >> i) & 0xf;
		seq_putc(m, (char)(x < 10 ? '0' + x : 'a' + x - 10));
	}
	seq_putc(m, '\n');
}

unsigned long task_vsize(struct mm_struct *mm) { return PAGE_SIZE * mm->total_vm; }

unsigned long task_statm(struct mm_struct *mm, unsigned long *shared, unsigned long *text,
			 unsigned long *data, unsigned long *resident)
{
	*shared = mm_counter_sum(mm, MM_FILEPAGES) + mm_counter_sum(mm, MM_SHMEMPAGES);
	*text = (round_up(mm->end_code, PAGE_SIZE) - (mm->start_code & PAGE_MASK)) >> PAGE_SHIFT;
	*data = mm->data_vm + mm->stack_vm;
	*resident = *shared + mm_counter_sum(mm, MM_ANONPAGES);
	return mm->total_vm;
}

void task_mem(struct seq_file *m, struct mm_struct *mm)
{
	unsigned long text, lib, swap, anon, file, shmem;
	unsigned long hiwater_vm, total_vm, hiwater_rss, total_rss;

	anon = mm_counter_sum(mm, MM_ANONPAGES);
	file = mm_counter_sum(mm, MM_FILEPAGES);
	shmem = mm_counter_sum(mm, MM_SHMEMPAGES);
	hiwater_vm = total_vm = mm->total_vm;
	if (hiwater_vm < mm->hiwater_vm)
		hiwater_vm = mm->hiwater_vm;
	hiwater_rss = total_rss = anon + file + shmem;
	if (hiwater_rss < mm->hiwater_rss)
		hiwater_rss = mm->hiwater_rss;

	text = round_up(mm->end_code, PAGE_SIZE) - (mm->start_code & PAGE_MASK);
	if (text > mm->exec_vm << PAGE_SHIFT)
		text = mm->exec_vm << PAGE_SHIFT;
	lib = (mm->exec_vm << PAGE_SHIFT) - text;
	swap = mm_counter_sum(mm, MM_SWAPENTS);

	auto kb = [&](const char *header, unsigned long long pages_kb) {
		seq_put_decimal_ull_width(m, header, pages_kb, 8);
	};
	kb("VmPeak:\t", hiwater_vm << (PAGE_SHIFT - 10));
	kb(" kB\nVmSize:\t", total_vm << (PAGE_SHIFT - 10));
	kb(" kB\nVmLck:\t", mm->locked_vm << (PAGE_SHIFT - 10));
	kb(" kB\nVmPin:\t", mm->pinned_vm << (PAGE_SHIFT - 10));
	kb(" kB\nVmHWM:\t", hiwater_rss << (PAGE_SHIFT - 10));
	kb(" kB\nVmRSS:\t", total_rss << (PAGE_SHIFT - 10));
	kb(" kB\nRssAnon:\t", anon << (PAGE_SHIFT - 10));
	kb(" kB\nRssFile:\t", file << (PAGE_SHIFT - 10));
	kb(" kB\nRssShmem:\t", shmem << (PAGE_SHIFT - 10));
	kb(" kB\nVmData:\t", mm->data_vm << (PAGE_SHIFT - 10));
	kb(" kB\nVmStk:\t", mm->stack_vm << (PAGE_SHIFT - 10));
	kb(" kB\nVmExe:\t", text >> 10);
	kb(" kB\nVmLib:\t", lib >> 10);
	kb(" kB\nVmPTE:\t", (unsigned long long)atomic_long_read(&mm->pgtables_bytes) >> 10);
	kb(" kB\nVmSwap:\t", swap << (PAGE_SHIFT - 10));
	seq_puts(m, " kB\n");
}

int proc_pid_status(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
		    struct task_struct *task)
{
	struct mm_struct *mm = get_task_mm(task);

	seq_puts(m, "Name:\t");
	proc_task_name(m, task, true);
	seq_putc(m, '\n');
	task_state(m, ns, pid, task);
	if (mm) {
		task_mem(m, mm);
		task_core_dumping(m, task);
		task_thp_status(m, mm);
		task_untag_mask(m, mm);
		mmput(mm);
	}
	task_sig(m, task);
	task_cap(m, task);
	task_seccomp(m, task);
	task_cpus_allowed(m, task);
	task_context_switch_counts(m, task);
	return 0;
}

} // extern "C"

namespace {

constexpr u64 NSEC_PER_TICK_USER = 10000000; // 100 ticks per second

unsigned long long nsec_to_clock_t(u64 ns) { return ns / NSEC_PER_TICK_USER; }

int do_task_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
		 struct task_struct *task, bool whole)
{
	unsigned long vsize = 0, eip = 0, esp = 0, wchan = 0;
	int priority, nice, tty_pgrp = -1, tty_nr = 0;
	sigset_t sigign = {}, sigcatch = {};
	char state;
	pid_t ppid = 0, pgid = -1, sid = -1;
	int num_threads = 0;
	bool permitted;
	struct mm_struct *mm;
	unsigned long long start_time;
	unsigned long cmin_flt, cmaj_flt, min_flt, maj_flt;
	u64 cutime, cstime, cgtime, utime, stime, gtime;
	unsigned long rsslim = 0;
	unsigned long flags;
	int exit_code = task->exit_code;

	state = *get_task_state(task);
	permitted = ptrace_may_access(task, PROC_ACCESS_READ_QUIET);
	mm = get_task_mm(task);
	if (mm) {
		vsize = task_vsize(mm);
		// Registers are shown only for a task that stopped running user code for good.
		if (permitted && (task->flags & (PF_EXITING | PF_DUMPCORE | PF_POSTCOREDUMP))) {
			eip = 0;
			esp = 0;
		}
	}

	cutime = cstime = cgtime = 0;
	min_flt = maj_flt = gtime = 0;
	cmin_flt = cmaj_flt = 0;
	if (__lock_task_sighand(task, &flags)) {
		struct signal_struct *sig = task->signal;

		if (sig->tty) {
			struct pid *pgrp = tty_get_pgrp(sig->tty);
			tty_pgrp = pid_nr_ns(pgrp, ns);
			put_pid(pgrp);
			dev_t dev = tty_devnum(sig->tty);
			unsigned int major = MAJOR(dev), minor = MINOR(dev);
			tty_nr = (int)((minor & 0xff) | (major << 8) | ((minor & ~0xffU) << 12));
		}
		num_threads = sig->nr_threads;
		collect_sigign_sigcatch(task, &sigign, &sigcatch);
		rsslim = READ_ONCE(sig->rlim[RLIMIT_RESIDENT_SET].rlim_cur);
		if (whole && (sig->flags & (SIGNAL_GROUP_EXIT | SIGNAL_STOP_STOPPED)))
			exit_code = sig->group_exit_code;
		sid = __task_pid_nr_ns(task, PIDTYPE_SID, ns);
		pgid = __task_pid_nr_ns(task, PIDTYPE_PGID, ns);
		ppid = __task_pid_nr_ns(task->real_parent, PIDTYPE_TGID, ns);
		unlock_task_sighand(task, &flags);
	}

	if (permitted && (!whole || num_threads < 2))
		wchan = READ_ONCE(task->__state) ? 1 : 0;

	{
		struct signal_struct *sig = task->signal;
		spin_lock_irq(&sig->stats_lock);
		cmin_flt = sig->cmin_flt;
		cmaj_flt = sig->cmaj_flt;
		cutime = sig->cutime;
		cstime = sig->cstime;
		cgtime = sig->cgtime;
		if (whole) {
			min_flt = sig->min_flt;
			maj_flt = sig->maj_flt;
			gtime = 0;
		}
		spin_unlock_irq(&sig->stats_lock);
		if (whole) {
			rcu_read_guard rcu;
			struct task_struct *t;
			list_for_each_entry(t, &sig->thread_head, thread_node) {
				min_flt += READ_ONCE(t->min_flt);
				maj_flt += READ_ONCE(t->maj_flt);
				gtime += READ_ONCE(t->gtime);
			}
		}
	}
	if (whole) {
		thread_group_cputime_adjusted(task, &utime, &stime);
	} else {
		task_cputime_adjusted(task, &utime, &stime);
		min_flt = task->min_flt;
		maj_flt = task->maj_flt;
		gtime = task->gtime;
	}

	priority = task->prio - 100;
	nice = task->static_prio - 120;
	start_time = nsec_to_clock_t(task->start_boottime);

	seq_put_decimal_ull(m, "", (unsigned long long)pid_nr_ns(pid, ns));
	seq_puts(m, " (");
	proc_task_name(m, task, false);
	seq_puts(m, ") ");
	seq_putc(m, state);
	seq_put_decimal_ll(m, " ", ppid);
	seq_put_decimal_ll(m, " ", pgid);
	seq_put_decimal_ll(m, " ", sid);
	seq_put_decimal_ll(m, " ", tty_nr);
	seq_put_decimal_ll(m, " ", tty_pgrp);
	seq_put_decimal_ull(m, " ", task->flags);
	seq_put_decimal_ull(m, " ", min_flt);
	seq_put_decimal_ull(m, " ", cmin_flt);
	seq_put_decimal_ull(m, " ", maj_flt);
	seq_put_decimal_ull(m, " ", cmaj_flt);
	seq_put_decimal_ull(m, " ", nsec_to_clock_t(utime));
	seq_put_decimal_ull(m, " ", nsec_to_clock_t(stime));
	seq_put_decimal_ll(m, " ", (long long)nsec_to_clock_t(cutime));
	seq_put_decimal_ll(m, " ", (long long)nsec_to_clock_t(cstime));
	seq_put_decimal_ll(m, " ", priority);
	seq_put_decimal_ll(m, " ", nice);
	seq_put_decimal_ll(m, " ", num_threads);
	seq_put_decimal_ull(m, " ", 0);
	seq_put_decimal_ull(m, " ", start_time);
	seq_put_decimal_ull(m, " ", vsize);
	seq_put_decimal_ull(m, " ", mm ? mm_counter_sum(mm, MM_FILEPAGES) + mm_counter_sum(mm, MM_ANONPAGES) +
					 mm_counter_sum(mm, MM_SHMEMPAGES)
				   : 0);
	seq_put_decimal_ull(m, " ", rsslim);
	seq_put_decimal_ull(m, " ", mm ? (permitted ? mm->start_code : 1) : 0);
	seq_put_decimal_ull(m, " ", mm ? (permitted ? mm->end_code : 1) : 0);
	seq_put_decimal_ull(m, " ", (permitted && mm) ? mm->start_stack : 0);
	seq_put_decimal_ull(m, " ", esp);
	seq_put_decimal_ull(m, " ", eip);
	// The bitmaps are shown as decimals of their first word, cut to 31 bits.
	seq_put_decimal_ull(m, " ", task->pending.signal.sig[0] & 0x7fffffffUL);
	seq_put_decimal_ull(m, " ", task->blocked.sig[0] & 0x7fffffffUL);
	seq_put_decimal_ull(m, " ", sigign.sig[0] & 0x7fffffffUL);
	seq_put_decimal_ull(m, " ", sigcatch.sig[0] & 0x7fffffffUL);
	seq_put_decimal_ull(m, " ", wchan);
	seq_put_decimal_ull(m, " ", 0);
	seq_put_decimal_ull(m, " ", 0);
	seq_put_decimal_ll(m, " ", task->exit_signal);
	seq_put_decimal_ll(m, " ", task_cpu(task));
	seq_put_decimal_ull(m, " ", task->rt_priority);
	seq_put_decimal_ull(m, " ", task->policy);
	seq_put_decimal_ull(m, " ", 0); // no delay accounting records yet
	seq_put_decimal_ull(m, " ", nsec_to_clock_t(gtime));
	seq_put_decimal_ll(m, " ", (long long)nsec_to_clock_t(cgtime));

	if (mm && permitted) {
		seq_put_decimal_ull(m, " ", mm->start_data);
		seq_put_decimal_ull(m, " ", mm->end_data);
		seq_put_decimal_ull(m, " ", mm->start_brk);
		seq_put_decimal_ull(m, " ", mm->arg_start);
		seq_put_decimal_ull(m, " ", mm->arg_end);
		seq_put_decimal_ull(m, " ", mm->env_start);
		seq_put_decimal_ull(m, " ", mm->env_end);
	} else {
		seq_puts(m, " 0 0 0 0 0 0 0");
	}
	if (permitted)
		seq_put_decimal_ll(m, " ", exit_code);
	else
		seq_puts(m, " 0");
	seq_putc(m, '\n');
	if (mm)
		mmput(mm);
	return 0;
}

} // namespace

extern "C" {

int proc_tgid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
		   struct task_struct *task)
{
	return do_task_stat(m, ns, pid, task, true);
}

int proc_tid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
		  struct task_struct *task)
{
	return do_task_stat(m, ns, pid, task, false);
}

int proc_pid_statm(struct seq_file *m, struct pid_namespace *, struct pid *,
		   struct task_struct *task)
{
	struct mm_struct *mm = get_task_mm(task);

	if (!mm) {
		seq_write(m, "0 0 0 0 0 0 0\n", 14);
		return 0;
	}
	unsigned long size, resident, shared, text, data;
	size = task_statm(mm, &shared, &text, &data, &resident);
	mmput(mm);
	seq_put_decimal_ull(m, "", size);
	seq_put_decimal_ull(m, " ", resident);
	seq_put_decimal_ull(m, " ", shared);
	seq_put_decimal_ull(m, " ", text);
	seq_put_decimal_ull(m, " ", 0);
	seq_put_decimal_ull(m, " ", data);
	seq_put_decimal_ull(m, " ", 0);
	seq_putc(m, '\n');
	return 0;
}

} // extern "C"

// ---- children ----

namespace {

struct pid *get_children_pid(struct inode *inode, struct pid *pid_prev, loff_t pos)
{
	struct task_struct *start, *task;
	struct pid *pid = nullptr;

	read_lock(&tasklist_lock);
	start = pid_task(PROC_I(inode)->pid, PIDTYPE_PID);
	if (!start)
		goto out;
	// The previous child still ours and listed: its next sibling.
	if (pid_prev) {
		task = pid_task(pid_prev, PIDTYPE_PID);
		if (task && task->real_parent == start && !list_empty(&task->sibling)) {
			if (list_is_last(&task->sibling, &start->children))
				goto out;
			task = list_first_entry(&task->sibling, struct task_struct, sibling);
			pid = get_pid(task->thread_pid);
			goto out;
		}
	}
	list_for_each_entry(task, &start->children, sibling) {
		if (pos-- == 0) {
			pid = get_pid(task->thread_pid);
			break;
		}
	}
out:
	read_unlock(&tasklist_lock);
	return pid;
}

void *children_seq_start(struct seq_file *seq, loff_t *pos)
{
	return get_children_pid(file_inode(seq->file), nullptr, *pos);
}

void *children_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	struct pid *pid = get_children_pid(file_inode(seq->file), (struct pid *)v, *pos + 1);
	put_pid((struct pid *)v);
	++*pos;
	return pid;
}

void children_seq_stop(struct seq_file *, void *v) { put_pid((struct pid *)v); }

int children_seq_show(struct seq_file *seq, void *v)
{
	struct inode *inode = file_inode(seq->file);
	seq_printf(seq, "%d ", pid_nr_ns((struct pid *)v, proc_sb_info(inode->i_sb)->pid_ns));
	return 0;
}

constexpr struct seq_operations children_seq_ops = {
	.start = children_seq_start,
	.stop = children_seq_stop,
	.next = children_seq_next,
	.show = children_seq_show,
};

int children_seq_open(struct inode *, struct file *file)
{
	return seq_open(file, &children_seq_ops);
}

} // namespace

extern "C" {

constexpr struct file_operations proc_tid_children_operations = [] {
	struct file_operations o = {};
	o.open = children_seq_open;
	o.read = seq_read;
	o.llseek = seq_lseek;
	o.release = seq_release;
	return o;
}();

} // extern "C"
