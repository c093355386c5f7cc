// Per-user counts and records: a namespace maximum of 0 stops creation, process charges
// stop at the creator's record at the creator's limit, the bounds of the /proc/sys/user
// entries and their modes, two threads racing for one new user record, and nothing left
// behind once the namespaces go.
#include "testing/ktest/ktest.h"
#include "kernel/tests/identity_fixture.h"
#include <orvex/completion.h>
#include <orvex/kthread.h>
#include <orvex/sched/signal.h>
#include <orvex/string.h>
#include <orvex/sysctl.h>

KTEST_SUITE(ucounts, KTEST_LATE);

using namespace identity;

namespace {

void settle()
{
	rcu_barrier();
	flush_workqueue(system_wq);
	rcu_barrier();
}

// Writes text through the namespace's entry of the user table: the handler's result.
int write_entry(struct user_namespace *ns, int idx, const char *text)
{
	char buf[32];
	strscpy(buf, text, sizeof(buf));
	size_t len = strlen(buf);
	loff_t pos = 0;
	const struct ctl_table *table = &ns->sysctls->ctl_table_arg[idx];
	return table->proc_handler(table, 1, buf, &len, &pos);
}

// The counts of (init, uid) without keeping the record.
void read_record(u32 uid, long *nsc, long *nproc)
{
	struct ucounts *uc = alloc_ucounts(&init_user_ns, KUIDT_INIT(uid));
	*nsc = uc ? atomic_long_read(&uc->ucount[UCOUNT_USER_NAMESPACES]) : -1;
	*nproc = uc ? get_rlimit_value(uc, UCOUNT_RLIMIT_NPROC) : -1;
	if (uc)
		put_ucounts(uc);
}

} // namespace

KTEST(ucounts, zero_maximum_stops_creation)
{
	long nsc0, nproc0;
	read_record(1000, &nsc0, &nproc0);
	struct cred *c = make_child(&init_user_ns, 1000);
	KTEST_ASSERT_TRUE(t, c != nullptr);
	struct user_namespace *ns = c->user_ns;
	set_map(&ns->uid_map, 0, 1000, 1);
	set_map(&ns->gid_map, 0, 1000, 1);
	KTEST_EXPECT_EQ(t, write_entry(ns, UCOUNT_USER_NAMESPACES, "0"), 0);
	KTEST_EXPECT_EQ(t, ns->ucount_max[UCOUNT_USER_NAMESPACES], 0L);

	struct cred *member = make_cred(ns, 1000, CAP_FULL_SET_VAL);
	KTEST_ASSERT_TRUE(t, member != nullptr);
	KTEST_EXPECT_EQ(t, create_user_ns(member), -ENOSPC);
	// The refused charge left nothing behind at any level.
	long nsc, nproc;
	read_record(1000, &nsc, &nproc);
	KTEST_EXPECT_EQ(t, nsc, nsc0 + 1);
	put_cred(member);
	put_cred(c);
	settle();
}

KTEST(ucounts, nproc_stops_at_creator)
{
	cred_restore restore;
	struct rlimit *rl = &get_current()->signal->rlim[RLIMIT_NPROC];
	struct rlimit saved = *rl;
	KTEST_ASSERT_EQ(t, become(1000, 1000, 1000, 0), 0);
	rl->rlim_cur = 10;
	struct cred *c = make_child(&init_user_ns, 1000);
	rl->rlim_cur = saved.rlim_cur;
	KTEST_ASSERT_TRUE(t, c != nullptr);
	struct user_namespace *ns = c->user_ns;
	KTEST_EXPECT_EQ(t, ns->rlimit_max[UCOUNT_RLIMIT_NPROC], 10L);
	// The charges inside meet no limit of their own; the creator's record holds them back.
	struct ucounts *creator = ns->ucounts;
	KTEST_ASSERT_TRUE(t, creator != nullptr && uid_eq(creator->uid, KUIDT_INIT(1000)));
	struct ucounts *inside = alloc_ucounts(ns, KUIDT_INIT(1000));
	KTEST_ASSERT_TRUE(t, inside != nullptr);

	long base = get_rlimit_value(creator, UCOUNT_RLIMIT_NPROC);
	KTEST_ASSERT_TRUE(t, base < 10);
	int taken = 0;
	while (taken < 20 && inc_rlimit_get_ucounts(inside, UCOUNT_RLIMIT_NPROC, false) != 0)
		taken++;
	KTEST_EXPECT_EQ(t, (long)taken, 10 - base);
	KTEST_EXPECT_EQ(t, get_rlimit_value(creator, UCOUNT_RLIMIT_NPROC), 10L);
	KTEST_EXPECT_EQ(t, get_rlimit_value(inside, UCOUNT_RLIMIT_NPROC), (long)taken);
	KTEST_EXPECT_FALSE(t, is_rlimit_overlimit(inside, UCOUNT_RLIMIT_NPROC, RLIM_INFINITY));
	// A charge that stays reports the overflow, and the limit check sees it.
	KTEST_EXPECT_EQ(t, inc_rlimit_ucounts(inside, UCOUNT_RLIMIT_NPROC, 1), LONG_MAX);
	KTEST_EXPECT_TRUE(t, is_rlimit_overlimit(inside, UCOUNT_RLIMIT_NPROC, RLIM_INFINITY));
	dec_rlimit_ucounts(inside, UCOUNT_RLIMIT_NPROC, 1);
	// The first-level limit of the caller counts too.
	KTEST_EXPECT_TRUE(t, is_rlimit_overlimit(inside, UCOUNT_RLIMIT_NPROC, (unsigned long)taken - 1));
	// The override lets one more through.
	KTEST_EXPECT_NE(t, inc_rlimit_get_ucounts(inside, UCOUNT_RLIMIT_NPROC, true), 0L);
	dec_rlimit_put_ucounts(inside, UCOUNT_RLIMIT_NPROC);
	while (taken--)
		dec_rlimit_put_ucounts(inside, UCOUNT_RLIMIT_NPROC);
	KTEST_EXPECT_EQ(t, get_rlimit_value(creator, UCOUNT_RLIMIT_NPROC), base);
	put_ucounts(inside);
	put_cred(c);
	settle();
}

KTEST(ucounts, user_table_bounds_and_modes)
{
	struct cred *c = make_child(&init_user_ns, 1000);
	KTEST_ASSERT_TRUE(t, c != nullptr);
	struct user_namespace *ns = c->user_ns;
	static const struct {
		const char *text;
		int ret;
		long value;
	} rows[] = {
		{ "2147483648", -EINVAL, 2147483647 },
		{ "2147483647", 0, 2147483647 },
		{ "5", 0, 5 },
		{ "-1", -EINVAL, 5 },
	};
	for (const auto &r : rows) {
		int ret = write_entry(ns, UCOUNT_PID_NAMESPACES, r.text);
		if (ret != r.ret || ns->ucount_max[UCOUNT_PID_NAMESPACES] != r.value)
			ktest_fail(t, __FILE__, __LINE__, "\"%s\": %d, value %ld", r.text, ret,
				   ns->ucount_max[UCOUNT_PID_NAMESPACES]);
	}
	KTEST_EXPECT_STREQ(t, ns->sysctls->ctl_table_arg[UCOUNT_PID_NAMESPACES].procname,
			   "max_pid_namespaces");
	KTEST_EXPECT_STREQ(t, ns->sysctls->ctl_table_arg[11].procname, "max_fanotify_marks");
	// Owner bits for all with CAP_SYS_RESOURCE over the namespace, else read-only for all.
	struct ctl_table_root *root = ns->sysctls->root;
	const struct ctl_table *entry = &ns->sysctls->ctl_table_arg[0];
	KTEST_EXPECT_EQ(t, root->permissions(ns->sysctls, entry), 0666);
	{
		cred_restore restore;
		KTEST_ASSERT_EQ(t, become(2000, 2000, 2000, 0), 0);
		KTEST_EXPECT_EQ(t, root->permissions(ns->sysctls, entry), 0444);
	}
	put_cred(c);
	settle();
}

namespace {

struct race {
	struct completion go;
	struct completion done[2];
	struct user_struct *got[2];
};

race *the_race;

int racer(void *arg)
{
	int i = (int)(long)arg;
	wait_for_completion(&the_race->go);
	the_race->got[i] = alloc_uid(KUIDT_INIT(4242));
	complete(&the_race->done[i]);
	return 0;
}

} // namespace

KTEST(ucounts, alloc_uid_race_shares_one_record)
{
	race r;
	init_completion(&r.go);
	init_completion(&r.done[0]);
	init_completion(&r.done[1]);
	the_race = &r;
	KTEST_ASSERT_TRUE(t, find_user(KUIDT_INIT(4242)) == nullptr);
	struct task_struct *a = kthread_run(racer, (void *)0L, "uid_race/0");
	struct task_struct *b = kthread_run(racer, (void *)1L, "uid_race/1");
	KTEST_ASSERT_TRUE(t, !IS_ERR(a) && !IS_ERR(b));
	complete_all(&r.go);
	wait_for_completion(&r.done[0]);
	wait_for_completion(&r.done[1]);
	KTEST_ASSERT_TRUE(t, r.got[0] && r.got[1]);
	KTEST_EXPECT_TRUE(t, r.got[0] == r.got[1]);
	KTEST_EXPECT_EQ(t, refcount_read(&r.got[0]->__count), 2U);
	free_uid(r.got[0]);
	free_uid(r.got[1]);
	KTEST_EXPECT_TRUE(t, find_user(KUIDT_INIT(4242)) == nullptr);
	the_race = nullptr;
}

// Creating and dropping namespaces and user records leaves the counts where they were.
KTEST(ucounts, baseline_after_namespaces_go)
{
	settle();
	long nsc0, nproc0;
	read_record(1000, &nsc0, &nproc0);
	for (int round = 0; round < 3; round++) {
		struct cred *c = make_child(&init_user_ns, 1000);
		KTEST_ASSERT_TRUE(t, c != nullptr);
		set_map(&c->user_ns->uid_map, 0, 1000, 1);
		set_map(&c->user_ns->gid_map, 0, 1000, 1);
		struct cred *d = make_child(c->user_ns, 1000);
		KTEST_ASSERT_TRUE(t, d != nullptr);
		long nsc, nproc;
		read_record(1000, &nsc, &nproc);
		KTEST_EXPECT_EQ(t, nsc, nsc0 + 2);
		put_cred(d);
		put_cred(c);
		settle();
	}
	long nsc, nproc;
	read_record(1000, &nsc, &nproc);
	KTEST_EXPECT_EQ(t, nsc, nsc0);
	// No credential names uid 1000 any more: its user record is gone.
	KTEST_EXPECT_TRUE(t, find_user(KUIDT_INIT(1000)) == nullptr);
	struct user_struct *root = find_user(KUIDT_INIT(0));
	KTEST_EXPECT_TRUE(t, root == &root_user);
	free_uid(root);
}
