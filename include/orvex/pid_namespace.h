// Pid namespaces: a separate numbering of processes, nested up to 32 levels below the initial
// one, each with its own index of numbers, its count of allocated pids with the accepting
// bit, its init (the reaper of its orphans), its parent and its owner.
#pragma once
#include <orvex/types.h>
#include <orvex/idr.h>
#include <orvex/rcupdate.h>
#include <orvex/refcount.h>
#include <orvex/proc_ns.h>

struct ctl_table;
struct fs_pin;
struct kmem_cache;
struct task_struct;
struct ucounts;
struct user_namespace;

// Set in pid_allocated while the namespace accepts new pids.
constexpr unsigned int PIDNS_ADDING = 1U << 31;
// The deepest level below the initial namespace.
constexpr unsigned int MAX_PID_NS_LEVEL = 32;

struct pid_namespace {
	struct idr idr;
	struct rcu_head rcu;
	unsigned int pid_allocated;
	struct task_struct *child_reaper;
	struct kmem_cache *pid_cachep;
	unsigned int level;
	struct pid_namespace *parent; // referenced
	struct fs_pin *bacct;
	struct user_namespace *user_ns; // owner, referenced
	struct ucounts *ucounts;
	int reboot; // the signal the init is reported killed with after a reboot inside
	struct ns_common ns;
	int memfd_noexec_scope; // 0 to 2; in effect the largest along the ancestry
};

__BEGIN_DECLS
extern struct pid_namespace init_pid_ns;
extern const struct proc_ns_operations pidns_for_children_operations;
struct pid_namespace *get_pid_ns(struct pid_namespace *ns);
void put_pid_ns(struct pid_namespace *ns);
// old_ns with a reference, or (CLONE_NEW_PID) a new child of it; an error pointer.
struct pid_namespace *copy_pid_ns(u64 flags, struct user_namespace *user_ns,
				  struct pid_namespace *old_ns);
// Kills and reaps every other task of ns; called by the exiting last thread of its init.
void zap_pid_ns_processes(struct pid_namespace *ns);
// 0 in the initial namespace; else ends the namespace's init and does not return, or -EINVAL.
int reboot_pid_ns(struct pid_namespace *ns, int cmd);
// The memfd exec setting in effect for ns: the largest along its ancestry.
int pidns_memfd_noexec_scope(struct pid_namespace *ns);
int pid_mfd_noexec_dointvec_minmax(const struct ctl_table *table, int write, void *buffer,
				   size_t *lenp, loff_t *ppos);
__END_DECLS
