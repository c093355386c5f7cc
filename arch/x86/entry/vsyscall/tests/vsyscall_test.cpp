// The legacy system-call page, in whatever mode the boot chose ("vsyscall="): a call to an
// entry from real user mode is emulated as the system call and a return; calls off the
// entries, data reads (except in the emulate mode) and every use with vsyscall=none end in
// SIGSEGV with their log lines, taken through the user-fault handler by a small process.
#include "testing/ktest/ktest.h"
#include "arch/x86/entry/tests/user_mode_fixture.h"
#include "kernel/time/tests/timer_proc.h"
#include "lib/tests/log_watch.h"
#include <asm/fault.h>
#include <asm/mmu_context.h>
#include <asm/pgtable_64_types.h>
#include <asm/traps.h>
#include <asm/vsyscall.h>
#include <orvex/errno.h>
#include <orvex/ktime.h>
#include <orvex/printk.h>
#include <orvex/string.h>

KTEST_SUITE(vsyscall, KTEST_LATE);

extern "C" const u8 __vsyscall_page[];

namespace {

constexpr unsigned long CODE = 0x10000000UL;
constexpr unsigned long DATA = 0x10001000UL;
constexpr unsigned long STACK_TOP = 0x10004000UL;

const char MSG_MISALIGNED[] =
	"misaligned vsyscall (exploit attempt or buggy program) -- look up the vsyscall kernel parameter if you need a workaround";
const char MSG_READ[] =
	"vsyscall read attempt denied -- look up the vsyscall kernel parameter if you need a workaround";
const char MSG_NONE[] = "vsyscall attempted with vsyscall=none";

// time(NULL) through the page, then gettimeofday(DATA, NULL), then, when the byte at
// DATA + 0x100 is set, a read of the page's first word; int3 with the results in rbx, r12
// and r13.
constexpr unsigned char call_prog[] = {
	0x31, 0xff,						    // xor %edi, %edi
	0x48, 0xb8, 0x00, 0x04, 0x60, 0xff, 0xff, 0xff, 0xff, 0xff, // movabs $0xffffffffff600400, %rax
	0xff, 0xd0,						    // call *%rax
	0x48, 0x89, 0xc3,					    // mov %rax, %rbx
	0xbf, 0x00, 0x10, 0x00, 0x10,				    // mov $DATA, %edi
	0x31, 0xf6,						    // xor %esi, %esi
	0x48, 0xb8, 0x00, 0x00, 0x60, 0xff, 0xff, 0xff, 0xff, 0xff, // movabs $0xffffffffff600000, %rax
	0xff, 0xd0,						    // call *%rax
	0x49, 0x89, 0xc4,					    // mov %rax, %r12
	0x80, 0x3c, 0x25, 0x00, 0x11, 0x00, 0x10, 0x00,		    // cmpb $0, DATA + 0x100
	0x74, 0x0d,						    // jz 1f
	0x48, 0xb8, 0x00, 0x00, 0x60, 0xff, 0xff, 0xff, 0xff, 0xff, // movabs $0xffffffffff600000, %rax
	0x4c, 0x8b, 0x28,					    // mov (%rax), %r13
	0xcc,							    // 1: int3
};

struct call_run {
	test_mm tm;
	user_run run;
	bool ran = false;
};

void enter_mm(user_run *r)
{
	user_run_take_mm(((call_run *)r->arg)->tm.mm);
}

// Runs the program in the test task; read_page asks for the read of the page.
bool run_prog(call_run &c, bool read_page)
{
	if (!c.tm.create())
		return false;
	if (!c.tm.add(CODE, 1, VM_READ | VM_MAYREAD | VM_EXEC | VM_MAYEXEC | VM_WRITE | VM_MAYWRITE) ||
	    !c.tm.add(DATA, 1, VM_ANON_RW) || !c.tm.add(STACK_TOP - 2 * PAGE_SIZE, 2, VM_ANON_RW))
		return false;
	if (c.tm.fault(CODE, FAULT_FLAG_WRITE) || c.tm.fault(DATA, FAULT_FLAG_WRITE) ||
	    c.tm.fault(STACK_TOP - PAGE_SIZE, FAULT_FLAG_WRITE))
		return false;
	memcpy(c.tm.data(CODE), call_prog, sizeof(call_prog));
	c.tm.data(DATA)[0x100] = read_page;
	c.run.kernel_part = enter_mm;
	c.run.arg = &c;
	c.run.ip = CODE;
	c.run.sp = STACK_TOP;
	c.run.tgid = 4444;
	c.ran = c.run.go();
	user_run_leave_mm(c.tm.mm);
	c.run.destroy();
	return c.ran;
}

} // namespace

// With vsyscall=none every use faults: the misuse case covers that mode.
KTEST(vsyscall, calls_from_user_mode)
{
	if (vsyscall_mode == NONE) {
		pr_info("vsyscall: none: no call to run\n");
		return;
	}
	static call_run c;
	c = call_run();
	s64 before = ktime_get_real_seconds();
	bool ran = run_prog(c, false);
	KTEST_EXPECT_TRUE(t, ran);
	if (ran) {
		// time(): the seconds in RAX; the return popped the stack.
		KTEST_EXPECT_GE(t, (s64)c.run.at_int3.bx, before);
		KTEST_EXPECT_LE(t, (s64)c.run.at_int3.bx, ktime_get_real_seconds());
		KTEST_EXPECT_EQ(t, c.run.at_int3.sp, STACK_TOP);
		KTEST_EXPECT_EQ(t, c.run.at_int3.ip, CODE + sizeof(call_prog));
		// gettimeofday(): 0 and the time stored.
		KTEST_EXPECT_EQ(t, c.run.at_int3.r12, 0UL);
		const s64 *tv = (const s64 *)c.tm.data(DATA);
		KTEST_EXPECT_GE(t, tv[0], before);
		KTEST_EXPECT_LT(t, tv[1], (s64)USEC_PER_SEC);
	}
	c.tm.destroy();
}

// Only the emulate mode maps the page readable.
KTEST(vsyscall, emulate_mode_reads_the_page)
{
	if (vsyscall_mode != EMULATE) {
		pr_info("vsyscall: the page is not readable in this mode\n");
		return;
	}
	static call_run c;
	c = call_run();
	bool ran = run_prog(c, true);
	KTEST_EXPECT_TRUE(t, ran);
	if (ran) {
		u64 first;
		memcpy(&first, __vsyscall_page, 8);
		KTEST_EXPECT_EQ(t, c.run.at_int3.r13, first);
		KTEST_EXPECT_EQ(t, c.run.at_int3.r12, 0UL);
	}
	c.tm.destroy();
}

namespace {

struct fault_row {
	unsigned long ip, address, error_code;
	bool emulated;	     // emulate_vsyscall took it
	const char *message; // logged, or null
};

void misuse_body(timer_proc *p)
{
	struct ktest *t = p->t;
	struct task_struct *cur = get_current();
	const unsigned long user_ip = CODE;
	const unsigned long fetch = X86_PF_USER | X86_PF_INSTR;
	bool none = vsyscall_mode == NONE;
	bool emulate = vsyscall_mode == EMULATE;

	const fault_row rows[] = {
		// Off the entries: SIGSEGV, in every mode but none.
		{ VSYSCALL_ADDR + 0xc00, VSYSCALL_ADDR + 0xc00, fetch, !none, none ? MSG_NONE : MSG_MISALIGNED },
		{ VSYSCALL_ADDR + 0x10, VSYSCALL_ADDR + 0x10, fetch, !none, none ? MSG_NONE : MSG_MISALIGNED },
		// A data read: denied with a line, or in the emulate mode a real fault.
		{ user_ip, VSYSCALL_ADDR, X86_PF_USER, false, emulate ? nullptr : MSG_READ },
		// An entry: emulated, except with vsyscall=none.
		{ VSYSCALL_ADDR + 0x400, VSYSCALL_ADDR + 0x400, fetch, !none, none ? MSG_NONE : nullptr },
		// Writes and kernel-mode accesses are never emulated.
		{ VSYSCALL_ADDR, VSYSCALL_ADDR, X86_PF_USER | X86_PF_WRITE, false, nullptr },
		{ VSYSCALL_ADDR, VSYSCALL_ADDR, X86_PF_INSTR, false, nullptr },
	};
	for (const fault_row &r : rows) {
		struct pt_regs regs = {};
		regs.cs = __USER_CS;
		regs.ss = __USER_DS;
		regs.flags = 0x202;
		regs.ip = r.ip;
		regs.sp = timer_proc::user(0x800);
		regs.di = 0;
		*p->at<unsigned long>(0x800) = user_ip + 0x40; // the caller's return address
		log_watch log;
		bool emulated = emulate_vsyscall(r.error_code, &regs, r.address);
		bool segv = sigismember(&cur->pending.signal, SIGSEGV);
		flush_signals(cur);
		if (emulated != r.emulated)
			ktest_fail(t, __FILE__, __LINE__, "ip %#lx address %#lx error %#lx: emulated %d",
				   r.ip, r.address, r.error_code, emulated);
		if (r.message && log.count(r.message) != 1)
			ktest_fail(t, __FILE__, __LINE__, "ip %#lx address %#lx: no \"%s\"", r.ip,
				   r.address, r.message);
		if (!emulated)
			continue;
		if (r.address == VSYSCALL_ADDR + 0x400) {
			// time(NULL) ran and the return was made.
			KTEST_EXPECT_FALSE(t, segv);
			KTEST_EXPECT_GE(t, (s64)regs.ax, ktime_get_real_seconds() - 1);
			KTEST_EXPECT_EQ(t, regs.ip, user_ip + 0x40);
			KTEST_EXPECT_EQ(t, regs.sp, timer_proc::user(0x808));
		} else {
			KTEST_EXPECT_TRUE(t, segv);
		}
	}

	// Through the whole fault handler: a read in the execute-only mode and any use with
	// vsyscall=none end in SIGSEGV.
	if (!emulate) {
		struct pt_regs regs = {};
		regs.cs = __USER_CS;
		regs.ss = __USER_DS;
		regs.flags = 0x202;
		regs.ip = none ? VSYSCALL_ADDR : user_ip;
		regs.sp = timer_proc::user(0x800);
		log_watch log;
		do_user_addr_fault(&regs, none ? fetch : (unsigned long)X86_PF_USER, VSYSCALL_ADDR);
		KTEST_EXPECT_TRUE(t, sigismember(&cur->pending.signal, SIGSEGV));
		KTEST_EXPECT_EQ(t, log.count(none ? MSG_NONE : MSG_READ), 1);
		flush_signals(cur);
	}

	// The gate mapping stands for the page in 64-bit address spaces.
	struct mm_struct *mm = cur->mm;
	unsigned long saved = mm->context.flags;
	mm->context.flags |= MM_CONTEXT_HAS_VSYSCALL;
	struct vm_area_struct *gate = get_gate_vma(mm);
	KTEST_EXPECT_EQ(t, gate != nullptr, !none);
	if (gate) {
		KTEST_EXPECT_STREQ(t, gate_vma_name(gate), "[vsyscall]");
		KTEST_EXPECT_EQ(t, gate->vm_start, VSYSCALL_ADDR);
		KTEST_EXPECT_EQ(t, gate->vm_end, VSYSCALL_ADDR + PAGE_SIZE);
		KTEST_EXPECT_EQ(t, gate->vm_flags, emulate ? (VM_READ | VM_EXEC) : VM_EXEC);
		KTEST_EXPECT_TRUE(t, in_gate_area(mm, VSYSCALL_ADDR + 0x400));
	}
	mm->context.flags = saved;
	KTEST_EXPECT_FALSE(t, get_gate_vma(mm));
	KTEST_EXPECT_EQ(t, (bool)in_gate_area_no_mm(VSYSCALL_ADDR + 0x800), !none);
}

} // namespace

KTEST(vsyscall, misuse_and_modes)
{
	pr_info("vsyscall: mode %d\n", (int)vsyscall_mode);
	test_mm tm;
	KTEST_ASSERT_TRUE(t, timer_proc_mm(tm));
	timer_proc p;
	KTEST_EXPECT_TRUE(t, p.run(t, &tm, misuse_body));
	tm.destroy();
	// The page itself: the three entries, breakpoints around them.
	KTEST_EXPECT_EQ(t, __vsyscall_page[0], 0x48);
	KTEST_EXPECT_EQ(t, __vsyscall_page[0x400 + 3], 201);
	KTEST_EXPECT_EQ(t, __vsyscall_page[0x800 + 3], (u8)(309 & 0xff));
	KTEST_EXPECT_EQ(t, __vsyscall_page[0x10], 0xcc);
	KTEST_EXPECT_EQ(t, __vsyscall_page[0xfff], 0xcc);
}
