// The architecture's side of ACPI at boot: whether ACPI is used at all (options and DMI
// rows), locating and reserving the tables, and reading the tables the architecture needs
// before drivers run. The MADT gives the local APIC address, the processors (registered with
// the CPU topology), the IO-APICs and the interrupt overrides, the SCI and the NMI sources;
// the FADT gives the legacy-device flags and the PM timer port; the HPET table the HPET.
// After boot: GSI registration, the global-lock primitives, the hot-add hooks and the HPET
// window in the resource tree.
#define pr_fmt(fmt) "ACPI: " fmt

#include <acpi/acpixf.h>
#include <asm/apic.h>
#include <asm/bootparam.h>
#include <asm/cpufeature.h>
#include <asm/cpufeatures.h>
#include <asm/e820.h>
#include <asm/hpet.h>
#include <asm/hw_irq.h>
#include <asm/i8259.h>
#include <asm/io.h>
#include <asm/io_apic.h>
#include <asm/irqdomain.h>
#include <asm/topology.h>
#include <asm/x86_init.h>
#include <orvex/acpi.h>
#include <orvex/bitops.h>
#include <orvex/dmi.h>
#include <orvex/early_ioremap.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/ioport.h>
#include <orvex/irq.h>
#include <orvex/memblock.h>
#include <orvex/mutex.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include "arch/x86/kernel/acpi/boot.h"

extern "C" {

int acpi_disabled;
int acpi_pci_disabled;
int acpi_noirq;
int acpi_force;
int acpi_strict;
int acpi_disable_cmcff;
bool acpi_ioapic;
enum acpi_irq_model_id acpi_irq_model = ACPI_IRQ_MODEL_PIC;
int acpi_skip_timer_override;
int acpi_use_timer_override;
int acpi_fix_pin2_polarity;
u8 acpi_sci_flags;
u32 acpi_sci_override_gsi = INVALID_ACPI_IRQ;
u64 acpi_lapic_addr = APIC_DEFAULT_PHYS_BASE;
bool has_lapic_cpus;
bool acpi_support_online_capable;
u32 isa_irq_to_gsi[NR_IRQS_LEGACY] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 };
bool acpi_int_src_ovr[NR_IRQS_LEGACY];
int (*__acpi_register_gsi)(struct device *dev, u32 gsi, int trigger, int polarity) =
	acpi_register_gsi_pic;
void (*__acpi_unregister_gsi)(u32 gsi);
DEFINE_MUTEX(acpi_ioapic_lock);
struct resource *hpet_res;
int sbf_port = -1;
// Where the MADT walk registers processors; the tests record them instead.
void (*acpi_register_lapic)(u32 apic_id, u32 acpi_id, bool present) = topology_register_apic;

} // extern "C"

namespace {

void disable_acpi(void)
{
	acpi_disabled = 1;
	acpi_pci_disabled = 1;
	acpi_noirq = 1;
}

bool cpu_has_lapic(void) { return boot_cpu_has(X86_FEATURE_APIC); }

// The highest APIC id the interrupt delivery mode can address.
u32 max_apic_id(void) { return x2apic_mode ? 0xffffffffu : 0xfe; }

// The common first check of every subtable handler: the fixed part of the entry lies inside
// the table and the entry says it is at least that long.
template <typename T> T *madt_entry(union acpi_subtable_headers *header, unsigned long end)
{
	if (!header || (unsigned long)header + sizeof(T) > end ||
	    header->common.length < sizeof(T))
		return nullptr;
	return (T *)header;
}

// The same, and the entry logged: the first step of every handler but the counting pass.
template <typename T> T *madt_entry_logged(union acpi_subtable_headers *header, unsigned long end)
{
	T *p = madt_entry<T>(header, end);
	if (p)
		acpi_table_print_madt_entry(&header->common);
	return p;
}

// The local APIC NMI entries, of either width: only LINT1 carries an NMI here.
template <typename T> int parse_nmi_entry(union acpi_subtable_headers *header, unsigned long end)
{
	T *p = madt_entry_logged<T>(header, end);
	if (!p)
		return -EINVAL;
	if (p->lint != 1)
		pr_warn("NMI not connected to LINT 1!\n");
	return 0;
}

struct ioapic_domain_cfg dynamic_ioapic_cfg(void)
{
	return { .type = IOAPIC_DOMAIN_DYNAMIC, .ops = &mp_ioapic_irqdomain_ops, .dev = nullptr };
}

bool processor_usable(u32 lapic_flags)
{
	return (lapic_flags & ACPI_MADT_ENABLED) || !acpi_support_online_capable ||
	       (lapic_flags & ACPI_MADT_ONLINE_CAPABLE);
}

} // namespace

extern "C" {

// DMI rows.
int dmi_disable_acpi(const struct dmi_system_id *d)
{
	if (!acpi_force) {
		pr_notice("%s detected: acpi off\n", d->ident);
		disable_acpi();
	} else {
		pr_notice("Warning: DMI blacklist says broken, but acpi forced\n");
	}
	return 0;
}

int disable_acpi_irq(const struct dmi_system_id *d)
{
	if (!acpi_force) {
		pr_notice("%s detected: force use of acpi=noirq\n", d->ident);
		acpi_noirq = 1;
	}
	return 0;
}

int disable_acpi_pci(const struct dmi_system_id *d)
{
	if (!acpi_force) {
		pr_notice("%s detected: force use of pci=noacpi\n", d->ident);
		acpi_pci_disabled = 1;
		acpi_noirq = 1;
	}
	return 0;
}

int disable_acpi_xsdt(const struct dmi_system_id *d)
{
	if (!acpi_force) {
		pr_notice("%s detected: force use of acpi=rsdt\n", d->ident);
		acpi_gbl_do_not_use_xsdt = 1;
	} else {
		pr_notice("Warning: DMI blacklist says broken, but acpi XSDT forced\n");
	}
	return 0;
}

int dmi_ignore_irq0_timer_override(const struct dmi_system_id *d)
{
	if (!acpi_skip_timer_override) {
		pr_notice("%s detected: Ignoring BIOS IRQ0 override\n", d->ident);
		acpi_skip_timer_override = 1;
	}
	return 0;
}

const struct dmi_system_id acpi_dmi_table[] = {
	{ dmi_disable_acpi, "IBM Thinkpad",
	  { DMI_MATCH(DMI_BOARD_VENDOR, "IBM"), DMI_MATCH(DMI_BOARD_NAME, "2629H1G") } },
	{ disable_acpi_irq, "ASUS A7V",
	  { DMI_MATCH(DMI_BOARD_VENDOR, "ASUSTeK Computer INC"), DMI_MATCH(DMI_BOARD_NAME, "<A7V>"),
	    DMI_MATCH(DMI_BIOS_VERSION, "ASUS A7V ACPI BIOS Revision 1007") } },
	{ disable_acpi_irq, "IBM Thinkpad 600 Series 2645",
	  { DMI_MATCH(DMI_BOARD_VENDOR, "IBM"), DMI_MATCH(DMI_BOARD_NAME, "2645") } },
	{ disable_acpi_irq, "IBM Thinkpad 600 Series 2646",
	  { DMI_MATCH(DMI_BOARD_VENDOR, "IBM"), DMI_MATCH(DMI_BOARD_NAME, "2646") } },
	{ disable_acpi_pci, "ASUS PR-DLS",
	  { DMI_MATCH(DMI_BOARD_VENDOR, "ASUSTeK Computer INC."), DMI_MATCH(DMI_BOARD_NAME, "PR-DLS"),
	    DMI_MATCH(DMI_BIOS_VERSION, "ASUS PR-DLS ACPI BIOS Revision 1010"),
	    DMI_MATCH(DMI_BIOS_DATE, "03/21/2003") } },
	{ disable_acpi_pci, "Acer TravelMate 36x Laptop",
	  { DMI_MATCH(DMI_SYS_VENDOR, "Acer"), DMI_MATCH(DMI_PRODUCT_NAME, "TravelMate 360") } },
	{ disable_acpi_xsdt, "Advantech DAC-BJ01",
	  { DMI_MATCH(DMI_SYS_VENDOR, "NEC"), DMI_MATCH(DMI_PRODUCT_NAME, "Bearlake CRB Board"),
	    DMI_MATCH(DMI_BIOS_VERSION, "V1.12"), DMI_MATCH(DMI_BIOS_DATE, "02/01/2011") } },
	{},
};

const struct dmi_system_id acpi_dmi_table_late[] = {
	{ dmi_ignore_irq0_timer_override, "HP nx6115 laptop",
	  { DMI_MATCH(DMI_SYS_VENDOR, "Hewlett-Packard"), DMI_MATCH(DMI_PRODUCT_NAME, "HP Compaq nx6115") } },
	{ dmi_ignore_irq0_timer_override, "HP NX6125 laptop",
	  { DMI_MATCH(DMI_SYS_VENDOR, "Hewlett-Packard"), DMI_MATCH(DMI_PRODUCT_NAME, "HP Compaq nx6125") } },
	{ dmi_ignore_irq0_timer_override, "HP NX6325 laptop",
	  { DMI_MATCH(DMI_SYS_VENDOR, "Hewlett-Packard"), DMI_MATCH(DMI_PRODUCT_NAME, "HP Compaq nx6325") } },
	{ dmi_ignore_irq0_timer_override, "HP 6715b laptop",
	  { DMI_MATCH(DMI_SYS_VENDOR, "Hewlett-Packard"), DMI_MATCH(DMI_PRODUCT_NAME, "HP Compaq 6715b") } },
	{ dmi_ignore_irq0_timer_override, "FUJITSU SIEMENS",
	  { DMI_MATCH(DMI_SYS_VENDOR, "FUJITSU SIEMENS"), DMI_MATCH(DMI_PRODUCT_NAME, "AMILO PRO V2030") } },
	{},
};

// Early mappings for the table code of the kit's OS layer.
void *__acpi_map_table(unsigned long phys, unsigned long size)
{
	if (!phys || !size)
		return nullptr;
	return early_memremap(phys, size);
}

void __acpi_unmap_table(void *map, unsigned long size)
{
	if (!map || !size)
		return;
	early_memunmap(map, size);
}

void x86_default_set_root_pointer(u64 addr) { boot_params.acpi_rsdp_addr = addr; }
u64 x86_default_get_root_pointer(void) { return boot_params.acpi_rsdp_addr; }
acpi_physical_address acpi_arch_get_root_pointer(void) { return x86_init.acpi.get_root_pointer(); }

int acpi_mps_check(void) { return 0; }

// The MADT header: the local APIC address, the 8259 flag, the online-capable rule.
int acpi_parse_madt(struct acpi_table_header *table)
{
	if (!cpu_has_lapic())
		return -EINVAL;
	if (!table) {
		pr_warn("Unable to map MADT\n");
		return -ENODEV;
	}
	auto *madt = (struct acpi_table_madt *)table;
	if (madt->address) {
		acpi_lapic_addr = madt->address;
		pr_debug("Local APIC address 0x%08x\n", madt->address);
	}
	if (madt->flags & ACPI_MADT_PCAT_COMPAT)
		legacy_pic_pcat_compat();
	if (acpi_gbl_FADT.header.revision > 6 ||
	    (acpi_gbl_FADT.header.revision == 6 && acpi_gbl_FADT.minor_revision >= 3))
		acpi_support_online_capable = true;
	return 0;
}

int acpi_parse_lapic_addr_ovr(union acpi_subtable_headers *header, const unsigned long end)
{
	auto *p = madt_entry_logged<acpi_madt_local_apic_override>(header, end);
	if (!p)
		return -EINVAL;
	acpi_lapic_addr = p->address;
	return 0;
}

int acpi_check_lapic(union acpi_subtable_headers *header, const unsigned long end)
{
	auto *p = madt_entry<acpi_madt_local_apic>(header, end);
	if (!p)
		return -EINVAL;
	if (p->id != 0xff && processor_usable(p->lapic_flags))
		has_lapic_cpus = true;
	return 0;
}

int acpi_parse_lapic(union acpi_subtable_headers *header, const unsigned long end)
{
	auto *p = madt_entry_logged<acpi_madt_local_apic>(header, end);
	if (!p)
		return -EINVAL;
	if (p->id == 0xff || !processor_usable(p->lapic_flags))
		return 0;
	acpi_register_lapic(p->id, p->processor_id, p->lapic_flags & ACPI_MADT_ENABLED);
	return 0;
}

int acpi_parse_x2apic(union acpi_subtable_headers *header, const unsigned long end)
{
	auto *p = madt_entry_logged<acpi_madt_local_x2apic>(header, end);
	if (!p)
		return -EINVAL;
	u32 id = p->local_apic_id;
	bool enabled = p->lapic_flags & ACPI_MADT_ENABLED;
	if (id == 0xffffffffu || !processor_usable(p->lapic_flags))
		return 0;
	// An 8-bit entry already describes a processor with an id that fits it.
	if (has_lapic_cpus && id < 0xff)
		return 0;
	if (id > max_apic_id()) {
		if (enabled)
			pr_warn("x2apic entry ignored\n");
		return 0;
	}
	acpi_register_lapic(id, p->uid, enabled);
	return 0;
}

int acpi_parse_sapic(union acpi_subtable_headers *header, const unsigned long end)
{
	auto *p = madt_entry_logged<acpi_madt_local_sapic>(header, end);
	if (!p)
		return -EINVAL;
	acpi_register_lapic(((u32)p->id << 8) | p->eid, p->processor_id,
			       p->lapic_flags & ACPI_MADT_ENABLED);
	return 0;
}

int acpi_parse_lapic_nmi(union acpi_subtable_headers *header, const unsigned long end)
{
	return parse_nmi_entry<acpi_madt_local_apic_nmi>(header, end);
}

int acpi_parse_x2apic_nmi(union acpi_subtable_headers *header, const unsigned long end)
{
	return parse_nmi_entry<acpi_madt_local_x2apic_nmi>(header, end);
}

int acpi_parse_ioapic(union acpi_subtable_headers *header, const unsigned long end)
{
	auto *p = madt_entry_logged<acpi_madt_io_apic>(header, end);
	if (!p)
		return -EINVAL;
	struct ioapic_domain_cfg cfg = dynamic_ioapic_cfg();
	if (p->global_irq_base < (u32)nr_legacy_irqs())
		cfg.type = IOAPIC_DOMAIN_LEGACY;
	mp_register_ioapic(p->id, p->address, p->global_irq_base, &cfg);
	return 0;
}

int mp_register_ioapic_irq(u8 bus_irq, u8 polarity, u8 trigger, u32 gsi)
{
	int ioapic = mp_find_ioapic(gsi);
	if (ioapic < 0) {
		pr_warn("Failed to find ioapic for gsi : %u\n", gsi);
		return ioapic;
	}
	struct mpc_intsrc m = {
		.type = MP_INTSRC,
		.irqtype = mp_INT,
		.irqflag = (u16)((trigger << 2) | polarity),
		.srcbus = 0,
		.srcbusirq = bus_irq,
		.dstapic = (u8)mpc_ioapic_id(ioapic),
		.dstirq = (u8)mp_find_ioapic_pin(ioapic, gsi),
	};
	mp_save_irq(&m);
	return 0;
}

int ext_mp_register_ioapic_irq(u8 bus_irq, u8 polarity, u8 trigger, u32 gsi)
{
	return mp_register_ioapic_irq(bus_irq, polarity, trigger, gsi);
}

void mp_override_legacy_irq(u8 bus_irq, u8 polarity, u8 trigger, u32 gsi)
{
	if (bus_irq >= NR_IRQS_LEGACY) {
		pr_warn("Invalid bus_irq %u for legacy override\n", bus_irq);
		return;
	}
	// The timer is edge-triggered whatever the firmware says.
	if (bus_irq == 0 && trigger == ACPI_MADT_TRIGGER_LEVEL)
		trigger = ACPI_MADT_TRIGGER_EDGE;
	if (mp_register_ioapic_irq(bus_irq, polarity, trigger, gsi) < 0)
		return;
	// No two ISA IRQs map to one GSI.
	if (gsi < (u32)nr_legacy_irqs() && isa_irq_to_gsi[gsi] == gsi)
		isa_irq_to_gsi[gsi] = INVALID_ACPI_IRQ;
	isa_irq_to_gsi[bus_irq] = gsi;
}

void acpi_sci_ioapic_setup(u8 bus_irq, u16 polarity, u16 trigger, u32 gsi)
{
	if (trigger == 0)
		trigger = ACPI_MADT_TRIGGER_LEVEL;
	if (polarity == 0)
		polarity = ACPI_MADT_POLARITY_ACTIVE_LOW;
	if (acpi_sci_flags & ACPI_MADT_TRIGGER_MASK)
		trigger = (acpi_sci_flags & ACPI_MADT_TRIGGER_MASK) >> 2;
	if (acpi_sci_flags & ACPI_MADT_POLARITY_MASK)
		polarity = acpi_sci_flags & ACPI_MADT_POLARITY_MASK;
	if (bus_irq < NR_IRQS_LEGACY)
		mp_override_legacy_irq(bus_irq, (u8)polarity, (u8)trigger, gsi);
	else
		mp_register_ioapic_irq(bus_irq, (u8)polarity, (u8)trigger, gsi);
	acpi_penalize_sci_irq(bus_irq, trigger, polarity);
	acpi_sci_override_gsi = gsi;
}

int acpi_parse_int_src_ovr(union acpi_subtable_headers *header, const unsigned long end)
{
	auto *p = madt_entry_logged<acpi_madt_interrupt_override>(header, end);
	if (!p)
		return -EINVAL;

	if (p->source_irq < NR_IRQS_LEGACY)
		acpi_int_src_ovr[p->source_irq] = true;
	if (p->source_irq == acpi_gbl_FADT.sci_interrupt) {
		acpi_sci_ioapic_setup(p->source_irq, p->inti_flags & ACPI_MADT_POLARITY_MASK,
				      (p->inti_flags & ACPI_MADT_TRIGGER_MASK) >> 2, p->global_irq);
		return 0;
	}
	if (p->source_irq == 0 && acpi_skip_timer_override) {
		pr_warn("BIOS IRQ0 override ignored.\n");
		return 0;
	}
	u16 flags = p->inti_flags;
	if (p->source_irq == 0 && p->global_irq == 2 && acpi_fix_pin2_polarity &&
	    (flags & ACPI_MADT_POLARITY_MASK)) {
		flags &= (u16)~ACPI_MADT_POLARITY_MASK;
		pr_warn("BIOS IRQ0 pin2 override: forcing polarity to high active.\n");
	}
	mp_override_legacy_irq(p->source_irq, flags & ACPI_MADT_POLARITY_MASK,
			       (flags & ACPI_MADT_TRIGGER_MASK) >> 2, p->global_irq);
	return 0;
}

int acpi_parse_nmi_src(union acpi_subtable_headers *header, const unsigned long end)
{
	return madt_entry_logged<acpi_madt_nmi_source>(header, end) ? 0 : -EINVAL;
}

// The identity records of the ISA IRQs that no override took.
void mp_config_acpi_legacy_irqs(void)
{
	set_bit(0, mp_bus_not_pci);
	pr_debug("Bus #%d is ISA (nIRQs: %d)\n", 0, nr_legacy_irqs());

	for (int i = 0; i < nr_legacy_irqs(); i++) {
		u32 gsi = isa_irq_to_gsi[i];
		if (gsi == INVALID_ACPI_IRQ)
			continue;
		int ioapic = mp_find_ioapic(gsi);
		if (ioapic < 0)
			continue;
		int pin = mp_find_ioapic_pin(ioapic, gsi);
		u8 dstapic = (u8)mpc_ioapic_id(ioapic);
		bool used = false;
		for (int j = 0; j < mp_irq_entries; j++) {
			const struct mpc_intsrc *m = &mp_irqs[j];
			if ((m->srcbus == 0 && m->srcbusirq == i) ||
			    (m->dstapic == dstapic && m->dstirq == pin)) {
				used = true;
				break;
			}
		}
		if (used) {
			pr_debug("ACPI: IRQ%d used by override.\n", i);
			continue;
		}
		struct mpc_intsrc m = {
			.type = MP_INTSRC,
			.irqtype = mp_INT,
			.irqflag = 0,
			.srcbus = 0,
			.srcbusirq = (u8)i,
			.dstapic = dstapic,
			.dstirq = (u8)pin,
		};
		mp_save_irq(&m);
	}
}

} // extern "C"

namespace {

// The local APIC entries: SAPIC ones, else the 8-bit and x2APIC ones in table order.
int acpi_parse_madt_lapic_entries(void)
{
	if (!cpu_has_lapic())
		return -ENODEV;

	int count = acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_SAPIC, acpi_parse_sapic, 0x8000);
	if (!count) {
		acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC, acpi_check_lapic, 0x8000);
		struct acpi_subtable_proc procs[2] = {
			{ .id = ACPI_MADT_TYPE_LOCAL_APIC, .handler = acpi_parse_lapic,
			  .handler_arg = nullptr, .arg = nullptr, .count = 0 },
			{ .id = ACPI_MADT_TYPE_LOCAL_X2APIC, .handler = acpi_parse_x2apic,
			  .handler_arg = nullptr, .arg = nullptr, .count = 0 },
		};
		int ret = acpi_table_parse_entries_array(ACPI_SIG_MADT, sizeof(struct acpi_table_madt),
							 procs, 2, 0x8000);
		if (ret < 0) {
			pr_err("Error parsing LAPIC/X2APIC entries\n");
			return ret;
		}
		if (!procs[0].count && !procs[1].count) {
			pr_err("No LAPIC entries present\n");
			return -ENODEV;
		}
		count = procs[0].count;
	}
	if (count < 0) {
		pr_err("Error parsing LAPIC entry\n");
		return count;
	}

	int x2count = acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_X2APIC_NMI, acpi_parse_x2apic_nmi, 0);
	count = acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC_NMI, acpi_parse_lapic_nmi, 0);
	if (count < 0 || x2count < 0) {
		pr_err("Error parsing LAPIC NMI entry\n");
		return count < 0 ? count : 0;
	}
	return 0;
}

int acpi_parse_madt_ioapic_entries(void) __requires_lock(acpi_ioapic_lock)
{
	if (acpi_disabled || acpi_noirq)
		return -ENODEV;
	if (!cpu_has_lapic())
		return -ENODEV;
	if (ioapic_is_disabled) {
		pr_info("Skipping IOAPIC probe due to 'noapic' option.\n");
		return -ENODEV;
	}
	int count = acpi_table_parse_madt(ACPI_MADT_TYPE_IO_APIC, acpi_parse_ioapic, MAX_IO_APICS);
	if (!count) {
		pr_err("No IOAPIC entries present\n");
		return -ENODEV;
	}
	if (count < 0) {
		pr_err("Error parsing IOAPIC entry\n");
		return count;
	}
	count = acpi_table_parse_madt(ACPI_MADT_TYPE_INTERRUPT_OVERRIDE, acpi_parse_int_src_ovr,
				      nr_irqs);
	if (count < 0) {
		pr_err("Error parsing interrupt source overrides entry\n");
		return count;
	}
	// Without an override for it, the SCI keeps its ISA number as its GSI.
	if (acpi_sci_override_gsi == INVALID_ACPI_IRQ && !acpi_gbl_reduced_hardware)
		acpi_sci_ioapic_setup((u8)acpi_gbl_FADT.sci_interrupt, 0, 0,
				      acpi_gbl_FADT.sci_interrupt);

	mp_config_acpi_legacy_irqs();

	count = acpi_table_parse_madt(ACPI_MADT_TYPE_NMI_SOURCE, acpi_parse_nmi_src, nr_irqs);
	if (count < 0) {
		pr_err("Error parsing NMI SRC entry\n");
		return count;
	}
	return 0;
}

void early_acpi_process_madt(void)
{
	if (acpi_table_parse(ACPI_SIG_MADT, acpi_parse_madt) || !cpu_has_lapic())
		return;
	int count = acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC_OVERRIDE,
					  acpi_parse_lapic_addr_ovr, 0);
	if (count < 0) {
		pr_err("Error parsing LAPIC address override entry\n");
		if (count == -EINVAL) {
			pr_err("Invalid BIOS MADT, disabling ACPI\n");
			disable_acpi();
		}
		return;
	}
	register_lapic_address(acpi_lapic_addr);
	if (!count) {
		acpi_lapic = 1;
		smp_found_config = 1;
	}
}

void acpi_process_madt(void)
{
	int error = -ENODEV;

	if (!acpi_table_parse(ACPI_SIG_MADT, acpi_parse_madt)) {
		if (cpu_has_lapic()) {
			error = acpi_parse_madt_lapic_entries();
			if (!error) {
				acpi_lapic = 1;
				int ret;
				{
					mutex_guard guard(&acpi_ioapic_lock);
					ret = acpi_parse_madt_ioapic_entries();
				}
				if (!ret) {
					acpi_irq_model = ACPI_IRQ_MODEL_IOAPIC;
					__acpi_register_gsi = acpi_register_gsi_ioapic;
					__acpi_unregister_gsi = acpi_unregister_gsi_ioapic;
					acpi_ioapic = true;
					smp_found_config = 1;
				}
				error = ret;
				acpi_parse_mp_wake();
			}
			if (error == -EINVAL) {
				pr_err("Invalid BIOS MADT, disabling ACPI\n");
				disable_acpi();
			}
		}
	} else if (smp_found_config) {
		pr_warn("No APIC-table, disabling MPS\n");
		smp_found_config = 0;
	}

	if (acpi_lapic && acpi_ioapic)
		pr_info("Using ACPI (MADT) for SMP configuration information\n");
	else if (acpi_lapic)
		pr_info("Using ACPI for processor (LAPIC) configuration information\n");
}

int acpi_parse_sbf(struct acpi_table_header *table)
{
	auto *sb = (struct acpi_table_boot *)table;
	if (sb->header.length >= sizeof(*sb))
		sbf_port = sb->cmos_index;
	return 0;
}

int acpi_parse_fadt(struct acpi_table_header *)
{
	const struct acpi_table_fadt *f = &acpi_gbl_FADT;

	if (!(f->boot_flags & ACPI_FADT_LEGACY_DEVICES)) {
		pr_debug("no legacy devices present\n");
		x86_platform.legacy.devices.pnpbios = 0;
	}
	if (f->header.revision >= 3 && !(f->boot_flags & ACPI_FADT_8042) &&
	    x86_platform.legacy.i8042 != X86_LEGACY_I8042_PLATFORM_ABSENT) {
		pr_debug("i8042 controller is absent\n");
		x86_platform.legacy.i8042 = X86_LEGACY_I8042_FIRMWARE_ABSENT;
	}
	if (f->boot_flags & ACPI_FADT_NO_CMOS_RTC) {
		pr_debug("not registering RTC platform device\n");
		x86_platform.legacy.rtc = 0;
	}
	if (f->boot_flags & ACPI_FADT_NO_VGA) {
		pr_debug("probing for VGA not safe\n");
		x86_platform.legacy.no_vga = 1;
	}
	if (f->header.revision >= 3) {
		if (f->xpm_timer_block.space_id != ACPI_ADR_SPACE_SYSTEM_IO)
			return 0;
		pmtmr_ioport = (u32)f->xpm_timer_block.address;
		if (!pmtmr_ioport)
			pmtmr_ioport = f->pm_timer_block;
	} else {
		pmtmr_ioport = f->pm_timer_block;
	}
	if (pmtmr_ioport)
		pr_info("PM-Timer IO Port: %#x\n", pmtmr_ioport);
	return 0;
}

} // namespace

namespace {
constexpr u64 HPET_BOGUS_ADDRESS = 0xfed0000000000000ULL;

} // namespace

extern "C" int acpi_parse_hpet(struct acpi_table_header *table)
{
	auto *hpet_tbl = (struct acpi_table_hpet *)table;

	if (hpet_tbl->address.space_id != ACPI_ADR_SPACE_SYSTEM_MEMORY) {
		pr_warn("HPET timers must be located in memory.\n");
		return -1;
	}
	hpet_address = hpet_tbl->address.address;
	hpet_blockid = hpet_tbl->sequence;
	if (!hpet_address) {
		pr_warn("HPET id: %#x base: %#lx is invalid\n", hpet_tbl->id, hpet_address);
		return 0;
	}
	if (hpet_tbl->address.address == HPET_BOGUS_ADDRESS) {
		if (!hpet_force_user) {
			pr_warn("HPET id: %#x base: 0xfed0000000000000 is bogus, try hpet=force on the kernel command line to fix it up to 0xfed00000.\n",
				hpet_tbl->id);
			hpet_address = 0;
			return 0;
		}
		pr_warn("HPET id: %#x base: 0xfed0000000000000 fixed up to 0xfed00000.\n",
			hpet_tbl->id);
		hpet_address >>= 32;
	}
	pr_info("HPET id: %#x base: %#lx\n", hpet_tbl->id, hpet_address);

	constexpr size_t HPET_RESOURCE_NAME_SIZE = 9;
	size_t size = sizeof(struct resource) + HPET_RESOURCE_NAME_SIZE;
	// Boot memory while that is all there is; a hot-added table after boot takes the heap.
	hpet_res = slab_is_available() ? (struct resource *)kzalloc(size, GFP_KERNEL)
				       : (struct resource *)memblock_alloc(size, SMP_CACHE_BYTES);
	if (!hpet_res)
		panic("%s: Failed to allocate %zu bytes\n", __func__, size);
	char *name = (char *)(hpet_res + 1);
	snprintf(name, HPET_RESOURCE_NAME_SIZE, "HPET %u", hpet_tbl->sequence);
	hpet_res->name = name;
	hpet_res->flags = IORESOURCE_MEM;
	hpet_res->start = hpet_address;
	hpet_res->end = hpet_address + (1 * 1024) - 1;
	return 0;
}


extern "C" {

void acpi_generic_reduced_hw_init(void)
{
	x86_init.irqs.pre_vector_init = x86_init_noop;
	legacy_pic = &null_legacy_pic;
}

void acpi_boot_table_init(void)
{
	dmi_check_system(acpi_dmi_table);
	if (acpi_disabled)
		return;
	if (acpi_locate_initial_tables())
		disable_acpi();
	else
		acpi_reserve_initial_tables();
}

int early_acpi_boot_init(void)
{
	if (acpi_disabled)
		return 1;

	acpi_table_init_complete();
	acpi_table_parse(ACPI_SIG_BOOT, acpi_parse_sbf);

	if (acpi_blacklisted()) {
		if (acpi_force) {
			pr_warn("acpi=force override\n");
		} else {
			pr_warn("Disabling ACPI support\n");
			disable_acpi();
			return 1;
		}
	}

	early_acpi_process_madt();
	if (acpi_gbl_reduced_hardware)
		x86_init.acpi.reduced_hw_early_init();
	return 0;
}

int acpi_boot_init(void)
{
	dmi_check_system(acpi_dmi_table_late);
	if (acpi_disabled)
		return 1;

	acpi_table_parse(ACPI_SIG_BOOT, acpi_parse_sbf);
	acpi_table_parse(ACPI_SIG_FADT, acpi_parse_fadt);
	acpi_process_madt();
	acpi_table_parse(ACPI_SIG_HPET, acpi_parse_hpet);
	acpi_parse_spcr(earlycon_acpi_spcr_enable, false);
	return 0;
}

// GSI registration.
int acpi_register_gsi_pic(struct device *, u32 gsi, int trigger, int)
{
	if (trigger == ACPI_LEVEL_SENSITIVE)
		elcr_set_level_irq(gsi);
	return (int)gsi;
}

int acpi_register_gsi_ioapic(struct device *, u32 gsi, int trigger, int polarity)
{
	struct irq_alloc_info info;

	ioapic_set_alloc_attr(&info, NUMA_NO_NODE, trigger == ACPI_EDGE_SENSITIVE ? 0 : 1,
			      polarity == ACPI_ACTIVE_HIGH ? 0 : 1);
	mutex_guard guard(&acpi_ioapic_lock);
	return mp_map_gsi_to_irq(gsi, IOAPIC_MAP_ALLOC, &info);
}

void acpi_unregister_gsi_ioapic(u32 gsi)
{
	mutex_guard guard(&acpi_ioapic_lock);
	int irq = mp_map_gsi_to_irq(gsi, 0, nullptr);
	if (irq > 0)
		mp_unmap_irq(irq);
}

int acpi_register_gsi(struct device *dev, u32 gsi, int trigger, int polarity)
{
	return __acpi_register_gsi(dev, gsi, trigger, polarity);
}

void acpi_unregister_gsi(u32 gsi)
{
	if (__acpi_unregister_gsi)
		__acpi_unregister_gsi(gsi);
}

int acpi_gsi_to_irq(u32 gsi, unsigned int *irqp)
{
	if (acpi_irq_model == ACPI_IRQ_MODEL_PIC) {
		*irqp = gsi;
		return 0;
	}
	int trigger, polarity;
	if (acpi_get_override_irq(gsi, &trigger, &polarity))
		return -1;
	int irq = acpi_register_gsi(nullptr, gsi, trigger ? ACPI_LEVEL_SENSITIVE : ACPI_EDGE_SENSITIVE,
				    polarity ? ACPI_ACTIVE_LOW : ACPI_ACTIVE_HIGH);
	if (irq < 0)
		return irq;
	*irqp = (unsigned int)irq;
	return 0;
}

int acpi_isa_irq_to_gsi(unsigned int isa_irq, u32 *gsi)
{
	if (isa_irq < (unsigned int)nr_legacy_irqs() && isa_irq_to_gsi[isa_irq] != INVALID_ACPI_IRQ) {
		*gsi = isa_irq_to_gsi[isa_irq];
		return 0;
	}
	return -1;
}

void acpi_pic_sci_set_trigger(unsigned int irq, u16 trigger)
{
	unsigned int old = inb(PIC_ELCR1) | (inb(PIC_ELCR2) << 8);
	unsigned int mask = 1u << irq;
	unsigned int now = acpi_noirq ? old : 0;

	if (trigger == ACPI_MADT_TRIGGER_EDGE)
		now &= ~mask;
	else if (trigger == ACPI_MADT_TRIGGER_LEVEL)
		now |= mask;
	if (old == now)
		return;
	pr_warn("setting ELCR to %04x (from %04x)\n", now, old);
	outb((u8)now, PIC_ELCR1);
	outb((u8)(now >> 8), PIC_ELCR2);
}

// IO-APIC and CPU hot-add.
int acpi_register_ioapic(acpi_handle handle, u64 phys_addr, u32 gsi_base)
{
	int id = acpi_get_ioapic_id(handle, gsi_base, nullptr);
	if (id < 0) {
		pr_warn("failed to get IOAPIC ID.\n");
		return -EINVAL;
	}
	struct ioapic_domain_cfg cfg = dynamic_ioapic_cfg();
	mutex_guard guard(&acpi_ioapic_lock);
	return mp_register_ioapic(id, (u32)phys_addr, gsi_base, &cfg);
}

int acpi_unregister_ioapic(acpi_handle, u32 gsi_base)
{
	mutex_guard guard(&acpi_ioapic_lock);
	return mp_unregister_ioapic(gsi_base);
}

int acpi_ioapic_registered(acpi_handle, u32 gsi_base)
{
	mutex_guard guard(&acpi_ioapic_lock);
	return mp_ioapic_registered(gsi_base);
}

int acpi_map_cpu(acpi_handle handle, u64 physid, u32 acpi_id, int *pcpu)
{
	int cpu = topology_hotplug_apic((u32)physid, acpi_id);
	if (cpu < 0) {
		pr_info("Unable to map lapic to logical cpu number\n");
		return cpu;
	}
	acpi_processor_set_pdc(handle);
	*pcpu = cpu;
	return 0;
}

int acpi_unmap_cpu(int cpu)
{
	topology_hotunplug_apic((unsigned int)cpu);
	return 0;
}

// The FACS global lock: bit 0 pending, bit 1 owned.
int __acpi_acquire_global_lock(unsigned int *lock)
{
	unsigned int old = __atomic_load_n(lock, __ATOMIC_RELAXED), val;

	do {
		val = (old & ~3u) + 2 + ((old >> 1) & 1);
	} while (!__atomic_compare_exchange_n(lock, &old, val, false, __ATOMIC_SEQ_CST,
					      __ATOMIC_RELAXED));
	return (old & 2) ? 0 : -1;
}

int __acpi_release_global_lock(unsigned int *lock)
{
	unsigned int old = __atomic_load_n(lock, __ATOMIC_RELAXED), val;

	do {
		val = old & ~3u;
	} while (!__atomic_compare_exchange_n(lock, &old, val, false, __ATOMIC_SEQ_CST,
					      __ATOMIC_RELAXED));
	return old & 1;
}

void arch_reserve_mem_area(u64 addr, size_t size)
{
	e820__range_add(addr, size, E820_TYPE_NVS);
	e820__update_table_print();
}

} // extern "C"

extern "C" int __init hpet_insert_resource(void)
{
	if (!hpet_res)
		return 1;
	return insert_resource(&iomem_resource, hpet_res);
}
late_initcall(hpet_insert_resource);

namespace {

// Boot options.
int __init parse_acpi(char *arg)
{
	if (!arg)
		return -EINVAL;
	if (!strcmp(arg, "off")) {
		disable_acpi();
	} else if (!strcmp(arg, "force")) {
		acpi_force = 1;
		acpi_disabled = 0;
	} else if (!strcmp(arg, "strict")) {
		acpi_strict = 1;
	} else if (!strcmp(arg, "rsdt")) {
		acpi_gbl_do_not_use_xsdt = 1;
	} else if (!strcmp(arg, "noirq")) {
		acpi_noirq = 1;
	} else if (!strcmp(arg, "copy_dsdt")) {
		acpi_gbl_copy_dsdt_locally = 1;
	} else if (!strcmp(arg, "nocmcff")) {
		acpi_disable_cmcff = 1;
	} else {
		return -EINVAL;
	}
	return 0;
}
early_param("acpi", parse_acpi);

int __init parse_pci(char *arg)
{
	if (arg && !strcmp(arg, "noacpi")) {
		acpi_pci_disabled = 1;
		acpi_noirq = 1;
	}
	return 0;
}
early_param("pci", parse_pci);

int __init parse_acpi_skip_timer_override(char *)
{
	acpi_skip_timer_override = 1;
	return 0;
}
early_param("acpi_skip_timer_override", parse_acpi_skip_timer_override);

int __init parse_acpi_use_timer_override(char *)
{
	acpi_use_timer_override = 1;
	return 0;
}
early_param("acpi_use_timer_override", parse_acpi_use_timer_override);

int __init parse_bgrt_disable(char *) { return 0; }
early_param("bgrt_disable", parse_bgrt_disable);

} // namespace

extern "C" int __init setup_acpi_sci(char *s)
{
	if (!s)
		return -EINVAL;
	if (!strcmp(s, "edge"))
		acpi_sci_flags = (u8)((acpi_sci_flags & ~ACPI_MADT_TRIGGER_MASK) | (ACPI_MADT_TRIGGER_EDGE << 2));
	else if (!strcmp(s, "level"))
		acpi_sci_flags = (u8)((acpi_sci_flags & ~ACPI_MADT_TRIGGER_MASK) | (ACPI_MADT_TRIGGER_LEVEL << 2));
	else if (!strcmp(s, "high"))
		acpi_sci_flags = (u8)((acpi_sci_flags & ~ACPI_MADT_POLARITY_MASK) | ACPI_MADT_POLARITY_ACTIVE_HIGH);
	else if (!strcmp(s, "low"))
		acpi_sci_flags = (u8)((acpi_sci_flags & ~ACPI_MADT_POLARITY_MASK) | ACPI_MADT_POLARITY_ACTIVE_LOW);
	else
		return -EINVAL;
	return 0;
}
early_param("acpi_sci", setup_acpi_sci);
