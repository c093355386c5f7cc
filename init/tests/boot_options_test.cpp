// Boot options at start-up: the early pass, the normal dispatch with its hand-over of unknown
// words to the first program, and the start-up code's own options. Every case runs on a
// private command line and puts the global state back afterwards.
#include <orvex/init.h>
#include <orvex/config.h>
#include <orvex/err.h>
#include <orvex/kernel.h>
#include <orvex/memblock.h>
#include <orvex/moduleparam.h>
#include <orvex/printk.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/utsname.h>
#include <testing/ktest/ktest.h>
#include <orvex/slab.h>

KTEST_SUITE(boot_options, KTEST_BOOT);
KTEST_SUITE(boot_options_alloc, KTEST_EARLY);

namespace {

// Everything the dispatch and the start-up options may change, restored on scope exit.
struct boot_state_guard {
	const char *argv[MAX_INIT_ARGS + 2];
	const char *envp[MAX_INIT_ENVS + 2];
	char *exec, *rdexec;
	const char *plater, *pparam;
	int printk_levels[4];
	bool rodata, kstack;
	unsigned int reset;
	char nodename[sizeof(init_uts_ns.name.nodename)];

	boot_state_guard()
	{
		memcpy(argv, argv_init, sizeof(argv));
		memcpy(envp, envp_init, sizeof(envp));
		exec = execute_command;
		rdexec = ramdisk_execute_command;
		plater = panic_later;
		pparam = panic_param;
		memcpy(printk_levels, console_printk, sizeof(printk_levels));
		rodata = rodata_enabled;
		kstack = randomize_kstack_offset;
		reset = reset_devices;
		memcpy(nodename, init_uts_ns.name.nodename, sizeof(nodename));
	}
	~boot_state_guard()
	{
		memcpy(argv_init, argv, sizeof(argv));
		memcpy(envp_init, envp, sizeof(envp));
		execute_command = exec;
		ramdisk_execute_command = rdexec;
		panic_later = plater;
		panic_param = pparam;
		memcpy(console_printk, printk_levels, sizeof(printk_levels));
		rodata_enabled = rodata;
		randomize_kstack_offset = kstack;
		reset_devices = reset;
		memcpy(init_uts_ns.name.nodename, nodename, sizeof(nodename));
	}
};

// The vectors as they are before any word was dispatched.
void reset_init_vectors()
{
	for (auto &a : argv_init)
		a = nullptr;
	for (auto &e : envp_init)
		e = nullptr;
	argv_init[0] = "init";
	envp_init[0] = "HOME=/";
	envp_init[1] = "TERM=orvex";
	execute_command = nullptr;
	panic_later = nullptr;
	panic_param = nullptr;
}

struct line_buf {
	char text[1024];
	explicit line_buf(const char *s) { strscpy(text, s); }
};

// A module-style parameter for the normal dispatch.
int ktbo_num;
const kernel_param dispatch_params[] = {
	{ .name = "ktbo.num", .mod = nullptr, .ops = &param_ops_int, .perm = 0, .level = -1,
	  .flags = 0, .arg = &ktbo_num },
};

// The normal dispatch of start-up over a private line.
void dispatch(char *line)
{
	char *after = parse_args("Booting kernel", line, dispatch_params,
				 ARRAY_SIZE(dispatch_params), -1, -1, nullptr, unknown_bootoption);
	if (!IS_ERR_OR_NULL(after))
		parse_args("Setting init args", after, nullptr, 0, -1, -1, nullptr, set_init_arg);
}

// Compares a NULL-terminated vector from slot first on with the expected words.
void expect_vector(struct ktest *t, const char *what, const char *line, const char *const *vec,
		   unsigned int first, const char *const *expected, unsigned int slots)
{
	unsigned int i = 0;
	for (; i < slots && expected[i]; i++) {
		const char *got = vec[first + i];
		if (!got || strcmp(got, expected[i]) != 0) {
			ktest_fail(t, __FILE__, __LINE__, "\"%s\": %s[%u] is \"%s\", expected \"%s\"",
				   line, what, first + i, got ?: "(null)", expected[i]);
			return;
		}
	}
	if (vec[first + i])
		ktest_fail(t, __FILE__, __LINE__, "\"%s\": %s[%u] is \"%s\", expected the end",
			   line, what, first + i, vec[first + i]);
}

// Handlers registered only in the test image, with names no real option has.
int dual_early_calls, dual_normal_calls, decline_calls, two_calls;
const char *dual_early_val;

int __init ktbo_dual_early(char *val)
{
	dual_early_calls++;
	dual_early_val = val;
	return 0;
}

int __init ktbo_dual_normal(char *)
{
	dual_normal_calls++;
	return 1;
}

int __init ktbo_decline(char *)
{
	decline_calls++;
	return 0;
}

int __init ktbo_two_a(char *)
{
	two_calls++;
	return 0;
}

int __init ktbo_two_b(char *)
{
	two_calls++;
	return 0;
}

int ktbo_initcall(void)
{
	return 0;
}

} // namespace

early_param("ktbo_dual", ktbo_dual_early);
__setup("ktbo_dual", ktbo_dual_normal);
__setup("ktbo_decline=", ktbo_decline);
__setup("ktbo_two", ktbo_two_a);
__setup("ktbo_two", ktbo_two_b);
__setup_param("ktbo_gone", ktbo_gone, nullptr, 0);

KTEST(boot_options, dispatch_to_init_vectors)
{
	static const struct {
		const char *line;
		const char *argv[4]; // after slot 0
		const char *envp[5]; // the whole vector
		const char *exec;
	} cases[] = {
		{ "kfoo=1 kfoo=2", {}, { "HOME=/", "TERM=orvex", "kfoo=2" }, nullptr },
		{ "kfoo kfoo", { "kfoo", "kfoo" }, { "HOME=/", "TERM=orvex" }, nullptr },
		{ "a.b=1 a.b", {}, { "HOME=/", "TERM=orvex" }, nullptr },
		{ "x init=/sbin/x y -- z", { "y", "z" }, { "HOME=/", "TERM=orvex" }, "/sbin/x" },
		{ "quietly", { "quietly" }, { "HOME=/", "TERM=orvex" }, nullptr },
		{ "quiet loglevel=5 rodata=off ktbo_dual=1", {}, { "HOME=/", "TERM=orvex" }, nullptr },
		{ "kfoo=\"a b\" kfoo=\"c d\"", {}, { "HOME=/", "TERM=orvex", "kfoo=c d" }, nullptr },
		{ "\"kq=a b\" kr=\"\"", {}, { "HOME=/", "TERM=orvex", "kq=a b", "kr=" }, nullptr },
		{ "BOOT_IMAGE=/boot/orvex.img kexec_jump=1 kexecx w", { "w" }, { "HOME=/", "TERM=orvex" },
		  nullptr },
		{ "-- a=1 b", { "a=1", "b" }, { "HOME=/", "TERM=orvex" }, nullptr },
		{ "ktbo.num=7 ktbo.other=1", {}, { "HOME=/", "TERM=orvex" }, nullptr },
		{ "TERM=vt100 HOME=/root", {}, { "HOME=/root", "TERM=vt100" }, nullptr },
		{ "w1 init=/x w2 init=/y w3", { "w3" }, { "HOME=/", "TERM=orvex" }, "/y" },
		{ "ktbo_gone ktbo_gone=1", {}, { "HOME=/", "TERM=orvex" }, nullptr },
		{ "ktbo-dual ktbo_dualx", {}, { "HOME=/", "TERM=orvex" }, nullptr },
		{ "ktbo_decline=1", {}, { "HOME=/", "TERM=orvex", "ktbo_decline=1" }, nullptr },
		{ "=x", { "=x" }, { "HOME=/", "TERM=orvex" }, nullptr },
	};
	boot_state_guard guard;
	for (const auto &c : cases) {
		reset_init_vectors();
		line_buf line(c.line);
		dispatch(line.text);
		expect_vector(t, "argv_init", c.line, argv_init, 1, c.argv, ARRAY_SIZE(c.argv));
		expect_vector(t, "envp_init", c.line, envp_init, 0, c.envp, ARRAY_SIZE(c.envp));
		KTEST_EXPECT_STREQ(t, execute_command, c.exec);
		KTEST_EXPECT_STREQ(t, argv_init[0], "init");
		KTEST_EXPECT_TRUE(t, panic_later == nullptr);
	}
	KTEST_EXPECT_EQ(t, ktbo_num, 7);
}

KTEST(boot_options, dispatch_handlers)
{
	boot_state_guard guard;

	// A normal handler that declines lets the walk go on to the other entries and then to
	// the first program; the early entry of a name only records the match.
	reset_init_vectors();
	dual_early_calls = dual_normal_calls = decline_calls = two_calls = 0;
	line_buf line("ktbo_two ktbo_decline=2 ktbo_dual");
	dispatch(line.text);
	KTEST_EXPECT_EQ(t, two_calls, 2);
	KTEST_EXPECT_EQ(t, decline_calls, 1);
	KTEST_EXPECT_EQ(t, dual_normal_calls, 1);
	KTEST_EXPECT_EQ(t, dual_early_calls, 0);
	KTEST_EXPECT_STREQ(t, argv_init[1], "ktbo_two");
	KTEST_EXPECT_TRUE(t, argv_init[2] == nullptr);
	KTEST_EXPECT_STREQ(t, envp_init[2], "ktbo_decline=2");

	reset_init_vectors();
	line_buf rd("rdinit=/bin/sh w reset_devices");
	reset_devices = 0;
	dispatch(rd.text);
	KTEST_EXPECT_STREQ(t, ramdisk_execute_command, "/bin/sh");
	KTEST_EXPECT_EQ(t, reset_devices, 1u);
	KTEST_EXPECT_STREQ(t, argv_init[1], "w");
	KTEST_EXPECT_TRUE(t, argv_init[2] == nullptr);

	// Direct checks of the table walk.
	static const struct {
		const char *word;
		bool consumed;
	} cases[] = {
		{ "quiet", true },	   // an early option, already handled
		{ "quiet=1", true },
		{ "quietly", false },	   // only a prefix of the early name
		{ "ktbo_gone", true },	   // obsolete
		{ "ktbo_decline=1", false }, // the handler declined
		{ "ktbo_dual", true },
		{ "init=/sbin/init", true },
	};
	for (const auto &c : cases) {
		line_buf w(c.word);
		KTEST_EXPECT_EQ(t, obsolete_checksetup(w.text), c.consumed);
	}
}

namespace {

// Builds "<prefix>1<suffix> <prefix>2<suffix> ..." for words first to last.
void add_words(char *buf, size_t size, const char *prefix, int first, int last,
	       const char *suffix)
{
	size_t len = strlen(buf);
	for (int i = first; i <= last; i++)
		len += scnprintf(buf + len, size - len, " %s%d%s", prefix, i, suffix);
}

} // namespace

KTEST(boot_options, init_vector_limits)
{
	boot_state_guard guard;
	static char line[1024];

	// 32 arguments fit; the 33rd sets panic_later and later words are ignored.
	reset_init_vectors();
	line[0] = '\0';
	add_words(line, sizeof(line), "w", 1, 34, "");
	strcat(line, " e=1");
	dispatch(line);
	KTEST_EXPECT_STREQ(t, panic_later, "init");
	KTEST_EXPECT_STREQ(t, panic_param, "w33");
	KTEST_EXPECT_STREQ(t, argv_init[32], "w32");
	KTEST_EXPECT_TRUE(t, argv_init[33] == nullptr);
	KTEST_EXPECT_TRUE(t, envp_init[2] == nullptr);

	// The same limit for the words after "--".
	reset_init_vectors();
	line[0] = '\0';
	add_words(line, sizeof(line), "w", 1, 32, "");
	strcat(line, " -- z");
	dispatch(line);
	KTEST_EXPECT_STREQ(t, panic_later, "init");
	KTEST_EXPECT_STREQ(t, panic_param, "z");
	KTEST_EXPECT_TRUE(t, argv_init[33] == nullptr);

	// "init=" drops every earlier argument, the 32nd included.
	reset_init_vectors();
	line[0] = '\0';
	add_words(line, sizeof(line), "w", 1, 32, "");
	strcat(line, " init=/x last");
	dispatch(line);
	KTEST_EXPECT_TRUE(t, panic_later == nullptr);
	KTEST_EXPECT_STREQ(t, argv_init[1], "last");
	for (unsigned int i = 2; i < ARRAY_SIZE(argv_init); i++)
		KTEST_EXPECT_TRUE(t, argv_init[i] == nullptr);

	// Environment: slots 2 to 32 take 31 strings; replacing one, even in the last slot, is
	// still possible; a new name after that sets panic_later.
	reset_init_vectors();
	line[0] = '\0';
	add_words(line, sizeof(line), "e", 1, 31, "=1");
	strcat(line, " e5=x e31=y");
	dispatch(line);
	KTEST_EXPECT_TRUE(t, panic_later == nullptr);
	KTEST_EXPECT_STREQ(t, envp_init[6], "e5=x");
	KTEST_EXPECT_STREQ(t, envp_init[32], "e31=y");
	line_buf more("e32=1 f=1");
	dispatch(more.text);
	KTEST_EXPECT_STREQ(t, panic_later, "env");
	KTEST_EXPECT_STREQ(t, panic_param, "e32=1");
	KTEST_EXPECT_STREQ(t, envp_init[32], "e31=y");
	KTEST_EXPECT_TRUE(t, envp_init[33] == nullptr);
}

KTEST(boot_options, early_options)
{
	static const struct {
		const char *line;
		int loglevel; // console level after the pass, from 7
	} levels[] = {
		{ "quiet loglevel=5", 5 },
		{ "loglevel=5 quiet", 4 },
		{ "debug", 10 },
		{ "loglevel=0x3", 3 },
		{ "loglevel=abc", 7 },
		{ "loglevel", 7 },
		{ "quietly", 7 },
		{ "\"quiet\"", 4 },
	};
	boot_state_guard guard;
	for (const auto &c : levels) {
		console_loglevel = 7;
		line_buf line(c.line);
		parse_early_options(line.text);
		KTEST_EXPECT_EQ(t, console_loglevel, c.loglevel);
	}

	static const struct {
		const char *line;
		bool before, after;
	} rodata[] = {
		{ "rodata", true, true },
		{ "rodata=off", true, false },
		{ "rodata=on", false, true },
		{ "rodata=maybe", false, false },
	};
	for (const auto &c : rodata) {
		rodata_enabled = c.before;
		line_buf line(c.line);
		parse_early_options(line.text);
		KTEST_EXPECT_EQ(t, rodata_enabled, c.after);
	}

	static const struct {
		const char *line;
		bool before, after;
	} kstack[] = {
		{ "randomize_kstack_offset=on", false, true },
		{ "randomize-kstack-offset=0", true, false },
		{ "randomize_kstack_offset=bogus", true, true },
		{ "randomize_kstack_offset", false, false },
	};
	for (const auto &c : kstack) {
		randomize_kstack_offset = c.before;
		line_buf line(c.line);
		parse_early_options(line.text);
		KTEST_EXPECT_EQ(t, randomize_kstack_offset, c.after);
	}

	line_buf host("hostname=ktest-host");
	parse_early_options(host.text);
	KTEST_EXPECT_STREQ(t, init_uts_ns.name.nodename, "ktest-host");
	line_buf bare("hostname");
	parse_early_options(bare.text);
	KTEST_EXPECT_STREQ(t, init_uts_ns.name.nodename, "ktest-host");
	static char long_host[128] = "hostname=";
	for (int i = 0; i < 70; i++)
		long_host[9 + i] = 'a' + i % 26;
	parse_early_options(long_host);
	KTEST_EXPECT_EQ(t, strlen(init_uts_ns.name.nodename), 64u);
	KTEST_EXPECT_EQ(t, memcmp(init_uts_ns.name.nodename, long_host + 9, 64), 0);
}

KTEST(boot_options, early_pass_matches_whole_names)
{
	boot_state_guard guard;
	dual_early_calls = dual_normal_calls = 0;
	line_buf line("ktbo_dual=v ktbo_dualx ktbo-dual -- ktbo_dual");
	parse_early_options(line.text);
	KTEST_EXPECT_EQ(t, dual_early_calls, 2);
	KTEST_EXPECT_TRUE(t, dual_early_val == nullptr);
	KTEST_EXPECT_EQ(t, dual_normal_calls, 0);

	// The pass over the boot line has run already; running it again does nothing.
	dual_early_calls = 0;
	console_loglevel = 3;
	parse_early_param();
	KTEST_EXPECT_EQ(t, dual_early_calls, 0);
	KTEST_EXPECT_EQ(t, console_loglevel, 3);
}

KTEST(boot_options, repair_env_string_layouts)
{
	// One terminator between name and value.
	char plain[] = "name\0value";
	repair_env_string(plain, plain + 5);
	KTEST_EXPECT_STREQ(t, plain, "name=value");

	// Two, where the splitter dropped an opening quote: the value moves left.
	char quoted[] = "name\0\0a b";
	repair_env_string(quoted, quoted + 6);
	KTEST_EXPECT_STREQ(t, quoted, "name=a b");

	char bare[] = "flag";
	repair_env_string(bare, nullptr);
	KTEST_EXPECT_STREQ(t, bare, "flag");
}

KTEST(boot_options_alloc, setup_command_line_copies)
{
	char *saved = saved_command_line;
	unsigned int saved_len = saved_command_line_len;
	char *stat = static_command_line;

	// A working copy filled to the last byte without a terminator is cut to 2047 characters.
	static char arch_line[COMMAND_LINE_SIZE];
	memset(arch_line, 'x', sizeof(arch_line));
	setup_command_line(arch_line);
	KTEST_EXPECT_EQ(t, strlen(static_command_line), (size_t)COMMAND_LINE_SIZE - 1);
	KTEST_EXPECT_EQ(t, strcmp(saved_command_line, saved), 0);
	KTEST_EXPECT_EQ(t, saved_command_line_len, saved_len);
	KTEST_EXPECT_EQ(t, (size_t)saved_command_line_len, strlen(saved_command_line));
	KTEST_EXPECT_EQ(t, (unsigned long)static_command_line % 64, 0ul);
	KTEST_EXPECT_EQ(t, (unsigned long)saved_command_line % 64, 0ul);

	memblock_free(static_command_line, COMMAND_LINE_SIZE);
	memblock_free(saved_command_line, saved_command_line_len + 1);
	saved_command_line = saved;
	saved_command_line_len = saved_len;
	static_command_line = stat;
}

KTEST(boot_options_alloc, initcall_blacklist_entries)
{
	struct blacklist_entry *head = blacklisted_initcalls;

	char value[] = "fn_a,,fn_b";
	KTEST_EXPECT_EQ(t, initcall_blacklist(value), 1);
	struct blacklist_entry *e = blacklisted_initcalls;
	const char *expected[] = { "fn_b", "", "fn_a" };
	for (const char *name : expected) {
		KTEST_ASSERT_TRUE(t, e != nullptr);
		KTEST_EXPECT_STREQ(t, e->buf, name);
		// Boot memory gives 64-byte alignment; once the slab serves boot-memory
		// requests the entry is an ordinary small kmalloc object.
		if (!slab_is_available())
			KTEST_EXPECT_EQ(t, (unsigned long)e % 64, 0ul);
		e = e->next;
	}
	KTEST_EXPECT_TRUE(t, e == head);

	// The entries stay in boot memory for good; only the list goes back.
	blacklisted_initcalls = head;
	if (!head)
		KTEST_EXPECT_FALSE(t, initcall_blacklisted(ktbo_initcall));
}
