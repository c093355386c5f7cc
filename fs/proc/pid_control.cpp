// The small control and information files of the per-process directories: the name, the
// out-of-memory controls, the core-dump filter, I/O accounting, the kernel-side views of
// what a task does, personality, limits, the login identity, the timer slack, the
// time-namespace offsets, the user-namespace map files and the merging counters. Each finds
// its task again through the pid of its inode, checks access, and prints a few fields or
// hands the request to the subsystem that owns the value.
#define pr_fmt(fmt) "proc: " fmt
#include "internal.h"
#include "../namei.h"
#include <orvex/audit.h>
#include <orvex/binfmts.h>
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/kallsyms.h>
#include <orvex/kstrtox.h>
#include <orvex/libfs.h>
#include <orvex/mm.h>
#include <orvex/mm_struct.h>
#include <orvex/mutex.h>
#include <orvex/oom.h>
#include <orvex/pid.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/rwsem.h>
#include <orvex/security.h>
#include <orvex/seq_file.h>
#include <orvex/signal.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/stacktrace.h>
#include <orvex/string.h>
#include <orvex/string_helpers.h>
#include <orvex/syscall_info.h>
#include <orvex/time_namespace.h>
#include <orvex/uaccess.h>
#include <orvex/user_namespace.h>
#include <orvex/resource.h>
#include <orvex/sched/debug.h>
#include <orvex/sched/signal.h>
#include <orvex/sched/task.h>

extern "C" long ksm_process_profit(struct mm_struct *mm);
extern "C" long total_swap_pages;

namespace {

constexpr size_t TASK_COMM_LEN = sizeof(((struct task_struct *)nullptr)->comm);
constexpr size_t TMPBUFLEN_LOGIN = 11; // an unsigned 32-bit number and a NUL

bool same_thread_group(const struct task_struct *a, const struct task_struct *b)
{
	return a->signal == b->signal;
}

struct task_ref {
	struct task_struct *task;
	explicit task_ref(const struct inode *inode) : task(get_proc_task(inode)) {}
	~task_ref()
	{
		if (task)
			put_task_struct(task);
	}
	task_ref(const task_ref &) = delete;
	task_ref &operator=(const task_ref &) = delete;
};

// Copies at most len - 1 bytes of a numeric control file's text into buf (zeroed), strips
// blanks and newlines around it and parses it in base 0.
int parse_small_int(const char *ubuf, size_t count, char *buf, size_t len, int *val)
{
	memset(buf, 0, len);
	if (count > len - 1)
		count = len - 1;
	if (copy_from_user(buf, ubuf, count))
		return -EFAULT;
	return kstrtoint(strim(buf), 0, val);
}

// ---- comm ----

int comm_show(struct seq_file *m, void *)
{
	struct inode *inode = (struct inode *)m->private_;
	task_ref t(inode);
	if (!t.task)
		return -ESRCH;
	proc_task_name(m, t.task, false);
	seq_putc(m, '\n');
	return 0;
}

int comm_open(struct inode *inode, struct file *filp)
{
	return single_open(filp, comm_show, inode);
}

ssize_t comm_write(struct file *file, const char *buf, size_t count, loff_t *)
{
	char buffer[TASK_COMM_LEN] = {};
	const size_t len = count < sizeof(buffer) - 1 ? count : sizeof(buffer) - 1;

	if (copy_from_user(buffer, buf, len))
		return -EFAULT;
	task_ref t(file_inode(file));
	if (!t.task)
		return -ESRCH;
	// A process names its own threads only.
	if (t.task->signal != get_current()->signal)
		return -EINVAL;
	__set_task_comm(t.task, buffer, false);
	return (ssize_t)count;
}

// ---- Out-of-memory controls ----

DEFINE_MUTEX(oom_adj_mutex);
bool oom_adj_warned;

int __set_oom_adj(struct file *file, int oom_adj, bool legacy)
{
	struct mm_struct *mm = nullptr;
	task_ref t(file_inode(file));
	struct task_struct *task = t.task;

	if (!task)
		return -ESRCH;
	mutex_lock(&oom_adj_mutex);
	if (legacy) {
		if (oom_adj < task->signal->oom_score_adj && !capable(CAP_SYS_RESOURCE)) {
			mutex_unlock(&oom_adj_mutex);
			return -EACCES;
		}
		if (!oom_adj_warned) {
			oom_adj_warned = true;
			pr_warn("%s (%d): /proc/%d/oom_adj is deprecated, please use /proc/%d/oom_score_adj instead.\n",
				get_current()->comm, get_current()->pid, task->pid, task->pid);
		}
	} else if ((short)oom_adj < task->signal->oom_score_adj_min && !capable(CAP_SYS_RESOURCE)) {
		mutex_unlock(&oom_adj_mutex);
		return -EACCES;
	}

	// A group sharing its memory with other processes moves them too: they would be freed
	// together.
	if (!task->vfork_done) {
		struct task_struct *p = find_lock_task_mm(task);
		if (p) {
			if (test_bit(MMF_MULTIPROCESS, &p->mm->flags)) {
				mm = p->mm;
				mmgrab(mm);
			}
			task_unlock(p);
		}
	}

	const bool set_min = !legacy && has_capability_noaudit(get_current(), CAP_SYS_RESOURCE);
	task->signal->oom_score_adj = (short)oom_adj;
	if (set_min)
		task->signal->oom_score_adj_min = (short)oom_adj;

	if (mm) {
		rcu_read_guard rcu;
		struct task_struct *p;
		list_for_each_entry(p, &init_task.tasks, tasks) {
			if (same_thread_group(task, p))
				continue;
			if ((p->flags & PF_KTHREAD) || is_global_init(p))
				continue;
			task_lock(p);
			if (!p->vfork_done && process_shares_mm(p, mm)) {
				p->signal->oom_score_adj = (short)oom_adj;
				if (set_min)
					p->signal->oom_score_adj_min = (short)oom_adj;
			}
			task_unlock(p);
		}
	}
	mutex_unlock(&oom_adj_mutex);
	if (mm)
		mmdrop(mm);
	return 0;
}

ssize_t oom_adj_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
	char buffer[12 + 1];
	int oom_adj;

	{
		task_ref t(file_inode(file));
		if (!t.task)
			return -ESRCH;
		const int adj = t.task->signal->oom_score_adj;
		if (adj == OOM_SCORE_ADJ_MAX)
			oom_adj = OOM_ADJUST_MAX;
		else
			oom_adj = adj * -OOM_DISABLE / OOM_SCORE_ADJ_MAX;
		if (oom_adj > OOM_ADJUST_MAX)
			oom_adj = OOM_ADJUST_MAX;
	}
	const int len = snprintf(buffer, sizeof(buffer), "%d\n", oom_adj);
	return simple_read_from_buffer(buf, count, ppos, buffer, (size_t)len);
}

ssize_t oom_adj_write(struct file *file, const char *buf, size_t count, loff_t *)
{
	char buffer[12 + 1];
	int oom_adj;

	int err = parse_small_int(buf, count, buffer, sizeof(buffer), &oom_adj);
	if (err)
		return err;
	if ((oom_adj < OOM_ADJUST_MIN || oom_adj > OOM_ADJUST_MAX) && oom_adj != OOM_DISABLE)
		return -EINVAL;
	// The legacy scale maps onto the current one: its top is the top, the rest is linear.
	if (oom_adj == OOM_ADJUST_MAX)
		oom_adj = OOM_SCORE_ADJ_MAX;
	else
		oom_adj = oom_adj * OOM_SCORE_ADJ_MAX / -OOM_DISABLE;
	err = __set_oom_adj(file, oom_adj, true);
	return err ? err : (ssize_t)count;
}

ssize_t oom_score_adj_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
	char buffer[12 + 1];
	short adj;

	{
		task_ref t(file_inode(file));
		if (!t.task)
			return -ESRCH;
		adj = t.task->signal->oom_score_adj;
	}
	const int len = snprintf(buffer, sizeof(buffer), "%hd\n", adj);
	return simple_read_from_buffer(buf, count, ppos, buffer, (size_t)len);
}

ssize_t oom_score_adj_write(struct file *file, const char *buf, size_t count, loff_t *)
{
	char buffer[12 + 1];
	int adj;

	int err = parse_small_int(buf, count, buffer, sizeof(buffer), &adj);
	if (err)
		return err;
	// The value is kept in 16 bits: anything up to their top is accepted.
	if (adj < OOM_SCORE_ADJ_MIN || adj > 32767)
		return -EINVAL;
	err = __set_oom_adj(file, adj, false);
	return err ? err : (ssize_t)count;
}

// ---- Core-dump filter ----

constexpr unsigned int DUMP_FILTER_SHIFT = 2;
constexpr unsigned int DUMP_FILTER_BITS = 9;

ssize_t proc_coredump_filter_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
	char buffer[sizeof("00000000\n")];
	unsigned long filter;

	{
		task_ref t(file_inode(file));
		if (!t.task)
			return -ESRCH;
		struct mm_struct *mm = get_task_mm(t.task);
		if (!mm)
			return 0;
		filter = (READ_ONCE(mm->flags) >> DUMP_FILTER_SHIFT) & ((1UL << DUMP_FILTER_BITS) - 1);
		mmput(mm);
	}
	const int len = snprintf(buffer, sizeof(buffer), "%08lx\n", filter);
	return simple_read_from_buffer(buf, count, ppos, buffer, (size_t)len);
}

ssize_t proc_coredump_filter_write(struct file *file, const char *buf, size_t count, loff_t *)
{
	unsigned int val;

	int ret = kstrtouint_from_user(buf, count, 0, &val);
	if (ret < 0)
		return ret;
	task_ref t(file_inode(file));
	if (!t.task)
		return -ESRCH;
	struct mm_struct *mm = get_task_mm(t.task);
	if (!mm)
		return -ESRCH;
	for (unsigned int i = 0; i < DUMP_FILTER_BITS; i++) {
		if (val & (1U << i))
			set_bit(i + DUMP_FILTER_SHIFT, &mm->flags);
		else
			clear_bit(i + DUMP_FILTER_SHIFT, &mm->flags);
	}
	mmput(mm);
	return (ssize_t)count;
}

// ---- I/O accounting ----

int do_io_accounting(struct task_struct *task, struct seq_file *m, bool whole)
{
	struct task_io_accounting acct;

	int result = down_read_killable(&task->signal->exec_update_lock);
	if (result)
		return result;
	if (!ptrace_may_access(task, PROC_ACCESS_READ)) {
		result = -EACCES;
		goto out_unlock;
	}
	if (whole) {
		struct signal_struct *sig = task->signal;
		unsigned long flags;
		spin_lock_irqsave(&sig->stats_lock, flags);
		acct = sig->ioac;
		{
			rcu_read_guard rcu;
			struct task_struct *t;
			list_for_each_entry(t, &sig->thread_head, thread_node)
				task_io_accounting_add(&acct, &t->ioac);
		}
		spin_unlock_irqrestore(&sig->stats_lock, flags);
	} else {
		acct = task->ioac;
	}
	seq_printf(m,
		   "rchar: %llu\nwchar: %llu\nsyscr: %llu\nsyscw: %llu\nread_bytes: %llu\n"
		   "write_bytes: %llu\ncancelled_write_bytes: %llu\n",
		   (unsigned long long)acct.rchar, (unsigned long long)acct.wchar,
		   (unsigned long long)acct.syscr, (unsigned long long)acct.syscw,
		   // No block-layer accounting counts storage traffic per task.
		   0ULL, 0ULL, 0ULL);
	result = 0;
out_unlock:
	up_read(&task->signal->exec_update_lock);
	return result;
}

// ---- Limits ----

// The unit of each limit; the display names are the limits' own (rlimit_names).
constexpr const char *lnames_unit[RLIM_NLIMITS] = {
	"seconds", "bytes", "bytes", "bytes",	"bytes", "bytes",   "processes", "files",
	"bytes",   "bytes", "locks", "signals", "bytes", nullptr, nullptr,     "us",
};

static_assert(RLIM_NLIMITS == 16);

// ---- Login identity ----

ssize_t proc_loginuid_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
	char tmpbuf[TMPBUFLEN_LOGIN];
	kuid_t loginuid;

	{
		task_ref t(file_inode(file));
		if (!t.task)
			return -ESRCH;
		loginuid.val = READ_ONCE(t.task->loginuid);
	}
	const int len = snprintf(tmpbuf, sizeof(tmpbuf), "%u",
				 from_kuid(file->f_cred->user_ns, loginuid));
	return simple_read_from_buffer(buf, count, ppos, tmpbuf, (size_t)len);
}

ssize_t proc_loginuid_write(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
	struct inode *inode = file_inode(file);
	unsigned int loginuid;

	// Kernel threads have no login; a task sets its own only.
	if (get_current()->flags & PF_KTHREAD)
		return -EPERM;
	{
		rcu_read_guard rcu;
		if (pid_task(PROC_I(inode)->pid, PIDTYPE_PID) != get_current())
			return -EPERM;
	}
	if (*ppos != 0)
		return -EINVAL;
	int rv = kstrtouint_from_user(buf, count, 10, &loginuid);
	if (rv < 0)
		return rv;
	kuid_t kloginuid = { INVALID_UID_VAL };
	if (loginuid != INVALID_UID_VAL) {
		kloginuid = make_kuid(file->f_cred->user_ns, loginuid);
		if (!uid_valid(kloginuid))
			return -EINVAL;
	}
	rv = audit_set_loginuid(kloginuid);
	if (rv < 0)
		return rv;
	return (ssize_t)count;
}

ssize_t proc_sessionid_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
	char tmpbuf[TMPBUFLEN_LOGIN];
	unsigned int sessionid;

	{
		task_ref t(file_inode(file));
		if (!t.task)
			return -ESRCH;
		sessionid = READ_ONCE(t.task->sessionid);
	}
	const int len = snprintf(tmpbuf, sizeof(tmpbuf), "%u", sessionid);
	return simple_read_from_buffer(buf, count, ppos, tmpbuf, (size_t)len);
}

// ---- Scheduler statistics ----

int sched_show(struct seq_file *m, void *)
{
	struct inode *inode = (struct inode *)m->private_;
	struct pid_namespace *ns = proc_sb_info(inode->i_sb)->pid_ns;
	task_ref t(inode);
	if (!t.task)
		return -ESRCH;
	proc_sched_show_task(t.task, ns, m);
	return 0;
}

int sched_open(struct inode *inode, struct file *filp)
{
	return single_open(filp, sched_show, inode);
}

ssize_t sched_write(struct file *file, const char *, size_t count, loff_t *)
{
	task_ref t(file_inode(file));
	if (!t.task)
		return -ESRCH;
	proc_sched_set_task(t.task);
	return (ssize_t)count;
}

// ---- Timer slack ----

// Another task's slack is read and set only with the right to change its scheduling.
int timerslack_may_access(struct task_struct *p, bool set)
{
	if (p == get_current())
		return 0;
	const struct cred *tcred = get_task_cred(p);
	const bool allowed = ns_capable(tcred->user_ns, CAP_SYS_NICE);
	put_cred(tcred);
	if (!allowed)
		return -EPERM;
	return set ? security_task_setscheduler(p) : security_task_getscheduler(p);
}

int timerslack_ns_show(struct seq_file *m, void *)
{
	struct inode *inode = (struct inode *)m->private_;
	task_ref t(inode);
	if (!t.task)
		return -ESRCH;
	int err = timerslack_may_access(t.task, false);
	if (err)
		return err;
	task_lock(t.task);
	seq_printf(m, "%llu\n", (unsigned long long)t.task->timer_slack_ns);
	task_unlock(t.task);
	return 0;
}

int timerslack_ns_open(struct inode *inode, struct file *filp)
{
	return single_open(filp, timerslack_ns_show, inode);
}

ssize_t timerslack_ns_write(struct file *file, const char *buf, size_t count, loff_t *)
{
	unsigned long long slack_ns;

	int err = kstrtoull_from_user(buf, count, 10, &slack_ns);
	if (err < 0)
		return err;
	task_ref t(file_inode(file));
	struct task_struct *p = t.task;
	if (!p)
		return -ESRCH;
	err = timerslack_may_access(p, true);
	if (err)
		return err;
	task_lock(p);
	// Real-time and deadline tasks get no slack whatever is asked.
	if (p->policy == SCHED_FIFO || p->policy == SCHED_RR || p->policy == SCHED_DEADLINE)
		slack_ns = 0;
	else if (slack_ns == 0)
		slack_ns = p->default_timer_slack_ns;
	p->timer_slack_ns = slack_ns;
	task_unlock(p);
	return (ssize_t)count;
}

// ---- Time-namespace offsets ----

int timens_offsets_show(struct seq_file *m, void *)
{
	struct inode *inode = (struct inode *)m->private_;
	task_ref t(inode);
	if (!t.task)
		return -ESRCH;
	proc_timens_show_offsets(t.task, m);
	return 0;
}

int timens_offsets_open(struct inode *inode, struct file *filp)
{
	return single_open(filp, timens_offsets_show, inode);
}

constexpr int CLOCK_MONOTONIC_ID = 1;
constexpr int CLOCK_BOOTTIME_ID = 7;

// One "clock seconds nanoseconds" line; -EINVAL when it does not parse.
int parse_timens_line(const char *line, struct proc_timens_offset *off)
{
	char clock[10];
	long long secs;
	unsigned long nsecs;

	if (sscanf(line, "%9s %lld %lu", clock, &secs, &nsecs) != 3)
		return -EINVAL;
	if (nsecs >= 1000000000UL)
		return -EINVAL;
	if (!strcmp(clock, "monotonic") || !strcmp(clock, "1"))
		off->clockid = CLOCK_MONOTONIC_ID;
	else if (!strcmp(clock, "boottime") || !strcmp(clock, "7"))
		off->clockid = CLOCK_BOOTTIME_ID;
	else
		return -EINVAL;
	off->val.tv_sec = secs;
	off->val.tv_nsec = (long)nsecs;
	return 0;
}

ssize_t timens_offsets_write(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
	struct proc_timens_offset offsets[2];
	int noffsets = 0;

	if (*ppos != 0 || count >= PAGE_SIZE)
		return -EINVAL;
	char *kbuf = (char *)memdup_user_nul(buf, count);
	if (IS_ERR(kbuf))
		return PTR_ERR(kbuf);

	ssize_t ret = 0;
	char *pos = kbuf;
	for (int i = 0; i < 2; i++) {
		char *next_line = strchr(pos, '\n');
		if (next_line) {
			*next_line = '\0';
			next_line++;
			if (*next_line == '\0')
				next_line = nullptr;
		}
		ret = parse_timens_line(pos, &offsets[i]);
		if (ret)
			goto out;
		noffsets++;
		pos = next_line;
		if (!pos)
			break;
	}
	// Only two lines are read: the rest is left unconsumed.
	if (pos)
		count = (size_t)(pos - kbuf);
	{
		task_ref t(file_inode(file));
		if (!t.task) {
			ret = -ESRCH;
			goto out;
		}
		ret = proc_timens_set_offset(file, t.task, offsets, noffsets);
	}
	if (!ret)
		ret = (ssize_t)count;
out:
	kfree(kbuf);
	return ret;
}

// ---- User-namespace map files ----

int proc_id_map_open(struct inode *inode, struct file *file, const struct seq_operations *seq_ops)
{
	struct user_namespace *ns = nullptr;
	{
		task_ref t(inode);
		if (t.task) {
			rcu_read_guard rcu;
			ns = get_user_ns(__task_cred(t.task)->user_ns);
		}
	}
	if (!ns)
		return -EINVAL;
	int ret = seq_open(file, seq_ops);
	if (ret) {
		put_user_ns(ns);
		return ret;
	}
	((struct seq_file *)file->private_data)->private_ = ns;
	return 0;
}

int proc_id_map_release(struct inode *inode, struct file *file)
{
	struct user_namespace *ns =
		(struct user_namespace *)((struct seq_file *)file->private_data)->private_;
	put_user_ns(ns);
	return seq_release(inode, file);
}

int proc_uid_map_open(struct inode *inode, struct file *file)
{
	return proc_id_map_open(inode, file, &proc_uid_seq_operations);
}

int proc_gid_map_open(struct inode *inode, struct file *file)
{
	return proc_id_map_open(inode, file, &proc_gid_seq_operations);
}

int proc_projid_map_open(struct inode *inode, struct file *file)
{
	return proc_id_map_open(inode, file, &proc_projid_seq_operations);
}

int proc_setgroups_open(struct inode *inode, struct file *file)
{
	struct user_namespace *ns = nullptr;
	{
		task_ref t(inode);
		if (t.task) {
			rcu_read_guard rcu;
			ns = get_user_ns(__task_cred(t.task)->user_ns);
		}
	}
	if (!ns)
		return -ESRCH;
	int ret;
	if ((file->f_mode & FMODE_WRITE) && !ns_capable(ns, CAP_SYS_ADMIN)) {
		ret = -EACCES;
		goto err_put_ns;
	}
	ret = single_open(file, &proc_setgroups_show, ns);
	if (ret)
		goto err_put_ns;
	return 0;
err_put_ns:
	put_user_ns(ns);
	return ret;
}

int proc_setgroups_release(struct inode *inode, struct file *file)
{
	struct user_namespace *ns =
		(struct user_namespace *)((struct seq_file *)file->private_data)->private_;
	int ret = single_release(inode, file);
	put_user_ns(ns);
	return ret;
}

// ---- The thread table's "comm" ----

// The threads of a process may rename each other whatever the file's owner says.
int proc_tid_comm_permission(struct mnt_idmap *idmap, struct inode *inode, int mask)
{
	bool is_same_tgroup;
	{
		task_ref t(inode);
		if (!t.task)
			return -ESRCH;
		is_same_tgroup = same_thread_group(get_current(), t.task);
	}
	if (likely(is_same_tgroup && !(mask & MAY_EXEC)))
		return 0;
	return generic_permission(idmap, inode, mask);
}

} // namespace

extern "C" {

// ---- Show rows ----

int proc_oom_score(struct seq_file *m, struct pid_namespace *, struct pid *,
		   struct task_struct *task)
{
	const unsigned long totalpages = totalram_pages() + (unsigned long)total_swap_pages;
	unsigned long points = 0;
	long badness = oom_badness(task, totalpages);
	// Scaled to 0..2000 around the adjustment's middle and shown two thirds of that, so
	// that 1000 means "the whole memory".
	if (badness != LONG_MIN)
		points = (unsigned long)((1000 + badness * 1000 / (long)totalpages) * 2 / 3);
	seq_printf(m, "%lu\n", points);
	return 0;
}

int proc_tgid_io_accounting(struct seq_file *m, struct pid_namespace *, struct pid *,
			    struct task_struct *task)
{
	return do_io_accounting(task, m, true);
}

int proc_tid_io_accounting(struct seq_file *m, struct pid_namespace *, struct pid *,
			   struct task_struct *task)
{
	return do_io_accounting(task, m, false);
}

int proc_pid_wchan(struct seq_file *m, struct pid_namespace *, struct pid *,
		   struct task_struct *task)
{
	char symname[KSYM_NAME_LEN];

	if (!ptrace_may_access(task, PROC_ACCESS_READ))
		goto print0;
	{
		unsigned long wchan = get_wchan(task);
		if (wchan && !lookup_symbol_name(wchan, symname) && symname[0]) {
			seq_puts(m, symname);
			return 0;
		}
	}
print0:
	seq_putc(m, '0');
	return 0;
}

constexpr unsigned int MAX_STACK_TRACE_DEPTH = 64;

int proc_pid_stack(struct seq_file *m, struct pid_namespace *, struct pid *,
		   struct task_struct *task)
{
	// Kernel addresses are shown to the administrator of the whole system only.
	if (!file_ns_capable(m->file, &init_user_ns, CAP_SYS_ADMIN))
		return -EACCES;
	unsigned long *entries =
		(unsigned long *)kmalloc_array(MAX_STACK_TRACE_DEPTH, sizeof(*entries), GFP_KERNEL);
	if (!entries)
		return -ENOMEM;
	int err = down_read_killable(&task->signal->exec_update_lock);
	if (err)
		goto out_free;
	if (!ptrace_may_access(task, PROC_ACCESS_ATTACH)) {
		err = -EPERM;
	} else {
		unsigned int nr = stack_trace_save_tsk(task, entries, MAX_STACK_TRACE_DEPTH, 0);
		for (unsigned int i = 0; i < nr; i++)
			seq_printf(m, "[<0>] %pB\n", (void *)entries[i]);
	}
	up_read(&task->signal->exec_update_lock);
out_free:
	kfree(entries);
	return err;
}

int proc_pid_syscall(struct seq_file *m, struct pid_namespace *, struct pid *,
		     struct task_struct *task)
{
	struct syscall_info info;

	int res = down_read_killable(&task->signal->exec_update_lock);
	if (res)
		return res;
	if (!ptrace_may_access(task, PROC_ACCESS_ATTACH)) {
		up_read(&task->signal->exec_update_lock);
		return -EPERM;
	}
	const u64 *args = info.data.args;
	if (task_current_syscall(task, &info))
		seq_puts(m, "running\n");
	else if (info.data.nr < 0)
		seq_printf(m, "%d 0x%llx 0x%llx\n", info.data.nr, (unsigned long long)info.sp,
			   (unsigned long long)info.data.instruction_pointer);
	else
		seq_printf(m, "%d 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx\n",
			   info.data.nr, (unsigned long long)args[0], (unsigned long long)args[1],
			   (unsigned long long)args[2], (unsigned long long)args[3],
			   (unsigned long long)args[4], (unsigned long long)args[5],
			   (unsigned long long)info.sp,
			   (unsigned long long)info.data.instruction_pointer);
	up_read(&task->signal->exec_update_lock);
	return 0;
}

int proc_pid_schedstat(struct seq_file *m, struct pid_namespace *, struct pid *,
		       struct task_struct *task)
{
	seq_printf(m, "%llu %llu %lu\n", (unsigned long long)task->se.sum_exec_runtime,
		   (unsigned long long)task->sched_info.run_delay, task->sched_info.pcount);
	return 0;
}

int proc_pid_personality(struct seq_file *m, struct pid_namespace *, struct pid *,
			 struct task_struct *task)
{
	int err = down_read_killable(&task->signal->exec_update_lock);
	if (err)
		return err;
	if (!ptrace_may_access(task, PROC_ACCESS_ATTACH))
		err = -EPERM;
	else
		seq_printf(m, "%08x\n", task->personality);
	up_read(&task->signal->exec_update_lock);
	return err;
}

int proc_pid_limits(struct seq_file *m, struct pid_namespace *, struct pid *,
		    struct task_struct *task)
{
	struct rlimit rlim[RLIM_NLIMITS];
	unsigned long flags;

	if (!__lock_task_sighand(task, &flags))
		return 0;
	memcpy(rlim, task->signal->rlim, sizeof(rlim));
	unlock_task_sighand(task, &flags);

	seq_printf(m, "%-25s %-20s %-20s %-10s\n", "Limit", "Soft Limit", "Hard Limit", "Units");
	for (unsigned int i = 0; i < RLIM_NLIMITS; i++) {
		if (rlim[i].rlim_cur == RLIM_INFINITY)
			seq_printf(m, "%-25s %-20s ", rlimit_names[i], "unlimited");
		else
			seq_printf(m, "%-25s %-20lu ", rlimit_names[i], rlim[i].rlim_cur);
		if (rlim[i].rlim_max == RLIM_INFINITY)
			seq_printf(m, "%-20s ", "unlimited");
		else
			seq_printf(m, "%-20lu ", rlim[i].rlim_max);
		if (lnames_unit[i])
			seq_printf(m, "%-10s\n", lnames_unit[i]);
		else
			seq_putc(m, '\n');
	}
	return 0;
}

int proc_pid_ksm_merging_pages(struct seq_file *m, struct pid_namespace *, struct pid *,
			       struct task_struct *task)
{
	struct mm_struct *mm = get_task_mm(task);
	if (mm) {
		seq_printf(m, "%lu\n", mm->ksm_merging_pages);
		mmput(mm);
	}
	return 0;
}

int proc_pid_ksm_stat(struct seq_file *m, struct pid_namespace *, struct pid *,
		      struct task_struct *task)
{
	struct mm_struct *mm = get_task_mm(task);
	if (mm) {
		seq_printf(m, "ksm_rmap_items %lu\n", mm->ksm_rmap_items);
		seq_printf(m, "ksm_zero_pages %ld\n", atomic_long_read(&mm->ksm_zero_pages));
		seq_printf(m, "ksm_merging_pages %lu\n", mm->ksm_merging_pages);
		seq_printf(m, "ksm_process_profit %ld\n", ksm_process_profit(mm));
		mmput(mm);
	}
	return 0;
}

// ---- File operations ----

constexpr struct file_operations proc_pid_set_comm_operations = [] {
	struct file_operations o = {};
	o.open = comm_open;
	o.read = seq_read;
	o.write = comm_write;
	o.llseek = seq_lseek;
	o.release = single_release;
	return o;
}();

constexpr struct inode_operations proc_tid_comm_inode_operations = [] {
	struct inode_operations o = {};
	o.permission = proc_tid_comm_permission;
	return o;
}();

constexpr struct file_operations proc_oom_adj_operations = [] {
	struct file_operations o = {};
	o.read = oom_adj_read;
	o.write = oom_adj_write;
	o.llseek = generic_file_llseek;
	return o;
}();

constexpr struct file_operations proc_oom_score_adj_operations = [] {
	struct file_operations o = {};
	o.read = oom_score_adj_read;
	o.write = oom_score_adj_write;
	o.llseek = default_llseek;
	return o;
}();

constexpr struct file_operations proc_coredump_filter_operations = [] {
	struct file_operations o = {};
	o.read = proc_coredump_filter_read;
	o.write = proc_coredump_filter_write;
	o.llseek = generic_file_llseek;
	return o;
}();

constexpr struct file_operations proc_pid_sched_operations = [] {
	struct file_operations o = {};
	o.open = sched_open;
	o.read = seq_read;
	o.write = sched_write;
	o.llseek = seq_lseek;
	o.release = single_release;
	return o;
}();

constexpr struct file_operations proc_loginuid_operations = [] {
	struct file_operations o = {};
	o.read = proc_loginuid_read;
	o.write = proc_loginuid_write;
	o.llseek = generic_file_llseek;
	return o;
}();

constexpr struct file_operations proc_sessionid_operations = [] {
	struct file_operations o = {};
	o.read = proc_sessionid_read;
	o.llseek = generic_file_llseek;
	return o;
}();

constexpr struct file_operations proc_pid_set_timerslack_ns_operations = [] {
	struct file_operations o = {};
	o.open = timerslack_ns_open;
	o.read = seq_read;
	o.write = timerslack_ns_write;
	o.llseek = seq_lseek;
	o.release = single_release;
	return o;
}();

constexpr struct file_operations proc_timens_offsets_operations = [] {
	struct file_operations o = {};
	o.open = timens_offsets_open;
	o.read = seq_read;
	o.write = timens_offsets_write;
	o.llseek = seq_lseek;
	o.release = single_release;
	return o;
}();

constexpr struct file_operations proc_uid_map_operations = [] {
	struct file_operations o = {};
	o.open = proc_uid_map_open;
	o.write = proc_uid_map_write;
	o.read = seq_read;
	o.llseek = seq_lseek;
	o.release = proc_id_map_release;
	return o;
}();

constexpr struct file_operations proc_gid_map_operations = [] {
	struct file_operations o = {};
	o.open = proc_gid_map_open;
	o.write = proc_gid_map_write;
	o.read = seq_read;
	o.llseek = seq_lseek;
	o.release = proc_id_map_release;
	return o;
}();

constexpr struct file_operations proc_projid_map_operations = [] {
	struct file_operations o = {};
	o.open = proc_projid_map_open;
	o.write = proc_projid_map_write;
	o.read = seq_read;
	o.llseek = seq_lseek;
	o.release = proc_id_map_release;
	return o;
}();

constexpr struct file_operations proc_setgroups_operations = [] {
	struct file_operations o = {};
	o.open = proc_setgroups_open;
	o.write = proc_setgroups_write;
	o.read = seq_read;
	o.llseek = seq_lseek;
	o.release = proc_setgroups_release;
	return o;
}();

} // extern "C"
