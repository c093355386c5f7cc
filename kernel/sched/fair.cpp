// The fair class's entity tree: the weight tables, the fixed-point scaling of real time to
// virtual time, the queue's load-weighted average virtual time V, eligibility, lag,
// placement, the earliest-eligible-deadline pick and re-weighting.
//
// Each queue keeps its waiting entities in a red-black tree ordered by virtual deadline and
// augmented with the subtree minimum of vruntime and of slice. Beside the tree it keeps
// sum((vruntime - zero_vruntime) * w') and sum(w'), so V costs one division and the
// eligibility test none. The running entity stays out of the tree and out of the sums; the
// functions that need it add it in.
#include "kernel/sched/fair.h"
#include "kernel/sched/stats.h"
#include <orvex/bug.h>
#include <orvex/rbtree_augmented.h>

extern "C" {

// Nice -20 first. Weights are in units of 1/1024 of the nice-0 weight; the inverse table
// holds 2^32 / weight.
const int sched_prio_to_weight[40] = {
    88761, 71755, 56483, 46273, 36291, 29154, 23254, 18705, 14949, 11916,
    9548,  7620,  6100,  4904,  3906,  3121,  2501,  1991,  1586,  1277,
    1024,  820,	  655,	 526,	423,   335,   272,   215,   172,   137,
    110,   87,	  70,	 56,	45,    36,    29,    23,    18,    15,
};

const u32 sched_prio_to_wmult[40] = {
    0xbd04,	0xe9d0,	   0x12908,   0x16a92,	 0x1ce4c,   0x23f78,   0x2d17a,	  0x380f0,
    0x4624c,	0x57ff5,   0x6dd25,   0x899bc,	 0xabe5d,   0xd5d21,   0x10c73e,  0x14ff97,
    0x1a3434,	0x20ea87,  0x295252,  0x3351fe,	 0x400000,  0x4fec05,  0x640e12,  0x7c97d9,
    0x9aee73,	0xc3a13e,  0xf0f0f1,  0x130d190, 0x17d05f4, 0x1de5d6e, 0x253c825, 0x2f14990,
    0x3a83a84,	0x4924924, 0x5b05b05, 0x71c71c7, 0x8d3dcb0, 0xb21642c, 0xe38e38e, 0x11111111,
};

constinit unsigned int sysctl_sched_base_slice = 700000;
constinit unsigned int normalized_sysctl_sched_base_slice = 700000;

void sched_weight_for(unsigned int policy, int static_prio, struct load_weight *lw)
{
	if (policy == SCHED_IDLE) {
		lw->weight = scale_load(WEIGHT_IDLEPRIO);
		lw->inv_weight = WMULT_IDLEPRIO;
		return;
	}
	int row = static_prio - MAX_RT_PRIO;
	lw->weight = scale_load((unsigned long)sched_prio_to_weight[row]);
	lw->inv_weight = sched_prio_to_wmult[row];
}

void set_load_weight(struct task_struct *p, bool update_load)
{
	struct load_weight lw;
	sched_weight_for(p->policy, p->static_prio, &lw);
	if (update_load && p->sched_class && p->sched_class->reweight_task)
		p->sched_class->reweight_task(task_rq(p), p, &lw);
	else
		p->se.load = lw;
}

static unsigned long fls_u64(u64 x) { return x ? 64 - (unsigned long)__builtin_clzll(x) : 0; }

u64 __calc_delta(u64 delta, struct load_weight *lw)
{
	if (!lw->inv_weight) {
		unsigned long w = scale_load_down(lw->weight);
		if (w >= WMULT_CONST)
			lw->inv_weight = 1;
		else if (!w)
			lw->inv_weight = WMULT_CONST;
		else
			lw->inv_weight = (u32)(WMULT_CONST / w);
	}
	u64 fact = (u64)NICE_0_LOAD_SHIFTED_DOWN * lw->inv_weight;
	unsigned int shift = WMULT_SHIFT;
	if (fact >> 32) {
		unsigned long fs = fls_u64(fact >> 32);
		fact >>= fs;
		shift -= (unsigned int)fs;
	}
	return (u64)(((unsigned __int128)delta * fact) >> shift);
}

u64 calc_delta_fair(u64 delta, struct sched_entity *se)
{
	if (se->load.weight != NICE_0_LOAD)
		delta = __calc_delta(delta, &se->load);
	return delta;
}

// The entity's scaled-down weight w'.
static unsigned long avg_weight(const struct sched_entity *se) { return weight_down(se->load.weight); }

static s64 entity_key(const struct cfs_rq *cfs_rq, const struct sched_entity *se)
{
	return (s64)(se->vruntime - cfs_rq->zero_vruntime);
}

static bool curr_queued(const struct cfs_rq *cfs_rq)
{
	return cfs_rq->curr && cfs_rq->curr->on_rq;
}

// The sums with the running entity added in.
static void avg_with_curr(const struct cfs_rq *cfs_rq, s64 *avg, s64 *load)
{
	*avg = cfs_rq->avg_vruntime;
	*load = (s64)cfs_rq->avg_load;
	if (curr_queued(cfs_rq)) {
		struct sched_entity *curr = cfs_rq->curr;
		s64 w = (s64)avg_weight(curr);
		*avg += entity_key(cfs_rq, curr) * w;
		*load += w;
	}
}

u64 avg_vruntime(struct cfs_rq *cfs_rq)
{
	s64 avg, load;
	avg_with_curr(cfs_rq, &avg, &load);
	if (load) {
		// Round towards minus infinity so that V never lies after every entity.
		if (avg < 0)
			avg -= load - 1;
		avg = avg / (s64)(s32)load;
	}
	return cfs_rq->zero_vruntime + (u64)avg;
}

int vruntime_eligible(struct cfs_rq *cfs_rq, u64 vruntime)
{
	s64 avg, load;
	avg_with_curr(cfs_rq, &avg, &load);
	return avg >= (s64)(vruntime - cfs_rq->zero_vruntime) * load;
}

int entity_eligible(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	return vruntime_eligible(cfs_rq, se->vruntime);
}

s64 entity_lag(u64 avruntime, struct sched_entity *se)
{
	s64 vlag = (s64)(avruntime - se->vruntime);
	u64 span = 2 * se->slice;
	if (span < TICK_NSEC_FAIR)
		span = TICK_NSEC_FAIR;
	s64 limit = (s64)calc_delta_fair(span, se);
	if (vlag < -limit)
		return -limit;
	if (vlag > limit)
		return limit;
	return vlag;
}

void update_entity_lag(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	WARN_ONCE(!se->on_rq, "!se->on_rq");
	se->vlag = entity_lag(avg_vruntime(cfs_rq), se);
}

// Moves the sum's reference point to V, so that the keys stay small.
static void update_zero_vruntime(struct cfs_rq *cfs_rq)
{
	u64 v = avg_vruntime(cfs_rq);
	cfs_rq->avg_vruntime += (s64)cfs_rq->avg_load * (s64)(cfs_rq->zero_vruntime - v);
	cfs_rq->zero_vruntime = v;
}

static inline struct sched_entity *node_entity(struct rb_node *n)
{
	return rb_entry(n, struct sched_entity, run_node);
}

static inline bool entity_before(const struct sched_entity *a, const struct sched_entity *b)
{
	return (s64)(a->deadline - b->deadline) < 0;
}

// Recomputes a node's subtree minima; with exit set, reports an unchanged pair.
static bool min_compute(struct sched_entity *se, bool exit)
{
	u64 old_vr = se->min_vruntime, old_slice = se->min_slice;
	u64 vr = se->vruntime, slice = se->slice;
	struct rb_node *kids[2] = {se->run_node.rb_left, se->run_node.rb_right};
	for (struct rb_node *k : kids) {
		if (!k)
			continue;
		struct sched_entity *c = node_entity(k);
		if ((s64)(c->min_vruntime - vr) < 0)
			vr = c->min_vruntime;
		if (c->min_slice < slice)
			slice = c->min_slice;
	}
	se->min_vruntime = vr;
	se->min_slice = slice;
	return exit && vr == old_vr && slice == old_slice;
}

static void min_propagate(struct rb_node *rb, struct rb_node *stop)
{
	while (rb != stop) {
		struct sched_entity *se = node_entity(rb);
		if (min_compute(se, true))
			break;
		rb = rb_parent(&se->run_node);
	}
}

static void min_copy(struct rb_node *rb_old, struct rb_node *rb_new)
{
	struct sched_entity *o = node_entity(rb_old), *n = node_entity(rb_new);
	n->min_vruntime = o->min_vruntime;
	n->min_slice = o->min_slice;
}

static void min_rotate(struct rb_node *rb_old, struct rb_node *rb_new)
{
	min_copy(rb_old, rb_new);
	min_compute(node_entity(rb_old), false);
}

static const struct rb_augment_callbacks min_vruntime_cb = {min_propagate, min_copy, min_rotate};

void __enqueue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	s64 w = (s64)avg_weight(se);
	cfs_rq->avg_vruntime += entity_key(cfs_rq, se) * w;
	cfs_rq->avg_load += (u64)w;
	update_zero_vruntime(cfs_rq);

	se->min_vruntime = se->vruntime;
	se->min_slice = se->slice;
	struct rb_node **link = &cfs_rq->tasks_timeline.rb_root.rb_node, *parent = nullptr;
	bool leftmost = true;
	while (*link) {
		parent = *link;
		if (entity_before(se, node_entity(parent))) {
			link = &parent->rb_left;
		} else {
			link = &parent->rb_right;
			leftmost = false;
		}
	}
	rb_link_node(&se->run_node, parent, link);
	if (parent)
		min_propagate(parent, nullptr);
	rb_insert_augmented_cached(&se->run_node, &cfs_rq->tasks_timeline, leftmost,
				   &min_vruntime_cb);
}

void __dequeue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	rb_erase_augmented_cached(&se->run_node, &cfs_rq->tasks_timeline, &min_vruntime_cb);
	s64 w = (s64)avg_weight(se);
	cfs_rq->avg_vruntime -= entity_key(cfs_rq, se) * w;
	cfs_rq->avg_load -= (u64)w;
	update_zero_vruntime(cfs_rq);
}

struct sched_entity *__pick_first_entity(struct cfs_rq *cfs_rq)
{
	struct rb_node *left = rb_first_cached(&cfs_rq->tasks_timeline);
	return left ? node_entity(left) : nullptr;
}

struct sched_entity *__pick_root_entity(struct cfs_rq *cfs_rq)
{
	struct rb_node *root = cfs_rq->tasks_timeline.rb_root.rb_node;
	return root ? node_entity(root) : nullptr;
}

struct sched_entity *__pick_last_entity(struct cfs_rq *cfs_rq)
{
	struct rb_node *n = cfs_rq->tasks_timeline.rb_root.rb_node;
	if (!n)
		return nullptr;
	while (n->rb_right)
		n = n->rb_right;
	return node_entity(n);
}

u64 cfs_rq_min_slice(struct cfs_rq *cfs_rq)
{
	u64 min_slice = ~0ULL;
	if (curr_queued(cfs_rq))
		min_slice = cfs_rq->curr->slice;
	struct sched_entity *root = __pick_root_entity(cfs_rq);
	if (root && root->min_slice < min_slice)
		min_slice = root->min_slice;
	return min_slice;
}

struct sched_entity *pick_eevdf(struct cfs_rq *cfs_rq)
{
	struct sched_entity *first = __pick_first_entity(cfs_rq);
	struct sched_entity *curr = cfs_rq->curr;
	if (cfs_rq->nr_running == 1)
		return curr && curr->on_rq ? curr : first;
	if (curr && (!curr->on_rq || !entity_eligible(cfs_rq, curr)))
		curr = nullptr;
	// A protected slice runs to its end.
	if (sched_feat(RUN_TO_PARITY) && curr && curr->vlag == (s64)curr->deadline)
		return curr;

	struct sched_entity *best = nullptr;
	if (first && entity_eligible(cfs_rq, first)) {
		best = first;
	} else {
		// The left subtree holds the earlier deadlines: descend into it whenever something
		// in it is eligible, else take this node if it is, else go right.
		struct rb_node *node = cfs_rq->tasks_timeline.rb_root.rb_node;
		while (node) {
			struct rb_node *left = node->rb_left;
			if (left && vruntime_eligible(cfs_rq, node_entity(left)->min_vruntime)) {
				node = left;
				continue;
			}
			struct sched_entity *se = node_entity(node);
			if (entity_eligible(cfs_rq, se)) {
				best = se;
				break;
			}
			node = node->rb_right;
		}
	}
	if (!best || (curr && entity_before(curr, best)))
		return curr;
	return best;
}

void place_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags)
{
	u64 vruntime = avg_vruntime(cfs_rq);
	if (!se->custom_slice)
		se->slice = sysctl_sched_base_slice;
	u64 vslice = calc_delta_fair(se->slice, se);
	s64 lag = 0;
	if (sched_feat(PLACE_LAG) && cfs_rq->nr_running) {
		s64 load = (s64)cfs_rq->avg_load;
		if (curr_queued(cfs_rq))
			load += (s64)avg_weight(cfs_rq->curr);
		// Scale so that the lag survives the entity's own weight joining the average.
		lag = se->vlag * (load + (s64)avg_weight(se));
		if (WARN_ON_ONCE(!load))
			load = 1;
		lag = lag / (s64)(s32)load;
	}
	se->vruntime = vruntime - (u64)lag;

	if (sched_feat(PLACE_REL_DEADLINE) && se->rel_deadline) {
		se->deadline += se->vruntime;
		se->rel_deadline = 0;
		return;
	}
	if (sched_feat(PLACE_DEADLINE_INITIAL) && (flags & ENQUEUE_INITIAL))
		vslice >>= 1;
	se->deadline = se->vruntime + vslice;
}

// Scales a signed amount by old / new weight.
static s64 scale_by_weight(s64 x, unsigned long old_w, unsigned long new_w)
{
	return x * (s64)old_w / (s64)(s32)new_w;
}

static void sub_positive_ul(unsigned long *v, unsigned long d) { *v = *v > d ? *v - d : 0; }
static void sub_positive_u64(u64 *v, u64 d) { *v = *v > d ? *v - d : 0; }

void reweight_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, unsigned long weight)
{
	bool is_curr = cfs_rq->curr == se;
	u64 avruntime = 0;
	if (se->on_rq) {
		update_curr(cfs_rq);
		avruntime = avg_vruntime(cfs_rq);
		if (!is_curr)
			__dequeue_entity(cfs_rq, se);
		cfs_rq->load.weight -= se->load.weight;
		cfs_rq->load.inv_weight = 0;
	}

	// Take the entity's load average out of the queue's.
	sub_positive_ul(&cfs_rq->avg.load_avg, se->avg.load_avg);
	sub_positive_u64(&cfs_rq->avg.load_sum, avg_weight(se) * se->avg.load_sum);
	u32 floor = (u32)(cfs_rq->avg.load_avg * PELT_MIN_DIVIDER);
	if ((u32)cfs_rq->avg.load_sum < floor)
		cfs_rq->avg.load_sum = floor;
	else
		cfs_rq->avg.load_sum = (u32)cfs_rq->avg.load_sum;

	unsigned long old_w = se->load.weight;
	if (se->on_rq) {
		if (avruntime != se->vruntime) {
			s64 lag = scale_by_weight(entity_lag(avruntime, se), old_w, weight);
			se->vruntime = avruntime - (u64)lag;
		}
		s64 rel = scale_by_weight((s64)(se->deadline - avruntime), old_w, weight);
		se->deadline = avruntime + (u64)rel;
	} else {
		se->vlag = scale_by_weight(se->vlag, old_w, weight);
	}

	se->load.weight = weight;
	se->load.inv_weight = 0;
	se->avg.load_avg = weight_down(weight) * se->avg.load_sum /
			   (PELT_MIN_DIVIDER + se->avg.period_contrib);

	cfs_rq->avg.load_avg += se->avg.load_avg;
	cfs_rq->avg.load_sum += avg_weight(se) * se->avg.load_sum;

	if (se->on_rq) {
		cfs_rq->load.weight += se->load.weight;
		cfs_rq->load.inv_weight = 0;
		if (!is_curr)
			__enqueue_entity(cfs_rq, se);
	}
}

void reweight_task_fair(struct rq *rq, struct task_struct *p, const struct load_weight *lw)
{
	struct sched_entity *se = &p->se;
	struct cfs_rq *cfs_rq = se->cfs_rq ? se->cfs_rq : &rq->cfs;
	reweight_entity(cfs_rq, se, lw->weight);
	se->load.inv_weight = lw->inv_weight;
}

void init_cfs_rq(struct cfs_rq *cfs_rq)
{
	cfs_rq->tasks_timeline = RB_ROOT_CACHED;
	cfs_rq->zero_vruntime = (u64)(-(1LL << 20));
	raw_spin_lock_init(&cfs_rq->removed.lock);
}

// Charges the time since the entity's exec_start; the delta, also when there was none.
s64 update_curr_se(struct rq *rq, struct sched_entity *se)
{
	if (!rq)
		return 0; // a bare test queue has no clock
	WARN_ONCE(rq->clock_update_flags < RQCF_ACT_SKIP, "rq->clock_update_flags < RQCF_ACT_SKIP");
	u64 now = rq->clock_task;
	s64 delta = (s64)(now - se->exec_start);
	if (delta <= 0)
		return delta;
	se->exec_start = now;
	se->sum_exec_runtime += (u64)delta;
	if (schedstat_enabled() && !se->my_q) {
		struct sched_statistics *stats = &container_of(se, struct task_struct, se)->stats;
		if (delta > stats->exec_max)
			stats->exec_max = delta;
	}
	return delta;
}

// The running task of a class other than fair: its run time is charged, nothing virtual.
s64 update_curr_common(struct rq *rq)
{
	return update_curr_se(rq, &rq->curr->se);
}

// Brings the running entity's real and virtual time up to date with the queue's task clock,
// renewing its deadline when the request is complete.
void update_curr(struct cfs_rq *cfs_rq)
{
	struct sched_entity *curr = cfs_rq->curr;
	if (!curr)
		return;
	struct rq *rq = cfs_rq->rq;
	s64 delta = rq ? update_curr_se(rq, curr) : 0;
	if (delta <= 0)
		return;

	curr->vruntime += calc_delta_fair((u64)delta, curr);
	bool resched = false;
	if ((s64)(curr->vruntime - curr->deadline) >= 0) {
		if (!curr->custom_slice)
			curr->slice = sysctl_sched_base_slice;
		curr->deadline = curr->vruntime + calc_delta_fair(curr->slice, curr);
		resched = true;
	}
	if (cfs_rq->nr_running == 1)
		return;
	if (!resched && sched_feat(PREEMPT_SHORT) && curr->vlag != (s64)curr->deadline &&
	    !vruntime_eligible(cfs_rq, curr->vruntime))
		resched = true;
	if (resched) {
		resched_curr(rq);
		if (cfs_rq->next == curr)
			cfs_rq->next = nullptr;
	}
}

} // extern "C"
