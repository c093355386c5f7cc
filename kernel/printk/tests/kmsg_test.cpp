// The kmsg device and syslog: writes with and without a level prefix and how they read back
// in the extended format, the size limits, seeking by position names, the lost-records error
// after the ring wrapped, the syslog actions, and the read and write permission controls.
#include "arch/x86/mm/tests/log_records.h"
#include "drivers/char/tests/chardev_fixture.h"
#include <orvex/errno.h>
#include <orvex/file.h>
#include <orvex/fs.h>
#include <orvex/kstrtox.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/sysctl.h>
#include <orvex/uaccess.h>
#include <orvex/uio.h>

KTEST_SUITE(kmsg, KTEST_LATE);

extern "C" {
extern const struct file_operations kmsg_fops;
extern int dmesg_restrict;
extern unsigned int devkmsg_log;
extern char devkmsg_log_str[10];
int do_syslog(int type, char *buf, int len, int source);
int devkmsg_sysctl_set_loglvl(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
			      loff_t *ppos);
}

namespace {

using namespace chardev_fixture;

// An open kmsg file without a node, and a user page to read records into.
struct kmsg_file {
	struct inode inode = {};
	struct file file = {};
	int err;
	explicit kmsg_file(unsigned int flags = O_RDWR)
	{
		file.f_op = &kmsg_fops;
		file.f_inode = &inode;
		file.f_flags = flags;
		err = kmsg_fops.open(&inode, &file);
	}
	~kmsg_file()
	{
		if (!err)
			kmsg_fops.release(&inode, &file);
	}
	long write(const char *text, size_t len)
	{
		struct kvec kv = { (void *)text, len };
		struct iov_iter it;
		struct kiocb kiocb = {};
		kiocb.ki_filp = &file;
		iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, len);
		return kmsg_fops.write_iter(&kiocb, &it);
	}
	long write(const char *text) { return write(text, strlen(text)); }
	long read(void *ubuf, size_t count) { return kmsg_fops.read(&file, (char *)ubuf, count, nullptr); }
	long seek(loff_t off, int whence) { return kmsg_fops.llseek(&file, off, whence); }
};

// Reads records until one whose text contains what; the record's text, NUL-terminated.
const char *read_until(kmsg_file &k, user_area &up, const char *what)
{
	for (int i = 0; i < 64; i++) {
		long n = k.read(up.uaddr(0), PAGE_SIZE - 1);
		if (n <= 0)
			return nullptr;
		char *text = (char *)up.kaddr(0);
		text[n] = '\0';
		if (strstr(text, what))
			return text;
	}
	return nullptr;
}

KTEST(kmsg, write_prefix_and_read_format)
{
	user_area up;
	KTEST_ASSERT_TRUE(t, up.create(1, ~0U));
	kmsg_file k;
	KTEST_ASSERT_EQ(t, k.err, 0);

	static const struct {
		const char *write;
		const char *prefix;   // facility * 8 + level
		const char *text;     // after the header
	} rows[] = {
		{ "<14>ktest-a\n", "14,", "ktest-a\n" },
		{ "<5>ktest-b\n", "13,", "ktest-b\n" },	      // facility 0 stays user
		{ "<14xktest-c\n", "12,", "<14xktest-c\n" }, // no closing bracket: text, default level
		{ "<190>ktest-d\n", "190,", "ktest-d\n" },   // facility 23, level 6
		{ "ktest-e\x1b\\\n", "12,", "ktest-e\\x1b\\x5c\n" },
	};
	for (const auto &r : rows) {
		KTEST_EXPECT_EQ(t, k.seek(0, SEEK_END), 0L);
		long n = k.write(r.write);
		if (n != (long)strlen(r.write)) {
			ktest_fail(t, __FILE__, __LINE__, "%s: write %ld", r.write, n);
			continue;
		}
		char word[8];
		strscpy(word, strstr(r.write, "ktest-"), sizeof(word));
		const char *rec = read_until(k, up, word);
		if (!rec) {
			ktest_fail(t, __FILE__, __LINE__, "%s: not read back", r.write);
			continue;
		}
		// "<prefix><seq>,<usec>,-;<text>"
		const char *semi = strchr(rec, ';');
		bool ok = !strncmp(rec, r.prefix, strlen(r.prefix)) && semi && semi[-1] == '-' &&
			  semi[-2] == ',' && !strcmp(semi + 1, r.text);
		unsigned long long seq = simple_strtoull(rec + strlen(r.prefix), nullptr, 10);
		if (!ok || seq >= prb_next_seq(prb))
			ktest_fail(t, __FILE__, __LINE__, "%s: read back \"%s\"", r.write, rec);
	}
}

KTEST(kmsg, limits_and_positions)
{
	user_area up;
	KTEST_ASSERT_TRUE(t, up.create(1, ~0U));
	kmsg_file k;
	KTEST_ASSERT_EQ(t, k.err, 0);
	static char big[1025];
	memset(big, 'x', sizeof(big));
	big[1023] = '\n';

	KTEST_EXPECT_EQ(t, k.write(big, 1025), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, k.write(big, 1024), 1024L);
	// The longest record is cut before its newline: the next one completes it.
	KTEST_EXPECT_EQ(t, k.write("<14>ktest-filler\n"), 17L);

	// A buffer too small for the record: -EINVAL, and the record is skipped.
	KTEST_EXPECT_EQ(t, k.seek(0, SEEK_END), 0L);
	// Records are readable once complete: each write ends its line.
	KTEST_ASSERT_EQ(t, k.write("<14>ktest-skipped\n"), 18L);
	KTEST_ASSERT_EQ(t, k.write("<14>ktest-next\n"), 15L);
	KTEST_EXPECT_EQ(t, k.read(up.uaddr(0), 10), (long)-EINVAL);
	const char *rec = read_until(k, up, "ktest-");
	if (!rec || !strstr(rec, "ktest-next"))
		ktest_fail(t, __FILE__, __LINE__, "after the skipped record: %s", rec ? rec : "(none)");

	// Positions by name only.
	KTEST_EXPECT_EQ(t, k.seek(1, SEEK_SET), (long)-ESPIPE);
	KTEST_EXPECT_EQ(t, k.seek(0, SEEK_CUR), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, k.seek(0, SEEK_SET), 0L);
	KTEST_EXPECT_GT(t, k.read(up.uaddr(0), PAGE_SIZE), 0L);
	// After the newest record a non-blocking read finds nothing.
	KTEST_EXPECT_EQ(t, k.seek(0, SEEK_END), 0L);
	k.file.f_flags |= O_NONBLOCK;
	KTEST_EXPECT_EQ(t, k.read(up.uaddr(0), PAGE_SIZE), (long)-EAGAIN);
	// After a clear, SEEK_DATA stands after the newest record as well.
	KTEST_EXPECT_EQ(t, do_syslog(5, nullptr, 0, 0), 0);
	KTEST_EXPECT_EQ(t, k.seek(0, SEEK_SET), 0L);
	KTEST_EXPECT_EQ(t, k.seek(0, SEEK_DATA), 0L);
	KTEST_EXPECT_EQ(t, k.read(up.uaddr(0), PAGE_SIZE), (long)-EAGAIN);
	// A bad buffer: -EFAULT.
	KTEST_ASSERT_EQ(t, k.write("<14>ktest-fault\n"), 16L);
	KTEST_EXPECT_EQ(t, k.read((void *)16, PAGE_SIZE), (long)-EFAULT);
}

KTEST(kmsg, lost_records_pipe_once)
{
	user_area up;
	KTEST_ASSERT_TRUE(t, up.create(1, ~0U));
	kmsg_file k;
	KTEST_ASSERT_EQ(t, k.err, 0);
	u64 start = prb_next_seq(prb);
	KTEST_ASSERT_EQ(t, k.seek(0, SEEK_END), 0L);

	// Debug-level records (kept off the console) until the reader's place is overwritten.
	static char line[900];
	memset(line, 'w', sizeof(line) - 1);
	for (int i = 0; i < 4000 && prb_first_valid_seq(prb) <= start; i++)
		printk(KERN_DEBUG "ktest-wrap %d %s\n", i, line);
	KTEST_ASSERT_TRUE(t, prb_first_valid_seq(prb) > start);

	KTEST_EXPECT_EQ(t, k.read(up.uaddr(0), PAGE_SIZE), (long)-EPIPE);
	u64 oldest = prb_first_valid_seq(prb);
	long n = k.read(up.uaddr(0), PAGE_SIZE);
	KTEST_ASSERT_TRUE(t, n > 0);
	up.kaddr(0)[n] = '\0';
	// The header's second field is the record number: the oldest one left.
	const char *comma = strchr((char *)up.kaddr(0), ',');
	KTEST_ASSERT_TRUE(t, comma != nullptr);
	KTEST_EXPECT_GE(t, simple_strtoull(comma + 1, nullptr, 10), oldest);
}

KTEST(kmsg, syslog_actions)
{
	user_area up;
	KTEST_ASSERT_TRUE(t, up.create(4, ~0U));
	char *u = (char *)up.uaddr(0);
	const int size = 4 * PAGE_SIZE;

	KTEST_EXPECT_EQ(t, do_syslog(10, nullptr, 0, 0), (int)log_buf_len_get());
	KTEST_EXPECT_EQ(t, do_syslog(-1, nullptr, 0, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, do_syslog(11, nullptr, 0, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, do_syslog(3, nullptr, 10, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, do_syslog(3, u, -1, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, do_syslog(3, u, 0, 0), 0);
	KTEST_EXPECT_EQ(t, do_syslog(3, (char *)0xffff888000000000UL, 10, 0), -EFAULT);

	// Console level: 1 to 8, never below the minimum.
	int saved = console_loglevel;
	KTEST_EXPECT_EQ(t, do_syslog(8, nullptr, 9, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, do_syslog(8, nullptr, 0, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, do_syslog(8, nullptr, 1, 0), 0);
	KTEST_EXPECT_EQ(t, console_loglevel, minimum_console_loglevel > 1 ? minimum_console_loglevel : 1);
	// Off saves the level, on restores it.
	console_loglevel = 6;
	KTEST_EXPECT_EQ(t, do_syslog(6, nullptr, 0, 0), 0);
	KTEST_EXPECT_EQ(t, console_loglevel, minimum_console_loglevel);
	KTEST_EXPECT_EQ(t, do_syslog(7, nullptr, 0, 0), 0);
	KTEST_EXPECT_EQ(t, console_loglevel, 6);
	console_loglevel = saved;

	// Read-and-clear, then read-all: only what was written since.
	printk(KERN_INFO "ktest-before-clear\n");
	KTEST_EXPECT_GT(t, do_syslog(4, u, size, 0), 0);
	printk(KERN_INFO "ktest-after-clear\n");
	int n = do_syslog(3, u, size - 1, 0);
	KTEST_ASSERT_TRUE(t, n > 0 && n < size);
	// The pages are not contiguous in the kernel's view: gather them.
	static char text[4 * PAGE_SIZE];
	KTEST_ASSERT_EQ(t, copy_from_user(text, u, (unsigned long)n), 0UL);
	text[n] = '\0';
	KTEST_EXPECT_TRUE(t, strstr(text, "ktest-after-clear") != nullptr);
	KTEST_EXPECT_TRUE(t, strstr(text, "ktest-before-clear") == nullptr);
	// The lines carry the syslog prefix.
	KTEST_EXPECT_TRUE(t, text[0] == '<');
	// A small buffer takes the newest records that fit, whole.
	n = do_syslog(3, u, 64, 0);
	KTEST_EXPECT_TRUE(t, n >= 0 && n <= 64);
	KTEST_EXPECT_GT(t, do_syslog(9, nullptr, 0, 0), -1);
}

KTEST(kmsg, read_permissions)
{
	user_area up;
	KTEST_ASSERT_TRUE(t, up.create(1, ~0U));
	char *u = (char *)up.uaddr(0);
	int saved = dmesg_restrict;

	static const struct {
		int restrict_, type, ret;
	} rows[] = {
		{ 0, 3, 1 }, // read all: open to everybody
		{ 0, 10, 1 },
		{ 0, 2, -EPERM },
		{ 0, 4, -EPERM },
		{ 0, 5, -EPERM },
		{ 0, 8, -EPERM },
		{ 1, 3, -EPERM },
		{ 1, 10, -EPERM },
	};
	for (const auto &r : rows) {
		dmesg_restrict = r.restrict_;
		int ret = 0;
		long open_err = 0;
		KTEST_EXPECT_TRUE(t, unprivileged([&] {
			ret = do_syslog(r.type, u, r.type == 8 ? 7 : PAGE_SIZE, 0);
			kmsg_file k(O_RDONLY);
			open_err = k.err;
		}));
		bool allowed = r.ret > 0 ? ret >= 0 : false;
		if ((r.ret > 0 && !allowed) || (r.ret <= 0 && ret != r.ret))
			ktest_fail(t, __FILE__, __LINE__, "restrict %d action %d: %d", r.restrict_, r.type, ret);
		// Reading opens follow action 3.
		if (r.type == 3 && open_err != (r.ret > 0 ? 0 : -EPERM))
			ktest_fail(t, __FILE__, __LINE__, "restrict %d: open %ld", r.restrict_, open_err);
	}
	// A write-only open is never checked.
	dmesg_restrict = 1;
	long err = 1;
	KTEST_EXPECT_TRUE(t, unprivileged([&] {
		kmsg_file k(O_WRONLY);
		err = k.err;
	}));
	KTEST_EXPECT_EQ(t, err, 0L);
	dmesg_restrict = saved;
}

KTEST(kmsg, devkmsg_control)
{
	unsigned int saved = devkmsg_log;
	char saved_str[10];
	strscpy(saved_str, devkmsg_log_str, sizeof(saved_str));
	struct ctl_table table = {};
	table.procname = "printk_devkmsg";
	table.data = devkmsg_log_str;
	table.maxlen = sizeof(devkmsg_log_str);
	table.mode = 0644;

	auto sysctl_write = [&](const char *text) {
		char buf[16];
		strscpy(buf, text, sizeof(buf));
		size_t len = strlen(buf);
		loff_t pos = 0;
		return devkmsg_sysctl_set_loglvl(&table, 1, buf, &len, &pos);
	};
	static const struct {
		const char *text;
		int ret;
		const char *str;
		unsigned int log;
	} rows[] = {
		{ "on\n", 0, "on", 1 },
		{ "onx\n", -EINVAL, "on", 1 }, // refused: the old setting stays
		{ "off\n", 0, "off", 2 },
		{ "bogus\n", -EINVAL, "off", 2 },
		{ "ratelimit\n", 0, "ratelimit", 0 },
		{ "on", -EINVAL, "ratelimit", 0 }, // no newline
	};
	for (const auto &r : rows) {
		int ret = sysctl_write(r.text);
		if (ret != r.ret || strcmp(devkmsg_log_str, r.str) || devkmsg_log != r.log)
			ktest_fail(t, __FILE__, __LINE__, "\"%s\": %d, \"%s\" %u", r.text, ret, devkmsg_log_str,
				   devkmsg_log);
	}

	// Off: no open; an open file's writes are taken and dropped.
	kmsg_file open_before;
	KTEST_ASSERT_EQ(t, open_before.err, 0);
	devkmsg_log = 2;
	{
		kmsg_file k;
		KTEST_EXPECT_EQ(t, k.err, -EPERM);
	}
	u64 seq = prb_next_seq(prb);
	KTEST_EXPECT_EQ(t, open_before.write("<14>ktest-dropped\n"), 18L);
	KTEST_EXPECT_EQ(t, count_log_records(seq, "ktest-dropped"), 0u);
	// Set from the command line: the sysctl cannot change it.
	devkmsg_log = 2 | 4;
	KTEST_EXPECT_EQ(t, sysctl_write("on\n"), -EINVAL);
	KTEST_EXPECT_EQ(t, devkmsg_log, 6u);

	devkmsg_log = saved;
	strscpy(devkmsg_log_str, saved_str, sizeof(devkmsg_log_str));
}

} // namespace
