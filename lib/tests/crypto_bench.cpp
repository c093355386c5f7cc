// Throughput of the portable hash, cipher and checksum code over 4 KiB and 64 KiB buffers:
// the baseline for the accelerated forms. The time-stamp counter is the only clock this
// early; under the benchmark machine's instruction-count clock it advances once per
// virtual nanosecond, so the figures are bytes per (virtual) second.
#include "testing/ktest/ktest.h"
#include <orvex/crc32c.h>
#include <orvex/crypto/aes.h>
#include <orvex/crypto/blake2s.h>
#include <orvex/crypto/chacha.h>
#include <orvex/crypto/sha2.h>
#include <orvex/string.h>

KBENCH_SUITE(crypto_bench, KTEST_BOOT);

namespace {

constexpr size_t BIG = 65536;
constexpr size_t TOTAL = 4 * BIG; // bytes processed per figure
u8 data[BIG] __aligned(64);

void fill(void)
{
	for (size_t i = 0; i < BIG; i++)
		data[i] = (u8)(i * 131 + (i >> 8));
}

// Runs fn over len-byte buffers until TOTAL bytes are done and reports bytes per second.
template <typename F> void measure(struct ktest *t, const char *name, size_t len, F fn)
{
	u64 start = ktest_cycles();

	for (size_t done = 0; done < TOTAL; done += len)
		fn(len);
	u64 ticks = ktest_cycles() - start;

	ktest_bench_report(t, name, ticks ? (unsigned long long)(TOTAL * 1000000000ULL / ticks) : 0,
			   "B/s");
}

} // namespace

KTEST(crypto_bench, throughput)
{
	u8 out[64];
	volatile u32 sink = 0;
	struct crypto_aes_ctx aes;
	u32 state[16] = {};

	fill();
	aes_expandkey(&aes, data, 16);
	static const size_t lens[] = { 4096, BIG };

	for (size_t len : lens) {
		bool small = len == 4096;

		measure(t, small ? "sha256_4k" : "sha256_64k", len,
			[&](size_t n) { sha256(data, (unsigned int)n, out); });
		measure(t, small ? "blake2s_4k" : "blake2s_64k", len,
			[&](size_t n) { blake2s(out, data, NULL, 32, n, 0); });
		measure(t, small ? "chacha20_4k" : "chacha20_64k", len, [&](size_t n) {
			for (size_t i = 0; i < n; i += CHACHA_BLOCK_SIZE)
				chacha_block_generic(state, out, 20);
		});
		measure(t, small ? "aes128_4k" : "aes128_64k", len, [&](size_t n) {
			for (size_t i = 0; i < n; i += AES_BLOCK_SIZE)
				aes_encrypt(&aes, out, data + i);
		});
		measure(t, small ? "crc32c_4k" : "crc32c_64k", len,
			[&](size_t n) { sink = sink + __crc32c_le(sink, data, n); });
	}
}
