// The ring buffer's user-memory forms on hand-mapped user pages with a hole: what was copied
// before a fault is kept in element mode, a record that faults is not committed, and user
// records are cut to what their header can hold.
#include <orvex/errno.h>
#include <orvex/kfifo.h>
#include <orvex/string.h>
#include <testing/ktest/ktest.h>
#include "lib/tests/user_pages_fixture.h"

KTEST_SUITE(kfifo_user, KTEST_LATE);

namespace {

u8 pattern(unsigned int i) { return (u8)(i * 17 + 9); }

void fill_pattern(u8 *p, unsigned int n, unsigned int from = 0)
{
	for (unsigned int i = 0; i < n; i++)
		p[i] = pattern(from + i);
}

bool ring_holds(const struct __kfifo *f, unsigned int pos, unsigned int n, unsigned int from)
{
	for (unsigned int i = 0; i < n; i++)
		if (((const u8 *)f->data)[(pos + i) & f->mask] != pattern(from + i))
			return false;
	return true;
}

} // namespace

// Element mode: a copy that wraps the ring, and one that runs into the hole, which commits
// the whole elements copied before it.
KTEST(kfifo_user, elements_from_and_to_user)
{
	user_test_pages up;
	KTEST_ASSERT_TRUE(t, up.create(2, 1));
	static u8 store[64];
	struct __kfifo f;
	unsigned int copied = 0;

	KTEST_ASSERT_EQ(t, __kfifo_init(&f, store, sizeof(store), 1), 0);
	f.in = f.out = 50;
	fill_pattern(up.kaddr(0), 40);
	KTEST_EXPECT_EQ(t, __kfifo_from_user(&f, up.uaddr(0), 40, &copied), 0);
	KTEST_EXPECT_EQ(t, copied, 40U);
	KTEST_EXPECT_EQ(t, f.in, 90U);
	KTEST_EXPECT_TRUE(t, ring_holds(&f, 50, 40, 0));

	memset(up.kaddr(0), 0, 64);
	KTEST_EXPECT_EQ(t, __kfifo_to_user(&f, up.uaddr(8), 100, &copied), 0);
	KTEST_EXPECT_EQ(t, copied, 40U);
	KTEST_EXPECT_EQ(t, f.out, 90U);
	KTEST_EXPECT_TRUE(t, memcmp(up.kaddr(8), store + 50, 14) == 0 &&
				     memcmp(up.kaddr(22), store, 26) == 0);

	// 4-byte elements from 10 bytes before the hole: two whole elements arrive.
	u32 words[16];
	KTEST_ASSERT_EQ(t, __kfifo_init(&f, words, sizeof(words), 4), 0);
	fill_pattern(up.kaddr(PAGE_SIZE - 10), 10, 100);
	KTEST_EXPECT_EQ(t, __kfifo_from_user(&f, up.uaddr(PAGE_SIZE - 10), 24, &copied), -EFAULT);
	KTEST_EXPECT_EQ(t, copied, 8U);
	KTEST_EXPECT_EQ(t, f.in, 2U);
	KTEST_EXPECT_TRUE(t, memcmp(words, up.kaddr(PAGE_SIZE - 10), 8) == 0);

	// And out towards the hole: the elements that reached user memory are consumed.
	f.in = 6;
	KTEST_EXPECT_EQ(t, __kfifo_to_user(&f, up.uaddr(PAGE_SIZE - 12), 24, &copied), -EFAULT);
	KTEST_EXPECT_EQ(t, copied, 12U);
	KTEST_EXPECT_EQ(t, f.out, 3U);
}

// Records from user memory: 300 bytes with a 1-byte header are stored as 255; a record whose
// copy faults commits nothing; one that does not fit is refused without a copy.
KTEST(kfifo_user, records_from_and_to_user)
{
	user_test_pages up;
	KTEST_ASSERT_TRUE(t, up.create(2, 1));
	static u8 store[512];
	struct __kfifo f;
	unsigned int copied = 99;

	KTEST_ASSERT_EQ(t, __kfifo_init(&f, store, sizeof(store), 1), 0);
	fill_pattern(up.kaddr(0), 300);
	KTEST_EXPECT_EQ(t, __kfifo_from_user_r(&f, up.uaddr(0), 300, &copied, 1), 0);
	KTEST_EXPECT_EQ(t, copied, 255U);
	KTEST_EXPECT_EQ(t, f.in, 256U);
	KTEST_EXPECT_EQ(t, __kfifo_len_r(&f, 1), 255U);
	KTEST_EXPECT_TRUE(t, ring_holds(&f, 1, 255, 0));

	copied = 99;
	KTEST_EXPECT_EQ(t, __kfifo_from_user_r(&f, up.uaddr(PAGE_SIZE - 20), 50, &copied, 1), -EFAULT);
	KTEST_EXPECT_EQ(t, copied, 0U);
	KTEST_EXPECT_EQ(t, f.in, 256U);

	// 256 free and 256 needed: it fits exactly; then nothing more does.
	KTEST_EXPECT_EQ(t, __kfifo_from_user_r(&f, up.uaddr(0), 255, &copied, 1), 0);
	KTEST_EXPECT_EQ(t, copied, 255U);
	KTEST_EXPECT_EQ(t, f.in, 512U);
	copied = 99;
	KTEST_EXPECT_EQ(t, __kfifo_from_user_r(&f, up.uaddr(0), 1, &copied, 1), 0);
	KTEST_EXPECT_EQ(t, copied, 0U);
	KTEST_EXPECT_EQ(t, f.in, 512U);

	// A read of a record into user memory that faults leaves the record in place.
	copied = 99;
	KTEST_EXPECT_EQ(t, __kfifo_to_user_r(&f, up.uaddr(PAGE_SIZE - 20), 255, &copied, 1), -EFAULT);
	KTEST_EXPECT_EQ(t, copied, 0U);
	KTEST_EXPECT_EQ(t, f.out, 0U);
	// A short user buffer takes part of the record and the rest is dropped.
	memset(up.kaddr(0), 0, 64);
	KTEST_EXPECT_EQ(t, __kfifo_to_user_r(&f, up.uaddr(0), 10, &copied, 1), 0);
	KTEST_EXPECT_EQ(t, copied, 10U);
	KTEST_EXPECT_EQ(t, f.out, 256U);
	KTEST_EXPECT_TRUE(t, memcmp(up.kaddr(0), store + 1, 10) == 0 && up.kaddr(0)[10] == 0);
	KTEST_EXPECT_EQ(t, __kfifo_to_user_r(&f, up.uaddr(0), 1000, &copied, 1), 0);
	KTEST_EXPECT_EQ(t, copied, 255U);
	KTEST_EXPECT_EQ(t, f.out, 512U);
	KTEST_EXPECT_EQ(t, __kfifo_to_user_r(&f, up.uaddr(0), 10, &copied, 1), 0);
	KTEST_EXPECT_EQ(t, copied, 0U);
}
