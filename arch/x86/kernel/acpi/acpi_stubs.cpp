// Stubs standing in until the x86 ACPI boot-table code is built: no ACPI table is found.
#include <asm/pci-direct.h>
#include <orvex/acpi_pmtmr.h>
#include <orvex/errno.h>
#include <orvex/types.h>

extern "C" {

// 0: nothing argues against using the local APIC.
int acpi_mps_check(void) { return 0; }
void acpi_boot_table_init(void) {}
int early_acpi_boot_init(void) { return -ENODEV; }
// No IO-APIC is named by a firmware table.
bool acpi_ioapic;

} // extern "C"

// No FADT is read: the CMOS clock has no century register, and the PM timer's port is the
// one the chipset's power-management block decodes, where the firmware's FADT also points
// on the PIIX4 (pc) and ICH9 (q35) machines.
extern "C" u8 mc146818_century_index(void) { return 0; }

static void acpi_stub_pmtmr_from_chipset(void)
{
	constexpr u32 PIIX4_PM = 0x71138086, ICH9_LPC = 0x29188086;
	u32 base = 0;

	if (read_pci_config(0, 1, 3, 0) == PIIX4_PM && (read_pci_config_byte(0, 1, 3, 0x80) & 1))
		base = read_pci_config(0, 1, 3, 0x40) & 0xffc0;
	else if (read_pci_config(0, 0x1f, 0, 0) == ICH9_LPC &&
		 (read_pci_config_byte(0, 0x1f, 0, 0x44) & 0x80))
		base = read_pci_config(0, 0x1f, 0, 0x40) & 0xff80;
	if (base && !pmtmr_ioport)
		pmtmr_ioport = base + 8;
}

extern "C" int acpi_boot_init(void)
{
	acpi_stub_pmtmr_from_chipset();
	return -ENODEV;
}
