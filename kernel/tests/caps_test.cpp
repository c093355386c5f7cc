// Capabilities: capget's version probe and copy sizes with the one-time legacy warning, the
// capset rules, file capabilities decoded from "security.capability" values and the exec rule
// for the permitted set, and the secure-bit and ambient options of the module's prctl hook.
#include "testing/ktest/ktest.h"
#include "kernel/tests/console_capture.h"
#include "kernel/tests/identity_fixture.h"
#include "lib/tests/user_pages_fixture.h"
#include "mm/tests/tmpfs_fixture.h"
#include <orvex/capability.h>
#include <orvex/pid.h>
#include <orvex/sprintf.h>
#include <orvex/security.h>
#include <orvex/slab.h>
#include <uapi/capability.h>

KTEST_SUITE(caps, KTEST_LATE);

extern "C" {
long __do_sys_capget(struct __user_cap_header_struct *header, struct __user_cap_data_struct *data);
long __do_sys_capset(struct __user_cap_header_struct *header, const struct __user_cap_data_struct *data);
}

using namespace identity;

namespace {

// User memory: the header at 0, the data at 64, with the rest of the page as a marker.
struct cap_user {
	user_test_pages up;
	bool ok = up.create(1, ~0U);
	struct __user_cap_header_struct *uhdr() { return (struct __user_cap_header_struct *)up.uaddr(0); }
	struct __user_cap_data_struct *udata() { return (struct __user_cap_data_struct *)up.uaddr(64); }
	struct __user_cap_header_struct *khdr() { return (struct __user_cap_header_struct *)up.kaddr(0); }
	u8 *kdata() { return up.kaddr(64); }
	void reset(u32 version, int pid)
	{
		memset(up.kaddr(0), 0xa5, PAGE_SIZE);
		khdr()->version = version;
		khdr()->pid = pid;
	}
	// The bytes of data written: the first marker byte left.
	unsigned copied()
	{
		unsigned n = 0;
		while (n < 64 && kdata()[n] != 0xa5)
			n++;
		return n;
	}
};

} // namespace

KTEST(caps, capget_versions)
{
	cap_user u;
	KTEST_ASSERT_TRUE(t, u.ok);
	cred_restore restore;
	// No set word is 0xa5a5a5a5 or contains a 0xa5 byte in a way that hides the copy size.
	KTEST_ASSERT_EQ(t, become(0, 0, 0, 0x1ULL | (1ULL << 33)), 0);

	static const struct {
		u32 version;
		bool data;
		long ret;
		u32 header_after;
		unsigned bytes;
	} rows[] = {
		{ 0, false, 0, CAPABILITY_VERSION_3, 0 },
		{ 0, true, -EINVAL, CAPABILITY_VERSION_3, 0 },
		{ 0x12345678, false, 0, CAPABILITY_VERSION_3, 0 },
		{ CAPABILITY_VERSION_1, true, 0, CAPABILITY_VERSION_1, 12 },
		{ CAPABILITY_VERSION_1, true, 0, CAPABILITY_VERSION_1, 12 }, // warns no more
		{ CAPABILITY_VERSION_2, true, 0, CAPABILITY_VERSION_2, 24 },
		{ CAPABILITY_VERSION_3, true, 0, CAPABILITY_VERSION_3, 24 },
		{ CAPABILITY_VERSION_3, false, 0, CAPABILITY_VERSION_3, 0 },
	};
	auto *cap = (console_capture *)kzalloc(sizeof(console_capture), GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, cap != nullptr);
	capture_start(cap);
	for (const auto &r : rows) {
		u.reset(r.version, 0);
		long ret = __do_sys_capget(u.uhdr(), r.data ? u.udata() : nullptr);
		if (ret != r.ret || u.khdr()->version != r.header_after || u.copied() != r.bytes)
			ktest_fail(t, __FILE__, __LINE__, "version %#x data %d: %ld, header %#x, %u bytes",
				   r.version, r.data, ret, u.khdr()->version, u.copied());
	}
	capture_stop();
	char line[160];
	snprintf(line, sizeof(line),
		 "capability: warning: `%s' uses 32-bit capabilities (legacy support in use)",
		 get_current()->comm);
	KTEST_EXPECT_EQ(t, capture_count(cap, line), 1);
	kfree(cap);
	// The copied words: capability 0 in element 0, capability 33 as bit 1 of element 1.
	u.reset(CAPABILITY_VERSION_3, 0);
	KTEST_EXPECT_EQ(t, __do_sys_capget(u.uhdr(), u.udata()), 0L);
	auto *d = (struct __user_cap_data_struct *)u.kdata();
	KTEST_EXPECT_EQ(t, d[0].effective, 1U);
	KTEST_EXPECT_EQ(t, d[1].permitted, 2U);
	KTEST_EXPECT_EQ(t, d[0].inheritable, 0U);
	// A negative pid, a missing one.
	u.reset(CAPABILITY_VERSION_3, -1);
	KTEST_EXPECT_EQ(t, __do_sys_capget(u.uhdr(), u.udata()), (long)-EINVAL);
	u.reset(CAPABILITY_VERSION_3, 999999);
	KTEST_EXPECT_EQ(t, __do_sys_capget(u.uhdr(), u.udata()), (long)-ESRCH);
	// A header that faults.
	KTEST_EXPECT_EQ(t, __do_sys_capget((struct __user_cap_header_struct *)0x10, nullptr), (long)-EFAULT);
}

KTEST(caps, capset_rules)
{
	cap_user u;
	KTEST_ASSERT_TRUE(t, u.ok);
	cred_restore restore;
	auto *d = (struct __user_cap_data_struct *)u.kdata();
	auto set = [&](int pid, u64 eff, u64 perm, u64 inh) {
		u.reset(CAPABILITY_VERSION_3, pid);
		d[0] = { (u32)eff, (u32)perm, (u32)inh };
		d[1] = { (u32)(eff >> 32), (u32)(perm >> 32), (u32)(inh >> 32) };
		return __do_sys_capset(u.uhdr(), u.udata());
	};

	// Another task, even for a holder of every capability.
	KTEST_EXPECT_EQ(t, set(2, CAP_FULL_SET_VAL, CAP_FULL_SET_VAL, 0), (long)-EPERM);
	// Bits above 40 are dropped, not refused.
	KTEST_EXPECT_EQ(t, set(0, ~0ULL, ~0ULL, 0), 0L);
	KTEST_EXPECT_EQ(t, current_cred()->cap_permitted.val, CAP_FULL_SET_VAL);
	KTEST_EXPECT_EQ(t, current_cred()->cap_effective.val, CAP_FULL_SET_VAL);
	// The own thread id works like 0; permitted may shrink.
	KTEST_EXPECT_EQ(t, set(pid_vnr(get_current()->thread_pid), 0x3, 0x7, 0), 0L);
	KTEST_EXPECT_EQ(t, current_cred()->cap_permitted.val, 0x7ULL);
	// Growing permitted beyond the old set, effective beyond permitted, inheritable beyond
	// inheritable and permitted without CAP_SETPCAP.
	KTEST_EXPECT_EQ(t, set(0, 0x1, 0xf, 0), (long)-EPERM);
	KTEST_EXPECT_EQ(t, set(0, 0x8, 0x7, 0), (long)-EPERM);
	KTEST_EXPECT_EQ(t, set(0, 0x1, 0x7, 0x10), (long)-EPERM);
	KTEST_EXPECT_EQ(t, current_cred()->cap_permitted.val, 0x7ULL);
	KTEST_EXPECT_EQ(t, current_cred()->cap_effective.val, 0x3ULL);
	// The ambient set shrinks with the sets it must lie within.
	struct cred *n = prepare_creds();
	KTEST_ASSERT_TRUE(t, n != nullptr);
	n->cap_inheritable.val = n->cap_ambient.val = 0x3;
	commit_creds(n);
	KTEST_EXPECT_EQ(t, set(0, 0x1, 0x5, 0x3), 0L);
	KTEST_EXPECT_EQ(t, current_cred()->cap_ambient.val, 0x1ULL);
}

// The exec rule: (bounding ∩ file permitted) ∪ (inheritable ∩ file inheritable).
KTEST(caps, file_capabilities)
{
	struct raw {
		u32 w[6];
	};
	// Revision 2, effective: permitted {0, 7, 33}, inheritable {1, 34}.
	const raw rev2 = { { 0x02000001, 0x81, 0x2, 0x2, 0x4, 0 } };
	// Revision 1: capabilities 0..31 only, whatever follows.
	const raw rev1 = { { 0x01000000, 0x81, 0x2, 0xffffffff, 0xffffffff, 0 } };
	// Revision byte 3 in a 20-byte value.
	const raw rev3_short = { { 0x03000000, 0x1, 0, 0, 0, 0 } };

	struct cpu_vfs_cap_data caps;
	u32 rootid;
	KTEST_EXPECT_EQ(t, vfs_caps_from_xattr(&rev3_short, 20, &caps, &rootid), -EINVAL);
	KTEST_EXPECT_EQ(t, vfs_caps_from_xattr(&rev2, 12, &caps, &rootid), -EINVAL);
	KTEST_EXPECT_EQ(t, vfs_caps_from_xattr(&rev2, 3, &caps, &rootid), -EINVAL);

	KTEST_ASSERT_EQ(t, vfs_caps_from_xattr(&rev1, 12, &caps, &rootid), 0);
	KTEST_EXPECT_EQ(t, caps.permitted.val, 0x81ULL);
	KTEST_EXPECT_EQ(t, caps.inheritable.val, 0x2ULL);

	KTEST_ASSERT_EQ(t, vfs_caps_from_xattr(&rev2, 20, &caps, &rootid), 0);
	KTEST_EXPECT_EQ(t, caps.permitted.val, 0x81ULL | (1ULL << 33));
	KTEST_EXPECT_EQ(t, caps.inheritable.val, 0x2ULL | (1ULL << 34));

	struct cred *c = make_cred(&init_user_ns, 1000, 0);
	KTEST_ASSERT_TRUE(t, c != nullptr);
	bool effective = false, has_fcap = false;
	c->cap_bset.val = CAP_FULL_SET_VAL;
	c->cap_inheritable.val = 1ULL << 34;
	KTEST_EXPECT_EQ(t, bprm_caps_from_vfs_caps(&caps, c, &effective, &has_fcap), 0);
	KTEST_EXPECT_EQ(t, c->cap_permitted.val, 0x81ULL | (1ULL << 33) | (1ULL << 34));
	KTEST_EXPECT_TRUE(t, effective && has_fcap);
	// A bounding set without capability 7: the effective flag asks for all, so none is given.
	c->cap_bset.val = CAP_FULL_SET_VAL & ~(1ULL << 7);
	KTEST_EXPECT_EQ(t, bprm_caps_from_vfs_caps(&caps, c, &effective, &has_fcap), -EPERM);
	KTEST_EXPECT_EQ(t, c->cap_permitted.val, 0ULL);
	put_cred(c);
}

KTEST(caps, no_file_caps_switch)
{
	// Exec reads this switch before it reads any attribute; it is on unless "no_file_caps".
	KTEST_EXPECT_EQ(t, file_caps_enabled, 1);
}

KTEST(caps, securebits_and_ambient)
{
	cred_restore restore;
	KTEST_ASSERT_EQ(t, become(0, 0, 0, CAP_FULL_SET_VAL), 0);

	// Unknown bit, even for a holder of every capability.
	KTEST_EXPECT_EQ(t, security_task_prctl(PR_SET_SECUREBITS, 0x100, 0, 0, 0), -EPERM);
	// Set keep-caps with its lock; then clearing the lock, or the locked flag, is refused.
	KTEST_EXPECT_EQ(t, security_task_prctl(PR_SET_SECUREBITS, 0x30, 0, 0, 0), 0);
	KTEST_EXPECT_EQ(t, security_task_prctl(PR_GET_SECUREBITS, 0, 0, 0, 0), 0x30);
	KTEST_EXPECT_EQ(t, security_task_prctl(PR_SET_SECUREBITS, 0x10, 0, 0, 0), -EPERM);
	KTEST_EXPECT_EQ(t, security_task_prctl(PR_SET_SECUREBITS, 0x20, 0, 0, 0), -EPERM);
	KTEST_EXPECT_EQ(t, security_task_prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0), -EPERM);
	KTEST_EXPECT_EQ(t, security_task_prctl(PR_GET_KEEPCAPS, 0, 0, 0, 0), 1);
	KTEST_EXPECT_EQ(t, current_cred()->securebits, 0x30U);

	// Ambient: capability 41 is out of range, one not inheritable cannot be raised.
	KTEST_EXPECT_EQ(t, security_task_prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, 41, 0, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, security_task_prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, 7, 0, 0), -EPERM);
	KTEST_EXPECT_EQ(t, security_task_prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, 7, 1, 0), -EINVAL);
	struct cred *n = prepare_creds();
	KTEST_ASSERT_TRUE(t, n != nullptr);
	n->cap_inheritable.val = 1ULL << 7;
	commit_creds(n);
	KTEST_EXPECT_EQ(t, security_task_prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, 7, 0, 0), 0);
	KTEST_EXPECT_EQ(t, security_task_prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, 7, 0, 0), 1);
	KTEST_EXPECT_EQ(t, security_task_prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 1, 0, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, security_task_prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0), 0);
	KTEST_EXPECT_EQ(t, current_cred()->cap_ambient.val, 0ULL);
	KTEST_EXPECT_EQ(t, security_task_prctl(PR_CAP_AMBIENT, 9, 7, 0, 0), -EINVAL);

	// Bounding set: read, drop, and the range.
	KTEST_EXPECT_EQ(t, security_task_prctl(PR_CAPBSET_READ, 41, 0, 0, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, security_task_prctl(PR_CAPBSET_DROP, 12, 0, 0, 0), 0);
	KTEST_EXPECT_EQ(t, security_task_prctl(PR_CAPBSET_READ, 12, 0, 0, 0), 0);
	KTEST_EXPECT_EQ(t, security_task_prctl(PR_CAPBSET_READ, 13, 0, 0, 0), 1);
	// An option the module does not serve is left to the others.
	KTEST_EXPECT_EQ(t, security_task_prctl(1, 0, 0, 0, 0), -ENOSYS);
}

// The checks asked of other tasks, through the credentials they were made with.
KTEST(caps, capable_family)
{
	cred_restore restore;
	KTEST_ASSERT_EQ(t, become(1000, 1000, 1000, 1ULL << CAP_KILL), 0);
	get_current()->flags &= ~PF_SUPERPRIV;
	KTEST_EXPECT_TRUE(t, capable(CAP_KILL));
	KTEST_EXPECT_TRUE(t, get_current()->flags & PF_SUPERPRIV);
	KTEST_EXPECT_FALSE(t, capable(CAP_SYS_ADMIN));
	KTEST_EXPECT_TRUE(t, ns_capable_noaudit(&init_user_ns, CAP_KILL));
	KTEST_EXPECT_FALSE(t, ns_capable_setid(&init_user_ns, CAP_SETUID));
	// Objective credentials of another task: the start-up task holds everything.
	KTEST_EXPECT_TRUE(t, has_capability(&init_task, CAP_SYS_ADMIN));
	KTEST_EXPECT_TRUE(t, has_capability(get_current(), CAP_KILL));
	KTEST_EXPECT_FALSE(t, has_capability_noaudit(get_current(), CAP_SYS_ADMIN));
	// No recorded tracer: capable over any namespace.
	KTEST_EXPECT_TRUE(t, ptracer_capable(get_current(), &init_user_ns));
}

namespace {

// Gives a fresh namespace the one-line maps "inside outside 1" for both uids and gids.
void map_one(struct user_namespace *ns, u32 inside, u32 outside)
{
	struct uid_gid_map *maps[] = { &ns->uid_map, &ns->gid_map };
	for (struct uid_gid_map *m : maps) {
		m->extent[m->nr_extents] = { inside, outside, 1 };
		smp_wmb();
		m->nr_extents++;
	}
}

} // namespace

// "security.capability" on a tmpfs file across user namespaces: a write from a namespace is
// stored as the value of that namespace's root, reads show it as revision 2 to whoever that
// root is root for, as revision 3 with their own name for it to others who can name it, and
// not at all to those who cannot; a write or a removal is seen by the kill-privilege test.
KTEST(caps, file_capabilities_in_namespaces)
{
	tmpfs_fixture::mounted m("/caps_ns", "");
	KTEST_ASSERT_EQ(t, m.err, 0);
	struct file *f = m.open("prog");
	KTEST_ASSERT_TRUE(t, !IS_ERR(f));
	struct dentry *d = f->f_path.dentry;
	const u32 rev2[5] = { 0x02000001, 0x81, 0, 0x2, 0 };
	const u32 rev3_of_1000[6] = { 0x03000001, 0x81, 0, 0x2, 0, 1000 };

	// Namespaces whose root is 1000; whose root is 2000 and which calls 1000 "5"; whose root
	// is 3000 and which cannot name 1000.
	struct cred *own = make_child(&init_user_ns, 1000);
	struct cred *other = make_child(&init_user_ns, 2000);
	struct cred *blind = make_child(&init_user_ns, 3000);
	KTEST_ASSERT_TRUE(t, own && other && blind);
	map_one(own->user_ns, 0, 1000);
	map_one(other->user_ns, 0, 2000);
	map_one(other->user_ns, 5, 1000);
	map_one(blind->user_ns, 0, 3000);

	KTEST_EXPECT_EQ(t, security_inode_need_killpriv(d), 0);
	KTEST_ASSERT_EQ(t, vfs_setxattr(&nop_mnt_idmap, d, XATTR_NAME_CAPS, rev3_of_1000, 24, 0), 0);
	KTEST_EXPECT_EQ(t, security_inode_need_killpriv(d), 1);
	static const struct {
		const char *who;
		struct cred *const *cred; // null: the initial root
		ssize_t size;
		u32 magic, rootid;
	} reads[] = {
		{ "the initial root", nullptr, 24, 0x03000001, 1000 },
		{ "that namespace's root", &own, 20, 0x02000001, 0 },
		{ "a namespace naming it 5", &other, 24, 0x03000001, 5 },
		{ "a namespace without a name for it", &blind, -EOVERFLOW, 0, 0 },
	};
	for (const auto &r : reads) {
		u32 got[6] = {};
		const struct cred *old = r.cred ? override_creds(*r.cred) : nullptr;
		ssize_t n = vfs_getxattr(&nop_mnt_idmap, d, XATTR_NAME_CAPS, got, sizeof(got));
		ssize_t len = vfs_getxattr(&nop_mnt_idmap, d, XATTR_NAME_CAPS, nullptr, 0);
		if (old)
			revert_creds(old);
		if (n != r.size || len != n ||
		    (n > 0 && (got[0] != r.magic || got[1] != 0x81 || got[3] != 0x2 ||
			       (n == 24 && got[5] != r.rootid))))
			ktest_fail(t, __FILE__, __LINE__, "%s: %zd (length %zd), magic %#x rootid %u", r.who, n,
				   len, got[0], got[5]);
	}

	// A plain value written by the namespace's root belongs to that root.
	char path[128];
	KTEST_ASSERT_EQ(t, init_chown(m.at("prog", path, sizeof(path)), 1000, 1000, 0), 0);
	const struct cred *old = override_creds(own);
	int ret = vfs_setxattr(&nop_mnt_idmap, d, XATTR_NAME_CAPS, rev2, 20, 0);
	revert_creds(old);
	KTEST_EXPECT_EQ(t, ret, 0);
	u32 raw[6] = {};
	KTEST_EXPECT_EQ(t, __vfs_getxattr(d, d->d_inode, XATTR_NAME_CAPS, raw, sizeof(raw)), (ssize_t)24);
	KTEST_EXPECT_EQ(t, raw[0], 0x03000001u);
	KTEST_EXPECT_EQ(t, raw[5], 1000u);
	// Another namespace's root holds nothing over the file.
	old = override_creds(blind);
	ret = vfs_setxattr(&nop_mnt_idmap, d, XATTR_NAME_CAPS, rev2, 20, 0);
	revert_creds(old);
	KTEST_EXPECT_EQ(t, ret, -EPERM);
	KTEST_EXPECT_EQ(t, vfs_removexattr(&nop_mnt_idmap, d, XATTR_NAME_CAPS), 0);
	KTEST_EXPECT_EQ(t, security_inode_need_killpriv(d), 0);

	fput(f);
	put_cred(own);
	put_cred(other);
	put_cred(blind);
	m.unlink("prog");
}
