// Names of the page, VMA and allocation flag bits, for "%pGp", "%pGv", "%pGg" and reports.
#pragma once
#include <orvex/types.h>

// One entry: the name is printed when all bits of mask are set. A table ends with a NULL name.
struct trace_print_flags {
	unsigned long mask;
	const char *name;
};

__BEGIN_DECLS
extern const struct trace_print_flags pageflag_names[];
extern const struct trace_print_flags vmaflag_names[];
extern const struct trace_print_flags gfpflag_names[];
__END_DECLS
