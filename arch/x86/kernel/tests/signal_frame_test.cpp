// Signal frames from real user mode: a test task with a hand-built address space (code,
// data, results, stack and alternate-stack pages at the top of the user half, and a hole)
// runs hand-assembled programs. A fault or a pending signal sends it into a handler of the
// program's through a frame on its stack; the handler returns through its restorer and
// rt_sigreturn, or ends the run with int3 (a die notifier brings the test back). Results are
// read from the pages and from the registers at the int3.
#include "testing/ktest/ktest.h"
#include "arch/x86/entry/tests/user_mode_fixture.h"
#include "arch/x86/mm/tests/user_pages.h"
#include "kernel/tests/console_capture.h"
#include <asm/cpufeature.h>
#include <asm/fpu/api.h>
#include <asm/fpu/signal.h>
#include <asm/ptrace.h>
#include <orvex/errno.h>
#include <orvex/signal.h>
#include <orvex/sched/signal.h>
#include <orvex/string.h>

KTEST_SUITE(signal_frame, KTEST_LATE);
KBENCH_SUITE(signal_bench, KTEST_LATE);

extern "C" unsigned long get_sigframe_size(void);

#define SF_CODE 0x7fffffff0000
#define SF_DATA 0x7fffffff1000
#define SF_RESULTS 0x7fffffff2000
#define SF_STACK_TOP 0x7fffffff5000
#define SF_ALT 0x7fffffff6000
#define SF_HOLE 0x7fffffff9000

// The programs and handlers. uc (in %rdx of a handler) holds the registers at uc + 40: ip at
// uc + 168, cs at uc + 184, the FPU area's address at uc + 224; in the area, magic1 at 464
// and xstate_size at 480. DATA + 0x100: the program's 16 register values (32 bytes each),
// DATA + 0x300: the handler's; DATA[0]: the count of handlers run.
asm(".pushsection .rodata\n"
    ".globl sf_prog, sf_prog_end, sf_restorer, sf_int3_handler, sf_count_handler\n"
    ".globl sf_record_handler, sf_restart_call, sf_restart_after\n"
    ".globl sf_bench_signal, sf_bench_null, sf_skip_handler\n"
    ".globl sf_xmm_main, sf_ymm_main, sf_xmm_handler, sf_ymm_handler, sf_magic_handler\n"
    ".globl sf_size_handler, sf_cs_handler, sf_badframe_main, sf_restart_main, sf_ud2_main\n"
    "sf_prog:\n"
    "sf_restorer:\n"
    "	movl $15, %eax\n"
    "	syscall\n"
    "	ud2\n"
    "sf_int3_handler:\n"
    "	int3\n"
    // Records the interrupted ip and ax (DATA[1], DATA[2]) before counting.
    "sf_record_handler:\n"
    "	movabsq $" __stringify(SF_DATA) ", %rax\n"
    "	movq 168(%rdx), %rcx\n"
    "	movq %rcx, 8(%rax)\n"
    "	movq 144(%rdx), %rcx\n"
    "	movq %rcx, 16(%rax)\n"
    "sf_count_handler:\n"
    "	movabsq $" __stringify(SF_DATA) ", %rax\n"
    "	incq (%rax)\n"
    "	ret\n"
    // Registers loaded, a fault taken, registers stored.
    "sf_xmm_main:\n"
    "	movabsq $" __stringify(SF_DATA) "+0x100, %rax\n"
    "	movdqu 0x000(%rax), %xmm0\n	movdqu 0x020(%rax), %xmm1\n	movdqu 0x040(%rax), %xmm2\n"
    "	movdqu 0x060(%rax), %xmm3\n	movdqu 0x080(%rax), %xmm4\n	movdqu 0x0a0(%rax), %xmm5\n"
    "	movdqu 0x0c0(%rax), %xmm6\n	movdqu 0x0e0(%rax), %xmm7\n	movdqu 0x100(%rax), %xmm8\n"
    "	movdqu 0x120(%rax), %xmm9\n	movdqu 0x140(%rax), %xmm10\n	movdqu 0x160(%rax), %xmm11\n"
    "	movdqu 0x180(%rax), %xmm12\n	movdqu 0x1a0(%rax), %xmm13\n	movdqu 0x1c0(%rax), %xmm14\n"
    "	movdqu 0x1e0(%rax), %xmm15\n"
    "	ud2\n"
    "	movabsq $" __stringify(SF_RESULTS) ", %rax\n"
    "	movdqu %xmm0, 0x000(%rax)\n	movdqu %xmm1, 0x020(%rax)\n	movdqu %xmm2, 0x040(%rax)\n"
    "	movdqu %xmm3, 0x060(%rax)\n	movdqu %xmm4, 0x080(%rax)\n	movdqu %xmm5, 0x0a0(%rax)\n"
    "	movdqu %xmm6, 0x0c0(%rax)\n	movdqu %xmm7, 0x0e0(%rax)\n	movdqu %xmm8, 0x100(%rax)\n"
    "	movdqu %xmm9, 0x120(%rax)\n	movdqu %xmm10, 0x140(%rax)\n	movdqu %xmm11, 0x160(%rax)\n"
    "	movdqu %xmm12, 0x180(%rax)\n	movdqu %xmm13, 0x1a0(%rax)\n	movdqu %xmm14, 0x1c0(%rax)\n"
    "	movdqu %xmm15, 0x1e0(%rax)\n"
    "	int3\n"
    "sf_ymm_main:\n"
    "	movabsq $" __stringify(SF_DATA) "+0x100, %rax\n"
    "	vmovdqu 0x000(%rax), %ymm0\n	vmovdqu 0x020(%rax), %ymm1\n	vmovdqu 0x040(%rax), %ymm2\n"
    "	vmovdqu 0x060(%rax), %ymm3\n	vmovdqu 0x080(%rax), %ymm4\n	vmovdqu 0x0a0(%rax), %ymm5\n"
    "	vmovdqu 0x0c0(%rax), %ymm6\n	vmovdqu 0x0e0(%rax), %ymm7\n	vmovdqu 0x100(%rax), %ymm8\n"
    "	vmovdqu 0x120(%rax), %ymm9\n	vmovdqu 0x140(%rax), %ymm10\n	vmovdqu 0x160(%rax), %ymm11\n"
    "	vmovdqu 0x180(%rax), %ymm12\n	vmovdqu 0x1a0(%rax), %ymm13\n	vmovdqu 0x1c0(%rax), %ymm14\n"
    "	vmovdqu 0x1e0(%rax), %ymm15\n"
    "	ud2\n"
    "	movabsq $" __stringify(SF_RESULTS) ", %rax\n"
    "	vmovdqu %ymm0, 0x000(%rax)\n	vmovdqu %ymm1, 0x020(%rax)\n	vmovdqu %ymm2, 0x040(%rax)\n"
    "	vmovdqu %ymm3, 0x060(%rax)\n	vmovdqu %ymm4, 0x080(%rax)\n	vmovdqu %ymm5, 0x0a0(%rax)\n"
    "	vmovdqu %ymm6, 0x0c0(%rax)\n	vmovdqu %ymm7, 0x0e0(%rax)\n	vmovdqu %ymm8, 0x100(%rax)\n"
    "	vmovdqu %ymm9, 0x120(%rax)\n	vmovdqu %ymm10, 0x140(%rax)\n	vmovdqu %ymm11, 0x160(%rax)\n"
    "	vmovdqu %ymm12, 0x180(%rax)\n	vmovdqu %ymm13, 0x1a0(%rax)\n	vmovdqu %ymm14, 0x1c0(%rax)\n"
    "	vmovdqu %ymm15, 0x1e0(%rax)\n"
    "	int3\n"
    // Handlers that overwrite every register with their own values, then skip the ud2.
    "sf_xmm_handler:\n"
    "	movabsq $" __stringify(SF_DATA) "+0x300, %rax\n"
    "	movdqu 0x000(%rax), %xmm0\n	movdqu 0x020(%rax), %xmm1\n	movdqu 0x040(%rax), %xmm2\n"
    "	movdqu 0x060(%rax), %xmm3\n	movdqu 0x080(%rax), %xmm4\n	movdqu 0x0a0(%rax), %xmm5\n"
    "	movdqu 0x0c0(%rax), %xmm6\n	movdqu 0x0e0(%rax), %xmm7\n	movdqu 0x100(%rax), %xmm8\n"
    "	movdqu 0x120(%rax), %xmm9\n	movdqu 0x140(%rax), %xmm10\n	movdqu 0x160(%rax), %xmm11\n"
    "	movdqu 0x180(%rax), %xmm12\n	movdqu 0x1a0(%rax), %xmm13\n	movdqu 0x1c0(%rax), %xmm14\n"
    "	movdqu 0x1e0(%rax), %xmm15\n"
    "	addq $2, 168(%rdx)\n"
    "	ret\n"
    "sf_ymm_handler:\n"
    "	movabsq $" __stringify(SF_DATA) "+0x300, %rax\n"
    "	vmovdqu 0x000(%rax), %ymm0\n	vmovdqu 0x020(%rax), %ymm1\n	vmovdqu 0x040(%rax), %ymm2\n"
    "	vmovdqu 0x060(%rax), %ymm3\n	vmovdqu 0x080(%rax), %ymm4\n	vmovdqu 0x0a0(%rax), %ymm5\n"
    "	vmovdqu 0x0c0(%rax), %ymm6\n	vmovdqu 0x0e0(%rax), %ymm7\n	vmovdqu 0x100(%rax), %ymm8\n"
    "	vmovdqu 0x120(%rax), %ymm9\n	vmovdqu 0x140(%rax), %ymm10\n	vmovdqu 0x160(%rax), %ymm11\n"
    "	vmovdqu 0x180(%rax), %ymm12\n	vmovdqu 0x1a0(%rax), %ymm13\n	vmovdqu 0x1c0(%rax), %ymm14\n"
    "	vmovdqu 0x1e0(%rax), %ymm15\n"
    "	addq $2, 168(%rdx)\n"
    "	ret\n"
    // Handlers that edit the frame.
    "sf_magic_handler:\n"
    "	movq 224(%rdx), %rax\n"
    "	movl $0, 464(%rax)\n"
    "	addq $2, 168(%rdx)\n"
    "	ret\n"
    "sf_size_handler:\n"
    "	movq 224(%rdx), %rax\n"
    "	movl $575, 480(%rax)\n"
    "	addq $2, 168(%rdx)\n"
    "	ret\n"
    "sf_cs_handler:\n"
    "	movw $0x10, 184(%rdx)\n"
    "	addq $2, 168(%rdx)\n"
    "	ret\n"
    // rt_sigreturn with the stack (and so the frame) in the hole.
    "sf_badframe_main:\n"
    "	movabsq $" __stringify(SF_HOLE) "+0x800, %rsp\n"
    "	movl $15, %eax\n"
    "	syscall\n"
    "	int3\n"
    "sf_ud2_main:\n"
    "	ud2\n"
    "	int3\n"
    // restart_syscall, whose function the test sets: it ends with a restart code.
    "sf_restart_main:\n"
    "	movl $219, %eax\n"
    "sf_restart_call:\n"
    "	syscall\n"
    "sf_restart_after:\n"
    "	int3\n"
    // The bench loops: a fault with an empty handler that skips it, and the null call.
    "sf_bench_signal:\n"
    "	movl $2000, %r12d\n"
    "1:	ud2\n"
    "	decl %r12d\n"
    "	jnz 1b\n"
    "	int3\n"
    "sf_bench_null:\n"
    "	movl $2000, %r12d\n"
    "1:	movq $-1, %rax\n"
    "	syscall\n"
    "	decl %r12d\n"
    "	jnz 1b\n"
    "	int3\n"
    "sf_skip_handler:\n"
    "	addq $2, 168(%rdx)\n"
    "	ret\n"
    "sf_prog_end:\n"
    ".popsection");

extern "C" const u8 sf_prog[], sf_prog_end[], sf_restorer[], sf_int3_handler[],
	sf_count_handler[], sf_xmm_main[], sf_ymm_main[], sf_xmm_handler[], sf_ymm_handler[],
	sf_magic_handler[], sf_size_handler[], sf_cs_handler[], sf_badframe_main[],
	sf_restart_main[], sf_ud2_main[], sf_record_handler[], sf_restart_call[], sf_restart_after[], sf_bench_signal[],
	sf_bench_null[], sf_skip_handler[];

namespace {

constexpr int TEST_TGID = 4343;

unsigned long uaddr(const u8 *label) { return SF_CODE + (unsigned long)(label - sf_prog); }

// The test task's own signal state: a handler table, a process record and credentials
// borrowed from the test's task.
struct sig_state {
	struct sighand_struct sh;
	struct signal_struct sig;
};

struct frame_case {
	sig_state st;
	unsigned long main_ip;
	int sig;	       // the signal the program's fault raises, or 0
	unsigned long handler; // for sig
	unsigned long flags;   // for sig, besides SA_RESTORER when restorer is set
	bool restorer;
	unsigned long alt_size; // an alternate stack at SF_ALT, 0 for none
	int pending; // a signal queued before the first return
	long (*restart_fn)(struct restart_block *);
	bool segv_on_main_stack; // the SIGSEGV handler runs on the interrupted stack
};

frame_case *active_case;

void attach_signal_state(struct task_struct *t, sig_state *st)
{
	memset(st, 0, sizeof(*st));
	spin_lock_init(&st->sh.siglock);
	refcount_set(&st->sh.count, 1);
	init_waitqueue_head(&st->sh.signalfd_wqh);
	refcount_set(&st->sig.sigcnt, 1);
	atomic_set(&st->sig.live, 1);
	st->sig.nr_threads = 1;
	INIT_LIST_HEAD(&st->sig.thread_head);
	init_waitqueue_head(&st->sig.wait_chldexit);
	init_sigpending(&st->sig.shared_pending);
	spin_lock_init(&st->sig.stats_lock);
	struct task_struct *boot = user_run::active()->boot;
	for (int i = 0; i < 4; i++)
		st->sig.pids[i] = boot->signal->pids[i];
	st->sig.curr_target = t;
	list_add_tail(&t->thread_node, &st->sig.thread_head);
	t->sighand = &st->sh;
	t->signal = &st->sig;
	t->group_leader = t;
	t->thread_pid = boot->thread_pid;
	t->cred = t->real_cred = boot->cred;
	init_sigpending(&t->pending);
	sigemptyset(&t->blocked);
	t->sas_ss_flags = SS_DISABLE_MODE;
	INIT_LIST_HEAD(&t->children);
	INIT_LIST_HEAD(&t->ptraced);
}

void set_action(int sig, unsigned long handler, unsigned long flags)
{
	struct k_sigaction ka = {};
	ka.sa.sa_handler = handler;
	ka.sa.sa_flags = flags;
	ka.sa.sa_restorer = uaddr(sf_restorer);
	do_sigaction(sig, &ka, nullptr);
}

void case_kernel_part(user_run *r)
{
	frame_case *c = (frame_case *)r->arg;
	struct task_struct *t = get_current();
	attach_signal_state(t, &c->st);
	// A fault's SIGSEGV (and a failed frame's) goes to int3 on the alternate stack.
	t->sas_ss_sp = SF_ALT;
	t->sas_ss_size = 8192;
	t->sas_ss_flags = 0;
	set_action(SIGSEGV, uaddr(sf_int3_handler),
		   SA_RESTORER | SA_SIGINFO | (c->segv_on_main_stack ? 0 : SA_ONSTACK));
	if (c->alt_size)
		t->sas_ss_size = c->alt_size;
	if (c->sig)
		set_action(c->sig, c->handler, c->flags | (c->restorer ? SA_RESTORER : 0));
	if (c->pending)
		send_sig_info(c->pending, SEND_SIG_PRIV, t);
	if (c->restart_fn)
		t->restart_block.fn = c->restart_fn;
}

struct sf_env {
	user_pages up;
	u64 *data;
	u8 *results;

	bool create()
	{
		if (!up.create(SF_CODE))
			return false;
		u8 *code = (u8 *)up.map(SF_CODE, true);
		data = (u64 *)up.map(SF_DATA);
		results = (u8 *)up.map(SF_RESULTS);
		bool ok = code && data && results;
		for (unsigned long a = SF_STACK_TOP - 2 * PAGE_SIZE; a < SF_STACK_TOP; a += PAGE_SIZE)
			ok = ok && up.map(a);
		for (unsigned long a = SF_ALT; a < SF_ALT + 2 * PAGE_SIZE; a += PAGE_SIZE)
			ok = ok && up.map(a);
		if (!ok) {
			up.destroy();
			return false;
		}
		memcpy(code, sf_prog, (size_t)(sf_prog_end - sf_prog));
		// The program's values and the handler's.
		u8 *vals = (u8 *)data + 0x100;
		for (unsigned int i = 0; i < 512; i++) {
			vals[i] = (u8)(i * 7 + 1);
			vals[0x200 + i] = (u8)(0xa5 ^ i);
		}
		return true;
	}
};

// Runs one case: the task ends at an int3 of the program or of the SIGSEGV handler.
bool run_case(sf_env &env, frame_case &c, user_run &run)
{
	memset(env.results, 0, PAGE_SIZE);
	env.data[0] = 0;
	run.kernel_part = case_kernel_part;
	run.arg = &c;
	run.ip = c.main_ip;
	run.sp = SF_STACK_TOP;
	run.tgid = TEST_TGID;
	active_case = &c;
	bool ran = run.go();
	active_case = nullptr;
	// Records still queued go back to their cache.
	flush_sigqueue(&run.tt.task->pending);
	flush_sigqueue(&c.st.sig.shared_pending);
	return ran;
}

// The SIGSEGV handler's frame: the registers it saved, read through the kernel view.
u64 segv_saved(sf_env &env, const user_run &run, unsigned long off)
{
	char *p = env.up.kernel_view(run.at_int3.dx + off);
	return p ? *(u64 *)p : ~0ULL;
}

} // namespace

// The size every boot prints: the largest frame over the user state the processor reports.
KTEST(signal_frame, max_frame_size)
{
	unsigned long user = FXSAVE_SIZE;
	if (boot_cpu_has(X86_FEATURE_XSAVE)) {
		unsigned int eax = 0xd, ebx, ecx = 0, edx;
		asm volatile("cpuid" : "+a"(eax), "=b"(ebx), "+c"(ecx), "=d"(edx));
		user = ebx + FP_XSTATE_MAGIC2_SIZE;
	}
	unsigned long want = (736 + 15 + user + FPSTATE_LEGACY_HEADER + 63 + 15) & ~15UL;
	KTEST_EXPECT_EQ(t, get_sigframe_size(), want);
}

// A handler that loads its own values into every vector register leaves the interrupted
// code's values in place after its return.
KTEST(signal_frame, vector_registers_survive_a_handler)
{
	static sf_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	bool avx = boot_cpu_has(X86_FEATURE_AVX);
	static frame_case c;
	memset(&c, 0, sizeof(c));
	c.main_ip = uaddr(avx ? sf_ymm_main : sf_xmm_main);
	c.sig = SIGILL;
	c.handler = uaddr(avx ? sf_ymm_handler : sf_xmm_handler);
	c.restorer = true;
	user_run run;
	bool ran = run_case(env, c, run);
	run.destroy();
	KTEST_EXPECT_TRUE(t, ran);
	KTEST_EXPECT_EQ(t, env.data[0], 0ULL);
	const u8 *want = (const u8 *)env.data + 0x100;
	unsigned int width = avx ? 32 : 16;
	for (unsigned int r = 0; r < 16; r++)
		if (memcmp(env.results + r * 32, want + r * 32, width))
			ktest_fail(t, __FILE__, __LINE__, "register %u changed (%u bytes)", r, width);
	env.up.destroy();
}

// A frame without the marks of an extended area (magic1 cleared, or an xstate_size below the
// legacy area and header) is restored as a legacy image: the upper halves start afresh.
KTEST(signal_frame, unmarked_frames_restore_legacy_state_only)
{
	if (!boot_cpu_has(X86_FEATURE_AVX))
		return;
	static sf_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	const u8 *handlers[] = { sf_magic_handler, sf_size_handler };
	for (const u8 *h : handlers) {
		static frame_case c;
		memset(&c, 0, sizeof(c));
		c.main_ip = uaddr(sf_ymm_main);
		c.sig = SIGILL;
		c.handler = uaddr(h);
		c.restorer = true;
		user_run run;
		bool ran = run_case(env, c, run);
		run.destroy();
		KTEST_EXPECT_TRUE(t, ran);
		const u8 *want = (const u8 *)env.data + 0x100;
		static const u8 zero[16] = {};
		for (unsigned int r = 0; r < 16; r++) {
			if (memcmp(env.results + r * 32, want + r * 32, 16))
				ktest_fail(t, __FILE__, __LINE__, "handler %d: xmm%u changed",
					   h == sf_magic_handler ? 0 : 1, r);
			if (memcmp(env.results + r * 32 + 16, zero, 16))
				ktest_fail(t, __FILE__, __LINE__, "handler %d: ymm%u upper half kept",
					   h == sf_magic_handler ? 0 : 1, r);
		}
	}
	env.up.destroy();
}

// Frames that cannot be used end in SIGSEGV (taken here by a handler on the alternate
// stack): a sigreturn frame in unmapped memory, a 64-bit handler without a restorer, a
// frame that does not fit the alternate stack. A saved kernel CS comes back with user
// privilege, and the return through it faults in user mode.
KTEST(signal_frame, bad_frames_give_sigsegv)
{
	static sf_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	static console_capture cap;
	static const struct {
		const char *name;
		const u8 *main;
		const u8 *handler; // for SIGILL
		bool restorer;
		unsigned long alt_size;
		const char *log; // a line the kernel logs, or NULL
	} cases[] = {
		{ "bad frame", sf_badframe_main, nullptr, true, 0, "bad frame in rt_sigreturn frame:" },
		{ "no restorer", sf_ud2_main, sf_count_handler, false, 0, nullptr },
		{ "kernel cs", sf_ud2_main, sf_cs_handler, true, 0, nullptr },
		{ "small altstack", sf_ud2_main, sf_count_handler, true, 256,
		  "] overflowed sigaltstack" },
	};
	for (const auto &row : cases) {
		static frame_case c;
		memset(&c, 0, sizeof(c));
		c.main_ip = uaddr(row.main);
		if (row.handler) {
			c.sig = SIGILL;
			c.handler = uaddr(row.handler);
			c.restorer = row.restorer;
			c.flags = row.alt_size ? SA_ONSTACK : 0;
			c.alt_size = row.alt_size;
			c.segv_on_main_stack = row.alt_size != 0;
		}
		user_run run;
		capture_start(&cap);
		bool ran = run_case(env, c, run);
		capture_stop();
		run.destroy();
		if (!ran || run.at_int3.di != (unsigned long)SIGSEGV) {
			ktest_fail(t, __FILE__, __LINE__, "%s: no SIGSEGV (ran %d, di %lu)", row.name,
				   ran, run.at_int3.di);
			continue;
		}
		if (row.log && !capture_has(&cap, row.log))
			ktest_fail(t, __FILE__, __LINE__, "%s: no \"%s\" line", row.name, row.log);
		// No handler of SIGILL ever ran.
		if (env.data[0])
			ktest_fail(t, __FILE__, __LINE__, "%s: the SIGILL handler ran", row.name);
		if (row.handler == sf_cs_handler) {
			u16 cs = (u16)segv_saved(env, run, 184);
			KTEST_EXPECT_EQ(t, cs, (u16)0x13);
			KTEST_EXPECT_EQ(t, run.at_int3.cs, (unsigned long)__USER_CS);
		}
	}
	env.up.destroy();
}

namespace {

// The interrupted call: the first run queues the row's signal (or only marks one pending) and
// ends with the row's code; a run again, as a restart makes it, gives 777.
struct restart_row {
	long code;
	bool handler, sa_restart;
	bool restarted; // the handler's frame holds the call again: its ip and number
	long ax;	// at the int3 after the call (rows without a handler)
};
const restart_row *active_row;

long restart_again(struct restart_block *) { return 777; }

long restart_first(struct restart_block *rb)
{
	rb->fn = restart_again;
	if (active_row->handler)
		send_sig_info(SIGUSR1, SEND_SIG_PRIV, get_current());
	else
		set_tsk_thread_flag(get_current(), TIF_SIGPENDING);
	return active_row->code;
}

} // namespace

// An interrupted system call: restarted (the instruction again, with the call's number) or
// ended with -EINTR as its code and the handler's flag say; -516 with nothing to handle goes
// through restart_syscall.
KTEST(signal_frame, interrupted_calls_restart)
{
	static sf_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	// After a handler the call made again finds no restart function (-EINTR); without one
	// it runs the function again.
	static const restart_row cases[] = {
		{ -ERESTARTSYS, true, true, true, 0 },
		{ -ERESTARTSYS, true, false, false, 0 },
		{ -ERESTARTNOINTR, true, false, true, 0 },
		{ -ERESTARTNOHAND, true, true, false, 0 },
		{ -ERESTART_RESTARTBLOCK, true, true, false, 0 },
		{ -EAGAIN, true, true, false, 0 }, // not a restart code: left alone
		{ -ERESTARTSYS, false, false, false, 777 },
		{ -ERESTARTNOHAND, false, false, false, 777 },
		{ -ERESTART_RESTARTBLOCK, false, false, false, 777 },
	};
	for (const auto &row : cases) {
		static frame_case c;
		memset(&c, 0, sizeof(c));
		c.main_ip = uaddr(sf_restart_main);
		c.restart_fn = restart_first;
		active_row = &row;
		if (row.handler) {
			c.sig = SIGUSR1;
			c.handler = uaddr(sf_record_handler);
			c.restorer = true;
			c.flags = row.sa_restart ? SA_RESTART : 0;
		}
		user_run run;
		bool ran = run_case(env, c, run);
		run.destroy();
		if (!ran) {
			ktest_fail(t, __FILE__, __LINE__, "code %ld: did not run", row.code);
			continue;
		}
		if (!row.handler) {
			if ((long)run.at_int3.ax != row.ax || env.data[0])
				ktest_fail(t, __FILE__, __LINE__, "code %ld: ax %ld handlers %llu", row.code,
					   (long)run.at_int3.ax, (unsigned long long)env.data[0]);
			continue;
		}
		unsigned long want_ip = uaddr(row.restarted ? sf_restart_call : sf_restart_after);
		long want_ax = row.restarted ? 219 : (row.code == -EAGAIN ? -EAGAIN : -EINTR);
		if (env.data[0] != 1 || env.data[1] != want_ip || (long)env.data[2] != want_ax)
			ktest_fail(t, __FILE__, __LINE__,
				   "code %ld restart %d: handlers %llu, saved ip %#llx ax %lld", row.code,
				   row.sa_restart, (unsigned long long)env.data[0],
				   (unsigned long long)env.data[1], (long long)env.data[2]);
	}
	env.up.destroy();
}

// Cycles of one signal to oneself (a fault whose handler skips it, with the frame written,
// the empty handler and rt_sigreturn) beside one null system call, with the frame's FPU
// area saved by XSAVE where the processor has it, else FXSAVE.
KTEST(signal_bench, signal_round_trip)
{
	static sf_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	const u8 *mains[] = { sf_bench_signal, sf_bench_null };
	unsigned long long cycles[2] = {};
	for (int i = 0; i < 2; i++) {
		static frame_case c;
		memset(&c, 0, sizeof(c));
		c.main_ip = uaddr(mains[i]);
		c.sig = SIGILL;
		c.handler = uaddr(sf_skip_handler);
		c.restorer = true;
		user_run run;
		u64 start = ktest_cycles();
		bool ran = run_case(env, c, run);
		cycles[i] = (ktest_cycles() - start) / 2000;
		run.destroy();
		KTEST_EXPECT_TRUE(t, ran);
	}
	ktest_bench_report(t, boot_cpu_has(X86_FEATURE_XSAVE) ? "signal_xsave" : "signal_fxsave",
			   cycles[0], "cycles");
	ktest_bench_report(t, "null_call", cycles[1], "cycles");
	env.up.destroy();
}
