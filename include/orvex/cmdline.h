// Parsers for the text of the kernel command line: name=value words, integer lists and
// ranges, sizes with suffixes, option flags, argument vectors.
#pragma once
#include <orvex/types.h>

__BEGIN_DECLS

// Splits the next word off args in place; *param gets its name, *val its value or NULL.
// Returns the start of the following word.
char *next_arg(char *args, char **param, char **val);

// Reads one integer (base 0 prefixes, optional "-") from *str: 0 when there is none or it
// does not fit in int (*str is left at its digits), 1 for a number that ends there, 2 for a
// number followed by "," (*str moves past it), 3 for one followed by "-" (a range).
int get_option(char **str, int *pint);

// Reads a comma-separated list of integers and ranges "a-b" into ints[1] onwards, the count in
// ints[0] (never more than nints - 1); nints 0 only counts. Returns where parsing stopped.
char *get_options(const char *str, int nints, int *ints);

// A size with an optional suffix K, M, G, T, P or E (either case, powers of 1024). A size
// that does not fit in 64 bits is refused: the result is 0 and *retptr is ptr.
unsigned long long memparse(const char *ptr, char **retptr);

// True when option is one whole item of the comma-separated list str.
bool parse_option_str(const char *str, const char *option);

// Splits a copy of str at white space into a new NULL-ended vector (argc, when given, gets the
// word count); NULL when out of memory. argv_free() releases the vector and the copy.
char **argv_split(gfp_t gfp, const char *str, int *argcp);
void argv_free(char **argv);

__END_DECLS
