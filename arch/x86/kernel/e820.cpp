// The E820 memory map: built from the boot-parameter block (or a fallback), corrected by the
// "mem" and "memmap" parameters, sanitised into a sorted list of non-overlapping entries,
// queried by the rest of the system and handed to the boot memory allocator.
#include <asm/bootparam.h>
#include <asm/x86_init.h>
#include <asm/e820.h>
#include <asm/setup_data.h>
#include <orvex/cmdline.h>
#include <orvex/config.h>
#include <orvex/early_ioremap.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/kstrtox.h>
#include <orvex/memblock.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

__BEGIN_DECLS
void *__kmalloc_noprof(size_t size, gfp_t flags);
// Memory hot-plug's limit, recorded by "mem=".
extern u64 max_mem_size;
__END_DECLS

namespace {

struct e820_table e820_table_init __initdata;
struct e820_table e820_table_kexec_init __initdata;
struct e820_table e820_table_firmware_init __initdata;

// Printed name of a type, as the map lists show it.
const char *e820_type_str(enum e820_type type, char (&buf)[32])
{
	switch (type) {
	case E820_TYPE_RESERVED_KERN:
	case E820_TYPE_RAM:
		return "usable";
	case E820_TYPE_RESERVED:
		return "reserved";
	case E820_TYPE_SOFT_RESERVED:
		return "soft reserved";
	case E820_TYPE_ACPI:
		return "ACPI data";
	case E820_TYPE_NVS:
		return "ACPI NVS";
	case E820_TYPE_UNUSABLE:
		return "unusable";
	case E820_TYPE_PMEM:
	case E820_TYPE_PRAM:
		snprintf(buf, sizeof(buf), "persistent (type %u)", (unsigned int)type);
		return buf;
	default:
		snprintf(buf, sizeof(buf), "type %u", (unsigned int)type);
		return buf;
	}
}

bool e820_mapped_any(const struct e820_table *table, u64 start, u64 end, enum e820_type type)
{
	for (u32 i = 0; i < table->nr_entries; i++) {
		const struct e820_entry *entry = &table->entries[i];
		if (type && entry->type != type)
			continue;
		if (entry->addr >= end || entry->addr + entry->size <= start)
			continue;
		return true;
	}
	return false;
}

// The entry that completes the cover of [start, end) by entries of the type (any type when
// 0), walking in table order.
const struct e820_entry *e820_mapped_all(u64 start, u64 end, enum e820_type type)
{
	for (u32 i = 0; i < e820_table->nr_entries; i++) {
		const struct e820_entry *entry = &e820_table->entries[i];
		if (type && entry->type != type)
			continue;
		if (entry->addr >= end || entry->addr + entry->size <= start)
			continue;
		// An entry that starts at or before the current start moves it to its end.
		if (entry->addr <= start)
			start = entry->addr + entry->size;
		if (start >= end)
			return entry;
	}
	return nullptr;
}

void __init __e820__range_add(struct e820_table *table, u64 start, u64 size,
			      enum e820_type type)
{
	u32 x = table->nr_entries;
	if (x >= ARRAY_SIZE(table->entries)) {
		pr_err("too many entries; ignoring [mem %#010llx-%#010llx]\n",
		       (unsigned long long)start, (unsigned long long)(start + size - 1));
		return;
	}
	table->entries[x].addr = start;
	table->entries[x].size = size;
	table->entries[x].type = type;
	table->nr_entries++;
}

u64 __init __e820__range_update(struct e820_table *table, u64 start, u64 size,
				enum e820_type old_type, enum e820_type new_type)
{
	u64 real_updated_size = 0;

	if (old_type == new_type)
		panic("e820: update from type %u to itself\n", (unsigned int)old_type);
	if (size > (ULLONG_MAX - start))
		size = ULLONG_MAX - start;
	u64 end = start + size;

	char b1[32], b2[32];
	pr_debug("e820: update [mem %#010Lx-%#010Lx] %s ==> %s\n", (unsigned long long)start,
		 (unsigned long long)(end - 1), e820_type_str(old_type, b1),
		 e820_type_str(new_type, b2));
	(void)b1;
	(void)b2;

	// Entries appended during the walk are visited too.
	for (u32 i = 0; i < table->nr_entries; i++) {
		struct e820_entry *entry = &table->entries[i];
		if (entry->type != old_type)
			continue;
		u64 entry_end = entry->addr + entry->size;

		// Completely covered by the range.
		if (entry->addr >= start && entry_end <= end) {
			entry->type = new_type;
			real_updated_size += entry->size;
			continue;
		}
		// The range lies inside the entry, with room on both sides.
		if (entry->addr < start && entry_end > end) {
			__e820__range_add(table, start, size, new_type);
			__e820__range_add(table, end, entry_end - end, entry->type);
			entry->size = start - entry->addr;
			real_updated_size += size;
			continue;
		}
		// Partly overlapping.
		u64 final_start = max(start, entry->addr);
		u64 final_end = min(end, entry_end);
		if (final_start >= final_end)
			continue;
		__e820__range_add(table, final_start, final_end - final_start, new_type);
		real_updated_size += final_end - final_start;
		entry->size -= final_end - final_start;
		if (entry->addr < final_start)
			continue;
		entry->addr = final_end;
	}
	return real_updated_size;
}

// Sanitiser work areas, sized for a full table so that no allocation is needed.
struct change_member {
	struct e820_entry *entry;
	u64 addr;
};

struct change_member change_point_list[2 * E820_MAX_ENTRIES] __initdata;
struct change_member *change_point[2 * E820_MAX_ENTRIES] __initdata;
struct e820_entry *overlap_list[E820_MAX_ENTRIES] __initdata;
struct e820_entry new_entries[E820_MAX_ENTRIES] __initdata;

// Address order; at equal addresses a start point comes before an end point.
bool cp_before(const struct change_member *a, const struct change_member *b)
{
	if (a->addr != b->addr)
		return a->addr < b->addr;
	return (a->addr == a->entry->addr) && (b->addr != b->entry->addr);
}

// PRAM and soft-reserved ranges are never merged with a neighbour.
bool e820_nomerge(enum e820_type type)
{
	return type == E820_TYPE_PRAM || type == E820_TYPE_SOFT_RESERVED;
}

int __init __append_e820_table(const struct boot_e820_entry *entries, u32 nr_entries)
{
	for (u32 i = 0; i < nr_entries; i++) {
		u64 start = entries[i].addr;
		u64 size = entries[i].size;
		u64 end = start + size - 1;
		enum e820_type type = (enum e820_type)entries[i].type;

		// An entry whose end overflows makes the whole list suspect.
		if (start > end && likely(size))
			return -1;
		e820__range_add(start, size, type);
	}
	return 0;
}

int __init append_e820_table(const struct boot_e820_entry *entries, u32 nr_entries)
{
	// A firmware map needs at least two entries to be believed.
	if (nr_entries < 2)
		return -1;
	return __append_e820_table(entries, nr_entries);
}

void __init e820__update_table_kexec(void)
{
	e820__update_table(e820_table_kexec);
}

// The end of RAM (and ACPI data) below limit_pfn, in pages.
unsigned long __init e820__end_ram_pfn(unsigned long limit_pfn)
{
	unsigned long last_pfn = 0;
	unsigned long max_arch_pfn = MAX_ARCH_PFN;

	for (u32 i = 0; i < e820_table->nr_entries; i++) {
		const struct e820_entry *entry = &e820_table->entries[i];
		if (entry->type != E820_TYPE_RAM && entry->type != E820_TYPE_ACPI)
			continue;
		unsigned long start_pfn = (unsigned long)(entry->addr >> PAGE_SHIFT);
		unsigned long end_pfn = (unsigned long)((entry->addr + entry->size) >> PAGE_SHIFT);
		if (start_pfn >= limit_pfn)
			continue;
		if (end_pfn > limit_pfn) {
			last_pfn = limit_pfn;
			break;
		}
		if (end_pfn > last_pfn)
			last_pfn = end_pfn;
	}
	if (last_pfn > max_arch_pfn)
		last_pfn = max_arch_pfn;

	pr_info("last_pfn = %#lx max_arch_pfn = %#lx\n", last_pfn, max_arch_pfn);
	return last_pfn;
}

int __init parse_memmap_one(char *p)
{
	if (!p)
		return -EINVAL;

	if (!strncmp(p, "exactmap", 8)) {
		e820_table->nr_entries = 0;
		userdef = 1;
		return 0;
	}

	char *oldp = p;
	u64 mem_size = memparse(p, &p);
	// Anything that does not start with a size is ignored.
	if (p == oldp)
		return -EINVAL;

	u64 start_at;
	switch (*p) {
	case '@':
		userdef = 1;
		start_at = memparse(p + 1, &p);
		e820__range_add(start_at, mem_size, E820_TYPE_RAM);
		break;
	case '#':
		userdef = 1;
		start_at = memparse(p + 1, &p);
		e820__range_add(start_at, mem_size, E820_TYPE_ACPI);
		break;
	case '$':
		userdef = 1;
		start_at = memparse(p + 1, &p);
		e820__range_add(start_at, mem_size, E820_TYPE_RESERVED);
		break;
	case '!':
		userdef = 1;
		start_at = memparse(p + 1, &p);
		e820__range_add(start_at, mem_size, E820_TYPE_PRAM);
		break;
	case '%': {
		enum e820_type from = (enum e820_type)0, to = (enum e820_type)0;
		start_at = memparse(p + 1, &p);
		if (*p == '-')
			from = (enum e820_type)simple_strtoull(p + 1, &p, 0);
		if (*p == '+')
			to = (enum e820_type)simple_strtoull(p + 1, &p, 0);
		if (*p != '\0')
			return -EINVAL;
		// A change from a type to itself is no change: refused without effect.
		if (from && to && from == to)
			return -EINVAL;
		userdef = 1;
		if (from && to)
			e820__range_update(start_at, mem_size, from, to);
		else if (to)
			e820__range_add(start_at, mem_size, to);
		else if (from)
			e820__range_remove(start_at, mem_size, from, true);
		else
			e820__range_remove(start_at, mem_size, (enum e820_type)0, false);
		break;
	}
	default:
		// A size alone: no RAM from there upwards.
		userdef = 1;
		e820__range_remove(mem_size, ULLONG_MAX - mem_size, E820_TYPE_RAM, true);
		break;
	}
	return *p == '\0' ? 0 : -EINVAL;
}

} // namespace

extern "C" {

struct e820_table *e820_table = &e820_table_init;
struct e820_table *e820_table_kexec = &e820_table_kexec_init;
struct e820_table *e820_table_firmware = &e820_table_firmware_init;

unsigned long pci_mem_start = 0xaeedbabe;

// Set when "mem" or "memmap" changed the map.
int userdef __initdata;

bool e820__mapped_raw_any(u64 start, u64 end, enum e820_type type)
{
	return e820_mapped_any(e820_table_firmware, start, end, type);
}

bool e820__mapped_any(u64 start, u64 end, enum e820_type type)
{
	return e820_mapped_any(e820_table, start, end, type);
}

bool __init e820__mapped_all(u64 start, u64 end, enum e820_type type)
{
	return e820_mapped_all(start, end, type) != nullptr;
}

int e820__get_entry_type(u64 start, u64 end)
{
	const struct e820_entry *entry = e820_mapped_all(start, end, (enum e820_type)0);
	return entry ? (int)entry->type : -EINVAL;
}

void __init e820__range_add(u64 start, u64 size, enum e820_type type)
{
	__e820__range_add(e820_table, start, size, type);
}

void __init e820__print_table(const char *who)
{
	for (u32 i = 0; i < e820_table->nr_entries; i++) {
		const struct e820_entry *entry = &e820_table->entries[i];
		char buf[32];
		pr_info("%s: [mem %#018Lx-%#018Lx] %s\n", who, (unsigned long long)entry->addr,
			(unsigned long long)(entry->addr + entry->size - 1),
			e820_type_str(entry->type, buf));
	}
}

int __init e820__update_table(struct e820_table *table)
{
	struct e820_entry *entries = table->entries;
	u32 max_nr_entries = ARRAY_SIZE(table->entries);

	if (table->nr_entries < 2)
		return -1;
	if (table->nr_entries > max_nr_entries)
		panic("e820: table of %u entries exceeds %u\n", table->nr_entries, max_nr_entries);

	for (u32 i = 0; i < table->nr_entries; i++)
		if (entries[i].addr + entries[i].size < entries[i].addr)
			return -1;

	// Two change points per non-empty entry: its start and its end.
	u32 chg_nr = 0;
	for (u32 i = 0; i < 2 * max_nr_entries; i++)
		change_point[i] = &change_point_list[i];
	for (u32 i = 0; i < table->nr_entries; i++) {
		if (entries[i].size == 0)
			continue;
		change_point[chg_nr]->addr = entries[i].addr;
		change_point[chg_nr++]->entry = &entries[i];
		change_point[chg_nr]->addr = entries[i].addr + entries[i].size;
		change_point[chg_nr++]->entry = &entries[i];
	}

	// Insertion sort: at most 262 points, and the firmware's order is usually near-sorted.
	for (u32 i = 1; i < chg_nr; i++) {
		struct change_member *cp = change_point[i];
		u32 j = i;
		while (j > 0 && cp_before(cp, change_point[j - 1])) {
			change_point[j] = change_point[j - 1];
			j--;
		}
		change_point[j] = cp;
	}

	// Walk the points; at every address the highest type among the covering entries wins.
	u32 overlap_entries = 0, new_nr_entries = 0;
	enum e820_type last_type = (enum e820_type)0;
	u64 last_addr = 0;
	for (u32 chg_idx = 0; chg_idx < chg_nr; chg_idx++) {
		struct change_member *cp = change_point[chg_idx];
		if (cp->addr == cp->entry->addr) {
			overlap_list[overlap_entries++] = cp->entry;
		} else {
			for (u32 i = 0; i < overlap_entries; i++)
				if (overlap_list[i] == cp->entry)
					overlap_list[i] = overlap_list[overlap_entries - 1];
			overlap_entries--;
		}

		enum e820_type current_type = (enum e820_type)0;
		for (u32 i = 0; i < overlap_entries; i++)
			if (overlap_list[i]->type > current_type)
				current_type = overlap_list[i]->type;

		if (current_type != last_type || e820_nomerge(last_type)) {
			if (last_type) {
				new_entries[new_nr_entries].size = cp->addr - last_addr;
				if (new_entries[new_nr_entries].size != 0)
					if (++new_nr_entries >= max_nr_entries)
						break;
			}
			if (current_type) {
				new_entries[new_nr_entries].addr = cp->addr;
				new_entries[new_nr_entries].type = current_type;
				last_addr = cp->addr;
			}
			last_type = current_type;
		}
	}

	memcpy(entries, new_entries, new_nr_entries * sizeof(*entries));
	table->nr_entries = new_nr_entries;
	return 0;
}

void __init e820__update_table_print(void)
{
	if (e820__update_table(e820_table))
		return;
	pr_info("modified physical RAM map:\n");
	e820__print_table("modified");
}

u64 __init e820__range_update(u64 start, u64 size, enum e820_type old_type,
			      enum e820_type new_type)
{
	return __e820__range_update(e820_table, start, size, old_type, new_type);
}

u64 __init e820__range_update_table(struct e820_table *t, u64 start, u64 size,
				    enum e820_type old_type, enum e820_type new_type)
{
	return __e820__range_update(t, start, size, old_type, new_type);
}

u64 __init e820__range_remove(u64 start, u64 size, enum e820_type old_type, bool check_type)
{
	u64 real_removed_size = 0;

	if (size > (ULLONG_MAX - start))
		size = ULLONG_MAX - start;
	u64 end = start + size;

	char b[32];
	pr_debug("e820: remove [mem %#010Lx-%#010Lx] %s\n", (unsigned long long)start,
		 (unsigned long long)(end - 1), check_type ? e820_type_str(old_type, b) : "");
	(void)b;

	for (u32 i = 0; i < e820_table->nr_entries; i++) {
		struct e820_entry *entry = &e820_table->entries[i];
		if (check_type && entry->type != old_type)
			continue;
		u64 entry_end = entry->addr + entry->size;

		// Completely covered: the entry goes (sanitising drops the empty slot).
		if (entry->addr >= start && entry_end <= end) {
			real_removed_size += entry->size;
			memset(entry, 0, sizeof(*entry));
			continue;
		}
		// Inside the entry: keep the head here and append the tail.
		if (entry->addr < start && entry_end > end) {
			e820__range_add(end, entry_end - end, entry->type);
			entry->size = start - entry->addr;
			real_removed_size += size;
			continue;
		}
		u64 final_start = max(start, entry->addr);
		u64 final_end = min(end, entry_end);
		if (final_start >= final_end)
			continue;
		real_removed_size += final_end - final_start;
		entry->size -= final_end - final_start;
		if (entry->addr < final_start)
			continue;
		entry->addr = final_end;
	}
	return real_removed_size;
}

u64 __init e820__memblock_alloc_reserved(u64 size, u64 align)
{
	u64 addr = memblock_phys_alloc(size, align);
	if (addr) {
		e820__range_update_table(e820_table_kexec, addr, size, E820_TYPE_RAM,
					 E820_TYPE_RESERVED);
		pr_info("update e820_table_kexec for e820__memblock_alloc_reserved()\n");
		e820__update_table_kexec();
	}
	return addr;
}

unsigned long __init e820__end_of_ram_pfn(void)
{
	return e820__end_ram_pfn(MAX_ARCH_PFN);
}

unsigned long __init e820__end_of_low_ram_pfn(void)
{
	return e820__end_ram_pfn(1UL << (32 - PAGE_SHIFT));
}

int __init parse_memopt(char *p)
{
	if (!p)
		return -EINVAL;
	if (!strcmp(p, "nopentium")) {
		pr_warn("mem=nopentium ignored! (only supported on x86_32)\n");
		return -EINVAL;
	}

	userdef = 1;
	u64 mem_size = memparse(p, &p);
	// A zero size would remove all RAM.
	if (mem_size == 0)
		return -EINVAL;

	e820__range_remove(mem_size, ULLONG_MAX - mem_size, E820_TYPE_RAM, true);
	max_mem_size = mem_size;
	return 0;
}

int __init parse_memmap_opt(char *str)
{
	while (str) {
		char *k = strchr(str, ',');
		if (k)
			*k++ = 0;
		parse_memmap_one(str);
		str = k;
	}
	return 0;
}

} // extern "C"

early_param("mem", parse_memopt);
early_param("memmap", parse_memmap_opt);

extern "C" {

void __init e820__reserve_setup_data(void)
{
	if (!boot_params.hdr.setup_data)
		return;

	// Returns false, ending the walk, when an indirect node cannot be read.
	auto reserve = [](const struct setup_data_node *node, void *) {
		e820__range_update(node->pa, node->node_len, E820_TYPE_RAM, E820_TYPE_RESERVED_KERN);
		if (node->type != (u32)SETUP_INDIRECT)
			return true;
		struct setup_indirect indirect;
		if (!setup_data_read_indirect("e820", node, &indirect))
			return false;
		if (indirect.type != (u32)SETUP_INDIRECT)
			e820__range_update(indirect.addr, indirect.len, E820_TYPE_RAM,
					   E820_TYPE_RESERVED_KERN);
		return true;
	};
	setup_data_walk("e820", reserve, nullptr);

	e820__update_table(e820_table);
	pr_info("extended physical RAM map:\n");
	e820__print_table("reserve setup_data");
}

void __init e820__finish_early_params(void)
{
	if (!userdef)
		return;
	if (e820__update_table(e820_table) < 0) {
		early_printk("Invalid user supplied memory map");
		panic("Invalid user supplied memory map");
	}
	pr_info("user-defined physical RAM map:\n");
	e820__print_table("user");
}

const char *__init e820__memory_setup_default(void)
{
	const char *who = "BIOS-e820";
	// The block's count is a byte; its table has room for 128 entries only.
	u32 nr = min((u32)boot_params.e820_entries, (u32)E820_MAX_ENTRIES_ZEROPAGE);

	if (append_e820_table(boot_params.e820_table, nr) < 0) {
		u64 mem_size;
		// Compare the two alternative memory-size reports; take the larger.
		if (boot_params.alt_mem_k < boot_params.screen_info.ext_mem_k) {
			mem_size = boot_params.screen_info.ext_mem_k;
			who = "BIOS-88";
		} else {
			mem_size = boot_params.alt_mem_k;
			who = "BIOS-e801";
		}
		e820_table->nr_entries = 0;
		e820__range_add(0, LOWMEMSIZE, E820_TYPE_RAM);
		e820__range_add(HIGH_MEMORY, mem_size << 10, E820_TYPE_RAM);
	}

	e820__update_table(e820_table);
	return who;
}

void __init e820__memory_setup(void)
{
	// A platform may fill the map its own way.
	const char *who = x86_init.resources.memory_setup();

	memcpy(e820_table_kexec, e820_table, sizeof(*e820_table_kexec));
	memcpy(e820_table_firmware, e820_table, sizeof(*e820_table_firmware));

	pr_info("BIOS-provided physical RAM map:\n");
	e820__print_table(who);
}

void __init e820__memory_setup_extended(u64 phys_addr, u32 data_len)
{
	auto *sdata = (struct setup_data *)early_memremap(phys_addr, data_len);
	if (!sdata) {
		pr_warn("e820: failed to memremap extended E820 setup_data\n");
		return;
	}
	u32 entries = sdata->len / sizeof(struct boot_e820_entry);
	auto *extmap = (const struct boot_e820_entry *)sdata->data;

	__append_e820_table(extmap, entries);
	e820__update_table(e820_table);

	memcpy(e820_table_kexec, e820_table, sizeof(*e820_table_kexec));
	memcpy(e820_table_firmware, e820_table, sizeof(*e820_table_firmware));

	early_memunmap(sdata, data_len);
	pr_info("extended physical RAM map:\n");
	e820__print_table("extended");
}

void __init e820__memblock_setup(void)
{
	// The tables may grow from here on: the E820 map can hold more ranges than they do.
	memblock_allow_resize();

	for (u32 i = 0; i < e820_table->nr_entries; i++) {
		const struct e820_entry *entry = &e820_table->entries[i];
		if (entry->type == E820_TYPE_SOFT_RESERVED)
			memblock_reserve(entry->addr, entry->size);
		if (entry->type != E820_TYPE_RAM && entry->type != E820_TYPE_RESERVED_KERN)
			continue;
		memblock_add(entry->addr, entry->size);
	}

	// Throw away partial pages.
	memblock_trim_memory(PAGE_SIZE);
	memblock_dump_all();
}

void __init e820__setup_pci_gap(void)
{
	unsigned long gapstart = 0, gapsize = 0x400000;
	bool found = false;
	u64 last = 0x100000000ULL;

	// From the top down, the largest hole below 4 GiB of at least 4 MiB; on a tie the
	// lower one.
	for (u32 n = e820_table->nr_entries; n > 0; n--) {
		const struct e820_entry *entry = &e820_table->entries[n - 1];
		u64 start = entry->addr;
		u64 end = start + entry->size;
		if (end < last) {
			u64 gap = last - end;
			if (gap >= gapsize) {
				gapsize = (unsigned long)gap;
				gapstart = (unsigned long)end;
				found = true;
			}
		}
		if (start < last)
			last = start;
	}

	if (!found) {
		gapstart = (max_pfn << PAGE_SHIFT) + 0x100000;
		pr_err("Cannot find an available gap in the 32-bit address range\n");
		pr_err("PCI devices with unassigned 32-bit BARs may not work!\n");
	}

	pci_mem_start = gapstart;
	pr_info("[mem %#010lx-%#010lx] available for PCI devices\n", gapstart,
		gapstart + gapsize - 1);
}

// Moves each table from the start-up data into an exactly sized heap copy, so that the
// maps outlive the start-up memory.
void __init e820__reallocate_tables(void)
{
	struct e820_table **tables[] = { &e820_table, &e820_table_kexec, &e820_table_firmware };
	for (struct e820_table **t : tables) {
		size_t size = offsetof(struct e820_table, entries) +
			      sizeof(struct e820_entry) * (*t)->nr_entries;
		auto *n = (struct e820_table *)__kmalloc_noprof(size, 0xcc0);
		if (!n)
			panic("%s: Failed to allocate %zu bytes\n", __func__, size);
		memcpy(n, *t, size);
		*t = n;
	}
}

// Nothing is saved across suspend in this build.
void __init e820__register_nosave_regions(unsigned long) {}

} // extern "C"

// Whether [pa, pa + len) lies in RAM of the firmware's map (the working map's source), or of
// the boot-parameter block's list before that map exists. Walks repeat until no entry
// extends the covered prefix, so an unsorted loader list is handled too.
bool setup_data_in_ram(u64 pa, u64 len)
{
	u64 end = pa + len;
	if (end < pa)
		return false;

	const struct boot_e820_entry *raw = boot_params.e820_table;
	u32 nr = min((u32)boot_params.e820_entries, (u32)E820_MAX_ENTRIES_ZEROPAGE);
	const struct e820_table *t = e820_table_firmware;
	bool use_table = t->nr_entries != 0;
	if (use_table)
		nr = t->nr_entries;

	u64 cur = pa;
	for (bool extended = true; extended && cur < end;) {
		extended = false;
		for (u32 i = 0; i < nr; i++) {
			u64 addr = use_table ? t->entries[i].addr : raw[i].addr;
			u64 size = use_table ? t->entries[i].size : raw[i].size;
			u32 type = use_table ? (u32)t->entries[i].type : raw[i].type;
			if (type != E820_TYPE_RAM && type != E820_TYPE_RESERVED_KERN)
				continue;
			if (addr <= cur && cur - addr < size) {
				cur = addr + size < addr ? ~0ULL : addr + size;
				extended = true;
			}
		}
	}
	return cur >= end;
}

void setup_data_too_long(void)
{
	pr_warn("setup: setup_data list longer than %u nodes; the rest is ignored\n",
		SETUP_DATA_MAX_NODES);
}

void setup_data_walk(const char *tag, bool (*visit)(const struct setup_data_node *node, void *arg),
		     void *arg)
{
	u64 pa_data = boot_params.hdr.setup_data;

	for (unsigned int count = 0; pa_data; count++) {
		if (count >= SETUP_DATA_MAX_NODES) {
			setup_data_too_long();
			return;
		}
		struct setup_data *data = nullptr;
		if (setup_data_in_ram(pa_data, sizeof(*data)))
			data = (struct setup_data *)early_memremap(pa_data, sizeof(*data));
		if (!data) {
			pr_warn("%s: failed to memremap setup_data entry\n", tag);
			return;
		}
		u64 node_len = sizeof(*data) + (u64)data->len;
		struct setup_data_node node = { pa_data, data->type, (u32)node_len };
		u64 pa_next = data->next;
		early_memunmap(data, sizeof(*data));

		// The whole node must be RAM, and its size must fit the mapping calls.
		if (!setup_data_in_ram(pa_data, node_len) || node_len != node.node_len) {
			pr_warn("%s: failed to memremap setup_data entry\n", tag);
			return;
		}
		if (!visit(&node, arg))
			return;
		pa_data = pa_next;
	}
}

bool setup_data_read_indirect(const char *tag, const struct setup_data_node *node,
			      struct setup_indirect *out)
{
	void *data = nullptr;
	if (node->node_len >= sizeof(struct setup_data) + sizeof(*out))
		data = early_memremap(node->pa, node->node_len);
	if (!data) {
		pr_warn("%s: failed to memremap indirect setup_data\n", tag);
		return false;
	}
	memcpy(out, ((struct setup_data *)data)->data, sizeof(*out));
	early_memunmap(data, node->node_len);
	return true;
}
