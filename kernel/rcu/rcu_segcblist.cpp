// RCU callback lists: the plain queue and the four-segment list (see rcu_segcblist.h).
#include <orvex/atomic.h>
#include <orvex/bug.h>
#include <orvex/rcu_segcblist.h>

namespace {

void rcu_segcblist_set_seglen(struct rcu_segcblist *rsclp, int seg, long v)
{
	WRITE_ONCE(rsclp->seglen[seg], v);
}

void rcu_segcblist_add_seglen(struct rcu_segcblist *rsclp, int seg, long v)
{
	WRITE_ONCE(rsclp->seglen[seg], rsclp->seglen[seg] + v);
}

// Moves the count of segment from into segment to.
void rcu_segcblist_move_seglen(struct rcu_segcblist *rsclp, int from, int to)
{
	if (from == to)
		return;
	long len = rsclp->seglen[from];
	if (!len)
		return;
	rcu_segcblist_add_seglen(rsclp, to, len);
	rcu_segcblist_set_seglen(rsclp, from, 0);
}

} // namespace

extern "C" {

void rcu_cblist_init(struct rcu_cblist *rclp)
{
	rclp->head = nullptr;
	rclp->tail = &rclp->head;
	rclp->len = 0;
}

void rcu_cblist_enqueue(struct rcu_cblist *rclp, struct rcu_head *rhp)
{
	*rclp->tail = rhp;
	rclp->tail = &rhp->next;
	WRITE_ONCE(rclp->len, rclp->len + 1);
}

void rcu_cblist_flush_enqueue(struct rcu_cblist *drclp, struct rcu_cblist *srclp,
			      struct rcu_head *rhp)
{
	drclp->head = srclp->head;
	if (drclp->head)
		drclp->tail = srclp->tail;
	else
		drclp->tail = &drclp->head;
	drclp->len = srclp->len;
	if (!rhp) {
		rcu_cblist_init(srclp);
	} else {
		rhp->next = nullptr;
		srclp->head = rhp;
		srclp->tail = &rhp->next;
		WRITE_ONCE(srclp->len, 1L);
	}
}

struct rcu_head *rcu_cblist_dequeue(struct rcu_cblist *rclp)
{
	struct rcu_head *rhp = rclp->head;

	if (!rhp)
		return nullptr;
	rclp->len--;
	rclp->head = rhp->next;
	if (!rclp->head)
		rclp->tail = &rclp->head;
	return rhp;
}

void rcu_segcblist_init(struct rcu_segcblist *rsclp)
{
	rsclp->head = nullptr;
	for (int i = 0; i < RCU_CBLIST_NSEGS; i++) {
		rsclp->tails[i] = &rsclp->head;
		rcu_segcblist_set_seglen(rsclp, i, 0);
	}
	WRITE_ONCE(rsclp->len, 0L);
	rsclp->flags |= SEGCBLIST_ENABLED;
}

void rcu_segcblist_disable(struct rcu_segcblist *rsclp)
{
	WARN_ON_ONCE(!rcu_segcblist_empty(rsclp));
	WARN_ON_ONCE(rcu_segcblist_n_cbs(rsclp));
	rsclp->flags &= (u8)~SEGCBLIST_ENABLED;
}

void rcu_segcblist_add_len(struct rcu_segcblist *rsclp, long v)
{
	smp_mb();
	WRITE_ONCE(rsclp->len, rsclp->len + v);
	smp_mb();
}

void rcu_segcblist_inc_len(struct rcu_segcblist *rsclp) { rcu_segcblist_add_len(rsclp, 1); }

long rcu_segcblist_n_segment_cbs(struct rcu_segcblist *rsclp)
{
	long len = 0;

	for (int i = RCU_SEG_DONE; i < RCU_CBLIST_NSEGS; i++)
		len += rcu_segcblist_get_seglen(rsclp, i);
	return len;
}

bool rcu_segcblist_ready_cbs(struct rcu_segcblist *rsclp)
{
	return rcu_segcblist_is_enabled(rsclp) &&
	       &rsclp->head != READ_ONCE(rsclp->tails[RCU_SEG_DONE]);
}

bool rcu_segcblist_pend_cbs(struct rcu_segcblist *rsclp)
{
	return rcu_segcblist_is_enabled(rsclp) &&
	       !rcu_segcblist_restempty(rsclp, RCU_SEG_WAIT - 1);
}

struct rcu_head *rcu_segcblist_first_cb(struct rcu_segcblist *rsclp)
{
	return rcu_segcblist_is_enabled(rsclp) ? rsclp->head : nullptr;
}

struct rcu_head *rcu_segcblist_first_pend_cb(struct rcu_segcblist *rsclp)
{
	return rcu_segcblist_is_enabled(rsclp) ? *rsclp->tails[RCU_SEG_DONE] : nullptr;
}

bool rcu_segcblist_nextgp(struct rcu_segcblist *rsclp, unsigned long *lp)
{
	if (!rcu_segcblist_pend_cbs(rsclp))
		return false;
	*lp = rsclp->gp_seq[RCU_SEG_WAIT];
	return true;
}

void rcu_segcblist_enqueue(struct rcu_segcblist *rsclp, struct rcu_head *rhp)
{
	rcu_segcblist_inc_len(rsclp);
	rcu_segcblist_add_seglen(rsclp, RCU_SEG_NEXT, 1);
	rhp->next = nullptr;
	WRITE_ONCE(*rsclp->tails[RCU_SEG_NEXT], rhp);
	WRITE_ONCE(rsclp->tails[RCU_SEG_NEXT], &rhp->next);
}

bool rcu_segcblist_entrain(struct rcu_segcblist *rsclp, struct rcu_head *rhp)
{
	if (rcu_segcblist_n_cbs(rsclp) == 0)
		return false;
	rcu_segcblist_inc_len(rsclp);
	// The count is visible before the callback is linked.
	smp_mb();
	rhp->next = nullptr;
	int i;
	for (i = RCU_SEG_NEXT; i > RCU_SEG_DONE; i--)
		if (!rcu_segcblist_segempty(rsclp, i))
			break;
	rcu_segcblist_add_seglen(rsclp, i, 1);
	WRITE_ONCE(*rsclp->tails[i], rhp);
	for (; i <= RCU_SEG_NEXT; i++)
		WRITE_ONCE(rsclp->tails[i], &rhp->next);
	return true;
}

void rcu_segcblist_extract_done_cbs(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp)
{
	if (!rcu_segcblist_ready_cbs(rsclp))
		return;
	rclp->len = rcu_segcblist_get_seglen(rsclp, RCU_SEG_DONE);
	*rclp->tail = rsclp->head;
	WRITE_ONCE(rsclp->head, *rsclp->tails[RCU_SEG_DONE]);
	WRITE_ONCE(*rsclp->tails[RCU_SEG_DONE], nullptr);
	rclp->tail = rsclp->tails[RCU_SEG_DONE];
	for (int i = RCU_CBLIST_NSEGS - 1; i >= RCU_SEG_DONE; i--)
		if (rsclp->tails[i] == rsclp->tails[RCU_SEG_DONE])
			WRITE_ONCE(rsclp->tails[i], &rsclp->head);
	rcu_segcblist_set_seglen(rsclp, RCU_SEG_DONE, 0);
}

void rcu_segcblist_extract_pend_cbs(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp)
{
	if (!rcu_segcblist_pend_cbs(rsclp))
		return;
	rclp->len = 0;
	*rclp->tail = *rsclp->tails[RCU_SEG_DONE];
	rclp->tail = rsclp->tails[RCU_SEG_NEXT];
	WRITE_ONCE(*rsclp->tails[RCU_SEG_DONE], nullptr);
	for (int i = RCU_SEG_DONE + 1; i < RCU_CBLIST_NSEGS; i++) {
		rclp->len += rcu_segcblist_get_seglen(rsclp, i);
		WRITE_ONCE(rsclp->tails[i], rsclp->tails[RCU_SEG_DONE]);
		rcu_segcblist_set_seglen(rsclp, i, 0);
	}
}

void rcu_segcblist_insert_count(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp)
{
	rcu_segcblist_add_len(rsclp, rclp->len);
}

void rcu_segcblist_insert_done_cbs(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp)
{
	if (!rclp->head)
		return;
	rcu_segcblist_add_seglen(rsclp, RCU_SEG_DONE, rclp->len);
	*rclp->tail = rsclp->head;
	WRITE_ONCE(rsclp->head, rclp->head);
	for (int i = RCU_SEG_DONE; i < RCU_CBLIST_NSEGS; i++) {
		if (&rsclp->head != rsclp->tails[i])
			break;
		WRITE_ONCE(rsclp->tails[i], rclp->tail);
	}
	rclp->head = nullptr;
	rclp->tail = &rclp->head;
}

void rcu_segcblist_insert_pend_cbs(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp)
{
	if (!rclp->head)
		return;
	rcu_segcblist_add_seglen(rsclp, RCU_SEG_NEXT, rclp->len);
	WRITE_ONCE(*rsclp->tails[RCU_SEG_NEXT], rclp->head);
	WRITE_ONCE(rsclp->tails[RCU_SEG_NEXT], rclp->tail);
}

void rcu_segcblist_advance(struct rcu_segcblist *rsclp, unsigned long seq)
{
	WARN_ON_ONCE(!rcu_segcblist_is_enabled(rsclp));
	if (rcu_segcblist_restempty(rsclp, RCU_SEG_DONE))
		return;

	int i;
	for (i = RCU_SEG_WAIT; i < RCU_SEG_NEXT; i++) {
		if (rcu_seq_lt(seq, rsclp->gp_seq[i]))
			break;
		WRITE_ONCE(rsclp->tails[RCU_SEG_DONE], rsclp->tails[i]);
		rcu_segcblist_move_seglen(rsclp, i, RCU_SEG_DONE);
	}
	if (i == RCU_SEG_WAIT)
		return;

	// The moved segments are now empty.
	for (int j = RCU_SEG_WAIT; j < i; j++)
		WRITE_ONCE(rsclp->tails[j], rsclp->tails[RCU_SEG_DONE]);
	if (i == RCU_SEG_NEXT)
		return;

	// Only the waiting segment moved: the next-ready one slides into its place.
	if (rsclp->tails[RCU_SEG_WAIT] == rsclp->tails[RCU_SEG_NEXT])
		return;
	WRITE_ONCE(rsclp->tails[RCU_SEG_WAIT], rsclp->tails[RCU_SEG_NEXT_READY]);
	rcu_segcblist_move_seglen(rsclp, RCU_SEG_NEXT_READY, RCU_SEG_WAIT);
	rsclp->gp_seq[RCU_SEG_WAIT] = rsclp->gp_seq[RCU_SEG_NEXT_READY];
}

bool rcu_segcblist_accelerate(struct rcu_segcblist *rsclp, unsigned long seq)
{
	WARN_ON_ONCE(!rcu_segcblist_is_enabled(rsclp));
	if (rcu_segcblist_restempty(rsclp, RCU_SEG_DONE))
		return false;

	// The insertion point: the youngest waiting segment already due before seq.
	int i;
	for (i = RCU_SEG_NEXT_READY; i > RCU_SEG_DONE; i--)
		if (!rcu_segcblist_segempty(rsclp, i) && rcu_seq_lt(rsclp->gp_seq[i], seq))
			break;

	if (rcu_segcblist_restempty(rsclp, i) || ++i >= RCU_SEG_NEXT)
		return false;

	for (int j = i + 1; j <= RCU_SEG_NEXT; j++)
		rcu_segcblist_move_seglen(rsclp, j, i);
	for (; i < RCU_SEG_NEXT; i++) {
		WRITE_ONCE(rsclp->tails[i], rsclp->tails[RCU_SEG_NEXT]);
		rsclp->gp_seq[i] = seq;
	}
	return true;
}

void rcu_segcblist_merge(struct rcu_segcblist *dst_rsclp, struct rcu_segcblist *src_rsclp)
{
	struct rcu_cblist donecbs;
	struct rcu_cblist pendcbs;

	rcu_cblist_init(&donecbs);
	rcu_cblist_init(&pendcbs);
	rcu_segcblist_extract_done_cbs(src_rsclp, &donecbs);
	rcu_segcblist_extract_pend_cbs(src_rsclp, &pendcbs);
	WRITE_ONCE(src_rsclp->len, 0L);
	rcu_segcblist_insert_count(dst_rsclp, &donecbs);
	rcu_segcblist_insert_count(dst_rsclp, &pendcbs);
	rcu_segcblist_insert_done_cbs(dst_rsclp, &donecbs);
	rcu_segcblist_insert_pend_cbs(dst_rsclp, &pendcbs);
	rcu_segcblist_init(src_rsclp);
}

} // extern "C"
