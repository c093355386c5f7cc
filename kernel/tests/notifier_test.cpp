// Notifier chains of every kind: call order by priority, the stop bit, unregistering
// (also from inside a walk), the unique-priority rule, the robust walk's rollback, and the
// die chain.
#include "testing/ktest/ktest.h"
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/notifier.h>
#include <orvex/panic.h>
#include <asm/ptrace.h>

// Early: the sleepable-RCU chain's domain is allocated.
KTEST_SUITE(notifier, KTEST_EARLY);

namespace {

// What the test callbacks saw, in call order.
struct call_log {
	int ids[16];
	unsigned long actions[16];
	int n;
};
call_log calls;

struct test_block {
	struct notifier_block nb;
	int id;
	int result; // what the callback returns
	bool unregister_self;
};

// Operations of one chain kind, so that every kind runs the same cases.
struct chain_ops {
	const char *name;
	int (*reg)(struct notifier_block *nb);
	int (*reg_unique)(struct notifier_block *nb); // NULL when the kind has none
	int (*unreg)(struct notifier_block *nb);
	int (*call)(unsigned long action, void *data);
	void (*reset)(void);
};

ATOMIC_NOTIFIER_HEAD(test_atomic);
BLOCKING_NOTIFIER_HEAD(test_blocking);
RAW_NOTIFIER_HEAD(test_raw);
struct srcu_notifier_head test_srcu;

const chain_ops *current_ops;

int test_cb(struct notifier_block *nb, unsigned long action, void *)
{
	struct test_block *b = container_of(nb, struct test_block, nb);

	if (calls.n < 16) {
		calls.ids[calls.n] = b->id;
		calls.actions[calls.n] = action;
		calls.n++;
	}
	if (b->unregister_self)
		current_ops->unreg(nb);
	return b->result;
}

const chain_ops kinds[] = {
	{ "atomic",
	  [](struct notifier_block *nb) { return atomic_notifier_chain_register(&test_atomic, nb); },
	  [](struct notifier_block *nb) {
		  return atomic_notifier_chain_register_unique_prio(&test_atomic, nb);
	  },
	  [](struct notifier_block *nb) { return atomic_notifier_chain_unregister(&test_atomic, nb); },
	  [](unsigned long a, void *v) { return atomic_notifier_call_chain(&test_atomic, a, v); },
	  [] { test_atomic.head = nullptr; } },
	{ "blocking",
	  [](struct notifier_block *nb) {
		  return blocking_notifier_chain_register(&test_blocking, nb);
	  },
	  [](struct notifier_block *nb) {
		  return blocking_notifier_chain_register_unique_prio(&test_blocking, nb);
	  },
	  [](struct notifier_block *nb) {
		  return blocking_notifier_chain_unregister(&test_blocking, nb);
	  },
	  [](unsigned long a, void *v) { return blocking_notifier_call_chain(&test_blocking, a, v); },
	  [] { test_blocking.head = nullptr; } },
	{ "raw", [](struct notifier_block *nb) { return raw_notifier_chain_register(&test_raw, nb); },
	  nullptr,
	  [](struct notifier_block *nb) { return raw_notifier_chain_unregister(&test_raw, nb); },
	  [](unsigned long a, void *v) { return raw_notifier_call_chain(&test_raw, a, v); },
	  [] { test_raw.head = nullptr; } },
	{ "srcu", [](struct notifier_block *nb) { return srcu_notifier_chain_register(&test_srcu, nb); },
	  nullptr,
	  [](struct notifier_block *nb) { return srcu_notifier_chain_unregister(&test_srcu, nb); },
	  [](unsigned long a, void *v) { return srcu_notifier_call_chain(&test_srcu, a, v); },
	  [] {
		  if (!test_srcu.srcu.srcu_sup)
			  srcu_init_notifier_head(&test_srcu);
		  test_srcu.head = nullptr;
	  } },
};

void reset_calls()
{
	calls = {};
}

test_block make_block(int id, int priority, int result = NOTIFY_OK)
{
	test_block b = {};
	b.nb.notifier_call = test_cb;
	b.nb.priority = priority;
	b.id = id;
	b.result = result;
	return b;
}

// Expects the logged calls to be exactly the given ids.
void expect_calls(struct ktest *t, const char *kind, const int *ids, int n)
{
	if (calls.n != n) {
		ktest_fail(t, __FILE__, __LINE__, "%s: %d calls, want %d", kind, calls.n, n);
		return;
	}
	for (int i = 0; i < n; i++)
		if (calls.ids[i] != ids[i])
			ktest_fail(t, __FILE__, __LINE__, "%s: call %d went to block %d, want %d", kind,
				   i, calls.ids[i], ids[i]);
}

} // namespace

// Priorities 0, 10, 0, 10: the tens first, equal priorities in registration order.
KTEST(notifier, priority_order)
{
	for (const chain_ops &k : kinds) {
		current_ops = &k;
		k.reset();
		reset_calls();
		test_block b[4] = { make_block(1, 0), make_block(2, 10), make_block(3, 0),
				    make_block(4, 10) };
		for (auto &x : b)
			KTEST_EXPECT_EQ(t, k.reg(&x.nb), 0);
		KTEST_EXPECT_EQ(t, k.call(7, nullptr), NOTIFY_OK);
		static const int want[] = { 2, 4, 1, 3 };
		expect_calls(t, k.name, want, 4);
		KTEST_EXPECT_EQ(t, calls.actions[0], 7UL);
		for (auto &x : b)
			KTEST_EXPECT_EQ(t, k.unreg(&x.nb), 0);
	}
}

// A stop result ends the walk and is the walk's result; an empty chain gives 0.
KTEST(notifier, stop_and_results)
{
	static const struct {
		int results[3];
		int want_ret;
		int want_calls;
	} cases[] = {
		{ { NOTIFY_OK, NOTIFY_OK, NOTIFY_OK }, NOTIFY_OK, 3 },
		{ { NOTIFY_OK, NOTIFY_STOP, NOTIFY_OK }, NOTIFY_STOP, 2 },
		{ { NOTIFY_BAD, NOTIFY_OK, NOTIFY_OK }, NOTIFY_BAD, 1 },
		{ { NOTIFY_OK, NOTIFY_OK, NOTIFY_DONE }, NOTIFY_DONE, 3 },
		{ { NOTIFY_DONE, NOTIFY_OK, NOTIFY_STOP }, NOTIFY_STOP, 3 },
	};
	for (const chain_ops &k : kinds) {
		current_ops = &k;
		k.reset();
		reset_calls();
		KTEST_EXPECT_EQ(t, k.call(1, nullptr), 0);
		KTEST_EXPECT_EQ(t, calls.n, 0);
		for (const auto &c : cases) {
			test_block b[3] = { make_block(1, 30, c.results[0]),
					    make_block(2, 20, c.results[1]),
					    make_block(3, 10, c.results[2]) };
			for (auto &x : b)
				k.reg(&x.nb);
			reset_calls();
			KTEST_EXPECT_EQ(t, k.call(1, nullptr), c.want_ret);
			KTEST_EXPECT_EQ(t, calls.n, c.want_calls);
			for (auto &x : b)
				k.unreg(&x.nb);
		}
	}
}

KTEST(notifier, unregister)
{
	for (const chain_ops &k : kinds) {
		current_ops = &k;
		k.reset();
		test_block b[3] = { make_block(1, 3), make_block(2, 2), make_block(3, 1) };
		for (auto &x : b)
			k.reg(&x.nb);
		KTEST_EXPECT_EQ(t, k.unreg(&b[1].nb), 0);
		KTEST_EXPECT_EQ(t, k.unreg(&b[1].nb), -ENOENT);
		reset_calls();
		k.call(0, nullptr);
		static const int want[] = { 1, 3 };
		expect_calls(t, k.name, want, 2);

		// A callback that takes itself off the chain does not cut the walk short, and is
		// gone for the next walk.
		b[0].unregister_self = true;
		reset_calls();
		k.call(0, nullptr);
		expect_calls(t, k.name, want, 2);
		reset_calls();
		k.call(0, nullptr);
		static const int after[] = { 3 };
		expect_calls(t, k.name, after, 1);
		KTEST_EXPECT_EQ(t, k.unreg(&b[2].nb), 0);
		KTEST_EXPECT_EQ(t, k.unreg(&b[0].nb), -ENOENT);
	}
}

KTEST(notifier, unique_priority)
{
	for (const chain_ops &k : kinds) {
		if (!k.reg_unique)
			continue;
		current_ops = &k;
		k.reset();
		test_block a = make_block(1, 10), b = make_block(2, 10), c = make_block(3, 5);
		KTEST_EXPECT_EQ(t, k.reg_unique(&a.nb), 0);
		KTEST_EXPECT_EQ(t, k.reg_unique(&b.nb), -EBUSY);
		KTEST_EXPECT_EQ(t, k.reg_unique(&c.nb), 0);
		// A plain registration may share the priority.
		KTEST_EXPECT_EQ(t, k.reg(&b.nb), 0);
		reset_calls();
		k.call(0, nullptr);
		static const int want[] = { 1, 2, 3 };
		expect_calls(t, k.name, want, 3);
		k.unreg(&a.nb);
		k.unreg(&b.nb);
		k.unreg(&c.nb);
	}
}

// A block registered twice: one warning, -EEXIST, and the chain holds it once.
KTEST(notifier, register_twice)
{
	const chain_ops &k = kinds[0];
	unsigned long saved_taint = tainted_mask;
	int saved_count = warn_count;

	current_ops = &k;
	k.reset();
	test_block a = make_block(1, 0);
	KTEST_EXPECT_EQ(t, k.reg(&a.nb), 0);
	KTEST_EXPECT_EQ(t, k.reg(&a.nb), -EEXIST);
	KTEST_EXPECT_TRUE(t, test_taint(TAINT_WARN));
	KTEST_EXPECT_EQ(t, warn_count, saved_count + 1);
	reset_calls();
	k.call(0, nullptr);
	static const int want[] = { 1 };
	expect_calls(t, k.name, want, 1);
	KTEST_EXPECT_EQ(t, a.nb.next, (struct notifier_block *)nullptr);
	k.unreg(&a.nb);
	tainted_mask = saved_taint;
}

// A failing third block: the first two are called again with the rollback action, in
// chain order, and the failing result comes back.
KTEST(notifier, robust_rollback)
{
	static const struct {
		int fail_at; // 0: none
		int want_ret;
		int want_ids[6];
		unsigned long want_actions[6];
		int want_calls;
	} cases[] = {
		{ 0, NOTIFY_OK, { 1, 2, 3 }, { 10, 10, 10 }, 3 },
		{ 3, NOTIFY_BAD, { 1, 2, 3, 1, 2 }, { 10, 10, 10, 20, 20 }, 5 },
		{ 1, NOTIFY_BAD, { 1 }, { 10 }, 1 },
	};
	for (const auto &c : cases) {
		test_block b[3] = { make_block(1, 3), make_block(2, 2), make_block(3, 1) };
		if (c.fail_at)
			b[c.fail_at - 1].result = NOTIFY_BAD;

		test_raw.head = nullptr;
		test_blocking.head = nullptr;
		int (*robust[2])(test_block *) = {
			[](test_block *bs) {
				for (int i = 0; i < 3; i++)
					raw_notifier_chain_register(&test_raw, &bs[i].nb);
				return raw_notifier_call_chain_robust(&test_raw, 10, 20, nullptr);
			},
			[](test_block *bs) {
				for (int i = 0; i < 3; i++)
					blocking_notifier_chain_register(&test_blocking, &bs[i].nb);
				return blocking_notifier_call_chain_robust(&test_blocking, 10, 20,
									   nullptr);
			},
		};
		for (auto fn : robust) {
			test_raw.head = nullptr;
			test_blocking.head = nullptr;
			for (auto &x : b)
				x.nb.next = nullptr;
			reset_calls();
			KTEST_EXPECT_EQ(t, fn(b), c.want_ret);
			KTEST_EXPECT_EQ(t, calls.n, c.want_calls);
			for (int i = 0; i < c.want_calls && i < calls.n; i++) {
				KTEST_EXPECT_EQ(t, calls.ids[i], c.want_ids[i]);
				KTEST_EXPECT_EQ(t, calls.actions[i], c.want_actions[i]);
			}
		}
	}
	test_raw.head = nullptr;
	test_blocking.head = nullptr;
}

// A blocking chain that is empty is not locked by a call: a held semaphore does not stop
// the call from returning.
KTEST(notifier, blocking_empty_takes_no_lock)
{
	test_blocking.head = nullptr;
	atomic_long_set(&test_blocking.rwsem.count, RWSEM_WRITER_LOCKED); // as if a writer held it
	KTEST_EXPECT_EQ(t, blocking_notifier_call_chain(&test_blocking, 0, nullptr), 0);
	KTEST_EXPECT_EQ(t,
			blocking_notifier_call_chain_robust(&test_blocking, 0, 1, nullptr), 0);
	atomic_long_set(&test_blocking.rwsem.count, 0);
	KTEST_EXPECT_TRUE(t, atomic_notifier_call_chain_is_empty(&test_atomic));
}

namespace {

struct die_seen {
	unsigned long action;
	struct die_args args;
	int id;
};
die_seen die_log[4];
int die_n;
int die_result[3];

template <int ID> int die_cb(struct notifier_block *, unsigned long action, void *data)
{
	if (die_n < 4)
		die_log[die_n++] = { action, *(struct die_args *)data, ID };
	return die_result[ID];
}

} // namespace

// The die chain: listeners in priority order see the event's arguments; a stop result
// consumes the event and is what notify_die returns.
KTEST(notifier, die_chain)
{
	struct notifier_block low = { die_cb<0>, nullptr, -5 };
	struct notifier_block mid = { die_cb<1>, nullptr, 0 };
	struct notifier_block high = { die_cb<2>, nullptr, 100 };
	struct pt_regs regs = {};
	static const struct {
		enum die_val val;
		const char *str;
		long err;
		int trap, sig;
		int results[3]; // by listener: low, mid, high
		int want_ret;
		int want_calls;
	} cases[] = {
		{ DIE_INT3, "int3", 0, 3, 5, { NOTIFY_DONE, NOTIFY_DONE, NOTIFY_DONE }, NOTIFY_DONE, 3 },
		{ DIE_TRAP, "divide error", 0, 0, 8, { NOTIFY_OK, NOTIFY_STOP, NOTIFY_OK }, NOTIFY_STOP, 2 },
		{ DIE_GPF, "general protection fault", 0x18, 13, 11,
		  { NOTIFY_OK, NOTIFY_OK, NOTIFY_STOP }, NOTIFY_STOP, 1 },
		{ DIE_OOPS, "oops", -1, 6, 11, { NOTIFY_STOP, NOTIFY_OK, NOTIFY_OK }, NOTIFY_STOP, 3 },
	};

	KTEST_ASSERT_EQ(t, register_die_notifier(&low), 0);
	KTEST_ASSERT_EQ(t, register_die_notifier(&high), 0);
	KTEST_ASSERT_EQ(t, register_die_notifier(&mid), 0);
	for (const auto &c : cases) {
		for (int i = 0; i < 3; i++)
			die_result[i] = c.results[i];
		die_n = 0;
		KTEST_EXPECT_EQ(t, notify_die(c.val, c.str, &regs, c.err, c.trap, c.sig), c.want_ret);
		KTEST_EXPECT_EQ(t, die_n, c.want_calls);
		static const int order[] = { 2, 1, 0 };
		for (int i = 0; i < die_n; i++) {
			KTEST_EXPECT_EQ(t, die_log[i].id, order[i]);
			KTEST_EXPECT_EQ(t, die_log[i].action, (unsigned long)c.val);
			KTEST_EXPECT_TRUE(t, die_log[i].args.regs == &regs);
			KTEST_EXPECT_STREQ(t, die_log[i].args.str, c.str);
			KTEST_EXPECT_EQ(t, die_log[i].args.err, c.err);
			KTEST_EXPECT_EQ(t, die_log[i].args.trapnr, c.trap);
			KTEST_EXPECT_EQ(t, die_log[i].args.signr, c.sig);
		}
	}
	KTEST_EXPECT_EQ(t, unregister_die_notifier(&low), 0);
	KTEST_EXPECT_EQ(t, unregister_die_notifier(&mid), 0);
	KTEST_EXPECT_EQ(t, unregister_die_notifier(&high), 0);
	KTEST_EXPECT_EQ(t, unregister_die_notifier(&high), -ENOENT);
	die_n = 0;
	KTEST_EXPECT_EQ(t, notify_die(DIE_OOPS, "oops", &regs, 0, 0, 11), NOTIFY_DONE);
	KTEST_EXPECT_EQ(t, die_n, 0);
}
