// Private rings for the log tests, and running the store path against one of them.
#pragma once
#include "kernel/printk/internal.h"
#include <orvex/kernel.h>
#include <orvex/sched.h>
#include <orvex/string.h>
#include <asm/irqflags.h>

template <unsigned int descbits, unsigned int textbits> struct test_ring {
	static constexpr unsigned int count = 1U << descbits;
	static constexpr unsigned long data_size = 1UL << textbits;
	struct prb_desc descs[count];
	struct printk_info infos[count];
	alignas(8) char text[data_size];
	struct printk_ringbuffer rb;

	void init() { prb_init(&rb, text, textbits, descs, descbits, infos); }
	struct prb_desc &desc_of(u64 seq) { return descs[seq & (count - 1)]; }
};

// Stores one record with the given text; final commits it when final, else commits it.
// Returns its sequence number, or -1 when the reservation failed.
static inline long long test_ring_write(struct printk_ringbuffer *rb, const char *text,
					u32 caller_id = 0, bool final = true)
{
	struct prb_reserved_entry e;
	struct printk_record r;
	unsigned int len = (unsigned int)strlen(text);

	prb_rec_init_wr(&r, len);
	if (!prb_reserve(&e, rb, &r))
		return -1;
	memcpy(r.text_buf, text, len);
	r.info->text_len = (u16)len;
	r.info->caller_id = caller_id;
	long long seq = (long long)r.info->seq;
	if (final)
		prb_final_commit(&e);
	else
		prb_commit(&e);
	return seq;
}

// Reads the record at seq or after into text (NUL-terminated) and info.
static inline bool test_ring_read(struct printk_ringbuffer *rb, u64 seq, struct printk_info *info,
				  char *text, unsigned int size)
{
	struct printk_record r;

	prb_rec_init_rd(&r, info, text, size - 1);
	if (!prb_read_valid(rb, seq, &r))
		return false;
	text[min((unsigned int)info->text_len, size - 1)] = '\0';
	return true;
}

// Runs fn with the log's ring (and its text size) switched to rb, interrupts off, so that
// what the store path writes goes there. Nothing may print meanwhile: a failure report
// would land in rb.
template <typename F> static inline void with_ring(struct printk_ringbuffer *rb, u32 buf_len, F fn)
{
	unsigned long flags;

	local_irq_save(flags);
	struct printk_ringbuffer *saved = prb;
	u32 saved_len = log_buf_len;
	prb = rb;
	log_buf_len = buf_len;
	fn();
	prb = saved;
	log_buf_len = saved_len;
	local_irq_restore(flags);
}

static inline int test_store(int level, const char *fmt, ...) __printf(2, 3);
static inline int test_store(int level, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int r = vprintk_store(0, level, nullptr, fmt, args);
	va_end(args);
	return r;
}

static inline int test_store_dev(const struct dev_printk_info *dev, int level, const char *fmt, ...)
	__printf(3, 4);
static inline int test_store_dev(const struct dev_printk_info *dev, int level, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int r = vprintk_store(0, level, dev, fmt, args);
	va_end(args);
	return r;
}
