// Sysctl entries: a named value under /proc/sys with its handler, and the integer handlers
// that parse and print the value's text.
#pragma once
#include <orvex/types.h>
#include <orvex/compiler.h>

struct ctl_table;
typedef int proc_handler_t(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
			 loff_t *ppos);

struct ctl_table {
	const char *procname;
	void *data;
	int maxlen;
	unsigned short mode;
	proc_handler_t *proc_handler;
	void *extra1; // lower bound of the minmax handlers, or none
	void *extra2; // upper bound, or none
};

__BEGIN_DECLS
// Reads or writes the table's int as decimal text: on read the text goes to buffer (at most
// *lenp bytes) and *lenp becomes its length; on write the text in buffer is parsed.
int proc_dointvec(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
		  loff_t *ppos);
// The same, refusing a written value outside [*extra1, *extra2] with -EINVAL.
int proc_dointvec_minmax(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
			 loff_t *ppos);
__END_DECLS
