// PAT programming and the registry of memory types in force for physical ranges.
#pragma once
#include <asm/pgtable_types.h>
#include <orvex/rbtree.h>
#include <orvex/types.h>

// The processor's memory-type codes in a PAT slot.
enum pat_type : u8 {
	PAT_UC = 0,
	PAT_WC = 1,
	PAT_WT = 4,
	PAT_WP = 5,
	PAT_WB = 6,
	PAT_UC_MINUS = 7,
};

// The three values the system programs, slot i in byte i.
constexpr u64 PAT_VALUE_NOPAT = 0x0007040600070406ULL; // WB WT UC- UC WB WT UC- UC
constexpr u64 PAT_VALUE_ERRATA = 0x0007010600070106ULL; // WB WC UC- UC WB WC UC- UC
constexpr u64 PAT_VALUE_FULL = 0x0407050600070106ULL; // WB WC UC- UC WB WP UC- WT
constexpr u32 MSR_IA32_CR_PAT = 0x277;

// A reservation of a non-RAM range [start, end).
struct memtype {
	u64 start;
	u64 end;
	u64 subtree_max_end;
	enum page_cache_mode type;
	struct rb_node rb;
};

struct seq_operations;

__BEGIN_DECLS
extern u64 pat_msr_val;
extern bool pat_disabled;
extern int pat_debug_enable;

void pat_bp_init(void);
void pat_cpu_init(void);
void pat_disable(const char *reason);
bool pat_enabled(void);
void init_cache_modes(u64 pat);
const char *cattr_name(enum page_cache_mode pcm);

int memtype_reserve(u64 start, u64 end, enum page_cache_mode req_type, enum page_cache_mode *new_type);
int memtype_free(u64 start, u64 end);
int memtype_reserve_io(u64 start, u64 end, enum page_cache_mode *type);
void memtype_free_io(u64 start, u64 end);
int arch_io_reserve_memtype_wc(u64 start, u64 size);
void arch_io_free_memtype_wc(u64 start, u64 size);
enum page_cache_mode lookup_memtype(u64 paddr);
bool pat_pfn_immune_to_uc_mtrr(unsigned long pfn);
int memtype_kernel_map_sync(u64 base, unsigned long size, enum page_cache_mode pcm);
// 1 RAM only, 0 no RAM, -1 RAM and holes.
int pat_pagerange_is_ram(u64 start, u64 end);
// Whether a mapping that asked for pcm may go on with pcm_new, the mode already in force.
bool is_new_memtype_allowed(u64 paddr, unsigned long size, enum page_cache_mode pcm,
			    enum page_cache_mode pcm_new);
// The "pat_memtype_list" text; its seq_file needs no private data.
extern const struct seq_operations memtype_seq_ops;

// The direct map's cache mode for the pages at vaddr (the page-attribute engine's part).
int ioremap_change_attr(unsigned long vaddr, unsigned long size, enum page_cache_mode pcm);
int memtype_set_direct_map_cache(unsigned long vaddr, unsigned long numpages, enum page_cache_mode pcm);

pgprot_t pgprot_writecombine(pgprot_t prot);
pgprot_t pgprot_writethrough(pgprot_t prot);

// Called with memtype_lock held.
int memtype_check_insert(struct memtype *entry, enum page_cache_mode *ret_type);
struct memtype *memtype_erase(u64 start, u64 end);
struct memtype *memtype_lookup(u64 addr);
int memtype_copy_nth_element(struct memtype *entry_out, loff_t pos);
__END_DECLS

// The legacy ISA window, whose cache modes are never tracked.
static inline bool is_ISA_range(u64 start, u64 end)
{
	return start >= 0xa0000 && end <= 0x100000;
}
