// The ChaCha permutation: its key-stream block function and the HChaCha key derivation.
#pragma once
#include <orvex/types.h>

constexpr unsigned int CHACHA_KEY_SIZE = 32;
constexpr unsigned int CHACHA_BLOCK_SIZE = 64;
constexpr unsigned int CHACHA_STATE_WORDS = CHACHA_BLOCK_SIZE / sizeof(u32);
constexpr unsigned int HCHACHA_OUT_WORDS = 8;

// "expand 32-byte k" as four little-endian words: state words 0 to 3.
enum chacha_constants {
	CHACHA_CONSTANT_EXPA = 0x61707865U,
	CHACHA_CONSTANT_ND_3 = 0x3320646eU,
	CHACHA_CONSTANT_2_BY = 0x79622d32U,
	CHACHA_CONSTANT_TE_K = 0x6b206574U,
};

__BEGIN_DECLS

// One 64-byte key-stream block of the 16-word state (constants, key, counter in word 12,
// nonce in words 13 to 15) with 20 or 12 rounds; word 12 is incremented without carry.
void chacha_block_generic(u32 *state, u8 *stream, int nrounds);
// The ChaCha double rounds over x in place (nrounds is 20 or 12).
void chacha_permute(u32 *x, int nrounds);
// The eight HChaCha output words: words 0-3 and 12-15 of the permuted state.
void hchacha_block_generic(const u32 *state, u32 *out, int nrounds);

__END_DECLS
