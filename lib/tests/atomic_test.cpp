// Atomic integers and exchanges: results and stored values of each family of operations,
// on the three integer types and on plain objects of every width.
#include <orvex/atomic.h>
#include <testing/ktest/ktest.h>

KTEST_SUITE(atomic, KTEST_BOOT);

KTEST(atomic, integer_operations)
{
	atomic_t a = ATOMIC_INIT(5);

	KTEST_EXPECT_EQ(t, atomic_fetch_add(3, &a), 5);
	KTEST_EXPECT_EQ(t, atomic_add_return(2, &a), 10);
	KTEST_EXPECT_EQ(t, atomic_fetch_sub_release(4, &a), 10);
	KTEST_EXPECT_EQ(t, atomic_inc_return(&a), 7);
	KTEST_EXPECT_EQ(t, atomic_dec_return_relaxed(&a), 6);
	KTEST_EXPECT_EQ(t, atomic_fetch_or(0x10, &a), 6);
	KTEST_EXPECT_EQ(t, atomic_fetch_andnot(0x2, &a), 0x16);
	KTEST_EXPECT_EQ(t, atomic_fetch_xor(0xff, &a), 0x14);
	KTEST_EXPECT_EQ(t, atomic_read(&a), 0xeb);
	atomic_and(0xf, &a);
	KTEST_EXPECT_EQ(t, atomic_read(&a), 0xb);
	KTEST_EXPECT_EQ(t, atomic_xchg(&a, 1), 0xb);

	// Compare-and-exchange: the value found, and the expected value updated on failure.
	KTEST_EXPECT_EQ(t, atomic_cmpxchg(&a, 2, 9), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&a), 1);
	int expected = 3;
	KTEST_EXPECT_FALSE(t, atomic_try_cmpxchg(&a, &expected, 9));
	KTEST_EXPECT_EQ(t, expected, 1);
	KTEST_EXPECT_TRUE(t, atomic_try_cmpxchg_acquire(&a, &expected, 9));
	KTEST_EXPECT_EQ(t, atomic_read(&a), 9);

	KTEST_EXPECT_TRUE(t, atomic_sub_and_test(9, &a));
	KTEST_EXPECT_FALSE(t, atomic_inc_not_zero(&a));
	KTEST_EXPECT_EQ(t, atomic_fetch_add_unless(&a, 1, 0), 0);
	KTEST_EXPECT_EQ(t, atomic_dec_if_positive(&a), -1); // would go negative: unchanged
	KTEST_EXPECT_EQ(t, atomic_read(&a), 0);
	KTEST_EXPECT_TRUE(t, atomic_add_unless(&a, 5, 1));
	KTEST_EXPECT_EQ(t, atomic_dec_if_positive(&a), 4);
	KTEST_EXPECT_TRUE(t, atomic_add_negative(-5, &a));
	KTEST_EXPECT_TRUE(t, atomic_inc_and_test(&a));
	atomic_set_release(&a, 7);
	KTEST_EXPECT_EQ(t, atomic_read_acquire(&a), 7);

	atomic64_t b = ATOMIC64_INIT(1LL << 40);
	KTEST_EXPECT_EQ(t, atomic64_add_return(1, &b), (1LL << 40) + 1);
	KTEST_EXPECT_TRUE(t, atomic64_dec_and_test(&b) == false);
	atomic_long_t c = ATOMIC_LONG_INIT(-1);
	KTEST_EXPECT_TRUE(t, atomic_long_inc_and_test(&c));
	KTEST_EXPECT_EQ(t, atomic_long_cmpxchg(&c, 0, 1L << 50), 0L);
	KTEST_EXPECT_EQ(t, atomic_long_read(&c), 1L << 50);
}

KTEST(atomic, plain_object_exchange)
{
	u8 b = 0xfe;
	u16 h = 1;
	u64 q = 0x123456789abcdefULL;
	void *p = nullptr;
	int dummy;

	KTEST_EXPECT_EQ(t, xchg(&b, 0x7f), 0xfe);
	KTEST_EXPECT_EQ(t, b, 0x7f);
	KTEST_EXPECT_EQ(t, cmpxchg(&h, 1, 0xffff), 1);
	KTEST_EXPECT_EQ(t, h, 0xffff);
	KTEST_EXPECT_EQ(t, cmpxchg_relaxed(&h, 1, 2), 0xffff); // no match: unchanged
	KTEST_EXPECT_EQ(t, h, 0xffff);
	u64 old = 0;
	KTEST_EXPECT_FALSE(t, try_cmpxchg(&q, &old, 5));
	KTEST_EXPECT_EQ(t, old, 0x123456789abcdefULL);
	KTEST_EXPECT_TRUE(t, try_cmpxchg_release(&q, &old, 5));
	KTEST_EXPECT_EQ(t, q, 5ULL);
	KTEST_EXPECT_TRUE(t, cmpxchg(&p, nullptr, &dummy) == nullptr);
	KTEST_EXPECT_TRUE(t, xchg(&p, nullptr) == &dummy);

	smp_store_release(&q, 9);
	KTEST_EXPECT_EQ(t, smp_load_acquire(&q), 9ULL);
	smp_store_mb(q, 10);
	KTEST_EXPECT_EQ(t, q, 10ULL);

	smp_mb();
}
