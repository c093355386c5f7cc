// User namespaces: the initial map's text, capabilities of a creator across its namespaces,
// the map-write rules as a table, setgroups, the three views of the map file, the depth limit,
// entering a namespace and the free of a namespace chain.
#include "testing/ktest/ktest.h"
#include "kernel/tests/identity_fixture.h"
#include "lib/tests/user_pages_fixture.h"
#include <orvex/capability.h>
#include <orvex/fs.h>
#include <orvex/fs_struct.h>
#include <orvex/kthread.h>
#include <orvex/sched/task.h>
#include <orvex/nsproxy.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <uapi/sched.h>

KTEST_SUITE(userns, KTEST_LATE);

extern "C" [[noreturn]] void do_exit(long code);

using namespace identity;

namespace {

// One opened map file: the namespace as the sequence's private data, the opener's credentials.
struct map_file {
	struct seq_file seq = {};
	struct file file = {};
	char buf[4096];

	map_file(struct user_namespace *ns, const struct cred *opener)
	{
		seq.private_ = ns;
		seq.file = &file;
		seq.buf = buf;
		seq.size = sizeof(buf);
		file.private_data = &seq;
		file.f_cred = opener;
	}

	// The whole text through the sequence operations.
	const char *show(const struct seq_operations *op)
	{
		seq.op = op;
		seq.count = 0;
		loff_t pos = 0;
		for (void *v = op->start(&seq, &pos); v; v = op->next(&seq, v, &pos))
			op->show(&seq, v);
		op->stop(&seq, nullptr);
		buf[seq.count] = '\0';
		return buf;
	}
};

// A writer of map files with its text in user memory.
struct map_writer {
	user_test_pages up;
	bool ok = up.create(2, ~0U);

	ssize_t write(ssize_t (*fn)(struct file *, const char *, size_t, loff_t *), map_file &f,
		      const char *text, loff_t pos = 0)
	{
		size_t n = strlen(text);
		memcpy(up.kaddr(0), text, n);
		return fn(&f.file, (const char *)up.uaddr(0), n, &pos);
	}
};

void settle()
{
	rcu_barrier();
	flush_workqueue(system_wq);
}

} // namespace

KTEST(userns, initial_maps)
{
	map_file f(&init_user_ns, current_cred());
	KTEST_EXPECT_STREQ(t, f.show(&proc_uid_seq_operations), "         0          0 4294967295\n");
	KTEST_EXPECT_STREQ(t, f.show(&proc_gid_seq_operations), "         0          0 4294967295\n");
	KTEST_EXPECT_STREQ(t, f.show(&proc_projid_seq_operations), "         0          0 4294967295\n");
	map_writer w;
	KTEST_ASSERT_TRUE(t, w.ok);
	// The initial maps are never written.
	KTEST_EXPECT_EQ(t, w.write(proc_uid_map_write, f, "0 0 1\n"), (ssize_t)-EPERM);
	f.show(&proc_uid_seq_operations);
	seq_file &s = f.seq;
	s.count = 0;
	proc_setgroups_show(&s, nullptr);
	f.buf[s.count] = '\0';
	KTEST_EXPECT_STREQ(t, f.buf, "allow\n");
}

// The creator (euid 1000, empty effective set) holds everything in its namespace and below,
// nothing in a sibling made by another user; a task inside holds only its own set.
KTEST(userns, creator_capabilities)
{
	struct cred *a = make_child(&init_user_ns, 1000);
	struct cred *b = make_child(&init_user_ns, 2000);
	KTEST_ASSERT_TRUE(t, a && b);
	struct user_namespace *na = a->user_ns, *nb = b->user_ns;
	set_map(&na->uid_map, 0, 1000, 1);
	set_map(&na->gid_map, 0, 1000, 1);
	struct cred *below = make_child(na, 1000); // root of na, kernel uid 1000
	KTEST_ASSERT_TRUE(t, below != nullptr);
	struct user_namespace *nc = below->user_ns;

	struct cred *creator = make_cred(&init_user_ns, 1000, 0);
	struct cred *inside = make_cred(na, 1000, 0);
	KTEST_ASSERT_TRUE(t, creator && inside);
	static const int caps[] = { CAP_CHOWN, CAP_SETUID, CAP_SYS_ADMIN, CAP_SYS_RAWIO, CAP_LAST_CAP };
	for (int cap : caps) {
		if (cap_capable(creator, na, cap, CAP_OPT_NONE) || cap_capable(creator, nc, cap, CAP_OPT_NONE))
			ktest_fail(t, __FILE__, __LINE__, "creator lacks %d in its namespaces", cap);
		if (!cap_capable(creator, nb, cap, CAP_OPT_NONE) ||
		    !cap_capable(creator, &init_user_ns, cap, CAP_OPT_NONE))
			ktest_fail(t, __FILE__, __LINE__, "creator holds %d outside", cap);
		// Same level, another namespace: never.
		if (!cap_capable(inside, nb, cap, CAP_OPT_NONE) || !cap_capable(inside, na, cap, CAP_OPT_NONE))
			ktest_fail(t, __FILE__, __LINE__, "empty set inside holds %d", cap);
		if (cap_capable(a, na, cap, CAP_OPT_NONE))
			ktest_fail(t, __FILE__, __LINE__, "the creator's moved record lacks %d", cap);
	}
	KTEST_EXPECT_TRUE(t, in_userns(&init_user_ns, nc) && in_userns(na, nc) && !in_userns(nb, nc));
	put_cred(creator);
	put_cred(inside);
	put_cred(below);
	put_cred(a);
	put_cred(b);
	settle();
}

KTEST(userns, map_write_rules)
{
	map_writer w;
	KTEST_ASSERT_TRUE(t, w.ok);
	cred_restore restore;

	enum who { OWNER, ROOT };
	enum which { UID, GID };
	static const struct {
		const char *what;
		who writer;
		which map;
		bool deny_first;
		const char *text;
		ssize_t ret; // 0: the whole text
	} rows[] = {
		{ "own uid", OWNER, UID, false, "0 1000 1\n", 0 },
		{ "two uids", OWNER, UID, false, "0 1000 2\n", -EPERM },
		{ "two uids, privileged", ROOT, UID, false, "0 1000 2\n", 0 },
		{ "own gid, setgroups allowed", OWNER, GID, false, "0 1000 1\n", -EPERM },
		{ "own gid, setgroups denied", OWNER, GID, true, "0 1000 1\n", 0 },
		{ "count 0", ROOT, UID, false, "0 0 0\n", -EINVAL },
		{ "overlap", ROOT, UID, false, "0 0 10\n5 100 1\n", -EINVAL },
		{ "lower overlap", ROOT, UID, false, "0 100 10\n50 105 1\n", -EINVAL },
		{ "wraps", ROOT, UID, false, "4294967290 0 10\n", -EINVAL },
		{ "invalid id", ROOT, UID, false, "4294967295 0 1\n", -EINVAL },
		{ "junk", ROOT, UID, false, "0 1000 1 x\n", -EINVAL },
		{ "no separator", ROOT, UID, false, "0 10001\n", -EINVAL },
		{ "empty", ROOT, UID, false, "\n", -EINVAL },
		{ "unmapped lower", OWNER, UID, false, "0 1001 1\n", -EPERM },
	};
	for (const auto &r : rows) {
		KTEST_ASSERT_EQ(t, become(r.writer == OWNER ? 1000 : 0, r.writer == OWNER ? 1000 : 0,
					  r.writer == OWNER ? 1000 : 0, r.writer == OWNER ? 0 : CAP_FULL_SET_VAL),
				0);
		struct cred *c = make_child(&init_user_ns, 1000);
		KTEST_ASSERT_TRUE(t, c != nullptr);
		map_file f(c->user_ns, current_cred());
		if (r.deny_first)
			KTEST_EXPECT_EQ(t, w.write(proc_setgroups_write, f, "deny\n"), (ssize_t)5);
		ssize_t ret = w.write(r.map == UID ? proc_uid_map_write : proc_gid_map_write, f, r.text);
		ssize_t want = r.ret ? r.ret : (ssize_t)strlen(r.text);
		struct uid_gid_map *m = r.map == UID ? &c->user_ns->uid_map : &c->user_ns->gid_map;
		if (ret != want || (m->nr_extents != 0) != (r.ret == 0))
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld, expected %ld (%u extents)", r.what,
				   (long)ret, (long)want, m->nr_extents);
		put_cred(c);
	}
	settle();
}

KTEST(userns, map_write_once_and_limits)
{
	map_writer w;
	KTEST_ASSERT_TRUE(t, w.ok);
	struct cred *c = make_child(&init_user_ns, 1000);
	KTEST_ASSERT_TRUE(t, c != nullptr);
	map_file f(c->user_ns, current_cred());

	KTEST_EXPECT_EQ(t, w.write(proc_uid_map_write, f, "0 1000 1\n", 1), (ssize_t)-EINVAL);
	// 341 lines are one too many; 340 fit (in an allocated, sorted pair of arrays).
	char *text = (char *)kmalloc(4096, GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, text != nullptr);
	static const int sizes[] = { 341, 340 };
	for (int lines : sizes) {
		size_t n = 0;
		// Written in descending order, so that sorting shows.
		for (int i = lines - 1; i >= 0; i--)
			n += (size_t)snprintf(text + n, 4096 - n, "%d %d 1\n", i, 2000 + i);
		ssize_t want = lines == 340 ? (ssize_t)n : -EINVAL;
		KTEST_EXPECT_EQ(t, w.write(proc_gid_map_write, f, text), want);
	}
	kfree(text);
	struct user_namespace *ns = c->user_ns;
	KTEST_EXPECT_EQ(t, ns->gid_map.nr_extents, 340U);
	KTEST_EXPECT_EQ(t, make_kgid(ns, 0).val, 2000U);
	KTEST_EXPECT_EQ(t, make_kgid(ns, 339).val, 2339U);
	KTEST_EXPECT_EQ(t, make_kgid(ns, 340).val, (u32)-1);
	KTEST_EXPECT_EQ(t, from_kgid(ns, KGIDT_INIT(2100)), 100U);
	KTEST_EXPECT_EQ(t, from_kgid(ns, KGIDT_INIT(1999)), (u32)-1);
	KTEST_EXPECT_EQ(t, from_kgid_munged(ns, KGIDT_INIT(1999)), 65534U);

	KTEST_EXPECT_EQ(t, w.write(proc_uid_map_write, f, "0 1000 1\n"), (ssize_t)9);
	KTEST_EXPECT_EQ(t, w.write(proc_uid_map_write, f, "0 1000 1\n"), (ssize_t)-EPERM);
	// After the gid map, setgroups can no longer change, and "allow" never comes back.
	KTEST_EXPECT_EQ(t, w.write(proc_setgroups_write, f, "deny"), (ssize_t)-EPERM);
	KTEST_EXPECT_EQ(t, w.write(proc_setgroups_write, f, "allow \n"), (ssize_t)7);
	KTEST_EXPECT_EQ(t, w.write(proc_setgroups_write, f, "maybe"), (ssize_t)-EINVAL);
	KTEST_EXPECT_TRUE(t, userns_may_setgroups(ns));
	put_cred(c);
	settle();
}

// The second column as seen from inside, from the parent and from the initial namespace.
KTEST(userns, map_views)
{
	map_writer w;
	KTEST_ASSERT_TRUE(t, w.ok);
	struct cred *c1 = make_child(&init_user_ns, 1000);
	KTEST_ASSERT_TRUE(t, c1 != nullptr);
	struct user_namespace *p = c1->user_ns;
	map_file fp(p, current_cred());
	KTEST_EXPECT_EQ(t, w.write(proc_uid_map_write, fp, "0 1000 1\n"), (ssize_t)9);
	KTEST_EXPECT_EQ(t, w.write(proc_gid_map_write, fp, "0 1000 1\n"), (ssize_t)9);

	// c1 is the parent's root; it makes the child and writes the child's map from inside p.
	struct cred *c2 = make_cred(p, 1000, CAP_FULL_SET_VAL);
	KTEST_ASSERT_TRUE(t, c2 != nullptr);
	KTEST_ASSERT_EQ(t, create_user_ns(c2), 0);
	struct user_namespace *ns = c2->user_ns;
	map_file fw(ns, c1);
	KTEST_EXPECT_EQ(t, w.write(proc_uid_map_write, fw, "5 0 1\n"), (ssize_t)6);

	static const char *const want[] = { "         5          0          1\n",
					    "         5          0          1\n",
					    "         5       1000          1\n" };
	const struct cred *readers[] = { c2, c1, current_cred() };
	for (int i = 0; i < 3; i++) {
		map_file f(ns, readers[i]);
		const char *got = f.show(&proc_uid_seq_operations);
		if (strcmp(got, want[i]) != 0)
			ktest_fail(t, __FILE__, __LINE__, "reader %d sees \"%s\"", i, got);
	}
	KTEST_EXPECT_EQ(t, make_kuid(ns, 5).val, 1000U);
	KTEST_EXPECT_EQ(t, from_kuid(ns, KUIDT_INIT(1000)), 5U);
	put_cred(c2);
	put_cred(c1);
	settle();
}

KTEST(userns, depth_limit)
{
	struct cred *c = make_cred(&init_user_ns, 0, CAP_FULL_SET_VAL);
	KTEST_ASSERT_TRUE(t, c != nullptr);
	int err = 0, level = 0;
	while ((err = create_user_ns(c)) == 0) {
		level++;
		set_map(&c->user_ns->uid_map, 0, 0, 1);
		set_map(&c->user_ns->gid_map, 0, 0, 1);
	}
	KTEST_EXPECT_EQ(t, err, -ENOSPC);
	KTEST_EXPECT_EQ(t, level, 33);
	KTEST_EXPECT_EQ(t, c->user_ns->level, 33);
	// The whole chain goes in one run of the free work.
	put_cred(c);
	settle();
}

// An owner without a mapping in the parent cannot create a namespace.
KTEST(userns, unmapped_owner)
{
	struct cred *c = make_child(&init_user_ns, 1000);
	KTEST_ASSERT_TRUE(t, c != nullptr);
	KTEST_EXPECT_EQ(t, create_user_ns(c), -EPERM);
	put_cred(c);
	settle();
}

KTEST(userns, install_checks)
{
	struct cred *c = make_child(&init_user_ns, 0);
	KTEST_ASSERT_TRUE(t, c != nullptr);
	struct nsset nss = { CLONE_NEW_USER, nullptr, nullptr, current_cred() };
	// Entering the namespace one is in.
	KTEST_EXPECT_EQ(t, userns_operations.install(&nss, &init_user_ns.ns), -EINVAL);
	// The start-up filesystem context is shared with every kernel thread.
	KTEST_EXPECT_TRUE(t, get_current()->fs->users > 1);
	KTEST_EXPECT_EQ(t, userns_operations.install(&nss, &c->user_ns->ns), -EINVAL);
	// The owner of a namespace is its parent; the initial one has none to give.
	KTEST_EXPECT_TRUE(t, userns_operations.owner(&c->user_ns->ns) == &init_user_ns);
	struct ns_common *owner = ns_get_owner(&c->user_ns->ns);
	KTEST_EXPECT_TRUE(t, owner == &init_user_ns.ns);
	if (!IS_ERR(owner))
		userns_operations.put(owner);
	put_cred(c);
	settle();
}

namespace {

// A process of its own (private filesystem context, one thread) enters a namespace; then,
// with a second thread in its group, tries again.
struct mt_state {
	struct user_namespace *target;
	struct completion release; // lets the second thread go
	struct completion done;
	int alone, alone_ns_ok, with_peer;
};

int peer_fn(void *arg)
{
	wait_for_completion(&((mt_state *)arg)->release);
	do_exit(0);
}

int enter_fn(void *arg)
{
	mt_state *st = (mt_state *)arg;
	struct cred *cred = prepare_creds();
	struct nsset nss = { CLONE_NEW_USER, nullptr, nullptr, cred };
	st->alone = cred ? userns_operations.install(&nss, &st->target->ns) : -ENOMEM;
	st->alone_ns_ok = cred && cred->user_ns == st->target && cred->cap_effective.val == CAP_FULL_SET_VAL &&
			  cred->cap_inheritable.val == 0 && cred->securebits == 0;
	if (cred)
		put_cred(cred);
	if (kernel_thread(peer_fn, st, "userns_peer", CLONE_SAME_GROUP | CLONE_SHARE_SIGHAND) > 0) {
		cred = prepare_creds();
		nss.cred = cred;
		st->with_peer = cred ? userns_operations.install(&nss, &st->target->ns) : -ENOMEM;
		if (cred)
			put_cred(cred);
	}
	complete(&st->release);
	complete(&st->done);
	do_exit(0);
}

// Started from a kernel thread, so that the process is kthreadd's child and reaped at once.
int spawn_fn(void *arg)
{
	if (kernel_thread(enter_fn, arg, "userns_enter", CLONE_SIBLING | SIGCHLD) <= 0)
		complete(&((mt_state *)arg)->done);
	return 0;
}

} // namespace

KTEST(userns, install_two_threads)
{
	struct cred *c = make_child(&init_user_ns, 0);
	KTEST_ASSERT_TRUE(t, c != nullptr);
	mt_state st = {};
	st.target = c->user_ns;
	st.alone = st.with_peer = 1;
	init_completion(&st.release);
	init_completion(&st.done);
	struct task_struct *k = kthread_run(spawn_fn, &st, "userns_spawn");
	KTEST_ASSERT_TRUE(t, !IS_ERR(k));
	wait_for_completion(&st.done);
	KTEST_EXPECT_EQ(t, st.alone, 0);
	KTEST_EXPECT_TRUE(t, st.alone_ns_ok);
	KTEST_EXPECT_EQ(t, st.with_peer, -EINVAL);
	put_cred(c);
	settle();
}
