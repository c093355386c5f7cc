// The fast, non-cryptographic generator: the four-component combined Tausworthe generator
// (LFSR113) over a state the caller owns and serialises, seeded from the cryptographic one.
#include "random32.h"
#include <orvex/cpumask.h>
#include <orvex/percpu.h>
#include <orvex/string.h>
#include <orvex/unaligned.h>
#include <asm/percpu.h>

u32 prandom_u32_state(struct rnd_state *state)
{
	auto taus = [](u32 s, int k, int q, int r, u32 m) { return ((s & m) << k) ^ (((s << q) ^ s) >> r); };

	state->s1 = taus(state->s1, 18, 6, 13, 0xfffffffeU);
	state->s2 = taus(state->s2, 2, 2, 27, 0xfffffff8U);
	state->s3 = taus(state->s3, 7, 13, 21, 0xfffffff0U);
	state->s4 = taus(state->s4, 13, 3, 12, 0xffffff80U);
	return state->s1 ^ state->s2 ^ state->s3 ^ state->s4;
}

void prandom_bytes_state(struct rnd_state *state, void *buf, size_t bytes)
{
	u8 *ptr = (u8 *)buf;

	while (bytes >= sizeof(u32)) {
		put_unaligned_le32(prandom_u32_state(state), ptr);
		ptr += sizeof(u32);
		bytes -= sizeof(u32);
	}
	if (bytes > 0) {
		u32 rem = prandom_u32_state(state);

		do {
			*ptr++ = (u8)rem;
			rem >>= 8;
		} while (--bytes > 0);
	}
}

void prandom_state_from_words(struct rnd_state *state, const u32 words[4])
{
	// A component below its bound would degenerate.
	auto seed = [](u32 x, u32 m) { return x < m ? x + m : x; };

	state->s1 = seed(words[0], 2U);
	state->s2 = seed(words[1], 8U);
	state->s3 = seed(words[2], 16U);
	state->s4 = seed(words[3], 128U);
	for (int i = 0; i < 10; i++)
		prandom_u32_state(state);
}

void prandom_seed_full_state(struct rnd_state *pcpu_state)
{
	int i;

	for_each_possible_cpu(i) {
		struct rnd_state *state = per_cpu_ptr(pcpu_state, i);
		u32 words[4];

		get_random_bytes(words, sizeof(words));
		prandom_state_from_words(state, words);
		memzero_explicit(words, sizeof(words));
	}
}
