// The AES block cipher (FIPS 197) in library form, and CFB-128 on top of it.
#pragma once
#include <orvex/types.h>

constexpr unsigned int AES_MIN_KEY_SIZE = 16;
constexpr unsigned int AES_MAX_KEY_SIZE = 32;
constexpr unsigned int AES_KEYSIZE_128 = 16;
constexpr unsigned int AES_KEYSIZE_192 = 24;
constexpr unsigned int AES_KEYSIZE_256 = 32;
constexpr unsigned int AES_BLOCK_SIZE = 16;
constexpr unsigned int AES_MAX_KEYLENGTH = 15 * 16;
constexpr unsigned int AES_MAX_KEYLENGTH_U32 = AES_MAX_KEYLENGTH / sizeof(u32);

// Round keys hold four bytes of a column per word, little-endian: byte 0 of a block is
// the low byte of word 0.
struct crypto_aes_ctx {
	u32 key_enc[AES_MAX_KEYLENGTH_U32];
	u32 key_dec[AES_MAX_KEYLENGTH_U32];
	u32 key_length;
	u8 __fips_canister_padding[8];
};
static_assert(__builtin_offsetof(struct crypto_aes_ctx, key_dec) == 240);
static_assert(__builtin_offsetof(struct crypto_aes_ctx, key_length) == 480);
static_assert(sizeof(struct crypto_aes_ctx) == 492);

__BEGIN_DECLS

extern const u8 crypto_aes_sbox[256];
extern const u8 crypto_aes_inv_sbox[256];

// 0, or -EINVAL (context untouched) unless key_len is 16, 24 or 32.
int aes_expandkey(struct crypto_aes_ctx *ctx, const u8 *in_key, unsigned int key_len);
// One 16-byte block; in and out may be unaligned and may be the same buffer.
void aes_encrypt(const struct crypto_aes_ctx *ctx, u8 *out, const u8 *in);
void aes_decrypt(const struct crypto_aes_ctx *ctx, u8 *out, const u8 *in);

// CFB-128 over len bytes (nothing for len <= 0) from the 16-byte iv; a final partial block
// is allowed and dst may equal src.
void aescfb_encrypt(const struct crypto_aes_ctx *ctx, u8 *dst, const u8 *src, int len,
		    const u8 iv[AES_BLOCK_SIZE]);
void aescfb_decrypt(const struct crypto_aes_ctx *ctx, u8 *dst, const u8 *src, int len,
		    const u8 iv[AES_BLOCK_SIZE]);

int libaescfb_init(void);
void libaescfb_exit(void);

__END_DECLS
