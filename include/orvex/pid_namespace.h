// Pid namespaces as the pid allocator sees them: a number index per namespace, its count of
// allocated pids with the accepting bit, its reaper and its parent.
#pragma once
#include <orvex/types.h>
#include <orvex/idr.h>
#include <orvex/refcount.h>
#include <orvex/proc_ns.h>

struct kmem_cache;
struct task_struct;
struct user_namespace;

// Set in pid_allocated while the namespace accepts new pids.
constexpr unsigned int PIDNS_ADDING = 1U << 31;

struct pid_namespace {
	struct idr idr;
	unsigned int pid_allocated;
	struct task_struct *child_reaper;
	struct kmem_cache *pid_cachep;
	unsigned int level;
	struct pid_namespace *parent;
	struct user_namespace *user_ns;
	refcount_t ns_count;
	struct ns_common ns;
};

__BEGIN_DECLS
extern struct pid_namespace init_pid_ns;
struct pid_namespace *get_pid_ns(struct pid_namespace *ns);
void put_pid_ns(struct pid_namespace *ns);
__END_DECLS
