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
