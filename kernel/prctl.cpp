// Process control: the one call that reads and changes the many small properties of a task
// or its process (the parent-death signal, dumpability, the name, machine-check policy,
// timer slack, no-new-privileges, the child-subreaper role, the address-space descriptors,
// the auxiliary vector) and hands the switches other subsystems own to them; and the
// execution-domain flags of personality.
#define pr_fmt(fmt) "prctl: " fmt
#include <asm/page.h>
#include <asm/pgtable_64_types.h>
#include <asm/switch_to.h>
#include <orvex/binfmts.h>
#include <orvex/bitops.h>
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/mm_struct.h>
#include <orvex/mm_types.h>
#include <orvex/mman.h>
#include <orvex/mmap_lock.h>
#include <orvex/personality.h>
#include <orvex/pid.h>
#include <orvex/proc_fs.h>
#include <orvex/sched.h>
#include <orvex/sched/signal.h>
#include <orvex/sched/task.h>
#include <orvex/security.h>
#include <orvex/seq_file.h>
#include <orvex/signal.h>
#include <orvex/string.h>
#include <orvex/syscall_user_dispatch.h>
#include <orvex/syscalls.h>
#include <orvex/uaccess.h>

extern "C" {
int perf_event_task_disable(void);
int perf_event_task_enable(void);
int arch_prctl_spec_ctrl_get(struct task_struct *task, unsigned long which);
int arch_prctl_spec_ctrl_set(struct task_struct *task, unsigned long which, unsigned long ctrl);
int ksm_enable_merge_any(struct mm_struct *mm);
int ksm_disable_merge_any(struct mm_struct *mm);
}

namespace {

enum prctl_option : int {
	PR_SET_PDEATHSIG = 1,
	PR_GET_PDEATHSIG = 2,
	PR_GET_DUMPABLE = 3,
	PR_SET_DUMPABLE = 4,
	PR_GET_TIMING = 13,
	PR_SET_TIMING = 14,
	PR_SET_NAME = 15,
	PR_GET_NAME = 16,
	PR_GET_SECCOMP = 21,
	PR_SET_SECCOMP = 22,
	PR_GET_TSC = 25,
	PR_SET_TSC = 26,
	PR_SET_TIMERSLACK = 29,
	PR_GET_TIMERSLACK = 30,
	PR_TASK_PERF_EVENTS_DISABLE = 31,
	PR_TASK_PERF_EVENTS_ENABLE = 32,
	PR_MCE_KILL = 33,
	PR_MCE_KILL_GET = 34,
	PR_SET_MM = 35,
	PR_SET_CHILD_SUBREAPER = 36,
	PR_GET_CHILD_SUBREAPER = 37,
	PR_SET_NO_NEW_PRIVS = 38,
	PR_GET_NO_NEW_PRIVS = 39,
	PR_SET_THP_DISABLE = 41,
	PR_GET_THP_DISABLE = 42,
	PR_GET_SPECULATION_CTRL = 52,
	PR_SET_SPECULATION_CTRL = 53,
	PR_SET_IO_FLUSHER = 57,
	PR_GET_IO_FLUSHER = 58,
	PR_SET_SYSCALL_USER_DISPATCH = 59,
	PR_SET_MDWE = 65,
	PR_GET_MDWE = 66,
	PR_SET_MEMORY_MERGE = 67,
	PR_GET_MEMORY_MERGE = 68,
	PR_GET_AUXV = 0x41555856,
};

constexpr unsigned long PR_MCE_KILL_CLEAR = 0;
constexpr unsigned long PR_MCE_KILL_SET = 1;
constexpr unsigned long PR_MCE_KILL_LATE = 0;
constexpr unsigned long PR_MCE_KILL_EARLY = 1;
constexpr unsigned long PR_MCE_KILL_DEFAULT = 2;

// Which descriptor option 35 replaces.
enum : unsigned long {
	PR_SET_MM_START_CODE = 1,
	PR_SET_MM_END_CODE = 2,
	PR_SET_MM_START_DATA = 3,
	PR_SET_MM_END_DATA = 4,
	PR_SET_MM_START_STACK = 5,
	PR_SET_MM_START_BRK = 6,
	PR_SET_MM_BRK = 7,
	PR_SET_MM_ARG_START = 8,
	PR_SET_MM_ARG_END = 9,
	PR_SET_MM_ENV_START = 10,
	PR_SET_MM_ENV_END = 11,
	PR_SET_MM_AUXV = 12,
	PR_SET_MM_EXE_FILE = 13,
	PR_SET_MM_MAP = 14,
	PR_SET_MM_MAP_SIZE = 15,
};

constexpr unsigned long PR_MDWE_REFUSE_EXEC_GAIN = 1;
constexpr unsigned long PR_MDWE_NO_INHERIT = 2;

// Address-space flags read and set here.
constexpr int MMF_DISABLE_THP = 24;
constexpr int MMF_HAS_MDWE_NO_INHERIT = 29;
constexpr int MMF_VM_MERGE_ANY = 30;

constexpr unsigned int SCHED_DEADLINE_POLICY = 6;
constexpr size_t AUXV_BYTES = sizeof(((struct mm_struct *)nullptr)->saved_auxv);
static_assert(AUXV_BYTES == 416);

bool mm_flag(struct mm_struct *mm, int bit) { return (READ_ONCE(mm->flags) >> bit) & 1; }
void mm_set_flag(struct mm_struct *mm, int bit) { __atomic_fetch_or(&mm->flags, 1UL << bit, __ATOMIC_SEQ_CST); }
void mm_clear_flag(struct mm_struct *mm, int bit)
{
	__atomic_fetch_and(&mm->flags, ~(1UL << bit), __ATOMIC_SEQ_CST);
}

int propagate_has_child_subreaper(struct task_struct *p, void *)
{
	// An init or a process already marked keeps its subtree as it is.
	if (p->signal->has_child_subreaper || pid_nr_ns(p->thread_pid, task_active_pid_ns(p)) == 1)
		return 0;
	p->signal->has_child_subreaper = 1;
	return 1;
}

unsigned long task_size_of(struct task_struct *task)
{
	if (personality_type(task->personality) == PER_32BIT)
		return (task->personality & ADDR_LIMIT_3GB) ? 0xc0000000UL : 0xffffe000UL;
	return TASK_SIZE_MAX;
}

int prctl_set_auxv(struct mm_struct *mm, unsigned long addr, unsigned long len)
{
	unsigned long user_auxv[52] = {};

	if (len > sizeof(user_auxv))
		return -EINVAL;
	if (copy_from_user(user_auxv, (const void *)addr, len))
		return -EFAULT;
	// The vector always ends with its terminating pair.
	user_auxv[50] = user_auxv[51] = 0;
	task_lock(get_current());
	memcpy(mm->saved_auxv, user_auxv, len);
	task_unlock(get_current());
	return 0;
}

struct mm_descriptors {
	unsigned long start_code, end_code, start_data, end_data, start_brk, brk, start_stack,
		arg_start, arg_end, env_start, env_end;
};

bool valid_descriptors(const struct mm_descriptors &d, unsigned long size)
{
	const unsigned long *v = &d.start_code;
	for (size_t i = 0; i < sizeof(d) / sizeof(*v); i++)
		if (v[i] >= size || v[i] < mmap_min_addr)
			return false;
	if (d.start_code >= d.end_code || d.start_data > d.end_data || d.start_brk > d.brk ||
	    d.arg_start > d.arg_end || d.env_start > d.env_end)
		return false;
	return (d.brk - d.start_brk) + (d.end_data - d.start_data) <= rlimit(RLIMIT_DATA);
}

int prctl_set_mm(int opt, unsigned long addr, unsigned long arg4, unsigned long arg5)
{
	struct mm_struct *mm = get_current()->mm;
	unsigned long size = task_size_of(get_current());
	struct mm_descriptors d;
	int error;

	if (arg5 || (arg4 && (opt != (int)PR_SET_MM_AUXV && opt != (int)PR_SET_MM_MAP &&
			      opt != (int)PR_SET_MM_MAP_SIZE)))
		return -EINVAL;
	// The whole-map forms are not accepted.
	if (opt == (int)PR_SET_MM_MAP || opt == (int)PR_SET_MM_MAP_SIZE)
		return -EINVAL;
	if (!capable(CAP_SYS_RESOURCE))
		return -EPERM;
	if (!mm)
		return -EINVAL;
	// Replacing the executable file needs the address space's file handling, not built yet.
	if (opt == (int)PR_SET_MM_EXE_FILE)
		return -EINVAL;
	if (opt == (int)PR_SET_MM_AUXV)
		return prctl_set_auxv(mm, addr, arg4);
	if (addr >= size || addr < mmap_min_addr)
		return -EINVAL;

	error = -EINVAL;
	mmap_read_lock(mm);
	struct vm_area_struct *vma = find_vma(mm, addr);
	spin_lock(&mm->arg_lock);
	d = { mm->start_code, mm->end_code, mm->start_data, mm->end_data, mm->start_brk, mm->brk,
	      mm->start_stack, mm->arg_start, mm->arg_end, mm->env_start, mm->env_end };
	switch ((unsigned long)opt) {
	case PR_SET_MM_START_CODE: d.start_code = addr; break;
	case PR_SET_MM_END_CODE: d.end_code = addr; break;
	case PR_SET_MM_START_DATA: d.start_data = addr; break;
	case PR_SET_MM_END_DATA: d.end_data = addr; break;
	case PR_SET_MM_START_STACK: d.start_stack = addr; break;
	case PR_SET_MM_START_BRK: d.start_brk = addr; break;
	case PR_SET_MM_BRK: d.brk = addr; break;
	case PR_SET_MM_ARG_START: d.arg_start = addr; break;
	case PR_SET_MM_ARG_END: d.arg_end = addr; break;
	case PR_SET_MM_ENV_START: d.env_start = addr; break;
	case PR_SET_MM_ENV_END: d.env_end = addr; break;
	default: goto out;
	}
	if (!valid_descriptors(d, size))
		goto out;
	// The stack and the strings must lie in a mapping.
	error = -EFAULT;
	if (!vma && (opt == (int)PR_SET_MM_START_STACK || opt >= (int)PR_SET_MM_ARG_START))
		goto out;
	mm->start_code = d.start_code;
	mm->end_code = d.end_code;
	mm->start_data = d.start_data;
	mm->end_data = d.end_data;
	mm->start_brk = d.start_brk;
	mm->brk = d.brk;
	mm->start_stack = d.start_stack;
	mm->arg_start = d.arg_start;
	mm->arg_end = d.arg_end;
	mm->env_start = d.env_start;
	mm->env_end = d.env_end;
	error = 0;
out:
	spin_unlock(&mm->arg_lock);
	mmap_read_unlock(mm);
	return error;
}

int prctl_set_mdwe(unsigned long bits, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
	struct mm_struct *mm = get_current()->mm;

	if (arg3 || arg4 || arg5)
		return -EINVAL;
	if (bits & ~(PR_MDWE_REFUSE_EXEC_GAIN | PR_MDWE_NO_INHERIT))
		return -EINVAL;
	// Not passing it on at exec only makes sense for a refusal in force.
	if (bits == PR_MDWE_NO_INHERIT)
		return -EINVAL;
	if (!mm)
		return -EINVAL;
	unsigned long current_bits = (mm_flag(mm, MMF_HAS_MDWE) ? PR_MDWE_REFUSE_EXEC_GAIN : 0) |
				     (mm_flag(mm, MMF_HAS_MDWE_NO_INHERIT) ? PR_MDWE_NO_INHERIT : 0);
	// Once set, the setting is fixed.
	if (current_bits && current_bits != bits)
		return -EPERM;
	if (bits & PR_MDWE_NO_INHERIT)
		mm_set_flag(mm, MMF_HAS_MDWE_NO_INHERIT);
	if (bits & PR_MDWE_REFUSE_EXEC_GAIN)
		mm_set_flag(mm, MMF_HAS_MDWE);
	return 0;
}

long prctl_get_auxv(void *addr, unsigned long len)
{
	struct mm_struct *mm = get_current()->mm;
	unsigned long size = min((unsigned long)AUXV_BYTES, len);

	if (size && mm && copy_to_user(addr, mm->saved_auxv, size))
		return -EFAULT;
	return (long)AUXV_BYTES;
}

} // namespace

SYSCALL_DEFINE5(prctl, int, option, unsigned long, arg2, unsigned long, arg3, unsigned long, arg4,
		unsigned long, arg5)
{
	struct task_struct *me = get_current();
	unsigned char comm[sizeof(me->comm)];
	long error;

	error = security_task_prctl(option, arg2, arg3, arg4, arg5);
	if (error != -ENOSYS)
		return error;

	error = 0;
	switch (option) {
	case PR_SET_PDEATHSIG:
		if (!valid_signal(arg2))
			return -EINVAL;
		me->pdeath_signal = (int)arg2;
		break;
	case PR_GET_PDEATHSIG:
		error = copy_to_user((int *)arg2, &me->pdeath_signal, sizeof(int)) ? -EFAULT : 0;
		break;
	case PR_GET_DUMPABLE:
		error = me->mm ? get_dumpable(me->mm) : 0;
		break;
	case PR_SET_DUMPABLE:
		if (arg2 != 0 && arg2 != 1)
			return -EINVAL;
		if (me->mm)
			set_dumpable(me->mm, (int)arg2);
		break;
	case PR_GET_TIMING:
		error = 0; // statistical timing, the only method
		break;
	case PR_SET_TIMING:
		error = arg2 ? -EINVAL : 0;
		break;
	case PR_SET_NAME: {
		memset(comm, 0, sizeof(comm));
		if (strncpy_from_user((char *)comm, (const char *)arg2, sizeof(comm) - 1) < 0)
			return -EFAULT;
		comm[sizeof(comm) - 1] = 0;
		task_lock(me);
		memcpy(me->comm, comm, sizeof(comm));
		task_unlock(me);
		break;
	}
	case PR_GET_NAME:
		task_lock(me);
		memcpy(comm, me->comm, sizeof(comm));
		task_unlock(me);
		error = copy_to_user((void *)arg2, comm, sizeof(comm)) ? -EFAULT : 0;
		break;
	case PR_GET_SECCOMP:
		// Secure computing is not built: no task is in a restricted mode.
		error = me->seccomp.mode;
		break;
	case PR_SET_SECCOMP:
		error = -EINVAL;
		break;
	case PR_GET_TSC:
		error = get_tsc_mode(arg2);
		break;
	case PR_SET_TSC:
		error = set_tsc_mode((unsigned int)arg2);
		break;
	case PR_SET_TIMERSLACK:
		// Real-time and deadline tasks run without slack.
		if (me->policy == SCHED_FIFO || me->policy == SCHED_RR || me->policy == SCHED_DEADLINE_POLICY)
			break;
		me->timer_slack_ns = arg2 ? arg2 : me->default_timer_slack_ns;
		break;
	case PR_GET_TIMERSLACK:
		error = (long)me->timer_slack_ns;
		break;
	case PR_TASK_PERF_EVENTS_DISABLE:
		error = perf_event_task_disable();
		break;
	case PR_TASK_PERF_EVENTS_ENABLE:
		error = perf_event_task_enable();
		break;
	case PR_MCE_KILL:
		if (arg4 | arg5)
			return -EINVAL;
		switch (arg2) {
		case PR_MCE_KILL_CLEAR:
			if (arg3 != 0)
				return -EINVAL;
			me->flags &= ~PF_MCE_PROCESS;
			break;
		case PR_MCE_KILL_SET:
			if (arg3 == PR_MCE_KILL_EARLY)
				me->flags |= PF_MCE_PROCESS | PF_MCE_EARLY;
			else if (arg3 == PR_MCE_KILL_LATE)
				me->flags = (me->flags | PF_MCE_PROCESS) & ~PF_MCE_EARLY;
			else if (arg3 == PR_MCE_KILL_DEFAULT)
				me->flags &= ~(PF_MCE_PROCESS | PF_MCE_EARLY);
			else
				return -EINVAL; // before any flag changed
			break;
		default:
			return -EINVAL;
		}
		break;
	case PR_MCE_KILL_GET:
		if (arg2 | arg3 | arg4 | arg5)
			return -EINVAL;
		if (me->flags & PF_MCE_PROCESS)
			error = (me->flags & PF_MCE_EARLY) ? PR_MCE_KILL_EARLY : PR_MCE_KILL_LATE;
		else
			error = PR_MCE_KILL_DEFAULT;
		break;
	case PR_SET_MM:
		error = prctl_set_mm((int)arg2, arg3, arg4, arg5);
		break;
	case PR_SET_CHILD_SUBREAPER:
		me->signal->is_child_subreaper = !!arg2;
		if (arg2)
			walk_process_tree(me, propagate_has_child_subreaper, nullptr);
		break;
	case PR_GET_CHILD_SUBREAPER: {
		int value = me->signal->is_child_subreaper;
		error = copy_to_user((int *)arg2, &value, sizeof(value)) ? -EFAULT : 0;
		break;
	}
	case PR_SET_NO_NEW_PRIVS:
		if (arg2 != 1 || arg3 || arg4 || arg5)
			return -EINVAL;
		__atomic_fetch_or(&me->atomic_flags, 1UL << PFA_NO_NEW_PRIVS, __ATOMIC_SEQ_CST);
		break;
	case PR_GET_NO_NEW_PRIVS:
		if (arg2 || arg3 || arg4 || arg5)
			return -EINVAL;
		error = (long)((READ_ONCE(me->atomic_flags) >> PFA_NO_NEW_PRIVS) & 1);
		break;
	case PR_SET_THP_DISABLE:
		if (arg3 || arg4 || arg5)
			return -EINVAL;
		if (!me->mm)
			return -EINVAL;
		if (mmap_write_lock_killable(me->mm))
			return -EINTR;
		if (arg2)
			mm_set_flag(me->mm, MMF_DISABLE_THP);
		else
			mm_clear_flag(me->mm, MMF_DISABLE_THP);
		mmap_write_unlock(me->mm);
		break;
	case PR_GET_THP_DISABLE:
		if (arg2 || arg3 || arg4 || arg5)
			return -EINVAL;
		error = me->mm ? mm_flag(me->mm, MMF_DISABLE_THP) : 0;
		break;
	case PR_GET_SPECULATION_CTRL:
		if (arg3 || arg4 || arg5)
			return -EINVAL;
		error = arch_prctl_spec_ctrl_get(me, arg2);
		break;
	case PR_SET_SPECULATION_CTRL:
		if (arg4 || arg5)
			return -EINVAL;
		error = arch_prctl_spec_ctrl_set(me, arg2, arg3);
		break;
	case PR_SET_IO_FLUSHER:
		if (!capable(CAP_SYS_RESOURCE))
			return -EPERM;
		if (arg3 || arg4 || arg5)
			return -EINVAL;
		if (arg2 == 1)
			me->flags |= PF_MEMALLOC_NOIO | PF_LOCAL_THROTTLE;
		else if (!arg2)
			me->flags &= ~(PF_MEMALLOC_NOIO | PF_LOCAL_THROTTLE);
		else
			return -EINVAL;
		break;
	case PR_GET_IO_FLUSHER:
		if (!capable(CAP_SYS_RESOURCE))
			return -EPERM;
		if (arg2 || arg3 || arg4 || arg5)
			return -EINVAL;
		error = (me->flags & (PF_MEMALLOC_NOIO | PF_LOCAL_THROTTLE)) ==
			(PF_MEMALLOC_NOIO | PF_LOCAL_THROTTLE);
		break;
	case PR_SET_SYSCALL_USER_DISPATCH:
		error = set_syscall_user_dispatch(arg2, arg3, arg4, (char *)arg5);
		break;
	case PR_SET_MDWE:
		error = prctl_set_mdwe(arg2, arg3, arg4, arg5);
		break;
	case PR_GET_MDWE:
		if (arg2 || arg3 || arg4 || arg5)
			return -EINVAL;
		error = me->mm ? (mm_flag(me->mm, MMF_HAS_MDWE) ? PR_MDWE_REFUSE_EXEC_GAIN : 0) |
					 (mm_flag(me->mm, MMF_HAS_MDWE_NO_INHERIT) ? PR_MDWE_NO_INHERIT : 0)
			       : 0;
		break;
	case PR_SET_MEMORY_MERGE:
		if (arg3 || arg4 || arg5)
			return -EINVAL;
		if (!me->mm)
			return -EINVAL;
		if (mmap_write_lock_killable(me->mm))
			return -EINTR;
		error = arg2 ? ksm_enable_merge_any(me->mm) : ksm_disable_merge_any(me->mm);
		mmap_write_unlock(me->mm);
		break;
	case PR_GET_MEMORY_MERGE:
		if (arg2 || arg3 || arg4 || arg5)
			return -EINVAL;
		error = me->mm ? mm_flag(me->mm, MMF_VM_MERGE_ANY) : 0;
		break;
	case PR_GET_AUXV:
		if (arg4 || arg5)
			return -EINVAL;
		error = prctl_get_auxv((void *)arg2, arg3);
		break;
	default:
		error = -EINVAL;
		break;
	}
	return error;
}

SYSCALL_DEFINE1(personality, unsigned int, personality)
{
	unsigned int old = get_current()->personality;

	if (personality != 0xffffffff)
		get_current()->personality = personality;
	return old;
}

namespace {

int execdomains_proc_show(struct seq_file *m, void *)
{
	seq_puts(m, "0-0\tOrvex           \t[kernel]\n");
	return 0;
}

} // namespace

extern "C" int __init proc_execdomains_init(void)
{
	proc_create_single("execdomains", 0, nullptr, execdomains_proc_show);
	return 0;
}

fs_initcall(proc_execdomains_init);
