// In-kernel test runner: runs the selected suites of each boot stage as the boot reaches
// it, prints one line per case and a summary, then ends the machine with a status that
// the host sees through the test machine's debug-exit port.
#include "testing/ktest/ktest.h"
#include "kernel/sched/affinity.h"
#include <orvex/cpumask.h>
#include <orvex/init.h>
#include <orvex/initramfs.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <asm/io.h>

extern const struct ktest_case __start_ktest_cases[], __stop_ktest_cases[];

namespace {

constexpr int MAX_GLOBS = 32;
constexpr u16 DEBUG_EXIT_PORT = 0xf4;

char ktest_arg[512];
const char *globs[MAX_GLOBS];
int nr_globs;
bool list_only;
unsigned int passed, failed;
int last_stage = -1;
bool finished;

const char *const stage_names[] = { "boot", "early", "late" };

// Shell-style pattern: '*' any run, '?' one character.
bool glob(const char *pat, const char *s)
{
	const char *star = nullptr, *resume = nullptr;
	while (*s) {
		if (*pat == '*') {
			star = pat++;
			resume = s;
		} else if (*pat == '?' || *pat == *s) {
			pat++;
			s++;
		} else if (star) {
			pat = star + 1;
			s = ++resume;
		} else {
			return false;
		}
	}
	while (*pat == '*')
		pat++;
	return !*pat;
}

bool suite_selected(const struct ktest_suite *suite)
{
	for (int i = 0; i < nr_globs; i++) {
		// "all" takes every test suite; benchmark suites run only when named.
		if (!strcmp(globs[i], "all")) {
			if (suite->kind == KTEST_KIND_TEST)
				return true;
		} else if (glob(globs[i], suite->name)) {
			return true;
		}
	}
	return false;
}

[[noreturn]] void ktest_exit(bool ok)
{
	// Debug-exit device: QEMU ends with status (value << 1) | 1.
	outb(ok ? 0 : 1, DEBUG_EXIT_PORT);
	// Without that device, fall back to a triple fault, which ends a -no-reboot QEMU.
	struct __attribute__((packed)) {
		u16 limit;
		u64 base;
	} null_idt = { 0, 0 };
	asm volatile("lidt %0; int3" ::"m"(null_idt));
	for (;;)
		asm volatile("cli; hlt");
}

void finish()
{
	finished = true;
	pr_notice("ktest: summary %u passed, %u failed\n", passed, failed);
	ktest_exit(failed == 0);
}

int __init ktest_setup(char *arg)
{
	if (!arg)
		return 0;
	strscpy(ktest_arg, arg, sizeof(ktest_arg));
	char *p = ktest_arg;
	while (p && *p && nr_globs < MAX_GLOBS) {
		char *comma = strchr(p, ',');
		if (comma)
			*comma++ = '\0';
		if (*p)
			globs[nr_globs++] = p;
		p = comma;
	}
	if (nr_globs == 1 && !strcmp(globs[0], "list"))
		list_only = true;
	for (const struct ktest_case *c = __start_ktest_cases; c < __stop_ktest_cases; c++)
		if (suite_selected(c->suite) && (int)c->suite->stage > last_stage)
			last_stage = c->suite->stage;
	return 0;
}
early_param("ktest", ktest_setup);

void list_suites()
{
	for (const struct ktest_case *c = __start_ktest_cases; c < __stop_ktest_cases; c++) {
		bool first = true;
		for (const struct ktest_case *p = __start_ktest_cases; p < c; p++)
			if (p->suite == c->suite)
				first = false;
		if (first)
			pr_notice("ktest: suite %s %s %s\n", c->suite->name,
				  stage_names[c->suite->stage],
				  c->suite->kind == KTEST_KIND_BENCH ? "bench" : "test");
	}
	finish();
}

} // namespace

bool ktest_detail::streq(const char *a, const char *b)
{
	if (!a || !b)
		return a == b;
	return !strcmp(a, b);
}

bool ktest_detail::memeq(const void *a, const void *b, size_t n)
{
	return !memcmp(a, b, n);
}

void ktest_fail(struct ktest *t, const char *file, int line, const char *fmt, ...)
{
	char msg[400];
	va_list args;
	va_start(args, fmt);
	vscnprintf(msg, sizeof(msg), fmt, args);
	va_end(args);
	t->failed = true;
	pr_notice("ktest: FAIL %s.%s: %s:%d: %s\n", t->tcase->suite->name, t->tcase->name, file,
		  line, msg);
}

void ktest_bench_report(struct ktest *t, const char *name, unsigned long long value, const char *unit)
{
	pr_notice("bench: %s.%s %llu %s\n", t->tcase->suite->name, name, value, unit);
}

extern const bool ktest_image = true;

bool ktest_selected(const char *suite)
{
	for (const struct ktest_case *c = __start_ktest_cases; c < __stop_ktest_cases; c++)
		if (!strcmp(c->suite->name, suite))
			return suite_selected(c->suite);
	return false;
}

bool ktest_requested(void) { return nr_globs != 0; }

void ktest_run_stage(enum ktest_stage stage)
{
	if (finished || (!nr_globs))
		return;
	if (list_only) {
		list_suites();
		return;
	}
	// The late suites run in process 1. The tasks start-up woke beside it (the kernel-thread
	// daemon) get the processor first, until they sleep, so that the suites begin with
	// only their own task runnable; and the initial archive is unpacked first, so that
	// the root's files and counts hold still under them.
	// Each late case starts on processor 0 and is held there: the cases read and drive the
	// state of the processor they run on, and the balancer would otherwise move the runner
	// at any sleep. A case that wants another processor sets its own mask; the next case is
	// held again, and the runner's own mask comes back at the end.
	static struct cpumask runner_mask;
	if (stage == KTEST_LATE) {
		wait_for_initramfs();
		for (int i = 0; i < 16 && nr_running() > 1; i++)
			schedule();
		cpumask_copy(&runner_mask, &get_current()->cpus_mask);
	}
	for (const struct ktest_case *c = __start_ktest_cases; c < __stop_ktest_cases; c++) {
		if (c->suite->stage != stage || !suite_selected(c->suite))
			continue;
		struct ktest t = { c, false, false };
		if (stage == KTEST_LATE)
			set_cpus_allowed_ptr(get_current(), cpumask_of(0));
		c->fn(&t);
		if (t.failed) {
			failed++;
		} else {
			passed++;
			pr_notice("ktest: ok %s.%s\n", c->suite->name, c->name);
		}
	}
	if (stage == KTEST_LATE)
		set_cpus_allowed_ptr(get_current(), &runner_mask);
	if ((int)stage >= last_stage)
		finish();
}
