// UMWAIT control: the two control files' reads and writes against a canned UMWAIT_CONTROL
// register, and the set-up with and without the feature.
#include "drivers/base/tests/test_bus.h"
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/string.h>
#include <asm/cpufeature.h>
#include <testing/ktest/ktest.h>
#include "../umwait.h"
#include "cpu_fake.h"

KTEST_SUITE(umwait, KTEST_LATE);

using namespace cpu_fake;

namespace {

class umwait_state {
public:
	umwait_state() : cached(umwait_control_cached), orig(orig_umwait_control_cached) {}
	~umwait_state()
	{
		umwait_control_cached = cached;
		orig_umwait_control_cached = orig;
	}

private:
	u32 cached, orig;
};

} // namespace

KTEST(umwait, control_files)
{
	static const struct {
		bool c02; // the file written: enable_c02, else max_time
		const char *input;
		ssize_t ret;
		u32 cached;
		unsigned int writes; // per processor
	} cases[] = {
		{ false, "100001", -EINVAL, 100000, 0 }, // low bits set
		{ false, "0", 1, 0, 1 },		  // no limit
		{ false, "0x100", 5, 0x100, 1 },
		{ false, "100000", 6, 100000, 0 },	  // the same value: no cross-call
		{ false, "abc", -EINVAL, 100000, 0 },
		{ true, "0", 1, 100000 | 1, 1 },	  // C0.2 forbidden
		{ true, "y", 1, 100000, 0 },		  // allowed already
		{ true, "1", 1, 100000, 0 },		  // unchanged
		{ true, "maybe", -EINVAL, 100000, 0 },
	};
	for (const auto &c : cases) {
		umwait_state keep;
		msr msrs[] = { { 0xe1, 0 } };
		fake_cpu fake(nullptr, 0, msrs, ARRAY_SIZE(msrs));
		umwait_control_cached = 100000;
		size_t len = strlen(c.input);
		ssize_t ret = c.c02 ? umwait_enable_c02_store(c.input, len)
				    : umwait_max_time_store(c.input, len);
		// A change is written on every online processor.
		unsigned int writes = c.writes * num_online_cpus();
		if (ret != c.ret || umwait_control_cached != c.cached || msrs[0].writes != writes)
			ktest_fail(t, __FILE__, __LINE__, "%s \"%s\": %ld, cached %u, %u writes",
				   c.c02 ? "enable_c02" : "max_time", c.input, (long)ret,
				   umwait_control_cached, msrs[0].writes);
		if (c.writes)
			KTEST_EXPECT_EQ(t, msrs[0].value, (u64)c.cached);
	}

	umwait_state keep;
	char buf[32];
	umwait_control_cached = 0x200 | 1;
	KTEST_EXPECT_EQ(t, umwait_enable_c02_show(buf), 2L);
	KTEST_EXPECT_STREQ(t, buf, "0\n");
	umwait_max_time_show(buf);
	KTEST_EXPECT_STREQ(t, buf, "512\n");
}

KTEST(umwait, set_up)
{
	umwait_state keep;
	msr msrs[] = { { 0xe1, 0x1234 } };
	fake_cpu fake(nullptr, 0, msrs, ARRAY_SIZE(msrs));
	clear_cpu_cap(&boot_cpu_data, X86_FEATURE_WAITPKG);
	KTEST_EXPECT_EQ(t, umwait_init(), -ENODEV);
	KTEST_EXPECT_EQ(t, msrs[0].writes, 0U);

	set_cpu_cap(&boot_cpu_data, X86_FEATURE_WAITPKG);
	umwait_control_cached = 100000;
	KTEST_EXPECT_EQ(t, umwait_init(), 0);
	KTEST_EXPECT_EQ(t, orig_umwait_control_cached, 0x1234U);
	KTEST_EXPECT_EQ(t, msrs[0].value, 100000ULL);

	// The control files under the processors' root device, through sysfs.
	dc_test::sysfs_view v;
	KTEST_ASSERT_TRUE(t, v.ok());
	char buf[32];
	const char *max_time = "devices/system/cpu/umwait_control/max_time";
	const char *c02 = "devices/system/cpu/umwait_control/enable_c02";
	KTEST_EXPECT_GT(t, v.read(max_time, buf, sizeof(buf)), 0);
	KTEST_EXPECT_STREQ(t, buf, "100000\n");
	KTEST_EXPECT_GT(t, v.read(c02, buf, sizeof(buf)), 0);
	KTEST_EXPECT_STREQ(t, buf, "1\n");
	KTEST_EXPECT_EQ(t, v.write(max_time, "100001\n"), -EINVAL);
	KTEST_EXPECT_EQ(t, v.write(max_time, "0x400\n"), 6);
	KTEST_EXPECT_EQ(t, msrs[0].value, 0x400ULL);
	KTEST_EXPECT_EQ(t, v.write(c02, "n\n"), 2);
	KTEST_EXPECT_EQ(t, msrs[0].value, 0x401ULL);
	KTEST_EXPECT_GT(t, v.read(c02, buf, sizeof(buf)), 0);
	KTEST_EXPECT_STREQ(t, buf, "0\n");
	KTEST_EXPECT_GT(t, v.read(max_time, buf, sizeof(buf)), 0);
	KTEST_EXPECT_STREQ(t, buf, "1024\n");
}
