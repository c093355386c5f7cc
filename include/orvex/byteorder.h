// Byte swapping and conversion between the processor's (little-endian) byte order and the
// fixed byte orders of on-disk, on-wire and algorithm-defined data.
#pragma once
#include <orvex/types.h>

static constexpr __always_inline u16 swab16(u16 x) { return __builtin_bswap16(x); }
static constexpr __always_inline u32 swab32(u32 x) { return __builtin_bswap32(x); }
static constexpr __always_inline u64 swab64(u64 x) { return __builtin_bswap64(x); }

static constexpr __always_inline __le16 cpu_to_le16(u16 x) { return x; }
static constexpr __always_inline __le32 cpu_to_le32(u32 x) { return x; }
static constexpr __always_inline __le64 cpu_to_le64(u64 x) { return x; }
static constexpr __always_inline u16 le16_to_cpu(__le16 x) { return x; }
static constexpr __always_inline u32 le32_to_cpu(__le32 x) { return x; }
static constexpr __always_inline u64 le64_to_cpu(__le64 x) { return x; }

static constexpr __always_inline __be16 cpu_to_be16(u16 x) { return swab16(x); }
static constexpr __always_inline __be32 cpu_to_be32(u32 x) { return swab32(x); }
static constexpr __always_inline __be64 cpu_to_be64(u64 x) { return swab64(x); }
static constexpr __always_inline u16 be16_to_cpu(__be16 x) { return swab16(x); }
static constexpr __always_inline u32 be32_to_cpu(__be32 x) { return swab32(x); }
static constexpr __always_inline u64 be64_to_cpu(__be64 x) { return swab64(x); }

// In-place conversion of arrays of 32-bit words.
static inline void cpu_to_le32_array(u32 *buf, unsigned int words)
{
	for (unsigned int i = 0; i < words; i++)
		buf[i] = cpu_to_le32(buf[i]);
}

static inline void le32_to_cpu_array(u32 *buf, unsigned int words)
{
	for (unsigned int i = 0; i < words; i++)
		buf[i] = le32_to_cpu(buf[i]);
}
