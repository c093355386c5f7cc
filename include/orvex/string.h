// Byte-string and memory primitives.
#pragma once
#include <orvex/types.h>

__BEGIN_DECLS

// Block copy and fill: the architecture's routines (arch/x86/lib). memcpy must not be given
// overlapping buffers; memmove may.
void *memcpy(void *dst, const void *src, size_t len);
void *__memcpy(void *dst, const void *src, size_t len);
void *memmove(void *dst, const void *src, size_t len);
void *__memmove(void *dst, const void *src, size_t len);
void *memset(void *dst, int c, size_t len);
void *__memset(void *dst, int c, size_t len);

// Copies to and fills of device memory.
void memcpy_fromio(void *to, const volatile void *from, size_t n);
void memcpy_toio(volatile void *to, const void *from, size_t n);
void memset_io(volatile void *addr, int val, size_t count);

// Copying and appending; the destination must not overlap the source.
char *strcpy(char *dest, const char *src);
char *stpcpy(char *__restrict__ dest, const char *__restrict__ src);
char *strncpy(char *dest, const char *src, size_t count);
char *strcat(char *dest, const char *src);
char *strncat(char *dest, const char *src, size_t count);
size_t strlcat(char *dest, const char *src, size_t count);
// Bounded copy: the number of bytes copied without the NUL, or -E2BIG when src was cut
// (or count is 0 or above INT_MAX). A non-empty destination is always terminated.
ssize_t sized_strscpy(char *dest, const char *src, size_t count);

// Comparing; bytes compare as unsigned.
int strcmp(const char *cs, const char *ct);
int strncmp(const char *cs, const char *ct, size_t count);
int strcasecmp(const char *s1, const char *s2);
int strncasecmp(const char *s1, const char *s2, size_t len);
int memcmp(const void *cs, const void *ct, size_t count);
int bcmp(const void *a, const void *b, size_t len);

// Measuring and searching strings.
size_t strlen(const char *s);
size_t strnlen(const char *s, size_t count);
char *strchr(const char *s, int c);
char *strchrnul(const char *s, int c);
char *strrchr(const char *s, int c);
char *strnchr(const char *s, size_t count, int c);
char *strnchrnul(const char *s, size_t count, int c);
size_t strspn(const char *s, const char *accept);
size_t strcspn(const char *s, const char *reject);
char *strpbrk(const char *cs, const char *ct);
char *strsep(char **s, const char *ct);
char *strstr(const char *s1, const char *s2);
char *strnstr(const char *s1, const char *s2, size_t len);

// Searching memory.
void *memchr(const void *s, int c, size_t n);
void *memscan(void *addr, int c, size_t size);
void *memchr_inv(const void *start, int c, size_t bytes);

__END_DECLS

#ifdef __cplusplus
// strscpy(dest, src) bounds the copy by the size of the array dest; strscpy(dest, src, count)
// by count.
template <size_t N> static inline ssize_t strscpy(char (&dest)[N], const char *src)
{
	static_assert(N > 0);
	return sized_strscpy(dest, src, N);
}

static inline ssize_t strscpy(char *dest, const char *src, size_t count)
{
	return sized_strscpy(dest, src, count);
}
#endif

// Clears memory in a way the compiler may not drop as a dead store (key material, seeds).
static inline void memzero_explicit(void *s, size_t count)
{
	memset(s, 0, count);
	__asm__ __volatile__("" : : "r"(s) : "memory");
}
