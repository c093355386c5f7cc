// Credentials: who a task acts as. A record is never changed once installed: a change is
// prepared on a copy and committed, and records are freed after a grace period so that
// readers under RCU may look at another task's objective credentials.
#pragma once
#include <orvex/types.h>
#include <orvex/compiler.h>
#include <orvex/atomic.h>
#include <orvex/capability_types.h>
#include <orvex/rcupdate.h>
#include <orvex/uidgid_types.h>

struct user_namespace;
struct user_struct;
struct ucounts;
struct key;
struct inode;
struct task_struct;

constexpr int CAP_SYS_CHROOT = 18;
constexpr int CAP_SYS_ADMIN = 21;
constexpr int CAP_SYS_RESOURCE = 24;
constexpr int CAP_CHECKPOINT_RESTORE = 40;
constexpr u64 CAP_FULL_SET_VAL = 0x1ffffffffffULL; // capabilities 0 to 40

// Supplementary groups.
struct group_info {
	atomic_t usage;
	int ngroups;
	kgid_t gid[];
};

struct cred {
	atomic_long_t usage;
	kuid_t uid;
	kgid_t gid;
	kuid_t suid;
	kgid_t sgid;
	kuid_t euid;
	kgid_t egid;
	kuid_t fsuid;
	kgid_t fsgid;
	unsigned int securebits;
	kernel_cap_t cap_inheritable;
	kernel_cap_t cap_permitted;
	kernel_cap_t cap_effective;
	kernel_cap_t cap_bset;
	kernel_cap_t cap_ambient;
	unsigned char jit_keyring;
	struct key *session_keyring;
	struct key *process_keyring;
	struct key *thread_keyring;
	struct key *request_key_auth;
	void *security;
	struct user_struct *user;
	struct user_namespace *user_ns;
	struct ucounts *ucounts;
	struct group_info *group_info;
	// Non-zero: never seen by RCU readers, so it may be freed at once. The same space is
	// the callback head once freeing starts.
	union {
		int non_rcu;
		struct rcu_head rcu;
	};
};

__BEGIN_DECLS
extern struct cred init_cred;
extern struct group_info init_groups;
void cred_init(void);
// The current task's subjective credentials.
const struct cred *current_cred(void);
// A task's objective credentials.
const struct cred *__task_cred(const struct task_struct *task);
void __put_cred(struct cred *cred);
struct cred *prepare_creds(void);
struct cred *prepare_exec_creds(void);
struct cred *prepare_kernel_cred(struct task_struct *daemon);
struct cred *cred_alloc_blank(void);
int commit_creds(struct cred *new_);
void abort_creds(struct cred *new_);
const struct cred *override_creds(const struct cred *new_);
void revert_creds(const struct cred *old);
const struct cred *get_task_cred(struct task_struct *task);
int copy_creds(struct task_struct *p, u64 clone_flags);
void exit_creds(struct task_struct *tsk);
int cred_fscmp(const struct cred *a, const struct cred *b);
int set_security_override(struct cred *new_, u32 secid);
int set_security_override_from_ctx(struct cred *new_, const char *secctx);
int set_create_files_as(struct cred *new_, struct inode *inode);
int set_cred_ucounts(struct cred *new_);
void put_group_info(struct group_info *gi);
// A list of n groups with one reference, or NULL.
struct group_info *groups_alloc(int gidsetsize);
void groups_free(struct group_info *group_info);
// Sorts the ids ascending, as unsigned numbers.
void groups_sort(struct group_info *group_info);
// 1 when grp is in the sorted list (a NULL list holds none), else 0.
int groups_search(const struct group_info *group_info, kgid_t grp);
void set_groups(struct cred *new_, struct group_info *group_info);
int set_current_groups(struct group_info *group_info);
bool may_setgroups(void);
// Whether the caller's filesystem (or effective) gid or its supplementary list holds grp.
bool in_group_p(kgid_t grp);
bool in_egroup_p(kgid_t grp);
// Whether the current task holds the capability in the initial, or the given, user namespace.
bool capable(int cap);
bool ns_capable(struct user_namespace *ns, int cap);
__END_DECLS

static inline struct cred *get_new_cred(struct cred *cred)
{
	atomic_long_inc(&cred->usage);
	return cred;
}

static inline const struct cred *get_cred(const struct cred *cred)
{
	struct cred *c = const_cast<struct cred *>(cred);
	if (!c)
		return c;
	c->non_rcu = 0;
	return get_new_cred(c);
}

static inline void put_cred_many(const struct cred *cred, int n)
{
	struct cred *c = const_cast<struct cred *>(cred);

	if (c && atomic_long_sub_and_test(n, &c->usage))
		__put_cred(c);
}

static inline void put_cred(const struct cred *cred) { put_cred_many(cred, 1); }

static inline struct group_info *get_group_info(struct group_info *gi)
{
	atomic_inc(&gi->usage);
	return gi;
}

static inline struct user_namespace *current_user_ns(void) { return current_cred()->user_ns; }
