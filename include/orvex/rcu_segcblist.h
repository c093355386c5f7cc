// RCU callback lists: rcu_cblist, a plain queue with a tail pointer and a count, and
// rcu_segcblist, one list cut into four segments by four tail pointers, each segment waiting
// for one grace period. Moving callbacks between segments moves tail pointers only.
//
// No operation takes a lock: the owner serialises updates of a list (tree RCU: interrupts off
// on the owning processor). Only the count `len` is read from other processors, and every
// change of it is bracketed by full barriers so that a remote reader never sees fewer
// callbacks than are linked.
#pragma once
#include <orvex/rcupdate.h>
#include <orvex/types.h>

struct rcu_cblist {
	struct rcu_head *head;
	struct rcu_head **tail;
	long len;
};

enum {
	RCU_SEG_DONE = 0,	// grace period over: ready to invoke
	RCU_SEG_WAIT = 1,	// waiting for gp_seq[RCU_SEG_WAIT]
	RCU_SEG_NEXT_READY = 2, // waiting for the later gp_seq[RCU_SEG_NEXT_READY]
	RCU_SEG_NEXT = 3,	// newly queued, no grace period assigned yet
	RCU_CBLIST_NSEGS = 4,
};

constexpr u8 SEGCBLIST_ENABLED = 0x1;

struct rcu_segcblist {
	struct rcu_head *head;
	struct rcu_head **tails[RCU_CBLIST_NSEGS];
	unsigned long gp_seq[RCU_CBLIST_NSEGS];
	long len;
	long seglen[RCU_CBLIST_NSEGS];
	u8 flags;
};

// Grace-period numbers wrap: a is before b when a - b, read as signed, is negative.
static inline bool rcu_seq_lt(unsigned long a, unsigned long b) { return (long)(a - b) < 0; }
static inline bool rcu_seq_ge(unsigned long a, unsigned long b) { return (long)(a - b) >= 0; }

__BEGIN_DECLS

void rcu_cblist_init(struct rcu_cblist *rclp);
void rcu_cblist_enqueue(struct rcu_cblist *rclp, struct rcu_head *rhp);
void rcu_cblist_flush_enqueue(struct rcu_cblist *drclp, struct rcu_cblist *srclp,
			      struct rcu_head *rhp);
// The first callback, unlinked; NULL when the queue is empty.
struct rcu_head *rcu_cblist_dequeue(struct rcu_cblist *rclp);

void rcu_segcblist_init(struct rcu_segcblist *rsclp);
void rcu_segcblist_disable(struct rcu_segcblist *rsclp);
void rcu_segcblist_add_len(struct rcu_segcblist *rsclp, long v);
void rcu_segcblist_inc_len(struct rcu_segcblist *rsclp);
long rcu_segcblist_n_segment_cbs(struct rcu_segcblist *rsclp);
bool rcu_segcblist_ready_cbs(struct rcu_segcblist *rsclp);
bool rcu_segcblist_pend_cbs(struct rcu_segcblist *rsclp);
struct rcu_head *rcu_segcblist_first_cb(struct rcu_segcblist *rsclp);
struct rcu_head *rcu_segcblist_first_pend_cb(struct rcu_segcblist *rsclp);
// False when nothing is pending; else the grace period the oldest pending callbacks wait for.
bool rcu_segcblist_nextgp(struct rcu_segcblist *rsclp, unsigned long *lp);
void rcu_segcblist_enqueue(struct rcu_segcblist *rsclp, struct rcu_head *rhp);
// Queues rhp behind every callback already queued; false (nothing done) on a zero count.
bool rcu_segcblist_entrain(struct rcu_segcblist *rsclp, struct rcu_head *rhp);
void rcu_segcblist_extract_done_cbs(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp);
void rcu_segcblist_extract_pend_cbs(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp);
void rcu_segcblist_insert_count(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp);
void rcu_segcblist_insert_done_cbs(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp);
void rcu_segcblist_insert_pend_cbs(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp);
void rcu_segcblist_advance(struct rcu_segcblist *rsclp, unsigned long seq);
// True when callbacks now wait for seq: the caller must see that grace period started.
bool rcu_segcblist_accelerate(struct rcu_segcblist *rsclp, unsigned long seq);
void rcu_segcblist_merge(struct rcu_segcblist *dst_rsclp, struct rcu_segcblist *src_rsclp);

__END_DECLS

static inline bool rcu_segcblist_empty(struct rcu_segcblist *rsclp) { return !READ_ONCE(rsclp->head); }
static inline long rcu_segcblist_n_cbs(struct rcu_segcblist *rsclp) { return READ_ONCE(rsclp->len); }
static inline bool rcu_segcblist_is_enabled(struct rcu_segcblist *rsclp)
{
	return rsclp->flags & SEGCBLIST_ENABLED;
}
static inline long rcu_segcblist_get_seglen(struct rcu_segcblist *rsclp, int seg)
{
	return READ_ONCE(rsclp->seglen[seg]);
}
// Every callback from segment seg on is absent.
static inline bool rcu_segcblist_restempty(struct rcu_segcblist *rsclp, int seg)
{
	return !READ_ONCE(*READ_ONCE(rsclp->tails[seg]));
}
static inline bool rcu_segcblist_segempty(struct rcu_segcblist *rsclp, int seg)
{
	if (seg == RCU_SEG_DONE)
		return &rsclp->head == rsclp->tails[RCU_SEG_DONE];
	return rsclp->tails[seg - 1] == rsclp->tails[seg];
}
