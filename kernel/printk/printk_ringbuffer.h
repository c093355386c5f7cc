// The log's lockless record ring: a ring of fixed-size descriptors, each with a state word
// and the position of its text, beside a ring of text bytes. Writers on any processor and
// in any context reserve, fill and commit records without a lock; readers copy records by
// sequence number and learn from the copy's state whether it is valid.
#pragma once
#include <orvex/types.h>
#include <orvex/printk.h>

// Record flags (5 bits).
enum printk_info_flags {
	LOG_NEWLINE = 2, // the text ended with a newline
	LOG_CONT = 8,    // a continuation fragment
};

// Metadata of one record, one per descriptor.
struct printk_info {
	u64 seq;
	u64 ts_nsec;
	u16 text_len;
	u8 facility;
	u8 flags : 5;
	u8 level : 3;
	u32 caller_id;
	struct dev_printk_info dev_info;
};
static_assert(sizeof(struct printk_info) == 88);
static_assert(__builtin_offsetof(struct printk_info, caller_id) == 20);
static_assert(__builtin_offsetof(struct printk_info, dev_info) == 24);

// A writer's or reader's view of one record.
struct printk_record {
	struct printk_info *info;
	char *text_buf;
	unsigned int text_buf_size;
};

// Logical positions of a text block: its first byte and the byte after it.
struct prb_data_blk_lpos {
	unsigned long begin;
	unsigned long next;
};

struct prb_desc {
	long state_var; // state in bits 63..62, id in bits 61..0
	struct prb_data_blk_lpos text_blk_lpos;
};
static_assert(sizeof(struct prb_desc) == 24);

struct prb_data_ring {
	unsigned int size_bits;
	char *data;
	long head_lpos;
	long tail_lpos;
};

struct prb_desc_ring {
	unsigned int count_bits;
	struct prb_desc *descs;
	struct printk_info *infos;
	long head_id;
	long tail_id;
	long last_finalized_seq;
};

struct printk_ringbuffer {
	struct prb_desc_ring desc_ring;
	struct prb_data_ring text_data_ring;
	long fail; // descriptor reservations that failed
};

// A writer's handle from reserve to commit.
struct prb_reserved_entry {
	struct printk_ringbuffer *rb;
	unsigned long irqflags;
	unsigned long id;
	unsigned int text_space;
};

enum desc_state {
	desc_miss = -1,
	desc_reserved = 0x0,
	desc_committed = 0x1,
	desc_finalized = 0x2,
	desc_reusable = 0x3,
};

constexpr unsigned int DESC_SV_BITS = 64;
constexpr unsigned int DESC_FLAGS_SHIFT = DESC_SV_BITS - 2;
constexpr unsigned long DESC_ID_MASK = ~(3UL << DESC_FLAGS_SHIFT);
constexpr unsigned long FAILED_LPOS = 0x1;
constexpr unsigned long EMPTY_LINE_LPOS = 0x3;

constexpr unsigned long DESC_ID(unsigned long sv)
{
	return sv & DESC_ID_MASK;
}
constexpr unsigned long DESC_SV(unsigned long id, enum desc_state state)
{
	return ((unsigned long)state << DESC_FLAGS_SHIFT) | DESC_ID(id);
}
// The id before the first one: the last descriptor's, in 32-bit arithmetic.
constexpr unsigned long DESC0_ID(unsigned int ct_bits)
{
	return DESC_ID((unsigned int)-((1U << ct_bits) + 1));
}
constexpr unsigned long BLK0_LPOS(unsigned int sz_bits)
{
	return -(1UL << sz_bits);
}

// The largest text a record may reserve, its terminating NUL included.
constexpr unsigned int PRINTKRB_RECORD_MAX = 1024;

__BEGIN_DECLS

bool prb_reserve(struct prb_reserved_entry *e, struct printk_ringbuffer *rb,
		 struct printk_record *r);
bool prb_reserve_in_last(struct prb_reserved_entry *e, struct printk_ringbuffer *rb,
			 struct printk_record *r, u32 caller_id, unsigned int max_size);
void prb_commit(struct prb_reserved_entry *e);
void prb_final_commit(struct prb_reserved_entry *e);

void prb_init(struct printk_ringbuffer *rb, char *text_buf, unsigned int textbits,
	      struct prb_desc *descs, unsigned int descbits, struct printk_info *infos);
unsigned int prb_record_text_space(struct prb_reserved_entry *e);

bool prb_read_valid(struct printk_ringbuffer *rb, u64 seq, struct printk_record *r);
bool prb_read_valid_info(struct printk_ringbuffer *rb, u64 seq, struct printk_info *info,
			 unsigned int *line_count);
u64 prb_first_seq(struct printk_ringbuffer *rb);
u64 prb_first_valid_seq(struct printk_ringbuffer *rb);
u64 prb_next_seq(struct printk_ringbuffer *rb);
u64 prb_next_reserve_seq(struct printk_ringbuffer *rb);

__END_DECLS

// A record to reserve with text_buf_size bytes of text.
static inline void prb_rec_init_wr(struct printk_record *r, unsigned int text_buf_size)
{
	r->info = nullptr;
	r->text_buf = nullptr;
	r->text_buf_size = text_buf_size;
}

// A record to read into: metadata into info, text into buf (both may be NULL).
static inline void prb_rec_init_rd(struct printk_record *r, struct printk_info *info, char *buf,
				   unsigned int size)
{
	r->info = info;
	r->text_buf = buf;
	r->text_buf_size = size;
}

// The descriptor array of a ring with 2^descbits descriptors holding the bootstrap values
// (prb_init's), computed at compile time so that a static ring works before any code runs.
template <unsigned int descbits> struct prb_desc_array {
	struct prb_desc d[1U << descbits];
};

template <unsigned int descbits> constexpr prb_desc_array<descbits> prb_bootstrap_descs()
{
	prb_desc_array<descbits> a = {};
	struct prb_desc &last = a.d[(1U << descbits) - 1];
	last.state_var = (long)DESC_SV(DESC0_ID(descbits), desc_reusable);
	last.text_blk_lpos = { FAILED_LPOS, FAILED_LPOS };
	return a;
}
