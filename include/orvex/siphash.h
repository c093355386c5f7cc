// Keyed hashes for short inputs: SipHash-2-4 (64-bit result) and the cheaper half variant
// (SipHash-1-3 on 64-bit words, 32-bit result) for hash-table indexing.
#pragma once
#include <orvex/types.h>

typedef struct {
	u64 key[2];
} siphash_key_t;

typedef struct {
	unsigned long key[2];
} hsiphash_key_t;

constexpr size_t SIPHASH_ALIGNMENT = alignof(u64);
constexpr size_t HSIPHASH_ALIGNMENT = alignof(unsigned long);

// The initialisation constants of the published algorithm ("somepseudorandomlygeneratedbytes").
constexpr u64 SIPHASH_CONST_0 = 0x736f6d6570736575ULL;
constexpr u64 SIPHASH_CONST_1 = 0x646f72616e646f6dULL;
constexpr u64 SIPHASH_CONST_2 = 0x6c7967656e657261ULL;
constexpr u64 SIPHASH_CONST_3 = 0x7465646279746573ULL;

__BEGIN_DECLS

u64 __siphash_unaligned(const void *data, size_t len, const siphash_key_t *key);
u64 siphash_1u64(u64 first, const siphash_key_t *key);
u64 siphash_2u64(u64 first, u64 second, const siphash_key_t *key);
u64 siphash_3u64(u64 first, u64 second, u64 third, const siphash_key_t *key);
u64 siphash_4u64(u64 first, u64 second, u64 third, u64 forth, const siphash_key_t *key);
u64 siphash_1u32(u32 first, const siphash_key_t *key);
u64 siphash_3u32(u32 first, u32 second, u32 third, const siphash_key_t *key);

u32 __hsiphash_unaligned(const void *data, size_t len, const hsiphash_key_t *key);
u32 hsiphash_1u32(u32 first, const hsiphash_key_t *key);
u32 hsiphash_2u32(u32 first, u32 second, const hsiphash_key_t *key);
u32 hsiphash_3u32(u32 first, u32 second, u32 third, const hsiphash_key_t *key);
u32 hsiphash_4u32(u32 first, u32 second, u32 third, u32 forth, const hsiphash_key_t *key);

__END_DECLS

static inline u64 siphash_2u32(u32 first, u32 second, const siphash_key_t *key)
{
	return siphash_1u64((u64)second << 32 | first, key);
}

static inline u64 siphash_4u32(u32 first, u32 second, u32 third, u32 forth, const siphash_key_t *key)
{
	return siphash_2u64((u64)second << 32 | first, (u64)forth << 32 | third, key);
}

// SipHash-2-4 of a byte buffer at any alignment.
static inline u64 siphash(const void *data, size_t len, const siphash_key_t *key)
{
	return __siphash_unaligned(data, len, key);
}

// The half variant of a byte buffer at any alignment.
static inline u32 hsiphash(const void *data, size_t len, const hsiphash_key_t *key)
{
	return __hsiphash_unaligned(data, len, key);
}
