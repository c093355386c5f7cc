// Console selection and registration with test consoles that capture what they are
// given: the "console=" table and its matching, where a new console starts, replaying the
// log, retiring the boot console, the console lock's flush, lost-record notes, suspend and
// stop. Every case puts back the console list, the table and the settings it changed.
#include "testing/ktest/ktest.h"
#include "kernel/printk/tests/test_ring.h"
#include <asm/early_printk.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/mutex.h>
#include <orvex/sprintf.h>

KTEST_SUITE(console, KTEST_BOOT);

namespace {

struct capture {
	char *buf;
	size_t size;
	size_t len;
	unsigned int writes;
	bool forward;	     // also write to the early serial port
	bool print_in_write; // store one record from inside the next write
};

char small_buf[3][8192];
char big_buf[65536];
capture cap[3] = { { small_buf[0], sizeof(small_buf[0]) }, { small_buf[1], sizeof(small_buf[1]) },
		   { small_buf[2], sizeof(small_buf[2]) } };
capture big_cap = { big_buf, sizeof(big_buf) };

void capture_write(struct console *con, const char *s, unsigned int n)
{
	struct capture *c = (struct capture *)con->data;
	size_t take = min((size_t)n, c->size - 1 - c->len);

	memcpy(c->buf + c->len, s, take);
	c->len += take;
	c->buf[c->len] = '\0';
	c->writes++;
	if (c->forward)
		early_serial_write(con, s, n);
	if (c->print_in_write) {
		c->print_in_write = false;
		pr_info("kt: stored from write\n");
	}
}

struct tty_driver *const fake_tty = (struct tty_driver *)0x1000;
struct tty_driver *fake_device(struct console *, int *index)
{
	*index = 3;
	return fake_tty;
}

int setup_calls;
int setup_result;
int counting_setup(struct console *, char *)
{
	setup_calls++;
	return setup_result;
}
int match_fancy(struct console *, char *name, int, char *)
{
	return strcmp(name, "fancy") ? -ENODEV : 0;
}

struct console kt_cons[3];

struct console *make_console(int i, const char *name, short flags, struct capture *c)
{
	struct console *con = &kt_cons[i];

	*con = {};
	strscpy(con->name, name, sizeof(con->name));
	con->write = capture_write;
	con->flags = flags;
	con->index = 0;
	con->data = c;
	*c = { c->buf, c->size };
	c->buf[0] = '\0';
	return con;
}

bool registered(const struct console *con)
{
	const struct console *c;
	for_each_console(c) {
		if (c == con)
			return true;
	}
	return false;
}

unsigned int count(const char *hay, const char *needle)
{
	unsigned int n = 0;
	for (const char *p = hay; (p = strstr(p, needle)); p += strlen(needle))
		n++;
	return n;
}

// The "console=" table and the settings around it, restored at the end of a case.
struct table_state {
	struct console_cmdline table[MAX_CMDLINECONSOLES];
	int preferred;
	int set_on_cmdline;
	int keep;

	void save()
	{
		memcpy(table, console_cmdline, sizeof(table));
		preferred = preferred_console;
		set_on_cmdline = console_set_on_cmdline;
		keep = keep_bootcon;
	}
	void restore()
	{
		memcpy(console_cmdline, table, sizeof(table));
		preferred_console = preferred;
		console_set_on_cmdline = set_on_cmdline;
		keep_bootcon = keep;
	}
};

void clear_table()
{
	memset(console_cmdline, 0, sizeof(console_cmdline));
	preferred_console = -1;
	console_set_on_cmdline = 0;
}

int call_console_setup(char *value)
{
	for (const struct obs_kernel_param *p = __setup_start; p < __setup_end; p++)
		if (!strcmp(p->str, "console=") && !p->early)
			return p->setup_func(value);
	return -1;
}

// Whether the log holds a record with exactly this text from seq on.
bool logged(u64 from, const char *text)
{
	struct printk_info info;
	char got[256];
	for (u64 seq = from; test_ring_read(prb, seq, &info, got, sizeof(got)); seq = info.seq + 1)
		if (!strcmp(got, text))
			return true;
	return false;
}

} // namespace

KTEST(console, console_option_values)
{
	static const struct {
		const char *value;
		const char *name;
		int index;
		const char *devname;
		const char *options;
	} cases[] = {
		{ "ttyS0,115200n8", "ttyS", 0, "", "115200n8" },
		{ "1", "ttyS", 1, "", nullptr },
		{ "null", "ttynull", 0, "", nullptr },
		{ "", "ttynull", 0, "", nullptr },
		{ "pci0000:00:0b.0,115200", "", -1, "pci0000:00:0b.0", "115200" },
		{ "tty3", "tty", 3, "", nullptr },
		{ "ttyUSB10,9600", "ttyUSB", 10, "", "9600" },
		{ "hvc", "hvc", 0, "", nullptr },
	};
	table_state saved;
	saved.save();
	for (const auto &c : cases) {
		char buf[64];
		strscpy(buf, c.value, sizeof(buf));
		clear_table();
		int ret = call_console_setup(buf);
		const struct console_cmdline &e = console_cmdline[0];
		bool ok = ret == 1 && !strcmp(e.name, c.name) && e.index == c.index &&
			  !strcmp(e.devname, c.devname) && e.user_specified &&
			  preferred_console == 0 && console_set_on_cmdline == 1 &&
			  !console_cmdline[1].name[0] &&
			  (c.options ? e.options && !strcmp(e.options, c.options) : !e.options);
		if (!ok)
			ktest_fail(t, __FILE__, __LINE__,
				   "console=%s: name \"%s\" index %d devname \"%s\" options \"%s\"",
				   c.value, e.name, e.index, e.devname, e.options ? e.options : "(none)");
	}

	// Nine distinct consoles: the ninth is ignored.
	clear_table();
	for (int i = 0; i < 9; i++) {
		char buf[16];
		snprintf(buf, sizeof(buf), "tty%d", i);
		call_console_setup(buf);
	}
	KTEST_EXPECT_STREQ(t, console_cmdline[7].name, "tty");
	KTEST_EXPECT_EQ(t, console_cmdline[7].index, 7);
	KTEST_EXPECT_EQ(t, preferred_console, 7);
	KTEST_EXPECT_EQ(t, __add_preferred_console("tty", 8, nullptr, nullptr, nullptr, true), -E2BIG);

	// The same console again becomes the preferred one without a second entry.
	clear_table();
	char a[] = "ttyS0", b[] = "tty0", c2[] = "ttyS0,9600";
	call_console_setup(a);
	call_console_setup(b);
	KTEST_EXPECT_EQ(t, preferred_console, 1);
	call_console_setup(c2);
	KTEST_EXPECT_EQ(t, preferred_console, 0);
	KTEST_EXPECT_FALSE(t, console_cmdline[2].name[0]);

	// Platform defaults are not user choices.
	clear_table();
	KTEST_EXPECT_EQ(t, add_preferred_console("ttyS", 2, nullptr), 0);
	KTEST_EXPECT_FALSE(t, console_cmdline[0].user_specified);
	KTEST_EXPECT_EQ(t, console_set_on_cmdline, 0);
	KTEST_EXPECT_EQ(t, add_preferred_console("ttyS", -1, nullptr), -EINVAL);
	KTEST_EXPECT_EQ(t, __add_preferred_console(nullptr, 0, nullptr, nullptr, nullptr, false),
			-EINVAL);
	saved.restore();
}

KTEST(console, devname_binding)
{
	table_state saved;
	saved.save();
	clear_table();
	u64 before = prb_next_seq(prb);
	char value[] = "pci0000:00:0b.0,115200";
	call_console_setup(value);

	KTEST_EXPECT_EQ(t, match_devname_and_update_preferred_console(nullptr, "ttyS", 0), -EINVAL);
	KTEST_EXPECT_EQ(t, match_devname_and_update_preferred_console("", "ttyS", 0), -EINVAL);
	KTEST_EXPECT_EQ(t, match_devname_and_update_preferred_console("pci0000:00:0b.0", "", 0),
			-EINVAL);
	KTEST_EXPECT_EQ(t, match_devname_and_update_preferred_console("pci0000:00:0b.0", "ttyS", -1),
			-EINVAL);
	KTEST_EXPECT_EQ(t, match_devname_and_update_preferred_console("pci0000:00:0c.0", "ttyS", 2),
			-ENOENT);
	KTEST_EXPECT_EQ(t, match_devname_and_update_preferred_console("pci0000:00:0b.0", "ttyS", 2), 0);
	KTEST_EXPECT_STREQ(t, console_cmdline[0].name, "ttyS");
	KTEST_EXPECT_EQ(t, console_cmdline[0].index, 2);
	saved.restore();
	KTEST_EXPECT_TRUE(t, logged(before, "printk: associate the preferred console \"pci0000:00:0b.0\" with \"ttyS2\""));
}

// Matching a console against the table, user choices and platform defaults in turn.
KTEST(console, preferred_matching_table)
{
	struct entry {
		const char *name;
		int index;
		bool user;
	};
	static const struct {
		const char *what;
		struct entry table[2];
		int preferred;
		short con_index;
		short con_flags;
		bool fancy; // the console's match accepts the name "fancy"
		int setup_ret;
		int user_ret, platform_ret; // each pass on a fresh console
		short flags_after;	    // after the pass that succeeded
		short index_after;
		int setups;
	} cases[] = {
		{ "user choice, preferred", { { "ktcon", 0, true } }, 0, -1, 0, false, 0,
		  0, -ENOENT, CON_ENABLED | CON_CONSDEV, 0, 1 },
		{ "user choice, not preferred", { { "ktcon", 0, true }, { "other", 0, true } }, 1, -1, 0,
		  false, 0, 0, -ENOENT, CON_ENABLED, 0, 1 },
		{ "other index", { { "ktcon", 1, true } }, 0, 0, 0, false, 0,
		  -ENOENT, -ENOENT, 0, 0, 0 },
		{ "index adopted", { { "ktcon", 5, true } }, 0, -1, 0, false, 0,
		  0, -ENOENT, CON_ENABLED | CON_CONSDEV, 5, 1 },
		{ "platform default", { { "ktcon", 2, false } }, 0, -1, 0, false, 0,
		  -ENOENT, 0, CON_ENABLED | CON_CONSDEV, 2, 1 },
		{ "set-up fails", { { "ktcon", 0, true } }, 0, -1, 0, false, -EIO,
		  -EIO, -ENOENT, 0, -1, 1 },
		{ "driver match", { { "fancy", 4, true } }, 0, -1, 0, true, 0,
		  0, -ENOENT, CON_ENABLED | CON_CONSDEV, -1, 0 },
		{ "enabled by driver", { { "other", 0, true } }, 0, 0, CON_ENABLED, false, 0,
		  -ENOENT, 0, CON_ENABLED, 0, 0 },
		{ "device name not bound", { { "", -1, true } }, 0, -1, 0, false, 0,
		  -ENOENT, -ENOENT, 0, -1, 0 },
		{ "empty table", {}, -1, -1, 0, false, 0, -ENOENT, -ENOENT, 0, -1, 0 },
	};
	table_state saved;
	saved.save();
	for (const auto &c : cases) {
		int got[2];
		short flags_after = 0, index_after = 0;
		int setups = 0;
		for (int pass = 0; pass < 2; pass++) {
			clear_table();
			for (int i = 0; i < 2; i++) {
				if (!c.table[i].name)
					continue;
				if (c.table[i].name[0])
					strscpy(console_cmdline[i].name, c.table[i].name, 16);
				else
					strscpy(console_cmdline[i].devname, "pci0000:00:01.0", 32);
				console_cmdline[i].index = c.table[i].index;
				console_cmdline[i].user_specified = c.table[i].user;
			}
			preferred_console = c.preferred;
			struct console con = {};
			strscpy(con.name, "ktcon", sizeof(con.name));
			con.index = c.con_index;
			con.flags = c.con_flags;
			con.setup = counting_setup;
			con.match = c.fancy ? match_fancy : nullptr;
			setup_calls = 0;
			setup_result = c.setup_ret;
			got[pass] = try_enable_preferred_console(&con, pass == 0);
			// The state after the pass that succeeded, else after the last one.
			if (got[pass] == 0 || (pass == 1 && got[0] != 0)) {
				flags_after = con.flags;
				index_after = con.index;
			}
			setups += setup_calls;
		}
		if (got[0] != c.user_ret || got[1] != c.platform_ret || flags_after != c.flags_after ||
		    index_after != c.index_after || setups != c.setups)
			ktest_fail(t, __FILE__, __LINE__,
				   "%s: passes %d/%d, flags %#x index %d set-ups %d", c.what, got[0],
				   got[1], flags_after, index_after, setups);
	}
	saved.restore();
}

// A real console next to the boot console: where it starts, both get every record, the
// console lock's flush, lost records, suspension, stop and start, unregistering.
KTEST(console, register_and_print)
{
	struct console *kt = make_console(0, "ktcon", CON_ENABLED, &cap[0]);
	struct capture &c = cap[0];
	u64 before = prb_next_seq(prb);

	KTEST_ASSERT_TRUE(t, have_boot_console);
	register_console(kt);
	KTEST_ASSERT_TRUE(t, registered(kt));
	KTEST_EXPECT_TRUE(t, console_first() != kt);
	KTEST_EXPECT_FALSE(t, kt->flags & CON_CONSDEV);
	KTEST_EXPECT_TRUE(t, have_legacy_console);
	KTEST_EXPECT_GE(t, kt->seq, before);
	// It starts at its own "enabled" line: no replay without CON_PRINTBUFFER.
	const char *line = strchr(c.buf, ']');
	KTEST_EXPECT_TRUE(t, line && !strncmp(line, "] printk: legacy console [ktcon0] enabled\n", 42));
	KTEST_EXPECT_EQ(t, c.writes, 1U);

	pr_info("kt: both consoles\n");
	KTEST_EXPECT_TRUE(t, strstr(c.buf, "kt: both consoles\n"));
	KTEST_EXPECT_EQ(t, kt->seq, early_serial_console.seq);
	KTEST_EXPECT_EQ(t, kt->seq, prb_next_seq(prb));

	// Records stored while the lock is held are all printed by its release, and so is one
	// stored during that flush.
	unsigned int writes = c.writes;
	console_lock();
	for (int i = 0; i < 100; i++)
		pr_info("kt: waiting %d\n", i);
	KTEST_EXPECT_EQ(t, c.writes, writes);
	c.print_in_write = true;
	console_unlock();
	KTEST_EXPECT_EQ(t, count(c.buf, "kt: waiting "), 100U);
	KTEST_EXPECT_TRUE(t, strstr(c.buf, "kt: waiting 99\n"));
	KTEST_EXPECT_TRUE(t, strstr(c.buf, "kt: stored from write\n"));
	KTEST_EXPECT_EQ(t, kt->seq, prb_next_seq(prb));

	// Lost records are announced before the next line, except on extended consoles.
	kt->dropped = 5;
	pr_info("kt: after loss\n");
	KTEST_EXPECT_TRUE(t, strstr(c.buf, "** 5 printk messages dropped **\n["));
	KTEST_EXPECT_EQ(t, kt->dropped, 0UL);
	console_list_lock();
	console_srcu_write_flags(kt, kt->flags | CON_EXTENDED);
	console_list_unlock();
	kt->dropped = 2;
	pr_info("kt: extended\n");
	console_list_lock();
	console_srcu_write_flags(kt, kt->flags & ~CON_EXTENDED);
	console_list_unlock();
	KTEST_EXPECT_FALSE(t, strstr(c.buf, "** 2 printk"));
	KTEST_EXPECT_TRUE(t, strstr(c.buf, ",-;kt: extended\n"));
	kt->dropped = 0;

	// Suspended consoles get nothing until resumed, then continue where they stopped.
	suspend_console();
	size_t len = c.len;
	pr_info("kt: while suspended\n");
	KTEST_EXPECT_EQ(t, c.len, len);
	resume_console();
	pr_info("kt: resumed\n");
	const char *s1 = strstr(c.buf, "kt: while suspended\n");
	const char *s2 = strstr(c.buf, "kt: resumed\n");
	KTEST_EXPECT_TRUE(t, s1 && s2 && s1 < s2);
	KTEST_EXPECT_TRUE(t, strstr(c.buf, "Suspending console(s) (use no_console_suspend to debug)\n"));

	// A stopped console is skipped; started again, it catches up.
	console_stop(kt);
	KTEST_EXPECT_FALSE(t, kt->flags & CON_ENABLED);
	len = c.len;
	pr_info("kt: while stopped\n");
	KTEST_EXPECT_EQ(t, c.len, len);
	console_start(kt);
	pr_info("kt: started\n");
	KTEST_EXPECT_TRUE(t, strstr(c.buf, "kt: while stopped\n"));
	KTEST_EXPECT_TRUE(t, strstr(c.buf, "kt: started\n"));

	// The console device is the first one with a tty behind it.
	int index = -1;
	kt->device = fake_device;
	KTEST_EXPECT_TRUE(t, console_device(&index) == fake_tty);
	KTEST_EXPECT_EQ(t, index, 3);
	kt->device = nullptr;

	KTEST_EXPECT_EQ(t, unregister_console(kt), 0);
	KTEST_EXPECT_FALSE(t, registered(kt));
	KTEST_EXPECT_FALSE(t, kt->flags & CON_ENABLED);
	KTEST_EXPECT_TRUE(t, strstr(c.buf, "printk: legacy console [ktcon0] disabled\n"));
	len = c.len;
	pr_info("kt: gone\n");
	KTEST_EXPECT_EQ(t, c.len, len);

	// Not registered: -ENODEV, and it stays disabled.
	kt->flags |= CON_ENABLED;
	KTEST_EXPECT_EQ(t, unregister_console(kt), -ENODEV);
	KTEST_EXPECT_FALSE(t, kt->flags & CON_ENABLED);
	KTEST_EXPECT_TRUE(t, have_boot_console);
}

// CON_PRINTBUFFER: the new console gets the whole log from the first record, each record
// once and in order, those stored before any console existed included.
KTEST(console, printbuffer_replays_log)
{
	struct console *kt = make_console(0, "ktreplay", CON_ENABLED | CON_PRINTBUFFER, &big_cap);
	static struct printk_buffers pbufs;
	static char expect[sizeof(big_buf)];
	size_t expect_len = 0;

	register_console(kt);
	KTEST_ASSERT_TRUE(t, registered(kt));
	u64 end = kt->seq;

	// The same records, formatted the same way, one after the other.
	for (u64 seq = 0; seq < end;) {
		struct printk_message pmsg = { .pbufs = &pbufs };
		if (!printk_get_next_message(&pmsg, seq, false, true))
			break;
		size_t take = min((size_t)pmsg.outbuf_len, sizeof(expect) - 1 - expect_len);
		memcpy(expect + expect_len, pbufs.outbuf, take);
		expect_len += take;
		seq = pmsg.seq + 1;
	}
	size_t got_len = big_cap.len;
	unregister_console(kt);

	KTEST_EXPECT_EQ(t, got_len, expect_len);
	KTEST_EXPECT_TRUE(t, !memcmp(big_cap.buf, expect, min(got_len, expect_len)));
	// Nothing was lost yet at this stage of the boot: the banner comes first.
	KTEST_EXPECT_EQ(t, prb_first_valid_seq(prb), 0ULL);
	const char *banner = strstr(big_cap.buf, "] Orvex version ");
	KTEST_EXPECT_TRUE(t, banner && banner < strchr(big_cap.buf, '\n'));
	KTEST_EXPECT_EQ(t, count(big_cap.buf, "] Orvex version "), 1U);
	KTEST_EXPECT_EQ(t, count(big_cap.buf, "] Command line: "), 1U);
}

KTEST(console, too_late_for_boot_console)
{
	struct console *real = make_console(0, "ktreal", CON_ENABLED, &cap[0]);
	struct console *boot = make_console(1, "ktboot", CON_ENABLED | CON_BOOT, &cap[1]);
	u64 before = prb_next_seq(prb);

	register_console(real);
	register_console(boot);
	KTEST_EXPECT_FALSE(t, registered(boot));
	KTEST_EXPECT_EQ(t, cap[1].writes, 0U);
	unregister_console(real);
	KTEST_EXPECT_TRUE(t, logged(before, "printk: Too late to register bootconsole ktboot0"));
}

// Two user choices: the last one's console heads the list; both print. With keep_bootcon
// the boot console stays.
KTEST(console, last_choice_is_preferred)
{
	table_state saved;
	saved.save();
	clear_table();
	char one[] = "ktone0", two[] = "kttwo0";
	call_console_setup(one);
	call_console_setup(two);
	keep_bootcon = 1;

	struct console *c1 = make_console(0, "ktone", 0, &cap[0]);
	struct console *c2 = make_console(1, "kttwo", 0, &cap[1]);
	c1->device = fake_device;
	c2->device = fake_device;
	register_console(c1);
	register_console(c2);
	bool head_two = console_first() == c2;
	bool flags_ok = (c1->flags & (CON_ENABLED | CON_CONSDEV)) == CON_ENABLED &&
			(c2->flags & (CON_ENABLED | CON_CONSDEV)) == (CON_ENABLED | CON_CONSDEV) &&
			!(early_serial_console.flags & CON_CONSDEV);
	bool boot_kept = registered(&early_serial_console);
	pr_info("kt: to all three\n");

	// Forcing a console to the head moves the preferred mark with it.
	console_list_lock();
	console_force_preferred_locked(c1);
	console_list_unlock();
	bool forced = console_first() == c1 && (c1->flags & CON_CONSDEV) && !(c2->flags & CON_CONSDEV);

	unregister_console(c1);
	unregister_console(c2);
	saved.restore();

	KTEST_EXPECT_TRUE(t, head_two);
	KTEST_EXPECT_TRUE(t, flags_ok);
	KTEST_EXPECT_TRUE(t, boot_kept);
	KTEST_EXPECT_TRUE(t, forced);
	KTEST_EXPECT_TRUE(t, strstr(cap[0].buf, "kt: to all three\n"));
	KTEST_EXPECT_TRUE(t, strstr(cap[1].buf, "kt: to all three\n"));
	KTEST_EXPECT_TRUE(t, console_first() == &early_serial_console);
	KTEST_EXPECT_TRUE(t, early_serial_console.flags & CON_CONSDEV);
}

// The real console of the same port takes over from the boot console: it does not replay
// the log, it starts where the boot console got to, and the boot console is retired after
// the "enabled" line. The test console passes everything on to the serial port, and the
// boot console is registered again at the end.
KTEST(console, real_console_replaces_boot_console)
{
	table_state saved;
	saved.save();
	struct console *real = make_console(0, "ktserial", CON_PRINTBUFFER, &cap[0]);
	real->device = fake_device;
	cap[0].forward = true;
	add_preferred_console("ktserial", 0, nullptr);

	u64 boot_pos = prb_next_seq(prb);
	register_console(real);

	bool boot_gone = !registered(&early_serial_console) &&
			 !(early_serial_console.flags & CON_ENABLED) && !have_boot_console;
	bool head = console_first() == real && (real->flags & CON_CONSDEV) &&
		    !(real->flags & CON_PRINTBUFFER);
	bool start_ok = real->seq > boot_pos;
	pr_info("kt: real console only\n");

	// Back to the boot console, without replaying the log on the port.
	unregister_console(real);
	saved.restore();
	int pref = preferred_console;
	preferred_console = -1;
	mutex_lock(&syslog_lock);
	u64 syslog_saved = syslog_seq;
	syslog_seq = prb_next_seq(prb);
	mutex_unlock(&syslog_lock);
	register_console(&early_serial_console);
	mutex_lock(&syslog_lock);
	syslog_seq = syslog_saved;
	mutex_unlock(&syslog_lock);
	preferred_console = pref;

	KTEST_EXPECT_TRUE(t, boot_gone);
	KTEST_EXPECT_TRUE(t, head);
	KTEST_EXPECT_TRUE(t, start_ok);
	const char *enabled = strstr(cap[0].buf, "printk: legacy console [ktserial0] enabled\n");
	const char *disabled = strstr(cap[0].buf, "printk: legacy bootconsole [earlyser0] disabled\n");
	KTEST_EXPECT_TRUE(t, enabled && enabled < strchr(cap[0].buf, '\n'));
	KTEST_EXPECT_TRUE(t, disabled && disabled > enabled);
	KTEST_EXPECT_TRUE(t, strstr(cap[0].buf, "kt: real console only\n"));
	KTEST_EXPECT_TRUE(t, registered(&early_serial_console));
	KTEST_EXPECT_TRUE(t, have_boot_console);
	KTEST_EXPECT_TRUE(t, (early_serial_console.flags & (CON_ENABLED | CON_CONSDEV | CON_BOOT)) ==
				     (CON_ENABLED | CON_CONSDEV | CON_BOOT));
	KTEST_EXPECT_EQ(t, early_serial_console.seq, prb_next_seq(prb));
}
