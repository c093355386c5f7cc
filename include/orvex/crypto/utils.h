// Byte-string helpers shared by cryptographic code: constant-time comparison, XOR of two
// strings into a third, and big-endian counter increment.
#pragma once
#include <orvex/types.h>

__BEGIN_DECLS

// 0 when the size bytes at a and b are equal, non-zero otherwise; the running time depends
// on size only.
unsigned long __crypto_memneq(const void *a, const void *b, size_t size);
// dst = src1 ^ src2 over len bytes; dst may be either source. Any alignment.
void __crypto_xor(u8 *dst, const u8 *src1, const u8 *src2, unsigned int len);
// Adds one to the size-byte big-endian number at a, wrapping to zero.
void crypto_inc(u8 *a, unsigned int size);

__END_DECLS

// Constant-time inequality of two byte strings (non-zero when they differ).
static inline int crypto_memneq(const void *a, const void *b, size_t size)
{
	return __crypto_memneq(a, b, size) != 0UL ? 1 : 0;
}

// dst ^= src over size bytes.
static inline void crypto_xor(u8 *dst, const u8 *src, unsigned int size)
{
	__crypto_xor(dst, dst, src, size);
}

// dst = src1 ^ src2 over size bytes.
static inline void crypto_xor_cpy(u8 *dst, const u8 *src1, const u8 *src2, unsigned int size)
{
	__crypto_xor(dst, src1, src2, size);
}
