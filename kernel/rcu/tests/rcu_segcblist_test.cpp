// The segmented callback list against a plain model: four arrays of callback ids and the two
// waiting grace-period numbers. Every step of a script runs on both, then the list is walked
// and each segment, count and number compared. The grace-period numbers start at -1200 so the
// scripts cross the 64-bit wrap.
#include "kernel/rcu/rcu.h"
#include "testing/ktest/ktest.h"
#include <orvex/kernel.h>
#include <orvex/panic.h>
#include <orvex/rcu_segcblist.h>
#include <orvex/string.h>

KTEST_SUITE(rcu_segcblist, KTEST_BOOT);

namespace {

constexpr unsigned long GP0 = (unsigned long)-1200L;
constexpr int NR_CBS = 24;
constexpr int MAXLEN = NR_CBS;

struct seg_model {
	int ids[RCU_CBLIST_NSEGS][MAXLEN];
	int n[RCU_CBLIST_NSEGS];
	unsigned long gp[RCU_CBLIST_NSEGS];
	long len;
};

struct seg_fixture {
	struct rcu_segcblist list[2];
	struct seg_model model[2];
	struct rcu_cblist scratch;
	int scratch_ids[MAXLEN];
	int scratch_n;
	struct rcu_head cbs[NR_CBS];
};

void model_append(seg_model &m, int seg, const int *ids, int n)
{
	for (int k = 0; k < n; k++)
		m.ids[seg][m.n[seg]++] = ids[k];
}

void model_move(seg_model &m, int from, int to)
{
	model_append(m, to, m.ids[from], m.n[from]);
	m.n[from] = 0;
}

bool model_empty_from(const seg_model &m, int seg)
{
	for (int i = seg; i < RCU_CBLIST_NSEGS; i++)
		if (m.n[i])
			return false;
	return true;
}

enum seg_op { ENQ, ENTRAIN, XDONE, XPEND, IDONE, IPEND, ADV, ACC, MERGE };

struct seg_step {
	seg_op op;
	int which;	   // list 0 or 1
	unsigned long gp;  // ADV and ACC: offset in grace periods from GP0 (times 4 added)
	int want;	   // ENTRAIN and ACC: the expected result
};

// Runs one step on the model; the result of entrain and accelerate.
bool model_step(seg_fixture &f, const seg_step &s, int id)
{
	seg_model &m = f.model[s.which];
	unsigned long seq = GP0 + s.gp;

	switch (s.op) {
	case ENQ:
		model_append(m, RCU_SEG_NEXT, &id, 1);
		m.len++;
		return false;
	case ENTRAIN: {
		if (!m.len)
			return false;
		int i = RCU_SEG_NEXT;
		while (i > RCU_SEG_DONE && !m.n[i])
			i--;
		model_append(m, i, &id, 1);
		m.len++;
		return true;
	}
	case XDONE:
		for (int k = 0; k < m.n[RCU_SEG_DONE]; k++)
			f.scratch_ids[f.scratch_n++] = m.ids[RCU_SEG_DONE][k];
		m.n[RCU_SEG_DONE] = 0;
		return false;
	case XPEND:
		for (int i = RCU_SEG_WAIT; i < RCU_CBLIST_NSEGS; i++) {
			for (int k = 0; k < m.n[i]; k++)
				f.scratch_ids[f.scratch_n++] = m.ids[i][k];
			m.n[i] = 0;
		}
		return false;
	case IDONE: {
		int old[MAXLEN];
		int n = m.n[RCU_SEG_DONE];
		memcpy(old, m.ids[RCU_SEG_DONE], sizeof(old));
		m.n[RCU_SEG_DONE] = 0;
		model_append(m, RCU_SEG_DONE, f.scratch_ids, f.scratch_n);
		model_append(m, RCU_SEG_DONE, old, n);
		f.scratch_n = 0;
		return false;
	}
	case IPEND:
		model_append(m, RCU_SEG_NEXT, f.scratch_ids, f.scratch_n);
		f.scratch_n = 0;
		return false;
	case ADV: {
		if (model_empty_from(m, RCU_SEG_WAIT))
			return false;
		int i;
		for (i = RCU_SEG_WAIT; i < RCU_SEG_NEXT; i++) {
			if (rcu_seq_lt(seq, m.gp[i]))
				break;
			model_move(m, i, RCU_SEG_DONE);
		}
		if (i == RCU_SEG_NEXT_READY && !model_empty_from(m, RCU_SEG_NEXT_READY)) {
			model_move(m, RCU_SEG_NEXT_READY, RCU_SEG_WAIT);
			m.gp[RCU_SEG_WAIT] = m.gp[RCU_SEG_NEXT_READY];
		}
		return false;
	}
	case ACC: {
		if (model_empty_from(m, RCU_SEG_WAIT))
			return false;
		int i;
		for (i = RCU_SEG_NEXT_READY; i > RCU_SEG_DONE; i--)
			if (m.n[i] && rcu_seq_lt(m.gp[i], seq))
				break;
		if (model_empty_from(m, i + 1) || ++i >= RCU_SEG_NEXT)
			return false;
		for (int j = i + 1; j <= RCU_SEG_NEXT; j++)
			model_move(m, j, i);
		for (; i < RCU_SEG_NEXT; i++)
			m.gp[i] = seq;
		return true;
	}
	case MERGE: {
		seg_model &src = f.model[1];
		int old[MAXLEN];
		int n = m.n[RCU_SEG_DONE];
		memcpy(old, m.ids[RCU_SEG_DONE], sizeof(old));
		m.n[RCU_SEG_DONE] = 0;
		model_append(m, RCU_SEG_DONE, src.ids[RCU_SEG_DONE], src.n[RCU_SEG_DONE]);
		model_append(m, RCU_SEG_DONE, old, n);
		for (int i = RCU_SEG_WAIT; i < RCU_CBLIST_NSEGS; i++)
			model_append(m, RCU_SEG_NEXT, src.ids[i], src.n[i]);
		m.len += src.len;
		for (int i = 0; i < RCU_CBLIST_NSEGS; i++)
			src.n[i] = 0;
		src.len = 0;
		return false;
	}
	}
	return false;
}

bool real_step(seg_fixture &f, const seg_step &s, int id)
{
	struct rcu_segcblist *l = &f.list[s.which];
	unsigned long seq = GP0 + s.gp;

	switch (s.op) {
	case ENQ: rcu_segcblist_enqueue(l, &f.cbs[id]); return false;
	case ENTRAIN: return rcu_segcblist_entrain(l, &f.cbs[id]);
	case XDONE: rcu_segcblist_extract_done_cbs(l, &f.scratch); return false;
	case XPEND: rcu_segcblist_extract_pend_cbs(l, &f.scratch); return false;
	case IDONE:
		rcu_segcblist_insert_done_cbs(l, &f.scratch);
		rcu_cblist_init(&f.scratch);
		return false;
	case IPEND:
		rcu_segcblist_insert_pend_cbs(l, &f.scratch);
		rcu_cblist_init(&f.scratch);
		return false;
	case ADV: rcu_segcblist_advance(l, seq); return false;
	case ACC: return rcu_segcblist_accelerate(l, seq);
	case MERGE: rcu_segcblist_merge(l, &f.list[1]); return false;
	}
	return false;
}

// Walks the list and compares it with the model; false after reporting the first mismatch.
bool seg_matches(struct ktest *t, seg_fixture &f, int which, int step)
{
	struct rcu_segcblist *l = &f.list[which];
	const seg_model &m = f.model[which];
	struct rcu_head **link = &l->head;

	for (int i = 0; i < RCU_CBLIST_NSEGS; i++) {
		for (int k = 0; k < m.n[i]; k++) {
			struct rcu_head *cb = *link;
			if (cb != &f.cbs[m.ids[i][k]]) {
				ktest_fail(t, __FILE__, __LINE__, "step %d list %d seg %d cb %d: %p", step,
					   which, i, k, (void *)cb);
				return false;
			}
			link = &cb->next;
		}
		if (l->tails[i] != link || l->seglen[i] != m.n[i]) {
			ktest_fail(t, __FILE__, __LINE__, "step %d list %d seg %d: tail or seglen %ld",
				   step, which, i, l->seglen[i]);
			return false;
		}
		if ((i == RCU_SEG_WAIT || i == RCU_SEG_NEXT_READY) && m.n[i] && l->gp_seq[i] != m.gp[i]) {
			ktest_fail(t, __FILE__, __LINE__, "step %d list %d seg %d: gp %#lx want %#lx",
				   step, which, i, l->gp_seq[i], m.gp[i]);
			return false;
		}
	}
	if (*link || l->len != m.len || rcu_segcblist_n_segment_cbs(l) > m.len) {
		ktest_fail(t, __FILE__, __LINE__, "step %d list %d: end %p len %ld want %ld", step,
			   which, (void *)*link, l->len, m.len);
		return false;
	}
	// The scratch queue holds what the model says, ending at its tail.
	struct rcu_head **sl = &f.scratch.head;
	for (int k = 0; k < f.scratch_n; k++) {
		if (*sl != &f.cbs[f.scratch_ids[k]]) {
			ktest_fail(t, __FILE__, __LINE__, "step %d scratch cb %d", step, k);
			return false;
		}
		sl = &(*sl)->next;
	}
	if (f.scratch_n && (f.scratch.tail != sl || f.scratch.len != f.scratch_n)) {
		ktest_fail(t, __FILE__, __LINE__, "step %d scratch tail or len %ld", step,
			   f.scratch.len);
		return false;
	}
	return true;
}

void seg_fixture_init(seg_fixture &f)
{
	memset(&f, 0, sizeof(f));
	for (int i = 0; i < 2; i++) {
		rcu_segcblist_init(&f.list[i]);
		// Stale numbers in empty segments must never matter.
		for (int s = 0; s < RCU_CBLIST_NSEGS; s++)
			f.list[i].gp_seq[s] = f.model[i].gp[s] = GP0 + 0x40;
	}
	rcu_cblist_init(&f.scratch);
}

void run_script(struct ktest *t, const seg_step *steps, int n)
{
	static seg_fixture f;
	int next_id = 0;

	seg_fixture_init(f);
	for (int k = 0; k < n; k++) {
		const seg_step &s = steps[k];
		int id = next_id;
		if (s.op == ENQ || s.op == ENTRAIN)
			next_id++;
		bool want = model_step(f, s, id);
		bool got = real_step(f, s, id);
		if ((s.op == ENTRAIN || s.op == ACC) && (got != want || got != (bool)s.want)) {
			ktest_fail(t, __FILE__, __LINE__, "step %d op %d: got %d, model %d, script %d", k,
				   s.op, got, want, s.want);
			return;
		}
		if (!seg_matches(t, f, 0, k) || !seg_matches(t, f, 1, k))
			return;
	}
}

// Grace periods as offsets from GP0; 1200 + 4 k crosses zero from k = 0 on.
constexpr unsigned long G(long k) { return (unsigned long)(1200 + 4 * k); }

} // namespace

KTEST(rcu_segcblist, scripts_against_model)
{
	static const seg_step entrain_and_queue[] = {
		{ ENTRAIN, 0, 0, 0 }, // empty: refused, nothing linked
		{ ENQ, 0, 0, 0 },
		{ ENTRAIN, 0, 0, 1 }, // joins the new callbacks
		{ ACC, 0, G(1), 1 },
		{ ACC, 0, G(1), 1 }, // the same number again: still true, nothing moves
		{ ENQ, 0, 0, 0 },
		{ ENTRAIN, 0, 0, 1 },
		{ ADV, 0, G(0), 0 }, // before the wait: nothing
		{ ADV, 0, G(1), 0 }, // the waiting segment is done
		{ ENTRAIN, 0, 0, 1 },
		{ XDONE, 0, 0, 0 },
		{ IDONE, 0, 0, 0 },
		{ XPEND, 0, 0, 0 },
		{ IPEND, 0, 0, 0 },
	};
	static const seg_step accel_rows[] = {
		{ ACC, 0, G(1), 0 }, // nothing pending
		{ ENQ, 0, 0, 0 },
		{ ACC, 0, G(1), 1 },
		{ ENQ, 0, 0, 0 },
		{ ACC, 0, G(2), 1 }, // new callbacks behind: next-ready waits for G(2)
		{ ENQ, 0, 0, 0 },
		{ ACC, 0, G(3), 0 }, // next-ready already waits for less: nothing gained
		{ ACC, 0, G(2), 1 }, // equal to next-ready: merged into it
		{ ENQ, 0, 0, 0 },
		{ ADV, 0, G(1), 0 }, // only the wait moves; next-ready slides down
		{ ACC, 0, G(3), 1 },
		{ ADV, 0, G(5), 0 }, // both waiting segments done, next untouched
		{ ENQ, 0, 0, 0 },
		{ ADV, 0, G(9), 0 }, // stale numbers of empty segments
		{ ACC, 0, G(9), 1 },
		{ ADV, 0, G(300), 0 },
		{ ENQ, 0, 0, 0 },
		{ ACC, 0, G(400), 1 }, // far past the wrap
		{ ADV, 0, G(399), 0 },
		{ ADV, 0, G(400), 0 },
	};
	static const seg_step only_done[] = {
		{ ENQ, 0, 0, 0 },
		{ ENQ, 0, 0, 0 },
		{ ACC, 0, G(1), 1 },
		{ ADV, 0, G(1), 0 },
		{ ENTRAIN, 0, 0, 1 }, // done only: appended to done, all tails move
		{ XDONE, 0, 0, 0 },   // head NULL, every tail back at head
		{ XDONE, 0, 0, 0 },   // nothing ready: no change
		{ IDONE, 0, 0, 0 },
		{ ENQ, 0, 0, 0 },
		{ XDONE, 0, 0, 0 },
		{ IDONE, 0, 0, 0 },
	};
	static const seg_step merges[] = {
		{ ENQ, 0, 0, 0 },
		{ MERGE, 0, 0, 0 }, // empty source: destination unchanged
		{ ENQ, 1, 0, 0 },
		{ ACC, 1, G(1), 1 },
		{ ADV, 1, G(1), 0 },
		{ ENQ, 1, 0, 0 },
		{ ACC, 1, G(2), 1 },
		{ ENQ, 1, 0, 0 },
		{ ACC, 0, G(1), 1 },
		{ ADV, 0, G(1), 0 },
		{ ENQ, 0, 0, 0 },
		{ MERGE, 0, 0, 0 }, // done in front, pending appended to next
		{ ACC, 0, G(3), 1 },
	};
	static const struct {
		const seg_step *steps;
		int n;
	} scripts[] = {
		{ entrain_and_queue, ARRAY_SIZE(entrain_and_queue) },
		{ accel_rows, ARRAY_SIZE(accel_rows) },
		{ only_done, ARRAY_SIZE(only_done) },
		{ merges, ARRAY_SIZE(merges) },
	};

	for (const auto &s : scripts) {
		run_script(t, s.steps, s.n);
		if (t->failed)
			return;
	}
}

KTEST(rcu_segcblist, enqueue_on_empty_and_nextgp)
{
	static struct rcu_segcblist l;
	static struct rcu_head cb;
	unsigned long gp = 0;

	rcu_segcblist_init(&l);
	KTEST_EXPECT_FALSE(t, rcu_segcblist_nextgp(&l, &gp));
	rcu_segcblist_enqueue(&l, &cb);
	KTEST_EXPECT_TRUE(t, l.head == &cb);
	// Only the new-callback segment holds it: the earlier tails still end at head.
	for (int i = 0; i < RCU_CBLIST_NSEGS; i++) {
		KTEST_EXPECT_TRUE(t, l.tails[i] == (i == RCU_SEG_NEXT ? &cb.next : &l.head));
		KTEST_EXPECT_EQ(t, l.seglen[i], i == RCU_SEG_NEXT ? 1 : 0);
	}
	KTEST_EXPECT_TRUE(t, rcu_segcblist_pend_cbs(&l));
	KTEST_EXPECT_FALSE(t, rcu_segcblist_ready_cbs(&l));
	KTEST_EXPECT_TRUE(t, rcu_segcblist_first_pend_cb(&l) == &cb);
	rcu_segcblist_accelerate(&l, GP0 + 4);
	KTEST_EXPECT_TRUE(t, rcu_segcblist_nextgp(&l, &gp));
	KTEST_EXPECT_EQ(t, gp, GP0 + 4);
}

KTEST(rcu_segcblist, cblist_queue)
{
	static struct rcu_cblist a, b;
	static struct rcu_head cbs[3];

	rcu_cblist_init(&a);
	rcu_cblist_init(&b);
	KTEST_EXPECT_TRUE(t, rcu_cblist_dequeue(&a) == nullptr);
	for (auto &c : cbs) {
		c.next = nullptr;
		rcu_cblist_enqueue(&a, &c);
	}
	KTEST_EXPECT_EQ(t, a.len, 3);
	rcu_cblist_flush_enqueue(&b, &a, &cbs[0]);
	// b took the three; a became {cbs[0]} alone (its next cleared).
	KTEST_EXPECT_EQ(t, b.len, 3);
	KTEST_EXPECT_TRUE(t, b.tail == &cbs[2].next);
	KTEST_EXPECT_EQ(t, a.len, 1);
	KTEST_EXPECT_TRUE(t, a.head == &cbs[0] && cbs[0].next == nullptr && a.tail == &cbs[0].next);
	KTEST_EXPECT_TRUE(t, rcu_cblist_dequeue(&a) == &cbs[0]);
	KTEST_EXPECT_TRUE(t, a.tail == &a.head && a.len == 0);
	rcu_cblist_flush_enqueue(&b, &a, nullptr);
	KTEST_EXPECT_TRUE(t, b.head == nullptr && b.tail == &b.head && b.len == 0);
}

KTEST(rcu_segcblist, sequence_numbers)
{
	static const struct {
		unsigned long v, snap;
	} snaps[] = {
		{ GP0, GP0 + 4 },		  // idle: the end of the next one
		{ GP0 + 1, GP0 + 8 },		  // in progress: the end of the one after
		{ (unsigned long)-4, 0 },	  // idle just below the wrap
		{ (unsigned long)-3, 4 },	  // in progress across it
		{ 0, 4 },
		{ 1, 8 },
	};
	for (const auto &c : snaps)
		if (rcu_seq_snap_value(c.v) != c.snap)
			ktest_fail(t, __FILE__, __LINE__, "snap of %#lx: %#lx", c.v,
				   rcu_seq_snap_value(c.v));
	KTEST_EXPECT_EQ(t, rcu_seq_endval(GP0 + 1), GP0 + 4);
	KTEST_EXPECT_EQ(t, rcu_seq_endval((unsigned long)-3), 0UL);

	static const struct {
		unsigned long cur, s;
		bool done;
	} dones[] = {
		{ (unsigned long)-4, 0, false },
		{ 0, (unsigned long)-4, true },
		{ 4, (unsigned long)-8, true },
		{ (unsigned long)-8, 4, false },
		{ GP0, GP0, true },
		{ GP0 + 4 * 400, GP0 + 4 * 399, true }, // both past the wrap
		{ GP0 + 4 * 299, GP0 + 4 * 301, false },
	};
	for (const auto &c : dones)
		if (rcu_seq_done_value(c.cur, c.s) != c.done)
			ktest_fail(t, __FILE__, __LINE__, "done(%#lx, %#lx) is not %d", c.cur, c.s,
				   c.done);
}

KTEST(rcu_segcblist, disable_warns_once_per_condition)
{
	static struct rcu_segcblist l;
	static struct rcu_head cb;
	int warns = warn_count;

	rcu_segcblist_init(&l);
	rcu_segcblist_disable(&l);
	KTEST_EXPECT_EQ(t, warn_count, warns);
	KTEST_EXPECT_FALSE(t, rcu_segcblist_is_enabled(&l));

	// Callbacks linked and a count: one warning each.
	rcu_segcblist_init(&l);
	rcu_segcblist_enqueue(&l, &cb);
	rcu_segcblist_disable(&l);
	KTEST_EXPECT_EQ(t, warn_count, warns + 2);
	KTEST_EXPECT_FALSE(t, rcu_segcblist_is_enabled(&l));
	KTEST_EXPECT_TRUE(t, rcu_segcblist_first_cb(&l) == nullptr);
	KTEST_EXPECT_FALSE(t, rcu_segcblist_pend_cbs(&l));
	// Once: the same conditions again say nothing.
	rcu_segcblist_disable(&l);
	KTEST_EXPECT_EQ(t, warn_count, warns + 2);
}
