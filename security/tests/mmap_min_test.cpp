// The minimum mapping address: the capability module's check of low addresses and the
// administrator's setting with its floor, and the mapping call's own refusals and raised
// hints.
#include "testing/ktest/ktest.h"
#include "kernel/tests/identity_fixture.h"
#include "mm/tests/vm_mmap_fixture.h"
#include <orvex/security.h>
#include <orvex/string.h>
#include <orvex/sysctl.h>

KTEST_SUITE(mmap_min, KTEST_LATE);

extern "C" int mmap_min_addr_handler(const struct ctl_table *table, int write, void *buffer,
				     size_t *lenp, loff_t *ppos);

using namespace identity;

namespace {

int write_setting(const char *text)
{
	static const struct ctl_table entry = { "mmap_min_addr", &dac_mmap_min_addr, sizeof(unsigned long),
						0644, mmap_min_addr_handler, nullptr, nullptr, nullptr };
	char buf[32];
	strscpy(buf, text, sizeof(buf));
	size_t len = strlen(buf);
	loff_t pos = 0;
	return mmap_min_addr_handler(&entry, 1, buf, &len, &pos);
}

} // namespace

KTEST(mmap_min, low_addresses_need_rawio)
{
	cred_restore restore;
	KTEST_EXPECT_EQ(t, mmap_min_addr, 65536UL);
	static const struct {
		u64 caps;
		unsigned long addr;
		int ret;
	} rows[] = {
		{ 0, 0x1000, -EPERM },
		{ 0, 0, -EPERM },
		{ 0, 65535, -EPERM },
		{ 0, 65536, 0 },
		{ 0, 0x7f0000000000, 0 },
		{ 1ULL << CAP_SYS_RAWIO, 0x1000, 0 },
		{ CAP_FULL_SET_VAL & ~(1ULL << CAP_SYS_RAWIO), 0x1000, -EPERM },
	};
	for (const auto &r : rows) {
		KTEST_ASSERT_EQ(t, become(1000, 1000, 1000, r.caps), 0);
		get_current()->flags &= ~PF_SUPERPRIV;
		int ret = security_mmap_addr(r.addr);
		bool marked = get_current()->flags & PF_SUPERPRIV;
		// Only a use of the privilege below the limit marks the task.
		if (ret != r.ret || marked != (ret == 0 && r.addr < 65536))
			ktest_fail(t, __FILE__, __LINE__, "caps %#llx addr %#lx: %d, marked %d",
				   (unsigned long long)r.caps, r.addr, ret, marked);
	}
	// Root of a child namespace holds nothing in the initial one.
	struct cred *c = make_child(&init_user_ns, 0);
	KTEST_ASSERT_TRUE(t, c != nullptr);
	const struct cred *old = override_creds(c);
	KTEST_EXPECT_EQ(t, security_mmap_addr(0x1000), -EPERM);
	revert_creds(old);
	put_cred(c);
}

KTEST(mmap_min, setting_and_floor)
{
	cred_restore restore;
	KTEST_ASSERT_EQ(t, become(0, 0, 0, CAP_FULL_SET_VAL), 0);
	KTEST_EXPECT_EQ(t, write_setting("0"), 0);
	KTEST_EXPECT_EQ(t, dac_mmap_min_addr, 0UL);
	KTEST_EXPECT_EQ(t, mmap_min_addr, 65536UL);
	// Below the floor only the module's own check bites.
	KTEST_EXPECT_EQ(t, security_mmap_addr(0x1000), 0);
	KTEST_EXPECT_EQ(t, write_setting("1048576"), 0);
	KTEST_EXPECT_EQ(t, dac_mmap_min_addr, 1048576UL);
	KTEST_EXPECT_EQ(t, mmap_min_addr, 1048576UL);

	KTEST_ASSERT_EQ(t, become(0, 0, 0, CAP_FULL_SET_VAL & ~(1ULL << CAP_SYS_RAWIO)), 0);
	KTEST_EXPECT_EQ(t, write_setting("4096"), -EPERM);
	KTEST_EXPECT_EQ(t, dac_mmap_min_addr, 1048576UL);
	KTEST_EXPECT_EQ(t, mmap_min_addr, 1048576UL);
	KTEST_EXPECT_EQ(t, security_mmap_addr(0x80000), -EPERM);

	KTEST_ASSERT_EQ(t, become(0, 0, 0, CAP_FULL_SET_VAL), 0);
	KTEST_EXPECT_EQ(t, write_setting("65536"), 0);
	KTEST_EXPECT_EQ(t, mmap_min_addr, 65536UL);
}

// The mapping call applies both limits: a fixed mapping below the administrator's value needs
// capability 17 and marks its user, a hint below the effective limit is raised to it.
KTEST(mmap_min, mapping_rows)
{
	cred_restore restore;
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	static const struct {
		const char *what;
		u32 uid;
		u64 caps;
		unsigned long flags;
		long ret; // 1: at or above the limit, not at the hint
		bool marked;
	} rows[] = {
		{ "user, fixed", 1000, 0, MAP_FIXED, -EPERM, false },
		{ "user, fixed no-replace", 1000, 0, MAP_FIXED_NOREPLACE, -EPERM, false },
		{ "root without rawio, fixed", 0, CAP_FULL_SET_VAL & ~(1ULL << CAP_SYS_RAWIO), MAP_FIXED,
		  -EPERM, false },
		{ "rawio, fixed", 1000, 1ULL << CAP_SYS_RAWIO, MAP_FIXED, 0x1000, true },
		{ "root, fixed", 0, CAP_FULL_SET_VAL, MAP_FIXED, 0x1000, true },
		{ "user, hint", 1000, 0, 0, 1, false },
		{ "root, hint", 0, CAP_FULL_SET_VAL, 0, 1, false },
	};
	for (const auto &r : rows) {
		KTEST_ASSERT_EQ(t, become(r.uid, r.uid, r.uid, r.caps), 0);
		get_current()->flags &= ~PF_SUPERPRIV;
		long got = (long)env.anon(0x1000, 1, PROT_READ | PROT_WRITE, r.flags);
		bool marked = get_current()->flags & PF_SUPERPRIV;
		bool ok = r.ret == 1 ? got >= 65536 && !IS_ERR_VALUE((unsigned long)got) : got == r.ret;
		if (!ok || marked != r.marked)
			ktest_fail(t, __FILE__, __LINE__, "%s: %#lx, marked %d", r.what, got, marked);
		// A refused mapping leaves the low page free.
		if (r.ret < 0 && env.at(0x1000))
			ktest_fail(t, __FILE__, __LINE__, "%s: a mapping at 0x1000", r.what);
		if (!IS_ERR_VALUE((unsigned long)got))
			KTEST_EXPECT_EQ(t, env.unmap((unsigned long)got, PAGE_SIZE), 0);
	}
}
