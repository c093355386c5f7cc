// The identity calls as a transition table: the caller's real/effective/saved uid, capabilities
// and secure bits, the call, the result and the ids and sets afterwards; then the calls that
// commit nothing, the filesystem-id calls and the supplementary groups.
#include "testing/ktest/ktest.h"
#include "kernel/tests/identity_fixture.h"
#include "lib/tests/user_pages_fixture.h"
#include <uapi/capability.h>

KTEST_SUITE(ids, KTEST_LATE);

extern "C" {
long __do_sys_setuid(uid_t uid);
long __do_sys_setreuid(uid_t ruid, uid_t euid);
long __do_sys_setresuid(uid_t ruid, uid_t euid, uid_t suid);
long __do_sys_setfsuid(uid_t uid);
long __do_sys_setgid(gid_t gid);
long __do_sys_setresgid(gid_t rgid, gid_t egid, gid_t sgid);
long __do_sys_setfsgid(gid_t gid);
long __do_sys_getuid(void);
long __do_sys_geteuid(void);
long __do_sys_getresuid(uid_t *r, uid_t *e, uid_t *s);
long __do_sys_getgroups(int size, gid_t *list);
long __do_sys_setgroups(int size, const gid_t *list);
}

using namespace identity;

namespace {

constexpr u32 NA = (u32)-1;
constexpr u64 FULL = CAP_FULL_SET_VAL;
constexpr u64 SETUID_ONLY = 1ULL << CAP_SETUID;

enum call { SETUID, SETREUID, SETRESUID };

} // namespace

KTEST(ids, uid_transitions)
{
	cred_restore restore;
	static const struct {
		const char *what;
		u32 r, e, s;
		u64 caps;
		unsigned int securebits;
		call fn;
		u32 a, b, c;
		long ret;
		u32 nr, ne, ns, nfs;
		u64 nperm, neff;
	} rows[] = {
		{ "setuid to saved, unprivileged", 1000, 1001, 1002, 0, 0, SETUID, 1002, 0, 0, 0,
		  1000, 1002, 1002, 1002, 0, 0 },
		{ "setuid to real, unprivileged", 1000, 1001, 1002, 0, 0, SETUID, 1000, 0, 0, 0,
		  1000, 1000, 1002, 1000, 0, 0 },
		{ "setuid to effective only, unprivileged", 1000, 1001, 1002, 0, 0, SETUID, 1001, 0, 0,
		  -EPERM, 1000, 1001, 1002, 1001, 0, 0 },
		{ "root setuid drops the sets", 0, 0, 0, FULL, 0, SETUID, 1000, 0, 0, 0, 1000, 1000, 1000,
		  1000, 0, 0 },
		{ "root setuid, no fix-up", 0, 0, 0, FULL, SECBIT_NO_SETUID_FIXUP, SETUID, 1000, 0, 0, 0,
		  1000, 1000, 1000, 1000, FULL, FULL },
		{ "root setuid, keep-caps", 0, 0, 0, FULL, SECBIT_KEEP_CAPS, SETUID, 1000, 0, 0, 0, 1000,
		  1000, 1000, 1000, FULL, 0 },
		{ "setuid with CAP_SETUID alone", 1000, 1000, 1000, SETUID_ONLY, 0, SETUID, 2000, 0, 0, 0,
		  2000, 2000, 2000, 2000, SETUID_ONLY, SETUID_ONLY },
		{ "setreuid(-1, -1)", 1000, 1001, 1002, 0, 0, SETREUID, NA, NA, 0, 0, 1000, 1001, 1002,
		  1001, 0, 0 },
		{ "setreuid real to effective", 1000, 1001, 1002, 0, 0, SETREUID, 1001, NA, 0, 0, 1001,
		  1001, 1001, 1001, 0, 0 },
		{ "setreuid real to saved, unprivileged", 1000, 1001, 1002, 0, 0, SETREUID, 1002, NA, 0,
		  -EPERM, 1000, 1001, 1002, 1001, 0, 0 },
		{ "setreuid effective to real", 1000, 1001, 1002, 0, 0, SETREUID, NA, 1000, 0, 0, 1000,
		  1000, 1002, 1000, 0, 0 },
		{ "setresuid to none of the three", 1000, 1001, 1002, 0, 0, SETRESUID, 5, NA, NA, -EPERM,
		  1000, 1001, 1002, 1001, 0, 0 },
		{ "setresuid rotating", 1000, 1001, 1002, 0, 0, SETRESUID, 1002, 1000, 1001, 0, 1002,
		  1000, 1001, 1000, 0, 0 },
		{ "setresuid privileged", 1000, 1001, 1002, SETUID_ONLY, 0, SETRESUID, 7, 8, 9, 0, 7, 8,
		  9, 8, SETUID_ONLY, SETUID_ONLY },
		{ "setresuid to the highest id", 1000, 1001, 1002, FULL, 0, SETRESUID, 0xfffffffe, NA, NA,
		  0, 0xfffffffe, 1001, 1002, 1001, FULL, FULL },
		{ "setuid(-1)", 1000, 1001, 1002, FULL, 0, SETUID, NA, 0, 0, -EINVAL, 1000, 1001, 1002,
		  1001, FULL, FULL },
	};
	for (const auto &r : rows) {
		KTEST_ASSERT_EQ(t, become(r.r, r.e, r.s, r.caps, r.securebits), 0);
		const struct cred *before = current_cred();
		long ret = r.fn == SETUID ? __do_sys_setuid(r.a)
			 : r.fn == SETREUID ? __do_sys_setreuid(r.a, r.b)
					    : __do_sys_setresuid(r.a, r.b, r.c);
		const struct cred *c = current_cred();
		if (ret != r.ret || c->uid.val != r.nr || c->euid.val != r.ne || c->suid.val != r.ns ||
		    c->fsuid.val != r.nfs || c->cap_permitted.val != r.nperm ||
		    c->cap_effective.val != r.neff)
			ktest_fail(t, __FILE__, __LINE__,
				   "%s: %ld, ids %u/%u/%u fs %u, sets %#llx/%#llx", r.what, ret,
				   c->uid.val, c->euid.val, c->suid.val, c->fsuid.val,
				   (unsigned long long)c->cap_permitted.val,
				   (unsigned long long)c->cap_effective.val);
		// A refused call commits nothing; an allowed one commits a fresh record.
		if ((ret != 0) != (c == before))
			ktest_fail(t, __FILE__, __LINE__, "%s: the record %s", r.what,
				   c == before ? "stayed" : "changed");
		// The per-user record follows the real uid.
		if (!uid_eq(c->user->uid, c->uid))
			ktest_fail(t, __FILE__, __LINE__, "%s: user record of %u", r.what, c->user->uid.val);
	}
}

KTEST(ids, calls_that_commit_nothing)
{
	cred_restore restore;
	KTEST_ASSERT_EQ(t, become(1000, 1001, 1002, 0), 0);
	const struct cred *before = current_cred();
	KTEST_EXPECT_EQ(t, __do_sys_setresuid(NA, NA, NA), 0L);
	KTEST_EXPECT_EQ(t, __do_sys_setresuid(1000, 1001, 1002), 0L);
	KTEST_EXPECT_EQ(t, __do_sys_setresgid(NA, NA, NA), 0L);
	KTEST_EXPECT_TRUE(t, current_cred() == before);
	// An invalid id: the old filesystem uid back, nothing changed.
	KTEST_EXPECT_EQ(t, __do_sys_setfsuid(NA), 1001L);
	KTEST_EXPECT_EQ(t, __do_sys_setfsuid(4242), 1001L);
	KTEST_EXPECT_EQ(t, __do_sys_setfsgid(NA), 1001L);
	KTEST_EXPECT_TRUE(t, current_cred() == before);
	// Allowed: the saved uid; the next call reports it.
	KTEST_EXPECT_EQ(t, __do_sys_setfsuid(1002), 1001L);
	KTEST_EXPECT_EQ(t, __do_sys_setfsuid(1000), 1002L);
	KTEST_EXPECT_EQ(t, current_cred()->fsuid.val, 1000U);
	// Setting the effective uid to itself resets the filesystem uid: that is a change.
	KTEST_EXPECT_EQ(t, __do_sys_setresuid(NA, 1001, NA), 0L);
	KTEST_EXPECT_EQ(t, current_cred()->fsuid.val, 1001U);
	KTEST_EXPECT_EQ(t, __do_sys_getuid(), 1000L);
	KTEST_EXPECT_EQ(t, __do_sys_geteuid(), 1001L);
	KTEST_EXPECT_EQ(t, __do_sys_setgid(5), (long)-EPERM);
	KTEST_EXPECT_EQ(t, __do_sys_setgid(1002), 0L);
	KTEST_EXPECT_EQ(t, current_cred()->egid.val, 1002U);
}

// A root filesystem uid carries the filesystem group of capabilities in the effective set.
KTEST(ids, fsuid_fixup)
{
	cred_restore restore;
	KTEST_ASSERT_EQ(t, become(0, 0, 0, FULL), 0);
	KTEST_EXPECT_EQ(t, __do_sys_setfsuid(1000), 0L);
	KTEST_EXPECT_EQ(t, current_cred()->cap_effective.val, FULL & ~CAP_FS_MASK);
	KTEST_EXPECT_EQ(t, __do_sys_setfsuid(0), 1000L);
	KTEST_EXPECT_EQ(t, current_cred()->cap_effective.val, FULL);
}

KTEST(ids, getresuid_stores_in_order)
{
	user_test_pages up;
	KTEST_ASSERT_TRUE(t, up.create(2, 1));
	cred_restore restore;
	KTEST_ASSERT_EQ(t, become(7, 8, 9, 0), 0);
	uid_t *u = (uid_t *)up.uaddr(0);
	KTEST_EXPECT_EQ(t, __do_sys_getresuid(u, u + 1, u + 2), 0L);
	const uid_t *k = (const uid_t *)up.kaddr(0);
	KTEST_EXPECT_TRUE(t, k[0] == 7 && k[1] == 8 && k[2] == 9);
	// The third store faults: the first two are kept.
	memset(up.kaddr(0), 0, 16);
	KTEST_EXPECT_EQ(t, __do_sys_getresuid(u, u + 1, (uid_t *)up.uaddr(PAGE_SIZE)), (long)-EFAULT);
	KTEST_EXPECT_TRUE(t, k[0] == 7 && k[1] == 8);
}

KTEST(ids, supplementary_groups)
{
	user_test_pages up;
	KTEST_ASSERT_TRUE(t, up.create(1, ~0U));
	cred_restore restore;
	gid_t *u = (gid_t *)up.uaddr(0);
	gid_t *k = (gid_t *)up.kaddr(0);

	k[0] = 30;
	k[1] = 10;
	k[2] = 20;
	KTEST_EXPECT_EQ(t, __do_sys_setgroups(3, u), 0L);
	KTEST_EXPECT_EQ(t, current_cred()->group_info->ngroups, 3);
	KTEST_EXPECT_EQ(t, __do_sys_getgroups(0, nullptr), 3L);
	KTEST_EXPECT_EQ(t, __do_sys_getgroups(2, u), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, __do_sys_getgroups(-1, u), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, __do_sys_getgroups(8, u), 3L);
	// Kept sorted, so that membership is a binary search.
	KTEST_EXPECT_TRUE(t, k[0] == 10 && k[1] == 20 && k[2] == 30);
	KTEST_EXPECT_TRUE(t, in_group_p(KGIDT_INIT(20)) && !in_group_p(KGIDT_INIT(25)));
	KTEST_EXPECT_TRUE(t, in_egroup_p(KGIDT_INIT(30)) && in_egroup_p(current_cred()->egid));

	KTEST_EXPECT_EQ(t, __do_sys_setgroups(65537, u), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, __do_sys_setgroups(-1, u), (long)-EINVAL);
	k[0] = (gid_t)-1;
	KTEST_EXPECT_EQ(t, __do_sys_setgroups(1, u), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, __do_sys_setgroups(1, (const gid_t *)0x10), (long)-EFAULT);
	KTEST_EXPECT_EQ(t, current_cred()->group_info->ngroups, 3);
	KTEST_EXPECT_EQ(t, __do_sys_setgroups(0, nullptr), 0L);
	KTEST_EXPECT_EQ(t, current_cred()->group_info->ngroups, 0);
	KTEST_EXPECT_EQ(t, __do_sys_getgroups(0, nullptr), 0L);

	// Without CAP_SETGID.
	KTEST_ASSERT_EQ(t, become(1000, 1000, 1000, 0), 0);
	KTEST_EXPECT_EQ(t, __do_sys_setgroups(0, nullptr), (long)-EPERM);
}
