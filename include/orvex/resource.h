// Resource limits and usage reports: the one point where limits change, the usage of a
// process, its threads or its children, and the tick counts of times.
#pragma once
#include <orvex/types.h>
#include <orvex/sched/signal.h>

struct rusage;

// Usage selectors: the process, its waited-for children, the calling thread; process and
// children together only for the kernel's own callers.
constexpr int RUSAGE_SELF = 0;
constexpr int RUSAGE_CHILDREN = -1;
constexpr int RUSAGE_BOTH = -2;
constexpr int RUSAGE_THREAD = 1;

struct tms {
	long tms_utime;
	long tms_stime;
	long tms_cutime;
	long tms_cstime;
};
static_assert(sizeof(struct tms) == 32);

__BEGIN_DECLS
// The labels of the per-process limits file, by resource number.
extern const char *const rlimit_names[RLIM_NLIMITS];
// Reads (old_rlim) and changes (new_rlim) a limit of tsk's process: 0, -EINVAL, -EPERM.
int do_prlimit(struct task_struct *tsk, unsigned int resource, struct rlimit *new_rlim,
	       struct rlimit *old_rlim);
// Fills r with what p (who: RUSAGE_*) used.
void getrusage(struct task_struct *p, int who, struct rusage *r);
__END_DECLS
