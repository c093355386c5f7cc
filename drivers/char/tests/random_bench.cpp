// Cost of the generator's output paths beside a bare ChaCha20 block (their floor), of the
// fast generator, and of printing hashed pointers and symbols beside raw addresses. The
// time-stamp counter advances once per virtual nanosecond on the benchmark machine.
#include "testing/ktest/ktest.h"
#include <orvex/crypto/chacha.h>
#include <orvex/random.h>
#include <orvex/sprintf.h>

KBENCH_SUITE(random_bench, KTEST_LATE);

namespace {

constexpr int ROUNDS = 2000;
u8 sink_buf[4096] __aligned(64);

// Nanoseconds per call of fn, averaged over ROUNDS calls.
template <typename F> void per_call(struct ktest *t, const char *name, F fn)
{
	u64 start = ktest_cycles();

	for (int i = 0; i < ROUNDS; i++)
		fn();
	ktest_bench_report(t, name, (ktest_cycles() - start) / ROUNDS, "ns/call");
}

} // namespace

KTEST(random_bench, generator)
{
	volatile u64 sink = 0;
	u32 state[CHACHA_STATE_WORDS] = { 1, 2, 3, 4 };

	per_call(t, "chacha20_block", [&] { chacha_block_generic(state, sink_buf, 20); });
	per_call(t, "get_random_u32", [&] { sink = sink + get_random_u32(); });
	per_call(t, "get_random_u64", [&] { sink = sink + get_random_u64(); });
	per_call(t, "get_random_bytes_32", [&] { get_random_bytes(sink_buf, 32); });
	per_call(t, "get_random_bytes_4096", [&] { get_random_bytes(sink_buf, 4096); });
	struct rnd_state rs = { 0x12345678, 0x9abcdef0, 0x0fedcba9, 0x87654321 };
	per_call(t, "prandom_u32_state", [&] { sink = sink + prandom_u32_state(&rs); });
}

KTEST(random_bench, pointer_printing)
{
	char buf[128];
	void *p = (void *)&get_random_bytes;

	per_call(t, "snprintf_px", [&] { snprintf(buf, sizeof(buf), "%px", p); });
	per_call(t, "snprintf_p_hashed", [&] { snprintf(buf, sizeof(buf), "%p", p); });
	per_call(t, "snprintf_pS", [&] { snprintf(buf, sizeof(buf), "%pS", p); });
}
