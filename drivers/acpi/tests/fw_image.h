// Test helpers: firmware memory of our own in which tables, root tables and a root pointer
// are laid out, and a guard that hands the table manager to a test and puts its state back.
#pragma once
#include <acpi/acpixf.h>
#include <asm/bootparam.h>
#include <asm/page.h>
#include <orvex/acpi.h>
#include <orvex/string.h>
#include "drivers/acpi/acpica/internal.h"

struct fw_image {
	alignas(4096) u8 mem[32768];
	size_t used;

	void reset()
	{
		memset(mem, 0, sizeof(mem));
		used = 0;
	}
	void *alloc(size_t n)
	{
		used = (used + 15) & ~(size_t)15;
		void *p = mem + used;
		used += n;
		return p;
	}
	// A copy of bytes; returns its physical address.
	u64 add(const void *bytes, size_t len)
	{
		void *p = alloc(len);
		memcpy(p, bytes, len);
		return __pa(p);
	}
	static void *at(u64 phys) { return __va(phys); }
	static struct acpi_table_header *table(u64 phys) { return (struct acpi_table_header *)__va(phys); }
	static void checksum(struct acpi_table_header *h)
	{
		h->checksum = 0;
		h->checksum = (u8)(0 - acpi_tb_checksum(h, h->length));
	}
	// A table of the given signature, revision and total length; the body is left to the caller.
	struct acpi_table_header *make(const char *sig, u32 length, u8 revision = 1)
	{
		auto *h = (struct acpi_table_header *)alloc(length);
		memcpy(h->signature, sig, 4);
		h->length = length;
		h->revision = revision;
		memcpy(h->oem_id, "ORVEX ", 6);
		memcpy(h->oem_table_id, "TESTTBL ", 8);
		return h;
	}
	u64 root(bool xsdt, const u64 *entries, unsigned int n)
	{
		unsigned int w = xsdt ? 8 : 4;
		struct acpi_table_header *h = make(xsdt ? "XSDT" : "RSDT", 36 + n * w);
		for (unsigned int i = 0; i < n; i++)
			memcpy((u8 *)h + 36 + i * w, &entries[i], w);
		checksum(h);
		return __pa(h);
	}
	u64 rsdp(u32 rsdt, u64 xsdt, u8 revision)
	{
		auto *r = (struct acpi_table_rsdp *)alloc(sizeof(struct acpi_table_rsdp));
		memcpy(r->signature, ACPI_SIG_RSDP, 8);
		memcpy(r->oem_id, "ORVEX ", 6);
		r->revision = revision;
		r->rsdt_physical_address = rsdt;
		r->length = sizeof(*r);
		r->xsdt_physical_address = xsdt;
		r->checksum = (u8)(0 - acpi_tb_checksum(r, ACPI_RSDP_CHECKSUM_LENGTH));
		r->extended_checksum = (u8)(0 - acpi_tb_checksum(r, ACPI_RSDP_XCHECKSUM_LENGTH));
		return __pa(r);
	}
	// One root table listing the given tables behind a root pointer of the matching revision.
	u64 publish(bool xsdt, const u64 *entries, unsigned int n)
	{
		u64 r = root(xsdt, entries, n);
		return xsdt ? rsdp(0, r, 2) : rsdp((u32)r, 0, 0);
	}
};

// Hands the table manager (and the root pointer in the boot parameters) to a test with a
// descriptor array of its own; everything goes back as it was at the end of the scope.
class table_manager_guard {
public:
	table_manager_guard()
		: list(acpi_gbl_root_table_list), fadt(acpi_gbl_FADT), facs(acpi_gbl_facs_address),
		  rsdp(acpi_gbl_rsdp_address), boot_rsdp(boot_params.acpi_rsdp_addr),
		  validation(acpi_gbl_enable_table_validation), use32(acpi_gbl_use32_bit_fadt_addresses),
		  no_xsdt(acpi_gbl_do_not_use_xsdt), reduced(acpi_gbl_reduced_hardware),
		  instance(acpi_apic_instance), disabled(acpi_disabled)
	{
		acpi_gbl_enable_table_validation = 0;
		acpi_gbl_use32_bit_fadt_addresses = 0;
		acpi_gbl_do_not_use_xsdt = 0;
		acpi_apic_instance = 0;
		acpi_disabled = 0;
	}
	~table_manager_guard()
	{
		// Nothing the test took may stay mapped.
		for (u32 i = 0; i < acpi_gbl_root_table_list.current_table_count; i++) {
			struct acpi_table_desc *d = &acpi_gbl_root_table_list.tables[i];
			for (u16 n = d->validation_count; d->pointer && n; n--)
				acpi_put_table(d->pointer);
		}
		acpi_gbl_root_table_list = list;
		acpi_gbl_FADT = fadt;
		acpi_gbl_facs_address = facs;
		acpi_gbl_rsdp_address = rsdp;
		boot_params.acpi_rsdp_addr = boot_rsdp;
		acpi_gbl_enable_table_validation = validation;
		acpi_gbl_use32_bit_fadt_addresses = use32;
		acpi_gbl_do_not_use_xsdt = no_xsdt;
		acpi_gbl_reduced_hardware = reduced;
		acpi_apic_instance = instance;
		acpi_disabled = disabled;
	}
	table_manager_guard(const table_manager_guard &) = delete;
	table_manager_guard &operator=(const table_manager_guard &) = delete;

	// Reads the tables behind the root pointer at rsdp_phys into the guard's own list.
	acpi_status load(u64 rsdp_phys)
	{
		boot_params.acpi_rsdp_addr = rsdp_phys;
		return acpi_initialize_tables(tables, ACPI_MAX_TABLES, 0);
	}
	// The signatures of the root list, joined ("FACP APIC HPET").
	const char *signatures()
	{
		size_t n = 0;
		for (u32 i = 0; i < acpi_gbl_root_table_list.current_table_count && n + 5 < sizeof(sigs); i++) {
			if (n)
				sigs[n++] = ' ';
			memcpy(sigs + n, acpi_gbl_root_table_list.tables[i].signature.ascii, 4);
			n += 4;
		}
		sigs[n] = '\0';
		return sigs;
	}

	static inline struct acpi_table_desc tables[ACPI_MAX_TABLES];

private:
	struct acpi_table_list list;
	struct acpi_table_fadt fadt;
	acpi_physical_address facs, rsdp;
	u64 boot_rsdp;
	u8 validation, use32, no_xsdt, reduced;
	int instance, disabled;
	char sigs[ACPI_MAX_TABLES * 5 + 1];
};
