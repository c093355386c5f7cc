// The shared part of the stand-ins for namespace kinds that are not built yet: each kind has
// one static initial record that every task shares, named by /proc/<pid>/ns and opened as an
// nsfs file; entering it (the only one there is) checks the privileges a real entry needs and
// changes nothing.
#pragma once
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/nsproxy.h>
#include <orvex/proc_ns.h>
#include <orvex/sched.h>
#include <orvex/sched/task.h>
#include <orvex/user_namespace.h>

namespace initial_ns {

// The record for a task that still has its namespaces; an exited one names none.
static inline struct ns_common *of(struct task_struct *task, struct ns_common *ns)
{
	task_lock(task);
	bool live = task->nsproxy != nullptr;
	task_unlock(task);
	return live ? ns : nullptr;
}

// The record is never freed.
static inline void put(struct ns_common *) {}

static inline struct user_namespace *owner(struct ns_common *) { return &init_user_ns; }

// Entering needs administrator rights over the initial user namespace and over the
// entering credentials' own.
static inline int install(struct nsset *nsset, struct ns_common *)
{
	if (!ns_capable(&init_user_ns, CAP_SYS_ADMIN) ||
	    !ns_capable(nsset->cred->user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	return 0;
}

} // namespace initial_ns
