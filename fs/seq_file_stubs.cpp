// Stubs standing in until sequential files are built: the output calls format into the
// record's buffer, marking an overflow as the real code does; nothing reaches a reader.
#include <stdarg.h>
#include <orvex/seq_file.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

namespace {

void seq_set_overflow(struct seq_file *m) { m->count = m->size + 1; }

} // namespace

extern "C" {

void seq_printf(struct seq_file *m, const char *fmt, ...)
{
	if (m->count >= m->size) {
		seq_set_overflow(m);
		return;
	}
	va_list args;
	va_start(args, fmt);
	int len = vsnprintf(m->buf + m->count, m->size - m->count, fmt, args);
	va_end(args);
	if (len < 0 || (size_t)len >= m->size - m->count) {
		seq_set_overflow(m);
		return;
	}
	m->count += (size_t)len;
}

void seq_puts(struct seq_file *m, const char *s)
{
	size_t len = strlen(s);
	if (m->count + len >= m->size) {
		seq_set_overflow(m);
		return;
	}
	memcpy(m->buf + m->count, s, len);
	m->count += len;
	m->buf[m->count] = '\0';
}

void seq_putc(struct seq_file *m, char c)
{
	if (m->count + 1 >= m->size) {
		seq_set_overflow(m);
		return;
	}
	m->buf[m->count++] = c;
	m->buf[m->count] = '\0';
}

bool seq_has_overflowed(const struct seq_file *m) { return m->count == m->size + 1; }

} // extern "C"
