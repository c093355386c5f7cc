// Device numbers as user space encodes them: the "new" 32-bit form (major in bits 8 to 19,
// minor in bits 0 to 7 and 20 to 31) and the "old" 16-bit one; the kernel's own form keeps
// the major in the top 12 bits and the minor in the low 20.
#pragma once
#include <orvex/types.h>

static inline constexpr u32 new_encode_dev(dev_t dev)
{
	u32 major = (u32)dev >> 20, minor = (u32)dev & 0xfffff;
	return (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12);
}

static inline constexpr dev_t new_decode_dev(u32 dev)
{
	u32 major = (dev & 0xfff00) >> 8;
	u32 minor = (dev & 0xff) | ((dev >> 12) & 0xfff00);
	return (dev_t)((major << 20) | minor);
}

static inline constexpr u16 old_encode_dev(dev_t dev)
{
	return (u16)((((u32)dev >> 20) << 8) | ((u32)dev & 0xfffff));
}

static_assert(new_encode_dev((dev_t)((1u << 20) | 3)) == 0x103);
static_assert(new_decode_dev(0x12345) == (dev_t)((0x123u << 20) | 0x45));
