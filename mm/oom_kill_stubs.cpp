// The scoring side of the out-of-memory policy, and stubs standing in until the killer is
// built: it never finds a victim, and no task is one.
#include <orvex/oom.h>
#include <orvex/mm.h>
#include <orvex/mm_struct.h>
#include <orvex/mutex.h>
#include <orvex/rcupdate.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/sched/signal.h>
#include <orvex/sched/task.h>

struct oom_control;

extern "C" {

DEFINE_MUTEX(oom_lock);
bool out_of_memory(struct oom_control *) { return false; }
bool tsk_is_oom_victim(struct task_struct *) { return false; }
// A user fault that ran out of memory simply returns and faults again.
void pagefault_out_of_memory(void) {}

struct task_struct *find_lock_task_mm(struct task_struct *p)
{
	rcu_read_guard rcu;
	struct task_struct *t;
	list_for_each_entry(t, &p->signal->thread_head, thread_node) {
		task_lock(t);
		if (likely(t->mm))
			return t;
		task_unlock(t);
	}
	return nullptr;
}

bool process_shares_mm(struct task_struct *p, struct mm_struct *mm)
{
	rcu_read_guard rcu;
	struct task_struct *t;
	list_for_each_entry(t, &p->signal->thread_head, thread_node) {
		if (READ_ONCE(t->mm) == mm)
			return true;
	}
	return false;
}

long oom_badness(struct task_struct *p, unsigned long totalpages)
{
	if (is_global_init(p) || (p->flags & PF_KTHREAD))
		return LONG_MIN;
	struct task_struct *t = find_lock_task_mm(p);
	if (!t)
		return LONG_MIN;
	long adj = t->signal->oom_score_adj;
	// A child of vfork borrows its parent's memory: it is not what a kill would free.
	if (adj == OOM_SCORE_ADJ_MIN || t->vfork_done) {
		task_unlock(t);
		return LONG_MIN;
	}
	struct mm_struct *mm = t->mm;
	long points = atomic_long_read(&mm->rss_stat[MM_FILEPAGES]) +
		      atomic_long_read(&mm->rss_stat[MM_ANONPAGES]) +
		      atomic_long_read(&mm->rss_stat[MM_SHMEMPAGES]) +
		      atomic_long_read(&mm->rss_stat[MM_SWAPENTS]) +
		      atomic_long_read(&mm->pgtables_bytes) / (long)PAGE_SIZE;
	task_unlock(t);
	adj *= (long)(totalpages / 1000);
	return points + adj;
}

} // extern "C"
