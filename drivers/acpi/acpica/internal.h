// Inner operations of the kit's table manager, shared with its tests.
#pragma once
#include <acpi/acpixf.h>

__BEGIN_DECLS
// Maps length bytes at phys the way the boot stage allows; *how says how, for the unmap.
void *acpi_tb_map(acpi_physical_address phys, u32 length, u8 *how);
void acpi_tb_unmap(void *virt, u32 length, u8 how);
// The byte sum of a buffer; 0 for a valid table.
u8 acpi_tb_checksum(const void *buffer, u32 length);
bool acpi_tb_valid_signature(const char *sig);
// Fills the root table list from the root pointer at rsdp_address.
acpi_status acpi_tb_parse_root_table(acpi_physical_address rsdp_address);
// Widens a FADT of length bytes into acpi_gbl_FADT.
void acpi_tb_convert_fadt(const struct acpi_table_fadt *table, u32 length);
// The root pointer the boot loader or the firmware handed over, or 0 (architecture code).
acpi_physical_address acpi_arch_get_root_pointer(void);
// Where the root pointer in use was found.
extern acpi_physical_address acpi_gbl_rsdp_address;
__END_DECLS
