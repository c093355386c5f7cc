// SipHash-2-4 and its half variant (SipHash-1-3 on 64-bit words, truncated to 32 bits).
// Both read the message as little-endian 64-bit words; the final word carries the total
// length in its top byte and the 0 to 7 trailing bytes below it.
#include <orvex/rotate.h>
#include <orvex/siphash.h>
#include <orvex/unaligned.h>

namespace {

struct sip_state {
	u64 v0, v1, v2, v3;
};

__always_inline void sipround(sip_state &s)
{
	s.v0 += s.v1;
	s.v1 = rol64(s.v1, 13);
	s.v1 ^= s.v0;
	s.v0 = rol64(s.v0, 32);
	s.v2 += s.v3;
	s.v3 = rol64(s.v3, 16);
	s.v3 ^= s.v2;
	s.v0 += s.v3;
	s.v3 = rol64(s.v3, 21);
	s.v3 ^= s.v0;
	s.v2 += s.v1;
	s.v1 = rol64(s.v1, 17);
	s.v1 ^= s.v2;
	s.v2 = rol64(s.v2, 32);
}

// C compression rounds per message word, D finalisation rounds.
template <int C, int D> struct sip {
	sip_state s;

	__always_inline sip(u64 k0, u64 k1)
		: s{ k0 ^ SIPHASH_CONST_0, k1 ^ SIPHASH_CONST_1, k0 ^ SIPHASH_CONST_2,
		     k1 ^ SIPHASH_CONST_3 }
	{
	}

	__always_inline void absorb(u64 m)
	{
		s.v3 ^= m;
		for (int i = 0; i < C; i++)
			sipround(s);
		s.v0 ^= m;
	}

	__always_inline u64 finish(u64 b)
	{
		absorb(b);
		s.v2 ^= 0xff;
		for (int i = 0; i < D; i++)
			sipround(s);
		return (s.v0 ^ s.v1) ^ (s.v2 ^ s.v3);
	}
};

// The 0 to 7 bytes after the last whole word, as a little-endian value. Only bytes inside
// the buffer are read.
__always_inline u64 tail_bytes(const u8 *p, size_t left)
{
	u64 b = 0;

	switch (left) {
	case 7:
		b |= (u64)p[6] << 48;
		[[fallthrough]];
	case 6:
		b |= (u64)p[5] << 40;
		[[fallthrough]];
	case 5:
		b |= (u64)p[4] << 32;
		[[fallthrough]];
	case 4:
		return b | get_unaligned_le32(p);
	case 3:
		b |= (u64)p[2] << 16;
		[[fallthrough]];
	case 2:
		return b | get_unaligned_le16(p);
	case 1:
		return (u64)p[0];
	}
	return 0;
}

template <int C, int D> __always_inline u64 sip_buffer(const void *data, size_t len, u64 k0, u64 k1)
{
	const u8 *p = (const u8 *)data;
	const u8 *end = p + (len - len % sizeof(u64));
	sip<C, D> h(k0, k1);

	for (; p != end; p += sizeof(u64))
		h.absorb(get_unaligned_le64(p));
	return h.finish(((u64)len << 56) | tail_bytes(p, len % sizeof(u64)));
}

} // namespace

extern "C" {

u64 __siphash_unaligned(const void *data, size_t len, const siphash_key_t *key)
{
	return sip_buffer<2, 4>(data, len, key->key[0], key->key[1]);
}

u64 siphash_1u64(u64 first, const siphash_key_t *key)
{
	sip<2, 4> h(key->key[0], key->key[1]);

	h.absorb(first);
	return h.finish(8ULL << 56);
}

u64 siphash_2u64(u64 first, u64 second, const siphash_key_t *key)
{
	sip<2, 4> h(key->key[0], key->key[1]);

	h.absorb(first);
	h.absorb(second);
	return h.finish(16ULL << 56);
}

u64 siphash_3u64(u64 first, u64 second, u64 third, const siphash_key_t *key)
{
	sip<2, 4> h(key->key[0], key->key[1]);

	h.absorb(first);
	h.absorb(second);
	h.absorb(third);
	return h.finish(24ULL << 56);
}

u64 siphash_4u64(u64 first, u64 second, u64 third, u64 forth, const siphash_key_t *key)
{
	sip<2, 4> h(key->key[0], key->key[1]);

	h.absorb(first);
	h.absorb(second);
	h.absorb(third);
	h.absorb(forth);
	return h.finish(32ULL << 56);
}

u64 siphash_1u32(u32 first, const siphash_key_t *key)
{
	sip<2, 4> h(key->key[0], key->key[1]);

	return h.finish((4ULL << 56) | first);
}

u64 siphash_3u32(u32 first, u32 second, u32 third, const siphash_key_t *key)
{
	sip<2, 4> h(key->key[0], key->key[1]);

	h.absorb((u64)second << 32 | first);
	return h.finish((12ULL << 56) | third);
}

u32 __hsiphash_unaligned(const void *data, size_t len, const hsiphash_key_t *key)
{
	return (u32)sip_buffer<1, 3>(data, len, key->key[0], key->key[1]);
}

u32 hsiphash_1u32(u32 first, const hsiphash_key_t *key)
{
	sip<1, 3> h(key->key[0], key->key[1]);

	return (u32)h.finish((4ULL << 56) | first);
}

u32 hsiphash_2u32(u32 first, u32 second, const hsiphash_key_t *key)
{
	sip<1, 3> h(key->key[0], key->key[1]);

	h.absorb((u64)second << 32 | first);
	return (u32)h.finish(8ULL << 56);
}

u32 hsiphash_3u32(u32 first, u32 second, u32 third, const hsiphash_key_t *key)
{
	sip<1, 3> h(key->key[0], key->key[1]);

	h.absorb((u64)second << 32 | first);
	return (u32)h.finish((12ULL << 56) | third);
}

u32 hsiphash_4u32(u32 first, u32 second, u32 third, u32 forth, const hsiphash_key_t *key)
{
	sip<1, 3> h(key->key[0], key->key[1]);

	h.absorb((u64)second << 32 | first);
	h.absorb((u64)forth << 32 | third);
	return (u32)h.finish(16ULL << 56);
}

} // extern "C"
