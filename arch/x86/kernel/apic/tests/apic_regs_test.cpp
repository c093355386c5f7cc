// The local APIC code on fake register backends: a page of plain memory standing for the
// xAPIC registers, and recording MSR accessors standing for the x2APIC ones.
#include "testing/ktest/ktest.h"
#include "arch/x86/kernel/apic/tests/apic_capture.h"
#include "kernel/sched/tests/others_stopped.h"
#include <asm/apic.h>
#include <asm/io_apic.h>
#include <asm/irqflags.h>
#include <asm/percpu.h>
#include <asm/topology.h>
#include <acpi/acpixf.h>
#include <acpi/actbl.h>
#include <orvex/cpumask.h>
#include <orvex/errno.h>
#include <orvex/percpu.h>
#include <orvex/string.h>

KTEST_SUITE(apic_regs, KTEST_LATE);

extern "C" {
extern struct cpumask *cluster_masks; // per CPU
}

namespace {

alignas(4096) u32 fake_page[1024];

u32 &reg(u32 off) { return fake_page[off / 4]; }

// Runs with interrupts off while the register page is the fake one, and with the other
// processors stopped: their EOIs, IPIs and timer writes would go to the page.
struct fake_xapic {
	others_stopped others;
	void *saved;
	unsigned long flags;
	fake_xapic()
	{
		local_irq_save(flags);
		memset(fake_page, 0, sizeof(fake_page));
		saved = apic_mmio_base;
		apic_mmio_base = fake_page;
	}
	~fake_xapic()
	{
		apic_mmio_base = saved;
		local_irq_restore(flags);
	}
};

struct msr_write {
	u32 msr;
	u64 val;
};
msr_write msr_log[16];
unsigned int msr_count;

u64 fake_msr_read(u32 msr) { return 0x1000u + msr; }
void fake_msr_write(u32 msr, u64 val)
{
	if (msr_count < 16)
		msr_log[msr_count] = {msr, val};
	msr_count++;
}

// The x2APIC accessors are the machine's: the other processors are stopped meanwhile.
struct fake_x2apic {
	others_stopped others;
	struct apic_msr_ops saved;
	unsigned long flags;
	fake_x2apic()
	{
		local_irq_save(flags);
		saved = x2apic_msr;
		x2apic_msr.read = fake_msr_read;
		x2apic_msr.write = fake_msr_write;
		msr_count = 0;
	}
	~fake_x2apic()
	{
		x2apic_msr = saved;
		local_irq_restore(flags);
	}
};

} // namespace

KTEST(apic_regs, x2apic_register_access)
{
	fake_x2apic fx;

	KTEST_EXPECT_EQ(t, apic_x2apic_phys.read(APIC_DFR), 0xffffffffu);
	KTEST_EXPECT_EQ(t, apic_x2apic_phys.read(APIC_LVT0), 0x1000u + 0x835u);
	// Read-only or absent registers take no write.
	static const u32 dropped[] = {APIC_ID, APIC_LVR, APIC_LDR, APIC_DFR};
	for (u32 r : dropped)
		apic_x2apic_phys.write(r, 1);
	KTEST_EXPECT_EQ(t, msr_count, 0u);
	apic_x2apic_phys.write(APIC_TASKPRI, 0x10);
	apic_x2apic_phys.eoi();
	apic_x2apic_phys.send_IPI_self(0x41);
	KTEST_ASSERT_EQ(t, msr_count, 3u);
	KTEST_EXPECT_EQ(t, msr_log[0].msr, 0x808u);
	KTEST_EXPECT_EQ(t, msr_log[0].val, 0x10ull);
	KTEST_EXPECT_EQ(t, msr_log[1].msr, 0x80bu);
	KTEST_EXPECT_EQ(t, msr_log[2].msr, 0x83fu);
	KTEST_EXPECT_EQ(t, msr_log[2].val, 0x41ull);
}

// The caller in cluster 1 (x2APIC ID 17): one logical write with its logical ID, vector 2
// as an NMI, and nothing from the but-self variant.
KTEST(apic_regs, cluster_ipi_logical_destination)
{
	static u32 logical[16];
	static struct cpumask c0;
	u32 *saved_ids = x86_cpu_to_logical_apicid;
	struct cpumask *m0 = per_cpu(cluster_masks, 0);

	logical[0] = 0x00010002; // cluster 1, position 1
	cpumask_clear(&c0);
	cpumask_set_cpu(0, &c0);
	fake_x2apic fx;
	x86_cpu_to_logical_apicid = logical;
	per_cpu(cluster_masks, 0) = &c0;
	apic_x2apic_cluster.send_IPI_mask(cpumask_of(0), 0x42);
	apic_x2apic_cluster.send_IPI_mask(cpumask_of(0), 2);
	apic_x2apic_cluster.send_IPI_mask_allbutself(cpumask_of(0), 0x42);
	apic_x2apic_cluster.send_IPI(0, 0x43);
	x86_cpu_to_logical_apicid = saved_ids;
	per_cpu(cluster_masks, 0) = m0;

	KTEST_ASSERT_EQ(t, msr_count, 3u);
	KTEST_EXPECT_EQ(t, msr_log[0].msr, 0x830u);
	KTEST_EXPECT_EQ(t, msr_log[0].val, (u64)0x00010002 << 32 | APIC_DEST_LOGICAL | 0x42);
	KTEST_EXPECT_EQ(t, msr_log[1].val, (u64)0x00010002 << 32 | APIC_DEST_LOGICAL | APIC_DM_NMI);
	KTEST_EXPECT_EQ(t, msr_log[2].val, (u64)0x00010002 << 32 | APIC_DEST_LOGICAL | 0x43);
}

KTEST(apic_regs, install_once_and_overrides_survive)
{
	static console_capture cap;
	static struct apic copy;
	struct apic *before = apic;
	int (*wake)(u32, unsigned long) = [](u32, unsigned long) { return 7; };
	bool copy_wakes, probed_physflat, physflat_wakes, restored;

	copy = apic_physflat;
	copy.name = "ktest copy";
	// Started before the others stop: registering a console may start a printing thread.
	// Unregistering prints what was logged meanwhile.
	capture_begin(&cap);
	{
		// The driver is the whole machine's: nobody else sends through it meanwhile.
		others_stopped others;
		__x86_apic_override.wakeup_secondary_cpu_64 = wake;
		apic_install_driver(&copy);
		apic_install_driver(&copy);
		copy_wakes = copy.wakeup_secondary_cpu_64 == wake;

		// The late probe settles on physical flat again: the override is applied to it
		// too.
		x86_64_probe_apic();
		probed_physflat = apic == &apic_physflat;
		physflat_wakes = apic_physflat.wakeup_secondary_cpu_64 == wake;

		__x86_apic_override.wakeup_secondary_cpu_64 = nullptr;
		apic_physflat.wakeup_secondary_cpu_64 = nullptr;
		apic_install_driver(before);
		restored = apic == before;
	}
	capture_stop();
	KTEST_EXPECT_EQ(t, count_of(&cap, "APIC: Switched APIC routing to: ktest copy\n"), 1u);
	KTEST_EXPECT_TRUE(t, copy_wakes);
	KTEST_EXPECT_TRUE(t, probed_physflat);
	KTEST_EXPECT_TRUE(t, physflat_wakes);
	KTEST_EXPECT_TRUE(t, restored);
}

KTEST(apic_regs, msi_composition)
{
	struct row {
		u32 dest, vector;
		bool ext, dmar;
		u32 lo, hi, data;
	};
	static const row rows[] = {
		{0x01, 0x41, false, false, 0xfee01000, 0, 0x41},
		{0xff, 0xea, false, false, 0xfeeff000, 0, 0xea},
		{0x1234, 0x30, true, false, 0xfee34000 | (0x12 << 5), 0, 0x30},
		{0x123456, 0x50, false, true, 0xfee56000, 0x123400, 0x50},
	};
	bool saved = virt_ext_dest_id;

	for (const row &r : rows) {
		struct irq_cfg cfg = {r.dest, r.vector};
		struct msi_msg msg;

		virt_ext_dest_id = r.ext;
		__irq_msi_compose_msg(&cfg, &msg, r.dmar);
		KTEST_EXPECT_EQ(t, msg.address_lo, r.lo);
		KTEST_EXPECT_EQ(t, msg.address_hi, r.hi);
		KTEST_EXPECT_EQ(t, msg.data, r.data);
		KTEST_EXPECT_EQ(t, x86_msi_msg_get_destid(&msg, r.dmar), r.dmar ? r.dest : r.dest & 0xff);
	}
	virt_ext_dest_id = saved;
}

KTEST(apic_regs, lint0_by_mode)
{
	struct row {
		bool ioapic_off;
		int pic;
		u32 lint0_before, lint0_after;
	};
	static const row rows[] = {
		{false, 0, 0x10700, 0x10700}, // masked by firmware, IO-APIC routing: stays masked
		{true, 0, 0x10700, 0x700},    // no IO-APIC: the 8259 comes through LINT0
		{false, 1, 0x10700, 0x700},   // PIC mode
		{false, 0, 0x700, 0x700},     // left unmasked
	};
	bool saved_off = ioapic_is_disabled;
	int saved_pic = pic_mode;

	for (const row &r : rows) {
		fake_xapic fx;
		reg(APIC_LVR) = 0x50014;
		reg(APIC_LVT0) = r.lint0_before;
		ioapic_is_disabled = r.ioapic_off;
		pic_mode = r.pic;
		setup_local_APIC();
		u32 lint0 = reg(APIC_LVT0), spiv = reg(APIC_SPIV), tpr = reg(APIC_TASKPRI);
		ioapic_is_disabled = saved_off;
		pic_mode = saved_pic;
		KTEST_EXPECT_EQ(t, lint0, r.lint0_after);
		KTEST_EXPECT_EQ(t, spiv & 0x1ff, 0x1ffu);
		KTEST_EXPECT_EQ(t, tpr & 0xff, 0x10u);
	}
}

// With maxlvt 3 the performance-counter and thermal entries and the ESR are left alone.
KTEST(apic_regs, clear_with_three_lvt_entries)
{
	fake_xapic fx;

	reg(APIC_LVR) = 0x30014;
	reg(APIC_LVTPC) = 0x4e;
	reg(APIC_LVTTHMR) = 0x4f;
	reg(APIC_ESR) = 0x5a;
	reg(APIC_LVT0) = 0x700;
	clear_local_APIC();
	KTEST_EXPECT_EQ(t, reg(APIC_LVTPC), 0x4eu);
	KTEST_EXPECT_EQ(t, reg(APIC_LVTTHMR), 0x4fu);
	KTEST_EXPECT_EQ(t, reg(APIC_ESR), 0x5au);
	KTEST_EXPECT_EQ(t, reg(APIC_LVT0), APIC_LVT_MASKED);
	KTEST_EXPECT_EQ(t, reg(APIC_LVTERR), APIC_LVT_MASKED);

	reg(APIC_LVR) = 0x50014;
	clear_local_APIC();
	KTEST_EXPECT_EQ(t, reg(APIC_LVTPC), APIC_LVT_MASKED);
	KTEST_EXPECT_EQ(t, reg(APIC_LVTTHMR), 0x4fu | APIC_LVT_MASKED);
	KTEST_EXPECT_EQ(t, reg(APIC_ESR), 0u);
}

KTEST(apic_regs, extended_lvt_reservations)
{
	static console_capture cap;
	int saved[APIC_EILVT_NR_MAX];

	for (unsigned int i = 0; i < APIC_EILVT_NR_MAX; i++)
		saved[i] = atomic_read(&eilvt_offsets[i]);
	// Started before the others stop (registering a console may start a printing thread);
	// unregistering prints what was logged meanwhile.
	capture_begin(&cap);
	{
		fake_xapic fx;
		atomic_set(&eilvt_offsets[1], 0);
		// Extended entries come out of reset masked.
		reg(APIC_EILVTn(1)) = APIC_EILVT_MASKED;
		KTEST_EXPECT_EQ(t, setup_APIC_eilvt(4, 0x40, 0, 0), -EINVAL);
		KTEST_EXPECT_EQ(t, setup_APIC_eilvt(1, 0x40, 0, 0), 0);
		KTEST_EXPECT_EQ(t, reg(APIC_EILVTn(1)), 0x40u);
		// The same vector again, as a second processor would ask.
		KTEST_EXPECT_EQ(t, setup_APIC_eilvt(1, 0x40, 0, 0), 0);
		int other = setup_APIC_eilvt(1, 0x41, 0, 0);
		KTEST_EXPECT_EQ(t, other, -EINVAL);
		// Masked requests are always allowed.
		KTEST_EXPECT_EQ(t, setup_APIC_eilvt(1, 0, 0, 1), 0);
		KTEST_EXPECT_EQ(t, reg(APIC_EILVTn(1)), APIC_EILVT_MASKED);
	}
	// Unregistering waits for the console list's readers: not with interrupts off.
	capture_stop();
	KTEST_EXPECT_TRUE(t, capture_has(&cap, "[Firmware Bug]: cpu 0, try to use APIC510 (LVT offset 1) for vector 0x41"));
	KTEST_EXPECT_TRUE(t, capture_has(&cap, "on another cpu"));
	for (unsigned int i = 0; i < APIC_EILVT_NR_MAX; i++)
		atomic_set(&eilvt_offsets[i], saved[i]);
}

KTEST(apic_regs, disconnect_to_virtual_wire)
{
	fake_xapic fx;

	reg(APIC_SPIV) = 0x1ff;
	reg(APIC_LVT0) = 0x10700;
	reg(APIC_LVT1) = 0x10400;
	disconnect_bsp_APIC(0);
	KTEST_EXPECT_EQ(t, reg(APIC_SPIV), 0x10fu);
	KTEST_EXPECT_EQ(t, reg(APIC_LVT0), 0x5700u);
	KTEST_EXPECT_EQ(t, reg(APIC_LVT1), 0x5400u);
	disconnect_bsp_APIC(1);
	KTEST_EXPECT_EQ(t, reg(APIC_LVT0), APIC_LVT_MASKED);
}

// A request that never leaves the IRR: one warning after the drain rounds, and the set-up
// goes on.
KTEST(apic_regs, stale_request_on_the_fake_page)
{
	static console_capture cap;
	u32 spiv;

	// Started before the others stop (registering a console may start a printing thread);
	// unregistering prints what was logged meanwhile.
	capture_begin(&cap);
	{
		fake_xapic fx;
		reg(APIC_LVR) = 0x50014;
		reg(APIC_IRR + 0x20) = 1u << 3; // vector 0x43
		setup_local_APIC();
		spiv = reg(APIC_SPIV);
	}
	// Unregistering waits for the console list's readers: not with interrupts off.
	capture_stop();
	KTEST_EXPECT_EQ(t, count_of(&cap, "APIC: Stale IRR: "), 1u);
	KTEST_EXPECT_EQ(t, spiv & 0x1ff, 0x1ffu);
}

// The FADT asks for physical x2APIC destinations from revision 3 on, through flag bit 19;
// the physical driver's late probe then takes the machine in x2APIC mode.
KTEST(apic_regs, fadt_physical_destination_mode)
{
	static const struct {
		u8 revision;
		u32 flags;
		bool physical;
	} rows[] = {
		{ 1, ACPI_FADT_APIC_PHYSICAL, false },
		{ 2, ACPI_FADT_APIC_PHYSICAL | ACPI_FADT_HW_REDUCED, false },
		{ 3, 0, false },
		{ 3, ACPI_FADT_APIC_PHYSICAL, true },
		{ 6, ACPI_FADT_APIC_PHYSICAL | ACPI_FADT_HW_REDUCED, true },
		{ 6, ~ACPI_FADT_APIC_PHYSICAL, false },
	};
	u8 saved_revision = acpi_gbl_FADT.header.revision;
	u32 saved_flags = acpi_gbl_FADT.flags;
	int saved_mode = x2apic_mode, saved_phys = x2apic_phys;
	unsigned long flags;

	for (const auto &r : rows) {
		// The mode flags are the whole machine's.
		others_stopped others;
		local_irq_save(flags);
		acpi_gbl_FADT.header.revision = r.revision;
		acpi_gbl_FADT.flags = r.flags;
		bool fadt = x2apic_fadt_phys();
		x2apic_phys = 0;
		x2apic_mode = 0;
		int probe_off = apic_x2apic_phys.probe();
		x2apic_mode = 1;
		int probe_on = apic_x2apic_phys.probe();
		x2apic_mode = saved_mode;
		x2apic_phys = saved_phys;
		acpi_gbl_FADT.header.revision = saved_revision;
		acpi_gbl_FADT.flags = saved_flags;
		local_irq_restore(flags);

		KTEST_EXPECT_EQ(t, fadt, r.physical);
		KTEST_EXPECT_EQ(t, probe_off, 0);
		// In x2APIC mode the physical driver also keeps the machine it already drives.
		KTEST_EXPECT_EQ(t, probe_on != 0, r.physical || apic == &apic_x2apic_phys);
	}
}

// QEMU's machines are no multi-chassis box; asking twice gives the answer of the one check.
KTEST(apic_regs, not_a_clustered_box)
{
	KTEST_EXPECT_FALSE(t, apic_is_clustered_box());
	KTEST_EXPECT_FALSE(t, apic_is_clustered_box());
}
