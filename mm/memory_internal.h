// What the fault, unmap, reverse-map and insertion files share: resident-page counters, the
// zero page, and the lookups of the page behind an entry.
#pragma once
#include <asm/pgtable.h>
#include <orvex/mm.h>
#include <orvex/mm_fault.h>
#include <orvex/mm_struct.h>
#include <orvex/pagemap.h>

__BEGIN_DECLS
extern unsigned long zero_pfn;
extern int randomize_va_space;
struct page *vm_normal_page(struct vm_area_struct *vma, unsigned long addr, pte_t pte);
struct folio *vm_normal_folio(struct vm_area_struct *vma, unsigned long addr, pte_t pte);
pte_t ptep_clear_flush(struct vm_area_struct *vma, unsigned long address, pte_t *ptep);
void set_pte_range(struct vm_fault *vmf, struct folio *folio, struct page *page, unsigned int nr,
		   unsigned long addr);
vm_fault_t finish_fault(struct vm_fault *vmf);
vm_fault_t wp_page_copy(struct vm_fault *vmf);
vm_fault_t __vmf_anon_prepare(struct vm_fault *vmf);
unsigned long fault_around_bytes_get(void);
int fault_around_bytes_set(unsigned long val);
void print_bad_pte_age_limit(unsigned long ticks);
// Calls process_subpage for every page of an nr_pages folio mapped around addr_hint, the
// page at addr_hint last and its neighbours just before it; the first error stops it.
int process_huge_page(unsigned long addr_hint, unsigned int nr_pages,
		      int (*process_subpage)(unsigned long addr, int idx, void *arg), void *arg);
// Zeroes every page of the folio, the one at addr_hint last.
void folio_zero_user(struct folio *folio, unsigned long addr_hint);
// Copies every page of src into dst, the one at addr_hint last: 0 or -EHWPOISON.
int copy_user_large_folio(struct folio *dst, struct folio *src, unsigned long addr_hint,
			  struct vm_area_struct *vma);
// Fills the folio from user memory at usr_src (without faulting pages in unless
// allow_pagefault): the bytes not copied.
long copy_folio_from_user(struct folio *dst_folio, const void *usr_src,
			  bool allow_pagefault);
__END_DECLS

// A page's reference count from this on may hold pins (each pin counts this much).
constexpr int GUP_PIN_COUNTING_BIAS = 1024;

// What folio_pte_batch leaves out when it compares entries.
constexpr unsigned int FPB_IGNORE_DIRTY = 1;
constexpr unsigned int FPB_IGNORE_SOFT_DIRTY = 2;

__BEGIN_DECLS
// The number of entries from start_ptep on (pte its value) that map consecutive pages of
// folio alike, up to max_nr; *any_writable tells whether one of them was writable.
int folio_pte_batch(struct folio *folio, unsigned long addr, pte_t *start_ptep, pte_t pte,
		    int max_nr, unsigned int flags, bool *any_writable);
// Copies the entries of src_vma into dst_vma (fork); 0 or a negative errno.
int copy_page_range(struct vm_area_struct *dst_vma, struct vm_area_struct *src_vma);
__END_DECLS

static inline bool is_zero_pfn(unsigned long pfn) { return pfn == zero_pfn; }
static inline unsigned long my_zero_pfn(unsigned long) { return zero_pfn; }

static inline long get_mm_counter(struct mm_struct *mm, int member)
{
	return atomic_long_read(&mm->rss_stat[member]);
}
static inline void add_mm_counter(struct mm_struct *mm, int member, long value)
{
	atomic_long_add(value, &mm->rss_stat[member]);
}
// Adds a table's worth of counted pages to the address space's counters.
static inline void add_mm_rss_vec(struct mm_struct *mm, const int *rss)
{
	for (int i = 0; i < NR_MM_COUNTERS; i++)
		if (rss[i])
			add_mm_counter(mm, i, rss[i]);
}
// Raises the peak resident-set mark to the resident pages now mapped.
static inline void update_hiwater_rss(struct mm_struct *mm)
{
	unsigned long rss = 0;
	static const int resident[] = { MM_FILEPAGES, MM_ANONPAGES, MM_SHMEMPAGES };
	for (int i : resident) {
		long v = get_mm_counter(mm, i);
		rss += v > 0 ? (unsigned long)v : 0;
	}
	if (mm->hiwater_rss < rss)
		mm->hiwater_rss = rss;
}
static inline void inc_mm_counter(struct mm_struct *mm, int member) { add_mm_counter(mm, member, 1); }
static inline void dec_mm_counter(struct mm_struct *mm, int member) { add_mm_counter(mm, member, -1); }
// The counter a folio's pages count in, other than the anonymous one.
static inline int mm_counter_file(const struct folio *folio)
{
	return folio_test_swapbacked(folio) ? MM_SHMEMPAGES : MM_FILEPAGES;
}
static inline int mm_counter(const struct folio *folio)
{
	return folio_test_anon(folio) ? MM_ANONPAGES : mm_counter_file(folio);
}
static inline unsigned long folio_page_idx(const struct folio *folio, const struct page *page)
{
	return (unsigned long)(page - &folio->page);
}
static inline pte_t mk_pte(struct page *page, pgprot_t prot)
{
	return pfn_pte(page_to_pfn(page), prot);
}
