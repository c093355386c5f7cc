// Exception paths that no test can come back from, or that need the host, for whole-boot
// checks: with "ktest=traps_boot ktest_trap=<kind>" the case below does one of
//   bug             run into a BUG site: "kernel BUG at" the file and line, an oops
//   stack_overflow  recurse on the debug exception stack into its guard page: a double
//                   fault, reported as a hit of that stack's guard page
//   double_fault    push with the stack pointer in an unmapped page that is no stack
//   nmi_wait        say "ktest_trap: waiting for an NMI", halt until an NMI that nobody
//                   claims arrives (the host sends it), then go on: the unknown-NMI report
//                   and the rest of the boot follow
//   idle_nmi        say "ktest_trap: idling until an NMI" and run the chosen idle routine,
//                   with interrupts enabled and nothing to raise one, until such an NMI
//   null_read       read address 0: the NULL-pointer page-fault oops
//   nx_exec         call into data through the direct map: the execute-protection report
//   rodata_write    make the image read-only, then write to its read-only data
//   monitor_wait    say "ktest_trap: waiting for the monitor" and halt for good, so that
//                   the host can inspect the machine
// Without the option the case does nothing.
#include "testing/ktest/ktest.h"
#include <asm/cpu_entry_area.h>
#include <asm/hardirq.h>
#include <asm/nmi.h>
#include <asm/process.h>
#include <asm/percpu_stubs.h>
#include <asm/special_insns.h>
#include <orvex/bug.h>
#include <orvex/init.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/string.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include "arch/x86/mm/mm_internal.h"

KTEST_SUITE(traps_boot, KTEST_LATE);

extern "C" char __entry_text_start[], __entry_text_end[];

namespace {

char trap_kind[32];

int __init ktest_trap_setup(char *arg)
{
	if (arg)
		strscpy(trap_kind, arg, sizeof(trap_kind));
	return 0;
}
early_param("ktest_trap", ktest_trap_setup);

volatile int keep_going = 1;

// A return instruction in data, to be called through its direct-map alias.
unsigned char data_ret[16] = { 0xc3 };
__attribute__((used)) const unsigned long rodata_word = 1;

noinline void recurse(int depth)
{
	volatile char frame[256];
	frame[0] = (char)depth;
	if (keep_going)
		recurse(depth + frame[0] + 1);
	// Used after the call, so the call cannot become a jump.
	frame[1] = frame[0];
}

[[noreturn]] void run_on_stack(unsigned long top, void (*fn)(int))
{
	asm volatile("movq %0, %%rsp\n\t"
		     "xorl %%edi, %%edi\n\t"
		     "call *%1" ::"r"(top),
		     "r"(fn)
		     : "memory");
	__builtin_unreachable();
}

} // namespace

KTEST(traps_boot, trigger)
{
	struct cpu_entry_area *cea = get_cpu_entry_area(0);

	if (!strcmp(trap_kind, "bug"))
		BUG();
	if (!strcmp(trap_kind, "stack_overflow"))
		run_on_stack(cea_estack_top(0, ESTACK_DB), recurse);
	if (!strcmp(trap_kind, "double_fault"))
		asm volatile("movq %0, %%rsp\n\tpushq $0" ::"r"(
				     (unsigned long)cea->estacks.IST_top_guard + 64)
			     : "memory");
	if (!strcmp(trap_kind, "null_read"))
		(void)*(volatile unsigned long *)0;
	if (!strcmp(trap_kind, "nx_exec"))
		((void (*)(void))__va(__pa_symbol(data_ret)))();
	if (!strcmp(trap_kind, "rodata_write")) {
		if (!kernel_set_to_readonly)
			protect_kernel_image();
		*(volatile unsigned long *)&rodata_word = 2;
	}
	if (!strcmp(trap_kind, "monitor_wait")) {
		pr_notice("ktest_trap: entry text %lx-%lx\n", (unsigned long)__entry_text_start,
			  (unsigned long)__entry_text_end);
		pr_notice("ktest_trap: waiting for the monitor\n");
		for (;;)
			native_halt();
	}
	if (!strcmp(trap_kind, "nmi_wait")) {
		// Interrupts stay off: only an NMI ends a halt.
		unsigned int unknown = gs_read(nmi_stats.unknown);
		unsigned int count = this_cpu_read(irq_stat.__nmi_count);
		pr_notice("ktest_trap: waiting for an NMI\n");
		while (gs_read(nmi_stats.unknown) == unknown)
			native_halt();
		pr_notice("ktest_trap: CPU %d NMI count rose by %u\n", smp_processor_id(),
			  this_cpu_read(irq_stat.__nmi_count) - count);
	}
	if (!strcmp(trap_kind, "idle_nmi")) {
		// Mask the legacy controller the firmware left running, so that only the NMI can
		// end the idle routine's halt.
		asm volatile("outb %b0, $0x21\n\toutb %b0, $0xa1" ::"a"(0xff));
		unsigned int unknown = gs_read(nmi_stats.unknown);
		pr_notice("ktest_trap: idling until an NMI\n");
		while (gs_read(nmi_stats.unknown) == unknown)
			arch_cpu_idle();
	}
}
