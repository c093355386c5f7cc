// Matching of option strings against tables of patterns with typed arguments, and simple
// wildcard matching.
#pragma once
#include <orvex/types.h>

// A piece of a larger string, from "from" up to (not including) "to".
typedef struct {
	char *from;
	char *to;
} substring_t;

// One table entry: the token returned when pattern matches. A table ends with an entry
// whose pattern is NULL; its token is the result for a string that matches nothing.
struct match_token {
	int token;
	const char *pattern;
};
typedef struct match_token match_table_t[];

// Argument slots a caller provides for one pattern.
constexpr int MAX_OPT_ARGS = 3;

__BEGIN_DECLS

// Token of the first entry whose pattern matches all of s, the pattern's conversions
// ("%s", "%d", "%u", "%o", "%x", with an optional width; "%%" for "%") stored in args.
int match_token(char *s, const match_table_t table, substring_t args[]);

// The piece as an int in base 0, 8 or 16: 0, -EINVAL when it holds no number, -ERANGE when
// the number does not fit (characters after the digits are ignored).
int match_int(substring_t *s, int *result);
int match_octal(substring_t *s, int *result);
int match_hex(substring_t *s, int *result);
// The whole piece, strictly, as an unsigned int in base 10 or a u64 in base 0.
int match_uint(substring_t *s, unsigned int *result);
int match_u64(substring_t *s, u64 *result);

// Copies at most size - 1 bytes of the piece and a NUL (nothing for size 0); returns the
// piece's length.
size_t match_strlcpy(char *dest, const substring_t *src, size_t size);
// A new NUL-terminated copy of the piece (sleeping allocation), or NULL.
char *match_strdup(const substring_t *s);

// True when str matches pattern, "*" standing for any run and "?" for any one character.
bool match_wildcard(const char *pattern, const char *str);

__END_DECLS
