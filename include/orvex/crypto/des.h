// DES (FIPS 46-3) and three-key triple DES (encrypt, decrypt, encrypt) on caller-owned key
// schedules, with the checks that refuse weak and degenerate keys.
#pragma once
#include <orvex/types.h>

constexpr unsigned int DES_KEY_SIZE = 8;
constexpr unsigned int DES_EXPKEY_WORDS = 32;
constexpr unsigned int DES_BLOCK_SIZE = 8;
constexpr unsigned int DES3_EDE_KEY_SIZE = 3 * DES_KEY_SIZE;
constexpr unsigned int DES3_EDE_EXPKEY_WORDS = 3 * DES_EXPKEY_WORDS;
constexpr unsigned int DES3_EDE_BLOCK_SIZE = DES_BLOCK_SIZE;

struct des_ctx {
	u32 expkey[DES_EXPKEY_WORDS];
};

struct des3_ede_ctx {
	u32 expkey[DES3_EDE_EXPKEY_WORDS];
};

__BEGIN_DECLS

// -EINVAL unless keylen is 8; -ENOKEY for a weak or semi-weak key (the schedule is built
// all the same); 0 otherwise.
int des_expand_key(struct des_ctx *ctx, const u8 *key, unsigned int keylen);
void des_encrypt(const struct des_ctx *ctx, u8 *dst, const u8 *src);
void des_decrypt(const struct des_ctx *ctx, u8 *dst, const u8 *src);

// -EINVAL unless keylen is 24, or for a degenerate key in FIPS mode (nothing built);
// -ENOKEY for a degenerate key otherwise (schedules built); 0 for a good key.
int des3_ede_expand_key(struct des3_ede_ctx *ctx, const u8 *key, unsigned int keylen);
void des3_ede_encrypt(const struct des3_ede_ctx *dctx, u8 *dst, const u8 *src);
void des3_ede_decrypt(const struct des3_ede_ctx *dctx, u8 *dst, const u8 *src);

// The encryption-order schedule of one key; 0 exactly for a weak or semi-weak key.
unsigned long des_ekey(u32 *pe, const u8 *k);
// The schedule of one key in decryption order.
void dkey(u32 *pe, const u8 *k);

__END_DECLS
