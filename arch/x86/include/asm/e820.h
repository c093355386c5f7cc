// The E820 memory map: the firmware's list of physical ranges and their kinds, kept as the
// working map, the map for a kexec'd kernel and the map exactly as the firmware gave it.
#pragma once
#include <asm/bootparam.h>
#include <orvex/types.h>

enum e820_type : u32 {
	E820_TYPE_RAM = 1,
	E820_TYPE_RESERVED = 2,
	E820_TYPE_ACPI = 3,
	E820_TYPE_NVS = 4,
	E820_TYPE_UNUSABLE = 5,
	E820_TYPE_PMEM = 7,
	E820_TYPE_PRAM = 12,
	E820_TYPE_SOFT_RESERVED = 0xefffffff,
	// RAM the kernel itself reserved (loader data); counts as RAM everywhere.
	E820_TYPE_RESERVED_KERN = 128,
};

struct __packed e820_entry {
	u64 addr;
	u64 size;
	enum e820_type type;
};
static_assert(sizeof(struct e820_entry) == sizeof(struct boot_e820_entry));

// The boot protocol's 128 entries plus 3 spare for the kernel's own edits.
constexpr unsigned int E820_MAX_ENTRIES = E820_MAX_ENTRIES_ZEROPAGE + 3;

struct __packed e820_table {
	u32 nr_entries;
	struct e820_entry entries[E820_MAX_ENTRIES];
};

constexpr u64 ISA_START_ADDRESS = 0xa0000;
constexpr u64 ISA_END_ADDRESS = 0x100000;
constexpr u64 BIOS_BEGIN = 0x000a0000;
constexpr u64 BIOS_END = 0x00100000;
constexpr u64 HIGH_MEMORY = 0x100000;
constexpr u64 LOWMEMSIZE = 0x9f000;
// 2^46 bytes in pages: the highest page frame the processor can address.
constexpr unsigned long MAX_ARCH_PFN = 1UL << (46 - 12);

__BEGIN_DECLS

extern struct e820_table *e820_table;
extern struct e820_table *e820_table_kexec;
extern struct e820_table *e820_table_firmware;
extern unsigned long pci_mem_start;
extern int userdef;

bool e820__mapped_raw_any(u64 start, u64 end, enum e820_type type);
bool e820__mapped_any(u64 start, u64 end, enum e820_type type);
bool e820__mapped_all(u64 start, u64 end, enum e820_type type);
int e820__get_entry_type(u64 start, u64 end);

void e820__range_add(u64 start, u64 size, enum e820_type type);
u64 e820__range_update(u64 start, u64 size, enum e820_type old_type, enum e820_type new_type);
u64 e820__range_update_table(struct e820_table *t, u64 start, u64 size,
			     enum e820_type old_type, enum e820_type new_type);
u64 e820__range_remove(u64 start, u64 size, enum e820_type old_type, bool check_type);

void e820__print_table(const char *who);
int e820__update_table(struct e820_table *table);
void e820__update_table_print(void);

unsigned long e820__end_of_ram_pfn(void);
unsigned long e820__end_of_low_ram_pfn(void);

u64 e820__memblock_alloc_reserved(u64 size, u64 align);

void e820__memory_setup(void);
const char *e820__memory_setup_default(void);
void e820__memory_setup_extended(u64 phys_addr, u32 data_len);
void e820__reserve_setup_data(void);
void e820__finish_early_params(void);
void e820__memblock_setup(void);
void e820__reserve_resources(void);
void e820__reserve_resources_late(void);
void e820__setup_pci_gap(void);
void e820__reallocate_tables(void);
void e820__register_nosave_regions(unsigned long limit_pfn);

// Boot parameters "mem" and "memmap".
int parse_memopt(char *p);
int parse_memmap_opt(char *str);

__END_DECLS
