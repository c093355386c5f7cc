// The tree's shape built into a scratch state, the parameter setters and the batch limits,
// with no grace period involved.
#include "kernel/rcu/tree.h"
#include "testing/ktest/ktest.h"
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/moduleparam.h>
#include <orvex/panic.h>

KTEST_SUITE(rcu_tree, KTEST_LATE);

KTEST(rcu_tree, geometry)
{
	static const struct {
		unsigned int ncpus;
		int fanout;
		bool exact;
		bool warns;
		int lvls;
		int nodes;
		int nleaves;
		int lo[3], hi[3]; // the first leaves
	} cases[] = {
		{ 4, 16, false, false, 1, 1, 1, { 0 }, { 3 } },
		{ 17, 16, false, false, 2, 3, 2, { 0, 9 }, { 8, 16 } },
		{ 17, 16, true, false, 2, 3, 2, { 0, 16 }, { 15, 16 } },
		{ 40, 16, true, false, 2, 4, 3, { 0, 16, 32 }, { 15, 31, 39 } },
		{ 128, 16, false, false, 2, 9, 8, { 0, 16, 32 }, { 15, 31, 47 } },
		// A bad leaf fanout keeps the build-time shape of one root and eight leaves.
		{ 40, 1, false, true, 2, 9, 8, { 0, 5, 10 }, { 4, 9, 14 } },
		{ 40, 65, false, true, 2, 9, 8, { 0, 5, 10 }, { 4, 9, 14 } },
	};
	static struct rcu_state scratch;

	for (const auto &c : cases) {
		struct rcu_geom g;
		int warns = warn_count;

		rcu_geometry_compute(&g, c.ncpus, c.fanout, c.exact);
		if ((warn_count != warns) != c.warns || g.num_lvls != c.lvls || g.num_nodes != c.nodes ||
		    g.fanout_leaf != 16) {
			ktest_fail(t, __FILE__, __LINE__, "%u cpus fanout %d: %d levels %d nodes", c.ncpus,
				   c.fanout, g.num_lvls, g.num_nodes);
			continue;
		}
		scratch.gp_seq = rcu_state.gp_seq;
		rcu_init_nodes(&scratch, &g, c.ncpus, c.exact);
		struct rcu_node *root = &scratch.node[0];
		struct rcu_node *leaves = scratch.level[g.num_lvls - 1];
		KTEST_EXPECT_TRUE(t, root->parent == nullptr && root->grplo == 0 &&
					     root->grphi == (int)c.ncpus - 1 && root->grpmask == 0);
		KTEST_EXPECT_TRUE(t, scratch.level[g.num_lvls] == nullptr);
		KTEST_EXPECT_EQ(t, leaves + c.nleaves - scratch.node, g.num_nodes);
		for (int i = 0; i < c.nleaves && i < 3; i++) {
			struct rcu_node *l = &leaves[i];
			if (l->grplo != c.lo[i] || l->grphi != c.hi[i] || l->level != g.num_lvls - 1 ||
			    (g.num_lvls == 2 && (l->parent != root || l->grpnum != i ||
						 l->grpmask != 1UL << i)) ||
			    l->gp_seq != scratch.gp_seq || l->exp_seq_poll_rq != 1)
				ktest_fail(t, __FILE__, __LINE__, "%u cpus leaf %d: %d-%d", c.ncpus, i,
					   l->grplo, l->grphi);
		}
	}
}

KTEST(rcu_tree, setters)
{
	static const struct {
		bool next;
		const char *val;
		int rc;
		unsigned long stored;
	} cases[] = {
		{ true, "0", 0, 1 },
		{ true, "1000", 0, 250 },
		{ true, "0x10", 0, 16 },
		{ true, "010", 0, 8 },
		{ false, "0", 0, 0 },
		{ false, "1000", 0, 250 },
		{ true, "7x", -EINVAL, 0 },
		{ false, "-1", -EINVAL, 0 },
	};
	unsigned long first = jiffies_till_first_fqs, next = jiffies_till_next_fqs;
	constexpr unsigned long UNTOUCHED = 77;

	for (const auto &c : cases) {
		unsigned long *v = c.next ? &jiffies_till_next_fqs : &jiffies_till_first_fqs;
		struct kernel_param kp = {};
		kp.arg = v;
		jiffies_till_first_fqs = jiffies_till_next_fqs = UNTOUCHED;
		int rc = c.next ? param_set_next_fqs_jiffies(c.val, &kp)
				: param_set_first_fqs_jiffies(c.val, &kp);
		unsigned long want = c.rc ? UNTOUCHED : c.stored;
		if (rc != c.rc || *v != want)
			ktest_fail(t, __FILE__, __LINE__, "%s=\"%s\": %d, %lu", c.next ? "next" : "first",
				   c.val, rc, *v);
	}
	// The enlistment delay follows: first + 2 x next, at least 25 jiffies.
	struct kernel_param kp = {};
	kp.arg = &jiffies_till_next_fqs;
	jiffies_till_first_fqs = 3;
	KTEST_EXPECT_EQ(t, param_set_next_fqs_jiffies("1000", &kp), 0);
	KTEST_EXPECT_EQ(t, jiffies_to_sched_qs, 3UL + 2 * 250);
	KTEST_EXPECT_EQ(t, param_set_next_fqs_jiffies("2", &kp), 0);
	KTEST_EXPECT_EQ(t, jiffies_to_sched_qs, 25UL);

	jiffies_till_first_fqs = first;
	jiffies_till_next_fqs = next;
	adjust_jiffies_till_sched_qs();

	int prio = kthread_prio;
	kthread_prio = -5;
	sanitize_kthread_prio();
	KTEST_EXPECT_EQ(t, kthread_prio, 0);
	kthread_prio = 150;
	sanitize_kthread_prio();
	KTEST_EXPECT_EQ(t, kthread_prio, 99);
	kthread_prio = prio;
}

KTEST(rcu_tree, batch_limits)
{
	static struct rcu_data rdp;
	int divisor = rcu_divisor;
	long resched = rcu_resched_ns;

	// The limit is at least the ready count shifted by the divisor, clamped to 0..62.
	static const struct {
		int divisor;
		long blim, pending, want;
	} limits[] = {
		{ 7, 10, 10000, 78 },
		{ 7, 10, 100, 10 },
		{ -1, 10, 10000, 78 },	      // negative acts as 7
		{ 100, 0, 3L << 61, 1 },      // acts as 62
		{ 62, 0, 3L << 61, 1 },
		{ 0, 10, 500, 500 },
	};
	for (const auto &c : limits) {
		rcu_divisor = c.divisor;
		rdp.blimit = c.blim;
		long got = rcu_batch_limit(&rdp, c.pending);
		if (got != c.want)
			ktest_fail(t, __FILE__, __LINE__, "divisor %d pending %ld: %ld", c.divisor,
				   c.pending, got);
	}
	rcu_divisor = divisor;

	static const struct {
		long ns, want;
	} times[] = { { 0, 1000000 }, { 3000000, 3000000 }, { 5000000000L, 1000000000 } };
	for (const auto &c : times) {
		rcu_resched_ns = c.ns;
		KTEST_EXPECT_EQ(t, rcu_batch_time_ns(), c.want);
	}
	rcu_resched_ns = resched;

	// Past qhimark during a grace period the limit goes to 10000 and back at qlowmark.
	static struct rcu_head head;
	rcu_segcblist_init(&rdp.cblist);
	rdp.cblist.len = qhimark + 1;
	rdp.blimit = blimit;
	rdp.qlen_last_fqs_check = 0;
	rdp.n_force_qs_snap = READ_ONCE(rcu_state.n_force_qs) - 1; // a forcing pass came since
	rcu_cb_overflow_raise(&rdp, &head);
	KTEST_EXPECT_EQ(t, rdp.blimit, 10000L);
	KTEST_EXPECT_EQ(t, rdp.qlen_last_fqs_check, qhimark + 1);
	rcu_batch_done_bookkeeping(&rdp, qlowmark + 1);
	KTEST_EXPECT_EQ(t, rdp.blimit, 10000L);
	rcu_batch_done_bookkeeping(&rdp, qlowmark);
	KTEST_EXPECT_EQ(t, rdp.blimit, blimit);
	rcu_batch_done_bookkeeping(&rdp, 0);
	KTEST_EXPECT_EQ(t, rdp.qlen_last_fqs_check, 0L);
	KTEST_EXPECT_EQ(t, rdp.n_force_qs_snap, READ_ONCE(rcu_state.n_force_qs));
}
