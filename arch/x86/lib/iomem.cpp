// Copies to and fills of device memory.
//
// The device side is accessed at its natural alignment: single byte and 2-byte moves bring
// the device address to a 4-byte boundary, REP MOVSD moves the 4-byte words and single moves
// finish the rest, so no device access straddles a 4-byte boundary.
#include <orvex/string.h>

namespace {

inline void movs_dwords(void *to, const volatile void *from, size_t count)
{
	__asm__ __volatile__("rep movsl"
			     : "+D"(to), "+S"(from), "+c"(count)
			     :
			     : "memory");
}

} // namespace

void memcpy_fromio(void *to, const volatile void *from, size_t n)
{
	unsigned char *dst = (unsigned char *)to;
	const volatile unsigned char *src = (const volatile unsigned char *)from;

	if (!n)
		return;

	if ((unsigned long)src & 1) {
		*dst = *src;
		dst++;
		src++;
		n--;
	}
	if (n >= 2 && ((unsigned long)src & 2)) {
		u16 v = *(const volatile u16 *)src;

		__builtin_memcpy(dst, &v, 2);
		dst += 2;
		src += 2;
		n -= 2;
	}
	movs_dwords(dst, src, n / 4);
	dst += n & ~3UL;
	src += n & ~3UL;
	if (n & 2) {
		u16 v = *(const volatile u16 *)src;

		__builtin_memcpy(dst, &v, 2);
		dst += 2;
		src += 2;
	}
	if (n & 1)
		*dst = *src;
}

void memcpy_toio(volatile void *to, const void *from, size_t n)
{
	volatile unsigned char *dst = (volatile unsigned char *)to;
	const unsigned char *src = (const unsigned char *)from;

	if (!n)
		return;

	if ((unsigned long)dst & 1) {
		*dst = *src;
		dst++;
		src++;
		n--;
	}
	if (n >= 2 && ((unsigned long)dst & 2)) {
		u16 v;

		__builtin_memcpy(&v, src, 2);
		*(volatile u16 *)dst = v;
		dst += 2;
		src += 2;
		n -= 2;
	}
	movs_dwords((void *)dst, src, n / 4);
	dst += n & ~3UL;
	src += n & ~3UL;
	if (n & 2) {
		u16 v;

		__builtin_memcpy(&v, src, 2);
		*(volatile u16 *)dst = v;
		dst += 2;
		src += 2;
	}
	if (n & 1)
		*dst = *src;
}

void memset_io(volatile void *addr, int val, size_t count)
{
	memset((void *)addr, val, count);
}
