// Known-answer vectors for the crypto and checksum tests, generated at build time by
// tools/gen_crypto_vectors.py from implementations outside this tree (the host's openssl,
// Python's hashlib and zlib, and cksum). Messages are slices of kat_data, a fixed
// pseudo-random pool, at varying offsets so that buffers start at every alignment.
#pragma once
#include <orvex/types.h>

constexpr size_t KAT_DATA_SIZE = 1024;
extern const u8 kat_data[KAT_DATA_SIZE];

// SHA-1, SHA-224, SHA-256 and BLAKE2s-256 (unkeyed) of one message.
struct kat_hash_vec {
	const u8 *msg;
	u16 len;
	u8 sha1[20];
	u8 sha224[28];
	u8 sha256[32];
	u8 blake2s[32];
};

// Keyed BLAKE2s with a digest of outlen bytes.
struct kat_blake2s_keyed_vec {
	const u8 *msg;
	u16 len;
	u8 keylen;
	u8 outlen;
	u8 key[32];
	u8 digest[32];
};

// SipHash-2-4 and SipHash-1-3 (whose low 32 bits are the half variant) under a 16-byte key.
struct kat_siphash_vec {
	const u8 *msg;
	u16 len;
	u8 key[16];
	u64 siphash24;
	u64 siphash13;
};

// Two ChaCha20 blocks from a key, a 32-bit block counter and a 96-bit nonce, and the
// HChaCha20 output of the same state.
struct kat_chacha_vec {
	u8 key[32];
	u32 counter;
	u8 nonce[12];
	u8 stream[128];
	u32 hchacha[8];
};

// Four AES blocks under one key (ECB).
struct kat_aes_ecb_vec {
	u8 key[32];
	u8 keylen;
	u8 pt[64];
	u8 ct[64];
};

// AES-CFB-128 over len bytes.
struct kat_aes_cfb_vec {
	u8 key[32];
	u8 keylen;
	u8 iv[16];
	const u8 *pt;
	const u8 *ct;
	u16 len;
};

// Four DES (8-byte key) or triple-DES (24-byte key) blocks (ECB).
struct kat_des_vec {
	u8 key[24];
	u8 pt[32];
	u8 ct[32];
};

// CRCs of one buffer from the given running values, without inversion; cksum is the POSIX
// checksum of the buffer (CRC-32 in normal order over the data and its length, inverted).
struct kat_crc_vec {
	const u8 *data;
	u16 len;
	u32 seed;
	u32 crc32_le;
	u32 crc32_be;
	u32 crc32c;
	u16 seed16;
	u16 crc16;
	u32 cksum;
};

extern const struct kat_hash_vec kat_hash_vecs[];
extern const unsigned int kat_hash_count;
extern const struct kat_blake2s_keyed_vec kat_blake2s_keyed_vecs[];
extern const unsigned int kat_blake2s_keyed_count;
extern const struct kat_siphash_vec kat_siphash_vecs[];
extern const unsigned int kat_siphash_count;
extern const struct kat_chacha_vec kat_chacha_vecs[];
extern const unsigned int kat_chacha_count;
extern const struct kat_aes_ecb_vec kat_aes_ecb_vecs[];
extern const unsigned int kat_aes_ecb_count;
extern const struct kat_aes_cfb_vec kat_aes_cfb_vecs[];
extern const unsigned int kat_aes_cfb_count;
extern const struct kat_des_vec kat_des_vecs[];
extern const unsigned int kat_des_count;
extern const struct kat_des_vec kat_des3_vecs[];
extern const unsigned int kat_des3_count;
extern const struct kat_crc_vec kat_crc_vecs[];
extern const unsigned int kat_crc_count;
