// Uevents on a test set whose callback records the environment it is handed: the fixed
// variables and the subsystem name with and without a name callback, sequence numbers one
// apart, and the environment limits (a 65th variable, more than 2048 bytes), which fail with
// -ENOMEM, log their reason and send nothing.
#include "arch/x86/mm/tests/log_records.h"
#include "testing/ktest/ktest.h"
#include <orvex/errno.h>
#include <orvex/kobject.h>
#include <orvex/kstrtox.h>
#include <orvex/panic.h>
#include <orvex/slab.h>
#include <orvex/string.h>

KTEST_SUITE(uevent, KTEST_LATE);

namespace {

// What the set's callback was handed last, and how many events went out.
struct recorder {
	char env[1024];
	int handed;
	int sent;
	int extra; // variables the callback adds
	size_t extra_len;
} rec;

int record_uevent(const struct kobject *, struct kobj_uevent_env *env)
{
	rec.handed++;
	rec.env[0] = 0;
	for (int i = 0; i < env->envp_idx; i++) {
		strlcat(rec.env, env->envp[i], sizeof(rec.env));
		strlcat(rec.env, "|", sizeof(rec.env));
	}
	for (int i = 0; i < rec.extra; i++) {
		int err = add_uevent_var(env, "X%d=%0*d", i, (int)rec.extra_len, 0);
		if (err)
			return err;
	}
	return 0;
}

const char *named(const struct kobject *) { return "ktest-subsys"; }

const struct kset_uevent_ops plain_ops = { nullptr, nullptr, record_uevent };
const struct kset_uevent_ops named_ops = { nullptr, named, record_uevent };

u64 last_seqnum;
int count_sent(struct kobject *, enum kobject_action, struct kobj_uevent_env *env)
{
	rec.sent++;
	const char *s = env->envp[env->envp_idx - 1];
	if (!strncmp(s, "SEQNUM=", 7))
		last_seqnum = simple_strtoull(s + 7, nullptr, 10);
	return 0;
}

void obj_release(struct kobject *kobj) { kfree(kobj); }
const struct kobj_type obj_ktype = { .release = obj_release, .sysfs_ops = &kobj_sysfs_ops };

struct kobject *member_of(struct kset *set, const char *name)
{
	struct kobject *o = (struct kobject *)kzalloc(sizeof(*o), GFP_KERNEL);
	if (!o)
		return nullptr;
	o->kset = set;
	if (kobject_init_and_add(o, &obj_ktype, nullptr, "%s", name)) {
		kobject_put(o);
		return nullptr;
	}
	return o;
}

struct hook {
	hook()
	{
		rec = {};
		kobject_uevent_hook = count_sent;
	}
	~hook() { kobject_uevent_hook = nullptr; }
};

KTEST(uevent, environment_and_sequence)
{
	hook h;
	struct kset *plain = kset_create_and_add("ktest_uev_plain", &plain_ops, nullptr);
	struct kset *named_set = kset_create_and_add("ktest_uev_named", &named_ops, nullptr);
	KTEST_ASSERT_TRUE(t, plain && named_set);
	struct kobject *a = member_of(plain, "a");
	struct kobject *b = member_of(named_set, "b");
	KTEST_ASSERT_TRUE(t, a && b);

	KTEST_EXPECT_EQ(t, kobject_uevent(a, KOBJ_CHANGE), 0);
	// The callback sees what was built before it; SEQNUM comes after.
	KTEST_EXPECT_STREQ(t, rec.env, "ACTION=change|DEVPATH=/ktest_uev_plain/a|SUBSYSTEM=ktest_uev_plain|");
	u64 first = last_seqnum;
	KTEST_EXPECT_EQ(t, kobject_uevent(b, KOBJ_ONLINE), 0);
	KTEST_EXPECT_STREQ(t, rec.env, "ACTION=online|DEVPATH=/ktest_uev_named/b|SUBSYSTEM=ktest-subsys|");
	// Other processors may send events meanwhile: the numbers only grow, by one each.
	KTEST_EXPECT_GT(t, last_seqnum, first);
	KTEST_EXPECT_GT(t, first, 0ULL);
	u64 before = __atomic_load_n(&uevent_seqnum, __ATOMIC_SEQ_CST);
	KTEST_EXPECT_EQ(t, kobject_uevent(a, KOBJ_MOVE), 0);
	KTEST_EXPECT_GT(t, last_seqnum, before);
	KTEST_EXPECT_EQ(t, rec.sent, 3);

	// Extra strings go between SUBSYSTEM and the set's own.
	char extra0[] = "K1=v1";
	char *envp[] = { extra0, nullptr };
	KTEST_EXPECT_EQ(t, kobject_uevent_env(a, KOBJ_CHANGE, envp), 0);
	KTEST_EXPECT_STREQ(t, rec.env, "ACTION=change|DEVPATH=/ktest_uev_plain/a|SUBSYSTEM=ktest_uev_plain|K1=v1|");

	kobject_put(a);
	kobject_put(b);
	kset_unregister(plain);
	kset_unregister(named_set);
}

KTEST(uevent, limits_fail_and_send_nothing)
{
	hook h;
	struct kset *set = kset_create_and_add("ktest_uev_limits", &plain_ops, nullptr);
	KTEST_ASSERT_TRUE(t, set);
	struct kobject *o = member_of(set, "o");
	KTEST_ASSERT_TRUE(t, o);
	unsigned long taint = tainted_mask;

	static const struct {
		int extra;
		size_t len;
		int ret;
		const char *message;
	} rows[] = {
		{ 60, 1, 0, nullptr },		// 3 fixed + 60 + SEQNUM = 64
		{ 61, 1, -ENOMEM, "add_uevent_var: too many keys" },
		{ 1, 1900, 0, nullptr },
		{ 2, 1000, -ENOMEM, "add_uevent_var: buffer size too small" },
	};
	for (const auto &r : rows) {
		rec.extra = r.extra;
		rec.extra_len = r.len;
		int sent = rec.sent;
		u64 seq = prb_next_seq(prb);
		int ret = kobject_uevent(o, KOBJ_CHANGE);
		bool sent_one = rec.sent == sent + 1;
		unsigned int logged = r.message ? count_log_records(seq, r.message) : 0;
		if (ret != r.ret || sent_one != !r.ret || (r.message && logged != 1))
			ktest_fail(t, __FILE__, __LINE__, "%d x %zu: %d, sent %d, logged %u", r.extra, r.len, ret,
				   rec.sent - sent, logged);
	}
	tainted_mask = taint;
	rec.extra = 0;
	kobject_put(o);
	kset_unregister(set);
}

} // namespace
