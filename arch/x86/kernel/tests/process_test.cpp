// Thread state and idle: arch_prctl on the running task, the "idle" parameter and the idle
// choice, the C1E erratum work-around on a canned register value, and register-dump rows.
#include <asm/process.h>
#include <asm/switch_to.h>
#include <asm/cpufeature.h>
#include <asm/cpufeatures.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/stacktrace.h>
#include <asm/cpu_entry_area.h>
#include <asm/percpu.h>
#include <orvex/errno.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/string.h>
#include <lib/tests/log_watch.h>
#include <testing/ktest/ktest.h>

KTEST_SUITE(process, KTEST_LATE);


KTEST(process, arch_prctl_fs_base_rows)
{
	struct task_struct *cur = get_current();
	unsigned long saved = x86_fsbase_read_task(cur);
	u64 readback = 0;

	KTEST_EXPECT_EQ(t, __do_sys_arch_prctl(0x1002, 0x7ffffffff000UL), -EPERM);
	KTEST_EXPECT_EQ(t, __do_sys_arch_prctl(0x1001, ~0UL), -EPERM);
	KTEST_EXPECT_EQ(t, __do_sys_arch_prctl(0x1002, 0x7fffffffefffUL), 0);
	KTEST_EXPECT_EQ(t, x86_fsbase_read_task(cur), 0x7fffffffefffUL);
	// The base goes out through the user copy: a kernel destination is refused untouched
	// (user:gsbase reads it back into a program's memory).
	KTEST_EXPECT_EQ(t, __do_sys_arch_prctl(0x1003, (unsigned long)&readback), -EFAULT);
	KTEST_EXPECT_EQ(t, __do_sys_arch_prctl(0x1004, (unsigned long)&readback), -EFAULT);
	KTEST_EXPECT_EQ(t, readback, 0ULL);
	KTEST_EXPECT_EQ(t, __do_sys_arch_prctl(0x1002, saved), 0);

	// The user GS base is the inactive one while in the kernel; the kernel's stays.
	unsigned long kgs = (unsigned long)this_cpu_ptr(&pcpu_hot);
	KTEST_EXPECT_EQ(t, __do_sys_arch_prctl(0x1001, 0x7f0000001000UL), 0);
	KTEST_EXPECT_EQ(t, x86_gsbase_read_task(cur), 0x7f0000001000UL);
	KTEST_EXPECT_EQ(t, (unsigned long)this_cpu_ptr(&pcpu_hot), kgs);
	KTEST_EXPECT_EQ(t, __do_sys_arch_prctl(0x1001, 0), 0);

	KTEST_EXPECT_EQ(t, __do_sys_arch_prctl(0x1fff, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, __do_sys_arch_prctl(0x1023, 17), -EOPNOTSUPP);
	KTEST_EXPECT_EQ(t, __do_sys_arch_prctl(0x1023, 19), -EINVAL);
	KTEST_EXPECT_EQ(t, __do_sys_arch_prctl(0x1011, 0), 1);
	if (!boot_cpu_has(X86_FEATURE_CPUID_FAULT))
		KTEST_EXPECT_EQ(t, __do_sys_arch_prctl(0x1012, 0), -ENODEV);
}

KTEST(process, another_tasks_bases_come_from_its_record)
{
	static struct task_struct other;

	memset(&other, 0, sizeof(other));
	KTEST_EXPECT_EQ(t, do_arch_prctl_64(&other, 0x1002, 0x1234000), 0);
	KTEST_EXPECT_EQ(t, other.thread.fsbase, 0x1234000UL);
	KTEST_EXPECT_EQ(t, x86_fsbase_read_task(&other), 0x1234000UL);
	// A TLS selector without FSGSBASE reads the base from the task's descriptor.
	other.thread.tls_array[1].base0 = 0x5678;
	other.thread.tls_array[1].base1 = 0x34;
	other.thread.tls_array[1].base2 = 0x12;
	KTEST_EXPECT_EQ(t, x86_fsgsbase_read_task(&other, (13 << 3) | 3), 0x12345678UL);
	KTEST_EXPECT_EQ(t, x86_fsgsbase_read_task(&other, (13 << 3) | 4), 0UL); // LDT
	KTEST_EXPECT_EQ(t, x86_fsgsbase_read_task(&other, (11 << 3) | 3), 0UL);
}

KTEST(process, idle_parameter)
{
	enum idle_boot_override saved = boot_option_idle_override;
	int poll = cpu_idle_force_poll;
	void (*routine)(void) = x86_idle;
	log_watch w;

	char poll_s[] = "poll", halt_s[] = "halt", bad_s[] = "sometimes";
	boot_option_idle_override = IDLE_NO_OVERRIDE;
	KTEST_EXPECT_EQ(t, idle_setup(bad_s), -EINVAL);
	KTEST_EXPECT_EQ(t, idle_setup(nullptr), -EINVAL);
	KTEST_EXPECT_EQ(t, (int)boot_option_idle_override, (int)IDLE_NO_OVERRIDE);

	KTEST_EXPECT_EQ(t, idle_setup(poll_s), 0);
	KTEST_EXPECT_EQ(t, (int)boot_option_idle_override, (int)IDLE_POLL);
	KTEST_EXPECT_EQ(t, cpu_idle_force_poll, poll + 1);
	KTEST_EXPECT_EQ(t, w.count("process: using polling idle threads"), 1);
	x86_idle = nullptr;
	select_idle_routine();
	KTEST_EXPECT_TRUE(t, x86_idle == nullptr);

	KTEST_EXPECT_EQ(t, idle_setup(halt_s), 0);
	x86_idle = nullptr;
	select_idle_routine();
	KTEST_EXPECT_TRUE(t, x86_idle == default_idle);

	boot_option_idle_override = saved;
	cpu_idle_force_poll = poll;
	x86_idle = routine;
}

KTEST(process, mwait_needs_a_c1_substate_when_extensions_are_reported)
{
	static const struct {
		u32 ecx, edx;
		bool mwait;
	} rows[] = {
		{ 0x0, 0x0, true },	// no extensions: MWAIT enters C1
		{ 0x1, 0x0, false },	// extensions without a C1 sub-state
		{ 0x1, 0x20, true },	// two C1 sub-states
		{ 0x3, 0x1120, true },
		{ 0x3, 0x1100, false }, // only deeper states
	};
	for (const auto &r : rows)
		KTEST_EXPECT_EQ(t, mwait_c1_substates_usable(r.ecx, r.edx), r.mwait);
}

namespace {
u64 canned_pending_msg;
u64 read_canned(void) { return canned_pending_msg; }
} // namespace

KTEST(process, c1e_erratum_on_a_canned_register)
{
	struct cpuinfo_x86 saved = boot_cpu_data;
	int broadcast = arch_needs_tick_broadcast;
	log_watch w;

	set_cpu_bug(&boot_cpu_data, X86_BUG_AMD_E400);
	clear_cpu_bug(&boot_cpu_data, X86_BUG_APIC_C1E);
	int_pending_msg_hook = read_canned;

	canned_pending_msg = 0x07ffffff; // C1E not active
	arch_post_acpi_subsys_init();
	KTEST_EXPECT_FALSE(t, boot_cpu_has_bug(X86_BUG_APIC_C1E));
	canned_pending_msg = 0x10000000;
	arch_post_acpi_subsys_init();
	KTEST_EXPECT_TRUE(t, boot_cpu_has_bug(X86_BUG_APIC_C1E));
	KTEST_EXPECT_EQ(t, arch_needs_tick_broadcast, 1);
	KTEST_EXPECT_EQ(t, w.count("process: System has AMD C1E erratum E400. Workaround enabled."), 1);
	// With the erratum the idle choice falls back from MWAIT.
	KTEST_EXPECT_FALSE(t, prefer_mwait_c1_over_halt());

	int_pending_msg_hook = nullptr;
	boot_cpu_data = saved;
	arch_needs_tick_broadcast = broadcast;
}

KTEST(process, register_dump_rows)
{
	struct pt_regs regs = {};
	log_watch w;

	regs.orig_ax = (unsigned long)-1;
	regs.cs = 0x10;
	__show_regs(&regs, SHOW_REGS_ALL, KERN_INFO);
	KTEST_EXPECT_EQ(t, w.count("ORIG_RAX:"), 0);
	KTEST_EXPECT_EQ(t, w.count("RAX: 0000000000000000 RBX:"), 1);
	KTEST_EXPECT_EQ(t, w.count("CR2: "), 1);
	// Debug registers at their reset values print nothing.
	KTEST_EXPECT_EQ(t, w.count("DR0:"), 0);

	w.reset();
	regs.orig_ax = 59;
	__show_regs(&regs, SHOW_REGS_SHORT, KERN_INFO);
	KTEST_EXPECT_EQ(t, w.count(" ORIG_RAX: 000000000000003b"), 1);
	KTEST_EXPECT_EQ(t, w.count("CR2: "), 0);
}
