// Bounded text buffers: appends that never write past the end and a sticky overflow mark,
// with the ways out of the buffer (a seq_file, user memory, the kernel log).
#include <orvex/seq_buf.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/hex.h>
#include <orvex/kernel.h>
#include <orvex/path.h>
#include <orvex/printk.h>
#include <orvex/seq_file.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

extern "C" char *d_path(const struct path *path, char *buf, int buflen);

extern "C" {

// A descriptor of size 0 is a caller error: warn, then treat it as full.
static bool seq_buf_zero_size(struct seq_buf *s)
{
	if (!s->size) {
		WARN_ON(1);
		return true;
	}
	return false;
}

constexpr unsigned int HEX_CHARS = 8 * 2 + 1; // one chunk: 8 bytes as digits and a blank

} // extern "C"

extern "C" {

const char *seq_buf_str(struct seq_buf *s)
{
	if (WARN_ON(s->size == 0))
		return "";
	if (seq_buf_buffer_left(s))
		s->buffer[s->len] = 0;
	else
		s->buffer[s->size - 1] = 0;
	return s->buffer;
}

int seq_buf_print_seq(struct seq_file *m, struct seq_buf *s)
{
	return seq_write(m, s->buffer, seq_buf_used(s));
}

int seq_buf_vprintf(struct seq_buf *s, const char *fmt, va_list args)
{
	if (seq_buf_zero_size(s))
		return -1;
	if (s->len < s->size) {
		int len = vsnprintf(s->buffer + s->len, s->size - s->len, fmt, args);
		if (s->len + (size_t)len < s->size) {
			s->len += (size_t)len;
			return 0;
		}
	}
	seq_buf_set_overflow(s);
	return -1;
}

int seq_buf_printf(struct seq_buf *s, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int ret = seq_buf_vprintf(s, fmt, ap);
	va_end(ap);
	return ret;
}

int seq_buf_bprintf(struct seq_buf *s, const char *fmt, const u32 *binary)
{
	if (seq_buf_zero_size(s))
		return -1;
	if (s->len < s->size) {
		unsigned int len = (unsigned int)(s->size - s->len);
		int ret = bstr_printf(s->buffer + s->len, len, fmt, binary);
		if (s->len + (size_t)ret < s->size) {
			s->len += (size_t)ret;
			return 0;
		}
	}
	seq_buf_set_overflow(s);
	return -1;
}

int seq_buf_puts(struct seq_buf *s, const char *str)
{
	size_t len = strlen(str);

	if (seq_buf_zero_size(s))
		return -1;
	// The NUL must fit too; it is copied but not counted.
	len += 1;
	if (seq_buf_can_fit(s, len)) {
		memcpy(s->buffer + s->len, str, len);
		s->len += len - 1;
		return 0;
	}
	seq_buf_set_overflow(s);
	return -1;
}

int seq_buf_putc(struct seq_buf *s, unsigned char c)
{
	if (seq_buf_zero_size(s))
		return -1;
	if (seq_buf_can_fit(s, 1)) {
		s->buffer[s->len++] = (char)c;
		return 0;
	}
	seq_buf_set_overflow(s);
	return -1;
}

int seq_buf_putmem(struct seq_buf *s, const void *mem, unsigned int len)
{
	if (seq_buf_zero_size(s))
		return -1;
	if (seq_buf_can_fit(s, len)) {
		memcpy(s->buffer + s->len, mem, len);
		s->len += len;
		return 0;
	}
	seq_buf_set_overflow(s);
	return -1;
}

int seq_buf_putmem_hex(struct seq_buf *s, const void *mem, unsigned int len)
{
	char hex[HEX_CHARS];
	const unsigned char *data = static_cast<const unsigned char *>(mem);

	if (seq_buf_zero_size(s))
		return -1;
	while (len) {
		unsigned int start_len = min(len, 8U);
		unsigned int j = 0;
		// The chunk's last byte first, so that a little-endian value reads naturally.
		for (int i = (int)start_len - 1; i >= 0; i--) {
			hex[j++] = hex_asc_hi(data[i]);
			hex[j++] = hex_asc_lo(data[i]);
		}
		if (WARN_ON_ONCE(j == 0 || j / 2 > len))
			break;
		len -= j / 2;
		hex[j++] = ' ';
		seq_buf_putmem(s, hex, j);
		if (seq_buf_has_overflowed(s))
			return -1;
		data += start_len;
	}
	return 0;
}

int seq_buf_path(struct seq_buf *s, const struct path *path, const char *esc)
{
	char *buf;
	size_t size = seq_buf_get_buf(s, &buf);
	int res = -1;

	if (size) {
		char *p = d_path(path, buf, (int)size);
		if (!IS_ERR(p)) {
			char *end = mangle_path(buf, p, esc);
			if (end)
				res = (int)(end - buf);
		}
	}
	seq_buf_commit(s, res);
	return res;
}

int seq_buf_to_user(struct seq_buf *s, char *ubuf, size_t start, int cnt)
{
	if (!cnt)
		return 0;
	size_t used = seq_buf_used(s);
	if (used <= start)
		return -EBUSY;
	size_t len = min((size_t)cnt, used - start);
	unsigned long ret = copy_to_user(ubuf, s->buffer + start, len);
	if (ret == len)
		return -EFAULT;
	return (int)(len - ret);
}

int seq_buf_hex_dump(struct seq_buf *s, const char *prefix_str, int prefix_type, int rowsize,
		     int groupsize, const void *buf, size_t len, bool ascii)
{
	const u8 *ptr = static_cast<const u8 *>(buf);
	unsigned char linebuf[32 * 3 + 2 + 32 + 1];

	if (rowsize != 16 && rowsize != 32)
		rowsize = 16;
	size_t remaining = len;
	for (size_t i = 0; i < len; i += (size_t)rowsize) {
		size_t linelen = min(remaining, (size_t)rowsize);
		remaining -= (size_t)rowsize;
		hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, (char *)linebuf,
				   sizeof(linebuf), ascii);
		int ret;
		switch (prefix_type) {
		case DUMP_PREFIX_ADDRESS:
			ret = seq_buf_printf(s, "%s%p: %s\n", prefix_str, ptr + i, linebuf);
			break;
		case DUMP_PREFIX_OFFSET:
			ret = seq_buf_printf(s, "%s%.8zx: %s\n", prefix_str, i, linebuf);
			break;
		default:
			ret = seq_buf_printf(s, "%s%s\n", prefix_str, linebuf);
			break;
		}
		if (ret)
			return ret;
	}
	return 0;
}

void seq_buf_do_printk(struct seq_buf *s, const char *lvl)
{
	if (s->size == 0 || s->len == 0)
		return;
	const char *start = seq_buf_str(s);
	const char *lf;
	while ((lf = strchr(start, '\n'))) {
		int len = (int)(lf - start + 1);
		printk("%s%.*s", lvl, len, start);
		start = ++lf;
	}
	// A last piece without a line end still ends its message with one.
	if (start < s->buffer + s->len)
		printk("%s%s\n", lvl, start);
}

} // extern "C"
