// Control-group membership as process creation sees it: the css_set a task belongs to and
// the fork hooks.
#pragma once
#include <orvex/types.h>
#include <orvex/refcount.h>

struct task_struct;
struct kernel_clone_args;

struct css_set {
	refcount_t refcount;
};

__BEGIN_DECLS
extern struct css_set init_css_set;
void cgroup_fork(struct task_struct *child);
int cgroup_can_fork(struct task_struct *child, struct kernel_clone_args *kargs);
void cgroup_cancel_fork(struct task_struct *child, struct kernel_clone_args *kargs);
void cgroup_post_fork(struct task_struct *child, struct kernel_clone_args *kargs);
void cgroup_free(struct task_struct *p);
void cgroup_enter_frozen(void);
void cgroup_leave_frozen(bool always_leave);
__END_DECLS
