// Registration of hot-plug state callbacks: the dynamic ranges and their exhaustion, fixed
// states taken twice, the immediate calls on processors already past a state and their
// undoing when one fails, multi-instance states and their instances.
#include <orvex/cpuhotplug.h>
#include <orvex/cpumask.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/list.h>
#include <orvex/percpu.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <testing/ktest/ktest.h>
#include "lib/tests/log_watch.h"

KTEST_SUITE(cpuhp_register, KTEST_LATE);

namespace {

// The calls a test's callbacks saw, in order, and where they are told to fail.
struct calls {
	static inline int up[16], down[16];
	static inline int nup, ndown;
	static inline int fail_cpu = -1;	  // start-up fails on this processor
	static inline struct hlist_node *fail_node; // multi: start-up fails for this instance
	static void reset()
	{
		nup = ndown = 0;
		fail_cpu = -1;
		fail_node = nullptr;
	}
	static int startup(unsigned int cpu)
	{
		up[nup++ & 15] = (int)cpu;
		return (int)cpu == fail_cpu ? -EIO : 0;
	}
	static int teardown(unsigned int cpu)
	{
		down[ndown++ & 15] = (int)cpu;
		return 0;
	}
	static int startup_multi(unsigned int, struct hlist_node *n)
	{
		up[nup++ & 15] = node_index(n);
		return n == fail_node ? -EIO : 0;
	}
	static int teardown_multi(unsigned int, struct hlist_node *n)
	{
		down[ndown++ & 15] = node_index(n);
		return 0;
	}
	static inline struct hlist_node nodes[5];
	static int node_index(struct hlist_node *n) { return (int)(n - nodes); }
};

// The present processors other than the boot one shown as online as far as the hot-plug
// states go, for the duration of a test (prepare states run for them on this processor).
class present_cpus_at_online {
public:
	present_cpus_at_online()
	{
		unsigned int cpu;
		for_each_present_cpu(cpu) {
			saved_[cpu] = per_cpu(cpuhp_state, cpu).state;
			per_cpu(cpuhp_state, cpu).state = CPUHP_ONLINE;
		}
	}
	~present_cpus_at_online()
	{
		unsigned int cpu;
		for_each_present_cpu(cpu)
			per_cpu(cpuhp_state, cpu).state = saved_[cpu];
	}
	present_cpus_at_online(const present_cpus_at_online &) = delete;
	present_cpus_at_online &operator=(const present_cpus_at_online &) = delete;

private:
	enum cpuhp_state saved_[NR_CPUS];
};

} // namespace

KTEST(cpuhp_register, bad_requests)
{
	const struct {
		enum cpuhp_state state;
		const char *name;
	} cases[] = { { CPUHP_OFFLINE, "ktest:zero" }, { CPUHP_ONLINE, "ktest:online" },
		      { CPUHP_AP_ONLINE_DYN, nullptr } };
	for (const auto &c : cases)
		KTEST_EXPECT_EQ(t, cpuhp_setup_state_nocalls(c.state, c.name, calls::startup, nullptr),
				-EINVAL);
	// A state named at build time, and one taken by a registration, are both busy.
	KTEST_EXPECT_EQ(t, cpuhp_setup_state_nocalls(CPUHP_SMPCFD_PREPARE, "ktest", nullptr, nullptr),
			-EBUSY);
	const enum cpuhp_state fixed = (enum cpuhp_state)120;
	KTEST_ASSERT_EQ(t, cpuhp_setup_state_nocalls(fixed, "ktest:fixed", calls::startup, nullptr), 0);
	KTEST_EXPECT_EQ(t, cpuhp_setup_state_nocalls(fixed, "ktest:again", calls::startup, nullptr),
			-EBUSY);
	cpuhp_remove_state_nocalls(fixed);
	KTEST_EXPECT_EQ(t, cpuhp_setup_state_nocalls(fixed, "ktest:again", nullptr, nullptr), 0);
	cpuhp_remove_state_nocalls(fixed);
}

// The online range has 41 slots, some taken at boot: the registrations fill the rest, the
// next one warns and fails, and a freed slot is the next one given out.
KTEST(cpuhp_register, dynamic_range_exhausted_and_reused)
{
	int got[41];
	int n = 0;
	log_watch log;
	for (;;) {
		int ret = cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "ktest:dyn", nullptr, nullptr);
		if (ret < 0) {
			KTEST_EXPECT_EQ(t, ret, -ENOSPC);
			break;
		}
		KTEST_ASSERT_TRUE(t, n < 41);
		KTEST_EXPECT_GE(t, ret, (int)CPUHP_AP_ONLINE_DYN);
		KTEST_EXPECT_LE(t, ret, (int)CPUHP_AP_ONLINE_DYN_END);
		if (n)
			KTEST_EXPECT_GT(t, ret, got[n - 1]);
		got[n++] = ret;
	}
	KTEST_EXPECT_GT(t, n, 0);
	KTEST_EXPECT_EQ(t, log.count("No more dynamic states available for CPU hotplug"), 1);
	KTEST_EXPECT_EQ(t, got[n - 1], (int)CPUHP_AP_ONLINE_DYN_END);

	int middle = got[n / 2];
	cpuhp_remove_state_nocalls((enum cpuhp_state)middle);
	KTEST_EXPECT_EQ(t, cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "ktest:dyn", nullptr, nullptr),
			middle);
	for (int i = 0; i < n; i++)
		cpuhp_remove_state_nocalls((enum cpuhp_state)got[i]);
}

// With invoke set the start-up runs once for each present processor past the state: the
// online boot processor for a state run on the target, every present processor shown at
// online for one run on the control processor. Removal with invoke tears down the same ones.
KTEST(cpuhp_register, immediate_calls_and_removal)
{
	calls::reset();
	int st = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "ktest:online", calls::startup, calls::teardown);
	KTEST_ASSERT_TRUE(t, st > 0);
	// Processors present but never brought up are past nothing: the online ones run.
	const int online = (int)num_online_cpus();
	KTEST_EXPECT_EQ(t, calls::nup, online);
	KTEST_EXPECT_EQ(t, calls::up[0], 0);
	cpuhp_remove_state((enum cpuhp_state)st);
	KTEST_EXPECT_EQ(t, calls::ndown, online);

	calls::reset();
	present_cpus_at_online all;
	st = cpuhp_setup_state(CPUHP_BP_PREPARE_DYN, "ktest:prepare", calls::startup, calls::teardown);
	KTEST_ASSERT_TRUE(t, st > 0);
	KTEST_EXPECT_EQ(t, calls::nup, (int)num_present_cpus());
	unsigned int cpu, i = 0;
	for_each_present_cpu(cpu)
		KTEST_EXPECT_EQ(t, calls::up[i++], (int)cpu);
	cpuhp_remove_state_nocalls((enum cpuhp_state)st);
	KTEST_EXPECT_EQ(t, calls::ndown, 0);
}

// A start-up failing on one processor is undone on those before it, in order, and leaves the
// state free; the processors after it are not called.
KTEST(cpuhp_register, failed_startup_rolls_back)
{
	present_cpus_at_online all;
	unsigned int last = cpumask_last(cpu_present_mask);
	const int failing = (int)min(2U, last); // the third of four, or the last there is
	calls::reset();
	calls::fail_cpu = failing;
	int ret = cpuhp_setup_state(CPUHP_BP_PREPARE_DYN, "ktest:fails", calls::startup, calls::teardown);
	KTEST_EXPECT_EQ(t, ret, -EIO);
	KTEST_EXPECT_EQ(t, calls::nup, failing + 1);
	KTEST_EXPECT_EQ(t, calls::ndown, failing);
	for (int i = 0; i < failing; i++)
		KTEST_EXPECT_EQ(t, calls::down[i], i);
	// The slot it had is free again.
	int st = cpuhp_setup_state_nocalls(CPUHP_BP_PREPARE_DYN, "ktest:after", nullptr, nullptr);
	KTEST_EXPECT_GT(t, st, 0);
	cpuhp_remove_state_nocalls((enum cpuhp_state)st);
}

// Instances: added with their start-up run, a state walk over them undone when one fails,
// removal of the state refused while instances remain, and the instance calls themselves.
KTEST(cpuhp_register, multi_instance)
{
	calls::reset();
	int st = cpuhp_setup_state_multi(CPUHP_BP_PREPARE_DYN, "ktest:multi", calls::startup_multi,
					 calls::teardown_multi);
	KTEST_ASSERT_TRUE(t, st > 0);
	auto state = (enum cpuhp_state)st;
	for (int i = 4; i >= 0; i--)
		KTEST_ASSERT_EQ(t, __cpuhp_state_add_instance(state, &calls::nodes[i], false), 0);
	KTEST_EXPECT_EQ(t, calls::nup, 0);

	// A single-instance state takes no instances.
	int plain = cpuhp_setup_state_nocalls(CPUHP_BP_PREPARE_DYN, "ktest:plain", nullptr, nullptr);
	KTEST_ASSERT_TRUE(t, plain > 0);
	KTEST_EXPECT_EQ(t, cpuhp_state_add_instance((enum cpuhp_state)plain, &calls::nodes[0]), -EINVAL);
	cpuhp_remove_state_nocalls((enum cpuhp_state)plain);

	// The whole state on one processor, failing at the third of five: two undone.
	calls::fail_node = &calls::nodes[2];
	KTEST_EXPECT_EQ(t, cpuhp_issue_call(0, state, true, nullptr), -EIO);
	KTEST_EXPECT_EQ(t, calls::nup, 3);
	KTEST_EXPECT_EQ(t, calls::ndown, 2);
	KTEST_EXPECT_EQ(t, calls::down[0], 0);
	KTEST_EXPECT_EQ(t, calls::down[1], 1);

	// Removing the state with instances left: a warning and no tear-down.
	calls::reset();
	log_watch log;
	char msg[80];
	snprintf(msg, sizeof(msg), "Error: Removing state %d which has instances left.", st);
	__cpuhp_remove_state(state, true);
	KTEST_EXPECT_EQ(t, log.count(msg), 1);
	KTEST_EXPECT_EQ(t, calls::ndown, 0);

	// Registered again, an instance added with invoke runs on each online processor when
	// the state is one of the target's own.
	st = cpuhp_setup_state_multi(CPUHP_AP_ONLINE_DYN, "ktest:multi", calls::startup_multi,
				     calls::teardown_multi);
	KTEST_ASSERT_TRUE(t, st > 0);
	state = (enum cpuhp_state)st;
	KTEST_EXPECT_EQ(t, cpuhp_state_add_instance(state, &calls::nodes[3]), 0);
	KTEST_EXPECT_EQ(t, calls::nup, (int)num_online_cpus());
	KTEST_EXPECT_EQ(t, calls::up[0], 3);
	KTEST_EXPECT_EQ(t, cpuhp_state_remove_instance(state, &calls::nodes[3]), 0);
	KTEST_EXPECT_EQ(t, calls::ndown, (int)num_online_cpus());
	KTEST_EXPECT_EQ(t, calls::down[0], 3);
	cpuhp_remove_multi_state(state);
}
