// BLAKE2s: buffering, finishing and the start-up self-test. The compression itself is
// blake2s_compress (the platform's choice) over blake2s_compress_generic.
#include <orvex/bug.h>
#include <orvex/crypto/blake2s.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/printk.h>
#include <orvex/string.h>
#include <orvex/unaligned.h>

// Temporary: the random generator's interface, until it has a header of its own.
extern "C" void get_random_bytes(void *buf, size_t len);

// Expected digests of the self-test's 256 vectors, generated at build time with a reference
// BLAKE2s (the first outlen bytes of each entry are significant).
extern const u8 blake2s_selftest_digests[256][BLAKE2S_HASH_SIZE];

namespace {

// Copies into the block buffer never run past its end; an overflow would be a bug in the
// length arithmetic, reported once and cut.
__always_inline void buf_copy(struct blake2s_state *state, unsigned int at, const u8 *in,
			      size_t len)
{
	if (WARN_ON_ONCE(at > BLAKE2S_BLOCK_SIZE || len > BLAKE2S_BLOCK_SIZE - at))
		len = at > BLAKE2S_BLOCK_SIZE ? 0 : BLAKE2S_BLOCK_SIZE - at;
	memcpy(state->buf + at, in, len);
}

// The self-test key: a fixed additive recurrence over its bytes.
void selftest_key(u8 key[BLAKE2S_KEY_SIZE])
{
	key[0] = 0x4f;
	key[1] = 0x1d;
	for (int i = 2; i < BLAKE2S_KEY_SIZE; i++)
		key[i] = (u8)(key[i - 1] + key[i - 2]);
}

bool selftest_digests(void)
{
	u8 key[BLAKE2S_KEY_SIZE];
	u8 buf[256];
	u8 hash[BLAKE2S_HASH_SIZE];
	struct blake2s_state state;
	bool success = true;
	size_t l = 0;

	selftest_key(key);
	for (int i = 0; i < (int)sizeof(buf); i++)
		buf[i] = (u8)i;

	for (int i = 0; i < 256; i++) {
		size_t outlen = 1 + i % BLAKE2S_HASH_SIZE;
		size_t keylen = (13 * i) % (BLAKE2S_KEY_SIZE + 1);

		blake2s(hash, buf, key + BLAKE2S_KEY_SIZE - keylen, outlen, i, keylen);
		if (memcmp(hash, blake2s_selftest_digests[i], outlen)) {
			pr_err("blake2s self-test %d: FAIL\n", i + 1);
			success = false;
		}

		if (!keylen)
			blake2s_init(&state, outlen);
		else
			blake2s_init_key(&state, outlen, key + BLAKE2S_KEY_SIZE - keylen, keylen);
		blake2s_update(&state, buf, l);
		blake2s_update(&state, buf + l, (size_t)i - l);
		blake2s_final(&state, hash);
		if (memcmp(hash, blake2s_selftest_digests[i], outlen)) {
			pr_err("blake2s init/update/final self-test %d: FAIL\n", i + 1);
			success = false;
		}
		l = (l + 37) % (size_t)(i + 1);
	}
	memzero_explicit(hash, sizeof(hash));
	return success;
}

// The dispatched compression must agree with the portable one, from any alignment.
bool selftest_compress(void)
{
	bool success = true;

	for (int i = 0; i < 32; i++) {
		struct blake2s_state state1, state2;
		u8 blocks[BLAKE2S_BLOCK_SIZE * 2 + 15];
		u8 unaligned_block[BLAKE2S_BLOCK_SIZE + 15];

		get_random_bytes(blocks, sizeof(blocks));
		get_random_bytes(&state1, sizeof(state1));
		state2 = state1;
		blake2s_compress(&state1, blocks, 2, BLAKE2S_BLOCK_SIZE);
		blake2s_compress_generic(&state2, blocks, 2, BLAKE2S_BLOCK_SIZE);
		if (memcmp(&state1, &state2, sizeof(state1))) {
			pr_err("blake2s random compress self-test %d: FAIL\n", i + 1);
			success = false;
		}

		for (int j = 1; j < 16; j++) {
			memcpy(unaligned_block + j, blocks, BLAKE2S_BLOCK_SIZE);
			state2 = state1;
			blake2s_compress(&state1, blocks, 1, BLAKE2S_BLOCK_SIZE);
			blake2s_compress(&state2, unaligned_block + j, 1, BLAKE2S_BLOCK_SIZE);
			if (memcmp(&state1, &state2, sizeof(state1))) {
				pr_err("blake2s random compress align %d self-test %d: FAIL\n", j,
				       i + 1);
				success = false;
			}
		}
	}
	return success;
}

} // namespace

extern "C" {

void blake2s_update(struct blake2s_state *state, const u8 *in, size_t inlen)
{
	const size_t fill = BLAKE2S_BLOCK_SIZE - state->buflen;

	if (unlikely(!inlen))
		return;
	if (inlen > fill) {
		buf_copy(state, state->buflen, in, fill);
		blake2s_compress(state, state->buf, 1, BLAKE2S_BLOCK_SIZE);
		state->buflen = 0;
		in += fill;
		inlen -= fill;
	}
	if (inlen > BLAKE2S_BLOCK_SIZE) {
		// Every complete block but the last: that one waits for the final flag.
		const size_t nblocks = DIV_ROUND_UP(inlen, BLAKE2S_BLOCK_SIZE) - 1;

		blake2s_compress(state, in, nblocks, BLAKE2S_BLOCK_SIZE);
		in += BLAKE2S_BLOCK_SIZE * nblocks;
		inlen -= BLAKE2S_BLOCK_SIZE * nblocks;
	}
	buf_copy(state, state->buflen, in, inlen);
	state->buflen += (unsigned int)inlen;
}

void blake2s_final(struct blake2s_state *state, u8 *out)
{
	u8 digest[BLAKE2S_HASH_SIZE];

	state->f[0] = (u32)-1;
	memset(state->buf + state->buflen, 0, BLAKE2S_BLOCK_SIZE - state->buflen);
	blake2s_compress(state, state->buf, 1, state->buflen);
	for (int i = 0; i < 8; i++)
		put_unaligned_le32(state->h[i], digest + i * sizeof(u32));
	memcpy(out, digest, state->outlen);
	memzero_explicit(digest, sizeof(digest));
	memzero_explicit(state, sizeof(*state));
}

bool blake2s_selftest(void)
{
	bool digests = selftest_digests();
	bool compress = selftest_compress();

	return digests && compress;
}

int __init blake2s_mod_init(void)
{
	if (WARN_ON(!blake2s_selftest()))
		return -ENODEV;
	return 0;
}

} // extern "C"

device_initcall_order(blake2s_mod_init, 520);
