// Cost of the system-call path and of the user copies, in time-stamp counter cycles: the
// null call (number -1) beside a bare SYSCALL/SYSRET round trip (the entry register of
// this processor pointed, for that loop only, at a stub that returns at once), getpid,
// and copy_to_user/copy_from_user of 64 bytes, 4 KiB and 64 KiB beside a plain memcpy of
// the same size, for each block-copy form.
#include "testing/ktest/ktest.h"
#include "arch/x86/entry/tests/user_mode_fixture.h"
#include "arch/x86/mm/tests/user_pages.h"
#include "arch/x86/lib/tests/user_copy_forms.h"
#include <asm/irqflags.h>
#include <asm/msr.h>
#include <asm/uaccess_64.h>
#include <orvex/sprintf.h>
#include <orvex/uaccess.h>

KBENCH_SUITE(entry_bench, KTEST_LATE);

#define BENCH_CODE 0x7fffffe00000
#define BENCH_STACK_TOP 0x7fffffe02000
// %r12 counts down the calls; RAX is reloaded for each.
asm(".pushsection .rodata\n"
    ".globl entry_bench_prog, entry_bench_prog_end, entry_bench_nr\n"
    "entry_bench_prog:\n"
    "	movl $20000, %r12d\n"
    "1:	.byte 0x48, 0xc7, 0xc0\n" // movq $imm32, %rax
    "entry_bench_nr:\n"
    "	.long 0\n"
    "	syscall\n"
    "	decl %r12d\n"
    "	jnz 1b\n"
    "	int3\n"
    "entry_bench_prog_end:\n"
    // The bare entry: straight back.
    ".pushsection .entry.text, \"ax\"\n"
    ".globl entry_bench_sysret_stub\n"
    "entry_bench_sysret_stub:\n"
    "	sysretq\n"
    ".popsection\n"
    ".popsection");

extern "C" const u8 entry_bench_prog[], entry_bench_prog_end[], entry_bench_nr[];
extern "C" void entry_bench_sysret_stub(void);

namespace {

constexpr unsigned int CALLS = 20000;
constexpr unsigned long MSR_LSTAR = 0xc0000082;

// Cycles per call of the program with the given number, LSTAR optionally replaced.
unsigned long long calls_cycles(user_pages &up, u8 *code, s32 nr, bool bare)
{
	memcpy(code, entry_bench_prog, (size_t)(entry_bench_prog_end - entry_bench_prog));
	memcpy(code + (entry_bench_nr - entry_bench_prog), &nr, 4);
	(void)up;
	user_run run;
	run.ip = BENCH_CODE;
	run.sp = BENCH_STACK_TOP;
	u64 lstar = rdmsrq(MSR_LSTAR);
	unsigned long flags;
	// Interrupts stay off on this processor while the entry register is the stub's.
	local_irq_save(flags);
	if (bare)
		wrmsrq(MSR_LSTAR, (u64)(unsigned long)entry_bench_sysret_stub);
	u64 start = ktest_cycles();
	bool ran = run.go();
	u64 cycles = ktest_cycles() - start;
	if (bare)
		wrmsrq(MSR_LSTAR, lstar);
	local_irq_restore(flags);
	run.destroy();
	return ran ? cycles / CALLS : 0;
}

unsigned long form_from_user(void *to, const void *from, unsigned long n)
{
	return copy_from_user(to, from, n);
}

unsigned long form_to_user(void *to, const void *from, unsigned long n)
{
	return copy_to_user(to, from, n);
}

unsigned long form_memcpy(void *to, const void *from, unsigned long n)
{
	memcpy(to, from, n);
	return 0;
}

} // namespace

KTEST(entry_bench, system_calls)
{
	user_pages up;
	KTEST_ASSERT_TRUE(t, up.create(BENCH_CODE));
	u8 *code = (u8 *)up.map(BENCH_CODE, true);
	void *stack = up.map(BENCH_STACK_TOP - PAGE_SIZE);
	if (!code || !stack) {
		up.destroy();
		KTEST_ASSERT_TRUE(t, false);
	}
	ktest_bench_report(t, "null_call", calls_cycles(up, code, -1, false), "cycles");
	ktest_bench_report(t, "bare_syscall_sysret", calls_cycles(up, code, -1, true), "cycles");
	ktest_bench_report(t, "getpid", calls_cycles(up, code, 39, false), "cycles");
	up.destroy();
}

KTEST(entry_bench, user_copies)
{
	static constexpr unsigned long BUF = 0x7fffffe00000UL;
	user_pages up;
	KTEST_ASSERT_TRUE(t, up.create(BUF));
	for (unsigned int i = 0; i < 16; i++) {
		if (!up.map(BUF + i * PAGE_SIZE)) {
			up.destroy();
			KTEST_ASSERT_TRUE(t, false);
		}
	}
	u8 *kbuf = (u8 *)__get_free_pages(GFP_KERNEL, 4);
	u8 *kbuf2 = (u8 *)__get_free_pages(GFP_KERNEL, 4);
	if (!kbuf || !kbuf2) {
		if (kbuf)
			free_pages((unsigned long)kbuf, 4);
		up.destroy();
		KTEST_ASSERT_TRUE(t, false);
	}
	// The checked calls, every block-copy form reading user memory, and memcpy.
	struct form {
		const char *name;
		copy_fn fn;
		bool to_user;
	};
	form forms[3 + sizeof(copy_forms) / sizeof(copy_forms[0])] = {
		{ "copy_from_user", form_from_user, false },
		{ "copy_to_user", form_to_user, true },
		{ "memcpy", form_memcpy, false },
	};
	for (size_t i = 0; i < sizeof(copy_forms) / sizeof(copy_forms[0]); i++)
		forms[3 + i] = { copy_forms[i].name, copy_forms[i].fn, false };
	static const unsigned long sizes[] = { 64, 4096, 65536 };
	for (const auto &f : forms) {
		for (unsigned long size : sizes) {
			unsigned int rounds = size >= 65536 ? 50 : 1000;
			void *to = f.to_user ? (void *)BUF : kbuf;
			const void *from = f.to_user ? (const void *)kbuf
				       : f.fn == form_memcpy ? (const void *)kbuf2 : (const void *)BUF;
			u64 start = ktest_cycles();
			for (unsigned int i = 0; i < rounds; i++)
				(void)f.fn(to, from, size);
			u64 cycles = (ktest_cycles() - start) / rounds;
			// Bench names are single words: "rep_movs_alternative erms" is reported as
			// from_user_rep_movs_alternative_erms_<size>.
			char name[80];
			if (f.fn == form_from_user || f.fn == form_to_user || f.fn == form_memcpy)
				snprintf(name, sizeof(name), "%s_%lu", f.name, size);
			else
				snprintf(name, sizeof(name), "from_user_%s_%lu", f.name, size);
			for (char *c = name; *c; c++)
				if (*c == ' ')
					*c = '_';
			ktest_bench_report(t, name, cycles, "cycles");
		}
	}
	free_pages((unsigned long)kbuf, 4);
	free_pages((unsigned long)kbuf2, 4);
	up.destroy();
}
