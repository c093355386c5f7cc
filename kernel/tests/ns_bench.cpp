// Cost of the namespace and limit calls: a UTS namespace of its own and back through setns
// beside getpid, and getrlimit and prctl(PR_GET_NAME) beside the call that does nothing.
// The figures are time-stamp counter cycles per call (per round trip for the namespaces).
#include "testing/ktest/ktest.h"
#include "kernel/tests/ns_fixture.h"
#include "lib/tests/user_pages_fixture.h"
#include <orvex/file.h>
#include <orvex/proc_ns.h>
#include <orvex/utsname.h>

KBENCH_SUITE(ns_bench, KTEST_LATE);

extern "C" {
long __do_sys_getpid(void);
long __do_sys_setns(int fd, int flags);
long __do_sys_getrlimit(unsigned int resource, struct rlimit *rlim);
long __do_sys_prctl(int option, unsigned long a2, unsigned long a3, unsigned long a4, unsigned long a5);
long __do_sys_ni_syscall(void);
int close_fd(unsigned int fd);
}

namespace {

template <typename F> unsigned long long cycles_per_call(unsigned int calls, F call)
{
	u64 start = ktest_cycles();
	for (unsigned int i = 0; i < calls; i++)
		call();
	return (ktest_cycles() - start) / calls;
}

struct ktest *bt;
int home_fd;
user_test_pages *bench_pages;

int bench_child(void *)
{
	struct ktest *t = bt;
	stay_on_this_cpu();
	user_test_pages up;
	if (!up.create(1, ~0U))
		return 1;
	bench_pages = &up;

	home_fd = open_namespace(utsns_operations.get(get_current()));
	if (home_fd < 0)
		return 2;
	ktest_bench_report(t, "unshare_uts_and_back", cycles_per_call(1000, [] {
		__do_sys_unshare(CLONE_NEW_UTS);
		__do_sys_setns(home_fd, 0);
	}), "cycles");
	ktest_bench_report(t, "getpid", cycles_per_call(100000, [] { (void)__do_sys_getpid(); }), "cycles");
	close_fd((unsigned int)home_fd);

	ktest_bench_report(t, "null_call", cycles_per_call(100000, [] { (void)__do_sys_ni_syscall(); }), "cycles");
	ktest_bench_report(t, "getrlimit", cycles_per_call(100000, [] {
		(void)__do_sys_getrlimit(7, (struct rlimit *)bench_pages->uaddr(0));
	}), "cycles");
	ktest_bench_report(t, "prctl_get_name", cycles_per_call(100000, [] {
		(void)__do_sys_prctl(16, (unsigned long)bench_pages->uaddr(64), 0, 0, 0);
	}), "cycles");
	return 0;
}

} // namespace

KTEST(ns_bench, calls)
{
	bt = t;
	KTEST_EXPECT_EQ(t, in_child(bench_child), 0);
}
