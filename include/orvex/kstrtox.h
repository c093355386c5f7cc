// Strict text-to-integer and text-to-boolean conversions.
//
// A conversion accepts the whole string (digits, then at most one "\n") or fails with -EINVAL
// (no digits, other trailing characters) or -ERANGE (the value does not fit the type). Base 0
// picks 16 for "0x"/"0X" followed by a hex digit, 8 for a leading "0", else 10. On failure the
// result variable is left untouched.
#pragma once
#include <orvex/types.h>

// Set in the result of _parse_integer*() when the 64-bit value overflowed.
constexpr unsigned int KSTRTOX_OVERFLOW = 1U << 31;

__BEGIN_DECLS

// Digit scanner shared with the lenient parsers: settles the base and skips a "0x" prefix.
const char *_parse_integer_fixup_radix(const char *s, unsigned int *base);
// Scans at most max_chars digits into *res; returns the count consumed, with
// KSTRTOX_OVERFLOW or-ed in when the value overflowed (it then wraps).
unsigned int _parse_integer_limit(const char *s, unsigned int base, unsigned long long *res,
				  size_t max_chars);
unsigned int _parse_integer(const char *s, unsigned int base, unsigned long long *res);

__must_check int kstrtoull(const char *s, unsigned int base, unsigned long long *res);
__must_check int kstrtoll(const char *s, unsigned int base, long long *res);
__must_check int _kstrtoul(const char *s, unsigned int base, unsigned long *res);
__must_check int _kstrtol(const char *s, unsigned int base, long *res);
__must_check int kstrtouint(const char *s, unsigned int base, unsigned int *res);
__must_check int kstrtoint(const char *s, unsigned int base, int *res);
__must_check int kstrtou16(const char *s, unsigned int base, u16 *res);
__must_check int kstrtos16(const char *s, unsigned int base, s16 *res);
__must_check int kstrtou8(const char *s, unsigned int base, u8 *res);
__must_check int kstrtos8(const char *s, unsigned int base, s8 *res);
__must_check int kstrtobool(const char *s, bool *res);

// The same read from count bytes of user memory; -EFAULT when the copy fails, -EINVAL when
// the input is longer than the type's limit (3 bytes for bool, which is judged by those).
__must_check int kstrtoull_from_user(const char *s, size_t count, unsigned int base,
				     unsigned long long *res);
__must_check int kstrtoll_from_user(const char *s, size_t count, unsigned int base, long long *res);
__must_check int kstrtoul_from_user(const char *s, size_t count, unsigned int base,
				    unsigned long *res);
__must_check int kstrtol_from_user(const char *s, size_t count, unsigned int base, long *res);
__must_check int kstrtouint_from_user(const char *s, size_t count, unsigned int base,
				      unsigned int *res);
__must_check int kstrtoint_from_user(const char *s, size_t count, unsigned int base, int *res);
__must_check int kstrtou16_from_user(const char *s, size_t count, unsigned int base, u16 *res);
__must_check int kstrtos16_from_user(const char *s, size_t count, unsigned int base, s16 *res);
__must_check int kstrtou8_from_user(const char *s, size_t count, unsigned int base, u8 *res);
__must_check int kstrtos8_from_user(const char *s, size_t count, unsigned int base, s8 *res);
__must_check int kstrtobool_from_user(const char *s, size_t count, bool *res);

// Lenient conversions: read digits from the start of cp and stop at the first character that
// is not one (a leading "-" for the signed forms); *endp, when given, is set to that character.
// There is no error result: overflow wraps, no digits give 0.
unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base);
unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base);
long long simple_strtoll(const char *cp, char **endp, unsigned int base);
long simple_strtol(const char *cp, char **endp, unsigned int base);
// The same looking at no more than max_chars characters.
unsigned long long simple_strntoull(const char *startp, char **endp, unsigned int base,
				    size_t max_chars);
long long simple_strntoll(const char *startp, char **endp, unsigned int base, size_t max_chars);

__END_DECLS

// long is 64 bits wide: the long forms go straight to the 64-bit conversions.
static_assert(sizeof(long) == sizeof(long long));

__must_check static inline int kstrtoul(const char *s, unsigned int base, unsigned long *res)
{
	return kstrtoull(s, base, (unsigned long long *)res);
}

__must_check static inline int kstrtol(const char *s, unsigned int base, long *res)
{
	return kstrtoll(s, base, (long long *)res);
}
