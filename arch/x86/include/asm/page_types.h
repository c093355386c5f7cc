// Page sizes and the physical-address masks that page-table entries are read through.
#pragma once
#include <orvex/config.h>
#include <orvex/types.h>

// 2 MiB and 1 GiB pages.
constexpr int PMD_PAGE_SHIFT = 21;
constexpr int PUD_PAGE_SHIFT = 30;
constexpr unsigned long PMD_PAGE_SIZE = 1UL << PMD_PAGE_SHIFT;
constexpr unsigned long PUD_PAGE_SIZE = 1UL << PUD_PAGE_SHIFT;
constexpr unsigned long PMD_PAGE_MASK = ~(PMD_PAGE_SIZE - 1);
constexpr unsigned long PUD_PAGE_MASK = ~(PUD_PAGE_SIZE - 1);

// The 52 physical-address bits an entry can hold.
constexpr u64 __PHYSICAL_MASK_DEFAULT = (1ULL << __PHYSICAL_MASK_SHIFT) - 1;

// The kernel image mapping covers 1 GiB from __START_KERNEL_map.
constexpr unsigned long KERNEL_IMAGE_SIZE = 1UL << 30;

__BEGIN_DECLS
// The usable physical-address bits: all 52 unless memory encryption takes one away.
extern u64 physical_mask;
__END_DECLS

static inline u64 physical_page_mask(void) { return physical_mask & PAGE_MASK; }
static inline u64 physical_pmd_page_mask(void) { return physical_mask & PMD_PAGE_MASK; }
static inline u64 physical_pud_page_mask(void) { return physical_mask & PUD_PAGE_MASK; }
