// Exceptions end to end: each trap kind reaches its handler with the right vector and error
// code (observed and recovered through the die chain), warnings continue and taint,
// once-only warnings fire once, and faulting accesses with an exception-table entry go on
// at their fix-up.
#include "testing/ktest/ktest.h"
#include "kernel/tests/console_capture.h"
#include <asm/cpu_entry_area.h>
#include <asm/cpu_init.h>
#include <asm/desc.h>
#include <asm/extable.h>
#include <asm/idtentry.h>
#include <asm/irqflags.h>
#include <asm/percpu_stubs.h>
#include <asm/special_insns.h>
#include <asm/stacktrace.h>
#include <asm/traps.h>
#include <orvex/bug.h>
#include <orvex/extable.h>
#include <orvex/notifier.h>
#include <orvex/panic.h>
#include <orvex/sched.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

KTEST_SUITE(traps, KTEST_EARLY);

namespace {

constexpr unsigned long TF = 1UL << 8;

// Where the interrupted code resumes once the probe has seen the event.
unsigned long resume_ip;

struct seen_event {
	int count;
	unsigned long val;
	int trapnr;
	long err;
	int signr;
	char str[96];
	unsigned long regs;
	unsigned long dr6;
};
seen_event seen;
bool probe_armed;

int trap_probe(struct notifier_block *, unsigned long val, void *data)
{
	auto *args = static_cast<struct die_args *>(data);

	if (!probe_armed || val == DIE_OOPS)
		return NOTIFY_DONE;
	seen.count++;
	seen.val = val;
	seen.trapnr = args->trapnr;
	seen.err = args->err;
	seen.signr = args->signr;
	seen.regs = (unsigned long)args->regs;
	strscpy(seen.str, args->str ? args->str : "", sizeof(seen.str));
	if (val == DIE_DEBUG) {
		seen.dr6 = *(unsigned long *)args->err;
		args->regs->flags &= ~TF;
	} else {
		args->regs->ip = resume_ip;
	}
	return NOTIFY_STOP;
}

struct notifier_block probe_nb = { trap_probe, nullptr, 0 };

// Each trigger records the address after its faulting instruction, then faults.
noinline void trigger_divide_error()
{
	asm volatile("leaq 2f(%%rip), %%r11\n\t"
		     "movq %%r11, %[r]\n\t"
		     "xorl %%ecx, %%ecx\n\t"
		     "movl $1, %%eax\n\t"
		     "xorl %%edx, %%edx\n\t"
		     "divl %%ecx\n"
		     "2:"
		     : [r] "=m"(resume_ip)
		     :
		     : "rax", "rcx", "rdx", "r11", "memory");
}

noinline void trigger_int3()
{
	asm volatile("leaq 2f(%%rip), %%r11\n\tmovq %%r11, %[r]\n\tint3\n2:"
		     : [r] "=m"(resume_ip)::"r11", "memory");
}

noinline void trigger_invalid_opcode()
{
	asm volatile("leaq 2f(%%rip), %%r11\n\tmovq %%r11, %[r]\n\tud2\n2:"
		     : [r] "=m"(resume_ip)::"r11", "memory");
}

noinline void trigger_gp_noncanonical()
{
	asm volatile("leaq 2f(%%rip), %%r11\n\tmovq %%r11, %[r]\n\tmovq (%[a]), %%rax\n2:"
		     : [r] "=m"(resume_ip)
		     : [a] "r"(0x8000000000000000UL)
		     : "rax", "r11", "memory");
}

// Selector 0x1000 lies beyond the GDT: the fault's error code is the selector.
noinline void trigger_gp_selector()
{
	asm volatile("leaq 2f(%%rip), %%r11\n\tmovq %%r11, %[r]\n\tmovw %w[s], %%fs\n2:"
		     : [r] "=m"(resume_ip)
		     : [s] "r"(0x1000)
		     : "r11", "memory");
}

noinline void trigger_overflow()
{
	asm volatile("leaq 2f(%%rip), %%r11\n\tmovq %%r11, %[r]\n\tint $4\n2:"
		     : [r] "=m"(resume_ip)::"r11", "memory");
}

noinline void trigger_bounds()
{
	asm volatile("leaq 2f(%%rip), %%r11\n\tmovq %%r11, %[r]\n\tint $5\n2:"
		     : [r] "=m"(resume_ip)::"r11", "memory");
}

// The trap flag set by popf fires after the next instruction.
noinline void trigger_single_step()
{
	asm volatile("pushfq\n\torq $0x100, (%%rsp)\n\tpopfq\n\tnop" ::: "memory", "cc");
}

bool on_task_stack(unsigned long p)
{
	unsigned long base = (unsigned long)get_current()->stack;
	return p >= base && p < base + THREAD_SIZE;
}

bool on_estack(unsigned long p, enum exception_stack_ordering which)
{
	unsigned long top = cea_estack_top(0, which);
	return p >= top - EXCEPTION_STKSZ && p < top;
}

struct trap_case {
	const char *name;
	void (*trigger)();
	unsigned long val;
	int trapnr;
	long err;
	int signr;
	const char *str;
	int stack; // -1: the task stack, else the exception stack it runs on
};

const trap_case trap_cases[] = {
	{ "divide_error", trigger_divide_error, DIE_TRAP, 0, 0, 8, "divide error", -1 },
	{ "int3", trigger_int3, DIE_INT3, 3, 0, 5, "int3", -1 },
	{ "overflow", trigger_overflow, DIE_TRAP, 4, 0, 11, "overflow", -1 },
	{ "bounds", trigger_bounds, DIE_TRAP, 5, 0, 11, "bounds", -1 },
	{ "invalid_opcode", trigger_invalid_opcode, DIE_TRAP, 6, 0, 4, "invalid opcode", -1 },
	{ "gp_noncanonical", trigger_gp_noncanonical, DIE_GPF, 13, 0, 11,
	  "general protection fault", -1 },
	{ "gp_selector", trigger_gp_selector, DIE_GPF, 13, 0x1000, 11,
	  "general protection fault", -1 },
	{ "single_step", trigger_single_step, DIE_DEBUG, 0, -1, 5, "debug", ESTACK_DB },
};

} // namespace

KTEST(traps, each_trap_reaches_its_handler)
{
	KTEST_ASSERT_EQ(t, register_die_notifier(&probe_nb), 0);
	for (const trap_case &c : trap_cases) {
		seen = {};
		probe_armed = true;
		c.trigger();
		probe_armed = false;

		if (seen.count != 1) {
			ktest_fail(t, __FILE__, __LINE__, "%s: %d die events", c.name, seen.count);
			continue;
		}
		KTEST_EXPECT_EQ(t, seen.val, c.val);
		KTEST_EXPECT_EQ(t, seen.trapnr, c.trapnr);
		KTEST_EXPECT_EQ(t, seen.signr, c.signr);
		KTEST_EXPECT_STREQ(t, seen.str, c.str);
		if (c.val == DIE_DEBUG)
			KTEST_EXPECT_TRUE(t, seen.dr6 & DR_STEP);
		else
			KTEST_EXPECT_EQ(t, seen.err, c.err);
		if (c.stack < 0)
			KTEST_EXPECT_TRUE(t, on_task_stack(seen.regs));
		else
			KTEST_EXPECT_TRUE(t, on_estack(seen.regs, (enum exception_stack_ordering)c.stack));
		if (t->failed) {
			ktest_fail(t, __FILE__, __LINE__, "in case %s", c.name);
			break;
		}
	}
	// The trap flag is off again and the interrupt flag untouched.
	KTEST_EXPECT_FALSE(t, native_save_fl() & TF);
	unregister_die_notifier(&probe_nb);
}

// A kernel single step inside the 32-bit fast system-call entry was set up by user space
// before the call: it is dropped, not offered to the die chain. Elsewhere it is offered.
KTEST(traps, kernel_step_in_sysenter_entry_dropped)
{
	const struct {
		unsigned long ip;
		int events;
	} cases[] = {
		{ (unsigned long)entry_SYSENTER_compat, 0 },
		{ (unsigned long)trigger_single_step, 1 },
	};
	KTEST_ASSERT_EQ(t, register_die_notifier(&probe_nb), 0);
	for (const auto &c : cases) {
		struct pt_regs regs = {};
		regs.ip = c.ip;
		regs.cs = __KERNEL_CS;
		regs.flags = TF | 0x2;
		seen = {};
		probe_armed = true;
		exc_debug_kernel(&regs, DR_STEP);
		probe_armed = false;
		KTEST_EXPECT_EQ(t, seen.count, c.events);
		// The probe stops the step it sees; a dropped one keeps the trap flag.
		KTEST_EXPECT_EQ(t, !!(regs.flags & TF), c.events == 0);
	}
	unregister_die_notifier(&probe_nb);
}

// Faulting accesses with exception-table entries continue at their fix-up: the fault-number
// kind leaves the vector in AX, the register kind its immediate in the named register.
KTEST(traps, faulting_access_continues_at_fixup)
{
	unsigned long ax = 0;
	asm volatile("1: movq (%[a]), %%rax\n2:\n" _ASM_EXTABLE_TYPE(1b, 2b, EX_TYPE_FAULT)
		     : "=a"(ax)
		     : [a] "r"(0xdead000000000000UL), "0"(0UL)
		     : "memory");
	KTEST_EXPECT_EQ(t, ax, (unsigned long)X86_TRAP_GP);

	// A guard page of the entry area is never mapped.
	unsigned long guard = (unsigned long)get_cpu_entry_area(0)->estacks.DF_stack_guard;
	ax = 0;
	asm volatile("1: movq (%[a]), %%rax\n2:\n" _ASM_EXTABLE_TYPE(1b, 2b, EX_TYPE_FAULT)
		     : "=a"(ax)
		     : [a] "r"(guard), "0"(0UL)
		     : "memory");
	KTEST_EXPECT_EQ(t, ax, (unsigned long)X86_TRAP_PF);

	// A NULL read whose entry puts -EFAULT in the named register. It is a read of user
	// space, so it is made as the user-access routines make theirs: with AC set, which
	// lets it past SMAP to the fix-up.
	long err = 0;
	unsigned long v = 1;
	asm volatile("pushfq\n\torq $0x40000, (%%rsp)\n\tpopfq\n"
		     "1: movq (%[a]), %[v]\n2:\n"
		     "pushfq\n\tandq $~0x40000, (%%rsp)\n\tpopfq\n"
		     _ASM_EXTABLE_TYPE(1b, 2b, EX_TYPE_EFAULT_REG(EX_REG_DX))
		     : "+d"(err), [v] "+&r"(v)
		     : [a] "r"(0UL)
		     : "memory", "cc");
	KTEST_EXPECT_EQ(t, err, -14L);
	KTEST_EXPECT_EQ(t, v, 1UL);
}

namespace {

// Warning and BUG sites; the line of each is known so that its record can be found.
constexpr unsigned int WARN_ON_LINE = __LINE__ + 1;
noinline bool warn_on_site(bool c) { return WARN_ON(c); }
constexpr unsigned int WARN_ON_ONCE_LINE = __LINE__ + 1;
noinline bool warn_on_once_site(bool c) { return WARN_ON_ONCE(c); }
constexpr unsigned int WARN_MSG_LINE = __LINE__ + 1;
noinline bool warn_msg_site(bool c) { return WARN(c, "traps test warning %d\n", 42); }
constexpr unsigned int WARN_ONCE_LINE = __LINE__ + 1;
noinline bool warn_once_site(bool c) { return WARN_ONCE(c, "traps test once\n"); }
constexpr unsigned int BUG_LINE = __LINE__ + 1;
[[maybe_unused]] __used noinline void bug_site() { BUG(); }

struct bug_entry *find_site(unsigned int line)
{
	for (struct bug_entry *b = __start___bug_table; b < __stop___bug_table; b++) {
		const char *file;
		unsigned int l;
		bug_get_file_line(b, &file, &l);
		if (l == line && !strcmp(file, __FILE__))
			return b;
	}
	return nullptr;
}

} // namespace

namespace {

console_capture cap;

// Like capture_start, but the console asks to be enabled itself: once the command line has
// chosen the consoles (as in the test machine), an unnamed console is only taken that way.
inline void capture_begin(console_capture *c)
{
	c->len = 0;
	c->overflow = false;
	c->buf[0] = '\0';
	active_capture = c;
	capture_console.flags = CON_ENABLED;
	capture_console.index = -1;
	register_console(&capture_console);
}

const char CUT_HERE[] = "------------[ cut here ]------------";

// The report's header line names this file and the site's line.
bool has_warning_header(unsigned int line)
{
	char want[160];
	snprintf(want, sizeof(want), "WARNING: CPU: 0 PID: 0 at %s:%u ", __FILE__, line);
	return capture_has(&cap, want);
}

} // namespace

KTEST(traps, bug_records)
{
	const struct {
		unsigned int line;
		u16 flags;
	} sites[] = {
		{ WARN_ON_LINE, 0x0901 }, { WARN_MSG_LINE, 0x0909 }, { BUG_LINE, 0x0000 },
	};
	for (const auto &s : sites) {
		struct bug_entry *b = find_site(s.line);
		KTEST_ASSERT_TRUE(t, b != nullptr);
		KTEST_EXPECT_EQ(t, b->flags, s.flags);
		KTEST_EXPECT_TRUE(t, is_valid_bugaddr(bug_addr(b)));
		KTEST_EXPECT_EQ(t, find_bug(bug_addr(b)), b);
	}
	// The once-only record, before or after it fired.
	struct bug_entry *once = find_site(WARN_ON_ONCE_LINE);
	KTEST_ASSERT_TRUE(t, once != nullptr);
	KTEST_EXPECT_EQ(t, once->flags & ~BUGFLAG_DONE, 0x0903);

	// A BUG site is reported as fatal; a UD2 without a record and other bytes are not bug
	// sites at all.
	capture_begin(&cap);
	enum bug_trap_type bug = report_bug(bug_addr(find_site(BUG_LINE)), nullptr);
	capture_stop();
	KTEST_EXPECT_EQ(t, bug, BUG_TRAP_TYPE_BUG);
	char want[160];
	snprintf(want, sizeof(want), "kernel BUG at %s:%u!\n", __FILE__, BUG_LINE);
	KTEST_EXPECT_TRUE(t, capture_has(&cap, want));
	static const u8 stray_ud2[] = { 0x0f, 0x0b };
	KTEST_EXPECT_EQ(t, report_bug((unsigned long)stray_ud2, nullptr), BUG_TRAP_TYPE_NONE);
	KTEST_EXPECT_EQ(t, report_bug((unsigned long)&warn_on_site, nullptr), BUG_TRAP_TYPE_NONE);
}


KTEST(traps, warn_on_continues_and_taints)
{
	int before = warn_count;

	capture_begin(&cap);
	bool quiet = warn_on_site(false);
	capture_stop();
	KTEST_EXPECT_FALSE(t, quiet);
	KTEST_EXPECT_EQ(t, warn_count, before);
	KTEST_EXPECT_FALSE(t, capture_has(&cap, "WARNING:"));

	capture_begin(&cap);
	bool fired = warn_on_site(true);
	capture_stop();
	KTEST_EXPECT_TRUE(t, fired);
	KTEST_EXPECT_EQ(t, warn_count, before + 1);
	KTEST_EXPECT_TRUE(t, test_taint(TAINT_WARN));
	KTEST_EXPECT_EQ(t, capture_count(&cap, CUT_HERE), 1);
	KTEST_EXPECT_TRUE(t, has_warning_header(WARN_ON_LINE));

	// A site with its own message: the "cut here" line comes once, before the message.
	capture_begin(&cap);
	fired = warn_msg_site(true);
	capture_stop();
	KTEST_EXPECT_TRUE(t, fired);
	KTEST_EXPECT_EQ(t, warn_count, before + 2);
	KTEST_EXPECT_EQ(t, capture_count(&cap, CUT_HERE), 1);
	const char *cut = strstr(cap.buf, CUT_HERE);
	const char *msg = strstr(cap.buf, "traps test warning 42");
	KTEST_EXPECT_TRUE(t, cut && msg && cut < msg);
	KTEST_EXPECT_TRUE(t, has_warning_header(WARN_MSG_LINE));
}

KTEST(traps, once_only_warning_fires_once)
{
	int before = warn_count;

	KTEST_EXPECT_TRUE(t, warn_on_once_site(true));
	// The second time nothing is printed and nothing counted.
	capture_begin(&cap);
	bool again = warn_on_once_site(true);
	capture_stop();
	KTEST_EXPECT_TRUE(t, again);
	KTEST_EXPECT_EQ(t, capture_count(&cap, CUT_HERE), 0);
	KTEST_EXPECT_FALSE(t, capture_has(&cap, "WARNING:"));
	KTEST_EXPECT_EQ(t, warn_count, before + 1);
	KTEST_EXPECT_TRUE(t, find_site(WARN_ON_ONCE_LINE)->flags & BUGFLAG_DONE);

	// Cleared once-flags let it fire once more.
	generic_bug_clear_once();
	KTEST_EXPECT_TRUE(t, warn_on_once_site(true));
	KTEST_EXPECT_TRUE(t, warn_on_once_site(true));
	KTEST_EXPECT_EQ(t, warn_count, before + 2);

	// A once-only message keeps its flag in the image's once-flag area.
	KTEST_EXPECT_TRUE(t, warn_once_site(true));
	KTEST_EXPECT_TRUE(t, warn_once_site(true));
	KTEST_EXPECT_FALSE(t, warn_once_site(false));
	KTEST_EXPECT_EQ(t, warn_count, before + 3);
	KTEST_EXPECT_TRUE(t, find_site(WARN_ONCE_LINE) != nullptr);
}

KTEST(traps, decode_bug_forms)
{
	static const struct {
		u8 bytes[10];
		int type;
		int len;
		s32 imm;
	} cases[] = {
		{ { 0x0f, 0x0b }, BUG_UD2, 2, 0 },
		{ { 0x67, 0x0f, 0x0b }, BUG_UD2, 3, 0 },
		// UD1 with ModRM reg 0: mod 1 (8-bit displacement, sign-extended)
		{ { 0x0f, 0xb9, 0x40, 0xf0 }, BUG_UD1_UBSAN, 4, -16 },
		// mod 2: 32-bit displacement; reg 1
		{ { 0x0f, 0xb9, 0x88, 0x78, 0x56, 0x34, 0x12 }, BUG_UD1, 7, 0x12345678 },
		// mod 0, rm 5: RIP-relative, 4 displacement bytes counted but no immediate
		{ { 0x0f, 0xb9, 0x05, 1, 2, 3, 4 }, BUG_UD1_UBSAN, 7, 0 },
		// mod 3: registers only
		{ { 0x0f, 0xb9, 0xc8 }, BUG_UD1, 3, 0 },
		// mod 1, rm 4: a SIB byte before the displacement
		{ { 0x0f, 0xb9, 0x44, 0x24, 0x08 }, BUG_UD1_UBSAN, 5, 8 },
		{ { 0x90 }, BUG_NONE, -1, 0 },
		{ { 0x0f, 0x0a }, BUG_NONE, -1, 0 },
	};
	for (const auto &c : cases) {
		s32 imm = 0x55;
		int len = -1;
		KTEST_EXPECT_EQ(t, decode_bug((unsigned long)c.bytes, &imm, &len), c.type);
		KTEST_EXPECT_EQ(t, len, c.len);
		if (c.type == BUG_UD1 || c.type == BUG_UD1_UBSAN)
			KTEST_EXPECT_EQ(t, imm, c.imm);
	}
	s32 imm;
	int len;
	KTEST_EXPECT_EQ(t, decode_bug(0x1000, &imm, &len), BUG_NONE);
	KTEST_EXPECT_FALSE(t, is_valid_bugaddr(0x1000));
	// An unmapped kernel address is read without faulting.
	unsigned long guard = (unsigned long)get_cpu_entry_area(0)->estacks.NMI_stack_guard;
	KTEST_EXPECT_EQ(t, decode_bug(guard, &imm, &len), BUG_NONE);
	KTEST_EXPECT_FALSE(t, is_valid_bugaddr(guard));
}

// Fix-up kinds applied to a frame: sites whose "instruction" never runs, each with its
// own fix-up label.
#define EX_SITE(n, type)                                                            \
	"ex_site_" #n ": nop\n"                                                     \
	"ex_fix_" #n ": nop\n" _ASM_EXTABLE_TYPE(ex_site_##n, ex_fix_##n, type)

asm(".pushsection .text, \"ax\"\n" EX_SITE(default_clear, EX_TYPE_DEFAULT | EX_FLAG_CLEAR_AX_DX)
	    EX_SITE(default, EX_TYPE_DEFAULT) EX_SITE(fault, EX_TYPE_FAULT)
		EX_SITE(efault_ax, EX_TYPE_EFAULT_REG(EX_REG_AX))
		    EX_SITE(zero_si, EX_TYPE_ZERO_REG(EX_REG_SI))
			EX_SITE(neg_r15, EX_TYPE_NEG_REG(EX_REG_R15))
			    EX_SITE(pop_zero_bx, EX_TYPE_POP_ZERO(EX_REG_BX))
				EX_SITE(rdmsr_safe_di, EX_TYPE_RDMSR_SAFE | EX_DATA_REG(EX_REG_DI))
				    EX_SITE(wrmsr_safe_si, EX_TYPE_WRMSR_SAFE | EX_DATA_REG(EX_REG_SI))
					EX_SITE(ucopy_dx, EX_TYPE_UCOPY_LEN | EX_DATA_REG(EX_REG_DX) | EX_DATA_IMM(8))
					    EX_SITE(sgx, EX_TYPE_FAULT_SGX)
						EX_SITE(uaccess, EX_TYPE_UACCESS)
							EX_SITE(clear_fs, EX_TYPE_CLEAR_FS)
	    // A word load through %rsi into %rdx, as the zero-padding fix-up expects.
	    "ex_site_zeropad: movq 0(%rsi), %rdx\n"
	    "ex_fix_zeropad: nop\n" _ASM_EXTABLE_TYPE(ex_site_zeropad, ex_fix_zeropad, EX_TYPE_ZEROPAD)
	    ".popsection\n");

#define EX_DECL(n) extern "C" char ex_site_##n[], ex_fix_##n[]
EX_DECL(default_clear);
EX_DECL(default);
EX_DECL(fault);
EX_DECL(efault_ax);
EX_DECL(zero_si);
EX_DECL(neg_r15);
EX_DECL(pop_zero_bx);
EX_DECL(rdmsr_safe_di);
EX_DECL(wrmsr_safe_si);
EX_DECL(ucopy_dx);
EX_DECL(sgx);
EX_DECL(uaccess);
EX_DECL(zeropad);
EX_DECL(clear_fs);

namespace {

struct pt_regs pattern_regs()
{
	struct pt_regs r;
	unsigned long *w = (unsigned long *)&r;
	for (size_t i = 0; i < sizeof(r) / sizeof(*w); i++)
		w[i] = 0x1111111111111111UL * (i % 15 + 1);
	return r;
}

} // namespace

// A faulting FS load is repaired with the null selector (through the user data selector
// first on processors that keep the old base otherwise), registers untouched.
KTEST(traps, clear_fs_fixup_loads_the_null_selector)
{
	const struct pt_regs p = pattern_regs();
	struct pt_regs r = p;
	unsigned short fs;

	r.ip = (unsigned long)ex_site_clear_fs;
	asm volatile("movl %0, %%fs" ::"r"(0x2b));
	KTEST_EXPECT_EQ(t, ex_get_fixup_type(r.ip), EX_TYPE_CLEAR_FS);
	KTEST_EXPECT_EQ(t, fixup_exception(&r, X86_TRAP_GP, 0, 0), 1);
	asm volatile("movw %%fs, %0" : "=r"(fs));
	KTEST_EXPECT_EQ(t, fs, 0);
	KTEST_EXPECT_EQ(t, r.ip, (unsigned long)ex_fix_clear_fs);
	KTEST_EXPECT_EQ(t, r.ax, p.ax);
	KTEST_EXPECT_EQ(t, r.sp, p.sp);
}

KTEST(traps, fixup_kinds)
{
	const struct pt_regs p = pattern_regs();
	struct ex_case {
		const char *name;
		char *site, *fix;
		int type;
		unsigned long ax, dx, cx, si, di, bx, r15, sp;
	} cases[] = {
		{ "default_clear", ex_site_default_clear, ex_fix_default_clear, EX_TYPE_DEFAULT, 0, 0, p.cx, p.si, p.di, p.bx, p.r15, p.sp },
		{ "default", ex_site_default, ex_fix_default, EX_TYPE_DEFAULT, p.ax, p.dx, p.cx, p.si, p.di, p.bx, p.r15, p.sp },
		{ "fault", ex_site_fault, ex_fix_fault, EX_TYPE_FAULT, 13, p.dx, p.cx, p.si, p.di, p.bx, p.r15, p.sp },
		{ "efault_ax", ex_site_efault_ax, ex_fix_efault_ax, EX_TYPE_IMM_REG, 0xfffffffffffffff2UL, p.dx, p.cx, p.si, p.di, p.bx, p.r15, p.sp },
		{ "zero_si", ex_site_zero_si, ex_fix_zero_si, EX_TYPE_IMM_REG, p.ax, p.dx, p.cx, 0, p.di, p.bx, p.r15, p.sp },
		{ "neg_r15", ex_site_neg_r15, ex_fix_neg_r15, EX_TYPE_IMM_REG, p.ax, p.dx, p.cx, p.si, p.di, p.bx, ~0UL, p.sp },
		{ "pop_zero_bx", ex_site_pop_zero_bx, ex_fix_pop_zero_bx, EX_TYPE_POP_REG, p.ax, p.dx, p.cx, p.si, p.di, 0, p.r15, p.sp + 8 },
		{ "rdmsr_safe_di", ex_site_rdmsr_safe_di, ex_fix_rdmsr_safe_di, EX_TYPE_RDMSR_SAFE, 0, 0, p.cx, p.si, (unsigned long)-5L, p.bx, p.r15, p.sp },
		{ "wrmsr_safe_si", ex_site_wrmsr_safe_si, ex_fix_wrmsr_safe_si, EX_TYPE_WRMSR_SAFE, p.ax, p.dx, p.cx, (unsigned long)-5L, p.di, p.bx, p.r15, p.sp },
		{ "ucopy_dx", ex_site_ucopy_dx, ex_fix_ucopy_dx, EX_TYPE_UCOPY_LEN, p.ax, p.dx, 8 * p.cx + p.dx, p.si, p.di, p.bx, p.r15, p.sp },
		{ "sgx", ex_site_sgx, ex_fix_sgx, EX_TYPE_FAULT_SGX, 13 | 0x40000000UL, p.dx, p.cx, p.si, p.di, p.bx, p.r15, p.sp },
		{ "uaccess", ex_site_uaccess, ex_fix_uaccess, EX_TYPE_UACCESS, p.ax, p.dx, p.cx, p.si, p.di, p.bx, p.r15, p.sp },
	};
	for (const ex_case &c : cases) {
		struct pt_regs r = p;
		r.ip = (unsigned long)c.site;
		KTEST_EXPECT_EQ(t, ex_get_fixup_type(r.ip), c.type);
		// A user access at the last user page is not a non-canonical one.
		KTEST_EXPECT_EQ(t, fixup_exception(&r, X86_TRAP_GP, 0, 0x7ffffffff800UL), 1);
		KTEST_EXPECT_EQ(t, r.ip, (unsigned long)c.fix);
		KTEST_EXPECT_EQ(t, r.ax, c.ax);
		KTEST_EXPECT_EQ(t, r.dx, c.dx);
		KTEST_EXPECT_EQ(t, r.cx, c.cx);
		KTEST_EXPECT_EQ(t, r.si, c.si);
		KTEST_EXPECT_EQ(t, r.di, c.di);
		KTEST_EXPECT_EQ(t, r.bx, c.bx);
		KTEST_EXPECT_EQ(t, r.r15, c.r15);
		KTEST_EXPECT_EQ(t, r.sp, c.sp);
		if (t->failed) {
			ktest_fail(t, __FILE__, __LINE__, "in case %s", c.name);
			return;
		}
	}

	// The zero-padding load is redone from its aligned word: an 8-byte load at an address
	// ending in 5, whose fault lies at the next word, keeps the three bytes low, zeros above.
	static unsigned long words[2] __attribute__((aligned(8))) = { 0x8877665544332211UL, 0 };
	struct pt_regs r = p;
	r.cs = 0x10; // a kernel frame: the operand is evaluated in 64-bit kernel mode
	r.ip = (unsigned long)ex_site_zeropad;
	r.si = (unsigned long)words + 5;
	KTEST_EXPECT_EQ(t, fixup_exception(&r, X86_TRAP_PF, 0, (unsigned long)&words[1]), 1);
	KTEST_EXPECT_EQ(t, r.ip, (unsigned long)ex_fix_zeropad);
	KTEST_EXPECT_EQ(t, r.dx, 0x887766UL);
	// Declined: a fault anywhere but the next word, and an address without an entry.
	r = p;
	r.cs = 0x10;
	r.ip = (unsigned long)ex_site_zeropad;
	r.si = (unsigned long)words + 5;
	KTEST_EXPECT_EQ(t, fixup_exception(&r, X86_TRAP_PF, 0, (unsigned long)words + 4096), 0);
	KTEST_EXPECT_EQ(t, r.ip, (unsigned long)ex_site_zeropad);
	r.ip = (unsigned long)ex_fix_zeropad;
	KTEST_EXPECT_EQ(t, fixup_exception(&r, X86_TRAP_PF, 0, 0), 0);
	KTEST_EXPECT_EQ(t, ex_get_fixup_type(r.ip), EX_TYPE_NONE);
}

KTEST(traps, exception_table_sorted_and_searchable)
{
	// Sorted by the build: the boot had nothing to sort.
	KTEST_EXPECT_EQ(t, main_extable_sort_needed, 0);
	for (const struct exception_table_entry *e = __start___ex_table + 1; e < __stop___ex_table; e++)
		KTEST_ASSERT_TRUE(t, ex_insn_addr(e - 1) < ex_insn_addr(e));
	for (const struct exception_table_entry *e = __start___ex_table; e < __stop___ex_table; e++)
		KTEST_ASSERT_EQ(t, search_exception_tables(ex_insn_addr(e)), e);
	KTEST_EXPECT_TRUE(t, search_exception_tables((unsigned long)ex_fix_default) == nullptr);
}

KTEST(traps, kernel_text_predicates)
{
	KTEST_EXPECT_TRUE(t, core_kernel_text((unsigned long)_stext));
	KTEST_EXPECT_TRUE(t, core_kernel_text((unsigned long)&exc_general_protection));
	KTEST_EXPECT_FALSE(t, core_kernel_text((unsigned long)_etext));
	KTEST_EXPECT_FALSE(t, core_kernel_text((unsigned long)&resume_ip));
	// Init text counts while booting.
	KTEST_EXPECT_TRUE(t, core_kernel_text((unsigned long)&trap_init));
	KTEST_EXPECT_TRUE(t, __kernel_text_address((unsigned long)&trap_init));
	KTEST_EXPECT_TRUE(t, func_ptr_is_kernel_text((void *)&exc_int3));
	KTEST_EXPECT_FALSE(t, kernel_text_address(0x1000));
}

// The frame of a user-mode exception that arrived on another stack moves to the top of
// the task stack; a repaired faulting IRET describes user mode, below the TSS's stack.
KTEST(traps, frame_moves)
{
	struct pt_regs fake = pattern_regs();
	fake.cs = 0x33;
	struct pt_regs *top = (struct pt_regs *)gs_read(pcpu_hot.top_of_stack) - 1;
	// The slot is the task's user frame, which stack traces print: put it back afterwards.
	struct pt_regs saved_top = *top;
	KTEST_EXPECT_EQ(t, (unsigned long)top + sizeof(*top),
			(unsigned long)get_current()->stack + THREAD_SIZE);
	struct pt_regs *moved = sync_regs(&fake);
	KTEST_EXPECT_EQ(t, moved, top);
	KTEST_EXPECT_MEMEQ(t, moved, &fake, sizeof(fake));
	KTEST_EXPECT_EQ(t, sync_regs(moved), moved);
	*top = saved_top;

	unsigned long user_frame[5] = { 0x401000, 0x33, 0x202, 0x7ffe0000, 0x2b };
	struct pt_regs bad = pattern_regs();
	bad.cs = 0x10;
	bad.sp = (unsigned long)user_frame;
	struct pt_regs *fixed = fixup_bad_iret(&bad);
	KTEST_EXPECT_EQ(t, (unsigned long)(fixed + 1), (unsigned long)(&get_cpu_entry_area(0)->entry_stack_page + 1));
	KTEST_EXPECT_MEMEQ(t, &fixed->ip, user_frame, sizeof(user_frame));
	KTEST_EXPECT_MEMEQ(t, fixed, &bad, __builtin_offsetof(struct pt_regs, ip));
}

// A fault on loading a bad GS selector leaves GS = 0 and the kernel GS base active.
KTEST(traps, bad_gs_selector)
{
	u64 base = native_read_msr(0xc0000101);
	asm_load_gs_index(0x1000);
	unsigned short gs;
	asm volatile("movw %%gs, %0" : "=r"(gs));
	KTEST_EXPECT_EQ(t, gs, 0);
	KTEST_EXPECT_EQ(t, native_read_msr(0xc0000101), base);
	KTEST_EXPECT_EQ(t, gs_read(pcpu_hot.top_of_stack), (unsigned long)get_current()->stack + THREAD_SIZE);
}
