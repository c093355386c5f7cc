// The ring buffer over kernel memory: capacities, wrapping copies, free-running positions past
// 2^32, and record mode with 1- and 2-byte headers.
#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/kernel.h>
#include <orvex/kfifo.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <testing/ktest/ktest.h>

KTEST_SUITE(kfifo, KTEST_EARLY);

namespace {

u8 pattern(unsigned int i) { return (u8)(i * 13 + 1); }

} // namespace

KTEST(kfifo, capacities)
{
	struct case_ {
		unsigned int size;
		size_t esize;
		int ret;
		unsigned int mask;
	} const cases[] = {
		{ 5, 1, 0, 7 },	       { 8, 1, 0, 7 },	       { 2, 4, 0, 1 },
		{ 0, 1, -EINVAL, 0 },  { 1, 1, -EINVAL, 0 },   { 1U << 31, 1, -ENOMEM, 0 },
		{ (1U << 31) + 1, 1, -EINVAL, 0 }, // rounds past 32 bits
		{ 1U << 30, 8, -ENOMEM, 0 },	   // 8 GiB: no such memory
	};
	for (const case_ &c : cases) {
		struct __kfifo f;
		memset(&f, 0x55, sizeof(f));
		int ret = __kfifo_alloc(&f, c.size, c.esize, GFP_KERNEL | __GFP_NOWARN);
		if (ret != c.ret || f.mask != c.mask || f.in || f.out || f.esize != c.esize ||
		    (ret == 0) != (f.data != nullptr))
			ktest_fail(t, __FILE__, __LINE__, "alloc %u x %zu: %d mask %u", c.size, c.esize,
				   ret, f.mask);
		__kfifo_free(&f);
		KTEST_EXPECT_TRUE(t, !f.data && !f.mask && !f.esize);
	}

	static u8 buf[100];
	struct __kfifo f;
	KTEST_EXPECT_EQ(t, __kfifo_init(&f, buf, sizeof(buf), 4), 0);
	KTEST_EXPECT_EQ(t, f.mask + 1, 16U);
	KTEST_EXPECT_EQ(t, __kfifo_init(&f, buf, 7, 4), -EINVAL);
	KTEST_EXPECT_EQ(t, f.mask, 0U);
	KTEST_EXPECT_EQ(t, __kfifo_init(&f, buf, 0, 1), -EINVAL);
}

// Writing 5 elements into a capacity-8 ring holding 6 writes 2, and the copies wrap.
KTEST(kfifo, element_mode_wraps)
{
	struct __kfifo f;
	u32 store[8] = {}, in[8], out[8] = {};
	for (unsigned int k = 0; k < 8; k++)
		in[k] = 0x1000 + k;
	KTEST_ASSERT_EQ(t, __kfifo_init(&f, store, sizeof(store), 4), 0);

	f.in = f.out = 5; // the next element goes to index 5
	KTEST_EXPECT_EQ(t, __kfifo_in(&f, in, 6), 6U);
	KTEST_EXPECT_EQ(t, __kfifo_in(&f, in + 6, 5), 2U);
	KTEST_EXPECT_EQ(t, __kfifo_in(&f, in, 1), 0U);
	// Indices 5, 6, 7, then 0 to 4 from the start.
	KTEST_EXPECT_TRUE(t, store[5] == 0x1000 && store[7] == 0x1002 && store[0] == 0x1003 &&
				     store[4] == 0x1007);

	unsigned int tail = 99;
	KTEST_EXPECT_EQ(t, __kfifo_out_linear(&f, &tail, 8), 3U);
	KTEST_EXPECT_EQ(t, tail, 5U);
	KTEST_EXPECT_EQ(t, __kfifo_out_peek(&f, out, 8), 8U);
	KTEST_EXPECT_MEMEQ(t, out, in, sizeof(in));
	KTEST_EXPECT_EQ(t, f.in - f.out, 8U);
	memset(out, 0, sizeof(out));
	KTEST_EXPECT_EQ(t, __kfifo_out(&f, out, 3), 3U);
	KTEST_EXPECT_EQ(t, __kfifo_out(&f, out + 3, 100), 5U);
	KTEST_EXPECT_MEMEQ(t, out, in, sizeof(in));
	KTEST_EXPECT_EQ(t, __kfifo_out(&f, out, 1), 0U);
}

// The positions run freely: across 2^32 nothing changes.
KTEST(kfifo, positions_wrap_past_2_32)
{
	struct __kfifo f;
	u8 store[16];
	KTEST_ASSERT_EQ(t, __kfifo_init(&f, store, sizeof(store), 1), 0);
	f.in = f.out = 0xfffffff0U;

	u8 in[64], out[64];
	for (unsigned int k = 0; k < sizeof(in); k++)
		in[k] = pattern(k);
	unsigned int written = 0, read = 0;
	while (read < sizeof(in)) {
		written += __kfifo_in(&f, in + written, min(7U, (unsigned int)sizeof(in) - written));
		KTEST_ASSERT_TRUE(t, f.in - f.out <= 16);
		read += __kfifo_out(&f, out + read, 5);
	}
	KTEST_EXPECT_MEMEQ(t, out, in, sizeof(in));
	KTEST_EXPECT_EQ(t, f.in, 0xfffffff0U + 64);
	KTEST_EXPECT_EQ(t, f.out, f.in);
	KTEST_EXPECT_TRUE(t, f.in < 0x100);
}

// Records: a 1-byte header limits a record to 255; a short read drops the rest of its record;
// a record that does not fit is not written at all; headers wrap byte by byte.
KTEST(kfifo, record_mode)
{
	KTEST_EXPECT_EQ(t, __kfifo_max_r(300, 1), 255U);
	KTEST_EXPECT_EQ(t, __kfifo_max_r(300, 2), 300U);
	KTEST_EXPECT_EQ(t, __kfifo_max_r(70000, 2), 65535U);

	struct __kfifo f;
	static u8 store[64];
	u8 rec[40], out[40];
	for (unsigned int k = 0; k < sizeof(rec); k++)
		rec[k] = pattern(k);

	static const size_t recsizes[] = { 1, 2 };
	for (size_t recsize : recsizes) {
		KTEST_ASSERT_EQ(t, __kfifo_init(&f, store, sizeof(store), 1), 0);
		f.in = f.out = 63; // the header straddles the end of the buffer
		KTEST_EXPECT_EQ(t, __kfifo_in_r(&f, rec, 10, recsize), 10U);
		KTEST_EXPECT_EQ(t, __kfifo_in_r(&f, rec + 10, 20, recsize), 20U);
		// 64 - 30 - 2 headers leaves 34 - 2 * recsize free: a 32-byte record needs more.
		KTEST_EXPECT_EQ(t, __kfifo_in_r(&f, rec, 34 - 2 * (unsigned int)recsize, recsize), 0U);
		KTEST_EXPECT_EQ(t, f.in - f.out, 30 + 2 * (unsigned int)recsize);

		KTEST_EXPECT_EQ(t, __kfifo_len_r(&f, recsize), 10U);
		unsigned int tail = 0;
		KTEST_EXPECT_EQ(t, __kfifo_out_linear_r(&f, &tail, 100, recsize), 10U);
		KTEST_EXPECT_EQ(t, tail, 63 + (unsigned int)recsize);
		memset(out, 0, sizeof(out));
		KTEST_EXPECT_EQ(t, __kfifo_out_peek_r(&f, out, 4, recsize), 4U);
		KTEST_EXPECT_EQ(t, __kfifo_out_r(&f, out, 4, recsize), 4U);
		KTEST_EXPECT_MEMEQ(t, out, rec, 4);
		// The other 6 bytes of the first record are gone: the next read is the second one.
		KTEST_EXPECT_EQ(t, __kfifo_len_r(&f, recsize), 20U);
		KTEST_EXPECT_EQ(t, __kfifo_out_r(&f, out, sizeof(out), recsize), 20U);
		KTEST_EXPECT_MEMEQ(t, out, rec + 10, 20);
		KTEST_EXPECT_EQ(t, f.in, f.out);
		KTEST_EXPECT_EQ(t, __kfifo_out_r(&f, out, sizeof(out), recsize), 0U);
		KTEST_EXPECT_EQ(t, __kfifo_out_linear_r(&f, &tail, 100, recsize), 0U);

		KTEST_EXPECT_EQ(t, __kfifo_in_r(&f, rec, 5, recsize), 5U);
		__kfifo_skip_r(&f, recsize);
		KTEST_EXPECT_EQ(t, f.in, f.out);
	}

	// A 2-byte header holds lengths above 255 in its second byte.
	static u8 big[1024];
	KTEST_ASSERT_EQ(t, __kfifo_init(&f, big, sizeof(big), 1), 0);
	static u8 payload[300];
	KTEST_EXPECT_EQ(t, __kfifo_in_r(&f, payload, 300, 2), 300U);
	KTEST_EXPECT_TRUE(t, big[0] == (300 & 0xff) && big[1] == (300 >> 8));
	KTEST_EXPECT_EQ(t, __kfifo_len_r(&f, 2), 300U);
}
