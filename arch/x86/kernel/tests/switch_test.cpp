// The process switch between the boot task and test tasks that copy_thread prepared: a new
// task's first switch-in runs its kernel function, and tasks that are not kernel threads keep
// their SIMD registers across switches, with the reload on "return to user mode" (here
// switch_fpu_return) done only when another task's state was loaded in between.
#include "task_fixture.h"
#include <asm/cpu_entry_area.h>
#include <asm/cpufeature.h>
#include <asm/cpufeatures.h>
#include <asm/fpu/api.h>
#include <asm/percpu.h>
#include <asm/stackprotector.h>
#include <orvex/string.h>
#include <testing/ktest/ktest.h>

KTEST_SUITE(task_switch, KTEST_LATE);

namespace {

// ---------------------------------------------------------------------------------------
// A kernel function as the first code of a task.

struct first_run {
	struct task_struct *boot;
	struct task_struct *self;
	void *arg_seen;
	int runs;
	bool current_ok;
	unsigned long top_seen;
	unsigned long canary_seen;
};

int record_and_return(void *arg)
{
	struct first_run *fr = (struct first_run *)arg;

	fr->arg_seen = arg;
	fr->runs++;
	fr->current_ok = get_current() == fr->self;
	fr->top_seen = this_cpu_read(pcpu_hot.top_of_stack);
	fr->canary_seen = this_cpu_read(percpu_stack_canary);
	for (;;)
		test_switch_to(fr->boot);
}

// ---------------------------------------------------------------------------------------
// SIMD registers of tasks that are not kernel threads.

constexpr int NREGS = 16;

struct simd_image {
	alignas(32) u8 bytes[NREGS][32];
};

void make_image(struct simd_image *img, u8 seed)
{
	for (int r = 0; r < NREGS; r++)
		for (int b = 0; b < 32; b++)
			img->bytes[r][b] = (u8)(seed + r * 7 + b);
}

bool use_ymm(void) { return boot_cpu_has(X86_FEATURE_AVX) && (fpu_user_cfg.max_features & XFEATURE_MASK_YMM); }

#define LOAD_XMM(n) asm volatile("movdqu %0, %%xmm" #n ::"m"(img->bytes[n][0]))
#define SAVE_XMM(n) asm volatile("movdqu %%xmm" #n ", %0" : "=m"(img->bytes[n][0]))
#define LOAD_YMM(n) asm volatile("vmovdqu %0, %%ymm" #n ::"m"(img->bytes[n][0]))
#define SAVE_YMM(n) asm volatile("vmovdqu %%ymm" #n ", %0" : "=m"(img->bytes[n][0]))
#define ALL16(M) M(0); M(1); M(2); M(3); M(4); M(5); M(6); M(7); M(8); M(9); M(10); M(11); \
	M(12); M(13); M(14); M(15)

void load_regs(const struct simd_image *img)
{
	if (use_ymm()) {
		ALL16(LOAD_YMM);
	} else {
		ALL16(LOAD_XMM);
	}
}

void save_regs(struct simd_image *img)
{
	memset(img, 0, sizeof(*img));
	if (use_ymm()) {
		ALL16(SAVE_YMM);
	} else {
		ALL16(SAVE_XMM);
	}
}

unsigned int image_bytes(void) { return use_ymm() ? 32 : 16; }

bool regs_equal(const struct simd_image *want)
{
	struct simd_image got;

	save_regs(&got);
	for (int r = 0; r < NREGS; r++)
		if (memcmp(got.bytes[r], want->bytes[r], image_bytes()))
			return false;
	return true;
}

enum simd_cmd { CMD_FILL, CMD_CHECK, CMD_KERNEL_SECTION, CMD_CLONE, CMD_FLUSH };

struct simd_task {
	struct task_struct *boot;
	struct task_struct *self;
	enum simd_cmd cmd;
	struct simd_image expect;
	int ok, bad;
	// Results of the single-shot commands.
	bool section_saved, section_usable_inside, section_usable_after, restored_after_section;
	struct task_struct *clone_target;
};

int simd_task_fn(void *arg)
{
	struct simd_task *st = (struct simd_task *)arg;

	for (;;) {
		// Standing for the return to user mode.
		switch_fpu_return();
		switch (st->cmd) {
		case CMD_FILL:
			load_regs(&st->expect);
			break;
		case CMD_CHECK:
			if (regs_equal(&st->expect))
				st->ok++;
			else
				st->bad++;
			break;
		case CMD_KERNEL_SECTION: {
			load_regs(&st->expect);
			kernel_fpu_begin();
			st->section_saved = test_tsk_thread_flag(st->self, TIF_FPU_RELOAD) &&
					    !memcmp(st->self->thread.fpu.fpstate->regs.fxsave.xmm_space,
						    st->expect.bytes[0], 16);
			st->section_usable_inside = irq_fpu_usable();
			// Kernel code may clobber the registers inside the section.
			struct simd_image junk;
			make_image(&junk, 0x99);
			load_regs(&junk);
			kernel_fpu_end();
			st->section_usable_after = irq_fpu_usable();
			switch_fpu_return();
			st->restored_after_section = regs_equal(&st->expect);
			break;
		}
		case CMD_CLONE:
			load_regs(&st->expect);
			fpu_clone(st->clone_target, 0, false);
			break;
		case CMD_FLUSH:
			fpu_flush_thread();
			break;
		}
		test_switch_to(st->boot);
	}
}

void run_cmd(struct simd_task *st, enum simd_cmd cmd)
{
	st->cmd = cmd;
	test_switch_to(st->self);
}

struct simd_pair {
	struct simd_task st[2];
	struct test_task tt[2];

	bool create()
	{
		for (int i = 0; i < 2; i++) {
			st[i] = {};
			st[i].boot = get_current();
			make_image(&st[i].expect, (u8)(0x10 + 0x40 * i));
			if (!tt[i].create(simd_task_fn, &st[i], false, i ? "simd-b" : "simd-a"))
				return false;
			st[i].self = tt[i].task;
		}
		return true;
	}
	void destroy()
	{
		for (auto &t : tt)
			t.destroy();
	}
};

int corrupt_fn(void *arg)
{
	struct simd_task *victim = (struct simd_task *)arg;
	for (;;) {
		memset(victim->self->thread.fpu.fpstate->regs.fxsave.xmm_space, 0xee,
		       sizeof(victim->self->thread.fpu.fpstate->regs.fxsave.xmm_space));
		test_switch_to(victim->boot);
	}
}

} // namespace

KTEST(task_switch, new_task_runs_its_function_with_its_argument)
{
	struct first_run fr = {};
	struct test_task tt = {};

	fr.boot = get_current();
	KTEST_ASSERT_TRUE(t, tt.create(record_and_return, &fr, true, "ktest-first"));
	fr.self = tt.task;
	test_switch_to(tt.task);
	KTEST_EXPECT_EQ(t, fr.runs, 1);
	KTEST_EXPECT_TRUE(t, fr.arg_seen == &fr);
	KTEST_EXPECT_TRUE(t, fr.current_ok);
	KTEST_EXPECT_EQ(t, fr.top_seen, tt.stack + THREAD_SIZE);
	// Each task's stack-protected code compares against its own canary.
	KTEST_EXPECT_EQ(t, fr.canary_seen, tt.task->stack_canary);
	KTEST_EXPECT_EQ(t, this_cpu_read(percpu_stack_canary), fr.boot->stack_canary);
	// Back on the boot task, with its own stack top and its own identity.
	KTEST_EXPECT_TRUE(t, get_current() == fr.boot);
	KTEST_EXPECT_EQ(t, this_cpu_read(pcpu_hot.top_of_stack),
			(unsigned long)fr.boot->stack + THREAD_SIZE);
	// A second switch-in resumes after its switch, not at the function's start.
	test_switch_to(tt.task);
	KTEST_EXPECT_EQ(t, fr.runs, 1);
	tt.destroy();
}

KTEST(task_switch, simd_registers_survive_many_switches)
{
	struct simd_pair p;

	KTEST_ASSERT_TRUE(t, p.create());
	run_cmd(&p.st[0], CMD_FILL);
	run_cmd(&p.st[1], CMD_FILL);
	constexpr int ROUNDS = 64;
	for (int i = 0; i < ROUNDS; i++) {
		run_cmd(&p.st[0], CMD_CHECK);
		run_cmd(&p.st[1], CMD_CHECK);
	}
	KTEST_EXPECT_EQ(t, p.st[0].ok, ROUNDS);
	KTEST_EXPECT_EQ(t, p.st[1].ok, ROUNDS);
	KTEST_EXPECT_EQ(t, p.st[0].bad + p.st[1].bad, 0);
	p.destroy();
}

KTEST(task_switch, reload_only_when_another_state_was_loaded)
{
	struct simd_pair p;
	struct test_task corrupter = {};

	KTEST_ASSERT_TRUE(t, p.create());
	KTEST_ASSERT_TRUE(t, corrupter.create(corrupt_fn, &p.st[0], true, "ktest-corrupt"));
	run_cmd(&p.st[0], CMD_FILL);

	// Only kernel threads ran in between: the registers are still A's, the spoiled buffer is
	// not loaded.
	test_switch_to(corrupter.task);
	run_cmd(&p.st[0], CMD_CHECK);
	KTEST_EXPECT_EQ(t, p.st[0].ok, 1);

	// B's state was loaded in between: A's buffer is what A gets back.
	test_switch_to(corrupter.task);
	run_cmd(&p.st[1], CMD_FILL);
	memset(&p.st[0].expect.bytes, 0, sizeof(p.st[0].expect.bytes));
	for (auto &row : p.st[0].expect.bytes)
		memset(row, 0xee, 16);
	if (use_ymm()) {
		// The upper halves come from the YMM component, which the kernel thread left alone.
		struct simd_image orig;
		make_image(&orig, 0x10);
		for (int r = 0; r < NREGS; r++)
			memcpy(&p.st[0].expect.bytes[r][16], &orig.bytes[r][16], 16);
	}
	run_cmd(&p.st[0], CMD_CHECK);
	KTEST_EXPECT_EQ(t, p.st[0].ok, 2);
	KTEST_EXPECT_EQ(t, p.st[0].bad, 0);
	corrupter.destroy();
	p.destroy();
}

KTEST(task_switch, kernel_section_saves_user_state_and_marks_reload)
{
	struct simd_pair p;

	KTEST_ASSERT_TRUE(t, p.create());
	run_cmd(&p.st[0], CMD_KERNEL_SECTION);
	KTEST_EXPECT_TRUE(t, p.st[0].section_saved);
	KTEST_EXPECT_FALSE(t, p.st[0].section_usable_inside);
	KTEST_EXPECT_TRUE(t, p.st[0].section_usable_after);
	KTEST_EXPECT_TRUE(t, p.st[0].restored_after_section);
	// In task context, with no section open, kernel code may use the registers.
	KTEST_EXPECT_TRUE(t, irq_fpu_usable());
	p.destroy();
}

KTEST(task_switch, clone_copies_live_state_and_exec_resets_it)
{
	struct simd_pair p;
	struct test_task child = {};

	KTEST_ASSERT_TRUE(t, p.create());
	KTEST_ASSERT_TRUE(t, child.create(simd_task_fn, &p.st[1], false, "ktest-child"));
	p.st[0].clone_target = child.task;
	run_cmd(&p.st[0], CMD_CLONE);
	struct fpu *cf = &child.task->thread.fpu;
	KTEST_EXPECT_TRUE(t, cf->fpstate == &cf->__fpstate);
	KTEST_EXPECT_EQ(t, cf->last_cpu, (unsigned int)-1);
	KTEST_EXPECT_TRUE(t, test_tsk_thread_flag(child.task, TIF_FPU_RELOAD));
	KTEST_EXPECT_MEMEQ(t, cf->fpstate->regs.fxsave.xmm_space, p.st[0].expect.bytes[0], 16);
	KTEST_EXPECT_MEMEQ(t, (u8 *)cf->fpstate->regs.fxsave.xmm_space + 16 * 15,
			   p.st[0].expect.bytes[15], 16);
	if (boot_cpu_has(X86_FEATURE_XSAVE))
		KTEST_EXPECT_EQ(t, cf->fpstate->regs.xsave.header.xfeatures & XFEATURE_MASK_PASID, 0ULL);

	// After the reset of exec the task gets the initial registers: all zero.
	run_cmd(&p.st[0], CMD_FLUSH);
	memset(&p.st[0].expect, 0, sizeof(p.st[0].expect));
	run_cmd(&p.st[0], CMD_CHECK);
	KTEST_EXPECT_EQ(t, p.st[0].ok, 1);
	child.destroy();
	p.destroy();
}
