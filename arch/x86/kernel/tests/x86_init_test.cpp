// The platform operation tables: the native defaults in place, and the legacy ISA hole that
// the memory-type code leaves untracked. The set-up's report of the image's placement.
#include "testing/ktest/ktest.h"
#include <asm/bootparam.h>
#include <asm/setup.h>
#include <asm/tsc.h>
#include <asm/x86_init.h>
#include "arch/x86/mm/tests/log_records.h"

KTEST_SUITE(x86_platform, KTEST_EARLY);

KTEST(x86_platform, untracked_isa_range)
{
	const struct {
		u64 start, end;
		bool isa;
	} cases[] = {
		{ 0xa0000, 0x100000, true },
		{ 0xc0000, 0xc8000, true },
		{ 0x9f000, 0xa1000, false },  // starts below the hole
		{ 0xf0000, 0x100001, false }, // ends past it
		{ 0x100000, 0x200000, false },
	};
	for (const auto &c : cases)
		KTEST_EXPECT_EQ(t, x86_platform.is_untracked_pat_range(c.start, c.end), c.isa);
}

KTEST(x86_platform, native_defaults)
{
	KTEST_EXPECT_TRUE(t, x86_platform.iommu_shutdown == iommu_shutdown_noop);
	KTEST_EXPECT_TRUE(t, x86_platform.get_nmi_reason == default_get_nmi_reason);
	KTEST_EXPECT_TRUE(t, x86_platform.nmi_init == default_nmi_init);
	KTEST_EXPECT_FALSE(t, x86_platform.hyper.is_private_mmio(0xfee00000));
	KTEST_EXPECT_TRUE(t, x86_cpuinit.parallel_bringup);
	KTEST_EXPECT_TRUE(t, x86_cpuinit.fixup_cpu_id == nullptr);
	KTEST_EXPECT_EQ(t, iommu_init_noop(), 0);
	KTEST_EXPECT_TRUE(t, x86_platform.save_sched_clock_state == tsc_save_sched_clock_state);
	KTEST_EXPECT_TRUE(t, x86_platform.restore_sched_clock_state == tsc_restore_sched_clock_state);
	// A native guest changes encryption attributes with nothing to prepare and no flush.
	KTEST_EXPECT_EQ(t, x86_platform.guest.enc_status_change_prepare(0, 1, true), 0);
	KTEST_EXPECT_EQ(t, x86_platform.guest.enc_status_change_finish(0, 1, false), 0);
	KTEST_EXPECT_FALSE(t, x86_platform.guest.enc_tlb_flush_required(true));
	KTEST_EXPECT_FALSE(t, x86_platform.guest.enc_cache_flush_required());
	x86_platform.guest.enc_kexec_begin();
	x86_platform.guest.enc_kexec_finish();
}

// The panic report of the image's offset: the image runs at its link address, so the offset
// is 0 whenever the loader may have moved it, and the dumper says so.
KTEST(x86_platform, kernel_offset_report)
{
	u8 saved = boot_params.hdr.loadflags;
	const struct {
		u8 loadflags;
		const char *line;
	} cases[] = {
		{ (u8)(saved & ~KASLR_FLAG), "Kernel Offset: disabled" },
		{ (u8)(saved | KASLR_FLAG),
		  "Kernel Offset: 0x0 from 0xffffffff81000000 (relocation range: "
		  "0xffffffff80000000-0xffffffffbfffffff)" },
	};
	for (const auto &c : cases) {
		boot_params.hdr.loadflags = c.loadflags;
		u64 seq = prb_next_seq(prb);
		KTEST_EXPECT_EQ(t, dump_kernel_offset(), 0);
		KTEST_EXPECT_EQ(t, count_log_records(seq, c.line), 1U);
	}
	boot_params.hdr.loadflags = saved;
}
