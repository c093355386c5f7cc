// The CPU entry area: per processor, the pages it touches on a kernel entry before it runs on
// the kernel's own stacks (GDT alias, entry stack, task-state segment, exception stacks).
#pragma once

#include <asm/pcpu_hot.h>

// Each exception stack: 8 KiB above an unmapped 4 KiB guard page.
#define EXCEPTION_STKSZ 8192

#ifndef __ASSEMBLY__
#include <orvex/types.h>
#include <orvex/config.h>

// Where the areas live: top-level slot 508. The first page is the read-only alias of the
// IDT; the processors' areas follow, one per slot.
constexpr unsigned long CPU_ENTRY_AREA_BASE = 0xfffffe0000000000UL;
constexpr unsigned long CPU_ENTRY_AREA_RO_IDT = CPU_ENTRY_AREA_BASE;
constexpr unsigned long CPU_ENTRY_AREA_PER_CPU = CPU_ENTRY_AREA_BASE + PAGE_SIZE;
constexpr unsigned long CPU_ENTRY_AREA_MAP_SIZE = 1UL << 39;

// The hardware part of the 64-bit task-state segment.
struct __packed x86_hw_tss {
	u32 reserved1;
	u64 sp0;
	u64 sp1;
	u64 sp2;
	u64 reserved2;
	u64 ist[7];
	u32 reserved3;
	u32 reserved4;
	u16 reserved5;
	u16 io_bitmap_base;
};
static_assert(sizeof(struct x86_hw_tss) == 104);
static_assert(__builtin_offsetof(struct x86_hw_tss, ist) == 36);

constexpr unsigned int IO_BITMAP_BITS = 65536;
constexpr unsigned int IO_BITMAP_BYTES = IO_BITMAP_BITS / 8;
constexpr unsigned int IO_BITMAP_LONGS = IO_BITMAP_BYTES / sizeof(long);

// The task's and the all-ports I/O bitmaps, each with one trailing word of ones because the
// processor may read one byte past the end.
struct x86_io_bitmap {
	u64 prev_sequence;
	unsigned int prev_max;
	unsigned long bitmap[IO_BITMAP_LONGS + 1];
	unsigned long mapall[IO_BITMAP_LONGS + 1];
};

struct tss_struct {
	struct x86_hw_tss x86_tss;
	struct x86_io_bitmap io_bitmap;
} __aligned(PAGE_SIZE);

constexpr unsigned int IO_BITMAP_OFFSET_VALID_MAP = __builtin_offsetof(struct tss_struct, io_bitmap.bitmap);
constexpr unsigned int IO_BITMAP_OFFSET_VALID_ALL = __builtin_offsetof(struct tss_struct, io_bitmap.mapall);
// Past the segment limit: every port access from user mode faults.
constexpr unsigned int IO_BITMAP_OFFSET_INVALID = IO_BITMAP_OFFSET_VALID_ALL + sizeof(unsigned long) * (IO_BITMAP_LONGS + 1);
constexpr unsigned int __KERNEL_TSS_LIMIT = IO_BITMAP_OFFSET_INVALID - 1;
static_assert(IO_BITMAP_OFFSET_INVALID == 0x4088);
static_assert(sizeof(struct tss_struct) == 5 * PAGE_SIZE);

enum exception_stack_ordering {
	ESTACK_DF,
	ESTACK_NMI,
	ESTACK_DB,
	ESTACK_MCE,
	ESTACK_VC,
	ESTACK_VC2,
	N_EXCEPTION_STACKS,
};

// The backing store of one processor's exception stacks. The VMM-communication stacks are
// only needed by guests with encrypted register state, which this image does not set up.
struct exception_stacks {
	char DF_stack[EXCEPTION_STKSZ];
	char NMI_stack[EXCEPTION_STKSZ];
	char DB_stack[EXCEPTION_STKSZ];
	char MCE_stack[EXCEPTION_STKSZ];
} __aligned(PAGE_SIZE);

// The exception stacks as mapped in the entry area: an unmapped guard page below each.
struct cea_exception_stacks {
	char DF_stack_guard[PAGE_SIZE];
	char DF_stack[EXCEPTION_STKSZ];
	char NMI_stack_guard[PAGE_SIZE];
	char NMI_stack[EXCEPTION_STKSZ];
	char DB_stack_guard[PAGE_SIZE];
	char DB_stack[EXCEPTION_STKSZ];
	char MCE_stack_guard[PAGE_SIZE];
	char MCE_stack[EXCEPTION_STKSZ];
	char VC_stack_guard[PAGE_SIZE];
	char VC_stack[EXCEPTION_STKSZ];
	char VC2_stack_guard[PAGE_SIZE];
	char VC2_stack[EXCEPTION_STKSZ];
	char IST_top_guard[PAGE_SIZE];
};
static_assert(sizeof(struct cea_exception_stacks) == 0x13000);

struct entry_stack_page {
	char stack[PAGE_SIZE];
} __aligned(PAGE_SIZE);

// The processor's debug-store area, for the performance-monitoring code.
struct debug_store_page {
	char data[PAGE_SIZE];
} __aligned(PAGE_SIZE);

struct cpu_entry_area {
	char gdt[PAGE_SIZE];
	struct entry_stack_page entry_stack_page;
	struct tss_struct tss;
	struct cea_exception_stacks estacks;
	char cpu_debug_store[PAGE_SIZE];
	char cpu_debug_buffers[32 * PAGE_SIZE];
};
static_assert(__builtin_offsetof(struct cpu_entry_area, tss) == 0x2000);
static_assert(__builtin_offsetof(struct cpu_entry_area, estacks) == 0x7000);
static_assert(sizeof(struct cpu_entry_area) == 0x3b000);
static_assert(__builtin_offsetof(struct cpu_entry_area, cpu_debug_store) == 0x1a000);
// Slots in the region: all of it but the IDT page.
constexpr unsigned int CEA_NR_SLOTS =
	(unsigned int)((CPU_ENTRY_AREA_MAP_SIZE - PAGE_SIZE) / sizeof(struct cpu_entry_area));

// Page-table entry flags of the entry area's pages.
constexpr u64 PAGE_KERNEL_RO_CEA = 0x8000000000000121ULL; // present, accessed, global, NX
constexpr u64 PAGE_KERNEL_CEA = 0x8000000000000163ULL;	  // and writable, dirty
constexpr u64 PAGE_NONE_CEA = 0x120ULL;			  // exists, no access: protnone, accessed

__BEGIN_DECLS
// Per-CPU objects (offsets into each processor's per-CPU area).
extern struct tss_struct cpu_tss_rw;
extern struct exception_stacks exception_stacks;
extern struct entry_stack_page entry_stack_storage;
extern struct cea_exception_stacks *cea_exception_stacks;
extern struct debug_store_page cpu_debug_store;
extern unsigned int _cea_offset;

struct cpu_entry_area *get_cpu_entry_area(int cpu);
void setup_cpu_entry_areas(void);
void init_cea_offsets(void);
void cea_set_pte(void *cea_vaddr, phys_addr_t pa, u64 flags);
void cpu_init_exception_handling(bool boot_cpu);
void cpu_init(void);
__END_DECLS

// Top of one of this processor's exception stacks in its entry area.
static inline unsigned long cea_estack_top(int cpu, enum exception_stack_ordering which)
{
	unsigned long base = (unsigned long)&get_cpu_entry_area(cpu)->estacks;
	return base + (unsigned long)(which + 1) * (PAGE_SIZE + EXCEPTION_STKSZ);
}

#endif // __ASSEMBLY__
