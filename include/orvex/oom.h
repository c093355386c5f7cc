// What the out-of-memory policy offers other subsystems: a task's score and the helpers
// that find the address space a thread group still uses.
#pragma once
#include <orvex/types.h>

struct task_struct;
struct mm_struct;

constexpr short OOM_SCORE_ADJ_MIN = -1000;
constexpr short OOM_SCORE_ADJ_MAX = 1000;
constexpr int OOM_DISABLE = -17; // the legacy "never choose" value of oom_adj
constexpr int OOM_ADJUST_MIN = -16;
constexpr int OOM_ADJUST_MAX = 15;

__BEGIN_DECLS
// A thread of p's group that still has an address space, returned with its task lock
// held, or NULL.
struct task_struct *find_lock_task_mm(struct task_struct *p);
// Whether some thread of p's group uses mm.
bool process_shares_mm(struct task_struct *p, struct mm_struct *mm);
// The task's score against totalpages: its resident pages, swap entries and page tables,
// moved by its group's oom_score_adj; LONG_MIN for a task that is never chosen.
long oom_badness(struct task_struct *p, unsigned long totalpages);
__END_DECLS
