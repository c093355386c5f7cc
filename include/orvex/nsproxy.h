// The set of namespaces a task belongs to, shared by every task of the same set.
#pragma once
#include <orvex/types.h>
#include <orvex/atomic.h>
#include <orvex/refcount.h>

struct uts_namespace;
struct ipc_namespace;
struct mnt_namespace;
struct pid_namespace;
struct net;
struct time_namespace;
struct cgroup_namespace;
struct task_struct;
struct cred;
struct fs_struct;
struct user_namespace;

struct nsproxy {
	refcount_t count;
	struct uts_namespace *uts_ns;
	struct ipc_namespace *ipc_ns;
	struct mnt_namespace *mnt_ns;
	struct pid_namespace *pid_ns_for_children;
	struct net *net_ns;
	struct time_namespace *time_ns;
	struct time_namespace *time_ns_for_children;
	struct cgroup_namespace *cgroup_ns;
};

// What a task joining namespaces prepares: the new set, the filesystem context and the
// credentials the switch is checked against.
struct nsset {
	unsigned int flags;
	struct nsproxy *nsproxy;
	struct fs_struct *fs;
	const struct cred *cred;
};

__BEGIN_DECLS
extern struct nsproxy init_nsproxy;
// A new bundle like tsk's, with a new namespace of each kind in flags owned by user_ns; an
// error pointer.
struct nsproxy *create_new_namespaces(u64 flags, struct task_struct *tsk,
				      struct user_namespace *user_ns, struct fs_struct *new_fs);
int copy_namespaces(u64 flags, struct task_struct *tsk);
void exit_task_namespaces(struct task_struct *p);
void switch_task_namespaces(struct task_struct *p, struct nsproxy *new_);
int unshare_nsproxy_namespaces(u64 unshare_flags, struct nsproxy **new_nsp,
			       struct cred *new_cred, struct fs_struct *new_fs);
void nsproxy_cache_init(void);
// The children's time namespace is entered at exec: 0 or an errno.
int exec_task_namespaces(void);
// Bundles in use.
extern atomic_long_t nr_nsproxy;
void free_nsproxy(struct nsproxy *ns);
__END_DECLS

static inline void get_nsproxy(struct nsproxy *ns) { refcount_inc(&ns->count); }
static inline void put_nsproxy(struct nsproxy *ns)
{
	if (refcount_dec_and_test(&ns->count))
		free_nsproxy(ns);
}
