// The oops report and the register dump: an oops that a die-chain listener takes lets the
// code go on and prints the whole report; the code-byte and register lines; the exception
// stacks; and a trace taken inside a breakpoint handler, across the exception's frame.
#include "kernel/sched/tests/held_on_cpu.h"
#include "testing/ktest/ktest.h"
#include "kernel/tests/console_capture.h"
#include <asm/cpu_entry_area.h>
#include <asm/percpu_stubs.h>
#include <asm/stacktrace.h>
#include <orvex/ctype.h>
#include <orvex/errno.h>
#include <orvex/hex.h>
#include <orvex/kernel.h>
#include <orvex/notifier.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/sprintf.h>
#include <orvex/stacktrace.h>
#include <orvex/string.h>

KTEST_SUITE(dumpstack, KTEST_LATE);

namespace {

console_capture cap;

// Saves what an oops changes for good, and puts it back.
struct oops_guard {
	unsigned long mask = tainted_mask;
	int locks = debug_locks;
	int loglevel = console_loglevel;
	~oops_guard()
	{
		tainted_mask = mask;
		debug_locks = locks;
		console_loglevel = loglevel;
	}
};

int oops_seen;

int take_test_oops(struct notifier_block *, unsigned long action, void *data)
{
	struct die_args *args = (struct die_args *)data;

	if (action != DIE_OOPS || strncmp(args->str, "ktest: ", 7))
		return NOTIFY_DONE;
	oops_seen++;
	return NOTIFY_STOP;
}

// A kernel frame of the calling function, as an exception in it would save.
__always_inline void make_frame(struct pt_regs *regs, unsigned long ip)
{
	memset(regs, 0, sizeof(*regs));
	regs->ip = ip;
	regs->cs = 0x10;
	regs->ss = 0x18;
	regs->flags = 0x46;
	regs->sp = (unsigned long)__builtin_frame_address(0);
	regs->bp = (unsigned long)__builtin_frame_address(0);
	regs->orig_ax = (unsigned long)-1;
	regs->ax = 0x1111111111111111UL;
	regs->r15 = 0xf15f15f15f15f15fUL;
}

// The number of two-digit hexadecimal bytes separated by blanks at the start of s.
int hex_byte_count(const char *s)
{
	int n = 0;
	while (isxdigit(s[0]) && isxdigit(s[1]) && (s[2] == ' ' || s[2] == '\n' || !s[2])) {
		n++;
		s += 3;
		if (s[-1] != ' ')
			break;
	}
	return n;
}

} // namespace

KTEST(dumpstack, oops_taken_by_listener)
{
	held_on_cpu here; // the report's header names the processor the case runs on
	KTEST_ASSERT_TRUE(t, here.ok());
	oops_guard g;
	struct notifier_block nb = { take_test_oops, nullptr, 0 };
	struct pt_regs regs;
	char line[256];

	make_frame(&regs, (unsigned long)hex_byte_count + 8);
	KTEST_ASSERT_EQ(t, register_die_notifier(&nb), 0);
	oops_seen = 0;

	capture_start(&cap);
	die("ktest: synthetic oops", &regs, 0x12345);
	die("ktest: second oops", &regs, 0);
	capture_stop();
	unregister_die_notifier(&nb);

	// Both came back: the listener took them.
	KTEST_EXPECT_EQ(t, oops_seen, 2);
	KTEST_EXPECT_TRUE(t, test_taint(TAINT_DIE));

	KTEST_ASSERT_TRUE(t, capture_find_line(&cap, "Oops: ktest: synthetic oops: ", line, sizeof(line)));
	const char *hdr = strstr(line, "Oops: ");
	int first = 0;
	const char *num = strstr(hdr, "2345 [#");
	KTEST_ASSERT_TRUE(t, num != nullptr);
	for (const char *p = num + 7; isdigit(*p); p++)
		first = first * 10 + (*p - '0');
	KTEST_EXPECT_TRUE(t, strstr(line, "] SMP NOPTI") != nullptr);
	char want[64];
	snprintf(want, sizeof(want), "Oops: ktest: second oops: 0000 [#%d] SMP NOPTI", first + 1);
	KTEST_EXPECT_TRUE(t, capture_has(&cap, want));

	// The report: header lines, registers, code bytes, modules, trace, end marker; the
	// first oops's registers again at the end of each.
	// The header names the task the late tests run in.
	char header[64];
	snprintf(header, sizeof(header), "CPU: %d UID: 0 PID: %d Comm: %s", smp_processor_id(),
		 get_current()->pid, get_current()->comm);
	const char *const parts[] = {
		header,
		"Tainted: ",
		"RIP: 0010:",
		"RSP: 0018:",
		" EFLAGS: 00000046\n",
		"RAX: 1111111111111111 RBX: 0000000000000000 RCX: 0000000000000000",
		"R13: 0000000000000000 R14: 0000000000000000 R15: f15f15f15f15f15f",
		"FS:  ",
		"CS:  0010 DS: ",
		"CR2: ",
		"Modules linked in:",
		"Call Trace:",
		"---[ end trace 0000000000000000 ]---",
	};
	for (const char *p : parts)
		if (!capture_has(&cap, p))
			ktest_fail(t, __FILE__, __LINE__, "no \"%s\" in the report", p);
	KTEST_EXPECT_EQ(t, capture_count(&cap, "RIP: 0010:"), 4);
	KTEST_EXPECT_FALSE(t, capture_has(&cap, "DR0:"));

	KTEST_ASSERT_TRUE(t, capture_find_line(&cap, "Code: ", line, sizeof(line)));
	const char *code = strstr(line, "Code: ") + 6;
	KTEST_EXPECT_EQ(t, hex_byte_count(code), 42);
	const char *mark = strchr(code, '<');
	KTEST_ASSERT_TRUE(t, mark && mark[3] == '>');
	unsigned int at = (unsigned int)(hex_to_bin(mark[1]) << 4 | hex_to_bin(mark[2]));
	KTEST_EXPECT_EQ(t, at, (unsigned int)*(const u8 *)regs.ip);
	KTEST_EXPECT_EQ(t, hex_byte_count(mark + 5), 21);
}

// Oopses nested on one processor: an inner one that ends leaves the outer one's lock, and
// a later nested oops still goes on instead of waiting for its own processor.
KTEST(dumpstack, nested_oops)
{
	oops_guard g;

	capture_start(&cap);
	unsigned long outer = oops_begin();
	unsigned long inner = oops_begin();
	oops_end(inner, nullptr, 0);
	unsigned long again = oops_begin();
	oops_end(again, nullptr, 0);
	oops_end(outer, nullptr, 0);
	// Free again: a new oops takes the lock at once.
	unsigned long next = oops_begin();
	oops_end(next, nullptr, 0);
	capture_stop();
	KTEST_EXPECT_EQ(t, capture_count(&cap, "---[ end trace 0000000000000000 ]---"), 4);
}

KTEST(dumpstack, register_lines)
{
	struct pt_regs regs;
	char line[256];
	static const struct {
		unsigned long ip;
		unsigned long orig_ax;
		const char *rsp_line_end;
		const char *code;
	} cases[] = {
		{ (unsigned long)hex_byte_count, (unsigned long)-1, "EFLAGS: 00000046\n", "Code: " },
		{ (unsigned long)hex_byte_count, 0x3c, "EFLAGS: 00000046 ORIG_RAX: 000000000000003c\n",
		  "Code: " },
		// Outside the kernel image the bytes are not read.
		{ 0x1000, (unsigned long)-1, "EFLAGS: 00000046\n",
		  "Code: Unable to access opcode bytes at 0xfd6." },
	};

	for (const auto &c : cases) {
		make_frame(&regs, c.ip);
		regs.orig_ax = c.orig_ax;
		capture_start(&cap);
		__show_regs(&regs, SHOW_REGS_SHORT, KERN_INFO);
		capture_stop();
		KTEST_EXPECT_TRUE(t, capture_find_line(&cap, "RSP: ", line, sizeof(line)));
		KTEST_EXPECT_TRUE(t, capture_has(&cap, c.rsp_line_end));
		KTEST_EXPECT_TRUE(t, capture_has(&cap, c.code));
		// The short form stops after the general registers.
		KTEST_EXPECT_TRUE(t, capture_has(&cap, "R13: "));
		KTEST_EXPECT_FALSE(t, capture_has(&cap, "CR2: "));
	}

	// The user form: the two segment bases and nothing of the control registers.
	make_frame(&regs, 0x401000);
	regs.cs = 0x33;
	regs.ss = 0x2b;
	capture_start(&cap);
	__show_regs(&regs, SHOW_REGS_USER, KERN_INFO);
	capture_stop();
	KTEST_EXPECT_TRUE(t, capture_has(&cap, "FS:  "));
	KTEST_EXPECT_TRUE(t, capture_has(&cap, " GS:  "));
	KTEST_EXPECT_FALSE(t, capture_has(&cap, "CR0: "));
	// Another task's user code is never read: no code line at all.
	KTEST_EXPECT_FALSE(t, capture_has(&cap, "Code: "));
}

// The exception stacks in the processor's entry area, page by page (the VMM-communication
// stacks are left out: nothing maps them without encrypted guests).
KTEST(dumpstack, exception_stacks)
{
	unsigned long area = (unsigned long)gs_read(cea_exception_stacks);
	struct stack_info info;

	if (!area) {
		ktest_fail(t, __FILE__, __LINE__, "no exception stacks set up");
		return;
	}
	static const struct {
		unsigned long offset;
		int type; // 0: a guard page
		unsigned long begin;
	} cases[] = {
		{ 0x0000, 0, 0 },	     { 0x1000, 5, 0x1000 },  { 0x2ff8, 5, 0x1000 },
		{ 0x3000, 0, 0 },	     { 0x4008, 6, 0x4000 },  { 0x7000, 7, 0x7000 },
		{ 0xa800, 8, 0xa000 },	     { 0xc000, 0, 0 },	     { 0x12000, 0, 0 },
	};
	for (const auto &c : cases) {
		int ret = get_stack_info((unsigned long *)(area + c.offset), nullptr, &info, nullptr);
		if (!c.type) {
			KTEST_EXPECT_EQ(t, ret, -EINVAL);
			continue;
		}
		KTEST_EXPECT_EQ(t, ret, 0);
		KTEST_EXPECT_EQ(t, (int)info.type, c.type);
		KTEST_EXPECT_EQ(t, (unsigned long)info.begin, area + c.begin);
		KTEST_EXPECT_EQ(t, (unsigned long)info.end, area + c.begin + 8192);
		// The walk goes on at the stack pointer the exception interrupted.
		KTEST_EXPECT_EQ(t, (unsigned long)info.next_sp,
				((struct pt_regs *)info.end - 1)->sp);
	}
}

namespace {

unsigned long int3_trace[32];
unsigned int int3_trace_n;
bool int3_regs_seen;
unsigned long int3_ip;

int int3_listener(struct notifier_block *, unsigned long action, void *data)
{
	struct die_args *args = (struct die_args *)data;

	if (action != DIE_INT3)
		return NOTIFY_DONE;
	int3_ip = args->regs->ip;
	int3_trace_n = stack_trace_save(int3_trace, ARRAY_SIZE(int3_trace), 0);
	int3_regs_seen = true;
	return NOTIFY_STOP;
}

noinline unsigned long hit_breakpoint(unsigned long *caller)
{
	unsigned long after;

	*caller = (unsigned long)__builtin_return_address(0);
	asm volatile("int3\n1:\tlea 1b(%%rip), %0" : "=r"(after)::"memory");
	barrier();
	return after;
}

} // namespace

// A breakpoint taken by a die-chain listener: the trace taken inside the handler crosses
// the exception frame to the interrupted function and its caller.
KTEST(dumpstack, trace_across_breakpoint)
{
	struct notifier_block nb = { int3_listener, nullptr, 0 };
	unsigned long caller;

	KTEST_ASSERT_EQ(t, register_die_notifier(&nb), 0);
	int3_regs_seen = false;
	unsigned long after = hit_breakpoint(&caller);
	unregister_die_notifier(&nb);

	KTEST_ASSERT_TRUE(t, int3_regs_seen);
	KTEST_EXPECT_EQ(t, int3_ip, after);
	int at = -1;
	for (unsigned int i = 0; i < int3_trace_n; i++)
		if (int3_trace[i] == after)
			at = (int)i;
	KTEST_ASSERT_TRUE(t, at > 0 && at + 1 < (int)int3_trace_n);
	KTEST_EXPECT_EQ(t, int3_trace[at + 1], caller);
}
