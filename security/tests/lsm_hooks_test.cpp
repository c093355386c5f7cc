// Hook dispatch through the image's own dispatch table, with the test image's three modules
// registered last: slot filling, the stop rules of decision and broadcast hooks, the hooks
// with a rule of their own, cleared out-parameters, wrappers with no handler, and the
// framework's notifier chain.
#include "testing/ktest/ktest.h"
#include "security/tests/lsm_test_modules.h"
#include <orvex/kernel.h>
#include <orvex/notifier.h>
#include <orvex/sched.h>
#include <asm/stacktrace.h>
#include <orvex/string.h>

KTEST_SUITE(lsm_hooks, KTEST_LATE);

namespace {

constexpr int NONE = -1;
constexpr int CAPMOD = -2; // the built-in capability module, always first

// The modules called since arming, as "abc".
void called(char *out)
{
	int n = 0;
	for (int i = 0; i < lsm_test.ncalls && n < 31; i++)
		out[n++] = (char)('a' + lsm_test.order[i]);
	out[n] = '\0';
}

void set_answers(lsm_test_hook h, const int rc[LSM_TEST_MODULES])
{
	for (int m = 0; m < LSM_TEST_MODULES; m++)
		lsm_test.mod[m].rc[h] = rc[m];
}

} // namespace

// Each row's used slots are a prefix holding the modules that implement the hook, in module
// order; the rest of the row is free and off.
KTEST(lsm_hooks, slots_fill_as_prefix)
{
	static const struct {
		const char *hook;
		const struct lsm_static_call *row;
		int modules[MAX_LSM_COUNT];
	} cases[] = {
		{ "syslog", static_calls_table.syslog, { 0, 1, 2, NONE } },
		{ "socket_getpeersec_stream", static_calls_table.socket_getpeersec_stream, { 0, 2, NONE } },
		{ "inode_free_security_rcu", static_calls_table.inode_free_security_rcu, { 0, 1, NONE } },
		{ "mmap_addr", static_calls_table.mmap_addr, { CAPMOD, 0, NONE } },
		{ "mmap_file", static_calls_table.mmap_file, { CAPMOD, 0, 1, NONE } },
		{ "file_permission", static_calls_table.file_permission, { NONE } },
	};
	for (const auto &c : cases) {
		int i = 0;
		for (; i < MAX_LSM_COUNT && c.modules[i] != NONE; i++) {
			const struct lsm_id *want = c.modules[i] == CAPMOD ? nullptr : &lsm_test_ids[c.modules[i]];
			if (c.row[i].active != 1 || !c.row[i].hl ||
			    (want ? c.row[i].hl->lsmid != want : c.row[i].hl->lsmid->id != LSM_ID_CAPABILITY) ||
			    c.row[i].trampoline.lsm_func_addr != c.row[i].hl->hook.lsm_func_addr)
				ktest_fail(t, __FILE__, __LINE__, "%s: slot %d does not hold module %d",
					   c.hook, i, c.modules[i]);
		}
		for (; i < MAX_LSM_COUNT; i++)
			if (c.row[i].active || c.row[i].hl)
				ktest_fail(t, __FILE__, __LINE__, "%s: slot %d is taken", c.hook, i);
	}
	// The identities in registration order, after the built-in modules (the capability module).
	KTEST_ASSERT_TRUE(t, lsm_active_cnt >= LSM_TEST_MODULES);
	for (int m = 0; m < LSM_TEST_MODULES; m++)
		KTEST_EXPECT_TRUE(t, lsm_idlist[lsm_active_cnt - LSM_TEST_MODULES + m] == &lsm_test_ids[m]);
	KTEST_EXPECT_TRUE(t, lsm_names && strstr(lsm_names, "lsmtest_a,lsmtest_b,lsmtest_c"));
}

// A decision hook stops at the first answer other than its default.
KTEST(lsm_hooks, decision_stops_at_first_answer)
{
	enum which { SYSLOG, SECCTX, PEERSEC };
	static const struct {
		which hook;
		int rc[LSM_TEST_MODULES];
		int result;
		const char *called;
	} cases[] = {
		{ SYSLOG, { 0, 0, 0 }, 0, "abc" },
		{ SYSLOG, { 0, -EPERM, -EACCES }, -EPERM, "ab" },
		{ SYSLOG, { -EACCES, 0, 0 }, -EACCES, "a" },
		{ SYSLOG, { 0, 0, 7 }, 7, "abc" }, // a positive count decides too
		{ SECCTX, { -EOPNOTSUPP, -EOPNOTSUPP, -EOPNOTSUPP }, -EOPNOTSUPP, "abc" },
		{ SECCTX, { -EOPNOTSUPP, 0, -ENOMEM }, 0, "ab" },
		{ SECCTX, { -ENOMEM, 0, 0 }, -ENOMEM, "a" },
		// Module b has no handler for the stream peer label.
		{ PEERSEC, { -ENOPROTOOPT, 0, -ENOPROTOOPT }, -ENOPROTOOPT, "ac" },
		{ PEERSEC, { -ENOPROTOOPT, 0, 0 }, 0, "ac" },
		{ PEERSEC, { -EFAULT, 0, 0 }, -EFAULT, "a" },
	};
	static const lsm_test_hook hooks[] = { LT_SYSLOG, LT_SECID_TO_SECCTX, LT_GETPEERSEC_STREAM };

	for (const auto &c : cases) {
		lsm_test_armed armed;
		set_answers(hooks[c.hook], c.rc);
		char *secdata = nullptr;
		u32 len = 0;
		int optlen = 0;
		int rc = c.hook == SYSLOG   ? security_syslog(3)
			 : c.hook == SECCTX ? security_secid_to_secctx(1, &secdata, &len)
					    : security_socket_getpeersec_stream(nullptr, nullptr, &optlen, 0);
		char seq[32];
		called(seq);
		if (rc != c.result || strcmp(seq, c.called))
			ktest_fail(t, __FILE__, __LINE__, "hook %d answers %d,%d,%d: got %d after \"%s\", "
				   "expected %d after \"%s\"", c.hook, c.rc[0], c.rc[1], c.rc[2], rc,
				   seq, c.result, c.called);
	}
}

// A broadcast hook reaches every slot, whatever the handlers do.
KTEST(lsm_hooks, broadcast_reaches_every_slot)
{
	lsm_test_armed armed;
	security_secmark_refcount_inc();
	security_secmark_refcount_inc();
	char seq[32];
	called(seq);
	KTEST_EXPECT_STREQ(t, seq, "abcabc");
}

KTEST(lsm_hooks, task_prctl_rule)
{
	static const struct {
		int rc[LSM_TEST_MODULES];
		int result;
		const char *called;
	} cases[] = {
		{ { -ENOSYS, -ENOSYS, -ENOSYS }, -ENOSYS, "abc" }, // nobody knows the option
		{ { -ENOSYS, 0, -ENOSYS }, 0, "abc" },            // one handled it, the rest asked
		{ { 0, 0, 0 }, 0, "abc" },
		{ { 0, -EPERM, 0 }, -EPERM, "ab" },
		{ { -ENOSYS, 1, 0 }, 1, "ab" },
	};
	for (const auto &c : cases) {
		lsm_test_armed armed;
		set_answers(LT_TASK_PRCTL, c.rc);
		int rc = security_task_prctl(99, 1, 2, 3, 4);
		char seq[32];
		called(seq);
		if (rc != c.result || strcmp(seq, c.called))
			ktest_fail(t, __FILE__, __LINE__, "answers %d,%d,%d: got %d after \"%s\"",
				   c.rc[0], c.rc[1], c.rc[2], rc, seq);
	}
}

KTEST(lsm_hooks, fs_context_parse_param_rule)
{
	static const struct {
		int rc[LSM_TEST_MODULES];
		int result;
		const char *called;
	} cases[] = {
		{ { -ENOPARAM, -ENOPARAM, -ENOPARAM }, -ENOPARAM, "abc" },
		{ { -ENOPARAM, 0, -ENOPARAM }, 0, "abc" },
		{ { 0, -ENOPARAM, 0 }, 0, "abc" },
		{ { 0, -EINVAL, 0 }, -EINVAL, "ab" },
		{ { -EACCES, 0, 0 }, -EACCES, "a" },
	};
	for (const auto &c : cases) {
		lsm_test_armed armed;
		set_answers(LT_PARSE_PARAM, c.rc);
		int rc = security_fs_context_parse_param(nullptr, nullptr);
		char seq[32];
		called(seq);
		if (rc != c.result || strcmp(seq, c.called))
			ktest_fail(t, __FILE__, __LINE__, "answers %d,%d,%d: got %d after \"%s\"",
				   c.rc[0], c.rc[1], c.rc[2], rc, seq);
	}
}

// The first module that matches the identity answers: any for 0, else only that one.
KTEST(lsm_hooks, getprocattr_by_identity)
{
	static const struct {
		u64 lsmid;
		int result;
		const char *called;
	} cases[] = {
		{ 0, 10, "a" },
		{ 901, 11, "b" },
		{ 902, 12, "c" },
		{ 104, -EINVAL, "" }, // no active module has that identity
	};
	for (const auto &c : cases) {
		lsm_test_armed armed;
		static const int rc[LSM_TEST_MODULES] = { 10, 11, 12 };
		set_answers(LT_GETPROCATTR, rc);
		char *value = nullptr;
		int got = security_getprocattr(nullptr, c.lsmid, "current", &value);
		char seq[32];
		called(seq);
		if (got != c.result || strcmp(seq, c.called))
			ktest_fail(t, __FILE__, __LINE__, "id %llu: got %d after \"%s\"",
				   (unsigned long long)c.lsmid, got, seq);
	}
}

// The out-parameter is cleared before the broadcast: 0 unless a module answers.
KTEST(lsm_hooks, getsecid_cleared_first)
{
	lsm_test_armed armed;
	u32 secid = 0xdead;
	security_current_getsecid_subj(&secid);
	KTEST_EXPECT_EQ(t, secid, 0u);
	KTEST_EXPECT_EQ(t, lsm_test.ncalls, 3);

	lsm_test.mod[1].secid = 42;
	secid = 0xdead;
	security_current_getsecid_subj(&secid);
	KTEST_EXPECT_EQ(t, secid, 42u);

	// The object forms clear it alike, with no handler at all.
	secid = 0xdead;
	security_cred_getsecid(nullptr, &secid);
	KTEST_EXPECT_EQ(t, secid, 0u);
	secid = 0xdead;
	security_task_getsecid_obj(nullptr, &secid);
	KTEST_EXPECT_EQ(t, secid, 0u);
	secid = 0xdead;
	security_secctx_to_secid("label", 5, &secid);
	KTEST_EXPECT_EQ(t, secid, 0u);
}

namespace {
int initxattrs_calls;
int count_initxattrs(struct inode *, const struct xattr *, void *)
{
	initxattrs_calls++;
	return 0;
}
} // namespace

// Hooks no module implements give their default; the own-rule wrappers give their start
// values.
KTEST(lsm_hooks, defaults_without_handlers)
{
	void *opts = nullptr;
	char *label = nullptr;
	static const struct {
		const char *what;
		int (*call)(void **opts);
		int result;
	} cases[] = {
		{ "file_permission", [](void **) { return security_file_permission(nullptr, 4); }, 0 },
		{ "inode_getsecurity",
		  [](void **) { return security_inode_getsecurity(nullptr, nullptr, "x", nullptr, false); },
		  -EOPNOTSUPP },
		{ "inode_getsecctx",
		  [](void **) { return security_inode_getsecctx(nullptr, nullptr, nullptr); }, -EOPNOTSUPP },
		{ "socket_getpeersec_dgram",
		  [](void **) { return security_socket_getpeersec_dgram(nullptr, nullptr, nullptr); },
		  -ENOPROTOOPT },
		{ "sb_set_mnt_opts with options",
		  [](void **o) { return security_sb_set_mnt_opts(nullptr, o, 0, nullptr); }, -EOPNOTSUPP },
		{ "sb_set_mnt_opts without", [](void **) { return security_sb_set_mnt_opts(nullptr, nullptr, 0, nullptr); }, 0 },
		{ "vm_enough_memory_mm", [](void **) { return security_vm_enough_memory_mm(nullptr, 1); }, 0 },
		{ "setprocattr", [](void **) { return security_setprocattr(0, "current", nullptr, 0); }, -EINVAL },
		{ "tun_dev_create", [](void **) { return security_tun_dev_create(); }, 0 },
		{ "inode_init_security",
		  [](void **) { return security_inode_init_security(nullptr, nullptr, nullptr, count_initxattrs, nullptr); },
		  0 },
	};
	for (const auto &c : cases) {
		int rc = c.call(&opts);
		if (rc != c.result)
			ktest_fail(t, __FILE__, __LINE__, "%s: %d, expected %d", c.what, rc, c.result);
	}
	// No slot count: initxattrs is never called.
	KTEST_EXPECT_EQ(t, initxattrs_calls, 0);
	// Disarmed handlers answer the default, so the decision wrappers do too.
	KTEST_EXPECT_EQ(t, security_syslog(0), 0);
	KTEST_EXPECT_EQ(t, security_secid_to_secctx(0, &label, nullptr), -EOPNOTSUPP);
	KTEST_EXPECT_EQ(t, security_task_prctl(1, 0, 0, 0, 0), -ENOSYS);
	KTEST_EXPECT_EQ(t, security_fs_context_parse_param(nullptr, nullptr), -ENOPARAM);
	// Freeing no options calls nothing and leaves the pointer null.
	security_free_mnt_opts(&opts);
	KTEST_EXPECT_TRUE(t, opts == nullptr);
	// A non-null options pointer is cleared after the (empty) broadcast.
	opts = &label;
	security_free_mnt_opts(&opts);
	KTEST_EXPECT_TRUE(t, opts == nullptr);
}

namespace {
struct policy_listener {
	struct notifier_block nb;
	unsigned long event;
	void *data;
	int calls;
};
policy_listener listener;

int on_policy_change(struct notifier_block *nb, unsigned long event, void *data)
{
	policy_listener *l = container_of(nb, policy_listener, nb);
	l->event = event;
	l->data = data;
	l->calls++;
	return NOTIFY_OK;
}
} // namespace

KTEST(lsm_hooks, notifier_chain)
{
	int token;
	listener = {};
	listener.nb.notifier_call = on_policy_change;
	listener.event = 99;
	KTEST_EXPECT_EQ(t, call_blocking_lsm_notifier(LSM_POLICY_CHANGE, &token), NOTIFY_DONE);
	KTEST_ASSERT_EQ(t, register_blocking_lsm_notifier(&listener.nb), 0);
	KTEST_EXPECT_EQ(t, call_blocking_lsm_notifier(LSM_POLICY_CHANGE, &token), NOTIFY_OK);
	KTEST_EXPECT_EQ(t, listener.calls, 1);
	KTEST_EXPECT_EQ(t, listener.event, LSM_POLICY_CHANGE);
	KTEST_EXPECT_TRUE(t, listener.data == &token);
	KTEST_EXPECT_EQ(t, unregister_blocking_lsm_notifier(&listener.nb), 0);
	KTEST_EXPECT_EQ(t, unregister_blocking_lsm_notifier(&listener.nb), -ENOENT);
	call_blocking_lsm_notifier(LSM_POLICY_CHANGE, &token);
	KTEST_EXPECT_EQ(t, listener.calls, 1);
}

// The protection a mapping really gets: readable implies executable for a task whose
// personality says so. Only mappings without a file can be asked about so far.
KTEST(lsm_hooks, mmap_effective_protection)
{
	constexpr unsigned long R = 0x1, W = 0x2, X = 0x4;
	constexpr unsigned int READ_IMPLIES_EXEC = 0x0400000;
	static const struct {
		bool implies_exec;
		unsigned long prot, effective;
	} cases[] = {
		{ false, R, R },
		{ true, R, R | X },
		{ true, R | W, R | W | X },
		{ true, R | X, R | X },
		{ true, W, W }, // not readable: nothing added
		{ false, R | W, R | W },
	};
	struct task_struct *task = get_current();
	unsigned int saved = task->personality;

	for (const auto &c : cases) {
		lsm_test_armed armed;
		task->personality = c.implies_exec ? saved | READ_IMPLIES_EXEC : saved & ~READ_IMPLIES_EXEC;
		int rc = security_mmap_file(nullptr, c.prot, 0x22);
		task->personality = saved;
		KTEST_EXPECT_EQ(t, rc, 0);
		for (int m = 0; m < 2; m++)
			if (lsm_test.mod[m].reqprot != c.prot || lsm_test.mod[m].prot != c.effective)
				ktest_fail(t, __FILE__, __LINE__,
					   "prot %#lx (implies exec %d): module %d got %#lx/%#lx, expected %#lx",
					   c.prot, c.implies_exec, m, lsm_test.mod[m].reqprot,
					   lsm_test.mod[m].prot, c.effective);
	}
}

// An exchange is asked with the sides swapped first; a refusal there ends it.
KTEST(lsm_hooks, rename_exchange_both_ways)
{
	constexpr unsigned int RENAME_EXCHANGE = 0x2;
	struct inode *old_dir = (struct inode *)0x1000, *new_dir = (struct inode *)0x2000;
	static const struct {
		unsigned int flags;
		int rc_a;
		int result;
		int calls_a;
		bool swapped_first;
	} cases[] = {
		{ 0, 0, 0, 1, false },
		{ RENAME_EXCHANGE, 0, 0, 2, true },
		{ RENAME_EXCHANGE, -EXDEV, -EXDEV, 1, true },
		{ 0x1, 0, 0, 1, false }, // other flags are not passed and change nothing
	};
	for (const auto &c : cases) {
		lsm_test_armed armed;
		lsm_test.mod[0].rc[LT_INODE_RENAME] = c.rc_a;
		int rc = security_inode_rename(old_dir, nullptr, new_dir, nullptr, c.flags);
		const lsm_test_module &a = lsm_test.mod[0];
		KTEST_EXPECT_EQ(t, rc, c.result);
		KTEST_EXPECT_EQ(t, a.calls[LT_INODE_RENAME], c.calls_a);
		KTEST_EXPECT_EQ(t, lsm_test.mod[1].calls[LT_INODE_RENAME], c.rc_a ? 0 : c.calls_a);
		struct inode *first_old = c.swapped_first ? new_dir : old_dir;
		KTEST_EXPECT_TRUE(t, a.rename_dirs[0] == first_old);
		KTEST_EXPECT_TRUE(t, a.rename_dirs[1] == (c.swapped_first ? old_dir : new_dir));
		if (c.calls_a == 2)
			KTEST_EXPECT_TRUE(t, a.rename_dirs[2] == old_dir && a.rename_dirs[3] == new_dir);
	}
}
