// Tests of sequential text files: a synthetic provider whose records have lengths from a
// table is read whole, in pieces, at positions and after seeks; the output functions are
// checked byte for byte.
#include "testing/ktest/ktest.h"
#include "kernel/tests/console_capture.h"
#include "fs/tests/libfs_fixture.h"
#include "lib/tests/user_pages_fixture.h"
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/string_helpers.h>
#include <orvex/uio.h>

KTEST_SUITE(seq_file, KTEST_LATE);

namespace {

// The provider: record i is lens[i] bytes of one letter ending in a newline.
struct provider {
	const size_t *lens;
	int nr;
	int shows;	// show calls
	int fail_at;	// show of this record fails with -EIO (-1: never)
	bool skip_all;	// show drops every record
	bool stuck;	// next does not advance the index
	int starts, stops;
};

struct provider *prov_of(struct seq_file *m) { return (struct provider *)m->private_; }

void *prov_start(struct seq_file *m, loff_t *pos)
{
	struct provider *p = prov_of(m);

	p->starts++;
	return *pos < p->nr ? (void *)(long)(*pos + 1) : nullptr;
}

void *prov_next(struct seq_file *m, void *, loff_t *pos)
{
	++*pos;
	return *pos < prov_of(m)->nr ? (void *)(long)(*pos + 1) : nullptr;
}

void prov_stop(struct seq_file *m, void *) { prov_of(m)->stops++; }

char record_char(long i) { return (char)('a' + i % 26); }

int prov_show(struct seq_file *m, void *v)
{
	struct provider *p = prov_of(m);
	long i = (long)v - 1;

	p->shows++;
	if (i == p->fail_at)
		return -EIO;
	for (size_t k = 0; k + 1 < p->lens[i]; k++)
		seq_putc(m, record_char(i));
	seq_putc(m, '\n');
	return p->skip_all ? SEQ_SKIP : 0;
}

const struct seq_operations prov_ops = { prov_start, prov_stop, prov_next, prov_show };

} // namespace

// A next step that forgets to move the index: it returns the following element but leaves
// *pos alone. C linkage, so that its symbol name reads plainly in the report.
extern "C" void *seq_test_stuck_next(struct seq_file *m, void *v, loff_t *)
{
	long i = (long)v;
	return i < prov_of(m)->nr ? (void *)(i + 1) : nullptr;
}

namespace {

const struct seq_operations stuck_ops = { prov_start, prov_stop, seq_test_stuck_next, prov_show };

// A read of len bytes at *pos into a kernel buffer, as read_iter sees it.
ssize_t kread(struct file *file, char *buf, size_t len, loff_t *pos)
{
	struct kvec kv = { buf, len };
	struct iov_iter iter;
	struct kiocb kiocb;

	init_sync_kiocb(&kiocb, file);
	kiocb.ki_pos = *pos;
	iov_iter_kvec(&iter, ITER_DEST, &kv, 1, len);
	ssize_t ret = seq_read_iter(&kiocb, &iter);
	*pos = kiocb.ki_pos;
	return ret;
}

// One open file of the provider, made in-kernel.
struct seq_fixture {
	struct file *file;
	struct provider prov;

	seq_fixture(const size_t *lens, int nr, const struct seq_operations *ops = &prov_ops)
	{
		prov = {};
		prov.lens = lens;
		prov.nr = nr;
		prov.fail_at = -1;
		file = (struct file *)kzalloc(sizeof(*file), GFP_KERNEL);
		file->f_mode = FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;
		if (seq_open(file, ops) == 0)
			m()->private_ = &prov;
	}
	~seq_fixture()
	{
		if (file->private_data)
			seq_release(nullptr, file);
		kfree(file);
	}
	struct seq_file *m() { return (struct seq_file *)file->private_data; }

	ssize_t read_at(char *buf, size_t len, loff_t *pos) { return kread(file, buf, len, pos); }
	ssize_t read(char *buf, size_t len) { return read_at(buf, len, &file->f_pos); }
	ssize_t pread(char *buf, size_t len, loff_t pos) { return read_at(buf, len, &pos); }
};

// The text the provider stands for, built directly.
size_t expected_text(const size_t *lens, int nr, char *out)
{
	size_t n = 0;

	for (int i = 0; i < nr; i++) {
		for (size_t k = 0; k + 1 < lens[i]; k++)
			out[n++] = record_char(i);
		out[n++] = '\n';
	}
	return n;
}

constexpr size_t BIG = 32768;

} // namespace

KTEST(seq_file, record_growth)
{
	static const struct {
		size_t len;
		size_t size_after; // the buffer once the record fitted
		int shows;	   // the first attempts overflow and are produced again
	} cases[] = {
		{ 100, 4096, 1 },
		{ 4095, 4096, 1 },
		{ 4096, 8192, 2 }, // exactly full counts as overflow
		{ 5000, 8192, 2 },
		{ 9000, 16384, 3 },
	};

	char *buf = (char *)kmalloc(BIG, GFP_KERNEL);
	char *want = (char *)kmalloc(BIG, GFP_KERNEL);
	for (const auto &c : cases) {
		seq_fixture f(&c.len, 1);
		ssize_t n = f.read(buf, BIG);
		expected_text(&c.len, 1, want);
		if (n != (ssize_t)c.len || memcmp(buf, want, c.len) || f.m()->size != c.size_after ||
		    f.prov.shows != c.shows)
			ktest_fail(t, __FILE__, __LINE__, "record of %zu: read %zd, size %zu, shows %d",
				   c.len, n, f.m()->size, f.prov.shows);
		KTEST_EXPECT_EQ(t, f.prov.starts, f.prov.stops);
	}
	kfree(want);
	kfree(buf);
}

KTEST(seq_file, piecewise_reads_match_one_read)
{
	static const size_t lens[] = { 10, 300, 1, 4000, 77, 5000, 2, 1200 };
	constexpr int nr = sizeof(lens) / sizeof(lens[0]);
	char *one = (char *)kzalloc(BIG, GFP_KERNEL);
	char *pieces = (char *)kzalloc(BIG, GFP_KERNEL);
	char *want = (char *)kzalloc(BIG, GFP_KERNEL);
	size_t total = expected_text(lens, nr, want);

	{
		seq_fixture f(lens, nr);
		size_t got = 0;
		ssize_t n;
		while ((n = f.read(one + got, BIG - got)) > 0)
			got += (size_t)n;
		KTEST_EXPECT_EQ(t, n, 0);
		KTEST_EXPECT_EQ(t, got, total);
		KTEST_EXPECT_TRUE(t, !memcmp(one, want, total));
	}
	static const size_t chunks[] = { 1, 7, 4096 };
	for (size_t chunk : chunks) {
		seq_fixture f(lens, nr);
		size_t got = 0;
		ssize_t n;
		memset(pieces, 0, BIG);
		while ((n = f.read(pieces + got, chunk)) > 0)
			got += (size_t)n;
		// Short reads show each record once, plus the retry of the 5000-byte record after
		// growth; a long read also produces again a record that did not fit behind others.
		if (n != 0 || got != total || memcmp(pieces, want, total) ||
		    (chunk < 4096 && f.prov.shows != nr + 1))
			ktest_fail(t, __FILE__, __LINE__, "chunk %zu: got %zu of %zu, last %zd, shows %d",
				   chunk, got, total, n, f.prov.shows);
		KTEST_EXPECT_EQ(t, f.prov.starts, f.prov.stops);
	}
	kfree(want);
	kfree(pieces);
	kfree(one);
}

KTEST(seq_file, positioned_reads)
{
	static const size_t lens[] = { 10, 20, 30, 40 };
	char want[128], buf[128];
	size_t total = expected_text(lens, 4, want);
	seq_fixture f(lens, 4);

	// To the end, then a read at 0 starts over with the first record.
	KTEST_EXPECT_EQ(t, f.read(buf, sizeof(buf)), (ssize_t)total);
	KTEST_EXPECT_EQ(t, f.read(buf, sizeof(buf)), 0);
	memset(buf, 0, sizeof(buf));
	KTEST_EXPECT_EQ(t, f.pread(buf, 10, 0), 10);
	KTEST_EXPECT_TRUE(t, !memcmp(buf, want, 10));

	// Inside the third record: the text from that byte on.
	loff_t inside = 10 + 20 + 5;
	memset(buf, 0, sizeof(buf));
	ssize_t n = f.pread(buf, sizeof(buf), inside);
	KTEST_EXPECT_EQ(t, n, (ssize_t)(total - (size_t)inside));
	KTEST_EXPECT_TRUE(t, !memcmp(buf, want + inside, total - (size_t)inside));
	// And a short one there, then the next bytes follow on sequentially.
	loff_t pos = inside;
	KTEST_EXPECT_EQ(t, f.read_at(buf, 3, &pos), 3);
	KTEST_EXPECT_EQ(t, f.read_at(buf + 3, 4, &pos), 4);
	KTEST_EXPECT_TRUE(t, !memcmp(buf, want + inside, 7));
}

KTEST(seq_file, lseek)
{
	static const size_t lens[] = { 10, 20, 30 };
	char want[64], buf[64];
	size_t total = expected_text(lens, 3, want);
	seq_fixture f(lens, 3);

	KTEST_EXPECT_EQ(t, seq_lseek(f.file, 0, SEEK_END), -EINVAL);
	KTEST_EXPECT_EQ(t, seq_lseek(f.file, -1, SEEK_SET), -EINVAL);
	KTEST_EXPECT_EQ(t, seq_lseek(f.file, 15, SEEK_SET), 15);
	KTEST_EXPECT_EQ(t, seq_lseek(f.file, 5, SEEK_CUR), 20);
	KTEST_EXPECT_EQ(t, seq_lseek(f.file, -30, SEEK_CUR), -EINVAL);
	KTEST_EXPECT_EQ(t, f.read(buf, 5), 5);
	KTEST_EXPECT_TRUE(t, !memcmp(buf, want + 20, 5));
	// Past the end: the seek succeeds and the read finds nothing.
	KTEST_EXPECT_EQ(t, seq_lseek(f.file, (loff_t)total + 100, SEEK_SET), (loff_t)total + 100);
	KTEST_EXPECT_EQ(t, f.read(buf, sizeof(buf)), 0);
	// Back to the start lists everything again.
	KTEST_EXPECT_EQ(t, seq_lseek(f.file, 0, SEEK_SET), 0);
	KTEST_EXPECT_EQ(t, f.read(buf, sizeof(buf)), (ssize_t)total);
	// A zero-length read changes nothing.
	KTEST_EXPECT_EQ(t, f.read(buf, 0), 0);
	KTEST_EXPECT_EQ(t, f.file->f_pos, (loff_t)total);
}

KTEST(seq_file, skipped_and_failed_records)
{
	static const size_t lens[] = { 10, 20, 30, 40 };
	char want[128], buf[128];
	expected_text(lens, 4, want);

	{
		seq_fixture f(lens, 4);
		f.prov.skip_all = true;
		KTEST_EXPECT_EQ(t, f.read(buf, sizeof(buf)), 0);
		KTEST_EXPECT_EQ(t, f.prov.shows, 4);
	}
	{
		seq_fixture f(lens, 4);
		f.prov.fail_at = 0;
		KTEST_EXPECT_EQ(t, f.read(buf, sizeof(buf)), -EIO);
	}
	{
		// A failure on a later record: the bytes so far, then the error when the next read
		// reaches that record again.
		seq_fixture f(lens, 4);
		f.prov.fail_at = 2;
		KTEST_EXPECT_EQ(t, f.read(buf, sizeof(buf)), 30);
		KTEST_EXPECT_TRUE(t, !memcmp(buf, want, 30));
		KTEST_EXPECT_EQ(t, f.read(buf, sizeof(buf)), -EIO);
		KTEST_EXPECT_EQ(t, f.prov.starts, f.prov.stops);
	}
}

KTEST(seq_file, stuck_next_is_reported_and_corrected)
{
	static const size_t lens[] = { 4, 4, 4 };
	static console_capture cap;
	char buf[64];
	seq_fixture f(lens, 3, &stuck_ops);

	capture_start(&cap);
	ssize_t n = f.read(buf, sizeof(buf));
	capture_stop();
	// The engine moves the index itself, so every record comes once.
	KTEST_EXPECT_EQ(t, n, 12);
	KTEST_EXPECT_TRUE(t, capture_has(&cap, "seq_file: buggy .next function seq_test_stuck_next"
					       " did not update position index"));
}

namespace {

int single_show(struct seq_file *m, void *)
{
	seq_puts(m, (const char *)m->private_);
	return 0;
}

} // namespace

KTEST(seq_file, single_open_has_one_record)
{
	struct file *file = (struct file *)kzalloc(sizeof(*file), GFP_KERNEL);
	char buf[32] = {};
	static char text[] = "one record\n";

	KTEST_ASSERT_EQ(t, single_open(file, single_show, text), 0);
	KTEST_EXPECT_EQ(t, kread(file, buf, sizeof(buf), &file->f_pos), 11);
	KTEST_EXPECT_STREQ(t, buf, text);
	KTEST_EXPECT_EQ(t, kread(file, buf, sizeof(buf), &file->f_pos), 0);
	KTEST_EXPECT_EQ(t, seq_lseek(file, 0, SEEK_SET), 0);
	memset(buf, 0, sizeof(buf));
	KTEST_EXPECT_EQ(t, kread(file, buf, sizeof(buf), &file->f_pos), 11);
	KTEST_EXPECT_STREQ(t, buf, text);
	single_release(nullptr, file);
	kfree(file);
}

namespace {

enum out_op { ULL_W, ULL, LL, HEX, PUTC, WRITE, PRINTF, PAD, ESCAPE };

} // namespace

KTEST(seq_file, output_functions)
{
	static const struct {
		enum out_op op;
		const char *delim;
		long long num;
		unsigned int width;
		size_t size;	   // the buffer
		size_t pre;	   // bytes already in it
		const char *want;  // the bytes after pre; NULL when the call must overflow
	} cases[] = {
		{ ULL_W, nullptr, 5, 3, 64, 0, "  5" },
		{ ULL_W, "", 12345, 2, 64, 0, "12345" },
		{ ULL, " ", 0, 0, 64, 0, " 0" },
		{ ULL, ", ", 42, 0, 64, 0, ", 42" },
		{ ULL, " ", 7, 0, 2, 0, nullptr }, // count + 2 >= size before the delimiter
		{ LL, "", -12, 0, 64, 0, "-12" },
		{ LL, " ", -3, 0, 64, 0, " -3" },
		{ LL, nullptr, 9, 0, 64, 0, "9" },
		{ LL, nullptr, -9223372036854775807LL - 1, 0, 64, 0, "-9223372036854775808" },
		{ HEX, nullptr, 0, 0, 64, 0, "0" },
		{ HEX, nullptr, 0x1f, 8, 64, 0, "0000001f" },
		{ HEX, " ", 0xdeadbeef, 0, 64, 0, " deadbeef" },
		{ HEX, nullptr, 0xabc, 0, 4, 0, "abc" }, // may fill the buffer to the last byte
		{ HEX, nullptr, 0xabcd, 0, 4, 0, nullptr },
		{ PUTC, nullptr, 'x', 0, 8, 6, "x" },
		{ PUTC, nullptr, 'x', 0, 8, 7, nullptr }, // the last free byte makes the mark
		{ WRITE, nullptr, 0, 0, 8, 0, "abcdefg" },
		{ WRITE, nullptr, 0, 0, 7, 0, nullptr },
		{ PRINTF, nullptr, 77, 0, 8, 0, "<77>" },
		{ PRINTF, nullptr, 123456, 0, 8, 0, nullptr },
		{ PAD, nullptr, '|', 5, 64, 2, "     |" },
		{ PAD, nullptr, 0, 1, 64, 2, " " },
		{ PAD, nullptr, '|', 0, 64, 2, "|" },
		{ PAD, nullptr, 0, 5, 6, 2, nullptr },
		{ ESCAPE, nullptr, 0, 0, 64, 0, "a\\040b" },
	};
	char buf[64];

	for (const auto &c : cases) {
		struct seq_file m = { .buf = buf, .size = c.size };
		memset(buf, '.', sizeof(buf));
		m.count = c.pre;
		int ret = 0;
		switch (c.op) {
		case ULL_W:
			seq_put_decimal_ull_width(&m, c.delim, (unsigned long long)c.num, c.width);
			break;
		case ULL:
			seq_put_decimal_ull(&m, c.delim, (unsigned long long)c.num);
			break;
		case LL:
			seq_put_decimal_ll(&m, c.delim, c.num);
			break;
		case HEX:
			seq_put_hex_ll(&m, c.delim, (unsigned long long)c.num, c.width);
			break;
		case PUTC:
			seq_putc(&m, (char)c.num);
			break;
		case WRITE:
			ret = seq_write(&m, "abcdefg", 7);
			break;
		case PRINTF:
			seq_printf(&m, "<%lld>", c.num);
			break;
		case PAD:
			m.pad_until = c.pre + c.width;
			seq_pad(&m, (char)c.num);
			break;
		case ESCAPE:
			seq_escape_mem(&m, "a b", 3, ESCAPE_OCTAL, " ");
			break;
		}
		bool ok;
		if (!c.want)
			ok = seq_has_overflowed(&m) && (c.op != WRITE || ret == -1);
		else
			ok = !seq_has_overflowed(&m) && m.count == c.pre + strlen(c.want) &&
			     !memcmp(buf + c.pre, c.want, strlen(c.want)) && ret == 0;
		if (!ok) {
			buf[min(m.count, sizeof(buf) - 1)] = '\0';
			ktest_fail(t, __FILE__, __LINE__, "op %d of %lld: count %zu of %zu, text \"%s\"",
				   c.op, c.num, m.count, m.size, buf + c.pre);
		}
	}
}

KTEST(seq_file, mangle_path_escapes)
{
	// The name is built at the end of the buffer and moved down to its start.
	static const struct {
		const char *name;
		size_t room; // free bytes before the name
		const char *want;
	} cases[] = {
		{ "/a b", 8, "/a\\040b" },
		{ "/plain", 0, "/plain" },
		{ "/x\ty", 8, "/x\\011y" },
		{ "/a b", 2, nullptr }, // the escape would overtake the unread name
	};
	for (const auto &c : cases) {
		char buf[64];
		memset(buf, 0, sizeof(buf));
		strcpy(buf + c.room, c.name);
		char *end = mangle_path(buf, buf + c.room, " \t\n\\");
		bool ok = c.want ? end && (size_t)(end - buf) == strlen(c.want) &&
					   !memcmp(buf, c.want, strlen(c.want))
				 : end == nullptr;
		if (!ok)
			ktest_fail(t, __FILE__, __LINE__, "mangle \"%s\" with %zu free", c.name, c.room);
	}
}

KTEST(seq_file, hex_dump_rows)
{
	u8 data[40];
	char buf[512], want[512];
	struct seq_file m = { .buf = buf, .size = sizeof(buf) };

	for (unsigned int i = 0; i < sizeof(data); i++)
		data[i] = (u8)i;
	// A row size of 8 is not offered: rows are 16 bytes.
	seq_hex_dump(&m, "p", DUMP_PREFIX_OFFSET, 8, 1, data, sizeof(data), false);
	size_t n = 0;
	for (unsigned int row = 0; row < sizeof(data); row += 16) {
		n += (size_t)snprintf(want + n, sizeof(want) - n, "p%.8x:", row);
		for (unsigned int i = row; i < row + 16 && i < sizeof(data); i++)
			n += (size_t)snprintf(want + n, sizeof(want) - n, " %02x", i);
		n += (size_t)snprintf(want + n, sizeof(want) - n, "\n");
	}
	KTEST_EXPECT_FALSE(t, seq_has_overflowed(&m));
	buf[m.count] = '\0';
	KTEST_EXPECT_STREQ(t, buf, want);
}

KTEST(seq_file, path_output)
{
	libfs_fixture::pseudo_mount pm;
	KTEST_ASSERT_TRUE(t, pm.ok);
	struct dentry *dir = pm.add(pm.root(), "a b", S_IFDIR | 0755);
	struct dentry *leaf = pm.add(dir, "c", S_IFREG | 0644);
	struct dentry *other = pm.add(pm.root(), "other", S_IFDIR | 0755);
	struct path path = { libfs_fixture::test_mnt, leaf };
	char buf[64];
	struct seq_file m = { .buf = buf, .size = sizeof(buf) };

	// The blank of the escape set becomes a backslash and three octal digits.
	KTEST_EXPECT_EQ(t, seq_path(&m, &path, " "), 9);
	KTEST_EXPECT_EQ(t, seq_dentry(&m, leaf, " "), 9);
	buf[m.count] = '\0';
	KTEST_EXPECT_STREQ(t, buf, "/a\\040b/c/a\\040b/c");

	// Outside the given root: skipped, nothing written.
	struct path elsewhere = { libfs_fixture::test_mnt, other };
	size_t before = m.count;
	KTEST_EXPECT_EQ(t, seq_path_root(&m, &path, &elsewhere, " "), SEQ_SKIP);
	KTEST_EXPECT_EQ(t, m.count, before);
	struct path under = { libfs_fixture::test_mnt, dir };
	KTEST_EXPECT_EQ(t, seq_path_root(&m, &path, &under, " "), 0);
	buf[m.count] = '\0';
	KTEST_EXPECT_STREQ(t, buf + before, "/c");

	// No room left: the overflow mark and -1.
	m.count = m.size - 3;
	KTEST_EXPECT_EQ(t, seq_path(&m, &path, " "), -1);
	KTEST_EXPECT_TRUE(t, seq_has_overflowed(&m));
	pm.remove(leaf);
	pm.remove(dir);
	pm.remove(other);
}

// The read entry point copies to user memory; a destination that faults part-way takes the
// bytes before the hole and keeps the rest for the next read.
KTEST(seq_file, read_to_user_memory)
{
	static const size_t lens[] = { 3000, 3000 };
	char *want = (char *)kmalloc(8192, GFP_KERNEL);
	expected_text(lens, 2, want);
	user_test_pages up;
	KTEST_ASSERT_TRUE(t, up.create(3, 1));
	seq_fixture f(lens, 2);

	loff_t pos = 0;
	KTEST_EXPECT_EQ(t, seq_read(f.file, (char *)up.uaddr(0), 100, &pos), 100);
	KTEST_EXPECT_EQ(t, pos, 100);
	KTEST_EXPECT_TRUE(t, !memcmp(up.kaddr(0), want, 100));
	// The hole starts at the second page: only what fits before it lands.
	char *before_hole = (char *)up.uaddr(up.hole_start() - 10);
	KTEST_EXPECT_EQ(t, seq_read(f.file, before_hole, 500, &pos), 10);
	KTEST_EXPECT_TRUE(t, !memcmp(up.kaddr(up.hole_start() - 10), want + 100, 10));
	KTEST_EXPECT_EQ(t, seq_read(f.file, (char *)up.uaddr(up.hole_start()), 10, &pos), -EFAULT);
	// Nothing was lost: the next read goes on from byte 110.
	KTEST_EXPECT_EQ(t, seq_read(f.file, (char *)up.uaddr(2 * PAGE_SIZE), 50, &pos), 50);
	KTEST_EXPECT_TRUE(t, !memcmp(up.kaddr(2 * PAGE_SIZE), want + 110, 50));
	KTEST_EXPECT_EQ(t, pos, 160);
	kfree(want);
}
