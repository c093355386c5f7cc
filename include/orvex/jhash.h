// The lookup3 hash of 32-bit words with an initial value.
#pragma once
#include <orvex/types.h>

constexpr u32 JHASH_INITVAL = 0xdeadbeef;

static inline u32 jhash_rol32(u32 word, unsigned int shift)
{
	return (word << shift) | (word >> (32 - shift));
}

#define __jhash_mix(a, b, c)                                                                   \
	{                                                                                      \
		a -= c; a ^= jhash_rol32(c, 4);  c += b;                                       \
		b -= a; b ^= jhash_rol32(a, 6);  a += c;                                       \
		c -= b; c ^= jhash_rol32(b, 8);  b += a;                                       \
		a -= c; a ^= jhash_rol32(c, 16); c += b;                                       \
		b -= a; b ^= jhash_rol32(a, 19); a += c;                                       \
		c -= b; c ^= jhash_rol32(b, 4);  b += a;                                       \
	}

#define __jhash_final(a, b, c)                                                                 \
	{                                                                                      \
		c ^= b; c -= jhash_rol32(b, 14);                                               \
		a ^= c; a -= jhash_rol32(c, 11);                                               \
		b ^= a; b -= jhash_rol32(a, 25);                                               \
		c ^= b; c -= jhash_rol32(b, 16);                                               \
		a ^= c; a -= jhash_rol32(c, 4);                                                \
		b ^= a; b -= jhash_rol32(a, 14);                                               \
		c ^= b; c -= jhash_rol32(b, 24);                                               \
	}

// `length` words from k.
static inline u32 jhash2(const u32 *k, u32 length, u32 initval)
{
	u32 a, b, c;

	a = b = c = JHASH_INITVAL + (length << 2) + initval;
	while (length > 3) {
		a += k[0];
		b += k[1];
		c += k[2];
		__jhash_mix(a, b, c);
		length -= 3;
		k += 3;
	}
	switch (length) {
	case 3:
		c += k[2];
		[[fallthrough]];
	case 2:
		b += k[1];
		[[fallthrough]];
	case 1:
		a += k[0];
		__jhash_final(a, b, c);
		break;
	case 0:
		break;
	}
	return c;
}
