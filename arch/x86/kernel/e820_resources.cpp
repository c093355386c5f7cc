// The E820 map in the memory resource tree: one resource per entry of the working map.
// Reserved, persistent and soft-reserved ranges above 1 MiB are held back at first so that
// PCI devices can claim their addresses; the PCI survey inserts them later, together with a
// "RAM buffer" after each RAM range so that no device lands right behind RAM.
#include <asm/e820.h>
#include <orvex/init.h>
#include <orvex/ioport.h>
#include <orvex/kernel.h>
#include <orvex/memblock.h>
#include <orvex/panic.h>
#include <orvex/printk.h>

namespace {

constinit struct resource *e820_res;

const char *e820_type_to_string(const struct e820_entry *entry)
{
	switch (entry->type) {
	case E820_TYPE_RESERVED_KERN:
	case E820_TYPE_RAM:
		return "System RAM";
	case E820_TYPE_ACPI:
		return "ACPI Tables";
	case E820_TYPE_NVS:
		return "ACPI Non-volatile Storage";
	case E820_TYPE_UNUSABLE:
		return "Unusable memory";
	case E820_TYPE_PRAM:
		return "Persistent Memory (legacy)";
	case E820_TYPE_PMEM:
		return "Persistent Memory";
	case E820_TYPE_RESERVED:
		return "Reserved";
	case E820_TYPE_SOFT_RESERVED:
		return "Soft Reserved";
	default:
		return "Unknown E820 type";
	}
}

unsigned long e820_type_to_iomem_type(const struct e820_entry *entry)
{
	switch (entry->type) {
	case E820_TYPE_RESERVED_KERN:
	case E820_TYPE_RAM:
		return IORES_SYSTEM_RAM;
	default:
		return IORES_TYPE_MEM;
	}
}

unsigned long e820_type_to_iores_desc(const struct e820_entry *entry)
{
	switch (entry->type) {
	case E820_TYPE_ACPI:
		return IORES_DESC_ACPI_TABLES;
	case E820_TYPE_NVS:
		return IORES_DESC_ACPI_NV_STORAGE;
	case E820_TYPE_PMEM:
		return IORES_DESC_PERSISTENT_MEMORY;
	case E820_TYPE_PRAM:
		return IORES_DESC_PERSISTENT_MEMORY_LEGACY;
	case E820_TYPE_RESERVED:
		return IORES_DESC_RESERVED;
	case E820_TYPE_SOFT_RESERVED:
		return IORES_DESC_SOFT_RESERVED;
	default:
		return IORES_DESC_NONE;
	}
}

// Whether the entry goes into the tree at once rather than after the PCI claims.
bool do_mark_busy(enum e820_type type, const struct resource *res)
{
	if (res->start < (1ULL << 20))
		return true;
	switch (type) {
	case E820_TYPE_RESERVED:
	case E820_TYPE_SOFT_RESERVED:
	case E820_TYPE_PRAM:
	case E820_TYPE_PMEM:
		return false;
	default:
		return true;
	}
}

// How far the space after a RAM range is kept free: 64 KiB below 1 MiB, 1 MiB below
// 16 MiB, 64 MiB above.
u64 ram_alignment(u64 pos)
{
	u64 mb = pos >> 20;
	if (!mb)
		return 64 * 1024;
	if (mb < 16)
		return 1024 * 1024;
	return 64 * 1024 * 1024;
}

} // namespace

extern "C" {

void __init e820__reserve_resources(void)
{
	size_t size = sizeof(struct resource) * e820_table->nr_entries;
	struct resource *res = (struct resource *)memblock_alloc(size, 64);
	if (!res)
		panic("%s: Failed to allocate %zu bytes\n", "e820__reserve_resources", size);
	e820_res = res;

	for (u32 i = 0; i < e820_table->nr_entries; i++, res++) {
		const struct e820_entry *entry = &e820_table->entries[i];
		res->start = entry->addr;
		res->end = entry->addr + entry->size - 1;
		res->name = e820_type_to_string(entry);
		res->flags = e820_type_to_iomem_type(entry);
		res->desc = e820_type_to_iores_desc(entry);
		if (do_mark_busy(entry->type, res)) {
			res->flags |= IORES_F_BUSY;
			insert_resource(&iomem_resource, res);
		}
	}
}

// Not start-up code only: the resource-tree tests call it until the PCI survey does.
void e820__reserve_resources_late(void)
{
	struct resource *res = e820_res;
	for (u32 i = 0; i < e820_table->nr_entries; i++, res++) {
		if (!res->parent && res->end)
			insert_resource_expand_to_fit(&iomem_resource, res);
	}

	for (u32 i = 0; i < e820_table->nr_entries; i++) {
		const struct e820_entry *entry = &e820_table->entries[i];
		if (entry->type != E820_TYPE_RAM)
			continue;
		u64 start = entry->addr + entry->size;
		u64 end = ALIGN(start, ram_alignment(start)) - 1;
		if (end > iomem_resource.end)
			end = iomem_resource.end;
		if (start >= end)
			continue;
		pr_debug("e820: reserve RAM buffer [mem %#010llx-%#010llx]\n",
			 (unsigned long long)start, (unsigned long long)end);
		reserve_region_with_split(&iomem_resource, start, end, "RAM buffer");
	}
}

} // extern "C"
