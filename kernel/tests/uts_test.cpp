// The system identity: the uname strings, the host-name calls and their limits, the 2.6
// release and the 32-bit machine name, a name set in a child namespace, and the kernel
// sysctl entry that shows the caller's own name. Every change runs in a child process that
// first takes a UTS namespace of its own.
#include "testing/ktest/ktest.h"
#include "kernel/tests/ns_fixture.h"
#include "lib/tests/user_pages_fixture.h"
#include <orvex/nsproxy.h>
#include <orvex/personality.h>
#include <orvex/sysctl.h>
#include <orvex/utsname.h>

KTEST_SUITE(uts, KTEST_LATE);

extern "C" {
long __do_sys_newuname(struct new_utsname *name);
long __do_sys_uname(struct old_utsname *name);
long __do_sys_olduname(struct oldold_utsname *name);
long __do_sys_gethostname(char *name, int len);
long __do_sys_sethostname(char *name, int len);
long __do_sys_setdomainname(char *name, int len);
int proc_do_uts_string(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
		       loff_t *ppos);
}

namespace {

struct ktest *uts_t;
user_test_pages *uts_pages;

// Runs fn (the argument) in a child process with user pages of its own.
int with_pages(void *arg)
{
	return with_user_pages(&uts_pages, (int (*)(void *))arg);
}

char *ubuf(unsigned long off = 0) { return (char *)uts_pages->uaddr(off); }
char *kbuf(unsigned long off = 0) { return (char *)uts_pages->kaddr(off); }

int own_uts(void)
{
	return (int)__do_sys_unshare(CLONE_NEW_UTS);
}

int host_names(void *)
{
	struct ktest *t = uts_t;
	KTEST_EXPECT_EQ(t, own_uts(), 0);

	static const struct {
		int len;
		long ret;
	} rows[] = {
		{ 64, 0 }, { 65, -EINVAL }, { -1, -EINVAL }, { 0, 0 },
	};
	memset(kbuf(), 'h', 80);
	for (const auto &r : rows) {
		long ret = __do_sys_sethostname(ubuf(), r.len);
		if (ret != r.ret)
			ktest_fail(t, __FILE__, __LINE__, "sethostname(len %d): %ld, expected %ld", r.len, ret, r.ret);
		if (r.len == 64 && !ret)
			KTEST_EXPECT_EQ(t, strlen(utsname()->nodename), 64UL);
	}
	// The last row cleared it.
	KTEST_EXPECT_STREQ(t, utsname()->nodename, "");

	memcpy(kbuf(), "alpha", 5);
	KTEST_EXPECT_EQ(t, __do_sys_sethostname(ubuf(), 5), 0L);
	memset(kbuf(100), '#', 16);
	KTEST_EXPECT_EQ(t, __do_sys_gethostname(ubuf(100), 3), 0L);
	KTEST_EXPECT_TRUE(t, memcmp(kbuf(100), "alp#", 4) == 0); // no NUL after a short copy
	KTEST_EXPECT_EQ(t, __do_sys_gethostname(ubuf(100), 64), 0L);
	KTEST_EXPECT_STREQ(t, kbuf(100), "alpha");
	KTEST_EXPECT_EQ(t, __do_sys_gethostname(ubuf(100), -1), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, __do_sys_sethostname(ubuf(PAGE_SIZE), 4), (long)-EFAULT);
	KTEST_EXPECT_STREQ(t, utsname()->nodename, "alpha");

	memcpy(kbuf(), "example.org", 11);
	KTEST_EXPECT_EQ(t, __do_sys_setdomainname(ubuf(), 11), 0L);
	KTEST_EXPECT_STREQ(t, utsname()->domainname, "example.org");

	// The sysctl entry shows this namespace's name.
	struct ctl_table entry = { "hostname", init_uts_ns.name.nodename, 65, 0644, proc_do_uts_string,
				   nullptr, nullptr, nullptr };
	char text[80] = {};
	size_t len = sizeof(text);
	loff_t pos = 0;
	KTEST_EXPECT_EQ(t, proc_do_uts_string(&entry, 0, text, &len, &pos), 0);
	KTEST_EXPECT_STREQ(t, text, "alpha\n");
	char beta[] = "beta";
	len = 4;
	pos = 0;
	KTEST_EXPECT_EQ(t, proc_do_uts_string(&entry, 1, beta, &len, &pos), 0);
	KTEST_EXPECT_STREQ(t, utsname()->nodename, "beta");
	return 0;
}

int releases(void *)
{
	struct ktest *t = uts_t;
	struct task_struct *me = get_current();

	me->personality = UNAME26;
	KTEST_EXPECT_EQ(t, __do_sys_newuname((struct new_utsname *)ubuf()), 0L);
	KTEST_EXPECT_STREQ(t, ((struct new_utsname *)kbuf())->release, "2.6.72-5.lm5-qzx");
	KTEST_EXPECT_EQ(t, __do_sys_uname((struct old_utsname *)ubuf()), 0L);
	KTEST_EXPECT_STREQ(t, ((struct old_utsname *)kbuf())->release, "2.6.72-5.lm5-qzx");
	KTEST_EXPECT_EQ(t, __do_sys_olduname((struct oldold_utsname *)ubuf()), 0L);
	KTEST_EXPECT_STREQ(t, ((struct oldold_utsname *)kbuf())->release, "2.6.72-5");
	KTEST_EXPECT_STREQ(t, ((struct oldold_utsname *)kbuf())->sysname, "Orvex");

	me->personality = PER_32BIT;
	KTEST_EXPECT_EQ(t, __do_sys_newuname((struct new_utsname *)ubuf()), 0L);
	KTEST_EXPECT_STREQ(t, ((struct new_utsname *)kbuf())->machine, "i686");
	KTEST_EXPECT_STREQ(t, ((struct new_utsname *)kbuf())->release, "6.12.69-5.lm5-qzx");
	me->personality = PER_DEFAULT;
	return 0;
}

int name_in_child(void *)
{
	KTEST_EXPECT_EQ(uts_t, own_uts(), 0);
	memcpy(kbuf(), "inner", 5);
	KTEST_EXPECT_EQ(uts_t, __do_sys_sethostname(ubuf(), 5), 0L);
	KTEST_EXPECT_TRUE(uts_t, get_current()->nsproxy->uts_ns != &init_uts_ns);
	return 0;
}

} // namespace

KTEST(uts, identity_strings)
{
	user_test_pages up;
	KTEST_ASSERT_TRUE(t, up.create(2, 1));
	auto *u = (struct new_utsname *)up.uaddr(0);
	auto *k = (const struct new_utsname *)up.kaddr(0);

	KTEST_EXPECT_EQ(t, __do_sys_newuname(u), 0L);
	KTEST_EXPECT_STREQ(t, k->sysname, "Orvex");
	KTEST_EXPECT_STREQ(t, k->nodename, "(none)");
	KTEST_EXPECT_STREQ(t, k->release, "6.12.69-5.lm5-qzx");
	KTEST_EXPECT_STREQ(t, k->version, "#1-lumora SMP Fri Mar 13 22:59:37 UTC 2026");
	KTEST_EXPECT_STREQ(t, k->machine, "x86_64");
	KTEST_EXPECT_STREQ(t, k->domainname, "(none)");
	KTEST_EXPECT_EQ(t, __do_sys_uname(nullptr), (long)-EFAULT);
	KTEST_EXPECT_EQ(t, __do_sys_olduname(nullptr), (long)-EFAULT);
	KTEST_EXPECT_EQ(t, __do_sys_newuname((struct new_utsname *)up.uaddr(PAGE_SIZE)), (long)-EFAULT);
}

KTEST(uts, host_names_and_limits)
{
	uts_t = t;
	KTEST_EXPECT_EQ(t, in_child(with_pages, (void *)host_names), 0);
	KTEST_EXPECT_EQ(t, in_child(with_pages, (void *)releases), 0);
}

KTEST(uts, child_namespace_name_is_its_own)
{
	uts_t = t;
	char before[65];
	memcpy(before, init_uts_ns.name.nodename, sizeof(before));
	long count = atomic_long_read(&nr_nsproxy);
	KTEST_EXPECT_EQ(t, in_child(with_pages, (void *)name_in_child), 0);
	KTEST_EXPECT_STREQ(t, init_uts_ns.name.nodename, before);
	KTEST_EXPECT_STREQ(t, utsname()->nodename, before);
	// The child's bundle and namespace went with it.
	KTEST_EXPECT_EQ(t, atomic_long_read(&nr_nsproxy), count);
}
