// Cost of a whole mount cycle of the test filesystem (a context, five options parsed, the
// tree built, everything released) and of parsing one unsigned option, in time-stamp
// counter cycles.
#include "../../testing/ktest/ktest.h"
#include "ktestfs.h"
#include <orvex/rcupdate.h>

KBENCH_SUITE(fs_context_bench, KTEST_LATE);

namespace {

constexpr unsigned int ROUNDS = 2000;

} // namespace

KTEST(fs_context_bench, mount_cycle)
{
	ktestfs::registered reg;
	KTEST_ASSERT_TRUE(t, reg.ok);
	int failures = 0;

	u64 start = ktest_cycles();
	for (unsigned int i = 0; i < ROUNDS; i++) {
		int err;
		struct fs_context *fc = ktestfs::mount("acl,size=4096,mode=755,order=last,label=bench", &err);
		if (!fc) {
			failures++;
			continue;
		}
		put_fs_context(fc);
	}
	u64 cycles = (ktest_cycles() - start) / ROUNDS;
	rcu_barrier();
	KTEST_EXPECT_EQ(t, failures, 0);
	ktest_bench_report(t, "mount_cycle", cycles, "cycles");
}

KTEST(fs_context_bench, parse_u32)
{
	struct fc_log log = {};
	struct p_log p = { "ktestfs", &log };
	char value[] = "4096";
	struct fs_parameter param = {};
	struct fs_parse_result res;
	int bad = 0;

	param.key = "size";
	param.type = fs_value_is_string;
	param.string = value;
	param.size = 4;
	u64 start = ktest_cycles();
	for (unsigned int i = 0; i < ROUNDS * 10; i++)
		if (__fs_parse(&p, ktestfs::params, &param, &res) != ktestfs::Opt_size)
			bad++;
	u64 cycles = (ktest_cycles() - start) / (ROUNDS * 10);
	KTEST_EXPECT_EQ(t, bad, 0);
	ktest_bench_report(t, "parse_u32", cycles, "cycles");
}
