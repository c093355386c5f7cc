// Asynchronous calls: cookie order as seen by waiters, registered and exclusive domains, the
// limit of outstanding calls, and current_is_async.
#include "kernel/tests/wq_fixture.h"
#include <orvex/async.h>

KTEST_SUITE(async_core, KTEST_LATE);

extern "C" atomic_t entry_count;

using namespace wq_test;

namespace {

struct call {
	struct completion *release;
	struct completion done;
	async_cookie_t cookie;
	bool was_async;
	struct task_struct *ran_in;
	static void fn(void *data, async_cookie_t cookie)
	{
		struct call *c = (struct call *)data;
		c->cookie = cookie;
		c->was_async = current_is_async();
		c->ran_in = get_current();
		if (c->release)
			wait_for_completion(c->release);
		complete(&c->done);
	}
	void init(struct completion *rel)
	{
		release = rel;
		init_completion(&done);
		cookie = 0;
		was_async = false;
		ran_in = nullptr;
	}
};

struct sync_arg {
	async_cookie_t cookie;
	struct async_domain *domain;
};

void sync_cookie(void *arg)
{
	auto *a = (sync_arg *)arg;
	if (a->domain)
		async_synchronize_full_domain(a->domain);
	else
		async_synchronize_cookie(a->cookie);
}

} // namespace

KTEST(async_core, waiters_see_cookie_order)
{
	DECLARE_COMPLETION(release_a);
	static call a, b;
	a.init(&release_a);
	b.init(nullptr);
	async_cookie_t ca = async_schedule(call::fn, &a);
	async_cookie_t cb = async_schedule(call::fn, &b);
	KTEST_EXPECT_EQ(t, cb, ca + 1);
	wait_for_completion(&b.done);
	KTEST_EXPECT_EQ(t, b.cookie, cb);

	// B finished first; nothing below A is pending, so waiting on A's cookie returns.
	async_synchronize_cookie(ca);
	static sync_arg past_b = { ca + 2, nullptr }, at_b = { ca + 1, nullptr };
	static runner r1, r2;
	r1.start(system_unbound_wq, sync_cookie, &past_b);
	r2.start(system_unbound_wq, sync_cookie, &at_b);
	// Both wait for A.
	wait_until([&] { return r1.blocked() && r2.blocked(); });
	KTEST_EXPECT_FALSE(t, completion_done(&r1.done));
	KTEST_EXPECT_FALSE(t, completion_done(&r2.done));
	complete(&release_a);
	r1.join();
	r2.join();
	KTEST_EXPECT_TRUE(t, completion_done(&a.done));
	async_synchronize_full();
}

KTEST(async_core, full_sync_skips_exclusive_domains)
{
	static ASYNC_DOMAIN_EXCLUSIVE(private_domain);
	DECLARE_COMPLETION(release);
	static call c;
	c.init(&release);
	async_schedule_domain(call::fn, &c, &private_domain);
	// Not registered: the full synchronisation does not wait for it.
	async_synchronize_full();
	KTEST_EXPECT_FALSE(t, completion_done(&c.done));
	static sync_arg dom = { 0, &private_domain };
	static runner r;
	r.start(system_unbound_wq, sync_cookie, &dom);
	wait_until([&] { return r.blocked(); });
	KTEST_EXPECT_FALSE(t, completion_done(&r.done));
	complete(&release);
	r.join();
	KTEST_EXPECT_TRUE(t, completion_done(&c.done));
}

KTEST(async_core, too_many_outstanding_runs_in_the_caller)
{
	// Stand in for 32769 outstanding calls.
	atomic_add(32769, &entry_count);
	static call c;
	c.init(nullptr);
	async_cookie_t cookie = async_schedule(call::fn, &c);
	KTEST_EXPECT_TRUE(t, completion_done(&c.done));
	KTEST_EXPECT_TRUE(t, c.ran_in == get_current());
	KTEST_EXPECT_FALSE(t, c.was_async);
	KTEST_EXPECT_EQ(t, c.cookie, cookie);
	atomic_sub(32769, &entry_count);
	// Back under the limit: asynchronous again.
	c.init(nullptr);
	async_schedule(call::fn, &c);
	wait_for_completion(&c.done);
	KTEST_EXPECT_TRUE(t, c.ran_in != get_current());
	async_synchronize_full();
}

namespace {

struct plain_item {
	struct work_struct work;
	bool was_async;
	static void fn(struct work_struct *w)
	{
		container_of(w, struct plain_item, work)->was_async = current_is_async();
	}
};

} // namespace

KTEST(async_core, current_is_async)
{
	static call c;
	c.init(nullptr);
	async_schedule(call::fn, &c);
	async_synchronize_full();
	KTEST_EXPECT_TRUE(t, c.was_async);
	plain_item p = {};
	p.was_async = true;
	INIT_WORK(&p.work, plain_item::fn);
	queue_work(system_unbound_wq, &p.work);
	flush_work(&p.work);
	KTEST_EXPECT_FALSE(t, p.was_async);
	KTEST_EXPECT_FALSE(t, current_is_async());
}
