// Byte-string and memory-search primitives.
//
// All bytes compare as unsigned; a search character is an int of which only the low 8 bits
// count. Nothing here allocates, locks or tests pointers for NULL (strsep excepted), so every
// function may run in any context.
#include <orvex/string.h>
#include <orvex/bug.h>
#include <orvex/ctype.h>
#include <orvex/config.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/panic.h>
#include <orvex/printk.h>

namespace {

constexpr u64 ONE_BYTES = 0x0101010101010101ULL;
constexpr u64 HIGH_BYTES = 0x8080808080808080ULL;

// Unaligned 8-byte accesses; x86 does them in hardware.
inline u64 load_word(const void *p)
{
	u64 w;
	__builtin_memcpy(&w, p, sizeof(w));
	return w;
}

inline void store_word(void *p, u64 w)
{
	__builtin_memcpy(p, &w, sizeof(w));
}

// Non-zero exactly when some byte of w is zero; the lowest set bit marks the first zero byte.
inline u64 zero_bytes(u64 w)
{
	return (w - ONE_BYTES) & ~w & HIGH_BYTES;
}

} // namespace

char *strcpy(char *dest, const char *src)
{
	char *tmp = dest;

	while ((*dest++ = *src++) != '\0')
		;
	return tmp;
}

char *stpcpy(char *__restrict__ dest, const char *__restrict__ src)
{
	while ((*dest++ = *src++) != '\0')
		;
	return --dest;
}

char *strncpy(char *dest, const char *src, size_t count)
{
	char *tmp = dest;

	while (count) {
		if ((*tmp = *src) != 0)
			src++;
		tmp++;
		count--;
	}
	return dest;
}

ssize_t sized_strscpy(char *dest, const char *src, size_t count)
{
	size_t max = count;
	size_t res = 0;

	if (count == 0)
		return -E2BIG;
	// A size this large is a caller's arithmetic gone wrong: say so once, with a trace.
	if (WARN_ON_ONCE(count > INT_MAX))
		return -E2BIG;

	// Word reads may run up to 7 bytes past the terminator. From an unaligned source such a
	// read can cross into the next page, which need not be mapped: keep the word loop inside
	// the source's first page and finish byte by byte.
	if ((unsigned long)src & (sizeof(u64) - 1)) {
		size_t limit = PAGE_SIZE - ((unsigned long)src & (PAGE_SIZE - 1));
		if (limit < max)
			max = limit;
	}

	while (max >= sizeof(u64)) {
		u64 c = load_word(src + res);
		u64 z = zero_bytes(c);

		if (z) {
			unsigned int idx = __builtin_ctzll(z) >> 3;
			// Clear the terminator and everything after it within the word.
			store_word(dest + res, c & ((1ULL << (8 * idx)) - 1));
			return res + idx;
		}
		store_word(dest + res, c);
		res += sizeof(u64);
		count -= sizeof(u64);
		max -= sizeof(u64);
	}

	while (count) {
		char c = src[res];

		dest[res] = c;
		if (!c)
			return res;
		res++;
		count--;
	}

	// The source did not fit: cut it and terminate.
	dest[res - 1] = '\0';
	return -E2BIG;
}

char *strcat(char *dest, const char *src)
{
	char *tmp = dest;

	while (*dest)
		dest++;
	while ((*dest++ = *src++) != '\0')
		;
	return tmp;
}

char *strncat(char *dest, const char *src, size_t count)
{
	char *tmp = dest;

	if (count) {
		while (*dest)
			dest++;
		while ((*dest++ = *src++) != 0) {
			if (--count == 0) {
				*dest = '\0';
				break;
			}
		}
	}
	return tmp;
}

size_t strlcat(char *dest, const char *src, size_t count)
{
	size_t dsize = strlen(dest);
	size_t len = strlen(src);
	size_t res = dsize + len;

	// The destination must already be terminated within count: a caller's bug otherwise.
	if (unlikely(dsize >= count))
		panic("strlcat: destination length %zu not below size %zu", dsize, count);

	dest += dsize;
	count -= dsize;
	if (len >= count)
		len = count - 1;
	__builtin_memcpy(dest, src, len);
	dest[len] = '\0';
	return res;
}

int strcmp(const char *cs, const char *ct)
{
	unsigned char c1, c2;

	while (1) {
		c1 = *cs++;
		c2 = *ct++;
		if (c1 != c2)
			return c1 < c2 ? -1 : 1;
		if (!c1)
			break;
	}
	return 0;
}

int strncmp(const char *cs, const char *ct, size_t count)
{
	unsigned char c1, c2;

	while (count) {
		c1 = *cs++;
		c2 = *ct++;
		if (c1 != c2)
			return c1 < c2 ? -1 : 1;
		if (!c1)
			break;
		count--;
	}
	return 0;
}

int strcasecmp(const char *s1, const char *s2)
{
	int c1, c2;

	do {
		c1 = tolower(*s1++);
		c2 = tolower(*s2++);
	} while (c1 == c2 && c1 != 0);
	return c1 - c2;
}

int strncasecmp(const char *s1, const char *s2, size_t len)
{
	unsigned char c1, c2;

	if (!len)
		return 0;

	do {
		c1 = *s1++;
		c2 = *s2++;
		if (!c1 || !c2)
			break;
		if (c1 == c2)
			continue;
		c1 = tolower(c1);
		c2 = tolower(c2);
		if (c1 != c2)
			break;
	} while (--len);
	return (int)c1 - (int)c2;
}

int memcmp(const void *cs, const void *ct, size_t count)
{
	const unsigned char *su1 = (const unsigned char *)cs;
	const unsigned char *su2 = (const unsigned char *)ct;

	while (count >= sizeof(u64)) {
		if (load_word(su1) != load_word(su2))
			break;
		su1 += sizeof(u64);
		su2 += sizeof(u64);
		count -= sizeof(u64);
	}
	for (; count > 0; ++su1, ++su2, count--) {
		int res = *su1 - *su2;

		if (res)
			return res;
	}
	return 0;
}

int bcmp(const void *a, const void *b, size_t len)
{
	return memcmp(a, b, len);
}

size_t strlen(const char *s)
{
	const char *sc;

	for (sc = s; *sc != '\0'; ++sc)
		;
	return sc - s;
}

size_t strnlen(const char *s, size_t count)
{
	const char *sc;

	for (sc = s; count-- && *sc != '\0'; ++sc)
		;
	return sc - s;
}

char *strchr(const char *s, int c)
{
	for (; *s != (char)c; ++s)
		if (*s == '\0')
			return NULL;
	return (char *)s;
}

char *strchrnul(const char *s, int c)
{
	while (*s && *s != (char)c)
		s++;
	return (char *)s;
}

char *strrchr(const char *s, int c)
{
	const char *last = NULL;

	do {
		if (*s == (char)c)
			last = s;
	} while (*s++);
	return (char *)last;
}

char *strnchr(const char *s, size_t count, int c)
{
	while (count--) {
		if (*s == (char)c)
			return (char *)s;
		if (*s++ == '\0')
			break;
	}
	return NULL;
}

char *strnchrnul(const char *s, size_t count, int c)
{
	while (count-- && *s && *s != (char)c)
		s++;
	return (char *)s;
}

size_t strspn(const char *s, const char *accept)
{
	const char *p;

	for (p = s; *p != '\0'; ++p) {
		if (!strchr(accept, *p))
			break;
	}
	return p - s;
}

size_t strcspn(const char *s, const char *reject)
{
	const char *p;

	for (p = s; *p != '\0'; ++p) {
		if (strchr(reject, *p))
			break;
	}
	return p - s;
}

char *strpbrk(const char *cs, const char *ct)
{
	for (const char *sc1 = cs; *sc1 != '\0'; ++sc1) {
		for (const char *sc2 = ct; *sc2 != '\0'; ++sc2) {
			if (*sc1 == *sc2)
				return (char *)sc1;
		}
	}
	return NULL;
}

char *strsep(char **s, const char *ct)
{
	char *sbegin = *s;
	char *end;

	if (sbegin == NULL)
		return NULL;

	end = strpbrk(sbegin, ct);
	if (end)
		*end++ = '\0';
	*s = end;
	return sbegin;
}

char *strstr(const char *s1, const char *s2)
{
	size_t l1, l2;

	l2 = strlen(s2);
	if (!l2)
		return (char *)s1;
	l1 = strlen(s1);
	while (l1 >= l2) {
		l1--;
		if (!memcmp(s1, s2, l2))
			return (char *)s1;
		s1++;
	}
	return NULL;
}

char *strnstr(const char *s1, const char *s2, size_t len)
{
	size_t l2;

	l2 = strlen(s2);
	if (!l2)
		return (char *)s1;
	while (len >= l2) {
		len--;
		if (!memcmp(s1, s2, l2))
			return (char *)s1;
		s1++;
	}
	return NULL;
}

void *memchr(const void *s, int c, size_t n)
{
	const unsigned char *p = (const unsigned char *)s;

	while (n-- != 0) {
		if ((unsigned char)c == *p++)
			return (void *)(p - 1);
	}
	return NULL;
}

void *memscan(void *addr, int c, size_t size)
{
	unsigned char *p = (unsigned char *)addr;

	while (size) {
		if (*p == (unsigned char)c)
			return (void *)p;
		p++;
		size--;
	}
	return (void *)p;
}

namespace {

const u8 *check_bytes8(const u8 *start, u8 value, unsigned int bytes)
{
	while (bytes) {
		if (*start != value)
			return start;
		start++;
		bytes--;
	}
	return NULL;
}

} // namespace

void *memchr_inv(const void *start, int c, size_t bytes)
{
	const u8 *p = (const u8 *)start;
	u8 value = c;
	u64 value64;
	size_t words;
	unsigned int prefix;

	if (bytes <= 16)
		return (void *)check_bytes8(p, value, bytes);

	value64 = value * ONE_BYTES;

	prefix = (unsigned long)p % 8;
	if (prefix) {
		const u8 *r;

		prefix = 8 - prefix;
		r = check_bytes8(p, value, prefix);
		if (r)
			return (void *)r;
		p += prefix;
		bytes -= prefix;
	}

	words = bytes / 8;
	while (words) {
		if (*(const u64 *)p != value64)
			return (void *)check_bytes8(p, value, 8);
		p += 8;
		words--;
	}

	return (void *)check_bytes8(p, value, bytes % 8);
}
