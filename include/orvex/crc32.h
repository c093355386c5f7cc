// CRC-32 in the reflected (little-endian) and normal (big-endian) bit orders. Every function
// takes the running value and returns the new one with no inversion on entry or exit.
#pragma once
#include <orvex/types.h>

__BEGIN_DECLS

u32 crc32_le(u32 crc, const u8 *p, size_t len);
u32 crc32_le_base(u32 crc, const u8 *p, size_t len);
u32 crc32_be(u32 crc, const u8 *p, size_t len);
u32 crc32_be_base(u32 crc, const u8 *p, size_t len);
// What crc32_le would return for len zero bytes from crc, computed without data.
u32 crc32_le_shift(u32 crc, size_t len);

extern const u32 crc32table_le[8][256];
extern const u32 crc32table_be[8][256];

__END_DECLS

// Combines the CRCs of two buffers A and B (crc2 computed from 0) into that of A then B.
static inline u32 crc32_le_combine(u32 crc1, u32 crc2, size_t len2)
{
	return crc32_le_shift(crc1, len2) ^ crc2;
}

#define crc32(seed, data, length) crc32_le(seed, (const u8 *)(data), length)
