// The SYSCALL entry from real user mode: a test task with a hand-built address space (code,
// data, result and stack pages at the top of the user half) enters user mode through the
// IRET exit and runs a hand-assembled program that makes the calls of a table, storing
// every register after each. An int3 at the end of the program brings the test back: a die
// notifier sees the task's trap and switches to the test's own task, leaving the test task
// behind. The way back (SYSRET or IRET) is checked on frames run through do_syscall_64.
#include "testing/ktest/ktest.h"
#include "arch/x86/entry/tests/user_mode_fixture.h"
#include "arch/x86/mm/tests/user_pages.h"
#include <asm/msr.h>
#include <asm/ptrace.h>
#include <asm/segment.h>
#include <asm/stacktrace.h>
#include <asm/syscall.h>
#include <orvex/errno.h>
#include <orvex/string.h>

KTEST_SUITE(syscall_entry, KTEST_LATE);

// The user program, position-independent except for the absolute page addresses.
//   data page:  [0] number of rows, [8 + 8i] RAX of row i, [0x3f8] the current row
//   result page: 16 words per row: rax rbx rcx rdx rsi rdi rbp r8..r15 rsp
// Before each call every register but RAX gets a pattern; after the calls, one call with
// TF set (which must come back by IRET), then int3.
#define USER_CODE 0x7fffffff0000
#define USER_DATA 0x7fffffff1000
#define USER_RESULTS 0x7fffffff2000
#define USER_STACK_TOP 0x7fffffff4000
asm(".pushsection .rodata\n"
    ".globl syscall_entry_user_prog, syscall_entry_user_prog_end\n"
    ".globl syscall_entry_user_ret, syscall_entry_user_tf_ret\n"
    "syscall_entry_user_prog:\n"
    "1:	movabsq $" __stringify(USER_DATA) ", %rbx\n"
    "	movq 0x3f8(%rbx), %rcx\n"
    "	cmpq (%rbx), %rcx\n"
    "	jae 2f\n"
    "	movq 8(%rbx,%rcx,8), %rax\n"
    "	movabsq $0x1111111111111111, %rbx\n"
    "	movabsq $0x3333333333333333, %rdx\n"
    "	movabsq $0x4444444444444444, %rsi\n"
    "	movabsq $0x5555555555555555, %rdi\n"
    "	movabsq $0x6666666666666666, %rbp\n"
    "	movabsq $0x7777777777777777, %r8\n"
    "	movabsq $0x8888888888888888, %r9\n"
    "	movabsq $0x9999999999999999, %r10\n"
    "	movabsq $0xaaaaaaaaaaaaaaaa, %r12\n"
    "	movabsq $0xbbbbbbbbbbbbbbbb, %r13\n"
    "	movabsq $0xcccccccccccccccc, %r14\n"
    "	movabsq $0xdddddddddddddddd, %r15\n"
    "	syscall\n"
    "syscall_entry_user_ret:\n"
    "	pushq %rax\n	pushq %rbx\n	pushq %rcx\n	pushq %rdx\n"
    "	pushq %rsi\n	pushq %rdi\n	pushq %rbp\n	pushq %r8\n"
    "	pushq %r9\n	pushq %r10\n	pushq %r11\n	pushq %r12\n"
    "	pushq %r13\n	pushq %r14\n	pushq %r15\n"
    "	movabsq $" __stringify(USER_DATA) ", %rbx\n"
    "	movq 0x3f8(%rbx), %rcx\n"
    "	shlq $7, %rcx\n"
    "	movabsq $" __stringify(USER_RESULTS) ", %rdi\n"
    "	addq %rcx, %rdi\n"
    "	popq 14*8(%rdi)\n	popq 13*8(%rdi)\n	popq 12*8(%rdi)\n	popq 11*8(%rdi)\n"
    "	popq 10*8(%rdi)\n	popq 9*8(%rdi)\n	popq 8*8(%rdi)\n	popq 7*8(%rdi)\n"
    "	popq 6*8(%rdi)\n	popq 5*8(%rdi)\n	popq 4*8(%rdi)\n	popq 3*8(%rdi)\n"
    "	popq 2*8(%rdi)\n	popq 1*8(%rdi)\n	popq 0*8(%rdi)\n"
    "	movq %rsp, 15*8(%rdi)\n"
    "	incq 0x3f8(%rbx)\n"
    "	jmp 1b\n"
    // One more call, single-stepped: its return must be an IRET that lands after it.
    "2:	movl $39, %eax\n"
    "	movabsq $0x5555555555555555, %rdi\n"
    "	pushfq\n"
    "	orq $0x100, (%rsp)\n"
    "	popfq\n"
    "	syscall\n"
    "syscall_entry_user_tf_ret:\n"
    "	nop\n"
    "	int3\n"
    "syscall_entry_user_prog_end:\n"
    ".popsection");

extern "C" const u8 syscall_entry_user_prog[], syscall_entry_user_prog_end[],
	syscall_entry_user_ret[], syscall_entry_user_tf_ret[];

namespace {

constexpr unsigned long RESULT_WORDS = 16;
constexpr int TEST_TGID = 4242;

struct frame_row {
	unsigned long cx, ip, r11, flags, cs, ss;
	bool sysret;
};

const frame_row frame_rows[] = {
	{ 0x400000, 0x400000, 0x202, 0x202, __USER_CS, __USER_DS, true },
	{ 0x400001, 0x400000, 0x202, 0x202, __USER_CS, __USER_DS, false },
	{ 0x400000, 0x400000, 0x206, 0x202, __USER_CS, __USER_DS, false },
	{ 0x400000, 0x400000, 0x202, 0x202, 0x23, __USER_DS, false },
	{ 0x400000, 0x400000, 0x202, 0x202, __USER_CS, 0x18, false },
	{ 0x7fffffffefffUL, 0x7fffffffefffUL, 0x202, 0x202, __USER_CS, __USER_DS, true },
	{ 0x7ffffffff000UL, 0x7ffffffff000UL, 0x202, 0x202, __USER_CS, __USER_DS, false },
	{ 0xffffffff81000000UL, 0xffffffff81000000UL, 0x202, 0x202, __USER_CS, __USER_DS, false },
	{ 0x400000, 0x400000, 0x302, 0x302, __USER_CS, __USER_DS, false },     // TF
	{ 0x400000, 0x400000, 0x10202, 0x10202, __USER_CS, __USER_DS, false }, // RF
};

// Results of do_syscall_64 on hand-made frames, run in the test task.
struct frame_results {
	bool sysret[sizeof(frame_rows) / sizeof(frame_rows[0])];
	long ax_minus_one, ax_too_big, ax_getpid;
};

void run_frames(user_run *u)
{
	frame_results *r = (frame_results *)u->arg;
	for (size_t i = 0; i < sizeof(frame_rows) / sizeof(frame_rows[0]); i++) {
		const frame_row &f = frame_rows[i];
		struct pt_regs regs = {};
		regs.cx = f.cx;
		regs.ip = f.ip;
		regs.r11 = f.r11;
		regs.flags = f.flags;
		regs.cs = f.cs;
		regs.ss = f.ss;
		regs.ax = (unsigned long)-ENOSYS;
		r->sysret[i] = do_syscall_64(&regs, -1);
	}
	struct pt_regs regs = {};
	regs.ax = 12345;
	do_syscall_64(&regs, -1);
	r->ax_minus_one = (long)regs.ax;
	do_syscall_64(&regs, 463);
	r->ax_too_big = (long)regs.ax;
	do_syscall_64(&regs, 39);
	r->ax_getpid = (long)regs.ax;
}

const u64 call_rows[] = {
	39,		      // getpid
	0x100000027ULL,	      // getpid: only the low 32 bits count
	463,		      // past the table
	336,		      // inside the range without handlers
	0xffffffffULL,	      // -1: nothing runs, ax keeps -ENOSYS
	0xfffffffeULL,	      // negative
	0xffffffff00000027ULL, // getpid again, upper half ignored
	(u64)-1,	      // all ones: -1 as well
};
const long call_want[] = { TEST_TGID, TEST_TGID, -ENOSYS, -ENOSYS, -ENOSYS, -ENOSYS, TEST_TGID, -ENOSYS };

const u64 patterns[RESULT_WORDS] = {
	0, // rax
	0x1111111111111111ULL, 0, 0x3333333333333333ULL, 0x4444444444444444ULL,
	0x5555555555555555ULL, 0x6666666666666666ULL, 0x7777777777777777ULL,
	0x8888888888888888ULL, 0x9999999999999999ULL, 0, 0xaaaaaaaaaaaaaaaaULL,
	0xbbbbbbbbbbbbbbbbULL, 0xccccccccccccccccULL, 0xddddddddddddddddULL,
	USER_STACK_TOP,
};
const char *const reg_names[RESULT_WORDS] = { "rax", "rbx", "rcx", "rdx", "rsi", "rdi", "rbp", "r8",
					       "r9", "r10", "r11", "r12", "r13", "r14", "r15", "rsp" };

} // namespace

KTEST(syscall_entry, entry_labels_in_order)
{
	unsigned long e = (unsigned long)entry_SYSCALL_64;
	KTEST_EXPECT_LT(t, e, (unsigned long)entry_SYSCALL_64_safe_stack);
	KTEST_EXPECT_LT(t, (unsigned long)entry_SYSCALL_64_safe_stack,
			(unsigned long)entry_SYSCALL_64_after_hwframe);
	KTEST_EXPECT_LT(t, (unsigned long)entry_SYSCALL_64_after_hwframe,
			(unsigned long)entry_SYSRETQ_unsafe_stack);
	KTEST_EXPECT_LT(t, (unsigned long)entry_SYSRETQ_unsafe_stack, (unsigned long)entry_SYSRETQ_end);
	// Between the two SYSRET labels: SWAPGS, at most a VERW, and SYSRETQ.
	KTEST_EXPECT_LE(t, (unsigned long)entry_SYSRETQ_end - (unsigned long)entry_SYSRETQ_unsafe_stack,
			3UL + 7 + 3);
	KTEST_EXPECT_EQ(t, rdmsrq(0xc0000082), (u64)e);
	// The table and the dispatcher agree, number by number.
	for (unsigned int nr = 0; nr < NR_syscalls; nr++) {
		if (sys_call_table[nr] == __x64_sys_ni_syscall) {
			struct pt_regs regs = {};
			if (x64_sys_call(&regs, nr) != -ENOSYS)
				ktest_fail(t, __FILE__, __LINE__, "number %u: not -ENOSYS", nr);
		}
	}
	KTEST_EXPECT_TRUE(t, sys_call_table[335 + 1] == __x64_sys_ni_syscall);
	KTEST_EXPECT_TRUE(t, sys_call_table[423] == __x64_sys_ni_syscall);
	KTEST_EXPECT_TRUE(t, sys_call_table[39] != __x64_sys_ni_syscall);
}

KTEST(syscall_entry, calls_from_user_mode)
{
	user_pages up;
	KTEST_ASSERT_TRUE(t, up.create(USER_CODE));
	u8 *code = (u8 *)up.map(USER_CODE, true);
	u64 *data = (u64 *)up.map(USER_DATA);
	u64 *results = (u64 *)up.map(USER_RESULTS);
	void *stack = up.map(USER_STACK_TOP - PAGE_SIZE);
	if (!code || !data || !results || !stack) {
		up.destroy();
		KTEST_ASSERT_TRUE(t, false);
	}
	size_t len = (size_t)(syscall_entry_user_prog_end - syscall_entry_user_prog);
	memcpy(code, syscall_entry_user_prog, len);
	const size_t nrows = sizeof(call_rows) / sizeof(call_rows[0]);
	data[0] = nrows;
	for (size_t i = 0; i < nrows; i++)
		data[1 + i] = call_rows[i];

	static frame_results r;
	memset(&r, 0, sizeof(r));
	user_run run;
	run.kernel_part = run_frames;
	run.arg = &r;
	run.ip = USER_CODE;
	run.sp = USER_STACK_TOP;
	run.tgid = TEST_TGID;
	bool ran = run.go();
	run.destroy();
	if (!ran) {
		up.destroy();
		KTEST_ASSERT_TRUE(t, ran);
	}

	for (size_t i = 0; i < sizeof(frame_rows) / sizeof(frame_rows[0]); i++)
		if (r.sysret[i] != frame_rows[i].sysret)
			ktest_fail(t, __FILE__, __LINE__, "frame ip %#lx cx %#lx flags %#lx cs %#lx ss %#lx: %s",
				   frame_rows[i].ip, frame_rows[i].cx, frame_rows[i].flags,
				   frame_rows[i].cs, frame_rows[i].ss, r.sysret[i] ? "SYSRET" : "IRET");
	KTEST_EXPECT_EQ(t, r.ax_minus_one, 12345L);
	KTEST_EXPECT_EQ(t, r.ax_too_big, (long)-ENOSYS);
	KTEST_EXPECT_EQ(t, r.ax_getpid, (long)TEST_TGID);

	unsigned long ret_ip = USER_CODE + (unsigned long)(syscall_entry_user_ret - syscall_entry_user_prog);
	for (size_t i = 0; i < nrows; i++) {
		const u64 *row = results + i * RESULT_WORDS;
		if ((long)row[0] != call_want[i])
			ktest_fail(t, __FILE__, __LINE__, "rax %#llx: result %lld", (unsigned long long)call_rows[i],
				   (long long)row[0]);
		for (unsigned int w = 1; w < RESULT_WORDS; w++) {
			u64 want = patterns[w];
			if (w == 2)
				want = ret_ip; // RCX: the return address
			if (w == 10)
				continue; // R11: the flags
			if (row[w] != want)
				ktest_fail(t, __FILE__, __LINE__, "rax %#llx: %s %#llx, want %#llx",
					   (unsigned long long)call_rows[i], reg_names[w],
					   (unsigned long long)row[w], (unsigned long long)want);
		}
		// R11 holds the flags of the call (the arithmetic ones are the program's).
		KTEST_EXPECT_EQ(t, row[10] & 0x702ULL, 0x202ULL);
	}
	// The single-stepped call came back by IRET, with the trap after the instruction that
	// follows it; RSP and RDI are the program's.
	unsigned long tf_ip = USER_CODE + (unsigned long)(syscall_entry_user_tf_ret - syscall_entry_user_prog);
	KTEST_EXPECT_EQ(t, run.steps, 1);
	KTEST_EXPECT_EQ(t, run.at_step.ip, tf_ip + 1);
	KTEST_EXPECT_EQ(t, run.at_step.ax, (unsigned long)TEST_TGID);
	KTEST_EXPECT_EQ(t, run.at_step.di, 0x5555555555555555UL);
	KTEST_EXPECT_EQ(t, run.at_step.sp, (unsigned long)USER_STACK_TOP);
	KTEST_EXPECT_EQ(t, run.at_int3.cs, (unsigned long)__USER_CS);
	KTEST_EXPECT_EQ(t, run.at_int3.sp, (unsigned long)USER_STACK_TOP);

	up.destroy();
}
