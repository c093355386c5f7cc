// The devpts option parser: each option's effect and bounds, the defaults every parse
// starts from, the reserve right of a mount against a remount, the bogus-options message,
// and owners mapped through the caller's user namespace.
#include "testing/ktest/ktest.h"
#include "fs/devpts/internal.h"
#include "kernel/tests/identity_fixture.h"
#include "lib/tests/log_watch.h"
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/nsproxy.h>
#include <orvex/sched.h>
#include <orvex/string.h>

KTEST_SUITE(devpts, KTEST_LATE);

namespace {

int parse(const char *text, int op, struct pts_mount_opts *opts)
{
	char buf[128];
	strscpy(buf, text);
	return parse_mount_options(buf, op, opts);
}

bool in_initial_mount_ns()
{
	return get_current()->nsproxy->mnt_ns == init_task.nsproxy->mnt_ns;
}

} // namespace

KTEST(devpts, options_table)
{
	static const struct {
		const char *text;
		int result;
		int setuid, setgid;
		u32 uid, gid;
		umode_t mode, ptmxmode;
		int max;
	} rows[] = {
		{ "", 0, 0, 0, 0, 0, 0600, 0, 1 << 20 },
		{ "uid=1000", 0, 1, 0, 1000, 0, 0600, 0, 1 << 20 },
		{ "gid=5,mode=0620", 0, 0, 1, 0, 5, 0620, 0, 1 << 20 },
		{ "mode=7777", 0, 0, 0, 0, 0, 07777, 0, 1 << 20 },
		{ "mode=17777", 0, 0, 0, 0, 0, 07777, 0, 1 << 20 },
		{ "ptmxmode=666", 0, 0, 0, 0, 0, 0600, 0666, 1 << 20 },
		{ "max=0", 0, 0, 0, 0, 0, 0600, 0, 0 },
		{ "max=1048576", 0, 0, 0, 0, 0, 0600, 0, 1 << 20 },
		{ "newinstance", 0, 0, 0, 0, 0, 0600, 0, 1 << 20 },
		{ ",,mode=644,,", 0, 0, 0, 0, 0, 0644, 0, 1 << 20 },
		{ "max=1048577", -EINVAL },
		{ "max=-1", -EINVAL },
		{ "uid=4294967295", -EINVAL },
		{ "size=10", -EINVAL },
		{ "uid=", -EINVAL },
	};
	for (const auto &r : rows) {
		struct pts_mount_opts o;
		memset(&o, 0x5a, sizeof(o));
		int got = parse(r.text, PARSE_MOUNT, &o);
		KTEST_EXPECT_EQ(t, got, r.result);
		if (got || r.result)
			continue;
		KTEST_EXPECT_EQ(t, o.setuid, r.setuid);
		KTEST_EXPECT_EQ(t, o.setgid, r.setgid);
		KTEST_EXPECT_EQ(t, o.uid.val, r.uid);
		KTEST_EXPECT_EQ(t, o.gid.val, r.gid);
		KTEST_EXPECT_EQ(t, o.mode, r.mode);
		KTEST_EXPECT_EQ(t, o.ptmxmode, r.ptmxmode);
		KTEST_EXPECT_EQ(t, o.max, r.max);
		KTEST_EXPECT_EQ(t, o.reserve, in_initial_mount_ns() ? 1 : 0);
	}
}

KTEST(devpts, bogus_options_are_logged_bad_values_are_not)
{
	struct pts_mount_opts o;
	log_watch w;
	KTEST_EXPECT_EQ(t, parse("size=10", PARSE_MOUNT, &o), -EINVAL);
	KTEST_EXPECT_EQ(t, w.count("devpts: called with bogus options"), 1);
	w.reset();
	KTEST_EXPECT_EQ(t, parse("max=1048577", PARSE_MOUNT, &o), -EINVAL);
	KTEST_EXPECT_EQ(t, parse("max=-5", PARSE_MOUNT, &o), -EINVAL);
	KTEST_EXPECT_EQ(t, w.count("devpts: called with bogus options"), 0);
}

KTEST(devpts, remount_resets_options_but_keeps_reserve)
{
	struct pts_mount_opts o;
	KTEST_ASSERT_EQ(t, parse("uid=7,mode=0640,max=3", PARSE_MOUNT, &o), 0);
	o.reserve = 0;
	KTEST_ASSERT_EQ(t, parse("ptmxmode=0600", PARSE_REMOUNT, &o), 0);
	KTEST_EXPECT_EQ(t, o.reserve, 0);
	KTEST_EXPECT_EQ(t, o.setuid, 0);
	KTEST_EXPECT_EQ(t, o.mode, (umode_t)0600);
	KTEST_EXPECT_EQ(t, o.ptmxmode, (umode_t)0600);
	KTEST_EXPECT_EQ(t, o.max, 1 << 20);
	o.reserve = 1;
	KTEST_ASSERT_EQ(t, parse("", PARSE_REMOUNT, &o), 0);
	KTEST_EXPECT_EQ(t, o.reserve, 1);
	// A mount works the right out again.
	o.reserve = 7;
	KTEST_ASSERT_EQ(t, parse("", PARSE_MOUNT, &o), 0);
	KTEST_EXPECT_EQ(t, o.reserve, in_initial_mount_ns() ? 1 : 0);
}

KTEST(devpts, owners_map_through_the_callers_namespace)
{
	// A caller in a namespace where its 0 is 1000 outside.
	struct cred *c = identity::make_child(&init_user_ns, 1000);
	KTEST_ASSERT_TRUE(t, c != nullptr);
	identity::set_map(&c->user_ns->uid_map, 0, 1000, 1);
	identity::set_map(&c->user_ns->gid_map, 0, 1000, 1);
	struct cred *inside = identity::make_cred(c->user_ns, 0, 0);
	KTEST_ASSERT_TRUE(t, inside != nullptr);
	const struct cred *old = override_creds(inside);

	struct pts_mount_opts o;
	KTEST_EXPECT_EQ(t, parse("uid=0,gid=0", PARSE_MOUNT, &o), 0);
	KTEST_EXPECT_EQ(t, o.uid.val, 1000u);
	KTEST_EXPECT_EQ(t, o.gid.val, 1000u);
	KTEST_EXPECT_EQ(t, o.setuid, 1);
	KTEST_EXPECT_EQ(t, o.setgid, 1);
	// Ids with no mapping there are refused.
	KTEST_EXPECT_EQ(t, parse("uid=1", PARSE_MOUNT, &o), -EINVAL);
	KTEST_EXPECT_EQ(t, parse("gid=1000", PARSE_MOUNT, &o), -EINVAL);

	revert_creds(old);
	put_cred(inside);
	put_cred(c);
}
