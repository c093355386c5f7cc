// The table layer over the kit: locating the firmware's tables into the boot-time descriptor
// array, reserving their memory, the check for a second interrupt-controller table, lookups
// by signature with walks over a table's subtables, the fixed-format MADT entry log, and the
// early options that steer all of this.
#define pr_fmt(fmt) "ACPI: " fmt

#include <orvex/acpi.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/kstrtox.h>
#include <orvex/memblock.h>
#include <orvex/printk.h>
#include <orvex/string.h>

extern "C" {

int acpi_apic_instance;
bool acpi_verify_table_checksum;
// Stays in ordinary memory: nothing moves the list into the heap yet, and the list must
// outlive the start-up memory.
struct acpi_table_desc initial_tables[ACPI_MAX_TABLES];

int __init acpi_locate_initial_tables(void)
{
	if (acpi_verify_table_checksum) {
		pr_info("Early table checksum verification enabled\n");
		acpi_gbl_enable_table_validation = 1;
	} else {
		pr_info("Early table checksum verification disabled\n");
		acpi_gbl_enable_table_validation = 0;
	}
	acpi_status status = acpi_initialize_tables(initial_tables, ACPI_MAX_TABLES, 0);
	return ACPI_FAILURE(status) ? -EINVAL : 0;
}

void __init acpi_reserve_initial_tables(void)
{
	for (unsigned int i = 0; i < ACPI_MAX_TABLES; i++) {
		struct acpi_table_desc *desc = &initial_tables[i];
		u64 start = desc->address;
		u64 size = desc->length;

		if (!start || !size)
			break;
		pr_info("Reserving %4.4s table memory at [mem 0x%llx-0x%llx]\n", desc->signature.ascii,
			(unsigned long long)start, (unsigned long long)(start + size - 1));
		memblock_reserve(start, size);
	}
}

} // extern "C"

namespace {

void check_multiple_madt(void)
{
	struct acpi_table_header *table = nullptr;

	acpi_get_table(ACPI_SIG_MADT, 2, &table);
	if (table) {
		pr_warn("BIOS bug: multiple APIC/MADT found, using %d\n", acpi_apic_instance);
		pr_warn("If \"acpi_apic_instance=%d\" works better, boot with that option\n",
			acpi_apic_instance ? 0 : 2);
		acpi_put_table(table);
	} else {
		acpi_apic_instance = 0;
	}
}

// The instance of a signature that lookups use: the chosen MADT, else the first.
struct acpi_table_header *get_table(const char *id)
{
	struct acpi_table_header *table = nullptr;
	u32 instance = strncmp(id, ACPI_SIG_MADT, 4) == 0 ? (u32)acpi_apic_instance : 0;

	acpi_get_table(id, instance, &table);
	return table;
}

const char *const polarity_names[] = { "dfl", "high", "res", "low" };
const char *const trigger_names[] = { "dfl", "edge", "res", "level" };

const char *pol(u16 flags) { return polarity_names[flags & 3]; }
const char *trig(u16 flags) { return trigger_names[(flags >> 2) & 3]; }
const char *enabled(u32 flags) { return (flags & ACPI_MADT_ENABLED) ? "enabled" : "disabled"; }

} // namespace

extern "C" {

void __init acpi_table_init_complete(void)
{
	check_multiple_madt();
}

int __init acpi_table_init(void)
{
	int ret = acpi_locate_initial_tables();

	if (ret)
		return ret;
	acpi_table_init_complete();
	return 0;
}

int acpi_table_parse(const char *id, acpi_tbl_table_handler handler)
{
	if (acpi_disabled)
		return -ENODEV;
	if (!id || !handler)
		return -EINVAL;
	struct acpi_table_header *table = get_table(id);
	if (!table)
		return -ENODEV;
	handler(table);
	acpi_put_table(table);
	return 0;
}

int acpi_table_parse_entries_array(const char *id, unsigned long table_size,
				   struct acpi_subtable_proc *proc, int proc_num,
				   unsigned int max_entries)
{
	if (acpi_disabled)
		return -ENODEV;
	if (!id || !table_size)
		return -EINVAL;
	struct acpi_table_header *table = get_table(id);
	if (!table) {
		pr_debug("%4.4s not present\n", id);
		return -ENODEV;
	}
	int count = acpi_parse_entries_array(id, table_size, (union fw_table_header *)table, 0,
					     proc, proc_num, max_entries);
	acpi_put_table(table);
	return count;
}

int acpi_table_parse_entries(const char *id, unsigned long table_size, int entry_id,
			     acpi_tbl_entry_handler handler, unsigned int max_entries)
{
	struct acpi_subtable_proc proc = {
		.id = entry_id,
		.handler = handler,
		.handler_arg = nullptr,
		.arg = nullptr,
		.count = 0,
	};

	return acpi_table_parse_entries_array(id, table_size, &proc, 1, max_entries);
}

int acpi_table_parse_madt(enum acpi_madt_type id, acpi_tbl_entry_handler handler,
			  unsigned int max_entries)
{
	return acpi_table_parse_entries(ACPI_SIG_MADT, sizeof(struct acpi_table_madt), id, handler,
					max_entries);
}

int acpi_table_parse_cedt(int id, acpi_tbl_entry_handler_arg handler_arg, void *arg)
{
	struct acpi_subtable_proc proc = {
		.id = id,
		.handler = nullptr,
		.handler_arg = handler_arg,
		.arg = arg,
		.count = 0,
	};

	return acpi_table_parse_entries_array(ACPI_SIG_CEDT, sizeof(struct acpi_table_header), &proc,
					      1, 0);
}

// Logs one MADT subtable; a subtable too short for its type's fields logs nothing, so that
// nothing past it is read.
void acpi_table_print_madt_entry(struct acpi_subtable_header *header)
{
	if (!header)
		return;

	// The fields each type's line reads, by type; 0 for types without a line of their own.
	static const u8 min_length[] = {
		sizeof(acpi_madt_local_apic),
		sizeof(acpi_madt_io_apic),
		sizeof(acpi_madt_interrupt_override),
		sizeof(acpi_madt_nmi_source),
		sizeof(acpi_madt_local_apic_nmi),
		sizeof(acpi_madt_local_apic_override),
		sizeof(acpi_madt_io_sapic),
		12, // local SAPIC: processor, ids and flags; the uid is optional
		sizeof(acpi_madt_interrupt_source),
		sizeof(acpi_madt_local_x2apic),
		sizeof(acpi_madt_local_x2apic_nmi),
		76, // GIC CPU interface, through the MPIDR
		20, // GIC distributor, through the GSI base
		0, 0, 0,
		16, // multiprocessor wake-up: the reset vector only from version 1
		sizeof(acpi_madt_core_pic),
		0, 0, 0, 0, 0, 0,
		20, // RISC-V INTC, through the uid
	};
	static_assert(sizeof(min_length) == ACPI_MADT_TYPE_RINTC + 1);
	if (header->type < sizeof(min_length) && header->length < min_length[header->type])
		return;

	switch (header->type) {
	case ACPI_MADT_TYPE_LOCAL_APIC: {
		auto *p = (struct acpi_madt_local_apic *)header;
		pr_debug("LAPIC (acpi_id[0x%02x] lapic_id[0x%02x] %s)\n", p->processor_id, p->id,
			 enabled(p->lapic_flags));
		break;
	}
	case ACPI_MADT_TYPE_IO_APIC: {
		auto *p = (struct acpi_madt_io_apic *)header;
		pr_debug("IOAPIC (id[0x%02x] address[0x%08x] gsi_base[%d])\n", p->id, p->address,
			 p->global_irq_base);
		break;
	}
	case ACPI_MADT_TYPE_INTERRUPT_OVERRIDE: {
		auto *p = (struct acpi_madt_interrupt_override *)header;
		pr_info("INT_SRC_OVR (bus %d bus_irq %d global_irq %d %s %s)\n", p->bus,
			p->source_irq, p->global_irq, pol(p->inti_flags), trig(p->inti_flags));
		if (p->inti_flags > 15)
			pr_info("INT_SRC_OVR unexpected reserved flags: 0x%x\n", p->inti_flags & 0xfff0);
		break;
	}
	case ACPI_MADT_TYPE_NMI_SOURCE: {
		auto *p = (struct acpi_madt_nmi_source *)header;
		pr_info("NMI_SRC (%s %s global_irq %d)\n", pol(p->inti_flags), trig(p->inti_flags),
			p->global_irq);
		break;
	}
	case ACPI_MADT_TYPE_LOCAL_APIC_NMI: {
		auto *p = (struct acpi_madt_local_apic_nmi *)header;
		pr_info("LAPIC_NMI (acpi_id[0x%02x] %s %s lint[0x%x])\n", p->processor_id,
			pol(p->inti_flags), trig(p->inti_flags), p->lint);
		break;
	}
	case ACPI_MADT_TYPE_LOCAL_APIC_OVERRIDE: {
		auto *p = (struct acpi_madt_local_apic_override *)header;
		pr_info("LAPIC_ADDR_OVR (address[0x%llx])\n", (unsigned long long)p->address);
		break;
	}
	case ACPI_MADT_TYPE_IO_SAPIC: {
		auto *p = (struct acpi_madt_io_sapic *)header;
		pr_debug("IOSAPIC (id[0x%x] address[%p] gsi_base[%d])\n", p->id,
			 (void *)(unsigned long)p->address, p->global_irq_base);
		break;
	}
	case ACPI_MADT_TYPE_LOCAL_SAPIC: {
		auto *p = (struct acpi_madt_local_sapic *)header;
		pr_debug("LSAPIC (acpi_id[0x%02x] lsapic_id[0x%02x] lsapic_eid[0x%02x] %s)\n",
			 p->processor_id, p->id, p->eid, enabled(p->lapic_flags));
		break;
	}
	case ACPI_MADT_TYPE_INTERRUPT_SOURCE: {
		auto *p = (struct acpi_madt_interrupt_source *)header;
		pr_info("PLAT_INT_SRC (%s %s type[0x%x] id[0x%04x] eid[0x%x] iosapic_vector[0x%x] global_irq[0x%x]\n",
			pol(p->inti_flags), trig(p->inti_flags), p->type, p->id, p->eid,
			p->io_sapic_vector, p->global_irq);
		break;
	}
	case ACPI_MADT_TYPE_LOCAL_X2APIC: {
		auto *p = (struct acpi_madt_local_x2apic *)header;
		pr_debug("X2APIC (apic_id[0x%02x] uid[0x%02x] %s)\n", p->local_apic_id, p->uid,
			 enabled(p->lapic_flags));
		break;
	}
	case ACPI_MADT_TYPE_LOCAL_X2APIC_NMI: {
		auto *p = (struct acpi_madt_local_x2apic_nmi *)header;
		pr_info("X2APIC_NMI (uid[0x%02x] %s %s lint[0x%x])\n", p->uid, pol(p->inti_flags),
			trig(p->inti_flags), p->lint);
		break;
	}
	case ACPI_MADT_TYPE_GENERIC_INTERRUPT: {
		auto *p = (struct acpi_madt_generic_interrupt *)header;
		pr_debug("GICC (acpi_id[0x%04x] address[%llx] MPIDR[0x%llx] %s)\n", p->uid,
			 (unsigned long long)p->base_address, (unsigned long long)p->arm_mpidr,
			 enabled(p->flags));
		break;
	}
	case ACPI_MADT_TYPE_GENERIC_DISTRIBUTOR: {
		auto *p = (struct acpi_madt_generic_distributor *)header;
		pr_debug("GIC Distributor (gic_id[0x%04x] address[%llx] gsi_base[%d])\n", p->gic_id,
			 (unsigned long long)p->base_address, p->global_irq_base);
		break;
	}
	case ACPI_MADT_TYPE_MULTIPROC_WAKEUP: {
		auto *p = (struct acpi_madt_multiproc_wakeup *)header;
		u64 reset = p->version && header->length >= sizeof(*p) ? p->reset_vector : 0;
		pr_debug("MP Wakeup (version[%d], mailbox[%#llx], reset[%#llx])\n", p->version,
			 (unsigned long long)p->mailbox_address, (unsigned long long)reset);
		break;
	}
	case ACPI_MADT_TYPE_CORE_PIC: {
		auto *p = (struct acpi_madt_core_pic *)header;
		pr_debug("CORE PIC (processor_id[0x%02x] core_id[0x%02x] %s)\n", p->processor_id,
			 p->core_id, enabled(p->flags));
		break;
	}
	case ACPI_MADT_TYPE_RINTC: {
		auto *p = (struct acpi_madt_rintc *)header;
		pr_debug("RISC-V INTC (acpi_uid[0x%04x] hart_id[0x%llx] %s)\n", p->uid,
			 (unsigned long long)p->hart_id, enabled(p->flags));
		break;
	}
	default:
		pr_warn("Found unsupported MADT entry (type = 0x%x)\n", header->type);
		break;
	}
}

} // extern "C"

extern "C" {

int __init acpi_parse_apic_instance(char *str)
{
	int value;

	if (!str || kstrtoint(str, 0, &value))
		return -EINVAL;
	acpi_apic_instance = value;
	pr_notice("Shall use APIC/MADT table %d\n", acpi_apic_instance);
	return 0;
}
early_param("acpi_apic_instance", acpi_parse_apic_instance);

int __init acpi_force_table_verification_setup(char *)
{
	acpi_verify_table_checksum = true;
	return 0;
}
early_param("acpi_force_table_verification", acpi_force_table_verification_setup);

int __init acpi_force_32bit_fadt_addr(char *)
{
	pr_info("Forcing 32 Bit FADT addresses\n");
	acpi_gbl_use32_bit_fadt_addresses = 1;
	return 0;
}
early_param("acpi_force_32bit_fadt_addr", acpi_force_32bit_fadt_addr);

} // extern "C"
