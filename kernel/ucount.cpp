// Per-user counts: one record per (user namespace, kernel uid) pair in use, whose counters are
// limited level by level up the namespace tree (a charge lands on the record and on the
// creator's record of every ancestor), and the per-namespace /proc/sys/user tables of the
// count maxima.
#define pr_fmt(fmt) "ucount: " fmt
#include <orvex/bug.h>
#include <orvex/cred.h>
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/panic.h>
#include <orvex/sched.h>
#include <orvex/sched/user.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include <orvex/string.h>
#include <orvex/sysctl.h>
#include <orvex/user_namespace.h>

extern "C" {

struct ucounts init_ucounts = {
	.node = {},
	.ns = &init_user_ns,
	.uid = { 0 },
	.count = ATOMIC_INIT(1),
};

} // extern "C"

namespace {

constexpr unsigned int UCOUNTS_HASHTABLE_BITS = 10;
constexpr unsigned int UCOUNTS_HASHTABLE_SIZE = 1U << UCOUNTS_HASHTABLE_BITS;

struct hlist_head ucounts_hashtable[UCOUNTS_HASHTABLE_SIZE];
DEFINE_SPINLOCK(ucounts_lock);

struct hlist_head *ucounts_hashentry(struct user_namespace *ns, kuid_t uid)
{
	u64 key = ((u64)(unsigned long)ns + uid.val) * 0x61c8864680b583ebULL;
	return &ucounts_hashtable[key >> (64 - UCOUNTS_HASHTABLE_BITS)];
}

struct ucounts *find_ucounts(struct user_namespace *ns, kuid_t uid, struct hlist_head *hashent)
{
	struct ucounts *ucounts;

	hlist_for_each_entry(ucounts, hashent, node)
		if (ucounts->ns == ns && uid_eq(ucounts->uid, uid))
			return ucounts;
	return nullptr;
}

void hlist_add_ucounts(struct ucounts *ucounts)
{
	struct hlist_head *hashent = ucounts_hashentry(ucounts->ns, ucounts->uid);
	spin_irqsave_guard guard(&ucounts_lock);
	hlist_add_head(&ucounts->node, hashent);
}

// The next level of a record: the creator's record in the parent namespace.
struct ucounts *next_level(struct ucounts *iter) { return iter->ns->ucounts; }

// ---- /proc/sys/user ----

struct ctl_table_set *set_lookup(struct ctl_table_root *) { return &current_user_ns()->set; }

int set_is_seen(struct ctl_table_set *set) { return &current_user_ns()->set == set; }

int set_permissions(struct ctl_table_header *head, const struct ctl_table *table)
{
	struct user_namespace *user_ns = container_of(head->set, struct user_namespace, set);
	int mode;

	// The owner's bits for everybody with CAP_SYS_RESOURCE over the namespace.
	if (ns_capable(user_ns, CAP_SYS_RESOURCE))
		mode = (table->mode & 0700) >> 6;
	else
		mode = table->mode & 07;
	return (mode << 6) | (mode << 3) | mode;
}

constinit struct ctl_table_root set_root = {
	.default_set = {},
	.lookup = set_lookup,
	.set_ownership = nullptr,
	.permissions = set_permissions,
};

const long long_zero = 0;
const long long_int_max = 2147483647;

#define UCOUNT_ENTRY(name) \
	{ name, nullptr, sizeof(long), 0644, proc_doulongvec_minmax, nullptr, (void *)&long_zero, (void *)&long_int_max }

constinit const struct ctl_table user_table[] = {
	UCOUNT_ENTRY("max_user_namespaces"),
	UCOUNT_ENTRY("max_pid_namespaces"),
	UCOUNT_ENTRY("max_uts_namespaces"),
	UCOUNT_ENTRY("max_ipc_namespaces"),
	UCOUNT_ENTRY("max_net_namespaces"),
	UCOUNT_ENTRY("max_mnt_namespaces"),
	UCOUNT_ENTRY("max_cgroup_namespaces"),
	UCOUNT_ENTRY("max_time_namespaces"),
	UCOUNT_ENTRY("max_inotify_instances"),
	UCOUNT_ENTRY("max_inotify_watches"),
	UCOUNT_ENTRY("max_fanotify_groups"),
	UCOUNT_ENTRY("max_fanotify_marks"),
};
static_assert(ARRAY_SIZE(user_table) == UCOUNT_COUNTS);

} // namespace

extern "C" {

bool setup_userns_sysctls(struct user_namespace *ns)
{
	setup_sysctl_set(&ns->set, &set_root, set_is_seen);
	struct ctl_table *tbl = (struct ctl_table *)kmemdup_noprof(user_table, sizeof(user_table), GFP_KERNEL);
	if (tbl) {
		for (int i = 0; i < UCOUNT_COUNTS; i++)
			tbl[i].data = &ns->ucount_max[i];
		ns->sysctls = __register_sysctl_table(&ns->set, "user", tbl, ARRAY_SIZE(user_table));
	}
	if (!ns->sysctls) {
		kfree(tbl);
		retire_sysctl_set(&ns->set);
		return false;
	}
	return true;
}

void retire_userns_sysctls(struct user_namespace *ns)
{
	const struct ctl_table *tbl = ns->sysctls->ctl_table_arg;

	unregister_sysctl_table(ns->sysctls);
	retire_sysctl_set(&ns->set);
	kfree(tbl);
}

struct ucounts *get_ucounts(struct ucounts *ucounts)
{
	if (atomic_add_negative(1, &ucounts->count)) {
		put_ucounts(ucounts);
		return nullptr;
	}
	return ucounts;
}

struct ucounts *alloc_ucounts(struct user_namespace *ns, kuid_t uid)
{
	struct hlist_head *hashent = ucounts_hashentry(ns, uid);
	struct ucounts *ucounts, *new_;
	bool wrapped = false;

	{
		spin_irqsave_guard guard(&ucounts_lock);
		ucounts = find_ucounts(ns, uid, hashent);
		if (ucounts)
			wrapped = atomic_add_negative(1, &ucounts->count);
	}
	if (!ucounts) {
		new_ = (struct ucounts *)kzalloc(sizeof(*new_), GFP_KERNEL);
		if (!new_)
			return nullptr;
		new_->ns = ns;
		new_->uid = uid;
		atomic_set(&new_->count, 1);

		spin_irqsave_guard guard(&ucounts_lock);
		ucounts = find_ucounts(ns, uid, hashent);
		if (!ucounts) {
			hlist_add_head(&new_->node, hashent);
			get_user_ns(new_->ns);
			return new_;
		}
		wrapped = atomic_add_negative(1, &ucounts->count);
		kfree(new_);
	}
	if (wrapped) {
		put_ucounts(ucounts);
		return nullptr;
	}
	return ucounts;
}

// The final reference takes the lock in the same step as the decrement.
void put_ucounts(struct ucounts *ucounts) __no_lock_analysis
{
	unsigned long flags;

	if (atomic_dec_and_lock_irqsave(&ucounts->count, &ucounts_lock, flags)) {
		hlist_del_init(&ucounts->node);
		spin_unlock_irqrestore(&ucounts_lock, flags);
		put_user_ns(ucounts->ns);
		kfree(ucounts);
	}
}

// The count never passes a level's maximum, not even for a moment.
struct ucounts *inc_ucount(struct user_namespace *ns, kuid_t uid, enum ucount_type type)
{
	struct ucounts *ucounts = alloc_ucounts(ns, uid), *iter, *bad;

	if (!ucounts)
		return nullptr;
	for (iter = ucounts; iter; iter = next_level(iter)) {
		long max = READ_ONCE(iter->ns->ucount_max[type]);
		long c = atomic_long_read(&iter->ucount[type]);
		do {
			if (c >= max)
				goto fail;
		} while (!atomic_long_try_cmpxchg(&iter->ucount[type], &c, c + 1));
	}
	return ucounts;
fail:
	bad = iter;
	for (iter = ucounts; iter != bad; iter = next_level(iter))
		atomic_long_dec(&iter->ucount[type]);
	put_ucounts(ucounts);
	return nullptr;
}

// A level already at 0 is left alone.
void dec_ucount(struct ucounts *ucounts, enum ucount_type type)
{
	for (struct ucounts *iter = ucounts; iter; iter = next_level(iter)) {
		long c = atomic_long_read(&iter->ucount[type]);
		do {
			if (WARN_ON_ONCE(c <= 0))
				break;
		} while (!atomic_long_try_cmpxchg(&iter->ucount[type], &c, c - 1));
	}
	put_ucounts(ucounts);
}

long inc_rlimit_ucounts(struct ucounts *ucounts, enum rlimit_type type, long v)
{
	long ret = 0, max = LONG_MAX;

	for (struct ucounts *iter = ucounts; iter; iter = next_level(iter)) {
		long new_ = atomic_long_add_return(v, &iter->rlimit[type]);
		if (new_ < 0 || new_ > max)
			ret = LONG_MAX;
		else if (iter == ucounts)
			ret = new_;
		max = READ_ONCE(iter->ns->rlimit_max[type]);
	}
	return ret;
}

bool dec_rlimit_ucounts(struct ucounts *ucounts, enum rlimit_type type, long v)
{
	long new_ = -1;

	for (struct ucounts *iter = ucounts; iter; iter = next_level(iter)) {
		long dec = atomic_long_sub_return(v, &iter->rlimit[type]);
		WARN_ON_ONCE(dec < 0);
		if (iter == ucounts)
			new_ = dec;
	}
	return new_ == 0;
}

} // extern "C"

namespace {

// Subtracts one at each level from ucounts up to (not including) last, dropping the reference
// the first charge of a level took.
void do_dec_rlimit_put_ucounts(struct ucounts *ucounts, struct ucounts *last, enum rlimit_type type)
{
	struct ucounts *iter, *next;

	for (iter = ucounts; iter != last; iter = next) {
		long dec = atomic_long_sub_return(1, &iter->rlimit[type]);
		WARN_ON_ONCE(dec < 0);
		next = next_level(iter);
		if (dec == 0)
			put_ucounts(iter);
	}
}

} // namespace

extern "C" {

void dec_rlimit_put_ucounts(struct ucounts *ucounts, enum rlimit_type type)
{
	do_dec_rlimit_put_ucounts(ucounts, nullptr, type);
}

long inc_rlimit_get_ucounts(struct ucounts *ucounts, enum rlimit_type type, bool override_rlimit)
{
	long max = LONG_MAX, ret = 0;
	struct ucounts *iter;

	if (!ucounts)
		return 0;
	for (iter = ucounts; iter; iter = next_level(iter)) {
		long new_ = atomic_long_add_return(1, &iter->rlimit[type]);
		if (new_ < 0 || new_ > max)
			goto dec_unwind;
		if (iter == ucounts)
			ret = new_;
		if (!override_rlimit)
			max = READ_ONCE(iter->ns->rlimit_max[type]);
		// The first charge of a level holds the level's record.
		if (new_ != 1)
			continue;
		if (!get_ucounts(iter))
			goto dec_unwind;
	}
	return ret;
dec_unwind:
	WARN_ON_ONCE(atomic_long_sub_return(1, &iter->rlimit[type]) < 0);
	do_dec_rlimit_put_ucounts(ucounts, iter, type);
	return 0;
}

bool is_rlimit_overlimit(struct ucounts *ucounts, enum rlimit_type type, unsigned long rlimit)
{
	long max = (long)rlimit < 0 ? LONG_MAX : (long)rlimit;

	for (struct ucounts *iter = ucounts; iter; iter = next_level(iter)) {
		long val = get_rlimit_value(iter, type);
		if (val < 0 || val > max)
			return true;
		max = READ_ONCE(iter->ns->rlimit_max[type]);
	}
	return false;
}

void set_userns_rlimit_max(struct user_namespace *ns, enum rlimit_type type, unsigned long max)
{
	ns->rlimit_max[type] = max <= (unsigned long)LONG_MAX ? (long)max : LONG_MAX;
}

} // extern "C"

extern "C" int __init user_namespace_sysctl_init(void)
{
	// The directory exists for every namespace, whichever set a reader sees.
	static const struct ctl_table empty[1] = {};
	if (!register_sysctl_sz("user", empty, 0))
		panic("%s: failed to register the user directory\n", "user_namespace_sysctl_init");
	if (!setup_userns_sysctls(&init_user_ns))
		panic("%s: failed to set up the initial tables\n", "user_namespace_sysctl_init");
	hlist_add_ucounts(&init_ucounts);
	inc_rlimit_ucounts(&init_ucounts, UCOUNT_RLIMIT_NPROC, 1);
	return 0;
}
subsys_initcall(user_namespace_sysctl_init);
