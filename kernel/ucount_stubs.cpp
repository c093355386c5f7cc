// Stand-ins until per-user records and counts are built: one user record (root) and one
// counter record (the initial namespace's uid 0) that every credential shares and that is
// never freed. The limit counters do count, so a process-count limit holds.
#include <orvex/atomic.h>
#include <orvex/sched/user.h>
#include <orvex/user_namespace.h>

extern "C" {

struct user_struct root_user = { .__count = REFCOUNT_INIT(1), .uid = { 0 } };

struct ucounts init_ucounts = {
	.ns = &init_user_ns,
	.uid = { 0 },
	.count = ATOMIC_INIT(1),
};

struct ucounts *get_ucounts(struct ucounts *ucounts)
{
	if (atomic_add_negative(1, &ucounts->count)) {
		atomic_dec(&ucounts->count);
		return nullptr;
	}
	return ucounts;
}

// The one record holds a reference of its own.
void put_ucounts(struct ucounts *ucounts) { atomic_dec(&ucounts->count); }

struct ucounts *alloc_ucounts(struct user_namespace *ns, kuid_t uid)
{
	if (ns != init_ucounts.ns || uid.val != init_ucounts.uid.val)
		return nullptr;
	return get_ucounts(&init_ucounts);
}

long inc_rlimit_ucounts(struct ucounts *ucounts, enum rlimit_type type, long v)
{
	long ret = atomic_long_add_return(v, &ucounts->rlimit[type]);
	long max = ucounts->ns->rlimit_max[type];

	if (ret < 0 || (max && ret > max)) {
		atomic_long_sub(v, &ucounts->rlimit[type]);
		return LONG_MAX;
	}
	return ret;
}

bool dec_rlimit_ucounts(struct ucounts *ucounts, enum rlimit_type type, long v)
{
	long dec = atomic_long_sub_return(v, &ucounts->rlimit[type]);
	return dec == 0;
}

bool is_rlimit_overlimit(struct ucounts *ucounts, enum rlimit_type type, unsigned long rlimit)
{
	long count = get_rlimit_value(ucounts, type);
	long max = rlimit > (unsigned long)LONG_MAX ? LONG_MAX : (long)rlimit;

	return count < 0 || count > max;
}

void set_userns_rlimit_max(struct user_namespace *ns, enum rlimit_type type, unsigned long max)
{
	ns->rlimit_max[type] = max <= (unsigned long)LONG_MAX ? (long)max : LONG_MAX;
}

// root_user is never freed.
void free_uid(struct user_struct *up)
{
	if (up)
		refcount_dec(&up->__count);
}

// The count never passes the namespace's maximum, not even for a moment.
struct ucounts *inc_ucount(struct user_namespace *ns, kuid_t uid, enum ucount_type type)
{
	struct ucounts *ucounts = alloc_ucounts(ns, uid);

	if (!ucounts)
		return nullptr;
	long max = __atomic_load_n(&ns->ucount_max[type], __ATOMIC_RELAXED);
	long c = atomic_long_read(&ucounts->ucount[type]);
	do {
		if (c >= max) {
			put_ucounts(ucounts);
			return nullptr;
		}
	} while (!atomic_long_try_cmpxchg(&ucounts->ucount[type], &c, c + 1));
	return ucounts;
}

void dec_ucount(struct ucounts *ucounts, enum ucount_type type)
{
	atomic_long_dec(&ucounts->ucount[type]);
	put_ucounts(ucounts);
}

} // extern "C"
