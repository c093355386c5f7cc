// The printk core: level prefixes and continuation lines as stored, record text formatting
// with prefixes, line splitting and truncation, the extended format, suppression by level,
// the log-buffer size options, rate limits and the deferring contexts.
#include "testing/ktest/ktest.h"
#include "kernel/printk/tests/test_ring.h"
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/ratelimit.h>
#include <orvex/sprintf.h>
#include "kernel/time/tests/hw_clocks_aside.h"

KTEST_SUITE(printk, KTEST_BOOT);

extern "C" unsigned long new_log_buf_len;
extern "C" struct ratelimit_state printk_ratelimit_state;

namespace {

test_ring<5, 11> ring; // 32 descriptors, 2048 text bytes

struct stored {
	bool found;
	struct printk_info info;
	char text[1100];
};

// Reads the record at seq of the private ring.
stored read_rec(u64 seq)
{
	stored s = {};
	s.found = test_ring_read(&ring.rb, seq, &s.info, s.text, sizeof(s.text));
	if (s.found && s.info.seq != seq)
		s.found = false;
	return s;
}

// Calls a boot option's handler from the boot-option table, as start-up does.
int call_setup(const char *name, char *value, bool early)
{
	for (const struct obs_kernel_param *p = __setup_start; p < __setup_end; p++) {
		if (!strcmp(p->str, name) && (p->early != 0) == early)
			return p->setup_func(value);
	}
	return -12345;
}

} // namespace

KTEST(printk, parse_prefix)
{
	static const struct {
		const char *text;
		u16 len;
		int level; // from -1
		bool cont;
	} cases[] = {
		{ "plain", 0, -1, false },
		{ "\0013error", 2, 3, false },
		{ "\0013\0016two", 4, 3, false },	// the first level wins
		{ "\001cmore", 2, -1, true },
		{ "\001c\0014w", 4, 4, true },
		{ "\0016\001cx", 4, 6, true },
		{ "\001x", 0, -1, false },		// not a prefix
		{ "\0018", 0, -1, false },		// no such level
		{ "\001", 0, -1, false },
		{ "\0017\001", 2, 7, false },
	};
	for (const auto &c : cases) {
		int level = -1;
		enum printk_info_flags flags = (enum printk_info_flags)0;
		u16 len = printk_parse_prefix(c.text, &level, &flags);
		if (len != c.len || level != c.level || !!(flags & LOG_CONT) != c.cont)
			ktest_fail(t, __FILE__, __LINE__, "%zu-byte text: len %u level %d cont %d",
				   strlen(c.text), len, level, !!(flags & LOG_CONT));
	}
	// A level given by the caller is kept.
	int level = 2;
	printk_parse_prefix("\0015x", &level, nullptr);
	KTEST_EXPECT_EQ(t, level, 2);
}

// What the store path makes of levels, newlines, continuation and long texts.
KTEST(printk, store_levels_and_continuation)
{
	static char longmsg[1200];
	memset(longmsg, 'q', sizeof(longmsg) - 1);
	int ret[10];
	stored r[8];

	ring.init();
	with_ring(&ring.rb, 2048, [&]() {
		ret[0] = test_store(-1, "no level\n");
		ret[1] = test_store(-1, KERN_ERR "err %d\n", 3);
		ret[2] = test_store(-1, KERN_ERR KERN_INFO "first wins\n");
		ret[3] = test_store(-1, "open line");
		ret[4] = test_store(-1, KERN_CONT " continued");
		ret[5] = test_store(-1, KERN_CONT " ends\n");
		ret[6] = test_store(-1, KERN_CONT "after a full line\n");
		ret[7] = test_store(-1, "%s\n", longmsg);
		ret[8] = test_store(5, KERN_ERR "caller level\n");
	});

	for (int i = 0; i < 7; i++)
		r[i] = read_rec((u64)i);
	KTEST_EXPECT_EQ(t, ret[0], 8);
	KTEST_EXPECT_STREQ(t, r[0].text, "no level");
	KTEST_EXPECT_EQ(t, r[0].info.level, 4);
	KTEST_EXPECT_EQ(t, r[0].info.flags, LOG_NEWLINE);
	KTEST_EXPECT_EQ(t, r[0].info.facility, 0);
	KTEST_EXPECT_EQ(t, r[0].info.caller_id, (u32)get_current()->pid);

	KTEST_EXPECT_EQ(t, ret[1], 5);
	KTEST_EXPECT_STREQ(t, r[1].text, "err 3");
	KTEST_EXPECT_EQ(t, r[1].info.level, 3);
	KTEST_EXPECT_STREQ(t, r[2].text, "first wins");
	KTEST_EXPECT_EQ(t, r[2].info.level, 3);

	// The open line took both continuations and became one record.
	KTEST_EXPECT_EQ(t, ret[3], 9);
	KTEST_EXPECT_EQ(t, ret[4], 10);
	KTEST_EXPECT_EQ(t, ret[5], 5);
	KTEST_EXPECT_STREQ(t, r[3].text, "open line continued ends");
	KTEST_EXPECT_EQ(t, r[3].info.flags, LOG_NEWLINE);
	// A continuation after a finished line is a record of its own, marked as such.
	KTEST_EXPECT_STREQ(t, r[4].text, "after a full line");
	KTEST_EXPECT_EQ(t, r[4].info.flags, LOG_NEWLINE | LOG_CONT);
	// Longer than 1023 bytes: the first 1023 are stored.
	KTEST_EXPECT_EQ(t, ret[7], 1023);
	KTEST_EXPECT_EQ(t, r[5].info.text_len, 1023);
	KTEST_EXPECT_TRUE(t, !memcmp(r[5].text, longmsg, 1023));
	KTEST_EXPECT_EQ(t, r[6].info.level, 5);
	KTEST_EXPECT_STREQ(t, r[6].text, "caller level");
}

// Continuations stop at 1023 bytes in total; an open line stays unreadable until it ends or
// the next record arrives; a device message always ends its line.
KTEST(printk, continuation_limits)
{
	static char part[700];
	memset(part, 'p', sizeof(part) - 1);
	struct dev_printk_info dev = {};
	strscpy(dev.subsystem, "pci", sizeof(dev.subsystem));
	bool open_readable = true;
	int ret = 0;

	ring.init();
	with_ring(&ring.rb, 2048, [&]() {
		test_store(-1, "%s", part);
		open_readable = prb_read_valid(&ring.rb, 0, nullptr);
		test_store(-1, KERN_CONT "%s", part); // 699 + 699 > 1023: a new record
		test_store(-1, KERN_CONT "tail\n");    // fits behind the second part
		ret = test_store_dev(&dev, -1, "device line");
		test_store(-1, KERN_CONT "not appended\n");
	});
	KTEST_EXPECT_FALSE(t, open_readable);
	stored a = read_rec(0), b = read_rec(1), c = read_rec(2), d = read_rec(3);
	KTEST_EXPECT_EQ(t, a.info.text_len, 699);
	KTEST_EXPECT_EQ(t, a.info.flags, 0);
	KTEST_EXPECT_EQ(t, b.info.text_len, 699 + 4);
	KTEST_EXPECT_EQ(t, b.info.flags, LOG_CONT | LOG_NEWLINE);
	KTEST_EXPECT_EQ(t, ret, 11);
	KTEST_EXPECT_STREQ(t, c.text, "device line");
	KTEST_EXPECT_EQ(t, c.info.flags, LOG_NEWLINE);
	KTEST_EXPECT_STREQ(t, c.info.dev_info.subsystem, "pci");
	KTEST_EXPECT_STREQ(t, d.text, "not appended");
}

// A record that cannot be reserved whole is retried cut to a quarter of the buffer and
// marked "<truncated>".
KTEST(printk, store_truncated)
{
	static test_ring<4, 9> tiny; // 512 text bytes
	static char msg[601];
	memset(msg, 'm', 600);
	int ret = 0;

	tiny.init();
	with_ring(&tiny.rb, 512, [&]() {
		ret = test_store(-1, "%s\n", msg);
		test_store(-1, "next\n"); // the cut text lost its newline: this ends it
	});
	struct printk_info info;
	char text[256];
	KTEST_ASSERT_TRUE(t, test_ring_read(&tiny.rb, 0, &info, text, sizeof(text)));
	// A quarter of 512 is 128 bytes of reservation: 116 text bytes, the 11-byte marker.
	KTEST_EXPECT_EQ(t, ret, 127);
	KTEST_EXPECT_EQ(t, info.text_len, 127);
	KTEST_EXPECT_TRUE(t, !memcmp(text, msg, 116));
	KTEST_EXPECT_STREQ(t, text + 116, "<truncated>");
}

KTEST(printk, record_print_text_cases)
{
	static const struct {
		const char *text;
		u64 ts_nsec;
		bool syslog, time;
		unsigned int buf_size;
		const char *want;
	} cases[] = {
		{ "a\nb", 1500000000, false, true, 128,
		  "[    1.500000] a\n[    1.500000] b\n" },
		{ "plain", 0, false, false, 128, "plain\n" },
		{ "lvl", 0, true, false, 128, "<6>lvl\n" },
		{ "both", 123456789012ULL, true, true, 128, "<6>[  123.456789] both\n" },
		{ "", 0, false, true, 128, "[    0.000000] \n" },
		{ "x\n", 0, false, false, 128, "x\n\n" },
		// Not even the first line fits with its prefix: nothing.
		{ "hello world", 0, false, true, 20, "" },
		// The text is cut; the complete first line stays, the cut line goes.
		{ "ab\ncdefghij", 0, false, true, 24, "[    0.000000] ab\n" },
		// Complete lines inside the cut text are still placed.
		{ "1\n2\n3\nlonger line", 0, false, false, 12, "1\n2\n3\n" },
		// Exactly enough room.
		{ "abc", 0, false, false, 5, "abc\n" },
		{ "abcd", 0, false, false, 5, "" },
	};
	for (const auto &c : cases) {
		char buf[128];
		struct printk_info info = {};
		struct printk_record r;

		info.text_len = (u16)strlen(c.text);
		info.ts_nsec = c.ts_nsec;
		info.level = 6;
		memcpy(buf, c.text, info.text_len);
		prb_rec_init_rd(&r, &info, buf, c.buf_size);
		size_t len = record_print_text(&r, c.syslog, c.time);
		if (len != strlen(c.want) || strcmp(buf, c.want))
			ktest_fail(t, __FILE__, __LINE__, "\"%s\" in %u bytes: got %zu \"%s\"", c.text,
				   c.buf_size, len, buf);
	}

	// A text longer than the buffer it was read into counts as cut there.
	char buf[8] = { 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h' };
	struct printk_info info = {};
	struct printk_record r;
	info.text_len = 100;
	prb_rec_init_rd(&r, &info, buf, sizeof(buf));
	KTEST_EXPECT_EQ(t, record_print_text(&r, false, false), 0UL);
	KTEST_EXPECT_EQ(t, buf[0], '\0');
	// Nothing is written to a buffer of size 0.
	prb_rec_init_rd(&r, &info, buf, 0);
	buf[0] = 'k';
	KTEST_EXPECT_EQ(t, record_print_text(&r, false, false), 0UL);
	KTEST_EXPECT_EQ(t, buf[0], 'k');
}

KTEST(printk, info_print_prefix_forms)
{
	struct printk_info info = {};
	char buf[PRINTK_PREFIX_MAX];

	info.facility = 1;
	info.level = 5;
	info.ts_nsec = 98765432101234567ULL;
	KTEST_EXPECT_EQ(t, info_print_prefix(&info, true, false, buf), 4UL);
	KTEST_EXPECT_STREQ(t, buf, "<13>");
	size_t len = info_print_prefix(&info, true, true, buf);
	KTEST_EXPECT_STREQ(t, buf, "<13>[98765432.101234] ");
	KTEST_EXPECT_EQ(t, len, strlen("<13>[98765432.101234] "));
	KTEST_EXPECT_EQ(t, info_print_prefix(&info, false, false, buf), 0UL);
}

// The console form of a record: extended format, suppression by level, lost records.
KTEST(printk, next_message_forms)
{
	static struct printk_buffers pbufs;
	struct printk_message pmsg = { .pbufs = &pbufs };
	struct dev_printk_info dev = {};
	bool got[5] = {};
	struct printk_message m[5];
	strscpy(dev.subsystem, "pci", sizeof(dev.subsystem));
	strscpy(dev.device, "+pci:0000:00:01.0", sizeof(dev.device));
	char ext[5][128];
	bool saved_ignore = ignore_loglevel;
	int saved_level = console_loglevel;

	ring.init();
	with_ring(&ring.rb, 2048, [&]() {
		test_store_dev(&dev, 6, "esc\x1b\\end");
		test_store(-1, KERN_DEBUG "debug line\n");
		// Extended, from record 0.
		got[0] = printk_get_next_message(&pmsg, 0, true, false);
		m[0] = pmsg;
		memcpy(ext[0], pbufs.outbuf, min(pmsg.outbuf_len, 127U));
		ext[0][min(pmsg.outbuf_len, 127U)] = '\0';
		// Level 7 at console level 7 is suppressed ...
		console_loglevel = 7;
		ignore_loglevel = false;
		got[1] = printk_get_next_message(&pmsg, 1, false, true);
		m[1] = pmsg;
		// ... unless levels are ignored, or suppression is not asked for.
		ignore_loglevel = true;
		got[2] = printk_get_next_message(&pmsg, 1, false, true);
		m[2] = pmsg;
		memcpy(ext[2], pbufs.outbuf, min(pmsg.outbuf_len, 127U) + 1);
		ignore_loglevel = saved_ignore;
		console_loglevel = saved_level;
		got[3] = printk_get_next_message(&pmsg, 2, false, true);
	});

	KTEST_ASSERT_TRUE(t, got[0]);
	KTEST_EXPECT_STREQ(t, ext[0],
			   "6,0,0,-;esc\\x1b\\x5cend\n SUBSYSTEM=pci\n DEVICE=+pci:0000:00:01.0\n");
	KTEST_ASSERT_TRUE(t, got[1]);
	KTEST_EXPECT_EQ(t, m[1].outbuf_len, 0U);
	KTEST_EXPECT_EQ(t, m[1].seq, 1ULL);
	KTEST_ASSERT_TRUE(t, got[2]);
	KTEST_EXPECT_STREQ(t, ext[2], printk_time ? "[    0.000000] debug line\n" : "debug line\n");
	KTEST_EXPECT_FALSE(t, got[3]);

	// Records lost to a reader show as the distance to the one it gets.
	ring.init();
	bool found = false;
	with_ring(&ring.rb, 2048, [&]() {
		for (int i = 0; i < 40; i++)
			test_store(-1, "r%d\n", i);
		found = printk_get_next_message(&pmsg, 0, false, false);
	});
	KTEST_ASSERT_TRUE(t, found);
	KTEST_EXPECT_EQ(t, pmsg.seq, prb_first_valid_seq(&ring.rb));
	KTEST_EXPECT_EQ(t, pmsg.dropped, (unsigned long)pmsg.seq);
	KTEST_EXPECT_GT(t, pmsg.dropped, 0UL);
}

// The boot options of the log, through the boot-option table.
KTEST(printk, boot_options)
{
	bool saved_ignore = ignore_loglevel;
	unsigned long saved_new_len = new_log_buf_len;
	u64 before = prb_next_seq(prb);

	KTEST_EXPECT_EQ(t, call_setup("ignore_loglevel", nullptr, true), 0);
	KTEST_EXPECT_TRUE(t, ignore_loglevel);
	ignore_loglevel = saved_ignore;

	static const struct {
		const char *value;
		int ret;
		unsigned long new_len; // from 0
	} sizes[] = {
		{ "100k", 0, 0 },	// 131072: smaller than the static buffer
		{ "256k", 0, 0 },	// not larger
		{ "300k", 0, 524288 },
		{ "1M", 0, 1048576 },
		{ "3G", 0, 1UL << 31 }, // limited, with a message
	};
	for (const auto &c : sizes) {
		char buf[16];
		strscpy(buf, c.value, sizeof(buf));
		new_log_buf_len = 0;
		int ret = call_setup("log_buf_len", buf, true);
		if (ret != c.ret || new_log_buf_len != c.new_len)
			ktest_fail(t, __FILE__, __LINE__, "log_buf_len=%s: %d, %lu", c.value, ret,
				   new_log_buf_len);
	}
	KTEST_EXPECT_EQ(t, call_setup("log_buf_len", nullptr, true), -EINVAL);

	// Per-CPU growth: 128 possible processors give 127 x 4096 + 256 KiB, rounded up to
	// 1 MiB; 33 or fewer add nothing.
	KTEST_EXPECT_EQ(t, log_buf_cpu_extra(128), 127U * 4096);
	KTEST_EXPECT_EQ(t, log_buf_cpu_extra(34), 33U * 4096);
	KTEST_EXPECT_EQ(t, log_buf_cpu_extra(33), 0U);
	KTEST_EXPECT_EQ(t, log_buf_cpu_extra(1), 0U);
	new_log_buf_len = 0;
	log_buf_len_update((u64)log_buf_cpu_extra(128) + 262144);
	KTEST_EXPECT_EQ(t, new_log_buf_len, 1UL << 20);
	new_log_buf_len = saved_new_len;

	// The messages went to the log.
	bool ignoring = false, over = false;
	struct printk_info info;
	char text[128];
	for (u64 seq = before; test_ring_read(prb, seq, &info, text, sizeof(text)); seq = info.seq + 1) {
		if (!strcmp(text, "printk: debug: ignoring loglevel setting."))
			ignoring = info.level == 6;
		if (!strcmp(text, "printk: log_buf over 2G is not supported."))
			over = info.level == 3;
	}
	KTEST_EXPECT_TRUE(t, ignoring);
	KTEST_EXPECT_TRUE(t, over);
}

// A burst passes, the rest is counted; the count is reported when the next interval
// begins.
KTEST(printk, ratelimit_reports_suppressed)
{
	tick_held held; // the stamps compare with a tick counter that holds still
	static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
	u64 before = prb_next_seq(prb);
	int passed = 0;

	for (int i = 0; i < 15; i++)
		passed += ___ratelimit(&rs, "kt_ratelimit") ? 1 : 0;
	KTEST_EXPECT_EQ(t, passed, 10);
	KTEST_EXPECT_EQ(t, rs.missed, 5);

	// The interval has run out.
	rs.begin = jiffies - (unsigned long)rs.interval - 1;
	KTEST_EXPECT_TRUE(t, ___ratelimit(&rs, "kt_ratelimit"));
	KTEST_EXPECT_EQ(t, rs.missed, 0);
	KTEST_EXPECT_EQ(t, rs.printed, 1);

	bool reported = false;
	struct printk_info info;
	char text[128];
	for (u64 seq = before; test_ring_read(prb, seq, &info, text, sizeof(text)); seq = info.seq + 1)
		if (!strcmp(text, "kt_ratelimit: 5 callbacks suppressed") && info.level == 4)
			reported = true;
	KTEST_EXPECT_TRUE(t, reported);

	// The log's own limit: 10 per 5 seconds.
	struct ratelimit_state saved = printk_ratelimit_state;
	printk_ratelimit_state.begin = 0;
	printk_ratelimit_state.printed = 0;
	printk_ratelimit_state.missed = 0;
	passed = 0;
	for (int i = 0; i < 12; i++)
		passed += printk_ratelimit() ? 1 : 0;
	int missed = printk_ratelimit_state.missed;
	printk_ratelimit_state = saved;
	KTEST_EXPECT_EQ(t, passed, 10);
	KTEST_EXPECT_EQ(t, missed, 2);

	unsigned long stamp = jiffies - 1;
	KTEST_EXPECT_FALSE(t, printk_timed_ratelimit(&stamp, 1000));
	stamp = jiffies - msecs_to_jiffies(1000) - 1;
	KTEST_EXPECT_TRUE(t, printk_timed_ratelimit(&stamp, 1000));
	KTEST_EXPECT_EQ(t, stamp, (unsigned long)jiffies);
}

// Deferring contexts store records without printing them; the CPU sync lock nests.
KTEST(printk, deferred_contexts)
{
	struct console_flush_type ft;

	printk_get_console_flush_type(&ft);
	KTEST_EXPECT_TRUE(t, ft.legacy_direct);
	KTEST_EXPECT_FALSE(t, ft.legacy_offload);

	unsigned long flags;
	local_irq_save(flags);
	__printk_safe_enter();
	KTEST_EXPECT_TRUE(t, is_printk_legacy_deferred());
	printk_get_console_flush_type(&ft);
	__printk_safe_exit();
	local_irq_restore(flags);
	KTEST_EXPECT_FALSE(t, ft.legacy_direct);
	KTEST_EXPECT_TRUE(t, ft.legacy_offload);
	KTEST_EXPECT_FALSE(t, is_printk_legacy_deferred());

	KTEST_EXPECT_EQ(t, __printk_cpu_sync_try_get(), 1);
	KTEST_EXPECT_EQ(t, __printk_cpu_sync_try_get(), 1);
	KTEST_EXPECT_TRUE(t, is_printk_cpu_sync_owner());
	KTEST_EXPECT_TRUE(t, is_printk_legacy_deferred());
	__printk_cpu_sync_put();
	KTEST_EXPECT_TRUE(t, is_printk_cpu_sync_owner());
	__printk_cpu_sync_put();
	KTEST_EXPECT_FALSE(t, is_printk_cpu_sync_owner());

	// console_verbose raises a non-zero console level unless switched off.
	int saved = console_loglevel;
	console_loglevel = 7;
	console_verbose();
	KTEST_EXPECT_EQ(t, console_loglevel, 15);
	console_loglevel = 0;
	console_verbose();
	KTEST_EXPECT_EQ(t, console_loglevel, 0);
	console_loglevel = saved;
}
