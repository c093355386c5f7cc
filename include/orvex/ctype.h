// Character classes of ASCII and ISO-8859-1 bytes, from one 256-entry table.
#pragma once
#include <orvex/types.h>

// Class bits of _ctype[].
constexpr unsigned char _U = 0x01;  // upper case
constexpr unsigned char _L = 0x02;  // lower case
constexpr unsigned char _D = 0x04;  // digit
constexpr unsigned char _C = 0x08;  // control
constexpr unsigned char _P = 0x10;  // punctuation
constexpr unsigned char _S = 0x20;  // white space
constexpr unsigned char _X = 0x40;  // hexadecimal letter
constexpr unsigned char _SP = 0x80; // hard space (0x20, 0xA0)

__BEGIN_DECLS
extern const unsigned char _ctype[256];
__END_DECLS

static inline unsigned char __ismask(int c)
{
	return _ctype[(unsigned char)c];
}

static inline bool isalnum(int c) { return __ismask(c) & (_U | _L | _D); }
static inline bool isalpha(int c) { return __ismask(c) & (_U | _L); }
static inline bool iscntrl(int c) { return __ismask(c) & _C; }
static inline bool isgraph(int c) { return __ismask(c) & (_P | _U | _L | _D); }
static inline bool islower(int c) { return __ismask(c) & _L; }
static inline bool isprint(int c) { return __ismask(c) & (_P | _U | _L | _D | _SP); }
static inline bool ispunct(int c) { return __ismask(c) & _P; }
static inline bool isspace(int c) { return __ismask(c) & _S; }
static inline bool isupper(int c) { return __ismask(c) & _U; }
static inline bool isxdigit(int c) { return __ismask(c) & (_D | _X); }
// Digits are tested directly: only '0' to '9' carry the digit class.
static inline bool isdigit(int c) { return (unsigned)(c - '0') < 10; }
static inline bool isodigit(int c) { return (unsigned)(c - '0') < 8; }
static inline bool isascii(int c) { return (unsigned char)c <= 0x7f; }
static inline int toascii(int c) { return (unsigned char)c & 0x7f; }

// Case conversion through the class table: ISO-8859-1 letters fold as well as ASCII ones.
static inline unsigned char __tolower(unsigned char c)
{
	if (isupper(c))
		c += 'a' - 'A';
	return c;
}

// The inverse of __tolower: a lower-case letter whose capital exists (not 0xDF, 0xFF).
static inline unsigned char __toupper(unsigned char c)
{
	if (islower(c) && isupper(c - ('a' - 'A')))
		c -= 'a' - 'A';
	return c;
}

static inline int tolower(int c) { return __tolower((unsigned char)c); }
static inline int toupper(int c) { return __toupper((unsigned char)c); }

// Fast lower-casing of an ASCII letter or digit; other bytes come out changed.
static inline char _tolower(const char c) { return c | 0x20; }
