// The per-process and system files' formatting rows: load-average rounding, the /proc/consoles
// line of a console, and the quoted copies of a task's command line and of a file's path.
#include "testing/ktest/ktest.h"
#include "fs/tests/exec_fixture.h"
#include "../internal.h"
#include <orvex/console.h>
#include <orvex/init_syscalls.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string_helpers.h>
#include <orvex/tty.h>

extern "C" {
int loadavg_text(char *buf, size_t size, unsigned long load);
int show_console_dev(struct seq_file *m, void *v);
}

KTEST_SUITE(proc_pid, KTEST_LATE);

namespace {

// Two decimals after adding half of the last one: FIXED_1 is 2048.
KTEST(proc_pid, loadavg_rounding)
{
	static const struct {
		unsigned long load;
		const char *text;
	} rows[] = {
		{ 2048, "1.00" }, { 2047, "1.00" }, { 1, "0.00" },  { 0, "0.00" },
		{ 3072, "1.50" }, { 11, "0.01" },   { 10, "0.00" },  { 2048 * 12 + 2047, "13.00" },
	};
	char buf[24];
	for (const auto &r : rows) {
		loadavg_text(buf, sizeof(buf), r.load);
		if (strcmp(buf, r.text))
			ktest_fail(t, __FILE__, __LINE__, "load %lu: \"%s\", expected \"%s\"", r.load,
				   buf, r.text);
	}
}

struct tty_driver fake_driver;

struct tty_driver *fake_device(struct console *, int *index)
{
	*index = 1;
	return &fake_driver;
}

void fake_write(struct console *, const char *, unsigned int) {}

// A console that writes only, enabled and the console device, on terminal 4:1.
KTEST(proc_pid, console_line)
{
	fake_driver.major = 4;
	fake_driver.minor_start = 0;
	struct console con = {};
	strscpy(con.name, "ttyT", sizeof(con.name));
	con.index = 0;
	con.write = fake_write;
	con.device = fake_device;
	con.flags = CON_ENABLED | CON_CONSDEV;

	char *buf = (char *)kzalloc(256, GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, buf);
	struct seq_file m = {};
	m.buf = buf;
	m.size = 256;
	KTEST_EXPECT_EQ(t, show_console_dev(&m, &con), 0);
	buf[m.count] = '\0';
	KTEST_EXPECT_STREQ(t, buf, "ttyT0                -W- (EC     )    4:1\n");

	// Without a device no number; a non-blocking console counts as writing.
	con.device = nullptr;
	con.write = nullptr;
	con.flags = CON_NBCON | CON_BOOT;
	m.count = 0;
	KTEST_EXPECT_EQ(t, show_console_dev(&m, &con), 0);
	buf[m.count] = '\0';
	KTEST_EXPECT_STREQ(t, buf, "ttyT0                -W- (  BN   )\n");
	kfree(buf);
}

constexpr const char *PAUSER = "/proctest/pauser";

KTEST(proc_pid, quotable_cmdline)
{
	using namespace exec_fixture;
	init_mkdir("/proctest", 0755);
	elf_layout layout;
	layout.entry = PAUSE;
	KTEST_ASSERT_EQ(t, write_elf(PAUSER, layout), 0);
	static const char *const argv[] = { "a", "b\tc", nullptr };
	exec_child c;
	c.path = PAUSER;
	c.argv = argv;
	KTEST_ASSERT_TRUE(t, c.start());
	if (!c.wait_paused()) {
		ktest_fail(t, __FILE__, __LINE__, "the program did not start (exec %d)", c.ret);
		c.kill_and_finish();
		return;
	}
	char *s = kstrdup_quotable_cmdline(c.task, GFP_KERNEL);
	KTEST_EXPECT_STREQ(t, s, "a b\\x09c");
	kfree(s);
	c.kill_and_finish();

	// A kernel thread has no command line.
	s = kstrdup_quotable_cmdline(get_current(), GFP_KERNEL);
	KTEST_EXPECT_STREQ(t, s, "");
	kfree(s);
}

KTEST(proc_pid, quotable_file)
{
	char *s = kstrdup_quotable_file(nullptr, GFP_KERNEL);
	KTEST_EXPECT_STREQ(t, s, "<unknown>");
	kfree(s);

	// A directory whose path is longer than the buffer, reached one step at a time.
	static char name[201];
	memset(name, 'n', 200);
	init_mkdir("/proctest", 0755);
	KTEST_ASSERT_EQ(t, init_chdir("/proctest"), 0);
	for (int depth = 0; depth < 22; depth++) {
		init_mkdir(name, 0755);
		KTEST_ASSERT_EQ(t, init_chdir(name), 0);
	}
	struct file *f = filp_open(".", O_RDONLY | O_DIRECTORY, 0);
	init_chdir("/");
	KTEST_ASSERT_TRUE(t, !IS_ERR(f));
	s = kstrdup_quotable_file(f, GFP_KERNEL);
	KTEST_EXPECT_STREQ(t, s, "<too_long>");
	kfree(s);
	fput(f);

	f = filp_open("/proctest", O_RDONLY | O_DIRECTORY, 0);
	KTEST_ASSERT_TRUE(t, !IS_ERR(f));
	s = kstrdup_quotable_file(f, GFP_KERNEL);
	KTEST_EXPECT_STREQ(t, s, "/proctest");
	kfree(s);
	fput(f);
}

} // namespace
