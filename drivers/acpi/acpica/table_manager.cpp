// The kit's table manager: finds the root pointer, reads the RSDT or XSDT into the root table
// list, widens the FADT into the kit's copy, and hands tables out by signature or index with
// a mapping count, so that a table stays mapped exactly while somebody holds it. Before the
// kernel's own page tables are complete a table is reached through a temporary early
// mapping; afterwards through the direct map or an ordinary cached mapping.
#define pr_fmt(fmt) "ACPI: " fmt

#include <acpi/acpixf.h>
#include <asm/fixmap.h>
#include <asm/io.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <orvex/early_ioremap.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/mm.h>
#include <orvex/mutex.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include "drivers/acpi/acpica/internal.h"

extern "C" {

struct acpi_table_fadt acpi_gbl_FADT;
struct acpi_table_list acpi_gbl_root_table_list;
acpi_physical_address acpi_gbl_facs_address;
acpi_physical_address acpi_gbl_rsdp_address;
u8 acpi_gbl_enable_table_validation = 1;
u8 acpi_gbl_use32_bit_fadt_addresses;
u8 acpi_gbl_do_not_use_xsdt;
u8 acpi_gbl_copy_dsdt_locally;
u8 acpi_gbl_reduced_hardware;

} // extern "C"

namespace {

// Serialises the mapping counts and the list against each other after boot.
DEFINE_MUTEX(acpi_tables_mutex);

acpi_table_handler table_handler;
void *table_handler_context;

// No firmware table comes near this; a larger length is a corrupt header.
constexpr u32 ACPI_MAX_TABLE_LENGTH = 16u << 20;

// How a mapping was made, so that it is undone the same way.
constexpr u8 ACPI_TABLE_DIRECT_MAPPING = 1u << 7;

bool range_in_direct_map(acpi_physical_address phys, u64 length)
{
	return pfn_range_is_mapped((unsigned long)(phys >> PAGE_SHIFT),
				   (unsigned long)((phys + length + PAGE_SIZE - 1) >> PAGE_SHIFT));
}

} // namespace

extern "C" {

void *acpi_tb_map(acpi_physical_address phys, u32 length, u8 *how)
{
	*how = 0;
	if (!phys || !length || phys + length < phys)
		return nullptr;
	if (!after_bootmem) {
		// More than one temporary window holds is never asked of it.
		if ((phys & ~PAGE_MASK) + length > (u64)NR_FIX_BTMAPS << PAGE_SHIFT)
			return nullptr;
		*how = ACPI_TABLE_EARLY_MAPPING;
		return early_memremap(phys, length);
	}
	if (range_in_direct_map(phys, length)) {
		*how = ACPI_TABLE_DIRECT_MAPPING;
		return __va(phys);
	}
	return (void *)ioremap_cache(phys, length);
}

void acpi_tb_unmap(void *virt, u32 length, u8 how)
{
	if (!virt)
		return;
	if (how & ACPI_TABLE_EARLY_MAPPING)
		early_memunmap(virt, length);
	else if (!(how & ACPI_TABLE_DIRECT_MAPPING))
		iounmap(virt);
}

u8 acpi_tb_checksum(const void *buffer, u32 length)
{
	const u8 *p = (const u8 *)buffer;
	u8 sum = 0;

	for (u32 i = 0; i < length; i++)
		sum = (u8)(sum + p[i]);
	return sum;
}

// Table signatures are four characters of upper-case letters, digits, '_' or '!'.
bool acpi_tb_valid_signature(const char *sig)
{
	for (int i = 0; i < 4; i++) {
		char c = sig[i];
		if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '!'))
			return false;
	}
	return true;
}

} // extern "C"

namespace {

bool sig_equal(const char *a, const char *b) { return memcmp(a, b, 4) == 0; }

// Reads the header of the table at phys through a mapping of the header alone.
acpi_status read_header(acpi_physical_address phys, struct acpi_table_header *out)
{
	u8 how;
	auto *hdr = (struct acpi_table_header *)acpi_tb_map(phys, sizeof(struct acpi_table_header), &how);

	if (!hdr) {
		pr_warn("Could not map table header at 0x%llx\n", (unsigned long long)phys);
		return AE_NO_MEMORY;
	}
	memcpy(out, hdr, sizeof(*out));
	acpi_tb_unmap(hdr, sizeof(*hdr), how);
	return AE_OK;
}

// Checks a table in place: it must map whole at its stated length, and, with validation on,
// sum to zero. Nothing beyond the header is read before the whole length is mapped.
acpi_status check_table(acpi_physical_address phys, const struct acpi_table_header *hdr,
			bool verify)
{
	u8 how;
	void *table = acpi_tb_map(phys, hdr->length, &how);

	if (!table) {
		pr_warn("[%4.4s] Could not map table of length 0x%x at 0x%llx, ignored\n",
			hdr->signature, hdr->length, (unsigned long long)phys);
		return AE_NO_MEMORY;
	}
	acpi_status status = AE_OK;
	if (verify && acpi_tb_checksum(table, hdr->length)) {
		pr_warn("[%4.4s] Incorrect checksum in table at 0x%llx, ignored\n", hdr->signature,
			(unsigned long long)phys);
		status = AE_BAD_CHECKSUM;
	}
	acpi_tb_unmap(table, hdr->length, how);
	return status;
}

// Widens one 32-bit block address into its generic address. A 64-bit address that the
// firmware also gave wins unless the 32-bit ones were asked for.
void convert_block(const char *name, struct acpi_generic_address *gas, u32 address32,
		   u8 length)
{
	if (!address32)
		return;
	if (gas->address && gas->address != address32) {
		pr_warn("32/64X address mismatch in FADT/%s: 0x%08x/0x%016llx, using %u-bit address\n",
			name, address32, (unsigned long long)gas->address,
			acpi_gbl_use32_bit_fadt_addresses ? 32 : 64);
		if (!acpi_gbl_use32_bit_fadt_addresses)
			return;
	} else if (gas->address) {
		return;
	}
	gas->space_id = ACPI_ADR_SPACE_SYSTEM_IO;
	gas->bit_width = (u8)(length * 8);
	gas->bit_offset = 0;
	gas->access_width = 0;
	gas->address = address32;
}

u64 choose_address(const char *name, u32 address32, u64 address64)
{
	if (address32 && address64 && address64 != address32) {
		pr_warn("32/64X %s address mismatch in FADT: 0x%08x/0x%016llx, using %u-bit address\n",
			name, address32, (unsigned long long)address64,
			acpi_gbl_use32_bit_fadt_addresses ? 32 : 64);
		return acpi_gbl_use32_bit_fadt_addresses ? address32 : address64;
	}
	return address64 ? address64 : address32;
}

} // namespace

extern "C" {

// Copies a FADT of any revision into acpi_gbl_FADT: fields a shorter table lacks read as 0,
// and every 32-bit block address the firmware gave appears in its generic-address form.
void acpi_tb_convert_fadt(const struct acpi_table_fadt *table, u32 length)
{
	struct acpi_table_fadt *f = &acpi_gbl_FADT;

	memset(f, 0, sizeof(*f));
	memcpy(f, table, length < sizeof(*f) ? length : sizeof(*f));
	if (length > sizeof(*f))
		pr_info("FADT (revision %u) is longer than %zu bytes, truncating length %u to %zu\n",
			table->header.revision, sizeof(*f), length, sizeof(*f));
	f->header.length = sizeof(*f);

	// Hardware-reduced platforms exist from revision 5 (the first with this flag).
	acpi_gbl_reduced_hardware = (length >= ACPI_FADT_V5_SIZE && table->header.revision >= 5 &&
				     (f->flags & ACPI_FADT_HW_REDUCED))
					    ? 1
					    : 0;

	f->Xfacs = choose_address("FACS", f->facs, f->Xfacs);
	f->Xdsdt = choose_address("DSDT", f->dsdt, f->Xdsdt);
	convert_block("Pm1aEventBlock", &f->xpm1a_event_block, f->pm1a_event_block,
		      f->pm1_event_length);
	convert_block("Pm1bEventBlock", &f->xpm1b_event_block, f->pm1b_event_block,
		      f->pm1_event_length);
	convert_block("Pm1aControlBlock", &f->xpm1a_control_block, f->pm1a_control_block,
		      f->pm1_control_length);
	convert_block("Pm1bControlBlock", &f->xpm1b_control_block, f->pm1b_control_block,
		      f->pm1_control_length);
	convert_block("Pm2ControlBlock", &f->xpm2_control_block, f->pm2_control_block,
		      f->pm2_control_length);
	convert_block("PmTimerBlock", &f->xpm_timer_block, f->pm_timer_block, f->pm_timer_length);
	convert_block("Gpe0Block", &f->xgpe0_block, f->gpe0_block, f->gpe0_block_length);
	convert_block("Gpe1Block", &f->xgpe1_block, f->gpe1_block, f->gpe1_block_length);
}

} // extern "C"

namespace {

// The FACS named by the FADT: located and checked, not kept mapped.
void locate_facs(void)
{
	acpi_gbl_facs_address = 0;
	if (acpi_gbl_reduced_hardware || !acpi_gbl_FADT.Xfacs)
		return;
	u8 how;
	auto *facs = (struct acpi_table_facs *)acpi_tb_map(acpi_gbl_FADT.Xfacs,
							     sizeof(struct acpi_table_facs), &how);
	if (!facs) {
		pr_warn("Could not map FACS at 0x%llx\n", (unsigned long long)acpi_gbl_FADT.Xfacs);
		return;
	}
	if (sig_equal(facs->signature, ACPI_SIG_FACS) && facs->length >= sizeof(*facs))
		acpi_gbl_facs_address = acpi_gbl_FADT.Xfacs;
	else
		pr_warn("Invalid FACS at 0x%llx, ignored\n", (unsigned long long)acpi_gbl_FADT.Xfacs);
	acpi_tb_unmap(facs, sizeof(*facs), how);
}

acpi_status parse_fadt(acpi_physical_address phys, u32 length)
{
	u8 how;
	auto *table = (struct acpi_table_fadt *)acpi_tb_map(phys, length, &how);

	if (!table)
		return AE_NO_MEMORY;
	acpi_tb_convert_fadt(table, length);
	acpi_tb_unmap(table, length, how);
	locate_facs();
	return AE_OK;
}

struct acpi_table_desc *next_descriptor(void)
{
	struct acpi_table_list *list = &acpi_gbl_root_table_list;

	if (list->current_table_count >= list->max_table_count) {
		if (!(list->flags & ACPI_ROOT_ALLOW_RESIZE) || !slab_is_available())
			return nullptr;
		u32 count = list->max_table_count + 8;
		auto *tables = (struct acpi_table_desc *)kcalloc(count, sizeof(struct acpi_table_desc), GFP_KERNEL);
		if (!tables)
			return nullptr;
		memcpy(tables, list->tables, list->current_table_count * sizeof(*tables));
		if (list->flags & ACPI_ROOT_ORIGIN_ALLOCATED)
			kfree(list->tables);
		list->tables = tables;
		list->max_table_count = count;
		list->flags |= ACPI_ROOT_ORIGIN_ALLOCATED;
	}
	return &list->tables[list->current_table_count++];
}

// Adds the table at phys to the root list after checking its header, that it maps whole,
// and (with validation on) its checksum. A refused table is reported and skipped.
acpi_status install_table(acpi_physical_address phys)
{
	struct acpi_table_header hdr;
	acpi_status status = read_header(phys, &hdr);

	if (ACPI_FAILURE(status))
		return status;
	if (!acpi_tb_valid_signature(hdr.signature)) {
		pr_warn("Invalid signature 0x%08x for table at 0x%llx, ignored\n",
			*(const u32 *)hdr.signature, (unsigned long long)phys);
		return AE_BAD_SIGNATURE;
	}
	if (hdr.length < sizeof(hdr) || hdr.length > ACPI_MAX_TABLE_LENGTH) {
		pr_warn("[%4.4s] Invalid table length 0x%x at 0x%llx, ignored\n", hdr.signature,
			hdr.length, (unsigned long long)phys);
		return AE_INVALID_TABLE_LENGTH;
	}
	status = check_table(phys, &hdr, acpi_gbl_enable_table_validation);
	if (ACPI_FAILURE(status))
		return status;

	struct acpi_table_desc *desc = next_descriptor();
	if (!desc) {
		pr_warn("Table count exceeded, [%4.4s] at 0x%llx ignored\n", hdr.signature,
			(unsigned long long)phys);
		return AE_LIMIT;
	}
	memset(desc, 0, sizeof(*desc));
	desc->address = phys;
	desc->length = hdr.length;
	memcpy(desc->signature.ascii, hdr.signature, 4);
	desc->flags = ACPI_TABLE_ORIGIN_INTERNAL_PHYSICAL |
		      (acpi_gbl_enable_table_validation ? ACPI_TABLE_IS_VERIFIED : 0);
	pr_info("%-4.4s 0x%016llx %06X (v%02d %-6.6s %-8.8s %08X %-4.4s %08X)\n", hdr.signature,
		(unsigned long long)phys, hdr.length, hdr.revision, hdr.oem_id, hdr.oem_table_id,
		hdr.oem_revision, hdr.asl_compiler_id, hdr.asl_compiler_revision);

	// The first FADT is the one the kit works with.
	if (sig_equal(hdr.signature, ACPI_SIG_FADT) && !acpi_gbl_FADT.header.length)
		parse_fadt(phys, hdr.length);
	return AE_OK;
}

bool rsdp_valid(const struct acpi_table_rsdp *rsdp)
{
	if (memcmp(rsdp->signature, ACPI_SIG_RSDP, 8))
		return false;
	if (acpi_tb_checksum(rsdp, ACPI_RSDP_CHECKSUM_LENGTH))
		return false;
	return rsdp->revision < 2 || !acpi_tb_checksum(rsdp, ACPI_RSDP_XCHECKSUM_LENGTH);
}

// A 16-byte aligned, checksummed root pointer in [start, start + length), or 0.
acpi_physical_address scan_for_rsdp(acpi_physical_address start, u32 length)
{
	u8 how;
	auto *mem = (const u8 *)acpi_tb_map(start, length, &how);
	acpi_physical_address found = 0;

	if (!mem)
		return 0;
	for (u32 off = 0; off + ACPI_RSDP_XCHECKSUM_LENGTH <= length; off += 16) {
		auto *rsdp = (const struct acpi_table_rsdp *)(mem + off);
		if (rsdp_valid(rsdp)) {
			found = start + off;
			break;
		}
	}
	acpi_tb_unmap((void *)mem, length, how);
	return found;
}

} // namespace

extern "C" {

acpi_status acpi_find_root_pointer(acpi_physical_address *rsdp_address)
{
	if (!rsdp_address)
		return AE_BAD_PARAMETER;

	// The segment of the extended BIOS data area sits in the word at 0x40E.
	u8 how;
	auto *ptr = (const u16 *)acpi_tb_map(0x40e, 2, &how);
	if (!ptr)
		return AE_NO_MEMORY;
	acpi_physical_address ebda = (acpi_physical_address)*ptr << 4;
	acpi_tb_unmap((void *)ptr, 2, how);

	acpi_physical_address found = 0;
	if (ebda > 0x400)
		found = scan_for_rsdp(ebda, 1024);
	if (!found)
		found = scan_for_rsdp(0xe0000, 0x20000);
	if (!found) {
		pr_err("A valid RSDP was not found\n");
		return AE_NOT_FOUND;
	}
	*rsdp_address = found;
	return AE_OK;
}

// Reads the root table named by the root pointer at rsdp_address (the XSDT when there is one
// and it is not refused, else the RSDT) and installs every table it lists.
acpi_status acpi_tb_parse_root_table(acpi_physical_address rsdp_address)
{
	u8 how;
	auto *rsdp = (struct acpi_table_rsdp *)acpi_tb_map(rsdp_address, sizeof(struct acpi_table_rsdp), &how);

	if (!rsdp)
		return AE_NO_MEMORY;
	if (!rsdp_valid(rsdp)) {
		acpi_tb_unmap(rsdp, sizeof(*rsdp), how);
		pr_err("Invalid RSDP at 0x%llx\n", (unsigned long long)rsdp_address);
		return AE_BAD_SIGNATURE;
	}
	pr_info("RSDP 0x%016llx %06X (v%02d %-6.6s)\n", (unsigned long long)rsdp_address,
		rsdp->revision >= 2 ? rsdp->length : 20u, rsdp->revision, rsdp->oem_id);

	acpi_physical_address root;
	u32 entry_size;
	if (rsdp->revision > 1 && rsdp->xsdt_physical_address && !acpi_gbl_do_not_use_xsdt) {
		root = rsdp->xsdt_physical_address;
		entry_size = 8;
	} else {
		root = rsdp->rsdt_physical_address;
		entry_size = 4;
	}
	acpi_tb_unmap(rsdp, sizeof(*rsdp), how);
	acpi_gbl_rsdp_address = rsdp_address;

	struct acpi_table_header hdr;
	acpi_status status = read_header(root, &hdr);
	if (ACPI_FAILURE(status))
		return status;
	if (!sig_equal(hdr.signature, entry_size == 8 ? ACPI_SIG_XSDT : ACPI_SIG_RSDT) ||
	    hdr.length < sizeof(hdr) + entry_size) {
		pr_err("Invalid root table [%4.4s] of length 0x%x at 0x%llx\n", hdr.signature,
		       hdr.length, (unsigned long long)root);
		return AE_INVALID_TABLE_LENGTH;
	}
	auto *table = (const u8 *)acpi_tb_map(root, hdr.length, &how);
	if (!table) {
		pr_err("Could not map the root table at 0x%llx\n", (unsigned long long)root);
		return AE_NO_MEMORY;
	}
	if (acpi_tb_checksum(table, hdr.length)) {
		acpi_tb_unmap((void *)table, hdr.length, how);
		pr_err("[%4.4s] Incorrect checksum in the root table at 0x%llx\n", hdr.signature,
		       (unsigned long long)root);
		return AE_BAD_CHECKSUM;
	}
	pr_info("%-4.4s 0x%016llx %06X (v%02d %-6.6s %-8.8s %08X %-4.4s %08X)\n", hdr.signature,
		(unsigned long long)root, hdr.length, hdr.revision, hdr.oem_id, hdr.oem_table_id,
		hdr.oem_revision, hdr.asl_compiler_id, hdr.asl_compiler_revision);

	u32 count = (hdr.length - (u32)sizeof(hdr)) / entry_size;
	for (u32 i = 0; i < count; i++) {
		const u8 *entry = table + sizeof(hdr) + i * entry_size;
		acpi_physical_address addr;
		if (entry_size == 8) {
			u64 v;
			memcpy(&v, entry, 8);
			addr = v;
		} else {
			u32 v;
			memcpy(&v, entry, 4);
			addr = v;
		}
		if (addr)
			install_table(addr);
	}
	acpi_tb_unmap((void *)table, hdr.length, how);
	return AE_OK;
}

acpi_status acpi_initialize_tables(struct acpi_table_desc *initial_table_array,
				   u32 initial_table_count, u8 allow_resize)
{
	struct acpi_table_list *list = &acpi_gbl_root_table_list;

	if (!initial_table_array) {
		// The kit's own list, allocated; possible only once the heap works.
		if (!slab_is_available())
			return AE_NO_MEMORY;
		initial_table_count = initial_table_count ? initial_table_count : 128;
		initial_table_array = (struct acpi_table_desc *)kcalloc(
			initial_table_count, sizeof(struct acpi_table_desc), GFP_KERNEL);
		if (!initial_table_array)
			return AE_NO_MEMORY;
		list->flags = ACPI_ROOT_ORIGIN_ALLOCATED | ACPI_ROOT_ALLOW_RESIZE;
	} else {
		memset(initial_table_array, 0, initial_table_count * sizeof(struct acpi_table_desc));
		list->flags = allow_resize ? ACPI_ROOT_ALLOW_RESIZE : 0;
	}
	list->tables = initial_table_array;
	list->max_table_count = initial_table_count;
	list->current_table_count = 0;
	memset(&acpi_gbl_FADT, 0, sizeof(acpi_gbl_FADT));
	acpi_gbl_reduced_hardware = 0;
	acpi_gbl_facs_address = 0;

	acpi_physical_address rsdp = acpi_arch_get_root_pointer();
	if (!rsdp) {
		acpi_status status = acpi_find_root_pointer(&rsdp);
		if (ACPI_FAILURE(status))
			return AE_NOT_FOUND;
	}
	return acpi_tb_parse_root_table(rsdp);
}

acpi_status acpi_reallocate_root_table(void)
{
	struct acpi_table_list *list = &acpi_gbl_root_table_list;
	mutex_guard guard(&acpi_tables_mutex);

	if (list->flags & ACPI_ROOT_ORIGIN_ALLOCATED)
		return AE_SUPPORT;
	u32 count = list->current_table_count + 8;
	if (count < 128)
		count = 128;
	auto *tables = (struct acpi_table_desc *)kcalloc(count, sizeof(struct acpi_table_desc), GFP_KERNEL);
	if (!tables)
		return AE_NO_MEMORY;
	memcpy(tables, list->tables, list->current_table_count * sizeof(*tables));
	list->tables = tables;
	list->max_table_count = count;
	list->flags |= ACPI_ROOT_ORIGIN_ALLOCATED | ACPI_ROOT_ALLOW_RESIZE;
	return AE_OK;
}

} // extern "C"

namespace {

// Maps the descriptor's table (once per holder) and hands it out.
acpi_status validate_table(struct acpi_table_desc *desc, struct acpi_table_header **out)
	__requires_lock(acpi_tables_mutex)
{
	if (!desc->pointer) {
		u8 how;
		desc->pointer = (struct acpi_table_header *)acpi_tb_map(desc->address, desc->length, &how);
		if (!desc->pointer)
			return AE_NO_MEMORY;
		desc->flags = (u8)((desc->flags & ~(ACPI_TABLE_EARLY_MAPPING | ACPI_TABLE_DIRECT_MAPPING)) | how);
	}
	if (desc->validation_count < ACPI_MAX_TABLE_VALIDATIONS) {
		desc->validation_count++;
		if (desc->validation_count == ACPI_MAX_TABLE_VALIDATIONS)
			pr_warn("[%4.4s] Table is pinned: its mapping count reached its limit\n",
				desc->signature.ascii);
	}
	*out = desc->pointer;
	return AE_OK;
}

struct acpi_table_desc *find_table(const char *signature, u32 instance)
	__requires_lock(acpi_tables_mutex)
{
	struct acpi_table_list *list = &acpi_gbl_root_table_list;
	u32 seen = 0;

	for (u32 i = 0; i < list->current_table_count; i++) {
		struct acpi_table_desc *desc = &list->tables[i];
		if (!sig_equal(desc->signature.ascii, signature))
			continue;
		if (++seen < instance)
			continue;
		return desc;
	}
	return nullptr;
}

} // namespace

extern "C" {

acpi_status acpi_get_table(const char *signature, u32 instance, struct acpi_table_header **out_table)
{
	if (!signature || !out_table)
		return AE_BAD_PARAMETER;
	*out_table = nullptr;
	mutex_guard guard(&acpi_tables_mutex);
	struct acpi_table_desc *desc = find_table(signature, instance);
	if (!desc)
		return AE_NOT_FOUND;
	return validate_table(desc, out_table);
}

void acpi_put_table(struct acpi_table_header *table)
{
	struct acpi_table_list *list = &acpi_gbl_root_table_list;

	if (!table)
		return;
	mutex_guard guard(&acpi_tables_mutex);
	for (u32 i = 0; i < list->current_table_count; i++) {
		struct acpi_table_desc *desc = &list->tables[i];
		if (desc->pointer != table)
			continue;
		if (!desc->validation_count) {
			pr_warn("Table %p, Validation count is zero before decrement\n", table);
			return;
		}
		if (desc->validation_count == ACPI_MAX_TABLE_VALIDATIONS)
			return;
		if (--desc->validation_count == 0) {
			acpi_tb_unmap(desc->pointer, desc->length, desc->flags);
			desc->pointer = nullptr;
		}
		return;
	}
	pr_warn("Table %p is not in the root table list\n", table);
}

acpi_status acpi_get_table_by_index(u32 table_index, struct acpi_table_header **out_table)
{
	if (!out_table)
		return AE_BAD_PARAMETER;
	*out_table = nullptr;
	mutex_guard guard(&acpi_tables_mutex);
	if (table_index >= acpi_gbl_root_table_list.current_table_count)
		return AE_BAD_PARAMETER;
	return validate_table(&acpi_gbl_root_table_list.tables[table_index], out_table);
}

acpi_status acpi_get_table_header(const char *signature, u32 instance,
				  struct acpi_table_header *out_table_header)
{
	if (!signature || !out_table_header)
		return AE_BAD_PARAMETER;
	mutex_guard guard(&acpi_tables_mutex);
	struct acpi_table_desc *desc = find_table(signature, instance);
	if (!desc)
		return AE_NOT_FOUND;
	if (desc->pointer) {
		memcpy(out_table_header, desc->pointer, sizeof(*out_table_header));
		return AE_OK;
	}
	return read_header(desc->address, out_table_header);
}

acpi_status acpi_install_table_handler(acpi_table_handler handler, void *context)
{
	if (!handler)
		return AE_BAD_PARAMETER;
	mutex_guard guard(&acpi_tables_mutex);
	if (table_handler)
		return AE_ALREADY_EXISTS;
	table_handler = handler;
	table_handler_context = context;
	return AE_OK;
}

acpi_status acpi_remove_table_handler(acpi_table_handler handler)
{
	mutex_guard guard(&acpi_tables_mutex);
	if (!handler || handler != table_handler)
		return AE_BAD_PARAMETER;
	table_handler = nullptr;
	table_handler_context = nullptr;
	return AE_OK;
}

} // extern "C"
