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
			    l->gp_seq != rcu_state.gp_seq || l->exp_seq_poll_rq != 1)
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
