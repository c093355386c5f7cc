// Bounded text buffers: a descriptor over caller-owned memory to which text is appended
// piece by piece; the first append that does not fit marks the buffer overflowed, and every
// later one fails, so a producer checks once at the end.
#pragma once
#include <orvex/bug.h>
#include <orvex/compiler.h>
#include <orvex/types.h>
#include <stdarg.h>

struct seq_file;
struct path;

struct seq_buf {
	char *buffer;
	size_t size;
	size_t len; // bytes used; size + 1 marks the overflow
};

static inline void seq_buf_init(struct seq_buf *s, char *buf, size_t size)
{
	s->buffer = buf;
	s->size = size;
	s->len = 0;
}
static inline void seq_buf_clear(struct seq_buf *s) { s->len = 0; }
static inline bool seq_buf_has_overflowed(const struct seq_buf *s) { return s->len > s->size; }
static inline void seq_buf_set_overflow(struct seq_buf *s) { s->len = s->size + 1; }
static inline size_t seq_buf_used(const struct seq_buf *s) { return s->len < s->size ? s->len : s->size; }
static inline size_t seq_buf_buffer_left(const struct seq_buf *s)
{
	return seq_buf_has_overflowed(s) ? 0 : s->size - s->len;
}
static inline bool seq_buf_can_fit(const struct seq_buf *s, size_t n) { return s->len + n <= s->size; }

// The free space: its length, and its start in *bufp (NULL when there is none).
static inline size_t seq_buf_get_buf(struct seq_buf *s, char **bufp)
{
	WARN_ON(s->len > s->size + 1);
	if (s->len < s->size) {
		*bufp = s->buffer + s->len;
		return s->size - s->len;
	}
	*bufp = nullptr;
	return 0;
}

// Accounts num bytes written into the free space; a negative num marks the overflow.
static inline void seq_buf_commit(struct seq_buf *s, int num)
{
	if (num < 0) {
		seq_buf_set_overflow(s);
	} else {
		BUG_ON(s->len + (size_t)num > s->size);
		s->len += (size_t)num;
	}
}

__BEGIN_DECLS
// The text, terminated: after the used bytes when there is room, else in the last byte.
const char *seq_buf_str(struct seq_buf *s);

// Each appender: 0, or -1 after marking the overflow.
int seq_buf_putc(struct seq_buf *s, unsigned char c);
int seq_buf_puts(struct seq_buf *s, const char *str);
int seq_buf_putmem(struct seq_buf *s, const void *mem, unsigned int len);
int seq_buf_vprintf(struct seq_buf *s, const char *fmt, va_list args) __printf(2, 0);
int seq_buf_printf(struct seq_buf *s, const char *fmt, ...) __printf(2, 3);
int seq_buf_bprintf(struct seq_buf *s, const char *fmt, const u32 *binary);
int seq_buf_putmem_hex(struct seq_buf *s, const void *mem, unsigned int len);
// The bytes added, or -1.
int seq_buf_path(struct seq_buf *s, const struct path *path, const char *esc);
int seq_buf_hex_dump(struct seq_buf *s, const char *prefix_str, int prefix_type, int rowsize,
		     int groupsize, const void *buf, size_t len, bool ascii);
int seq_buf_print_seq(struct seq_file *m, struct seq_buf *s);
// The count copied, -EBUSY when start is at or past the used bytes, -EFAULT.
int seq_buf_to_user(struct seq_buf *s, char *ubuf, size_t start, int cnt);
void seq_buf_do_printk(struct seq_buf *s, const char *lvl);
__END_DECLS
