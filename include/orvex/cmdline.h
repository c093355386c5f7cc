// Parsers for the text of the kernel command line: name=value words, integer lists and
// ranges, sizes with suffixes.
#pragma once
#include <orvex/types.h>

__BEGIN_DECLS

// Splits the next word off args in place; *param gets its name, *val its value or NULL.
// Returns the start of the following word.
char *next_arg(char *args, char **param, char **val);

// Reads one integer from *str: 0 when there is none, 1 for a number that ends there, 2 for a
// number followed by "," (*str moves past it), 3 for one followed by "-" (a range).
int get_option(char **str, int *pint);

// Reads a comma-separated list of integers and ranges "a-b" into ints[1] onwards, the count in
// ints[0]; nints 0 only counts. Returns where parsing stopped.
char *get_options(const char *str, int nints, int *ints);

// A size with an optional suffix K, M, G, T, P or E (either case, powers of 1024).
unsigned long long memparse(const char *ptr, char **retptr);

__END_DECLS
