// Per-user records and counts: the user record a credential names and the (namespace, uid)
// counters charged for its processes and other resources.
#pragma once
#include <orvex/types.h>
#include <orvex/atomic.h>
#include <orvex/refcount.h>
#include <orvex/list.h>
#include <orvex/percpu_counter.h>
#include <orvex/ratelimit.h>
#include <orvex/uidgid_types.h>

struct user_namespace;

constexpr int UCOUNT_COUNTS = 12;

enum rlimit_type {
	UCOUNT_RLIMIT_NPROC = 0,
	UCOUNT_RLIMIT_MSGQUEUE = 1,
	UCOUNT_RLIMIT_SIGPENDING = 2,
	UCOUNT_RLIMIT_MEMLOCK = 3,
	UCOUNT_RLIMIT_COUNTS = 4,
};

// The kinds of per-user namespace and notification counts.
enum ucount_type {
	UCOUNT_USER_NAMESPACES = 0,
	UCOUNT_PID_NAMESPACES = 1,
	UCOUNT_UTS_NAMESPACES = 2,
	UCOUNT_IPC_NAMESPACES = 3,
	UCOUNT_NET_NAMESPACES = 4,
	UCOUNT_MNT_NAMESPACES = 5,
	UCOUNT_CGROUP_NAMESPACES = 6,
	UCOUNT_TIME_NAMESPACES = 7,
	UCOUNT_INOTIFY_INSTANCES = 8,
	UCOUNT_INOTIFY_WATCHES = 9,
	UCOUNT_FANOTIFY_GROUPS = 10,
	UCOUNT_FANOTIFY_MARKS = 11,
};

// The counts of one (user namespace, kernel uid) pair. Charges go to the record and to the
// creator's record of every ancestor namespace (the next level is ns->ucounts).
struct ucounts {
	struct hlist_node node;
	struct user_namespace *ns;
	kuid_t uid;
	atomic_t count;
	atomic_long_t ucount[UCOUNT_COUNTS];
	atomic_long_t rlimit[UCOUNT_RLIMIT_COUNTS];
};

// The global per-user accounts of one kernel uid, whatever the namespace.
struct user_struct {
	refcount_t __count;
	struct percpu_counter epoll_watches;
	unsigned long unix_inflight;
	atomic_long_t pipe_bufs;
	struct hlist_node uidhash_node;
	kuid_t uid;
	atomic_long_t locked_vm;
	struct ratelimit_state ratelimit;
};

__BEGIN_DECLS
extern struct ucounts init_ucounts;
extern struct user_struct root_user;
// NULL when the count would overflow.
struct ucounts *get_ucounts(struct ucounts *ucounts);
void put_ucounts(struct ucounts *ucounts);
struct ucounts *alloc_ucounts(struct user_namespace *ns, kuid_t uid);
// The new first-level count, or LONG_MAX when some level went negative or past its maximum
// (the charge stays: the caller undoes it).
long inc_rlimit_ucounts(struct ucounts *ucounts, enum rlimit_type type, long v);
// True when the count reached 0.
bool dec_rlimit_ucounts(struct ucounts *ucounts, enum rlimit_type type, long v);
bool is_rlimit_overlimit(struct ucounts *ucounts, enum rlimit_type type, unsigned long rlimit);
// One more at every level, taking a reference on each level whose count became 1: the new
// first-level count, or 0 after undoing a charge that went past a maximum.
long inc_rlimit_get_ucounts(struct ucounts *ucounts, enum rlimit_type type, bool override_rlimit);
void dec_rlimit_put_ucounts(struct ucounts *ucounts, enum rlimit_type type);
void set_userns_rlimit_max(struct user_namespace *ns, enum rlimit_type type, unsigned long max);
// The record of uid with a reference, made when missing; NULL when memory is short.
struct user_struct *alloc_uid(kuid_t uid);
// The record of uid with a reference, or NULL.
struct user_struct *find_user(kuid_t uid);
void free_uid(struct user_struct *up);
// Charges one object of type to (ns, uid): the record with a reference, or null at the limit.
struct ucounts *inc_ucount(struct user_namespace *ns, kuid_t uid, enum ucount_type type);
void dec_ucount(struct ucounts *ucounts, enum ucount_type type);
// The namespace's own /proc/sys/user table: false when it cannot be registered.
bool setup_userns_sysctls(struct user_namespace *ns);
void retire_userns_sysctls(struct user_namespace *ns);
__END_DECLS

static inline struct user_struct *get_uid(struct user_struct *u)
{
	refcount_inc(&u->__count);
	return u;
}

static inline long get_rlimit_value(struct ucounts *ucounts, enum rlimit_type type)
{
	return atomic_long_read(&ucounts->rlimit[type]);
}
