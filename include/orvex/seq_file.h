// Sequential text files: a record's output buffer and the iterator operations that fill it.
#pragma once
#include <orvex/compiler.h>
#include <orvex/types.h>

struct seq_file {
	char *buf;
	size_t size;
	size_t count; // bytes written so far; size + 1 once a write did not fit
	loff_t index;
	void *private_;
};

struct seq_operations {
	void *(*start)(struct seq_file *m, loff_t *pos);
	void (*stop)(struct seq_file *m, void *v);
	void *(*next)(struct seq_file *m, void *v, loff_t *pos);
	int (*show)(struct seq_file *m, void *v);
};

__BEGIN_DECLS
__printf(2, 3) void seq_printf(struct seq_file *m, const char *fmt, ...);
void seq_puts(struct seq_file *m, const char *s);
void seq_putc(struct seq_file *m, char c);
// Whether a write did not fit: the buffer must grow and the record be produced again.
bool seq_has_overflowed(const struct seq_file *m);
__END_DECLS
