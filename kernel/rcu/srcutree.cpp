// Tree SRCU. A grace period of a domain goes idle -> scan 1 (wait until the index new
// readers do not use balances) -> flip -> scan 2 (wait for the index used before the flip)
// -> end. Callbacks are queued per CPU (the boot CPU's list while the domain is small) and
// their grace-period requests funnel up a node tree shaped like tree RCU's. Lock order:
// srcu_cb_mutex, srcu_gp_mutex; node locks leaf to root one at a time; the usage lock last;
// a srcu_data lock is never held with a node lock.
#define pr_fmt(fmt) "rcu: " fmt
#define MODULE_PARAM_PREFIX "srcutree."

#include "kernel/rcu/tree.h"
#include <asm/delay.h>
#include <orvex/bug.h>
#include <orvex/cpumask.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/ktime.h>
#include <orvex/moduleparam.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/rcupdate_wait.h>
#include <orvex/slab.h>
#include <orvex/srcu.h>
#include <orvex/string.h>

namespace {

// convert_to_big
constexpr int SRCU_SIZING_NONE = 0;
constexpr int SRCU_SIZING_INIT = 1;
constexpr int SRCU_SIZING_TORTURE = 2;
constexpr int SRCU_SIZING_AUTO = 3;
constexpr int SRCU_SIZING_CONTEND = 0x10;

constexpr int SRCU_STATE_IDLE = 0;
constexpr int SRCU_STATE_SCAN1 = 1;
constexpr int SRCU_STATE_SCAN2 = 2;

// A node sequence field never set.
constexpr unsigned long SRCU_SNP_INIT_SEQ = 0x2;
constexpr unsigned long SRCU_INTERVAL = 1;	// jiffies between normal passes
constexpr unsigned long SRCU_MAX_INTERVAL = 10; // longest back-off
constexpr unsigned long DEFAULT_SRCU_EXP_HOLDOFF = 25000;
constexpr unsigned long DEFAULT_SRCU_RETRY_CHECK_DELAY = 5;
constexpr unsigned long DEFAULT_SRCU_MAX_NODELAY = 1000;

const char *const srcu_size_state_name[] = {
	"SRCU_SIZE_SMALL",     "SRCU_SIZE_ALLOC",     "SRCU_SIZE_WAIT_BARRIER",
	"SRCU_SIZE_WAIT_CALL", "SRCU_SIZE_WAIT_CBS1", "SRCU_SIZE_WAIT_CBS2",
	"SRCU_SIZE_WAIT_CBS3", "SRCU_SIZE_WAIT_CBS4", "SRCU_SIZE_BIG",
};

bool srcu_init_done;
// Domains whose grace periods were asked for before the work queues could run them.
struct list_head srcu_boot_list = LIST_HEAD_INIT(srcu_boot_list);

} // namespace

extern "C" {

unsigned long exp_holdoff = DEFAULT_SRCU_EXP_HOLDOFF;
unsigned long counter_wrap_check = ULONG_MAX >> 2;
int convert_to_big = SRCU_SIZING_AUTO;
int big_cpu_lim = 128;
int small_contention_lim = 100;
unsigned long srcu_retry_check_delay = DEFAULT_SRCU_RETRY_CHECK_DELAY;
unsigned long srcu_max_nodelay_phase = DEFAULT_SRCU_MAX_NODELAY;
unsigned long srcu_max_nodelay = DEFAULT_SRCU_MAX_NODELAY;

} // extern "C"

module_param(exp_holdoff, ulong, 0444);
module_param(counter_wrap_check, ulong, 0444);
module_param(convert_to_big, int, 0444);
module_param(big_cpu_lim, int, 0444);
module_param(small_contention_lim, int, 0444);
module_param(srcu_retry_check_delay, ulong, 0444);
module_param(srcu_max_nodelay_phase, ulong, 0444);
module_param(srcu_max_nodelay, ulong, 0444);

namespace {

int srcu_sizing_type(void) { return READ_ONCE(convert_to_big) & ~SRCU_SIZING_CONTEND; }
bool srcu_sizing_is_contend(void) { return READ_ONCE(convert_to_big) & SRCU_SIZING_CONTEND; }

bool srcu_invl_snp_seq(unsigned long s) { return s == SRCU_SNP_INIT_SEQ; }

void rcu_seq_set_state(unsigned long *sp, int newstate)
{
	WRITE_ONCE(*sp, (*sp & ~RCU_SEQ_STATE_MASK) | (unsigned long)newstate);
}

struct srcu_data *srcu_boot_sdp(struct srcu_struct *ssp)
{
	return per_cpu_ptr(ssp->sda, __boot_cpu_id);
}

#define srcu_for_each_node_breadth_first(sup, snp) \
	for ((snp) = &(sup)->node[0]; (snp) < &(sup)->node[rcu_num_nodes]; (snp)++)

bool init_srcu_struct_nodes(struct srcu_struct *ssp, gfp_t gfp)
{
	struct srcu_usage *sup = ssp->srcu_sup;
	int levelspread[RCU_NUM_LVLS];
	struct srcu_node *snp;
	unsigned int cpu;

	sup->node = (struct srcu_node *)kcalloc((size_t)rcu_num_nodes, sizeof(*sup->node), gfp);
	if (!sup->node)
		return false;
	sup->level[0] = &sup->node[0];
	for (int i = 1; i < rcu_num_lvls; i++)
		sup->level[i] = sup->level[i - 1] + num_rcu_lvl[i - 1];
	rcu_init_levelspread(levelspread, num_rcu_lvl, rcu_num_lvls, nr_cpu_ids, false, rcu_fanout_leaf);

	int level = 0;
	srcu_for_each_node_breadth_first(sup, snp) {
		spin_lock_init(&snp->lock);
		for (int i = 0; i < 4; i++) {
			snp->srcu_have_cbs[i] = SRCU_SNP_INIT_SEQ;
			snp->srcu_data_have_cbs[i] = 0;
		}
		snp->srcu_gp_seq_needed_exp = SRCU_SNP_INIT_SEQ;
		snp->grplo = -1;
		snp->grphi = -1;
		if (snp == &sup->node[0]) {
			snp->srcu_parent = nullptr;
			continue;
		}
		if (level + 1 < rcu_num_lvls && snp == sup->level[level + 1])
			level++;
		snp->srcu_parent = sup->level[level - 1] + (snp - sup->level[level]) / levelspread[level - 1];
	}
	for_each_possible_cpu(cpu) {
		struct srcu_data *sdp = per_cpu_ptr(ssp->sda, cpu);
		sdp->mynode = &sup->level[rcu_num_lvls - 1][(int)cpu / levelspread[rcu_num_lvls - 1]];
		for (snp = sdp->mynode; snp; snp = snp->srcu_parent) {
			if (snp->grplo < 0)
				snp->grplo = (int)cpu;
			snp->grphi = (int)cpu;
		}
		sdp->grpmask = 1UL << (cpu - (unsigned int)sdp->mynode->grplo);
	}
	smp_store_release(&sup->srcu_size_state, (int)SRCU_SIZE_WAIT_BARRIER);
	return true;
}

void srcu_invoke_callbacks(struct work_struct *work);
void process_srcu(struct work_struct *work);

void srcu_delay_timer(struct timer_list *t)
{
	struct srcu_data *sdp = container_of(t, struct srcu_data, delay_work);
	queue_work_on(sdp->cpu, rcu_gp_wq, &sdp->work);
}

// Callback invocation on sdp's CPU: after a jiffy for normal requests, at once for others.
void srcu_schedule_cbs_sdp(struct srcu_data *sdp, unsigned long delay)
{
	if (!delay) {
		queue_work_on(sdp->cpu, rcu_gp_wq, &sdp->work);
		return;
	}
	timer_reduce(&sdp->delay_work, jiffies + delay);
}

void srcu_schedule_cbs_snp(struct srcu_struct *ssp, struct srcu_node *snp, unsigned long mask,
			   unsigned long delay)
{
	for (int cpu = snp->grplo; cpu >= 0 && cpu <= snp->grphi; cpu++) {
		if (!(mask & (1UL << (cpu - snp->grplo))) || !cpu_possible((unsigned int)cpu))
			continue;
		srcu_schedule_cbs_sdp(per_cpu_ptr(ssp->sda, (unsigned int)cpu), delay);
	}
}

void init_srcu_struct_data(struct srcu_struct *ssp)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		struct srcu_data *sdp = per_cpu_ptr(ssp->sda, cpu);
		spin_lock_init(&sdp->lock);
		rcu_segcblist_init(&sdp->srcu_cblist);
		sdp->srcu_cblist_invoking = false;
		sdp->srcu_gp_seq_needed = ssp->srcu_sup->srcu_gp_seq;
		sdp->srcu_gp_seq_needed_exp = ssp->srcu_sup->srcu_gp_seq;
		sdp->mynode = nullptr;
		sdp->cpu = (int)cpu;
		INIT_WORK(&sdp->work, srcu_invoke_callbacks);
		timer_setup(&sdp->delay_work, srcu_delay_timer, 0);
		sdp->ssp = ssp;
	}
}

// Monotonic time for the auto-expedite hold-off; the fast clock is read only once tasks run
// (timekeeping is set up by then), 0 before.
u64 srcu_now(void)
{
	return READ_ONCE(rcu_scheduler_active) == RCU_SCHEDULER_INACTIVE ? 0 : ktime_get_mono_fast_ns();
}

bool srcu_fail(int step) { return srcu_alloc_fail_injected && srcu_alloc_fail_injected(step); }

int init_srcu_struct_fields(struct srcu_struct *ssp, bool is_static)
{
	if (!is_static)
		ssp->srcu_sup = srcu_fail(0) ? nullptr
					     : (struct srcu_usage *)kzalloc(sizeof(*ssp->srcu_sup), GFP_KERNEL);
	struct srcu_usage *sup = ssp->srcu_sup;
	if (!sup)
		return -ENOMEM;
	if (!is_static)
		spin_lock_init(&sup->lock);
	sup->srcu_size_state = SRCU_SIZE_SMALL;
	sup->node = nullptr;
	mutex_init(&sup->srcu_cb_mutex);
	mutex_init(&sup->srcu_gp_mutex);
	ssp->srcu_idx = 0;
	sup->srcu_gp_seq = SRCU_GP_SEQ_INITIAL_VAL;
	sup->srcu_barrier_seq = 0;
	mutex_init(&sup->srcu_barrier_mutex);
	atomic_set(&sup->srcu_barrier_cpu_cnt, 0);
	init_completion(&sup->srcu_barrier_completion);
	INIT_DELAYED_WORK(&sup->work, process_srcu);
	sup->sda_is_static = is_static;
	if (!is_static) {
		ssp->sda = srcu_fail(1) ? nullptr : alloc_percpu(struct srcu_data);
		if (!ssp->sda)
			goto err_free_sup;
		unsigned int cpu;
		for_each_possible_cpu(cpu)
			memset(per_cpu_ptr(ssp->sda, cpu), 0, sizeof(struct srcu_data));
	}
	init_srcu_struct_data(ssp);
	sup->srcu_gp_seq_needed_exp = SRCU_GP_SEQ_INITIAL_VAL;
	sup->srcu_last_gp_end = srcu_now();
	if (sup->srcu_size_state == SRCU_SIZE_SMALL && srcu_sizing_type() == SRCU_SIZING_INIT) {
		if (!init_srcu_struct_nodes(ssp, GFP_ATOMIC))
			goto err_free_sda;
		WRITE_ONCE(sup->srcu_size_state, (int)SRCU_SIZE_BIG);
	}
	sup->srcu_ssp = ssp;
	smp_store_release(&sup->srcu_gp_seq_needed, SRCU_GP_SEQ_INITIAL_VAL);
	return 0;

err_free_sda:
	if (!is_static) {
		free_percpu(ssp->sda);
		ssp->sda = nullptr;
	}
err_free_sup:
	if (!is_static) {
		kfree(ssp->srcu_sup);
		ssp->srcu_sup = nullptr;
	}
	return -ENOMEM;
}

// A static domain is set up on its first update-side use.
void check_init_srcu_struct(struct srcu_struct *ssp)
{
	struct srcu_usage *sup = ssp->srcu_sup;

	if (!rcu_seq_state(smp_load_acquire(&sup->srcu_gp_seq_needed)))
		return;
	spin_irqsave_guard guard(&sup->lock);
	if (!rcu_seq_state(sup->srcu_gp_seq_needed))
		return;
	(void)init_srcu_struct_fields(ssp, true);
}

// The sum over all possible CPUs of one index's entries, or of its exits.
long srcu_readers_sum_idx(struct srcu_struct *ssp, int idx, bool exits)
{
	long sum = 0;
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		struct srcu_data *sdp = per_cpu_ptr(ssp->sda, cpu);
		sum += atomic_long_read(exits ? &sdp->srcu_unlock_count[idx] : &sdp->srcu_lock_count[idx]);
	}
	return sum;
}

// Exits first, then entries: a reader whose exit was counted is also counted as entered.
bool srcu_readers_active_idx_check(struct srcu_struct *ssp, int idx)
{
	long unlocks = srcu_readers_sum_idx(ssp, idx, true);
	smp_mb();
	return srcu_readers_sum_idx(ssp, idx, false) == unlocks;
}

bool srcu_readers_active(struct srcu_struct *ssp)
{
	long sum = 0;
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		struct srcu_data *sdp = per_cpu_ptr(ssp->sda, cpu);
		for (int i = 0; i < 2; i++)
			sum += atomic_long_read(&sdp->srcu_lock_count[i]) -
			       atomic_long_read(&sdp->srcu_unlock_count[i]);
	}
	return sum;
}

unsigned long srcu_get_delay(struct srcu_struct *ssp)
{
	struct srcu_usage *sup = ssp->srcu_sup;
	unsigned long jbase = SRCU_INTERVAL;

	if (rcu_seq_lt(READ_ONCE(sup->srcu_gp_seq), READ_ONCE(sup->srcu_gp_seq_needed_exp)))
		jbase = 0;
	if (rcu_seq_state(READ_ONCE(sup->srcu_gp_seq))) {
		unsigned long j = jiffies - 1;
		unsigned long gpstart = READ_ONCE(sup->srcu_gp_start);
		if (time_after(j, gpstart))
			jbase += j - gpstart;
		if (!jbase) {
			WRITE_ONCE(sup->srcu_n_exp_nodelay, READ_ONCE(sup->srcu_n_exp_nodelay) + 1);
			if (READ_ONCE(sup->srcu_n_exp_nodelay) > srcu_max_nodelay_phase)
				jbase = 1;
		}
	}
	return jbase > SRCU_MAX_INTERVAL ? SRCU_MAX_INTERVAL : jbase;
}

bool try_check_zero(struct srcu_struct *ssp, int idx, long trycount)
{
	long curdelay = srcu_get_delay(ssp) ? 0 : 1;

	for (;;) {
		if (srcu_readers_active_idx_check(ssp, idx))
			return true;
		if (--trycount + curdelay <= 0)
			return false;
		__udelay(srcu_retry_check_delay);
	}
}

void srcu_flip(struct srcu_struct *ssp)
{
	smp_mb();
	WRITE_ONCE(ssp->srcu_idx, ssp->srcu_idx + 1);
	smp_mb();
}

void srcu_gp_start(struct srcu_struct *ssp) __requires_lock(ssp->srcu_sup->lock)
{
	struct srcu_usage *sup = ssp->srcu_sup;

	WARN_ON_ONCE(rcu_seq_ge(sup->srcu_gp_seq, sup->srcu_gp_seq_needed));
	WRITE_ONCE(sup->srcu_gp_start, jiffies);
	WRITE_ONCE(sup->srcu_n_exp_nodelay, 0UL);
	smp_mb();
	rcu_seq_start(&sup->srcu_gp_seq);
}

// Counts lock contention of a small domain that converts on contention.
void spin_lock_irqsave_check_contention(struct srcu_struct *ssp) __requires_lock(ssp->srcu_sup->lock)
{
	struct srcu_usage *sup = ssp->srcu_sup;

	if (!srcu_sizing_is_contend() || sup->srcu_size_state)
		return;
	unsigned long j = jiffies;
	if (sup->srcu_size_jiffies != j) {
		sup->srcu_size_jiffies = j;
		sup->srcu_n_lock_retries = 0;
	}
	if (++sup->srcu_n_lock_retries <= (unsigned long)small_contention_lim)
		return;
	WRITE_ONCE(sup->srcu_size_state, (int)SRCU_SIZE_ALLOC);
}

__no_lock_analysis void spin_lock_irqsave_sdp_contention(struct srcu_data *sdp, unsigned long *flags)
{
	struct srcu_struct *ssp = sdp->ssp;

	if (spin_trylock_irqsave(&sdp->lock, *flags))
		return;
	{
		spin_irqsave_guard guard(&ssp->srcu_sup->lock);
		spin_lock_irqsave_check_contention(ssp);
	}
	spin_lock_irqsave(&sdp->lock, *flags);
}

__no_lock_analysis void spin_lock_irqsave_ssp_contention(struct srcu_struct *ssp, unsigned long *flags)
{
	if (spin_trylock_irqsave(&ssp->srcu_sup->lock, *flags))
		return;
	spin_lock_irqsave(&ssp->srcu_sup->lock, *flags);
	spin_lock_irqsave_check_contention(ssp);
}

__no_lock_analysis void srcu_reschedule(struct srcu_struct *ssp, unsigned long delay)
{
	struct srcu_usage *sup = ssp->srcu_sup;
	bool pushgp = true;

	{
		spin_irqsave_guard guard(&sup->lock);
		if (rcu_seq_ge(sup->srcu_gp_seq, sup->srcu_gp_seq_needed)) {
			// Nothing more asked for: idle, unless a grace period is still running.
			if (!WARN_ON_ONCE(rcu_seq_state(sup->srcu_gp_seq)))
				pushgp = false;
		} else if (!rcu_seq_state(sup->srcu_gp_seq)) {
			srcu_gp_start(ssp);
		}
	}
	if (pushgp)
		queue_delayed_work(rcu_gp_wq, &sup->work, delay);
}

__no_lock_analysis void srcu_funnel_exp_start(struct srcu_struct *ssp, struct srcu_node *snp,
					      unsigned long s)
{
	struct srcu_usage *sup = ssp->srcu_sup;
	unsigned long flags;

	for (; snp; snp = snp->srcu_parent) {
		unsigned long sgsne = READ_ONCE(snp->srcu_gp_seq_needed_exp);
		if (WARN_ON_ONCE(rcu_seq_done(&sup->srcu_gp_seq, s)) ||
		    (!srcu_invl_snp_seq(sgsne) && rcu_seq_ge(sgsne, s)))
			return;
		spin_lock_irqsave(&snp->lock, flags);
		sgsne = snp->srcu_gp_seq_needed_exp;
		if (!srcu_invl_snp_seq(sgsne) && rcu_seq_ge(sgsne, s)) {
			spin_unlock_irqrestore(&snp->lock, flags);
			return;
		}
		WRITE_ONCE(snp->srcu_gp_seq_needed_exp, s);
		spin_unlock_irqrestore(&snp->lock, flags);
	}
	spin_lock_irqsave_ssp_contention(ssp, &flags);
	if (rcu_seq_lt(sup->srcu_gp_seq_needed_exp, s))
		WRITE_ONCE(sup->srcu_gp_seq_needed_exp, s);
	spin_unlock_irqrestore(&sup->lock, flags);
}

__no_lock_analysis void srcu_funnel_gp_start(struct srcu_struct *ssp, struct srcu_data *sdp,
					     unsigned long s, bool do_norm)
{
	struct srcu_usage *sup = ssp->srcu_sup;
	int idx = (int)(rcu_seq_ctr(s) % 4);
	struct srcu_node *snp_leaf = nullptr;
	unsigned long flags;

	if (smp_load_acquire(&sup->srcu_size_state) >= SRCU_SIZE_WAIT_BARRIER)
		snp_leaf = sdp->mynode;
	for (struct srcu_node *snp = snp_leaf; snp; snp = snp->srcu_parent) {
		if (WARN_ON_ONCE(rcu_seq_done(&sup->srcu_gp_seq, s)) && snp != snp_leaf)
			return;
		spin_lock_irqsave(&snp->lock, flags);
		unsigned long snp_seq = snp->srcu_have_cbs[idx];
		if (!srcu_invl_snp_seq(snp_seq) && rcu_seq_ge(snp_seq, s)) {
			// Someone asked for this grace period (or a later one) already.
			if (snp == snp_leaf && snp_seq == s)
				snp->srcu_data_have_cbs[idx] |= sdp->grpmask;
			spin_unlock_irqrestore(&snp->lock, flags);
			if (snp == snp_leaf && snp_seq != s) {
				srcu_schedule_cbs_sdp(sdp, do_norm ? SRCU_INTERVAL : 0);
				return;
			}
			if (!do_norm)
				srcu_funnel_exp_start(ssp, snp, s);
			return;
		}
		snp->srcu_have_cbs[idx] = s;
		if (snp == snp_leaf)
			snp->srcu_data_have_cbs[idx] |= sdp->grpmask;
		unsigned long sgsne = snp->srcu_gp_seq_needed_exp;
		if (!do_norm && (srcu_invl_snp_seq(sgsne) || rcu_seq_lt(sgsne, s)))
			WRITE_ONCE(snp->srcu_gp_seq_needed_exp, s);
		spin_unlock_irqrestore(&snp->lock, flags);
	}

	spin_lock_irqsave_ssp_contention(ssp, &flags);
	if (rcu_seq_lt(sup->srcu_gp_seq_needed, s))
		smp_store_release(&sup->srcu_gp_seq_needed, s);
	if (!do_norm && rcu_seq_lt(sup->srcu_gp_seq_needed_exp, s))
		WRITE_ONCE(sup->srcu_gp_seq_needed_exp, s);
	if (!WARN_ON_ONCE(rcu_seq_done(&sup->srcu_gp_seq, s)) &&
	    rcu_seq_state(sup->srcu_gp_seq) == SRCU_STATE_IDLE) {
		WARN_ON_ONCE(rcu_seq_ge(sup->srcu_gp_seq, sup->srcu_gp_seq_needed));
		srcu_gp_start(ssp);
		if (READ_ONCE(srcu_init_done))
			queue_delayed_work(rcu_gp_wq, &sup->work, srcu_get_delay(ssp) ? 1 : 0);
		else if (list_empty(&sup->work.work.entry))
			list_add(&sup->work.work.entry, &srcu_boot_list);
	}
	spin_unlock_irqrestore(&sup->lock, flags);
}

__no_lock_analysis void srcu_gp_end(struct srcu_struct *ssp)
{
	struct srcu_usage *sup = ssp->srcu_sup;
	unsigned long cbdelay, gpseq;

	mutex_lock(&sup->srcu_cb_mutex);
	spin_lock_irq(&sup->lock);
	WARN_ON_ONCE(rcu_seq_state(sup->srcu_gp_seq) != SRCU_STATE_SCAN2);
	cbdelay = rcu_seq_lt(READ_ONCE(sup->srcu_gp_seq), READ_ONCE(sup->srcu_gp_seq_needed_exp)) ? 0 : 1;
	WRITE_ONCE(sup->srcu_last_gp_end, srcu_now());
	rcu_seq_end(&sup->srcu_gp_seq);
	gpseq = rcu_seq_current(&sup->srcu_gp_seq);
	if (rcu_seq_lt(sup->srcu_gp_seq_needed_exp, gpseq))
		WRITE_ONCE(sup->srcu_gp_seq_needed_exp, gpseq);
	spin_unlock_irq(&sup->lock);
	// One more grace period may start now, but no further one while callbacks are scheduled.
	mutex_unlock(&sup->srcu_gp_mutex);

	int ss_state = smp_load_acquire(&sup->srcu_size_state);
	if (ss_state < SRCU_SIZE_WAIT_BARRIER) {
		srcu_schedule_cbs_sdp(srcu_boot_sdp(ssp), cbdelay);
	} else {
		int idx = (int)(rcu_seq_ctr(gpseq) % 4);
		struct srcu_node *snp;
		srcu_for_each_node_breadth_first(sup, snp) {
			bool cbs = false;
			unsigned long mask;
			{
				spin_irqsave_guard guard(&snp->lock);
				if (snp >= sup->level[rcu_num_lvls - 1])
					cbs = ss_state < SRCU_SIZE_BIG || snp->srcu_have_cbs[idx] == gpseq;
				snp->srcu_have_cbs[idx] = gpseq;
				rcu_seq_set_state(&snp->srcu_have_cbs[idx], 1);
				unsigned long sgsne = snp->srcu_gp_seq_needed_exp;
				if (srcu_invl_snp_seq(sgsne) || rcu_seq_lt(sgsne, gpseq))
					WRITE_ONCE(snp->srcu_gp_seq_needed_exp, gpseq);
				mask = ss_state < SRCU_SIZE_BIG ? ~0UL : snp->srcu_data_have_cbs[idx];
				snp->srcu_data_have_cbs[idx] = 0;
			}
			if (cbs)
				srcu_schedule_cbs_snp(ssp, snp, mask, cbdelay);
		}
	}

	// Requests that lag far behind are brought forward before the counter can wrap past them.
	if (!(gpseq & counter_wrap_check)) {
		unsigned int cpu;
		for_each_possible_cpu(cpu) {
			struct srcu_data *sdp = per_cpu_ptr(ssp->sda, cpu);
			spin_irqsave_guard guard(&sdp->lock);
			if (rcu_seq_ge(gpseq, sdp->srcu_gp_seq_needed + 100))
				sdp->srcu_gp_seq_needed = gpseq;
			if (rcu_seq_ge(gpseq, sdp->srcu_gp_seq_needed_exp + 100))
				sdp->srcu_gp_seq_needed_exp = gpseq;
		}
	}
	mutex_unlock(&sup->srcu_cb_mutex);

	spin_lock_irq(&sup->lock);
	gpseq = rcu_seq_current(&sup->srcu_gp_seq);
	if (!rcu_seq_state(gpseq) && rcu_seq_lt(gpseq, sup->srcu_gp_seq_needed)) {
		srcu_gp_start(ssp);
		spin_unlock_irq(&sup->lock);
		srcu_reschedule(ssp, 0);
	} else {
		spin_unlock_irq(&sup->lock);
	}

	if (ss_state != SRCU_SIZE_SMALL && ss_state != SRCU_SIZE_BIG) {
		if (ss_state == SRCU_SIZE_ALLOC)
			(void)init_srcu_struct_nodes(ssp, GFP_KERNEL); // stays small on failure
		else
			smp_store_release(&sup->srcu_size_state, ss_state + 1);
	}
}

// One step of the grace-period state machine; srcu_gp_mutex is released on every return.
__no_lock_analysis void srcu_advance_state(struct srcu_struct *ssp)
{
	struct srcu_usage *sup = ssp->srcu_sup;

	mutex_lock(&sup->srcu_gp_mutex);
	int idx = rcu_seq_state(smp_load_acquire(&sup->srcu_gp_seq));
	if (idx == SRCU_STATE_IDLE) {
		spin_lock_irq(&sup->lock);
		if (rcu_seq_ge(sup->srcu_gp_seq, sup->srcu_gp_seq_needed)) {
			WARN_ON_ONCE(rcu_seq_state(sup->srcu_gp_seq));
			spin_unlock_irq(&sup->lock);
			mutex_unlock(&sup->srcu_gp_mutex);
			return;
		}
		idx = rcu_seq_state(READ_ONCE(sup->srcu_gp_seq));
		if (idx == SRCU_STATE_IDLE)
			srcu_gp_start(ssp);
		spin_unlock_irq(&sup->lock);
		if (idx != SRCU_STATE_IDLE) {
			// Someone else started the grace period.
			mutex_unlock(&sup->srcu_gp_mutex);
			return;
		}
	}

	if (rcu_seq_state(READ_ONCE(sup->srcu_gp_seq)) == SRCU_STATE_SCAN1) {
		idx = 1 ^ (int)(READ_ONCE(ssp->srcu_idx) & 1);
		if (!try_check_zero(ssp, idx, 1)) {
			mutex_unlock(&sup->srcu_gp_mutex);
			return;
		}
		srcu_flip(ssp);
		spin_lock_irq(&sup->lock);
		rcu_seq_set_state(&sup->srcu_gp_seq, SRCU_STATE_SCAN2);
		WRITE_ONCE(sup->srcu_n_exp_nodelay, 0UL);
		spin_unlock_irq(&sup->lock);
	}

	if (rcu_seq_state(READ_ONCE(sup->srcu_gp_seq)) == SRCU_STATE_SCAN2) {
		idx = 1 ^ (int)(READ_ONCE(ssp->srcu_idx) & 1);
		if (!try_check_zero(ssp, idx, 2)) {
			mutex_unlock(&sup->srcu_gp_mutex);
			return;
		}
		WRITE_ONCE(sup->srcu_n_exp_nodelay, 0UL);
		srcu_gp_end(ssp);
		return;
	}
	mutex_unlock(&sup->srcu_gp_mutex);
}

void srcu_invoke_callbacks(struct work_struct *work)
{
	struct srcu_data *sdp = container_of(work, struct srcu_data, work);
	struct srcu_struct *ssp = sdp->ssp;
	struct rcu_cblist ready_cbs;
	long len;

	rcu_cblist_init(&ready_cbs);
	spin_lock_irq(&sdp->lock);
	WARN_ON_ONCE(!rcu_segcblist_segempty(&sdp->srcu_cblist, RCU_SEG_NEXT));
	rcu_segcblist_advance(&sdp->srcu_cblist, rcu_seq_current(&ssp->srcu_sup->srcu_gp_seq));
	if (sdp->srcu_cblist_invoking || !rcu_segcblist_ready_cbs(&sdp->srcu_cblist)) {
		spin_unlock_irq(&sdp->lock);
		return;
	}
	sdp->srcu_cblist_invoking = true;
	rcu_segcblist_extract_done_cbs(&sdp->srcu_cblist, &ready_cbs);
	len = ready_cbs.len;
	spin_unlock_irq(&sdp->lock);

	for (struct rcu_head *rhp = rcu_cblist_dequeue(&ready_cbs); rhp;
	     rhp = rcu_cblist_dequeue(&ready_cbs)) {
		rcu_callback_t f = rhp->func;
		if (!f) {
			// Memory corruption: described, never called.
			pr_err("srcu callback %p has no function; skipped\n", (void *)rhp);
			kmem_dump_obj(rhp);
			continue;
		}
		local_bh_disable();
		f(rhp);
		local_bh_enable();
	}
	WARN_ON_ONCE(ready_cbs.len);

	bool more;
	{
		spin_irqsave_guard guard(&sdp->lock);
		rcu_segcblist_add_len(&sdp->srcu_cblist, -len);
		sdp->srcu_cblist_invoking = false;
		more = rcu_segcblist_ready_cbs(&sdp->srcu_cblist);
	}
	if (more)
		srcu_schedule_cbs_sdp(sdp, 0);
}

void process_srcu(struct work_struct *work)
{
	struct srcu_usage *sup = container_of(work, struct srcu_usage, work.work);
	struct srcu_struct *ssp = sup->srcu_ssp;

	srcu_advance_state(ssp);
	unsigned long curdelay = srcu_get_delay(ssp);
	if (curdelay) {
		WRITE_ONCE(sup->reschedule_count, 0UL);
	} else {
		unsigned long j = jiffies;
		if (READ_ONCE(sup->reschedule_jiffies) == j) {
			WRITE_ONCE(sup->reschedule_count, READ_ONCE(sup->reschedule_count) + 1);
			if (READ_ONCE(sup->reschedule_count) > srcu_max_nodelay)
				curdelay = 1;
		} else {
			WRITE_ONCE(sup->reschedule_count, 1UL);
			WRITE_ONCE(sup->reschedule_jiffies, j);
		}
	}
	srcu_reschedule(ssp, curdelay);
}

// Queues rhp (when given) and records the need of the grace period it waits for; the
// sequence value of that grace period.
__no_lock_analysis unsigned long srcu_gp_start_if_needed(struct srcu_struct *ssp, struct rcu_head *rhp, bool do_norm)
{
	struct srcu_usage *sup = ssp->srcu_sup;
	bool needgp = false, needexp = false;
	unsigned long flags, s;
	struct srcu_data *sdp;

	check_init_srcu_struct(ssp);
	// The sequence cannot wrap by a full period while the request is being recorded.
	int idx = __srcu_read_lock(ssp);
	int ss_state = smp_load_acquire(&sup->srcu_size_state);
	sdp = ss_state < SRCU_SIZE_WAIT_CALL ? srcu_boot_sdp(ssp) : this_cpu_ptr(ssp->sda);
	spin_lock_irqsave_sdp_contention(sdp, &flags);
	if (rhp)
		rcu_segcblist_enqueue(&sdp->srcu_cblist, rhp);
	s = rcu_seq_snap(&sup->srcu_gp_seq);
	if (rhp) {
		rcu_segcblist_advance(&sdp->srcu_cblist, rcu_seq_current(&sup->srcu_gp_seq));
		WARN_ON_ONCE(!rcu_segcblist_accelerate(&sdp->srcu_cblist, s));
	}
	if (rcu_seq_lt(sdp->srcu_gp_seq_needed, s)) {
		sdp->srcu_gp_seq_needed = s;
		needgp = true;
	}
	if (!do_norm && rcu_seq_lt(sdp->srcu_gp_seq_needed_exp, s)) {
		sdp->srcu_gp_seq_needed_exp = s;
		needexp = true;
	}
	spin_unlock_irqrestore(&sdp->lock, flags);

	if (needgp)
		srcu_funnel_gp_start(ssp, sdp, s, do_norm);
	else if (needexp)
		srcu_funnel_exp_start(ssp, ss_state < SRCU_SIZE_WAIT_BARRIER ? nullptr : sdp->mynode, s);
	__srcu_read_unlock(ssp, idx);
	return s;
}

void __call_srcu(struct srcu_struct *ssp, struct rcu_head *rhp, rcu_callback_t func, bool do_norm)
{
	if (WARN_ON_ONCE((unsigned long)rhp & 0x1)) {
		// Probably a double call_srcu: leak the callback rather than corrupt the list.
		return;
	}
	rhp->func = func;
	(void)srcu_gp_start_if_needed(ssp, rhp, do_norm);
}

void __synchronize_srcu(struct srcu_struct *ssp, bool do_norm)
{
	struct rcu_synchronize rcu;

	// One CPU and no second task: the call itself is a grace period. The domain is set up
	// later, once per-CPU areas and the clocks are sure to be there.
	if (READ_ONCE(rcu_scheduler_active) == RCU_SCHEDULER_INACTIVE)
		return;
	check_init_srcu_struct(ssp);
	init_completion(&rcu.completion);
	__call_srcu(ssp, &rcu.head, wakeme_after_rcu, do_norm);
	wait_for_completion(&rcu.completion);
	smp_mb();
}

// A synchronous wait right after a quiet spell is expedited.
bool srcu_might_be_idle(struct srcu_struct *ssp)
{
	struct srcu_usage *sup = ssp->srcu_sup;
	unsigned long flags;
	bool busy;

	check_init_srcu_struct(ssp);
	local_irq_save(flags);
	struct srcu_data *sdp = this_cpu_ptr(ssp->sda);
	busy = rcu_segcblist_pend_cbs(&sdp->srcu_cblist);
	local_irq_restore(flags);
	if (busy)
		return false;
	unsigned long holdoff = READ_ONCE(exp_holdoff);
	u64 t = srcu_now();
	u64 tlast = READ_ONCE(sup->srcu_last_gp_end);
	if (holdoff == 0 || (t >= tlast && t < tlast + holdoff))
		return false;
	smp_mb();
	unsigned long curseq = rcu_seq_current(&sup->srcu_gp_seq);
	if (rcu_seq_lt(curseq, READ_ONCE(sup->srcu_gp_seq_needed)))
		return false;
	smp_mb();
	return curseq == rcu_seq_current(&sup->srcu_gp_seq);
}

void srcu_barrier_cb(struct rcu_head *rhp)
{
	struct srcu_data *sdp = container_of(rhp, struct srcu_data, srcu_barrier_head);
	struct srcu_usage *sup = sdp->ssp->srcu_sup;

	rhp->next = rhp; // invoked
	if (atomic_dec_and_test(&sup->srcu_barrier_cpu_cnt))
		complete(&sup->srcu_barrier_completion);
}

void srcu_barrier_one_cpu(struct srcu_struct *ssp, struct srcu_data *sdp)
{
	atomic_inc(&ssp->srcu_sup->srcu_barrier_cpu_cnt);
	spin_irqsave_guard guard(&sdp->lock);
	sdp->srcu_barrier_head.func = srcu_barrier_cb;
	if (!rcu_segcblist_entrain(&sdp->srcu_cblist, &sdp->srcu_barrier_head))
		atomic_dec(&ssp->srcu_sup->srcu_barrier_cpu_cnt);
}

} // namespace

extern "C" {

int __srcu_read_lock(struct srcu_struct *ssp)
{
	int idx = (int)(READ_ONCE(ssp->srcu_idx) & 1);

	this_cpu_inc(ssp->sda->srcu_lock_count[idx].counter);
	smp_mb();
	return idx;
}

void __srcu_read_unlock(struct srcu_struct *ssp, int idx)
{
	smp_mb();
	this_cpu_inc(ssp->sda->srcu_unlock_count[idx & 1].counter);
}

int init_srcu_struct(struct srcu_struct *ssp)
{
	ssp->srcu_sup = nullptr;
	ssp->sda = nullptr;
	return init_srcu_struct_fields(ssp, false);
}

void call_srcu(struct srcu_struct *ssp, struct rcu_head *rhp, rcu_callback_t func)
{
	__call_srcu(ssp, rhp, func, true);
}

void synchronize_srcu_expedited(struct srcu_struct *ssp)
{
	__synchronize_srcu(ssp, rcu_gp_is_normal());
}

void synchronize_srcu(struct srcu_struct *ssp)
{
	if (READ_ONCE(rcu_scheduler_active) == RCU_SCHEDULER_INACTIVE)
		return;
	if (srcu_might_be_idle(ssp) || rcu_gp_is_expedited())
		synchronize_srcu_expedited(ssp);
	else
		__synchronize_srcu(ssp, true);
}

unsigned long get_state_synchronize_srcu(struct srcu_struct *ssp)
{
	smp_mb();
	return rcu_seq_snap(&ssp->srcu_sup->srcu_gp_seq);
}

unsigned long start_poll_synchronize_srcu(struct srcu_struct *ssp)
{
	return srcu_gp_start_if_needed(ssp, nullptr, true);
}

bool poll_state_synchronize_srcu(struct srcu_struct *ssp, unsigned long cookie)
{
	if (cookie != RCU_POLL_STATE_DONE && !rcu_seq_done(&ssp->srcu_sup->srcu_gp_seq, cookie))
		return false;
	smp_mb();
	return true;
}

void srcu_barrier(struct srcu_struct *ssp)
{
	struct srcu_usage *sup = ssp->srcu_sup;
	unsigned long s = rcu_seq_snap(&sup->srcu_barrier_seq);

	check_init_srcu_struct(ssp);
	mutex_lock(&sup->srcu_barrier_mutex);
	if (rcu_seq_done(&sup->srcu_barrier_seq, s)) {
		smp_mb();
		mutex_unlock(&sup->srcu_barrier_mutex);
		return;
	}
	rcu_seq_start(&sup->srcu_barrier_seq);
	init_completion(&sup->srcu_barrier_completion);
	atomic_set(&sup->srcu_barrier_cpu_cnt, 1);

	int idx = __srcu_read_lock(ssp);
	if (smp_load_acquire(&sup->srcu_size_state) < SRCU_SIZE_WAIT_BARRIER) {
		srcu_barrier_one_cpu(ssp, srcu_boot_sdp(ssp));
	} else {
		unsigned int cpu;
		for_each_possible_cpu(cpu)
			srcu_barrier_one_cpu(ssp, per_cpu_ptr(ssp->sda, cpu));
	}
	__srcu_read_unlock(ssp, idx);

	if (atomic_dec_and_test(&sup->srcu_barrier_cpu_cnt))
		complete(&sup->srcu_barrier_completion);
	wait_for_completion(&sup->srcu_barrier_completion);
	rcu_seq_end(&sup->srcu_barrier_seq);
	mutex_unlock(&sup->srcu_barrier_mutex);
}

void cleanup_srcu_struct(struct srcu_struct *ssp)
{
	struct srcu_usage *sup = ssp->srcu_sup;
	unsigned int cpu;

	if (WARN_ON(!srcu_get_delay(ssp)))
		return; // an expedited grace period is pending
	if (WARN_ON(srcu_readers_active(ssp)))
		return;
	flush_delayed_work(&sup->work);
	for_each_possible_cpu(cpu) {
		struct srcu_data *sdp = per_cpu_ptr(ssp->sda, cpu);
		timer_delete_sync(&sdp->delay_work);
		flush_work(&sdp->work);
		if (WARN_ON(rcu_segcblist_n_cbs(&sdp->srcu_cblist)))
			return; // callbacks are still queued
	}
	unsigned long seq = rcu_seq_current(&sup->srcu_gp_seq);
	if (WARN_ON(rcu_seq_state(seq) != SRCU_STATE_IDLE) ||
	    WARN_ON(seq != sup->srcu_gp_seq_needed) || WARN_ON(srcu_readers_active(ssp))) {
		pr_info("%s: Active srcu_struct %p read state: %d gp state: %lu/%lu\n",
			"cleanup_srcu_struct", (void *)ssp, rcu_seq_state(READ_ONCE(sup->srcu_gp_seq)),
			rcu_seq_current(&sup->srcu_gp_seq), sup->srcu_gp_seq_needed);
		return;
	}
	kfree(sup->node);
	sup->node = nullptr;
	sup->srcu_size_state = SRCU_SIZE_SMALL;
	if (!sup->sda_is_static) {
		free_percpu(ssp->sda);
		ssp->sda = nullptr;
		kfree(sup);
		ssp->srcu_sup = nullptr;
	}
}

unsigned long srcu_batches_completed(struct srcu_struct *ssp) { return READ_ONCE(ssp->srcu_idx); }

void srcutorture_get_gp_data(struct srcu_struct *ssp, int *flags, unsigned long *gp_seq)
{
	*flags = 0;
	*gp_seq = rcu_seq_current(&ssp->srcu_sup->srcu_gp_seq);
}

void srcu_torture_stats_print(struct srcu_struct *ssp, const char *tt, const char *tf)
{
	struct srcu_usage *sup = ssp->srcu_sup;
	int ss_state = READ_ONCE(sup->srcu_size_state);
	int ss_state_idx = ss_state;

	if (ss_state < 0 || ss_state >= (int)ARRAY_SIZE(srcu_size_state_name))
		ss_state_idx = (int)ARRAY_SIZE(srcu_size_state_name);
	pr_alert("%s%s Tree SRCU g%ld state %d (%s)", tt, tf,
		 (long)rcu_seq_current(&sup->srcu_gp_seq), ss_state,
		 ss_state_idx < (int)ARRAY_SIZE(srcu_size_state_name) ? srcu_size_state_name[ss_state_idx]
								   : "SRCU_SIZE_???");
	if (!ssp->sda) {
		pr_cont(" No per-CPU srcu_data structures (->sda == NULL).\n");
	} else {
		int idx = (int)(ssp->srcu_idx & 1);
		long s0 = 0, s1 = 0;
		unsigned int cpu;

		pr_cont(" per-CPU(idx=%d):", idx);
		for_each_possible_cpu(cpu) {
			struct srcu_data *sdp = per_cpu_ptr(ssp->sda, cpu);
			long c0 = atomic_long_read(&sdp->srcu_lock_count[!idx]) -
				  atomic_long_read(&sdp->srcu_unlock_count[!idx]);
			long c1 = atomic_long_read(&sdp->srcu_lock_count[idx]) -
				  atomic_long_read(&sdp->srcu_unlock_count[idx]);
			pr_cont(" %d(%ld,%ld %c)", (int)cpu, c0, c1,
				rcu_segcblist_empty(&sdp->srcu_cblist) ? '.' : 'C');
			s0 += c0;
			s1 += c1;
		}
		pr_cont(" T(%ld,%ld)\n", s0, s1);
	}
	if (srcu_sizing_type() == SRCU_SIZING_TORTURE)
		smp_store_release(&sup->srcu_size_state, (int)SRCU_SIZE_ALLOC);
}

void srcu_init(void)
{
	if (srcu_sizing_type() == SRCU_SIZING_AUTO) {
		if (nr_cpu_ids >= (unsigned int)big_cpu_lim) {
			convert_to_big = SRCU_SIZING_INIT;
			pr_info("%s: Setting srcu_struct sizes to big.\n", "srcu_init");
		} else {
			convert_to_big = SRCU_SIZING_NONE | SRCU_SIZING_CONTEND;
			pr_info("%s: Setting srcu_struct sizes based on contention.\n", "srcu_init");
		}
	}
	WRITE_ONCE(srcu_init_done, true);
	while (!list_empty(&srcu_boot_list)) {
		struct srcu_usage *sup = list_first_entry(&srcu_boot_list, struct srcu_usage, work.work.entry);
		list_del_init(&sup->work.work.entry);
		if (srcu_sizing_type() == SRCU_SIZING_INIT && sup->srcu_size_state == SRCU_SIZE_SMALL)
			sup->srcu_size_state = SRCU_SIZE_ALLOC;
		queue_work(rcu_gp_wq, &sup->work.work);
	}
}

int srcu_bootup_announce(void)
{
	pr_info("Hierarchical SRCU implementation.\n");
	if (exp_holdoff != DEFAULT_SRCU_EXP_HOLDOFF)
		pr_info("\tNon-default auto-expedite holdoff of %lu ns.\n", exp_holdoff);
	if (srcu_retry_check_delay != DEFAULT_SRCU_RETRY_CHECK_DELAY)
		pr_info("\tNon-default retry check delay of %lu us.\n", srcu_retry_check_delay);
	if (srcu_max_nodelay != DEFAULT_SRCU_MAX_NODELAY)
		pr_info("\tNon-default max no-delay of %lu.\n", srcu_max_nodelay);
	pr_info("\tMax phase no-delay instances is %lu.\n", srcu_max_nodelay_phase);
	return 0;
}
early_initcall(srcu_bootup_announce);

} // extern "C"
