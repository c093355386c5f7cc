// The lockless record ring.
//
// Descriptor ids and text positions only grow. A descriptor's state word holds its id and
// one of four states: reserved (a writer owns it), committed (complete, but its writer may
// reopen it to append), finalized (visible to readers, never changes again) and reusable
// (its text is given up; it may be recycled for id + descriptor count). Writers take the
// next id by compare-exchange on head_id and make room by pushing the tails of both rings
// past finalized records. A text block starts with the id of the descriptor owning it, so
// that the data tail can walk blocks and find their descriptors. Readers copy a descriptor
// and its text and then re-read the state word: a record recycled meanwhile no longer has
// the id they expect.
#define pr_fmt(fmt) "printk: " fmt
#include "kernel/printk/internal.h"
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/string.h>
#include <asm/irqflags.h>

namespace {

// Atomic accesses of the ring's words; read-modify-writes are full barriers.
inline unsigned long atomic_read(const long &v)
{
	return (unsigned long)__atomic_load_n(&v, __ATOMIC_RELAXED);
}
inline void atomic_set(long &v, unsigned long val)
{
	__atomic_store_n(&v, (long)val, __ATOMIC_RELAXED);
}
// On failure *old takes the value seen.
inline bool atomic_try_cmpxchg(long &v, unsigned long *old, unsigned long val)
{
	long expected = (long)*old;
	bool ok = __atomic_compare_exchange_n(&v, &expected, (long)val, false, __ATOMIC_SEQ_CST,
					      __ATOMIC_SEQ_CST);
	*old = (unsigned long)expected;
	return ok;
}
inline void smp_rmb()
{
	__atomic_thread_fence(__ATOMIC_ACQUIRE);
}

// The id stored in front of a block's text.
struct prb_data_block {
	unsigned long id;
	char data[];
};

// Index arithmetic.
inline unsigned long DESCS_COUNT(const struct prb_desc_ring *ring)
{
	return 1UL << ring->count_bits;
}
inline unsigned long DESC_INDEX(const struct prb_desc_ring *ring, u64 n)
{
	return n & (DESCS_COUNT(ring) - 1);
}
inline unsigned long DESC_ID_PREV_WRAP(const struct prb_desc_ring *ring, unsigned long id)
{
	return DESC_ID(id - DESCS_COUNT(ring));
}
inline enum desc_state DESC_STATE(unsigned long sv)
{
	return (enum desc_state)(sv >> DESC_FLAGS_SHIFT);
}
inline unsigned long DATA_SIZE(const struct prb_data_ring *ring)
{
	return 1UL << ring->size_bits;
}
inline unsigned long DATA_INDEX(const struct prb_data_ring *ring, unsigned long lpos)
{
	return lpos & (DATA_SIZE(ring) - 1);
}
inline unsigned long DATA_WRAPS(const struct prb_data_ring *ring, unsigned long lpos)
{
	return lpos >> ring->size_bits;
}
inline unsigned long DATA_THIS_WRAP_START_LPOS(const struct prb_data_ring *ring, unsigned long lpos)
{
	return lpos & ~(DATA_SIZE(ring) - 1);
}
inline bool LPOS_DATALESS(unsigned long lpos)
{
	return lpos & 1UL;
}
inline bool BLK_DATALESS(const struct prb_data_blk_lpos *blk)
{
	return LPOS_DATALESS(blk->begin) && LPOS_DATALESS(blk->next);
}

inline struct prb_desc *to_desc(struct prb_desc_ring *ring, u64 n)
{
	return &ring->descs[DESC_INDEX(ring, n)];
}
inline struct printk_info *to_info(struct prb_desc_ring *ring, u64 n)
{
	return &ring->infos[DESC_INDEX(ring, n)];
}
inline struct prb_data_block *to_block(struct prb_data_ring *ring, unsigned long begin_lpos)
{
	return (struct prb_data_block *)&ring->data[DATA_INDEX(ring, begin_lpos)];
}

// Text size plus the id, rounded up to the id's alignment.
inline unsigned long to_blk_size(unsigned int size)
{
	return ALIGN((unsigned long)size + sizeof(struct prb_data_block), sizeof(unsigned long));
}

// Whether a text of this size can ever be stored.
inline bool data_check_size(const struct prb_data_ring *ring, unsigned int size)
{
	if (size == 0)
		return true;
	return to_blk_size(size) <= DATA_SIZE(ring) - sizeof(struct prb_data_block);
}

} // namespace

extern "C" {

static enum desc_state get_desc_state(unsigned long id, unsigned long state_val)
{
	if (id != DESC_ID(state_val))
		return desc_miss;
	return DESC_STATE(state_val);
}

// Copies the descriptor with this id (its block positions and, when asked, the record's
// sequence number and caller) and returns its state, checked again after the copy.
static enum desc_state desc_read(struct prb_desc_ring *desc_ring, unsigned long id,
				 struct prb_desc *desc_out, u64 *seq_out, u32 *caller_id_out)
{
	struct printk_info *info = to_info(desc_ring, id);
	struct prb_desc *desc = to_desc(desc_ring, id);
	unsigned long state_val = atomic_read(desc->state_var);
	enum desc_state d_state = get_desc_state(id, state_val);

	if (d_state != desc_miss && d_state != desc_reserved) {
		smp_rmb();
		if (desc_out)
			desc_out->text_blk_lpos = desc->text_blk_lpos;
		if (seq_out)
			*seq_out = READ_ONCE(info->seq);
		if (caller_id_out)
			*caller_id_out = READ_ONCE(info->caller_id);
		smp_rmb();
		state_val = atomic_read(desc->state_var);
		d_state = get_desc_state(id, state_val);
	}
	if (desc_out)
		desc_out->state_var = (long)state_val;
	return d_state;
}

static void desc_make_reusable(struct prb_desc_ring *desc_ring, unsigned long id)
{
	unsigned long val_finalized = DESC_SV(id, desc_finalized);
	struct prb_desc *desc = to_desc(desc_ring, id);

	atomic_try_cmpxchg(desc->state_var, &val_finalized, DESC_SV(id, desc_reusable));
}

// Walks the blocks from lpos_begin up to lpos_end, making the finalized ones reusable;
// *lpos_out is where the walk ended. Fails at a block whose record is still being written
// or which no longer belongs to the descriptor named in it.
static bool data_make_reusable(struct printk_ringbuffer *rb, unsigned long lpos_begin,
			       unsigned long lpos_end, unsigned long *lpos_out)
{
	struct prb_data_ring *data_ring = &rb->text_data_ring;
	struct prb_desc_ring *desc_ring = &rb->desc_ring;
	struct prb_desc desc;

	while ((lpos_end - lpos_begin) - 1 < DATA_SIZE(data_ring)) {
		struct prb_data_block *blk = to_block(data_ring, lpos_begin);
		unsigned long id = READ_ONCE(blk->id);

		switch (desc_read(desc_ring, id, &desc, nullptr, nullptr)) {
		case desc_miss:
		case desc_reserved:
		case desc_committed:
			return false;
		case desc_finalized:
			if (desc.text_blk_lpos.begin != lpos_begin)
				return false;
			desc_make_reusable(desc_ring, id);
			break;
		case desc_reusable:
			if (desc.text_blk_lpos.begin != lpos_begin)
				return false;
			break;
		}
		lpos_begin = desc.text_blk_lpos.next;
	}
	*lpos_out = lpos_begin;
	return true;
}

// Moves the data tail to lpos at least.
static bool data_push_tail(struct printk_ringbuffer *rb, unsigned long lpos)
{
	struct prb_data_ring *data_ring = &rb->text_data_ring;
	unsigned long tail_lpos, next_lpos;

	if (LPOS_DATALESS(lpos))
		return true;

	tail_lpos = atomic_read(data_ring->tail_lpos);
	while ((lpos - tail_lpos) - 1 < DATA_SIZE(data_ring)) {
		if (!data_make_reusable(rb, tail_lpos, lpos, &next_lpos)) {
			smp_rmb();
			unsigned long tail_lpos_new = atomic_read(data_ring->tail_lpos);
			if (tail_lpos_new == tail_lpos)
				return false;
			// Another writer moved the tail: go on from there.
			tail_lpos = tail_lpos_new;
			continue;
		}
		if (atomic_try_cmpxchg(data_ring->tail_lpos, &tail_lpos, next_lpos))
			break;
	}
	return true;
}

// Moves the descriptor tail past tail_id, giving up its text first.
static bool desc_push_tail(struct printk_ringbuffer *rb, unsigned long tail_id)
{
	struct prb_desc_ring *desc_ring = &rb->desc_ring;
	struct prb_desc desc;

	switch (desc_read(desc_ring, tail_id, &desc, nullptr, nullptr)) {
	case desc_miss:
		// One wrap behind: another writer is reserving it. Otherwise it was recycled
		// already, so the tail has moved.
		if (DESC_ID(atomic_read(desc.state_var)) == DESC_ID_PREV_WRAP(desc_ring, tail_id))
			return false;
		return true;
	case desc_reserved:
	case desc_committed:
		return false;
	case desc_finalized:
		desc_make_reusable(desc_ring, tail_id);
		break;
	case desc_reusable:
		break;
	}

	if (!data_push_tail(rb, desc.text_blk_lpos.next))
		return false;

	enum desc_state d_state =
		desc_read(desc_ring, DESC_ID(tail_id + 1), &desc, nullptr, nullptr);
	if (d_state == desc_finalized || d_state == desc_reusable) {
		unsigned long expected = tail_id;
		atomic_try_cmpxchg(desc_ring->tail_id, &expected, DESC_ID(tail_id + 1));
	} else {
		smp_rmb();
		if (atomic_read(desc_ring->tail_id) == tail_id)
			return false;
	}
	return true;
}

static bool desc_reserve(struct printk_ringbuffer *rb, unsigned long *id_out)
{
	struct prb_desc_ring *desc_ring = &rb->desc_ring;
	unsigned long head_id = atomic_read(desc_ring->head_id);
	unsigned long id, id_prev_wrap;

	do {
		id = DESC_ID(head_id + 1);
		id_prev_wrap = DESC_ID_PREV_WRAP(desc_ring, id);
		if (id_prev_wrap == atomic_read(desc_ring->tail_id)) {
			if (!desc_push_tail(rb, id_prev_wrap))
				return false;
		}
	} while (!atomic_try_cmpxchg(desc_ring->head_id, &head_id, id));

	struct prb_desc *desc = to_desc(desc_ring, id);
	unsigned long prev_state_val = atomic_read(desc->state_var);
	if (WARN_ON_ONCE(prev_state_val &&
				get_desc_state(id_prev_wrap, prev_state_val) != desc_reusable))
		return false;
	if (WARN_ON_ONCE(!atomic_try_cmpxchg(desc->state_var, &prev_state_val,
						     DESC_SV(id, desc_reserved))))
		return false;
	*id_out = id;
	return true;
}

// The logical position after a block of size bytes that starts at lpos: a block that would
// reach the end of the array starts at the beginning of the next wrap instead.
static unsigned long get_next_lpos(struct prb_data_ring *data_ring, unsigned long lpos,
				   unsigned long size)
{
	unsigned long next_lpos = lpos + size;

	if (DATA_WRAPS(data_ring, lpos) == DATA_WRAPS(data_ring, next_lpos))
		return next_lpos;
	return DATA_THIS_WRAP_START_LPOS(data_ring, next_lpos) + size;
}

static char *data_alloc(struct printk_ringbuffer *rb, unsigned int size,
			struct prb_data_blk_lpos *blk_lpos, unsigned long id)
{
	struct prb_data_ring *data_ring = &rb->text_data_ring;
	unsigned long begin_lpos, next_lpos;

	if (size == 0) {
		blk_lpos->begin = EMPTY_LINE_LPOS;
		blk_lpos->next = EMPTY_LINE_LPOS;
		return nullptr;
	}

	unsigned long blk_size = to_blk_size(size);
	begin_lpos = atomic_read(data_ring->head_lpos);
	do {
		next_lpos = get_next_lpos(data_ring, begin_lpos, blk_size);
		if (!data_push_tail(rb, next_lpos - DATA_SIZE(data_ring))) {
			blk_lpos->begin = FAILED_LPOS;
			blk_lpos->next = FAILED_LPOS;
			return nullptr;
		}
	} while (!atomic_try_cmpxchg(data_ring->head_lpos, &begin_lpos, next_lpos));

	struct prb_data_block *blk = to_block(data_ring, begin_lpos);
	WRITE_ONCE(blk->id, id);
	if (DATA_WRAPS(data_ring, begin_lpos) != DATA_WRAPS(data_ring, next_lpos)) {
		// Wrapped: the text lives at the start of the array.
		blk = to_block(data_ring, 0);
		WRITE_ONCE(blk->id, id);
	}
	blk_lpos->begin = begin_lpos;
	blk_lpos->next = next_lpos;
	return &blk->data[0];
}

// Resizes the newest block in place to hold size bytes of text.
static char *data_realloc(struct printk_ringbuffer *rb, unsigned int size,
			  struct prb_data_blk_lpos *blk_lpos, unsigned long id)
{
	struct prb_data_ring *data_ring = &rb->text_data_ring;
	unsigned long head_lpos = atomic_read(data_ring->head_lpos);
	struct prb_data_block *blk;

	if (head_lpos != blk_lpos->next)
		return nullptr;

	bool wrapped = DATA_WRAPS(data_ring, blk_lpos->begin) != DATA_WRAPS(data_ring, blk_lpos->next);
	unsigned long next_lpos = get_next_lpos(data_ring, blk_lpos->begin, to_blk_size(size));

	// The block does not grow: keep it as it is.
	if (head_lpos - next_lpos < DATA_SIZE(data_ring)) {
		blk = to_block(data_ring, wrapped ? 0 : blk_lpos->begin);
		return &blk->data[0];
	}

	if (!data_push_tail(rb, next_lpos - DATA_SIZE(data_ring)))
		return nullptr;
	if (!atomic_try_cmpxchg(data_ring->head_lpos, &head_lpos, next_lpos))
		return nullptr;

	blk = to_block(data_ring, blk_lpos->begin);
	if (DATA_WRAPS(data_ring, blk_lpos->begin) != DATA_WRAPS(data_ring, next_lpos)) {
		struct prb_data_block *old_blk = blk;

		blk = to_block(data_ring, 0);
		WRITE_ONCE(blk->id, id);
		if (!wrapped)
			memcpy(&blk->data[0], &old_blk->data[0],
			       (blk_lpos->next - blk_lpos->begin) - sizeof(blk->id));
	}
	blk_lpos->next = next_lpos;
	return &blk->data[0];
}

// Bytes of the data array a block occupies, including an end of the array it skipped.
static unsigned int space_used(struct prb_data_ring *data_ring, struct prb_data_blk_lpos *blk_lpos)
{
	if (BLK_DATALESS(blk_lpos))
		return 0;
	if (DATA_WRAPS(data_ring, blk_lpos->begin) == DATA_WRAPS(data_ring, blk_lpos->next))
		return (unsigned int)(DATA_INDEX(data_ring, blk_lpos->next) -
				      DATA_INDEX(data_ring, blk_lpos->begin));
	return (unsigned int)(DATA_INDEX(data_ring, blk_lpos->next) + DATA_SIZE(data_ring) -
			      DATA_INDEX(data_ring, blk_lpos->begin));
}

// The text of a block and its size (without the id), or NULL when it has none.
static const char *get_data(struct prb_data_ring *data_ring, struct prb_data_blk_lpos *blk_lpos,
			    unsigned int *data_size)
{
	struct prb_data_block *db;

	if (BLK_DATALESS(blk_lpos)) {
		if (blk_lpos->begin == EMPTY_LINE_LPOS && blk_lpos->next == EMPTY_LINE_LPOS) {
			*data_size = 0;
			return "";
		}
		return nullptr;
	}

	if (DATA_WRAPS(data_ring, blk_lpos->begin) == DATA_WRAPS(data_ring, blk_lpos->next) &&
	    blk_lpos->begin < blk_lpos->next) {
		db = to_block(data_ring, blk_lpos->begin);
		*data_size = (unsigned int)(blk_lpos->next - blk_lpos->begin);
	} else if (DATA_WRAPS(data_ring, blk_lpos->begin + DATA_SIZE(data_ring)) ==
		   DATA_WRAPS(data_ring, blk_lpos->next)) {
		db = to_block(data_ring, 0);
		*data_size = (unsigned int)DATA_INDEX(data_ring, blk_lpos->next);
	} else {
		WARN_ON_ONCE(1);
		return nullptr;
	}

	if (WARN_ON_ONCE(!IS_ALIGNED(blk_lpos->begin, sizeof(unsigned long)) ||
				!IS_ALIGNED(blk_lpos->next, sizeof(unsigned long)) ||
				*data_size < sizeof(db->id)))
		return nullptr;
	*data_size -= sizeof(db->id);
	return &db->data[0];
}

// Reads records from last_finalized_seq on and advances it to the newest record up to which
// every record is finalized or gone.
static bool _prb_read_valid(struct printk_ringbuffer *rb, u64 *seq, struct printk_record *r,
			    unsigned int *line_count);

static void desc_update_last_finalized(struct printk_ringbuffer *rb)
{
	struct prb_desc_ring *desc_ring = &rb->desc_ring;
	unsigned long old_seq = atomic_read(desc_ring->last_finalized_seq);

	for (;;) {
		u64 finalized_seq = old_seq;
		u64 try_seq = finalized_seq + 1;

		while (_prb_read_valid(rb, &try_seq, nullptr, nullptr)) {
			finalized_seq = try_seq;
			try_seq++;
		}
		if (finalized_seq == old_seq)
			return;
		if (atomic_try_cmpxchg(desc_ring->last_finalized_seq, &old_seq, finalized_seq))
			return;
	}
}

static void desc_make_final(struct printk_ringbuffer *rb, unsigned long id)
{
	struct prb_desc_ring *desc_ring = &rb->desc_ring;
	unsigned long prev_state_val = DESC_SV(id, desc_committed);
	struct prb_desc *d = to_desc(desc_ring, id);

	if (atomic_try_cmpxchg(d->state_var, &prev_state_val, DESC_SV(id, desc_finalized)))
		desc_update_last_finalized(rb);
}

bool prb_reserve(struct prb_reserved_entry *e, struct printk_ringbuffer *rb,
		 struct printk_record *r)
{
	struct prb_desc_ring *desc_ring = &rb->desc_ring;
	unsigned long id;

	if (!data_check_size(&rb->text_data_ring, r->text_buf_size))
		goto fail;

	local_irq_save(e->irqflags);
	if (!desc_reserve(rb, &id)) {
		__atomic_fetch_add(&rb->fail, 1, __ATOMIC_SEQ_CST);
		local_irq_restore(e->irqflags);
		goto fail;
	}

	{
		struct prb_desc *d = to_desc(desc_ring, id);
		struct printk_info *info = to_info(desc_ring, id);
		u64 seq = info->seq;

		memset(info, 0, sizeof(*info));
		e->rb = rb;
		e->id = id;

		// The number of the previous use of this slot tells the new one.
		if (seq == 0 && DESC_INDEX(desc_ring, id) != 0)
			info->seq = DESC_INDEX(desc_ring, id);
		else
			info->seq = seq + DESCS_COUNT(desc_ring);

		// A committed predecessor is no longer the newest: it is final now.
		if (info->seq > 0)
			desc_make_final(rb, DESC_ID(id - 1));

		r->text_buf = data_alloc(rb, r->text_buf_size, &d->text_blk_lpos, id);
		if (r->text_buf_size && !r->text_buf) {
			// Kept as a record without text, which readers skip as lost.
			prb_commit(e);
			goto fail;
		}
		r->info = info;
		e->text_space = space_used(&rb->text_data_ring, &d->text_blk_lpos);
	}
	return true;
fail:
	memset(r, 0, sizeof(*r));
	return false;
}

static void _prb_commit(struct prb_reserved_entry *e, enum desc_state state)
{
	struct prb_desc_ring *desc_ring = &e->rb->desc_ring;
	struct prb_desc *d = to_desc(desc_ring, e->id);
	unsigned long prev_state_val = DESC_SV(e->id, desc_reserved);

	WARN_ON_ONCE(!atomic_try_cmpxchg(d->state_var, &prev_state_val, DESC_SV(e->id, state)));
	local_irq_restore(e->irqflags);
}

void prb_commit(struct prb_reserved_entry *e)
{
	struct prb_desc_ring *desc_ring = &e->rb->desc_ring;

	_prb_commit(e, desc_committed);
	// A record reserved meanwhile could not finalize this one: do it now.
	if (atomic_read(desc_ring->head_id) != e->id)
		desc_make_final(e->rb, e->id);
}

void prb_final_commit(struct prb_reserved_entry *e)
{
	_prb_commit(e, desc_finalized);
	desc_update_last_finalized(e->rb);
}

// Reopens the newest record when it is committed and was written by this caller.
static struct prb_desc *desc_reopen_last(struct prb_desc_ring *desc_ring, u32 caller_id,
					 unsigned long *id_out)
{
	unsigned long id = atomic_read(desc_ring->head_id);
	struct prb_desc desc;
	u32 cid;

	if (desc_read(desc_ring, id, &desc, nullptr, &cid) != desc_committed)
		return nullptr;
	if (cid != caller_id)
		return nullptr;

	struct prb_desc *d = to_desc(desc_ring, id);
	unsigned long prev_state_val = DESC_SV(id, desc_committed);
	if (!atomic_try_cmpxchg(d->state_var, &prev_state_val, DESC_SV(id, desc_reserved)))
		return nullptr;
	*id_out = id;
	return d;
}

bool prb_reserve_in_last(struct prb_reserved_entry *e, struct printk_ringbuffer *rb,
			 struct printk_record *r, u32 caller_id, unsigned int max_size)
{
	struct prb_desc_ring *desc_ring = &rb->desc_ring;
	struct printk_info *info;
	unsigned int data_size;
	struct prb_desc *d;
	unsigned long id;

	local_irq_save(e->irqflags);
	d = desc_reopen_last(desc_ring, caller_id, &id);
	if (!d) {
		local_irq_restore(e->irqflags);
		goto fail_reopen;
	}

	e->rb = rb;
	e->id = id;
	info = to_info(desc_ring, id);
	// Stable now that the record is reserved again.
	if (caller_id != info->caller_id)
		goto fail;

	if (BLK_DATALESS(&d->text_blk_lpos)) {
		if (WARN_ON_ONCE(info->text_len != 0)) {
			pr_warn_once("wrong text_len value (%hu, expecting 0)\n", info->text_len);
			info->text_len = 0;
		}
		if (!data_check_size(&rb->text_data_ring, r->text_buf_size))
			goto fail;
		if (r->text_buf_size > max_size)
			goto fail;
		r->text_buf = data_alloc(rb, r->text_buf_size, &d->text_blk_lpos, id);
	} else {
		if (!get_data(&rb->text_data_ring, &d->text_blk_lpos, &data_size))
			goto fail;
		if (WARN_ON_ONCE(info->text_len > data_size)) {
			pr_warn_once("wrong text_len value (%hu, expecting <=%u)\n", info->text_len,
				     data_size);
			info->text_len = (u16)data_size;
		}
		r->text_buf_size += info->text_len;
		if (!data_check_size(&rb->text_data_ring, r->text_buf_size))
			goto fail;
		if (r->text_buf_size > max_size)
			goto fail;
		r->text_buf = data_realloc(rb, r->text_buf_size, &d->text_blk_lpos, id);
	}
	if (r->text_buf_size && !r->text_buf)
		goto fail;

	r->info = info;
	e->text_space = space_used(&rb->text_data_ring, &d->text_blk_lpos);
	return true;
fail:
	prb_commit(e);
fail_reopen:
	memset(r, 0, sizeof(*r));
	return false;
}

unsigned int prb_record_text_space(struct prb_reserved_entry *e)
{
	return e->text_space;
}

static unsigned int count_lines(const char *text, unsigned int text_size)
{
	unsigned int lines = 1;

	for (unsigned int i = 0; i < text_size; i++)
		if (text[i] == '\n')
			lines++;
	return lines;
}

// Copies up to buf_size bytes of a record's text of len bytes and counts its lines.
static bool copy_data(struct prb_data_ring *data_ring, struct prb_data_blk_lpos *blk_lpos, u16 len,
		      char *buf, unsigned int buf_size, unsigned int *line_count)
{
	unsigned int data_size;
	const char *data;

	if ((!buf || !buf_size) && !line_count)
		return true;

	data = get_data(data_ring, blk_lpos, &data_size);
	if (!data || data_size < len)
		return false;
	if (line_count)
		*line_count = count_lines(data, len);
	if (!buf || !buf_size)
		return true;
	memcpy(buf, data, min((unsigned int)len, buf_size));
	return true;
}

// 0 when the descriptor holds the finalized record seq, -ENOENT when that record is lost,
// -EINVAL when it does not exist (yet) or is still being written.
static int desc_read_finalized_seq(struct prb_desc_ring *desc_ring, unsigned long id, u64 seq,
				   struct prb_desc *desc_out)
{
	struct prb_data_blk_lpos *blk_lpos = &desc_out->text_blk_lpos;
	enum desc_state d_state;
	u64 s;

	d_state = desc_read(desc_ring, id, desc_out, &s, nullptr);
	if (d_state == desc_miss || d_state == desc_reserved || d_state == desc_committed ||
	    s != seq)
		return -EINVAL;
	if (d_state == desc_reusable ||
	    (blk_lpos->begin == FAILED_LPOS && blk_lpos->next == FAILED_LPOS))
		return -ENOENT;
	return 0;
}

static int prb_read(struct printk_ringbuffer *rb, u64 seq, struct printk_record *r,
		    unsigned int *line_count)
{
	struct prb_desc_ring *desc_ring = &rb->desc_ring;
	struct printk_info *info = to_info(desc_ring, seq);
	struct prb_desc *rdesc = to_desc(desc_ring, seq);
	unsigned long id = DESC_ID(atomic_read(rdesc->state_var));
	struct prb_desc desc;
	int err;

	err = desc_read_finalized_seq(desc_ring, id, seq, &desc);
	if (err || !r)
		return err;

	if (r->info)
		memcpy(r->info, info, sizeof(*r->info));
	if (!copy_data(&rb->text_data_ring, &desc.text_blk_lpos, READ_ONCE(info->text_len),
		       r->text_buf, r->text_buf_size, line_count))
		return -ENOENT;

	// Overwritten during the copy: the copy is worthless.
	return desc_read_finalized_seq(desc_ring, id, seq, &desc);
}

u64 prb_first_seq(struct printk_ringbuffer *rb)
{
	struct prb_desc_ring *desc_ring = &rb->desc_ring;
	struct prb_desc desc;
	u64 seq = 0;

	for (;;) {
		unsigned long id = atomic_read(desc_ring->tail_id);
		enum desc_state d_state = desc_read(desc_ring, id, &desc, &seq, nullptr);

		// The tail is finalized or reusable unless it moved under this read.
		if (d_state == desc_finalized || d_state == desc_reusable)
			break;
		smp_rmb();
	}
	return seq;
}

u64 prb_next_reserve_seq(struct printk_ringbuffer *rb)
{
	struct prb_desc_ring *desc_ring = &rb->desc_ring;
	unsigned long last_finalized_id, head_id;
	u64 last_finalized_seq;
	struct prb_desc desc;

	for (;;) {
		last_finalized_seq = atomic_read(desc_ring->last_finalized_seq);
		head_id = atomic_read(desc_ring->head_id);
		last_finalized_id = DESC_ID(atomic_read(to_desc(desc_ring, last_finalized_seq)->state_var));

		int err = desc_read_finalized_seq(desc_ring, last_finalized_id, last_finalized_seq, &desc);
		if (err != -EINVAL)
			break;
		if (last_finalized_seq == 0) {
			if (head_id == DESC0_ID(desc_ring->count_bits))
				return 0;
			// Record 0 exists but is not final: its id is the first one.
			last_finalized_id = DESC0_ID(desc_ring->count_bits) + 1;
			break;
		}
		// The record was recycled under this read: sample again.
	}
	return last_finalized_seq + DESC_ID(head_id - last_finalized_id) + 1;
}

static bool _prb_read_valid(struct printk_ringbuffer *rb, u64 *seq, struct printk_record *r,
			    unsigned int *line_count)
{
	int err;

	while ((err = prb_read(rb, *seq, r, line_count))) {
		u64 tail_seq = prb_first_seq(rb);

		if (*seq < tail_seq) {
			// Behind the tail: those records are gone.
			*seq = tail_seq;
		} else if (err == -ENOENT) {
			(*seq)++;
		} else if (this_cpu_in_panic() && *seq + 1 < prb_next_reserve_seq(rb)) {
			// A record another processor left unfinished must not stop the panic
			// output.
			(*seq)++;
		} else {
			return false;
		}
	}
	return true;
}

bool prb_read_valid(struct printk_ringbuffer *rb, u64 seq, struct printk_record *r)
{
	return _prb_read_valid(rb, &seq, r, nullptr);
}

bool prb_read_valid_info(struct printk_ringbuffer *rb, u64 seq, struct printk_info *info,
			 unsigned int *line_count)
{
	struct printk_record r;

	prb_rec_init_rd(&r, info, nullptr, 0);
	return _prb_read_valid(rb, &seq, &r, line_count);
}

u64 prb_first_valid_seq(struct printk_ringbuffer *rb)
{
	u64 seq = 0;

	if (!_prb_read_valid(rb, &seq, nullptr, nullptr))
		return 0;
	return seq;
}

u64 prb_next_seq(struct printk_ringbuffer *rb)
{
	u64 seq = atomic_read(rb->desc_ring.last_finalized_seq);

	// 0 may mean that record 0 is not final yet.
	if (seq != 0)
		seq++;
	while (_prb_read_valid(rb, &seq, nullptr, nullptr))
		seq++;
	return seq;
}

void prb_init(struct printk_ringbuffer *rb, char *text_buf, unsigned int textbits,
	      struct prb_desc *descs, unsigned int descbits, struct printk_info *infos)
{
	unsigned long count = 1UL << descbits;

	memset(descs, 0, count * sizeof(descs[0]));
	memset(infos, 0, count * sizeof(infos[0]));

	rb->desc_ring.count_bits = descbits;
	rb->desc_ring.descs = descs;
	rb->desc_ring.infos = infos;
	atomic_set(rb->desc_ring.head_id, DESC0_ID(descbits));
	atomic_set(rb->desc_ring.tail_id, DESC0_ID(descbits));
	atomic_set(rb->desc_ring.last_finalized_seq, 0);

	rb->text_data_ring.size_bits = textbits;
	rb->text_data_ring.data = text_buf;
	atomic_set(rb->text_data_ring.head_lpos, BLK0_LPOS(textbits));
	atomic_set(rb->text_data_ring.tail_lpos, BLK0_LPOS(textbits));

	atomic_set(rb->fail, 0);

	atomic_set(descs[count - 1].state_var, DESC_SV(DESC0_ID(descbits), desc_reusable));
	descs[count - 1].text_blk_lpos.begin = FAILED_LPOS;
	descs[count - 1].text_blk_lpos.next = FAILED_LPOS;

	infos[0].seq = -(u64)count;
	infos[count - 1].seq = 0;
}

} // extern "C"
