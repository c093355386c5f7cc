// The Tausworthe generator against a reference of the published LFSR113 recurrences
// (computed in Python from the same states), and its seeding fix-ups.
#include "testing/ktest/ktest.h"
#include "lib/random32.h"
#include <orvex/string.h>

KTEST_SUITE(prandom, KTEST_BOOT);

KTEST(prandom, lfsr113_outputs)
{
	static const struct {
		struct rnd_state state;
		u32 out[5];
	} rows[] = {
		{ { 2, 8, 16, 128 }, { 0x180820, 0x419c8, 0x42200624, 0x828214, 0x31412e59 } },
		{ { 0x12345678, 0x9abcdef0, 0x0fedcba9, 0x87654321 },
		  { 0x6d999391, 0x45808091, 0x176619da, 0x3d86765a, 0xa537210c } },
		{ { 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff },
		  { 0x807e0, 0x3f747, 0x3e1ffde3, 0xff8181f3, 0x10c0e5c8 } },
	};

	for (const auto &row : rows) {
		struct rnd_state s = row.state;
		for (int i = 0; i < 5; i++) {
			u32 got = prandom_u32_state(&s);
			if (got != row.out[i])
				ktest_fail(t, __FILE__, __LINE__, "state %#x: output %d is %#x, expected %#x",
					   row.state.s1, i, got, row.out[i]);
		}
	}
}

KTEST(prandom, bytes_low_byte_first)
{
	struct rnd_state s = { 0x12345678, 0x9abcdef0, 0x0fedcba9, 0x87654321 };
	u8 buf[9];
	static const u8 want[7] = { 0x91, 0x93, 0x99, 0x6d, 0x91, 0x80, 0x80 };

	memset(buf, 0xee, sizeof(buf));
	prandom_bytes_state(&s, buf + 1, 7); // at an odd address
	KTEST_EXPECT_MEMEQ(t, buf + 1, want, sizeof(want));
	KTEST_EXPECT_EQ(t, buf[0], 0xee);
	KTEST_EXPECT_EQ(t, buf[8], 0xee);
	// Two values were used: the third output comes next.
	KTEST_EXPECT_EQ(t, prandom_u32_state(&s), 0x176619daU);
}

KTEST(prandom, seeding_fixes_small_components)
{
	static const struct {
		u32 words[4];
		struct rnd_state want; // before the ten warm-up outputs
	} rows[] = {
		{ { 0, 0, 0, 127 }, { 2, 8, 16, 255 } },
		{ { 1, 7, 15, 128 }, { 3, 15, 31, 128 } },
		{ { 2, 8, 16, 129 }, { 2, 8, 16, 129 } },
	};

	for (const auto &row : rows) {
		struct rnd_state got, want = row.want;

		prandom_state_from_words(&got, row.words);
		for (int i = 0; i < 10; i++)
			prandom_u32_state(&want);
		KTEST_EXPECT_MEMEQ(t, &got, &want, sizeof(got));
	}
}
