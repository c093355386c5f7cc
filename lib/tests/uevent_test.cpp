// Uevents on a test set whose callback records the environment it is handed: the fixed
// variables and the subsystem name with and without a name callback, sequence numbers one
// apart, and the environment limits (a 65th variable, more than 2048 bytes), which fail with
// -ENOMEM, log their reason and send nothing; and writes to a device's "uevent" file, which
// synthesize events or are refused with their reason.
#include "arch/x86/mm/tests/log_records.h"
#include "drivers/base/tests/test_bus.h"
#include "testing/ktest/ktest.h"
#include <orvex/errno.h>
#include <orvex/device.h>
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
bool own_set(const struct kobject *kobj)
{
	return kobj->kset && (kobj->kset->uevent_ops == &plain_ops || kobj->kset->uevent_ops == &named_ops);
}

// Counts the events of the suite's own sets: other processors may send theirs meanwhile.
int count_sent(struct kobject *kobj, enum kobject_action, struct kobj_uevent_env *env)
{
	if (!own_set(kobj))
		return 0;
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

// Writes to a device's "uevent" file: an action alone goes out with "SYNTH_UUID=0", an
// action with a UUID and KEY=value pairs carries them as SYNTH_ variables, and bad text is
// refused with its reason logged and nothing sent. An "unbind" loses the bus's MODALIAS.
struct synth_seen {
	char handed[512]; // what the bus callback was handed
	char sent[512];	  // what went out, the callback's own variables and SEQNUM included
	int count;
	struct kobject *watched;
} synth;

void join_env(char *out, size_t size, const struct kobj_uevent_env *env)
{
	out[0] = 0;
	for (int i = 0; i < env->envp_idx; i++) {
		strlcat(out, env->envp[i], size);
		strlcat(out, "|", size);
	}
}

int synth_bus_uevent(const struct device *dev, struct kobj_uevent_env *env)
{
	if (&dev->kobj == synth.watched)
		join_env(synth.handed, sizeof(synth.handed), env);
	return add_uevent_var(env, "MODALIAS=ktest:uev");
}

int synth_sent(struct kobject *kobj, enum kobject_action, struct kobj_uevent_env *env)
{
	if (kobj != synth.watched)
		return 0;
	synth.count++;
	join_env(synth.sent, sizeof(synth.sent), env);
	return 0;
}

const struct bus_type synth_bus = {
	.name = "ktest_uev_bus",
	.uevent = synth_bus_uevent,
};

void synth_release(struct device *dev) { kfree(dev); }

KTEST(uevent, uevent_file_synthesizes_events)
{
	dc_test::sysfs_view view;
	KTEST_ASSERT_TRUE(t, view.ok());
	KTEST_ASSERT_EQ(t, bus_register(&synth_bus), 0);
	auto *dev = static_cast<struct device *>(kzalloc(sizeof(struct device), GFP_KERNEL));
	KTEST_ASSERT_TRUE(t, dev);
	device_initialize(dev);
	dev->bus = &synth_bus;
	dev->release = synth_release;
	KTEST_ASSERT_EQ(t, dev_set_name(dev, "ktest_uev0"), 0);
	KTEST_ASSERT_EQ(t, device_add(dev), 0);
	synth = {};
	synth.watched = &dev->kobj;
	auto *saved = kobject_uevent_hook;
	kobject_uevent_hook = synth_sent;

	static const char fixed[] = "DEVPATH=/devices/ktest_uev0|SUBSYSTEM=ktest_uev_bus|";
	static const struct {
		const char *text;
		long ret;
		const char *handed; // after the fixed variables; NULL: nothing sent
		bool modalias;	    // the bus's MODALIAS went out
		const char *logged;
	} rows[] = {
		{ "add\n", 4, "ACTION=add|SYNTH_UUID=0|", true, nullptr },
		{ "change 12345678-1234-1234-1234-123456789abc A=1 B=2", 51,
		  "ACTION=change|SYNTH_UUID=12345678-1234-1234-1234-123456789abc|SYNTH_ARG_A=1|SYNTH_ARG_B=2|",
		  true, nullptr },
		{ "bind\n", 5, "ACTION=bind|SYNTH_UUID=0|", true, nullptr },
		{ "unbind\n", 7, "ACTION=unbind|SYNTH_UUID=0|", false, nullptr },
		{ "change 12345678-1234-1234-1234-123456789abc A=", -EINVAL, nullptr, false,
		  "synth uevent: /devices/ktest_uev0: incorrect uevent action arguments" },
		{ "change 12345678-1234-1234-1234-123456789abc A=1 ", -EINVAL, nullptr, false,
		  "synth uevent: /devices/ktest_uev0: incorrect uevent action arguments" },
		{ "change 12345678-1234-1234-1234-123456789abc A-B=1", -EINVAL, nullptr, false,
		  "synth uevent: /devices/ktest_uev0: incorrect uevent action arguments" },
		{ "adds\n", -EINVAL, nullptr, false, "synth uevent: /devices/ktest_uev0: unknown uevent action string" },
		{ "\n", -EINVAL, nullptr, false, "synth uevent: /devices/ktest_uev0: unknown uevent action string" },
	};
	for (const auto &r : rows) {
		char want[512], action[32];
		synth.handed[0] = synth.sent[0] = 0;
		int before = synth.count;
		u64 seq = prb_next_seq(prb);
		long ret = view.write("devices/ktest_uev0/uevent", r.text);
		bool ok = ret == r.ret;
		if (r.handed) {
			// ACTION first, then the fixed variables, then the synthetic ones.
			const char *bar = strchr(r.handed, '|');
			snprintf(action, sizeof(action), "%.*s", (int)(bar - r.handed + 1), r.handed);
			snprintf(want, sizeof(want), "%s%s%s", action, fixed, bar + 1);
			ok &= synth.count == before + 1 && !strcmp(synth.handed, want);
			ok &= !strncmp(synth.sent, want, strlen(want));
			ok &= !!strstr(synth.sent, "MODALIAS=") == r.modalias;
			const char *seqnum = strstr(synth.sent, "|SEQNUM=");
			ok &= seqnum && seqnum[strlen(seqnum) - 1] == '|' && !strchr(seqnum + 1, '|')[1];
		} else {
			ok &= synth.count == before;
			ok &= count_log_records(seq, r.logged) == 1;
		}
		if (!ok)
			ktest_fail(t, __FILE__, __LINE__, "'%s': %ld, handed %s, sent %s", r.text, ret, synth.handed,
				   synth.sent);
	}
	kobject_uevent_hook = saved;
	device_unregister(dev);
	bus_unregister(&synth_bus);
}

} // namespace
