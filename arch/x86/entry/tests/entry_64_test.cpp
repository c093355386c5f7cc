// The entry code's handling of GS: the paranoid entries (the NMI and a kernel-mode debug
// exception) run their handler on this CPU's per-CPU base whatever GS base they found, and
// give the found one back; the guarded selector load survives a bad selector with the
// kernel GS base intact; a kernel-mode VMM-communication frame moves off its stack.
#include "testing/ktest/ktest.h"
#include <asm/cpu_entry_area.h>
#include <asm/idtentry.h>
#include <asm/msr.h>
#include <asm/nmi.h>
#include <asm/percpu.h>
#include <asm/segment.h>
#include <asm/special_insns.h>
#include <asm/stacktrace.h>
#include <asm/tlbflush.h>
#include <asm/traps.h>
#include <orvex/notifier.h>
#include <orvex/sched.h>
#include <orvex/string.h>

extern "C" void asm_load_gs_index(unsigned int selector);

// Late: the FSGSBASE instructions are enabled once the boot processor is identified.
KTEST_SUITE(entry_stubs, KTEST_LATE);

namespace
{

constexpr u32 MSR_GS_BASE = 0xc0000101;
constexpr u32 MSR_KERNEL_GS_BASE = 0xc0000102;
constexpr unsigned long TF = 1UL << 8;

constexpr unsigned long AC = 1UL << 18;

// The GS base, this_cpu_off and the flags as the handler saw them.
unsigned long handler_gsbase, handler_cpu_off, handler_flags;
int handler_calls;

void note_gs_in_handler()
{
	handler_calls++;
	handler_gsbase = rdmsrq(MSR_GS_BASE);
	handler_cpu_off = this_cpu_read(this_cpu_off);
	handler_flags = native_save_fl();
}

int gs_nmi_handler(unsigned int, struct pt_regs *)
{
	note_gs_in_handler();
	return NMI_HANDLED;
}

bool debug_probe_armed;

int gs_debug_probe(struct notifier_block *, unsigned long val, void *data)
{
	auto *args = static_cast<struct die_args *>(data);

	if (!debug_probe_armed || (val != DIE_DEBUG && val != DIE_INT3))
		return NOTIFY_DONE;
	note_gs_in_handler();
	if (val == DIE_DEBUG)
		args->regs->flags &= ~TF;
	return NOTIFY_STOP;
}

struct notifier_block gs_debug_nb = {gs_debug_probe, nullptr, 0};

// Run the trigger with GS base = base (nothing in between may use GS) and return the GS
// base found right after it; the kernel's base is back before returning.
unsigned long with_gs_base(unsigned long base, bool nmi)
{
	unsigned long saved, after, flags;

	// An interrupt in the window would enter the kernel on the test's base.
	local_irq_save(flags);

	if (nmi)
		asm volatile("rdgsbase %[saved]\n\t"
			     "wrgsbase %[base]\n\t"
			     "int $2\n\t"
			     "rdgsbase %[after]\n\t"
			     "wrgsbase %[saved]"
			     : [saved] "=&r"(saved), [after] "=&r"(after)
			     : [base] "r"(base)
			     : "memory");
	else
		asm volatile("rdgsbase %[saved]\n\t"
			     "wrgsbase %[base]\n\t"
			     "pushfq\n\t"
			     "orq $0x100, (%%rsp)\n\t"
			     "popfq\n\t"
			     "nop\n\t"
			     "rdgsbase %[after]\n\t"
			     "wrgsbase %[saved]"
			     : [saved] "=&r"(saved), [after] "=&r"(after)
			     : [base] "r"(base)
			     : "memory", "cc");
	local_irq_restore(flags);
	return after;
}

} // namespace

// A GS base chosen by user code can be negative: with the FSGSBASE instructions the
// paranoid entries must neither trust nor lose it.
KTEST(entry_stubs, paranoid_entries_replace_and_restore_gs_base)
{
	if (!(native_read_cr4() & X86_CR4_FSGSBASE)) {
		// Without the instructions only the kernel writes the base: the handler still
		// runs on it.
		KTEST_ASSERT_EQ(t, register_nmi_handler(NMI_LOCAL, gs_nmi_handler, 0, "ktest_gs"),
				0);
		handler_calls = 0;
		asm volatile("int $2" ::: "memory");
		unregister_nmi_handler(NMI_LOCAL, "ktest_gs");
		KTEST_EXPECT_EQ(t, handler_calls, 1);
		KTEST_EXPECT_EQ(t, handler_gsbase, this_cpu_read(this_cpu_off));
		return;
	}

	const unsigned long kernel_base = this_cpu_read(this_cpu_off);
	// Negative (kernel-looking) and positive (user-looking) bases, and zero.
	const unsigned long bases[] = {kernel_base + 64, 0xffff800000001000UL, 0x7ffff000UL, 0};

	KTEST_ASSERT_EQ(t, register_nmi_handler(NMI_LOCAL, gs_nmi_handler, 0, "ktest_gs"), 0);
	KTEST_ASSERT_EQ(t, register_die_notifier(&gs_debug_nb), 0);
	debug_probe_armed = true;
	static const bool through_nmi[] = {true, false};
	for (bool nmi : through_nmi) {
		for (unsigned long base : bases) {
			handler_calls = 0;
			handler_gsbase = handler_cpu_off = 0;
			unsigned long after = with_gs_base(base, nmi);
			KTEST_EXPECT_EQ(t, handler_calls, 1);
			KTEST_EXPECT_EQ(t, handler_gsbase, kernel_base);
			KTEST_EXPECT_EQ(t, handler_cpu_off, kernel_base);
			KTEST_EXPECT_EQ(t, after, base);
			if (t->failed) {
				ktest_fail(t, __FILE__, __LINE__, "%s with GS base %lx",
					   nmi ? "NMI" : "debug", base);
				break;
			}
		}
	}
	debug_probe_armed = false;
	unregister_die_notifier(&gs_debug_nb);
	unregister_nmi_handler(NMI_LOCAL, "ktest_gs");
	KTEST_EXPECT_EQ(t, rdmsrq(MSR_GS_BASE), kernel_base);
}

KTEST(entry_stubs, load_gs_index_keeps_kernel_base)
{
	const struct {
		unsigned int selector;
		unsigned int expect; // the selector GS holds afterwards
	} cases[] = {
	    {__USER_DS, __USER_DS},
	    {0, 0},
	    {0x1000 | 3, 0}, // beyond the GDT: the load faults and GS ends up null
	    {__CPUNODE_SEG, __CPUNODE_SEG},
	    {__TSS_SELECTOR, 0}, // a system descriptor: the load faults too
	};
	const unsigned long kernel_base = this_cpu_read(this_cpu_off);
	const unsigned long user_base = rdmsrq(MSR_KERNEL_GS_BASE);

	for (const auto &c : cases) {
		unsigned long flags = native_save_fl();
		native_irq_disable();
		asm_load_gs_index(c.selector);
		unsigned int sel;
		asm volatile("movl %%gs, %0" : "=r"(sel));
		asm_load_gs_index(0);
		if (flags & X86_EFLAGS_IF)
			native_irq_enable();
		KTEST_EXPECT_EQ(t, sel, c.expect);
		KTEST_EXPECT_EQ(t, rdmsrq(MSR_GS_BASE), kernel_base);
		KTEST_EXPECT_EQ(t, this_cpu_read(this_cpu_off), kernel_base);
		if (t->failed) {
			ktest_fail(t, __FILE__, __LINE__, "selector %#x", c.selector);
			break;
		}
	}
	wrmsrq(MSR_KERNEL_GS_BASE, user_base);
}

// An interrupted kernel stack receives the frame just below the interrupted stack pointer,
// aligned down to 8 bytes.
KTEST(entry_stubs, vc_frame_moves_to_interrupted_stack)
{
	unsigned long area[64];
	struct pt_regs regs;

	memset(&regs, 0, sizeof(regs));
	for (unsigned int i = 0; i < sizeof(regs) / sizeof(long); i++)
		((unsigned long *)&regs)[i] = 0x1000 + i;
	regs.ip = (unsigned long)vc_switch_off_ist;
	regs.sp = (unsigned long)&area[63] + 3;

	struct pt_regs *moved = vc_switch_off_ist(&regs);
	KTEST_EXPECT_EQ(t, (unsigned long)(moved + 1), (unsigned long)&area[63]);
	KTEST_EXPECT_EQ(t, memcmp(moved, &regs, sizeof(regs)), 0);
}

// With SMAP, an entry from code that had opened user access (AC set) runs its handler with
// AC clear; the interrupted code gets its AC back.
KTEST(entry_stubs, entries_clear_ac)
{
	if (!(native_read_cr4() & X86_CR4_SMAP))
		return;
	const struct {
		const char *name;
		void (*trigger)();
	} cases[] = {
	    {"nmi",
	     [] {
		     asm volatile("stac\n\tint $2\n\tclac" ::: "memory");
	     }},
	    {"int3",
	     [] {
		     asm volatile("stac\n\tint3\n\tclac" ::: "memory");
	     }},
	    {"debug",
	     [] {
		     asm volatile("stac\n\tpushfq\n\torq $0x100, (%%rsp)\n\tpopfq\n\tnop\n\t"
				  "clac" ::
				      : "memory", "cc");
	     }},
	};
	unsigned long after;

	KTEST_ASSERT_EQ(t, register_nmi_handler(NMI_LOCAL, gs_nmi_handler, 0, "ktest_ac"), 0);
	KTEST_ASSERT_EQ(t, register_die_notifier(&gs_debug_nb), 0);
	debug_probe_armed = true;
	for (const auto &c : cases) {
		handler_calls = 0;
		handler_flags = AC;
		c.trigger();
		KTEST_EXPECT_EQ(t, handler_calls, 1);
		KTEST_EXPECT_EQ(t, handler_flags & AC, 0UL);
		if (t->failed) {
			ktest_fail(t, __FILE__, __LINE__, "entry through %s", c.name);
			break;
		}
	}
	// The interrupted AC comes back with the interrupted flags.
	asm volatile("stac\n\tint3\n\tpushfq\n\tpopq %0\n\tclac" : "=r"(after) : : "memory");
	KTEST_EXPECT_EQ(t, after & AC, AC);
	debug_probe_armed = false;
	unregister_die_notifier(&gs_debug_nb);
	unregister_nmi_handler(NMI_LOCAL, "ktest_ac");
}
