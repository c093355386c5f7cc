// Cost of the identity checks: ns_capable in the initial namespace and three levels below it
// beside a bare read of the credentials, and a setresuid that changes nothing beside getuid.
// The figures are time-stamp counter cycles per call.
#include "testing/ktest/ktest.h"
#include "kernel/tests/identity_fixture.h"

KBENCH_SUITE(cred_bench, KTEST_LATE);

extern "C" {
long __do_sys_setresuid(uid_t ruid, uid_t euid, uid_t suid);
long __do_sys_getuid(void);
}

using namespace identity;

namespace {

constexpr unsigned int CALLS = 100000;

template <typename F> unsigned long long cycles_per_call(F call)
{
	u64 start = ktest_cycles();
	for (unsigned int i = 0; i < CALLS; i++)
		call();
	return (ktest_cycles() - start) / CALLS;
}

struct user_namespace *bench_ns;

} // namespace

KTEST(cred_bench, checks)
{
	// Three namespaces below the initial one, each made by root of the one above.
	struct cred *c = make_cred(&init_user_ns, 0, CAP_FULL_SET_VAL);
	KTEST_ASSERT_TRUE(t, c != nullptr);
	for (int i = 0; i < 3; i++) {
		KTEST_ASSERT_EQ(t, create_user_ns(c), 0);
		set_map(&c->user_ns->uid_map, 0, 0, 1);
		set_map(&c->user_ns->gid_map, 0, 0, 1);
	}
	bench_ns = c->user_ns;
	ktest_bench_report(t, "cred_read", cycles_per_call([] {
		asm volatile("" : : "r"(READ_ONCE(current_cred()->cap_effective.val)));
	}), "cycles");
	ktest_bench_report(t, "ns_capable_init",
			   cycles_per_call([] { (void)ns_capable(&init_user_ns, CAP_SYS_ADMIN); }), "cycles");
	ktest_bench_report(t, "ns_capable_three_down",
			   cycles_per_call([] { (void)ns_capable(bench_ns, CAP_SYS_ADMIN); }), "cycles");
	ktest_bench_report(t, "getuid", cycles_per_call([] { (void)__do_sys_getuid(); }), "cycles");
	ktest_bench_report(t, "setresuid_unchanged",
			   cycles_per_call([] { (void)__do_sys_setresuid((uid_t)-1, 0, (uid_t)-1); }), "cycles");
	bench_ns = nullptr;
	put_cred(c);
}
