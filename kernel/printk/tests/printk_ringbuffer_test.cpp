// The record ring on private rings: reservation and the commit states, text placement at
// the end of the array, overwriting of the oldest records, continuation, records without
// text, and readers against interleaved writers.
#include "testing/ktest/ktest.h"
#include "kernel/printk/tests/test_ring.h"
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/sprintf.h>

KTEST_SUITE(printk_ringbuffer, KTEST_BOOT);

namespace {

test_ring<4, 9> small; // 16 descriptors, 512 text bytes
test_ring<6, 12> mid;  // 64 descriptors, 4096 text bytes

bool readable(struct printk_ringbuffer *rb, u64 seq)
{
	return prb_read_valid(rb, seq, nullptr);
}

} // namespace

// The bootstrap values make the first record number 0 at index 0 with the first id; the
// live log started the same way.
KTEST(printk_ringbuffer, bootstrap_and_first_record)
{
	static_assert(DESC0_ID(13) == 0xffffdfffUL);
	static_assert(DESC0_ID(4) == 0xffffffefUL);

	small.init();
	struct printk_ringbuffer *rb = &small.rb;
	KTEST_EXPECT_EQ(t, prb_next_reserve_seq(rb), 0ULL);
	KTEST_EXPECT_EQ(t, prb_first_seq(rb), 0ULL);
	KTEST_EXPECT_EQ(t, prb_first_valid_seq(rb), 0ULL);
	KTEST_EXPECT_EQ(t, prb_next_seq(rb), 0ULL);
	KTEST_EXPECT_FALSE(t, readable(rb, 0));

	KTEST_EXPECT_EQ(t, test_ring_write(rb, "first"), 0LL);
	KTEST_EXPECT_EQ(t, DESC_ID(small.descs[0].state_var), 0x100000000UL - 16);
	KTEST_EXPECT_EQ(t, prb_next_reserve_seq(rb), 1ULL);
	KTEST_EXPECT_EQ(t, prb_next_seq(rb), 1ULL);

	struct printk_info info;
	char text[32];
	KTEST_ASSERT_TRUE(t, test_ring_read(rb, 0, &info, text, sizeof(text)));
	KTEST_EXPECT_EQ(t, info.seq, 0ULL);
	KTEST_EXPECT_STREQ(t, text, "first");

	// The log's own first record is its banner, at index 0 with the static ring's first id.
	if (prb == &printk_rb_static && prb_first_valid_seq(prb) == 0)
		KTEST_EXPECT_EQ(t, DESC_ID(printk_rb_static.desc_ring.descs[0].state_var),
				0x100000000UL - 8192);
}

// Committed records stay invisible until they are finalized: by a final commit, by the
// next reservation, or at commit when a later record was reserved meanwhile.
KTEST(printk_ringbuffer, commit_states)
{
	small.init();
	struct printk_ringbuffer *rb = &small.rb;

	KTEST_EXPECT_EQ(t, test_ring_write(rb, "open", 0, false), 0LL);
	KTEST_EXPECT_FALSE(t, readable(rb, 0));
	KTEST_EXPECT_EQ(t, prb_next_reserve_seq(rb), 1ULL);
	KTEST_EXPECT_EQ(t, prb_next_seq(rb), 0ULL);

	// The next reservation finalizes it.
	struct prb_reserved_entry e;
	struct printk_record r;
	prb_rec_init_wr(&r, 3);
	KTEST_ASSERT_TRUE(t, prb_reserve(&e, rb, &r));
	KTEST_EXPECT_TRUE(t, readable(rb, 0));
	KTEST_EXPECT_FALSE(t, readable(rb, 1));

	// A record reserved while this one is: committing makes it final at once.
	struct prb_reserved_entry e2;
	struct printk_record r2;
	prb_rec_init_wr(&r2, 3);
	KTEST_ASSERT_TRUE(t, prb_reserve(&e2, rb, &r2));
	memcpy(r.text_buf, "one", 3);
	r.info->text_len = 3;
	prb_commit(&e);
	KTEST_EXPECT_TRUE(t, readable(rb, 1));
	memcpy(r2.text_buf, "two", 3);
	r2.info->text_len = 3;
	prb_commit(&e2);
	KTEST_EXPECT_FALSE(t, readable(rb, 2));
	KTEST_EXPECT_EQ(t, prb_next_seq(rb), 2ULL);
	KTEST_EXPECT_EQ(t, prb_next_reserve_seq(rb), 3ULL);
	KTEST_EXPECT_EQ(t, (long)rb->fail, 0L);
}

// Empty texts take no data; size limits; failed reservations leave the record zeroed.
KTEST(printk_ringbuffer, empty_text_and_size_limits)
{
	small.init();
	struct printk_ringbuffer *rb = &small.rb;
	struct prb_reserved_entry e;
	struct printk_record r;

	prb_rec_init_wr(&r, 0);
	KTEST_ASSERT_TRUE(t, prb_reserve(&e, rb, &r));
	KTEST_EXPECT_TRUE(t, r.text_buf == nullptr);
	KTEST_EXPECT_EQ(t, prb_record_text_space(&e), 0U);
	prb_final_commit(&e);
	KTEST_EXPECT_EQ(t, small.descs[0].text_blk_lpos.begin, EMPTY_LINE_LPOS);
	KTEST_EXPECT_EQ(t, small.descs[0].text_blk_lpos.next, EMPTY_LINE_LPOS);

	struct printk_info info;
	unsigned int lines = 0;
	KTEST_ASSERT_TRUE(t, prb_read_valid_info(rb, 0, &info, &lines));
	KTEST_EXPECT_EQ(t, info.text_len, 0);
	KTEST_EXPECT_EQ(t, lines, 1U);

	// 512 data bytes: the largest block is 504 bytes, i.e. 496 text bytes.
	prb_rec_init_wr(&r, 497);
	KTEST_EXPECT_FALSE(t, prb_reserve(&e, rb, &r));
	KTEST_EXPECT_TRUE(t, r.info == nullptr && r.text_buf == nullptr && r.text_buf_size == 0);
	KTEST_EXPECT_EQ(t, (long)rb->fail, 0L);
	KTEST_EXPECT_EQ(t, prb_next_reserve_seq(rb), 1ULL);

	prb_rec_init_wr(&r, 496);
	KTEST_ASSERT_TRUE(t, prb_reserve(&e, rb, &r));
	KTEST_EXPECT_EQ(t, prb_record_text_space(&e), 504U);
	memset(r.text_buf, 'x', 496);
	r.info->text_len = 496;
	prb_final_commit(&e);

	// Line counting: a text ending in its only newline has two lines.
	KTEST_EXPECT_EQ(t, test_ring_write(rb, "ab\n"), 2LL);
	KTEST_ASSERT_TRUE(t, prb_read_valid_info(rb, 2, &info, &lines));
	KTEST_EXPECT_EQ(t, lines, 2U);
}

// A block that does not fit before the end of the array is stored at its start; the
// skipped end counts as used, and readers get the text from index 0.
KTEST(printk_ringbuffer, block_wraps_to_array_start)
{
	small.init();
	struct printk_ringbuffer *rb = &small.rb;
	char big[400 + 1];
	memset(big, 'a', 400);
	big[400] = '\0';

	KTEST_EXPECT_EQ(t, test_ring_write(rb, big), 0LL);	// block of 408 bytes at index 0
	// 64 text bytes need 72: ends at 480, before the end of the array.
	char mid_text[64 + 1];
	memset(mid_text, 'b', 64);
	mid_text[64] = '\0';
	KTEST_EXPECT_EQ(t, test_ring_write(rb, mid_text), 1LL);

	// 24 text bytes need 32 and would end exactly at the end (512): they go to index 0.
	struct prb_reserved_entry e;
	struct printk_record r;
	prb_rec_init_wr(&r, 24);
	KTEST_ASSERT_TRUE(t, prb_reserve(&e, rb, &r));
	KTEST_EXPECT_TRUE(t, r.text_buf == small.text + 8);
	KTEST_EXPECT_EQ(t, prb_record_text_space(&e), 32U + 32U);
	memcpy(r.text_buf, "wrapped-text-of-24-bytes", 24);
	r.info->text_len = 24;
	prb_final_commit(&e);

	struct prb_desc &d = small.desc_of(2);
	KTEST_EXPECT_EQ(t, d.text_blk_lpos.begin & 511, 480UL);
	KTEST_EXPECT_EQ(t, d.text_blk_lpos.next & 511, 32UL);
	KTEST_EXPECT_EQ(t, d.text_blk_lpos.next - d.text_blk_lpos.begin, 64UL);

	// The first record gave its space up and is gone; the others read back.
	struct printk_info info;
	char text[128];
	KTEST_ASSERT_TRUE(t, test_ring_read(rb, 0, &info, text, sizeof(text)));
	KTEST_EXPECT_EQ(t, info.seq, 1ULL);
	KTEST_EXPECT_STREQ(t, text, mid_text);
	KTEST_ASSERT_TRUE(t, test_ring_read(rb, 2, &info, text, sizeof(text)));
	KTEST_EXPECT_STREQ(t, text, "wrapped-text-of-24-bytes");
}

// Old records are overwritten, by data space and by descriptors; a reader asking for a
// lost record gets the oldest one and sees the gap in its number.
KTEST(printk_ringbuffer, wrap_drops_oldest)
{
	small.init();
	struct printk_ringbuffer *rb = &small.rb;
	char text[64];

	// Descriptors run out first with short texts: 16 per wrap.
	for (int i = 0; i < 40; i++) {
		snprintf(text, sizeof(text), "rec%d", i);
		KTEST_ASSERT_EQ(t, test_ring_write(rb, text), (long long)i);
	}
	// The slot of record 0 was reused for 16 and 32.
	KTEST_EXPECT_EQ(t, small.infos[0].seq, 32ULL);
	KTEST_EXPECT_EQ(t, DESC_ID(small.descs[0].state_var), 0x100000000UL - 16 + 32);
	u64 first = prb_first_valid_seq(rb);
	KTEST_EXPECT_GE(t, first, 40ULL - 16);
	KTEST_EXPECT_LE(t, first, 40ULL - 15);
	KTEST_EXPECT_EQ(t, prb_next_seq(rb), 40ULL);

	struct printk_info info;
	char got[64];
	KTEST_ASSERT_TRUE(t, test_ring_read(rb, 3, &info, got, sizeof(got)));
	KTEST_EXPECT_EQ(t, info.seq, first);
	snprintf(text, sizeof(text), "rec%llu", (unsigned long long)first);
	KTEST_EXPECT_STREQ(t, got, text);

	// Every remaining record reads back once, in order.
	u64 seq = first, n = 0;
	while (test_ring_read(rb, seq, &info, got, sizeof(got))) {
		snprintf(text, sizeof(text), "rec%llu", (unsigned long long)info.seq);
		KTEST_EXPECT_STREQ(t, got, text);
		KTEST_EXPECT_EQ(t, info.seq, seq);
		seq = info.seq + 1;
		n++;
	}
	KTEST_EXPECT_EQ(t, seq, 40ULL);
	KTEST_EXPECT_EQ(t, n, 40ULL - first);

	// Data space runs out first with long texts: 100 bytes take a 112-byte block.
	small.init();
	char longtext[101];
	memset(longtext, 'L', 100);
	longtext[100] = '\0';
	for (int i = 0; i < 12; i++)
		KTEST_ASSERT_EQ(t, test_ring_write(rb, longtext), (long long)i);
	first = prb_first_valid_seq(rb);
	KTEST_EXPECT_GE(t, first, 12ULL - 4);
	KTEST_EXPECT_EQ(t, prb_next_seq(rb), 12ULL);
	KTEST_EXPECT_EQ(t, (long)rb->fail, 0L);
}

// Continuation: the newest committed record of the same caller grows, keeping its text,
// also when its block must move to the start of the array.
KTEST(printk_ringbuffer, reserve_in_last)
{
	small.init();
	struct printk_ringbuffer *rb = &small.rb;
	struct prb_reserved_entry e;
	struct printk_record r;
	struct printk_info info;
	char text[600];

	KTEST_EXPECT_EQ(t, test_ring_write(rb, "abc", 7, false), 0LL);
	prb_rec_init_wr(&r, 3);
	KTEST_ASSERT_TRUE(t, prb_reserve_in_last(&e, rb, &r, 7, 1024));
	KTEST_EXPECT_EQ(t, r.text_buf_size, 6U);
	KTEST_EXPECT_EQ(t, r.info->text_len, 3);
	KTEST_EXPECT_TRUE(t, !memcmp(r.text_buf, "abc", 3));
	memcpy(r.text_buf + 3, "def", 3);
	r.info->text_len = 6;
	prb_commit(&e);
	KTEST_EXPECT_FALSE(t, readable(rb, 0));

	// Another caller, or more than the limit: refused, and the record is unchanged.
	prb_rec_init_wr(&r, 3);
	KTEST_EXPECT_FALSE(t, prb_reserve_in_last(&e, rb, &r, 8, 1024));
	KTEST_EXPECT_TRUE(t, r.info == nullptr && r.text_buf == nullptr && r.text_buf_size == 0);
	prb_rec_init_wr(&r, 10);
	KTEST_EXPECT_FALSE(t, prb_reserve_in_last(&e, rb, &r, 7, 15));

	// Growing in place.
	prb_rec_init_wr(&r, 100);
	KTEST_ASSERT_TRUE(t, prb_reserve_in_last(&e, rb, &r, 7, 1024));
	memset(r.text_buf + 6, 'g', 100);
	r.info->text_len = 106;
	prb_final_commit(&e);
	KTEST_ASSERT_TRUE(t, test_ring_read(rb, 0, &info, text, sizeof(text)));
	KTEST_EXPECT_EQ(t, info.text_len, 106);
	KTEST_EXPECT_TRUE(t, !memcmp(text, "abcdef", 6) && text[6] == 'g' && text[105] == 'g');

	// Finalized records cannot be reopened.
	prb_rec_init_wr(&r, 1);
	KTEST_EXPECT_FALSE(t, prb_reserve_in_last(&e, rb, &r, 7, 1024));

	// A record that moves to the start of the array takes its old text along.
	small.init();
	char fill[400 + 1];
	memset(fill, 'f', 400);
	fill[400] = '\0';
	KTEST_EXPECT_EQ(t, test_ring_write(rb, fill), 0LL);	// [0, 408)
	KTEST_EXPECT_EQ(t, test_ring_write(rb, "0123456789", 9, false), 1LL); // [408, 432)
	prb_rec_init_wr(&r, 80);
	KTEST_ASSERT_TRUE(t, prb_reserve_in_last(&e, rb, &r, 9, 1024));
	KTEST_EXPECT_TRUE(t, r.text_buf == small.text + 8);
	KTEST_EXPECT_TRUE(t, !memcmp(r.text_buf, "0123456789", 10));
	memset(r.text_buf + 10, 'z', 80);
	r.info->text_len = 90;
	prb_final_commit(&e);
	KTEST_ASSERT_TRUE(t, test_ring_read(rb, 1, &info, text, sizeof(text)));
	KTEST_EXPECT_EQ(t, info.seq, 1ULL);
	KTEST_EXPECT_EQ(t, info.text_len, 90);
	KTEST_EXPECT_TRUE(t, !memcmp(text, "0123456789zz", 12) && text[89] == 'z');
	// Record 0 gave its space to the grown block.
	KTEST_EXPECT_EQ(t, prb_first_valid_seq(rb), 1ULL);

	// Reopening fails while a later record is reserved, and the earlier one is final.
	KTEST_EXPECT_EQ(t, test_ring_write(rb, "x", 9, false), 2LL);
	struct prb_reserved_entry e3;
	struct printk_record r3;
	prb_rec_init_wr(&r3, 1);
	KTEST_ASSERT_TRUE(t, prb_reserve(&e3, rb, &r3));
	prb_rec_init_wr(&r, 1);
	KTEST_EXPECT_FALSE(t, prb_reserve_in_last(&e, rb, &r, 9, 1024));
	KTEST_EXPECT_TRUE(t, readable(rb, 2));
	r3.text_buf[0] = 'y';
	r3.info->text_len = 1;
	r3.info->caller_id = 9;
	prb_commit(&e3);
	prb_rec_init_wr(&r, 1);
	KTEST_ASSERT_TRUE(t, prb_reserve_in_last(&e, rb, &r, 9, 1024));
	KTEST_EXPECT_EQ(t, r.info->seq, 3ULL);
	r.text_buf[1] = 'z';
	r.info->text_len = 2;
	prb_final_commit(&e);
	KTEST_ASSERT_TRUE(t, test_ring_read(rb, 3, &info, text, sizeof(text)));
	KTEST_EXPECT_STREQ(t, text, "yz");
}

// Records without text: a block that could not be allocated marks the record lost
// ({1, 1}), and readers skip it; reopening such a record allocates a fresh block.
KTEST(printk_ringbuffer, dataless_records)
{
	small.init();
	struct printk_ringbuffer *rb = &small.rb;
	struct prb_reserved_entry ea, eb;
	struct printk_record ra, rb_rec;

	// A record still being written holds most of the array.
	prb_rec_init_wr(&ra, 400);
	KTEST_ASSERT_TRUE(t, prb_reserve(&ea, rb, &ra));
	prb_rec_init_wr(&rb_rec, 200);
	KTEST_EXPECT_FALSE(t, prb_reserve(&eb, rb, &rb_rec));
	struct prb_desc &lost = small.desc_of(1);
	KTEST_EXPECT_EQ(t, lost.text_blk_lpos.begin, FAILED_LPOS);
	KTEST_EXPECT_EQ(t, lost.text_blk_lpos.next, FAILED_LPOS);
	memset(ra.text_buf, 'a', 400);
	ra.info->text_len = 400;
	prb_commit(&ea);

	KTEST_EXPECT_EQ(t, test_ring_write(rb, "after"), 2LL);
	struct printk_info info;
	char text[512];
	KTEST_ASSERT_TRUE(t, test_ring_read(rb, 1, &info, text, sizeof(text)));
	KTEST_EXPECT_EQ(t, info.seq, 2ULL);
	KTEST_EXPECT_STREQ(t, text, "after");
	KTEST_ASSERT_TRUE(t, test_ring_read(rb, 0, &info, text, sizeof(text)));
	KTEST_EXPECT_EQ(t, info.seq, 0ULL);
	KTEST_EXPECT_EQ(t, info.text_len, 400);

	// An empty open line grows into a real block.
	KTEST_EXPECT_EQ(t, test_ring_write(rb, "", 5, false), 3LL);
	struct prb_reserved_entry e;
	struct printk_record r;
	prb_rec_init_wr(&r, 4);
	KTEST_ASSERT_TRUE(t, prb_reserve_in_last(&e, rb, &r, 5, 1024));
	KTEST_EXPECT_EQ(t, r.text_buf_size, 4U);
	memcpy(r.text_buf, "grow", 4);
	r.info->text_len = 4;
	prb_final_commit(&e);
	KTEST_ASSERT_TRUE(t, test_ring_read(rb, 3, &info, text, sizeof(text)));
	KTEST_EXPECT_STREQ(t, text, "grow");
}

// Writers interleaved at their reservation points, as processors would run them, and a
// reader keeping up: every committed record is seen once, in sequence order, with the
// text its writer gave it. Some writers continue their open line, some leave lines open
// for a while, some records are empty.
KTEST(printk_ringbuffer, interleaved_writers_one_reader)
{
	constexpr int WRITERS = 4;
	constexpr int STEPS = 6000;
	struct writer {
		bool reserved;
		struct prb_reserved_entry e;
		struct printk_record r;
		unsigned int n;		// records this writer stored
		char text[48];
	} w[WRITERS] = {};
	unsigned int seen[WRITERS] = {};
	u32 lcg = 12345;
	auto rnd = [&lcg](u32 n) {
		lcg = lcg * 1103515245 + 12345;
		return (lcg >> 16) % n;
	};

	mid.init();
	struct printk_ringbuffer *rb = &mid.rb;
	u64 next_read = 0, stored = 0, read = 0;
	bool order_ok = true, text_ok = true;

	for (int step = 0; step < STEPS; step++) {
		struct writer &wr = w[rnd(WRITERS)];
		unsigned int id = (unsigned int)(&wr - w);

		if (!wr.reserved) {
			int len = snprintf(wr.text, sizeof(wr.text), "w%u n%u%.*s", id, wr.n,
					   (int)rnd(20), "--------------------");
			prb_rec_init_wr(&wr.r, (unsigned int)len);
			if (!prb_reserve(&wr.e, rb, &wr.r))
				continue;
			wr.reserved = true;
			memcpy(wr.r.text_buf, wr.text, (size_t)len);
			wr.r.info->text_len = (u16)len;
			wr.r.info->caller_id = id;
		} else {
			wr.reserved = false;
			wr.n++;
			stored++;
			if (rnd(2))
				prb_final_commit(&wr.e);
			else
				prb_commit(&wr.e);
		}

		// The reader takes everything that is final.
		struct printk_info info;
		char text[64];
		while (test_ring_read(rb, next_read, &info, text, sizeof(text))) {
			unsigned int who, n;
			if (info.seq != next_read)
				order_ok = false;
			if (sscanf(text, "w%u n%u", &who, &n) != 2 || who >= WRITERS ||
			    who != info.caller_id || n != seen[who])
				text_ok = false;
			else
				seen[who]++;
			next_read = info.seq + 1;
			read++;
		}
	}
	// Finish the open records, and end the last committed line with one more record;
	// then everything reads back.
	for (auto &wr : w) {
		if (wr.reserved) {
			prb_final_commit(&wr.e);
			wr.n++;
			stored++;
		}
	}
	long long end_seq = test_ring_write(rb, "end");
	struct printk_info info;
	char text[64];
	while (test_ring_read(rb, next_read, &info, text, sizeof(text))) {
		unsigned int who, n;
		if (info.seq != next_read)
			order_ok = false;
		next_read = info.seq + 1;
		if ((long long)info.seq == end_seq)
			break;
		if (sscanf(text, "w%u n%u", &who, &n) != 2 || who >= WRITERS || n != seen[who])
			text_ok = false;
		else
			seen[who]++;
		read++;
	}
	KTEST_EXPECT_EQ(t, end_seq, (long long)stored);

	KTEST_EXPECT_TRUE(t, order_ok);
	KTEST_EXPECT_TRUE(t, text_ok);
	KTEST_EXPECT_EQ(t, read, stored);
	KTEST_EXPECT_EQ(t, next_read, stored + 1);
	for (int i = 0; i < WRITERS; i++)
		KTEST_EXPECT_EQ(t, seen[i], w[i].n);
	KTEST_EXPECT_EQ(t, (long)rb->fail, 0L);
	KTEST_EXPECT_GT(t, stored, 1000ULL);
}
