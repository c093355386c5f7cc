// Per-processor state after start-up: the pinned CR4 and CR0 bits, the CR4 shadow, the
// system-call registers and the descriptor tables.
#include "kernel/sched/tests/held_on_cpu.h"
#include "testing/ktest/ktest.h"
#include "arch/x86/mm/tests/log_records.h"
#include <asm/cpu_entry_area.h>
#include <asm/cpu_init.h>
#include <asm/cpufeature.h>
#include <asm/desc.h>
#include <asm/irqflags.h>
#include <asm/msr.h>
#include <asm/tlbflush.h>
#include <orvex/kernel.h>
#include <orvex/string.h>
// Last: its flag macros collide with constants of the headers above.
#include <asm/processor-flags.h>

KTEST_SUITE(cpu_regs, KTEST_LATE);

// Pinning is on after start-up, and it holds the security bits the boot processor set.
KTEST(cpu_regs, pinning_state)
{
	KTEST_EXPECT_TRUE(t, cr_pinning);
	KTEST_EXPECT_EQ(t, cr4_pinned_bits, cr4_read_shadow() & X86_CR4_PINNED_MASK);
	KTEST_EXPECT_EQ(t, cr4_read_shadow(), native_read_cr4());
	KTEST_EXPECT_EQ(t, !!(cr4_pinned_bits & X86_CR4_SMEP), boot_cpu_has(X86_FEATURE_SMEP));
	KTEST_EXPECT_EQ(t, !!(cr4_pinned_bits & X86_CR4_SMAP), boot_cpu_has(X86_FEATURE_SMAP));
	KTEST_EXPECT_TRUE(t, native_read_cr0() & X86_CR0_WP);
}

// Clearing SMEP after pinning leaves it set and warns once; a second attempt warns no more.
KTEST(cpu_regs, pinned_smep)
{
	if (!(cr4_pinned_bits & X86_CR4_SMEP))
		return;
	u64 seq = prb_next_seq(prb);

	cr4_clear_bits(X86_CR4_SMEP);
	KTEST_EXPECT_TRUE(t, native_read_cr4() & X86_CR4_SMEP);
	// The shadow holds what the register holds.
	KTEST_EXPECT_TRUE(t, cr4_read_shadow() & X86_CR4_SMEP);
	KTEST_EXPECT_EQ(t, count_log_records(seq, "pinned CR4 bits changed: 0x100000!?"), 1U);

	unsigned long flags;
	local_irq_save(flags);
	native_write_cr4(native_read_cr4() & ~X86_CR4_SMEP);
	local_irq_restore(flags);
	cr4_clear_bits(X86_CR4_SMEP);
	KTEST_EXPECT_TRUE(t, native_read_cr4() & X86_CR4_SMEP);
	KTEST_EXPECT_EQ(t, count_log_records(seq, "pinned CR4 bits changed"), 1U);
}

// CR0.WP cannot be dropped either.
KTEST(cpu_regs, pinned_wp)
{
	u64 seq = prb_next_seq(prb);
	unsigned long cr0 = native_read_cr0();

	native_write_cr0(cr0 & ~X86_CR0_WP);
	KTEST_EXPECT_TRUE(t, native_read_cr0() & X86_CR0_WP);
	native_write_cr0(cr0 & ~X86_CR0_WP);
	KTEST_EXPECT_EQ(t, native_read_cr0(), cr0);
	KTEST_EXPECT_EQ(t, count_log_records(seq, "CR0 WP bit went missing!?"), 1U);
}

// A change that leaves the shadow as it is writes nothing; a real one updates both.
KTEST(cpu_regs, shadow_updates)
{
	unsigned long before = cr4_read_shadow();
	cr4_set_bits(before & X86_CR4_PGE);
	KTEST_EXPECT_EQ(t, cr4_read_shadow(), before);

	bool had_tsd = before & X86_CR4_TSD;
	cr4_set_bits(X86_CR4_TSD);
	KTEST_EXPECT_TRUE(t, native_read_cr4() & X86_CR4_TSD);
	KTEST_EXPECT_TRUE(t, cr4_read_shadow() & X86_CR4_TSD);
	cr4_clear_bits(X86_CR4_TSD);
	KTEST_EXPECT_FALSE(t, native_read_cr4() & X86_CR4_TSD);
	if (had_tsd)
		cr4_set_bits(X86_CR4_TSD);
	KTEST_EXPECT_EQ(t, cr4_read_shadow(), before);
}

// The system-call registers as cpu_init left them.
KTEST(cpu_regs, syscall_msrs)
{
	held_on_cpu on0(0); // the registers read are processor 0's
	KTEST_ASSERT_TRUE(t, on0.ok());
	KTEST_EXPECT_EQ(t, rdmsrq(0xc0000081), 0x0023001000000000ULL);
	KTEST_EXPECT_EQ(t, rdmsrq(0xc0000082), (u64)(unsigned long)entry_SYSCALL_64);
	KTEST_EXPECT_EQ(t, rdmsrq(0xc0000084), 0x257fd5ULL);
	if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL)
		KTEST_EXPECT_EQ(t, rdmsrq(0xc0000083),
				(u64)(unsigned long)(ia32_enabled() ? entry_SYSCALL_compat
								    : entry_SYSCALL32_ignore));
	if (ia32_enabled()) {
		KTEST_EXPECT_EQ(t, rdmsrq(0x174), 0x10ULL);
		KTEST_EXPECT_EQ(t, rdmsrq(0x175),
				(u64)(unsigned long)(&get_cpu_entry_area(0)->entry_stack_page + 1));
		KTEST_EXPECT_EQ(t, rdmsrq(0x176), (u64)(unsigned long)entry_SYSENTER_compat);
	}
	KTEST_EXPECT_EQ(t, rdmsrq(0xc0000102), 0ULL);
}

// After cpu_init the read-only GDT alias is loaded, with the TSS descriptor (busy) and the
// CPU-number descriptor in place.
KTEST(cpu_regs, descriptor_tables)
{
	held_on_cpu on0(0); // the registers read are processor 0's
	KTEST_ASSERT_TRUE(t, on0.ok());
	struct desc_ptr gdt;
	native_store_gdt(&gdt);
	KTEST_EXPECT_EQ(t, gdt.address, (unsigned long)get_cpu_gdt_ro(0));
	KTEST_EXPECT_EQ(t, (unsigned int)gdt.size, 127U);
	KTEST_EXPECT_EQ(t, native_store_tr(), 0x40UL);

	const struct desc_struct *rw = get_cpu_gdt_rw(0);
	KTEST_EXPECT_EQ(t, memcmp(rw, get_cpu_gdt_ro(0), 16 * 8), 0);
	const struct ldttss_desc *tss = (const struct ldttss_desc *)&rw[GDT_ENTRY_TSS];
	KTEST_EXPECT_EQ(t, (unsigned int)tss->type, 0xbU); // 64-bit TSS, busy
	KTEST_EXPECT_EQ(t, (unsigned int)(tss->limit0 | (tss->limit1 << 16)), 0x4087U);
	const struct desc_struct &cpunode = rw[GDT_ENTRY_CPUNODE];
	KTEST_EXPECT_EQ(t, (unsigned int)cpunode.limit0, 0U);
	KTEST_EXPECT_EQ(t, (unsigned int)cpunode.dpl, 3U);

	unsigned int limit;
	asm("lsl %1, %0" : "=r"(limit) : "r"((unsigned int)__CPUNODE_SEG));
	KTEST_EXPECT_EQ(t, limit, 0U);

	const struct tss_struct *t_rw = cpu_ptr(&cpu_tss_rw, 0);
	KTEST_EXPECT_EQ(t, t_rw->x86_tss.io_bitmap_base, 0x4088U);
	KTEST_EXPECT_EQ(t, t_rw->x86_tss.sp0, (u64)(unsigned long)(&get_cpu_entry_area(0)->entry_stack_page + 1));
	KTEST_EXPECT_EQ(t, t_rw->x86_tss.ist[0], cea_estack_top(0, ESTACK_DF));
	KTEST_EXPECT_EQ(t, t_rw->io_bitmap.mapall[IO_BITMAP_LONGS], ~0UL);
}
