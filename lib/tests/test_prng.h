// Test helper: a small fixed-seed pseudo-random generator (xorshift64*), so that the
// randomised container tests repeat exactly from run to run.
#pragma once
#include <orvex/types.h>

class test_prng
{
      public:
	explicit constexpr test_prng(u64 seed) : state_(seed ? seed : 1) {}

	u64 next()
	{
		state_ ^= state_ >> 12;
		state_ ^= state_ << 25;
		state_ ^= state_ >> 27;
		return state_ * 0x2545f4914f6cdd1dULL;
	}

	// A value in [0, bound), bound > 0.
	u64 below(u64 bound)
	{
		return next() % bound;
	}

	// Fills words with bits set with the given probability in 1/256ths.
	void fill_bits(unsigned long *words, unsigned int nwords, unsigned int density)
	{
		for (unsigned int i = 0; i < nwords; i++) {
			unsigned long w = 0;
			for (unsigned int b = 0; b < 64; b++)
				if (below(256) < density)
					w |= 1UL << b;
			words[i] = w;
		}
	}

      private:
	u64 state_;
};
