// Per-user records and counts: the user record a credential names and the (namespace, uid)
// counters charged for its processes and other resources.
#pragma once
#include <orvex/types.h>
#include <orvex/atomic.h>
#include <orvex/refcount.h>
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

struct ucounts {
	struct user_namespace *ns;
	kuid_t uid;
	atomic_t count;
	atomic_long_t ucount[UCOUNT_COUNTS];
	atomic_long_t rlimit[UCOUNT_RLIMIT_COUNTS];
};

struct user_struct {
	refcount_t __count;
	kuid_t uid;
	atomic_long_t pipe_bufs; // pipe slots charged to this user across all pipes
};

__BEGIN_DECLS
extern struct ucounts init_ucounts;
extern struct user_struct root_user;
// NULL when the count would overflow.
struct ucounts *get_ucounts(struct ucounts *ucounts);
void put_ucounts(struct ucounts *ucounts);
struct ucounts *alloc_ucounts(struct user_namespace *ns, kuid_t uid);
// The new count, or LONG_MAX when it passed a limit on the way up (nothing is added then).
long inc_rlimit_ucounts(struct ucounts *ucounts, enum rlimit_type type, long v);
// True when the count reached 0.
bool dec_rlimit_ucounts(struct ucounts *ucounts, enum rlimit_type type, long v);
bool is_rlimit_overlimit(struct ucounts *ucounts, enum rlimit_type type, unsigned long rlimit);
void set_userns_rlimit_max(struct user_namespace *ns, enum rlimit_type type, unsigned long max);
void free_uid(struct user_struct *up);
// Charges one object of type to (ns, uid): the record with a reference, or null at the limit.
struct ucounts *inc_ucount(struct user_namespace *ns, kuid_t uid, enum ucount_type type);
void dec_ucount(struct ucounts *ucounts, enum ucount_type type);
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
