// Kernel objects: the release after the last reference, names and paths, duplicate names,
// the "add"/"remove" bookkeeping seen through the uevent hook, sets, moves, synthetic events
// and the namespace-type registry.
#include "testing/ktest/ktest.h"
#include "lib/tests/log_watch.h"
#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/kernel.h>
#include <orvex/kobject.h>
#include <orvex/panic.h>
#include <orvex/rcupdate.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

extern const struct ktest_suite ktest_suite_kobject;

namespace {

struct counted {
	struct kobject kobj;
	int releases;
};
int releases;

void counted_release(struct kobject *kobj)
{
	container_of(kobj, counted, kobj)->releases++;
	releases++;
}

const struct kobj_type counted_ktype = {
	.release = counted_release,
	.sysfs_ops = &kobj_sysfs_ops,
};

bool in_sysfs_root(const char *name)
{
	struct kernfs_node *kn = kernfs_find_and_get(sysfs_root_kn, name);
	kernfs_put(kn);
	return kn != nullptr;
}

// The events the hook saw: per action, and the last environment joined by '|'.
struct seen_events {
	int count[8];
	char env[512];
};
seen_events seen;

int record_event(struct kobject *, enum kobject_action action, struct kobj_uevent_env *env)
{
	seen.count[action]++;
	seen.env[0] = 0;
	for (int i = 0; i < env->envp_idx; i++) {
		if (i)
			strlcat(seen.env, "|", sizeof(seen.env));
		// The sequence number varies; the test looks at its presence only.
		strlcat(seen.env, strncmp(env->envp[i], "SEQNUM=", 7) ? env->envp[i] : "SEQNUM", sizeof(seen.env));
	}
	return 0;
}

struct hook_guard {
	hook_guard()
	{
		seen = {};
		kobject_uevent_hook = record_event;
	}
	~hook_guard() { kobject_uevent_hook = nullptr; }
};

int modalias_uevent(const struct kobject *, struct kobj_uevent_env *env)
{
	add_uevent_var(env, "MODALIAS=one");
	add_uevent_var(env, "KEEP=1");
	return add_uevent_var(env, "MODALIAS=two");
}
const struct kset_uevent_ops modalias_ops = { nullptr, nullptr, modalias_uevent };

} // namespace

KTEST(kobject, release_once_after_last_put)
{
	releases = 0;
	counted *c = static_cast<counted *>(kzalloc(sizeof(counted), GFP_KERNEL));
	KTEST_ASSERT_TRUE(t, c);
	KTEST_ASSERT_EQ(t, kobject_init_and_add(&c->kobj, &counted_ktype, nullptr, "ktest_%s", "obj"), 0);
	KTEST_EXPECT_TRUE(t, in_sysfs_root("ktest_obj"));
	KTEST_EXPECT_TRUE(t, kobject_get(&c->kobj) == &c->kobj);
	kobject_put(&c->kobj);
	KTEST_EXPECT_EQ(t, c->releases, 0);
	// The last put deletes the still-added object, then releases it.
	kobject_put(&c->kobj);
	KTEST_EXPECT_EQ(t, releases, 1);
	KTEST_EXPECT_FALSE(t, in_sysfs_root("ktest_obj"));
	kfree(c);
	KTEST_EXPECT_TRUE(t, kobject_get(nullptr) == nullptr);
	kobject_put(nullptr);
}

KTEST(kobject, names_and_paths)
{
	struct kobject k = {};
	KTEST_ASSERT_EQ(t, kobject_set_name(&k, "%s", "a/b"), 0);
	KTEST_EXPECT_STREQ(t, kobject_name(&k), "a!b");
	const char *before = k.name;
	KTEST_EXPECT_EQ(t, kobject_set_name(&k, nullptr), 0);
	KTEST_EXPECT_TRUE(t, k.name == before);
	kfree_const(k.name);

	struct kobject a = {}, b = {}, c = {}, x = {}, unnamed = {};
	a.name = "a";
	b.name = "b";
	b.parent = &a;
	c.name = "c";
	c.parent = &b;
	x.name = "x";
	struct kobject *leaf = &unnamed;
	unnamed.parent = &a;
	static const struct {
		int which;
		const char *path; // NULL: no path
	} cases[] = { { 0, "/x" }, { 1, "/a/b/c" }, { 2, nullptr } };
	struct kobject *objs[] = { &x, &c, leaf };
	for (const auto &row : cases) {
		char *p = kobject_get_path(objs[row.which], GFP_KERNEL);
		if (row.path ? (!p || strcmp(p, row.path)) : p != nullptr)
			ktest_fail(t, __FILE__, __LINE__, "path %d: %s", row.which, p ? p : "(none)");
		kfree(p);
	}
}

KTEST(kobject, duplicate_name_leaves_the_first)
{
	unsigned long taint = tainted_mask;
	releases = 0;
	counted *a = static_cast<counted *>(kzalloc(sizeof(counted), GFP_KERNEL));
	counted *b = static_cast<counted *>(kzalloc(sizeof(counted), GFP_KERNEL));
	KTEST_ASSERT_TRUE(t, a && b);
	struct kobject *parent = kobject_create_and_add("ktest_dup_parent", nullptr);
	KTEST_ASSERT_TRUE(t, parent);
	KTEST_ASSERT_EQ(t, kobject_init_and_add(&a->kobj, &counted_ktype, parent, "dup"), 0);
	log_watch log;
	KTEST_EXPECT_EQ(t, kobject_init_and_add(&b->kobj, &counted_ktype, parent, "dup"), -EEXIST);
	KTEST_EXPECT_EQ(t, log.count("kobject: kobject_add_internal failed for dup with -EEXIST, don't try to register things with the same name in the same directory."), 1);
	KTEST_EXPECT_EQ(t, log.count("sysfs: cannot create duplicate filename '/ktest_dup_parent/dup'"), 1);
	// The failed one keeps its name and count; its owner still drops it.
	KTEST_EXPECT_STREQ(t, kobject_name(&b->kobj), "dup");
	KTEST_EXPECT_TRUE(t, b->kobj.parent == nullptr);
	kobject_put(&b->kobj);
	KTEST_EXPECT_EQ(t, b->releases, 1);
	struct kernfs_node *kn = kernfs_find_and_get(parent->sd, "dup");
	KTEST_EXPECT_TRUE(t, kn && kn->priv == &a->kobj);
	kernfs_put(kn);
	kobject_put(&a->kobj);
	kobject_put(parent);
	KTEST_EXPECT_EQ(t, releases, 2);
	KTEST_EXPECT_FALSE(t, in_sysfs_root("ktest_dup_parent"));
	kfree(a);
	kfree(b);
	tainted_mask = taint;
}

KTEST(kobject, remove_event_follows_add_once)
{
	hook_guard hook;
	struct kset *set = kset_create_and_add("ktest_set", nullptr, nullptr);
	KTEST_ASSERT_TRUE(t, set);
	// A set at the top has no set above it to announce it through.
	KTEST_EXPECT_EQ(t, seen.count[KOBJ_ADD], 0);

	releases = 0;
	counted *quiet = static_cast<counted *>(kzalloc(sizeof(counted), GFP_KERNEL));
	counted *loud = static_cast<counted *>(kzalloc(sizeof(counted), GFP_KERNEL));
	KTEST_ASSERT_TRUE(t, quiet && loud);
	quiet->kobj.kset = set;
	loud->kobj.kset = set;
	KTEST_ASSERT_EQ(t, kobject_init_and_add(&quiet->kobj, &counted_ktype, nullptr, "quiet"), 0);
	KTEST_ASSERT_EQ(t, kobject_init_and_add(&loud->kobj, &counted_ktype, nullptr, "loud"), 0);
	// A member without parent sits under the set.
	KTEST_EXPECT_TRUE(t, loud->kobj.parent == &set->kobj);
	KTEST_EXPECT_EQ(t, kobject_uevent(&loud->kobj, KOBJ_ADD), 0);
	KTEST_EXPECT_STREQ(t, seen.env, "ACTION=add|DEVPATH=/ktest_set/loud|SUBSYSTEM=ktest_set|SEQNUM");
	KTEST_EXPECT_EQ(t, seen.count[KOBJ_ADD], 1);

	struct kobject *found = kset_find_obj(set, "loud");
	KTEST_EXPECT_TRUE(t, found == &loud->kobj);
	kobject_put(found);

	kobject_del(&quiet->kobj);
	KTEST_EXPECT_EQ(t, seen.count[KOBJ_REMOVE], 0);
	kobject_del(&loud->kobj);
	KTEST_EXPECT_EQ(t, seen.count[KOBJ_REMOVE], 1);
	KTEST_EXPECT_STREQ(t, seen.env, "ACTION=remove|DEVPATH=/ktest_set/loud|SUBSYSTEM=ktest_set|SEQNUM");
	// The final put of a deleted object sends nothing more.
	kobject_put(&loud->kobj);
	kobject_put(&quiet->kobj);
	KTEST_EXPECT_EQ(t, seen.count[KOBJ_REMOVE], 1);
	KTEST_EXPECT_EQ(t, releases, 2);
	kset_unregister(set);
	KTEST_EXPECT_FALSE(t, in_sysfs_root("ktest_set"));
	kfree(quiet);
	kfree(loud);
	// Without a set above it an object has nowhere to send events.
	struct kobject *lone = kobject_create_and_add("ktest_lone", nullptr);
	KTEST_ASSERT_TRUE(t, lone);
	KTEST_EXPECT_EQ(t, kobject_uevent(lone, KOBJ_CHANGE), -EINVAL);
	kobject_put(lone);
}

KTEST(kobject, uevent_environment)
{
	hook_guard hook;
	struct kset *set = kset_create_and_add("ktest_env", &modalias_ops, nullptr);
	KTEST_ASSERT_TRUE(t, set);
	releases = 0;
	counted *member = static_cast<counted *>(kzalloc(sizeof(counted), GFP_KERNEL));
	KTEST_ASSERT_TRUE(t, member);
	member->kobj.kset = set;
	KTEST_ASSERT_EQ(t, kobject_init_and_add(&member->kobj, &counted_ktype, nullptr, "o"), 0);
	struct kobject *o = &member->kobj;
	KTEST_EXPECT_EQ(t, kobject_uevent(o, KOBJ_UNBIND), 0);
	KTEST_EXPECT_STREQ(t, seen.env, "ACTION=unbind|DEVPATH=/ktest_env/o|SUBSYSTEM=ktest_env|KEEP=1|SEQNUM");

	static const struct {
		const char *text;
		int ret;
		const char *env; // what the event carried, NULL when none was sent
	} synth[] = {
		{ "add\n", 0, "ACTION=add|DEVPATH=/ktest_env/o|SUBSYSTEM=ktest_env|SYNTH_UUID=0|MODALIAS=one|KEEP=1|MODALIAS=two|SEQNUM" },
		{ "change 12345678-1234-1234-1234-123456789abc A=1 B=2", 0,
		  "ACTION=change|DEVPATH=/ktest_env/o|SUBSYSTEM=ktest_env|SYNTH_UUID=12345678-1234-1234-1234-123456789abc|SYNTH_ARG_A=1|SYNTH_ARG_B=2|MODALIAS=one|KEEP=1|MODALIAS=two|SEQNUM" },
		{ "change 12345678-1234-1234-1234-123456789abc A=", -EINVAL, nullptr },
		{ "change 12345678-1234-1234-1234-123456789abc A=1 ", -EINVAL, nullptr },
		{ "change 12345678-1234-1234-1234-12345678zabc", -EINVAL, nullptr },
		{ "adds", -EINVAL, nullptr },
		{ "", -EINVAL, nullptr },
	};
	unsigned long taint = tainted_mask;
	for (const auto &row : synth) {
		seen.env[0] = 0;
		int ret = kobject_synth_uevent(o, row.text, strlen(row.text));
		if (ret != row.ret || strcmp(seen.env, row.env ? row.env : ""))
			ktest_fail(t, __FILE__, __LINE__, "'%s': %d, %s", row.text, ret, seen.env);
	}
	// 64 variables at most: the 65th fails and nothing is sent.
	char *many[64];
	char names[61][8];
	for (int i = 0; i < 61; i++) {
		snprintf(names[i], sizeof(names[i]), "V%d=1", i);
		many[i] = names[i];
	}
	many[61] = nullptr;
	int sent = seen.count[KOBJ_CHANGE];
	KTEST_EXPECT_EQ(t, kobject_uevent_env(o, KOBJ_CHANGE, many), -ENOMEM);
	KTEST_EXPECT_EQ(t, seen.count[KOBJ_CHANGE], sent);
	tainted_mask = taint;
	kobject_put(o);
	KTEST_EXPECT_EQ(t, releases, 1);
	kfree(member);
	kset_unregister(set);
}

KTEST(kobject, sets_and_moves)
{
	struct kset *set = kset_create_and_add("ktest_moves", nullptr, nullptr);
	struct kobject *other = kobject_create_and_add("ktest_other", nullptr);
	KTEST_ASSERT_TRUE(t, set && other);
	releases = 0;
	counted *m = static_cast<counted *>(kzalloc(sizeof(counted), GFP_KERNEL));
	KTEST_ASSERT_TRUE(t, m);
	m->kobj.kset = set;
	KTEST_ASSERT_EQ(t, kobject_init_and_add(&m->kobj, &counted_ktype, other, "m"), 0);
	// With a NULL parent a member of a set moves under the set's directory.
	KTEST_EXPECT_EQ(t, kobject_move(&m->kobj, nullptr), 0);
	KTEST_EXPECT_TRUE(t, m->kobj.parent == &set->kobj);
	KTEST_EXPECT_TRUE(t, m->kobj.sd->parent == set->kobj.sd);
	KTEST_EXPECT_EQ(t, kobject_rename(&m->kobj, "renamed"), 0);
	struct kobject *found = kset_find_obj(set, "renamed");
	KTEST_EXPECT_TRUE(t, found == &m->kobj);
	kobject_put(found);
	// A dying member is not handed out.
	refcount_set(&m->kobj.kref.refcount, 0);
	KTEST_EXPECT_TRUE(t, kset_find_obj(set, "renamed") == nullptr);
	refcount_set(&m->kobj.kref.refcount, 1);
	kobject_put(&m->kobj);
	KTEST_EXPECT_EQ(t, releases, 1);
	kfree(m);

	// An object without a set moves to the sysfs root.
	struct kobject *child = kobject_create_and_add("ktest_child", other);
	KTEST_ASSERT_TRUE(t, child);
	KTEST_EXPECT_EQ(t, kobject_move(child, nullptr), 0);
	KTEST_EXPECT_TRUE(t, child->sd->parent == sysfs_root_kn);
	KTEST_EXPECT_EQ(t, kobject_rename(child, "x"), -EINVAL); // no parent to rename under
	kobject_put(child);
	kobject_put(other);
	kset_unregister(set);
	KTEST_EXPECT_FALSE(t, in_sysfs_root("ktest_moves"));
	KTEST_EXPECT_FALSE(t, in_sysfs_root("ktest_other"));
	KTEST_EXPECT_FALSE(t, in_sysfs_root("ktest_child"));
}

namespace {

bool may_mount() { return true; }
void *grab_none() { return nullptr; }
const struct kobj_ns_type_operations net_ops = { KOBJ_NS_TYPE_NET, may_mount, grab_none, nullptr, nullptr, nullptr };
const struct kobj_ns_type_operations none_ops = { KOBJ_NS_TYPE_NONE, may_mount, grab_none, nullptr, nullptr, nullptr };
const struct kobj_ns_type_operations past_ops = { KOBJ_NS_TYPES, may_mount, grab_none, nullptr, nullptr, nullptr };

} // namespace

KTEST(kobject, namespace_type_registry)
{
	// Registration is permanent; these operations answer as an unregistered type would.
	int first = kobj_ns_type_register(&net_ops);
	KTEST_EXPECT_TRUE(t, first == 0 || first == -EBUSY);
	KTEST_EXPECT_EQ(t, kobj_ns_type_register(&net_ops), -EBUSY);
	KTEST_EXPECT_EQ(t, kobj_ns_type_register(&none_ops), -EINVAL);
	KTEST_EXPECT_EQ(t, kobj_ns_type_register(&past_ops), -EINVAL);
	KTEST_EXPECT_EQ(t, kobj_ns_type_registered(KOBJ_NS_TYPE_NET), 1);
	KTEST_EXPECT_EQ(t, kobj_ns_type_registered(KOBJ_NS_TYPE_NONE), 0);
	KTEST_EXPECT_TRUE(t, kobj_ns_current_may_mount(KOBJ_NS_TYPES));
	KTEST_EXPECT_TRUE(t, kobj_ns_initial(KOBJ_NS_TYPE_NONE) == nullptr);
}

namespace {

ssize_t answer_show(struct kobject *, struct kobj_attribute *, char *buf) { return sysfs_emit(buf, "42\n"); }
struct kobj_attribute answer_attr = { { "answer", 0444 }, answer_show, nullptr };
struct kobj_attribute silent_attr = { { "silent", 0200 }, nullptr, nullptr };
struct attribute *typed_attrs[] = { &answer_attr.attr, &silent_attr.attr, nullptr };
const struct attribute_group typed_group = { "grp", nullptr, nullptr, typed_attrs, nullptr };
const struct attribute_group *typed_groups[] = { &typed_group, nullptr };

const struct kobj_type grouped_ktype = {
	.release = counted_release,
	.sysfs_ops = &kobj_sysfs_ops,
	.default_groups = typed_groups,
};

} // namespace

KTEST(kobject, kind_default_groups)
{
	releases = 0;
	counted *c = static_cast<counted *>(kzalloc(sizeof(counted), GFP_KERNEL));
	KTEST_ASSERT_TRUE(t, c);
	KTEST_ASSERT_EQ(t, kobject_init_and_add(&c->kobj, &grouped_ktype, nullptr, "ktest_grouped"), 0);
	struct kernfs_node *kn = kernfs_walk_and_get_ns(c->kobj.sd, "grp/answer", nullptr);
	KTEST_EXPECT_TRUE(t, kn && kn->priv == &answer_attr.attr);
	kernfs_put(kn);
	// The generic dispatch: an attribute without a show gives -EIO.
	char *page = reinterpret_cast<char *>(__get_free_page(GFP_KERNEL));
	KTEST_ASSERT_TRUE(t, page);
	KTEST_EXPECT_EQ(t, kobj_sysfs_ops.show(&c->kobj, &answer_attr.attr, page), 3);
	KTEST_EXPECT_EQ(t, kobj_sysfs_ops.show(&c->kobj, &silent_attr.attr, page), -EIO);
	KTEST_EXPECT_EQ(t, kobj_sysfs_ops.store(&c->kobj, &silent_attr.attr, "1", 1), -EIO);
	free_page((unsigned long)page);
	kobject_put(&c->kobj);
	KTEST_EXPECT_EQ(t, releases, 1);
	KTEST_EXPECT_FALSE(t, in_sysfs_root("ktest_grouped"));
	kfree(c);
}
