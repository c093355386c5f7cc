// Stubs standing in until control groups and cpusets are built: every task is a member of
// the one initial css_set, which a fork joins and no check refuses.
#include <orvex/cgroup.h>
#include <orvex/list.h>
#include <orvex/sched.h>
#include <orvex/types.h>

extern "C" {

int cgroup_init_early(void) { return 0; }
int cgroup_init(void) { return 0; }
int cpuset_init(void) { return 0; }
void cpuset_init_smp(void) {}
// Lets the current task allocate on every memory node that has memory.
void set_mems_allowed_all(void) {}

struct css_set init_css_set = { .refcount = REFCOUNT_INIT(1) };

void cgroup_fork(struct task_struct *child)
{
	child->cgroups = &init_css_set;
	INIT_LIST_HEAD(&child->cg_list);
}
int cgroup_can_fork(struct task_struct *, struct kernel_clone_args *) { return 0; }
void cgroup_cancel_fork(struct task_struct *, struct kernel_clone_args *) {}
void cgroup_post_fork(struct task_struct *, struct kernel_clone_args *) {}
void cgroup_free(struct task_struct *) {}
// No freezer: a vfork wait is never counted as frozen.
void cgroup_enter_frozen(void) {}
void cgroup_leave_frozen(bool) {}

// No sysctl filter programs are attached: every access is allowed unchanged.
int __cgroup_bpf_run_filter_sysctl(struct ctl_table_header *, const struct ctl_table *, int,
				   char **, size_t *, loff_t *, int)
{
	return 0;
}

} // extern "C"
