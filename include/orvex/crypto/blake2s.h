// The BLAKE2s hash (keyed or not, digests of 1 to 32 bytes) on caller-owned state.
#pragma once
#include <orvex/string.h>
#include <orvex/types.h>

enum blake2s_lengths {
	BLAKE2S_BLOCK_SIZE = 64,
	BLAKE2S_HASH_SIZE = 32,
	BLAKE2S_KEY_SIZE = 32,

	BLAKE2S_128_HASH_SIZE = 16,
	BLAKE2S_160_HASH_SIZE = 20,
	BLAKE2S_224_HASH_SIZE = 28,
	BLAKE2S_256_HASH_SIZE = 32,
};

struct blake2s_state {
	u32 h[8];
	u32 t[2]; // bytes compressed so far, low word first
	u32 f[2]; // finalisation flags; only f[0] is set
	u8 buf[BLAKE2S_BLOCK_SIZE];
	unsigned int buflen;
	unsigned int outlen;
};
static_assert(sizeof(struct blake2s_state) == 120);
static_assert(__builtin_offsetof(struct blake2s_state, buf) == 48);

enum blake2s_iv {
	BLAKE2S_IV0 = 0x6A09E667UL,
	BLAKE2S_IV1 = 0xBB67AE85UL,
	BLAKE2S_IV2 = 0x3C6EF372UL,
	BLAKE2S_IV3 = 0xA54FF53AUL,
	BLAKE2S_IV4 = 0x510E527FUL,
	BLAKE2S_IV5 = 0x9B05688CUL,
	BLAKE2S_IV6 = 0x1F83D9ABUL,
	BLAKE2S_IV7 = 0x5BE0CD19UL,
};

__BEGIN_DECLS

void blake2s_update(struct blake2s_state *state, const u8 *in, size_t inlen);
void blake2s_final(struct blake2s_state *state, u8 *out);
// The portable compression of nblocks 64-byte blocks, adding inc to the byte counter per
// block; blake2s_compress is the platform's choice with the same contract.
void blake2s_compress_generic(struct blake2s_state *state, const u8 *block, size_t nblocks,
			      const u32 inc);
void blake2s_compress(struct blake2s_state *state, const u8 *block, size_t nblocks, const u32 inc);
bool blake2s_selftest(void);

// The ten message permutations of the standard.
extern const u8 blake2s_sigma[10][16];

__END_DECLS

static inline void __blake2s_init(struct blake2s_state *state, size_t outlen, const void *key,
				  size_t keylen)
{
	state->h[0] = BLAKE2S_IV0 ^ (0x01010000 | (u32)keylen << 8 | (u32)outlen);
	state->h[1] = BLAKE2S_IV1;
	state->h[2] = BLAKE2S_IV2;
	state->h[3] = BLAKE2S_IV3;
	state->h[4] = BLAKE2S_IV4;
	state->h[5] = BLAKE2S_IV5;
	state->h[6] = BLAKE2S_IV6;
	state->h[7] = BLAKE2S_IV7;
	state->t[0] = 0;
	state->t[1] = 0;
	state->f[0] = 0;
	state->f[1] = 0;
	state->buflen = 0;
	state->outlen = (unsigned int)outlen;
	if (keylen) {
		// The key, zero-padded to a whole block, is the first block compressed.
		memcpy(state->buf, key, keylen);
		memset(&state->buf[keylen], 0, BLAKE2S_BLOCK_SIZE - keylen);
		state->buflen = BLAKE2S_BLOCK_SIZE;
	}
}

// Unkeyed start for a digest of outlen (1 to 32) bytes.
static inline void blake2s_init(struct blake2s_state *state, const size_t outlen)
{
	__blake2s_init(state, outlen, NULL, 0);
}

// Keyed start: a key of 1 to 32 bytes.
static inline void blake2s_init_key(struct blake2s_state *state, const size_t outlen,
				    const void *key, const size_t keylen)
{
	__blake2s_init(state, outlen, key, keylen);
}

// One-shot digest: keyed when keylen > 0.
static inline void blake2s(u8 *out, const u8 *in, const u8 *key, const size_t outlen,
			   const size_t inlen, const size_t keylen)
{
	struct blake2s_state state;

	__blake2s_init(&state, outlen, key, keylen);
	blake2s_update(&state, in, inlen);
	blake2s_final(&state, out);
}
