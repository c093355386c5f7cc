// The real-mode trampoline: the blob's header (image offsets before relocation, physical
// addresses after) and the trampoline header the kernel fills in for starting processors.
#pragma once
#include <orvex/types.h>

struct real_mode_header {
	u32 text_start;
	u32 ro_end;
	u32 trampoline_start;	      // real-mode entry of a processor woken by STARTUP
	u32 trampoline_header;	      // struct trampoline_header
	u32 sev_es_trampoline_start;
	u32 trampoline_start64;	      // entry for processors started in long mode
	u32 trampoline_pgd;	      // the trampoline's top-level page table
	u32 machine_real_restart_asm; // the BIOS restart entry, reached in 32-bit code
	u32 machine_real_restart_seg; // its code selector (not relocated)
};
static_assert(sizeof(struct real_mode_header) == 36);
static_assert(__builtin_offsetof(struct real_mode_header, trampoline_start64) == 20);
static_assert(__builtin_offsetof(struct real_mode_header, machine_real_restart_seg) == 32);

struct trampoline_header {
	u64 start; // 64-bit virtual address jumped to in long mode
	u64 efer;  // EFER to load, never with long mode active (bit 10)
	u32 cr4;
	u32 flags; // TH_FLAGS_SME_ACTIVE
	u32 lock;  // bit 0: the trampoline stack is in use
};
static_assert(__builtin_offsetof(struct trampoline_header, efer) == 8);
static_assert(__builtin_offsetof(struct trampoline_header, cr4) == 16);
static_assert(__builtin_offsetof(struct trampoline_header, flags) == 20);
static_assert(__builtin_offsetof(struct trampoline_header, lock) == 24);

constexpr u32 TH_FLAGS_SME_ACTIVE = 1U << 0;
constexpr u64 EFER_LMA = 1ULL << 10;

__BEGIN_DECLS
extern struct real_mode_header *real_mode_header;
extern u32 *trampoline_cr4_features;
extern const unsigned char real_mode_blob[], real_mode_blob_end[];
extern const unsigned char real_mode_relocs[], real_mode_relocs_end[];

void reserve_real_mode(void);
void init_real_mode(void);
void setup_real_mode(void);
void load_trampoline_pgtable(void);

// The steps of the set-up, for the tests: the low-memory reservation with the allocator
// given (the area's physical address, or 0 when none was found), and the relocation of a
// copy made at phys.
phys_addr_t realmode_reserve_low(size_t size,
				 phys_addr_t (*alloc)(phys_addr_t size, phys_addr_t align,
						      phys_addr_t start, phys_addr_t end),
				 int (*reserve)(phys_addr_t base, phys_addr_t size));
void realmode_relocate(unsigned char *copy, phys_addr_t phys, const u32 *relocs);
__END_DECLS

static inline size_t real_mode_size_needed(void)
{
	return ((size_t)(real_mode_blob_end - real_mode_blob) + 4095) & ~(size_t)4095;
}
