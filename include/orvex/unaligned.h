// Loads and stores at any address, in a fixed byte order. The processor allows unaligned
// access; going through a byte copy keeps the compiler from assuming alignment.
#pragma once
#include <orvex/byteorder.h>
#include <orvex/types.h>

#ifdef __cplusplus
template <typename T> static __always_inline T get_unaligned(const void *p)
{
	T v;
	__builtin_memcpy(&v, p, sizeof(v));
	return v;
}

template <typename T> static __always_inline void put_unaligned(T v, void *p)
{
	__builtin_memcpy(p, &v, sizeof(v));
}
#endif

static __always_inline u16 get_unaligned_le16(const void *p) { return le16_to_cpu(get_unaligned<u16>(p)); }
static __always_inline u32 get_unaligned_le32(const void *p) { return le32_to_cpu(get_unaligned<u32>(p)); }
static __always_inline u64 get_unaligned_le64(const void *p) { return le64_to_cpu(get_unaligned<u64>(p)); }
static __always_inline u16 get_unaligned_be16(const void *p) { return be16_to_cpu(get_unaligned<u16>(p)); }
static __always_inline u32 get_unaligned_be32(const void *p) { return be32_to_cpu(get_unaligned<u32>(p)); }
static __always_inline u64 get_unaligned_be64(const void *p) { return be64_to_cpu(get_unaligned<u64>(p)); }

static __always_inline void put_unaligned_le16(u16 v, void *p) { put_unaligned<u16>(cpu_to_le16(v), p); }
static __always_inline void put_unaligned_le32(u32 v, void *p) { put_unaligned<u32>(cpu_to_le32(v), p); }
static __always_inline void put_unaligned_le64(u64 v, void *p) { put_unaligned<u64>(cpu_to_le64(v), p); }
static __always_inline void put_unaligned_be16(u16 v, void *p) { put_unaligned<u16>(cpu_to_be16(v), p); }
static __always_inline void put_unaligned_be32(u32 v, void *p) { put_unaligned<u32>(cpu_to_be32(v), p); }
static __always_inline void put_unaligned_be64(u64 v, void *p) { put_unaligned<u64>(cpu_to_be64(v), p); }
