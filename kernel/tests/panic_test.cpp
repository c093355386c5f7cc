// Taint flags and their texts, warnings (which report and continue), the oops hooks and
// the panic boot options.
#include "testing/ktest/ktest.h"
#include "kernel/tests/console_capture.h"
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/string.h>
#include <asm/ptrace.h>

KTEST_SUITE(panic, KTEST_BOOT);

namespace {

console_capture cap;

// Runs an early boot option's handler as the command line would.
int run_early_option(const char *name, const char *value)
{
	static char arg[64];

	for (const struct obs_kernel_param *p = __setup_start; p < __setup_end; p++) {
		if (!p->early || strcmp(p->str, name))
			continue;
		if (!value)
			return p->setup_func(nullptr);
		strscpy(arg, value, sizeof(arg));
		return p->setup_func(arg);
	}
	return -ENOENT;
}

// Saves and restores the taint state around a case.
struct taint_guard {
	unsigned long mask = tainted_mask;
	int locks = debug_locks;
	int count = warn_count;
	~taint_guard()
	{
		tainted_mask = mask;
		debug_locks = locks;
		warn_count = count;
	}
};

} // namespace

KTEST(panic, taint_flag_table)
{
	static const char letters[] = "GFSRMBUDAWCIOELKXTN";
	static const char *const names[] = {
		nullptr, "FORCED_MODULE", "CPU_OUT_OF_SPEC", "FORCED_RMMOD", "MACHINE_CHECK",
		"BAD_PAGE", "USER", "DIE", "OVERRIDDEN_ACPI_TABLE", "WARN", "CRAP",
		"FIRMWARE_WORKAROUND", "OOT_MODULE", "UNSIGNED_MODULE", "SOFTLOCKUP", "LIVEPATCH",
		"AUX", "RANDSTRUCT", "TEST",
	};
	static const unsigned int per_module = (1u << TAINT_FORCED_MODULE) | (1u << TAINT_CRAP) |
					       (1u << TAINT_OOT_MODULE) |
					       (1u << TAINT_UNSIGNED_MODULE) | (1u << TAINT_LIVEPATCH) |
					       (1u << TAINT_AUX) | (1u << TAINT_RANDSTRUCT) |
					       (1u << TAINT_TEST);

	for (unsigned int i = 0; i < TAINT_FLAGS_COUNT; i++) {
		KTEST_EXPECT_EQ(t, taint_flags[i].c_true, letters[i]);
		KTEST_EXPECT_EQ(t, taint_flags[i].c_false, i ? ' ' : 'G');
		KTEST_EXPECT_EQ(t, taint_flags[i].module, ((per_module >> i) & 1) != 0);
		if (names[i])
			KTEST_EXPECT_STREQ(t, taint_flags[i].desc, names[i]);
	}
}

KTEST(panic, taint_texts)
{
	static const struct {
		unsigned long mask;
		const char *short_text;
		const char *verbose_text;
	} cases[] = {
		{ 0, "Not tainted", "Not tainted" },
		{ 1UL << TAINT_WARN, "Tainted: G        W         ", "Tainted: [W]=WARN" },
		{ (1UL << TAINT_DIE) | (1UL << TAINT_WARN), "Tainted: G      D W         ",
		  "Tainted: [D]=DIE, [W]=WARN" },
		{ (1UL << TAINT_FORCED_MODULE) | (1UL << TAINT_TEST), "Tainted: GF                N",
		  "Tainted: [F]=FORCED_MODULE, [N]=TEST" },
		{ TAINT_FLAGS_MAX & ~1UL, "Tainted: GFSRMBUDAWCIOELKXTN",
		  "Tainted: [F]=FORCED_MODULE, [S]=CPU_OUT_OF_SPEC, [R]=FORCED_RMMOD, "
		  "[M]=MACHINE_CHECK, [B]=BAD_PAGE, [U]=USER, [D]=DIE, [A]=OVERRIDDEN_ACPI_TABLE, "
		  "[W]=WARN, [C]=CRAP, [I]=FIRMWARE_WORKAROUND, [O]=OOT_MODULE, [E]=UNSIGNED_MODULE, "
		  "[L]=SOFTLOCKUP, [K]=LIVEPATCH, [X]=AUX, [T]=RANDSTRUCT, [N]=TEST" },
	};
	taint_guard g;

	for (const auto &c : cases) {
		tainted_mask = c.mask;
		KTEST_EXPECT_STREQ(t, print_tainted(), c.short_text);
		KTEST_EXPECT_STREQ(t, print_tainted_verbose(), c.verbose_text);
		KTEST_EXPECT_EQ(t, get_taint(), c.mask);
	}
}

KTEST(panic, add_taint)
{
	taint_guard g;

	tainted_mask = 0;
	debug_locks = 1;
	add_taint(TAINT_USER, LOCKDEP_STILL_OK);
	KTEST_EXPECT_TRUE(t, test_taint(TAINT_USER));
	KTEST_EXPECT_FALSE(t, test_taint(TAINT_DIE));
	KTEST_EXPECT_EQ(t, debug_locks, 1);

	capture_start(&cap);
	add_taint(TAINT_DIE, LOCKDEP_NOW_UNRELIABLE);
	add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
	capture_stop();
	KTEST_EXPECT_EQ(t, get_taint(), (1UL << TAINT_USER) | (1UL << TAINT_DIE) |
					       (1UL << TAINT_BAD_PAGE));
	KTEST_EXPECT_EQ(t, debug_locks, 0);
	// Only the call that turned lock debugging off says so.
	KTEST_EXPECT_EQ(t, capture_count(&cap, "Disabling lock debugging due to kernel taint"), 1);
}

namespace {

void warn_with_message(const char *fmt, ...)
{
	struct warn_args args;
	struct pt_regs regs = {};

	regs.ip = (unsigned long)warn_with_message;
	regs.cs = 0x10;
	regs.ss = 0x18;
	regs.sp = (unsigned long)__builtin_frame_address(0);
	regs.bp = (unsigned long)__builtin_frame_address(0);
	regs.orig_ax = (unsigned long)-1;
	args.fmt = fmt;
	va_start(args.args, fmt);
	__warn("kernel/tests/panic_test.cpp", 4242, (void *)warn_with_message, TAINT_WARN, &regs,
	       &args);
	va_end(args.args);
}

} // namespace

// A warning reports and returns: header, message, registers, end marker, the warning taint.
KTEST(panic, warn_reports_and_continues)
{
	taint_guard g;
	char line[256];

	tainted_mask = 0;
	capture_start(&cap);
	warn_with_message("ktest warning %d\n", 17);
	capture_stop();

	KTEST_EXPECT_TRUE(t, test_taint(TAINT_WARN));
	KTEST_EXPECT_EQ(t, warn_count, g.count + 1);
	KTEST_EXPECT_TRUE(t, capture_find_line(&cap, "WARNING: CPU: ", line, sizeof(line)));
	KTEST_EXPECT_TRUE(t, strstr(line, "WARNING: CPU: 0 PID: 0 at kernel/tests/panic_test.cpp:4242 ") !=
				     nullptr);
	KTEST_EXPECT_TRUE(t, capture_has(&cap, "ktest warning 17\n"));
	KTEST_EXPECT_TRUE(t, capture_has(&cap, "Modules linked in:"));
	KTEST_EXPECT_TRUE(t, capture_has(&cap, "RIP: 0010:"));
	KTEST_EXPECT_TRUE(t, capture_has(&cap, "Call Trace:"));
	KTEST_EXPECT_TRUE(t, capture_has(&cap, "---[ end trace 0000000000000000 ]---"));
	// The message comes after the header, the end marker last.
	const char *hdr = strstr(cap.buf, "WARNING: CPU:");
	const char *msg = strstr(cap.buf, "ktest warning 17");
	const char *end = strstr(cap.buf, "---[ end trace");
	KTEST_EXPECT_TRUE(t, hdr && msg && end && hdr < msg && msg < end);

	// Without a file or frame: the short header, then a stack dump of the caller.
	capture_start(&cap);
	__warn(nullptr, 0, (void *)warn_with_message, TAINT_WARN, nullptr, nullptr);
	capture_stop();
	KTEST_EXPECT_TRUE(t, capture_find_line(&cap, "WARNING: CPU: ", line, sizeof(line)));
	KTEST_EXPECT_TRUE(t, strstr(line, " at ") != nullptr);
	KTEST_EXPECT_TRUE(t, strstr(line, ".cpp") == nullptr);
	KTEST_EXPECT_TRUE(t, capture_has(&cap, "Comm: swapper/0"));
	KTEST_EXPECT_TRUE(t, capture_has(&cap, "Call Trace:"));
	KTEST_EXPECT_EQ(t, warn_count, g.count + 2);
}

KTEST(panic, warn_printk_cut_here)
{
	capture_start(&cap);
	__warn_printk("ktest message %s\n", "abc");
	capture_stop();
	const char *cut = strstr(cap.buf, "------------[ cut here ]------------\n");
	const char *msg = strstr(cap.buf, "ktest message abc\n");
	KTEST_EXPECT_TRUE(t, cut && msg && cut < msg);
}

// The oops hooks print the end marker; with no pause set, an oops may always print.
KTEST(panic, oops_hooks)
{
	int saved_locks = debug_locks, saved_level = console_loglevel;

	KTEST_EXPECT_TRUE(t, oops_may_print());
	capture_start(&cap);
	oops_enter();
	oops_exit();
	capture_stop();
	KTEST_EXPECT_TRUE(t, capture_has(&cap, "---[ end trace 0000000000000000 ]---"));
	KTEST_EXPECT_TRUE(t, oops_may_print());
	KTEST_EXPECT_EQ(t, debug_locks, 0);
	debug_locks = saved_locks;
	console_loglevel = saved_level;

	int before = oops_in_progress;
	bust_spinlocks(1);
	bust_spinlocks(1);
	KTEST_EXPECT_EQ(t, oops_in_progress, before + 2);
	bust_spinlocks(0);
	bust_spinlocks(0);
	KTEST_EXPECT_EQ(t, oops_in_progress, before);
}

KTEST(panic, debug_locks_off)
{
	int saved = debug_locks, saved_silent = debug_locks_silent, saved_level = console_loglevel;

	debug_locks = 1;
	debug_locks_silent = 0;
	console_loglevel = 7;
	KTEST_EXPECT_EQ(t, debug_locks_off(), 1);
	// Turning lock debugging off makes the console verbose.
	KTEST_EXPECT_EQ(t, console_loglevel, 15);
	KTEST_EXPECT_EQ(t, debug_locks_off(), 0);
	debug_locks = 1;
	debug_locks_silent = 1;
	KTEST_EXPECT_EQ(t, debug_locks_off(), 0);
	KTEST_EXPECT_EQ(t, debug_locks, 0);
	debug_locks = saved;
	debug_locks_silent = saved_silent;
	console_loglevel = saved_level;
}

KTEST(panic, panic_on_taint_option)
{
	static const struct {
		const char *value;
		int ret;
		unsigned long mask;
		bool nousertaint;
	} cases[] = {
		{ "200", 0, 0x200, false },
		{ "0x280,nousertaint", 0, 0x280, true },
		{ "fffff", 0, 0x7ffff, false },	     // cut to the known taints
		{ "200,other", 0, 0x200, false },
		{ "80000", -EINVAL, 0, false },	     // only an unknown bit
		{ "0", -EINVAL, 0, false },
		{ "xyz", -EINVAL, 0, false },
		{ "", -EINVAL, 0, false },
		{ nullptr, -EINVAL, 0, false },
	};

	for (const auto &c : cases) {
		panic_on_taint = 0;
		panic_on_taint_nousertaint = false;
		int ret = run_early_option("panic_on_taint", c.value);
		// Nothing may panic on taint after the case.
		unsigned long mask = panic_on_taint;
		bool nousertaint = panic_on_taint_nousertaint;
		panic_on_taint = 0;
		panic_on_taint_nousertaint = false;
		if (ret != c.ret || mask != c.mask || nousertaint != c.nousertaint)
			ktest_fail(t, __FILE__, __LINE__, "\"%s\": %d, mask %#lx, nousertaint %d",
				   c.value ? c.value : "(none)", ret, mask, nousertaint);
	}
}

KTEST(panic, oops_option)
{
	static const struct {
		const char *value;
		int ret;
		int panic_on_oops;
	} cases[] = {
		{ "panic", 0, 1 },
		{ "other", 0, 0 },
		{ nullptr, -EINVAL, 0 },
	};
	int saved = panic_on_oops;

	for (const auto &c : cases) {
		panic_on_oops = 0;
		KTEST_EXPECT_EQ(t, run_early_option("oops", c.value), c.ret);
		KTEST_EXPECT_EQ(t, panic_on_oops, c.panic_on_oops);
	}
	panic_on_oops = saved;
}
