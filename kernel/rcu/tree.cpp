// Tree RCU: the state, the node tree and its shape, the "rcutree." parameters and start-up.
#define pr_fmt(fmt) "rcu: " fmt
#define MODULE_PARAM_PREFIX "rcutree."

#include "kernel/rcu/tree.h"
#include <orvex/bug.h>
#include <orvex/context_tracking.h>
#include <orvex/cpumask.h>
#include <orvex/init.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/kstrtox.h>
#include <orvex/ktime.h>
#include <orvex/moduleparam.h>
#include <orvex/panic.h>
#include <orvex/percpu.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/smp.h>
#include <orvex/workqueue.h>


extern "C" {

// The grace-period counter starts 300 grace periods below the wrap, so the wrap is crossed
// soon after every boot.
constexpr unsigned long RCU_GP_SEQ_START = (unsigned long)(0L - 300L) << RCU_SEQ_CTR_SHIFT;

struct rcu_state rcu_state = {
	.gp_seq = RCU_GP_SEQ_START,
	.gp_wq = __SWAIT_QUEUE_HEAD_INITIALIZER(rcu_state.gp_wq),
	.gp_state = RCU_GP_IDLE,
	.barrier_mutex = __MUTEX_INITIALIZER(rcu_state.barrier_mutex),
	.barrier_completion = COMPLETION_INITIALIZER(rcu_state.barrier_completion),
	.barrier_lock = __RAW_SPIN_LOCK_UNLOCKED(rcu_state.barrier_lock),
	.exp_mutex = __MUTEX_INITIALIZER(rcu_state.exp_mutex),
	.exp_wake_mutex = __MUTEX_INITIALIZER(rcu_state.exp_wake_mutex),
	.expedited_wq = __SWAIT_QUEUE_HEAD_INITIALIZER(rcu_state.expedited_wq),
	.name = "rcu_sched",
	.abbr = 's',
	.ofl_lock = __RAW_SPIN_LOCK_UNLOCKED(rcu_state.ofl_lock),
	.srs_cleanup_work = __WORK_INITIALIZER(rcu_state.srs_cleanup_work, rcu_sr_normal_gp_cleanup_work),
};

DEFINE_PER_CPU_ALIGNED(struct rcu_data, rcu_data) = {
	.gpwrap = true,
};

int rcu_num_lvls = RCU_NUM_LVLS;
int num_rcu_lvl[RCU_NUM_LVLS] = { NUM_RCU_LVL_0, NUM_RCU_LVL_1 };
int rcu_num_nodes = NUM_RCU_NODES;
int rcu_fanout_leaf = RCU_FANOUT_LEAF;
int rcu_scheduler_active;
int rcu_scheduler_fully_active;

bool dump_tree;
bool use_softirq = true;
bool rcu_fanout_exact;
int kthread_prio;
int gp_preinit_delay;
int gp_init_delay;
int gp_cleanup_delay;
int nohz_full_patience_delay;
long blimit = DEFAULT_RCU_BLIMIT;
long qhimark = DEFAULT_RCU_QHIMARK;
long qlowmark = DEFAULT_RCU_QLOMARK;
long qovld = DEFAULT_RCU_QOVLD;
long qovld_calc = -1;
int rcu_divisor = 7;
long rcu_resched_ns = 3 * NSEC_PER_MSEC;
unsigned long jiffies_till_sched_qs = ULONG_MAX;
unsigned long jiffies_to_sched_qs;
unsigned long jiffies_till_first_fqs = ULONG_MAX;
unsigned long jiffies_till_next_fqs = ULONG_MAX;
bool rcu_kick_kthreads;
struct workqueue_struct *rcu_gp_wq;
struct workqueue_struct *sync_wq;
atomic_t *rcu_gp_slow_suppress;
int rcu_normal_wake_from_gp;

} // extern "C"

namespace {

// Pages kept per CPU and refill back-off of the batched kvfree path, not built yet.
int rcu_min_cached_objs = 5;
int rcu_delay_page_cache_fill_msec = 5000;
bool csd_lock_suppress_rcu_stall;
bool sysrq_rcu;

constexpr unsigned long RCU_JIFFIES_FQS_MAX = HZ; // one second
constexpr unsigned long RCU_JIFFIES_FQS_DIV = 256;

// Parses the prefix-chosen base and clamps; parse errors are returned and leave the value.
int param_set_fqs_jiffies(const char *val, const struct kernel_param *kp, unsigned long lo)
{
	unsigned long j;
	int ret = kstrtoul(val, 0, &j);

	if (ret)
		return ret;
	WRITE_ONCE(*(unsigned long *)kp->arg, clamp(j, lo, RCU_JIFFIES_FQS_MAX));
	adjust_jiffies_till_sched_qs();
	return 0;
}

} // namespace

extern "C" {

int param_set_first_fqs_jiffies(const char *val, const struct kernel_param *kp)
{
	return param_set_fqs_jiffies(val, kp, 0);
}

int param_set_next_fqs_jiffies(const char *val, const struct kernel_param *kp)
{
	return param_set_fqs_jiffies(val, kp, 1);
}

} // extern "C"

namespace {

const struct kernel_param_ops first_fqs_jiffies_ops = {
	0, param_set_first_fqs_jiffies, param_get_ulong, nullptr
};
const struct kernel_param_ops next_fqs_jiffies_ops = {
	0, param_set_next_fqs_jiffies, param_get_ulong, nullptr
};

} // namespace

module_param(dump_tree, bool, 0444);
module_param(use_softirq, bool, 0444);
module_param(rcu_fanout_exact, bool, 0444);
module_param(rcu_fanout_leaf, int, 0444);
module_param(kthread_prio, int, 0444);
module_param(gp_preinit_delay, int, 0444);
module_param(gp_init_delay, int, 0444);
module_param(gp_cleanup_delay, int, 0444);
module_param(nohz_full_patience_delay, int, 0444);
module_param(rcu_min_cached_objs, int, 0444);
module_param(rcu_delay_page_cache_fill_msec, int, 0444);
module_param(blimit, long, 0444);
module_param(qhimark, long, 0444);
module_param(qlowmark, long, 0444);
module_param(qovld, long, 0444);
module_param(rcu_divisor, int, 0644);
module_param(rcu_resched_ns, long, 0644);
module_param(jiffies_till_sched_qs, ulong, 0444);
module_param(jiffies_to_sched_qs, ulong, 0444);
module_param_cb(jiffies_till_first_fqs, &first_fqs_jiffies_ops, &jiffies_till_first_fqs, 0644);
module_param_cb(jiffies_till_next_fqs, &next_fqs_jiffies_ops, &jiffies_till_next_fqs, 0644);
module_param(rcu_kick_kthreads, bool, 0644);
module_param(rcu_normal_wake_from_gp, int, 0644);
module_param(csd_lock_suppress_rcu_stall, bool, 0644);
module_param(sysrq_rcu, bool, 0444);

extern "C" {

void adjust_jiffies_till_sched_qs(void)
{
	if (jiffies_till_sched_qs != ULONG_MAX) {
		WRITE_ONCE(jiffies_to_sched_qs, jiffies_till_sched_qs);
		return;
	}
	unsigned long j = READ_ONCE(jiffies_till_first_fqs) + 2 * READ_ONCE(jiffies_till_next_fqs);
	unsigned long least = HZ / 10 + nr_cpu_ids / RCU_JIFFIES_FQS_DIV;
	if (j < least)
		j = least;
	pr_info("RCU calculated value of scheduler-enlistment delay is %ld jiffies.\n", (long)j);
	WRITE_ONCE(jiffies_to_sched_qs, j);
}

void sanitize_kthread_prio(void)
{
	int old = kthread_prio;

	kthread_prio = clamp(kthread_prio, 0, 99);
	if (kthread_prio != old)
		pr_alert("%s: Limited prio to %d from %d\n", "sanitize_kthread_prio", kthread_prio,
			 old);
}

void rcu_geometry_compute(struct rcu_geom *g, unsigned int ncpus, int fanout_leaf, bool exact)
{
	(void)exact;
	g->num_lvls = RCU_NUM_LVLS;
	g->num_lvl[0] = NUM_RCU_LVL_0;
	g->num_lvl[1] = NUM_RCU_LVL_1;
	g->num_nodes = NUM_RCU_NODES;
	g->fanout_leaf = fanout_leaf;
	if (fanout_leaf == RCU_FANOUT_LEAF && ncpus == (unsigned int)NR_CPUS)
		return;
	pr_info("Adjusting geometry for rcu_fanout_leaf=%d, nr_cpu_ids=%u\n", fanout_leaf, ncpus);
	if (fanout_leaf < 2 || fanout_leaf > RCU_FANOUT ||
	    ncpus > (unsigned int)(fanout_leaf * RCU_FANOUT)) {
		g->fanout_leaf = RCU_FANOUT_LEAF;
		WARN_ON(1);
		return;
	}
	int cap[RCU_NUM_LVLS] = { fanout_leaf, fanout_leaf * RCU_FANOUT };
	g->num_lvls = ncpus <= (unsigned int)cap[0] ? 1 : 2;
	g->num_nodes = 0;
	for (int i = 0; i < g->num_lvls; i++) {
		int c = cap[g->num_lvls - 1 - i];
		g->num_lvl[i] = (int)((ncpus + (unsigned int)c - 1) / (unsigned int)c);
		g->num_nodes += g->num_lvl[i];
	}
	if (g->num_lvls == 1)
		g->num_lvl[1] = 0;
}

void rcu_init_geometry(void)
{
	static unsigned int old_nr_cpu_ids;
	static bool initialized;

	if (initialized) {
		WARN_ON_ONCE(old_nr_cpu_ids != nr_cpu_ids);
		return;
	}
	old_nr_cpu_ids = nr_cpu_ids;
	initialized = true;

	unsigned long d = 1 + nr_cpu_ids / RCU_JIFFIES_FQS_DIV;
	if (jiffies_till_first_fqs == ULONG_MAX)
		jiffies_till_first_fqs = d;
	if (jiffies_till_next_fqs == ULONG_MAX)
		jiffies_till_next_fqs = d;
	adjust_jiffies_till_sched_qs();

	struct rcu_geom g;
	rcu_geometry_compute(&g, nr_cpu_ids, rcu_fanout_leaf, rcu_fanout_exact);
	rcu_fanout_leaf = g.fanout_leaf;
	rcu_num_lvls = g.num_lvls;
	num_rcu_lvl[0] = g.num_lvl[0];
	num_rcu_lvl[1] = g.num_lvl[1];
	rcu_num_nodes = g.num_nodes;
}

void rcu_init_levelspread(int *levelspread, const int *levelcnt, int num_lvls, unsigned int ncpus,
			  bool exact, int fanout_leaf)
{
	if (exact) {
		levelspread[num_lvls - 1] = fanout_leaf;
		for (int i = num_lvls - 2; i >= 0; i--)
			levelspread[i] = RCU_FANOUT;
		return;
	}
	int prev = (int)ncpus;
	for (int i = num_lvls - 1; i >= 0; i--) {
		levelspread[i] = (prev + levelcnt[i] - 1) / levelcnt[i];
		prev = levelcnt[i];
	}
}

void rcu_init_nodes(struct rcu_state *rsp, const struct rcu_geom *g, unsigned int ncpus, bool exact)
{
	int levelspread[RCU_NUM_LVLS];

	if (g->num_lvls < 1 || g->num_lvls > RCU_NUM_LVLS)
		panic("rcu_init_one: rcu_num_lvls out of range");

	rsp->level[0] = &rsp->node[0];
	for (int i = 1; i <= RCU_NUM_LVLS; i++)
		rsp->level[i] = i < g->num_lvls ? rsp->level[i - 1] + g->num_lvl[i - 1] : nullptr;

	rcu_init_levelspread(levelspread, g->num_lvl, g->num_lvls, ncpus, exact, g->fanout_leaf);

	int cpustride = 1;
	for (int i = g->num_lvls - 1; i >= 0; i--) {
		cpustride *= levelspread[i];
		for (int j = 0; j < g->num_lvl[i]; j++) {
			struct rcu_node *rnp = rsp->level[i] + j;

			raw_spin_lock_init(&rnp->lock);
			raw_spin_lock_init(&rnp->fqslock);
			spin_lock_init(&rnp->exp_lock);
			raw_spin_lock_init(&rnp->exp_poll_lock);
			mutex_init(&rnp->kthread_mutex);
			rnp->gp_seq = rsp->gp_seq;
			rnp->gp_seq_needed = rsp->gp_seq;
			rnp->completedqs = rsp->gp_seq;
			rnp->qsmask = 0;
			rnp->qsmaskinit = 0;
			rnp->grplo = j * cpustride;
			rnp->grphi = min((j + 1) * cpustride - 1, (int)ncpus - 1);
			if (i == 0) {
				rnp->grpnum = 0;
				rnp->grpmask = 0;
				rnp->parent = nullptr;
			} else {
				rnp->grpnum = (u8)(j % levelspread[i - 1]);
				rnp->grpmask = 1UL << rnp->grpnum;
				rnp->parent = rsp->level[i - 1] + j / levelspread[i - 1];
			}
			rnp->level = (u8)i;
			INIT_LIST_HEAD(&rnp->blkd_tasks);
			for (auto &wq : rnp->exp_wq)
				init_waitqueue_head(&wq);
			rnp->exp_seq_poll_rq = RCU_POLL_STATE_DONE; // no polled expedited request
			INIT_WORK(&rnp->exp_poll_wq, sync_rcu_do_polled_gp);
		}
	}
}

} // extern "C"

namespace {

void rcu_bootup_announce_oddness(void)
{
	if (rcu_fanout_exact)
		pr_info("\tHierarchical RCU autobalancing is disabled.\n");
	if (rcu_fanout_leaf != RCU_FANOUT_LEAF)
		pr_info("\tBoot-time adjustment of leaf fanout to %d.\n", rcu_fanout_leaf);
	if (nr_cpu_ids != (unsigned int)NR_CPUS)
		pr_info("\tRCU restricting CPUs from NR_CPUS=%d to nr_cpu_ids=%u.\n", NR_CPUS,
			nr_cpu_ids);
	if (blimit != DEFAULT_RCU_BLIMIT)
		pr_info("\tBoot-time adjustment of callback invocation limit to %ld.\n", blimit);
	if (qhimark != DEFAULT_RCU_QHIMARK)
		pr_info("\tBoot-time adjustment of callback high-water mark to %ld.\n", qhimark);
	if (qlowmark != DEFAULT_RCU_QLOMARK)
		pr_info("\tBoot-time adjustment of callback low-water mark to %ld.\n", qlowmark);
	if (qovld != DEFAULT_RCU_QOVLD)
		pr_info("\tBoot-time adjustment of callback overload level to %ld.\n", qovld);
	if (jiffies_till_first_fqs != ULONG_MAX)
		pr_info("\tBoot-time adjustment of first FQS scan delay to %ld jiffies.\n",
			(long)jiffies_till_first_fqs);
	if (jiffies_till_next_fqs != ULONG_MAX)
		pr_info("\tBoot-time adjustment of subsequent FQS scan delay to %ld jiffies.\n",
			(long)jiffies_till_next_fqs);
	if (jiffies_till_sched_qs != ULONG_MAX)
		pr_info("\tBoot-time adjustment of scheduler-enlistment delay to %ld jiffies.\n",
			(long)jiffies_till_sched_qs);
	if (rcu_kick_kthreads)
		pr_info("\tKick kthreads if too-long grace period.\n");
	if (gp_preinit_delay)
		pr_info("\tRCU debug GP pre-init slowdown %d jiffies.\n", gp_preinit_delay);
	if (gp_init_delay)
		pr_info("\tRCU debug GP init slowdown %d jiffies.\n", gp_init_delay);
	if (gp_cleanup_delay)
		pr_info("\tRCU debug GP cleanup slowdown %d jiffies.\n", gp_cleanup_delay);
	if (nohz_full_patience_delay < 0) {
		pr_info("\tRCU NOCB CPU patience negative (%d), resetting to zero.\n",
			nohz_full_patience_delay);
		nohz_full_patience_delay = 0;
	} else if (nohz_full_patience_delay > 5000) {
		pr_info("\tRCU NOCB CPU patience too large (%d), resetting to %ld.\n",
			nohz_full_patience_delay, 5000L);
		nohz_full_patience_delay = 5000;
	} else if (nohz_full_patience_delay) {
		pr_info("\tRCU NOCB CPU patience set to %d milliseconds.\n", nohz_full_patience_delay);
	}
	if (!use_softirq)
		pr_info("\tRCU_SOFTIRQ processing moved to rcuc kthreads.\n");
	rcupdate_announce_bootup_oddness();
}

void rcu_dump_rcu_node_tree(void)
{
	int level = 0;

	pr_info("rcu_node tree layout dump\n");
	pr_info(" ");
	for (int i = 0; i < rcu_num_nodes; i++) {
		struct rcu_node *rnp = &rcu_state.node[i];
		if (rnp->level != level) {
			pr_cont("\n");
			pr_info(" ");
			level = rnp->level;
		}
		pr_cont("%d:%d ^%d  ", rnp->grplo, rnp->grphi, rnp->grpnum);
	}
	pr_cont("\n");
}

// Ties every possible CPU's record to its leaf.
void rcu_init_cpus(void)
{
	struct rcu_node *rnp = rcu_first_leaf_node();
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		struct rcu_data *rdp = per_cpu_ptr(&rcu_data, cpu);

		while ((int)cpu > rnp->grphi)
			rnp++;
		rdp->mynode = rnp;
		rdp->barrier_head.next = &rdp->barrier_head;
		rdp->grpmask = 1UL << (cpu - (unsigned int)rnp->grplo);
		WARN_ON_ONCE(per_cpu_ptr(&context_tracking, 0)->nesting != 1);
		WARN_ON_ONCE(!(per_cpu_ptr(&context_tracking, cpu)->state & CT_RCU_WATCHING));
		rdp->barrier_seq_snap = rcu_state.barrier_sequence;
		rdp->rcu_ofl_gp_seq = rcu_state.gp_seq;
		rdp->rcu_ofl_gp_state = RCU_GP_CLEANED;
		rdp->rcu_onl_gp_seq = rcu_state.gp_seq;
		rdp->rcu_onl_gp_state = RCU_GP_CLEANED;
		rdp->last_sched_clock = jiffies;
		rdp->cpu = (int)cpu;
	}
}

} // namespace

extern "C" {

void rcu_init(void)
{
	pr_info("Hierarchical RCU implementation.\n");
	rcu_bootup_announce_oddness();
	sanitize_kthread_prio();

	rcu_init_geometry();
	struct rcu_geom g = { rcu_num_lvls, { num_rcu_lvl[0], num_rcu_lvl[1] }, rcu_num_nodes,
			      rcu_fanout_leaf };
	rcu_init_nodes(&rcu_state, &g, nr_cpu_ids, rcu_fanout_exact);
	init_swait_queue_head(&rcu_state.gp_wq);
	init_swait_queue_head(&rcu_state.expedited_wq);
	rcu_init_cpus();
	if (dump_tree)
		rcu_dump_rcu_node_tree();
	rcu_init_boot_cpu();

	rcu_gp_wq = alloc_workqueue("rcu_gp", WQ_MEM_RECLAIM, 0);
	WARN_ON(!rcu_gp_wq);
	sync_wq = alloc_workqueue("sync_wq", WQ_MEM_RECLAIM, 0);
	WARN_ON(!sync_wq);

	qovld_calc = qovld < 0 ? 2 * qhimark : qovld;

	(void)start_poll_synchronize_rcu_expedited();
	rcu_test_sync_prims();
}

// The first task is about to run, on the boot CPU alone: the nodes catch up with any grace
// period numbers moved before, and waits can no longer be taken for granted.
void rcu_scheduler_starting(void)
{
	WARN_ON(num_online_cpus() != 1);
	WARN_ON(nr_context_switches() > 0);
	unsigned long flags;
	local_irq_save(flags);
	struct rcu_node *rnp;
	rcu_for_each_node_breadth_first(rnp)
		rnp->gp_seq_needed = rnp->gp_seq = rcu_state.gp_seq;
	local_irq_restore(flags);
	rcu_scheduler_active = 1;
}

// Accessors for test and diagnostic code.

int rcu_get_gp_kthreads_prio(void) { return kthread_prio; }

unsigned long rcu_get_gp_seq(void) { return READ_ONCE(rcu_state.gp_seq); }

unsigned long rcu_exp_batches_completed(void) { return READ_ONCE(rcu_state.expedited_sequence); }

void rcutorture_get_gp_data(int *flags, unsigned long *gp_seq)
{
	*flags = READ_ONCE(rcu_state.gp_flags);
	*gp_seq = rcu_seq_current(&rcu_state.gp_seq);
}

void rcu_gp_slow_register(atomic_t *rgssp)
{
	WARN_ON_ONCE(rcu_gp_slow_suppress);
	WRITE_ONCE(rcu_gp_slow_suppress, rgssp);
}

void rcu_gp_slow_unregister(atomic_t *rgssp)
{
	WARN_ON_ONCE(rgssp && rgssp != rcu_gp_slow_suppress && rcu_gp_slow_suppress);
	WRITE_ONCE(rcu_gp_slow_suppress, (atomic_t *)nullptr);
}

void rcu_gp_set_torture_wait(int) {}
void exit_rcu(void) {}

bool rcu_cpu_beenfullyonline(int cpu) { return READ_ONCE(per_cpu_ptr(&rcu_data, (unsigned int)cpu)->beenonline); }

} // extern "C"
