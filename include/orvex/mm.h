// Page frames: translation between page descriptors, frame numbers and direct-map addresses,
// reference counts, and the memory core's start-up and accounting entry points.
#pragma once
#include <orvex/gfp.h>
#include <orvex/mm_types.h>
#include <orvex/mmzone.h>
#include <orvex/page-flags.h>
#include <orvex/kernel.h>
#include <orvex/types.h>
#include <asm/head64.h>

// ---------------------------------------------------------------------------------------
// The memory map: the descriptor of page frame pfn is vmemmap + pfn.

__BEGIN_DECLS
extern unsigned long vmemmap_base;
extern unsigned long max_mapnr;
extern unsigned long highest_memmap_pfn;
extern atomic_long_t _totalram_pages;
extern unsigned long totalcma_pages;
extern unsigned long nr_kernel_pages;
extern unsigned long nr_all_pages;
extern bool init_on_alloc;
extern bool init_on_free;
extern bool check_pages_enabled;
extern bool _init_on_alloc_enabled_early;
extern bool _init_on_free_enabled_early;
extern int after_bootmem;
// The task's argument strings, NUL-separated, in at most buflen bytes; the length copied.
int get_cmdline(struct task_struct *task, char *buffer, int buflen);
__END_DECLS

#define vmemmap ((struct page *)vmemmap_base)

#ifndef PAGE_ALIGN
#define PAGE_ALIGN(addr) ALIGN(addr, PAGE_SIZE)
#endif

static __always_inline unsigned long page_to_pfn(const struct page *page)
{
	return (unsigned long)(page - vmemmap);
}
static __always_inline struct page *pfn_to_page(unsigned long pfn) { return vmemmap + pfn; }
static __always_inline unsigned long folio_pfn(const struct folio *folio)
{
	return page_to_pfn(&folio->page);
}
static __always_inline phys_addr_t page_to_phys(const struct page *page)
{
	return (phys_addr_t)page_to_pfn(page) << PAGE_SHIFT;
}

// Direct-map address of a page, and the page of a direct-map address.
static __always_inline void *page_address(const struct page *page)
{
	return __va(page_to_phys(page));
}
static __always_inline void *folio_address(const struct folio *folio)
{
	return page_address(&folio->page);
}
static __always_inline unsigned long __virt_to_phys_direct(const void *addr)
{
	return (unsigned long)addr - page_offset_base;
}
// A direct-map or kernel-image address.
static __always_inline unsigned long __mm_pa(const void *addr)
{
	unsigned long x = (unsigned long)addr;
	if (x >= __START_KERNEL_map)
		return x - __START_KERNEL_map + phys_base;
	return x - page_offset_base;
}
static __always_inline struct page *virt_to_page(const void *addr)
{
	return pfn_to_page(__mm_pa(addr) >> PAGE_SHIFT);
}
static __always_inline struct folio *virt_to_folio(const void *addr)
{
	return page_folio(virt_to_page(addr));
}

// ---------------------------------------------------------------------------------------
// Zone and node of a page

static __always_inline enum zone_type page_zonenum(const struct page *page)
{
	return (enum zone_type)((page->flags >> ZONES_PGSHIFT) & ZONES_MASK);
}
static __always_inline struct zone *page_zone(const struct page *page)
{
	return &NODE_DATA(0)->node_zones[page_zonenum(page)];
}
static __always_inline pg_data_t *page_pgdat(const struct page *) { return NODE_DATA(0); }
static __always_inline int page_to_nid(const struct page *) { return 0; }
static __always_inline void set_page_zone(struct page *page, enum zone_type zone)
{
	page->flags &= ~(ZONES_MASK << ZONES_PGSHIFT);
	page->flags |= (unsigned long)(zone & ZONES_MASK) << ZONES_PGSHIFT;
}
static __always_inline bool is_zone_device_page(const struct page *page)
{
	return page_zonenum(page) == ZONE_DEVICE;
}

// ---------------------------------------------------------------------------------------
// Reference counts

static __always_inline int page_ref_count(const struct page *page)
{
	return __atomic_load_n(&page->_refcount.counter, __ATOMIC_RELAXED);
}
static __always_inline int page_count(const struct page *page)
{
	return page_ref_count(compound_head(page));
}
static __always_inline void set_page_count(struct page *page, int v)
{
	__atomic_store_n(&page->_refcount.counter, v, __ATOMIC_RELAXED);
}
static __always_inline void init_page_count(struct page *page) { set_page_count(page, 1); }
static __always_inline void set_page_refcounted(struct page *page) { set_page_count(page, 1); }
static __always_inline void page_ref_inc(struct page *page)
{
	__atomic_fetch_add(&page->_refcount.counter, 1, __ATOMIC_RELAXED);
}
static __always_inline void page_ref_add(struct page *page, int nr)
{
	__atomic_fetch_add(&page->_refcount.counter, nr, __ATOMIC_RELAXED);
}
static __always_inline int page_ref_sub_return(struct page *page, int nr)
{
	return __atomic_sub_fetch(&page->_refcount.counter, nr, __ATOMIC_ACQ_REL);
}
static __always_inline bool page_ref_sub_and_test(struct page *page, int nr)
{
	return page_ref_sub_return(page, nr) == 0;
}
static __always_inline bool put_page_testzero(struct page *page)
{
	return page_ref_sub_and_test(page, 1);
}
static __always_inline void get_page(struct page *page) { page_ref_inc(compound_head(page)); }

static __always_inline int page_mapcount_is_none(const struct page *page)
{
	return page->page_type == PAGE_TYPE_NONE;
}

// ---------------------------------------------------------------------------------------
// Sizes

// The smallest order whose block holds size bytes (0 for up to one page).
static constexpr unsigned int get_order(unsigned long size)
{
	if (size <= PAGE_SIZE)
		return 0;
	size = (size - 1) >> PAGE_SHIFT;
	unsigned int order = 0;
	while (size) {
		order++;
		size >>= 1;
	}
	return order;
}
static_assert(get_order(1) == 0 && get_order(4096) == 0 && get_order(4097) == 1 &&
	      get_order(5 * 4096) == 3 && get_order(1UL << 22) == 10);

static inline unsigned long totalram_pages(void)
{
	return (unsigned long)__atomic_load_n(&_totalram_pages.counter, __ATOMIC_RELAXED);
}
static inline void totalram_pages_add(long count)
{
	__atomic_fetch_add(&_totalram_pages.counter, count, __ATOMIC_RELAXED);
}

enum meminit_context {
	MEMINIT_EARLY = 0,
	MEMINIT_HOTPLUG = 1,
};

// Backing for the memory map of device or hot-added memory taken from that memory itself.
struct vmem_altmap {
	unsigned long base_pfn;
	unsigned long end_pfn;
	unsigned long reserve; // pages at the start not to use
	unsigned long free;    // pages available for memory maps
	unsigned long align;   // pages skipped for alignment so far
	unsigned long alloc;   // pages handed out so far
};
struct dev_pagemap;

__BEGIN_DECLS
// Start-up.
void free_area_init(unsigned long *max_zone_pfn);
void mm_core_init(void);
void page_alloc_init_late(void);
void memblock_free_all(void);
void memblock_free_late(phys_addr_t base, phys_addr_t size);
void memblock_discard(void);
void mem_init(void);
void sparse_init(void);
void reserve_bootmem_region(phys_addr_t start, phys_addr_t end, int nid);
void memmap_init_range(unsigned long size, int nid, unsigned long zone, unsigned long start_pfn,
		       unsigned long zone_end_pfn, enum meminit_context context,
		       struct vmem_altmap *altmap, int migratetype);
void *memmap_alloc(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr, int nid,
		   bool exact_nid);
void setup_per_cpu_pageset(void);
int init_per_zone_wmark_min(void);
void setup_per_zone_wmarks(void);
void calculate_min_free_kbytes(void);
void page_alloc_sysctl_init(void);
void page_alloc_init_cpuhp(void);
void set_zone_contiguous(struct zone *zone);
void *alloc_large_system_hash(const char *tablename, unsigned long bucketsize,
			      unsigned long numentries, int scale, int flags,
			      unsigned int *_hash_shift, unsigned int *_hash_mask,
			      unsigned long low_limit, unsigned long high_limit);

// Returning memory to the allocator.
void __free_pages_core(struct page *page, unsigned int order, enum meminit_context context);
void free_reserved_page(struct page *page);
unsigned long free_reserved_area(void *start, void *end, int poison, const char *s);
void adjust_managed_page_count(struct page *page, long count);
bool is_free_buddy_page(const struct page *page);
void split_page(struct page *page, unsigned int order);
void free_unref_page(struct page *page, unsigned int order);
void free_unref_folios(struct folio_batch *folios);

// The memory map's backing (sparse_vmemmap.cpp).
void *vmemmap_alloc_block(unsigned long size, int node);
void *vmemmap_alloc_block_buf(unsigned long size, int node, struct vmem_altmap *altmap);
int vmemmap_populate_basepages(unsigned long start, unsigned long end, int node,
			       struct vmem_altmap *altmap);
int vmemmap_populate_hugepages(unsigned long start, unsigned long end, int node,
			       struct vmem_altmap *altmap);

// Counters.
unsigned long nr_free_buffer_pages(void);
unsigned long nr_free_zone_pages(int offset);

// Folios as a whole (folio_util.cpp).
struct anon_vma;
struct address_space;
void folio_copy(struct folio *dst, struct folio *src);
// 0, or -EHWPOISON at the first uncorrectable memory error.
int folio_mc_copy(struct folio *dst, struct folio *src);
int memcmp_pages(struct page *page1, struct page *page2);
struct address_space *folio_mapping(struct folio *folio);
struct anon_vma *folio_anon_vma(const struct folio *folio);
// Says what an address is, continuing the current log line.
void mem_dump_obj(void *object);
__END_DECLS

// ---------------------------------------------------------------------------------------
// Looking up, faulting in and pinning the pages behind user addresses (gup.cpp)

enum {
	FOLL_WRITE = 0x1,	    // the caller will write the pages
	FOLL_GET = 0x2,		    // an ordinary reference on each page returned
	FOLL_DUMP = 0x4,	    // core dump: no special or zero pages
	FOLL_FORCE = 0x8,	    // past the mapping's access rights, within limits
	FOLL_NOWAIT = 0x10,	    // never wait in a fault
	FOLL_NOFAULT = 0x20,	    // never fault: a missing page ends the walk
	FOLL_HWPOISON = 0x40,	    // poisoned pages as -EHWPOISON
	FOLL_ANON = 0x80,	    // anonymous mappings only
	FOLL_LONGTERM = 0x100,	    // the pin may last indefinitely
	FOLL_SPLIT_PMD = 0x200,	    // split huge entries found
	FOLL_PCI_P2PDMA = 0x400,    // peer-to-peer device memory allowed
	FOLL_INTERRUPTIBLE = 0x800, // any signal interrupts
	FOLL_HONOR_NUMA_FAULT = 0x1000,
	// Added by the front ends only.
	FOLL_TOUCH = 0x10000,	      // mark pages accessed (and dirty when writing)
	FOLL_TRIED = 0x20000,	      // the retry of a fault
	FOLL_REMOTE = 0x40000,	      // not the caller's address space
	FOLL_PIN = 0x80000,	      // pins, counted apart from references
	FOLL_FAST_ONLY = 0x100000,    // the lock-free walk only
	FOLL_UNLOCKABLE = 0x200000,   // a fault may drop the address-space lock
	FOLL_MADV_POPULATE = 0x400000, // population advice
};

struct vm_area_struct;
struct mm_struct;

__BEGIN_DECLS
// Each returns the number of pages done from the start of the range, or a negative errno
// when none was; the pages listed are the caller's to release. locked, when given, points
// to 1 (the caller holds the address-space lock for reading) and reads 0 if a fault had to
// drop it.
long get_user_pages(unsigned long start, unsigned long nr_pages, unsigned int gup_flags,
		    struct page **pages);
long get_user_pages_remote(struct mm_struct *mm, unsigned long start, unsigned long nr_pages,
			   unsigned int gup_flags, struct page **pages, int *locked);
long get_user_pages_unlocked(unsigned long start, unsigned long nr_pages, struct page **pages,
			     unsigned int gup_flags);
// The lock-free walk of the current process's tables first, then the slow walk.
int get_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags,
			struct page **pages);
// Only the lock-free walk: never sleeps, may return 0.
int get_user_pages_fast_only(unsigned long start, int nr_pages, unsigned int gup_flags,
			     struct page **pages);
// Pins: 0 (pin_user_pages_fast: -EINVAL) for flags that are not allowed.
long pin_user_pages(unsigned long start, unsigned long nr_pages, unsigned int gup_flags,
		    struct page **pages);
int pin_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags,
			struct page **pages);
long pin_user_pages_remote(struct mm_struct *mm, unsigned long start, unsigned long nr_pages,
			   unsigned int gup_flags, struct page **pages, int *locked);
long pin_user_pages_unlocked(unsigned long start, unsigned long nr_pages, struct page **pages,
			     unsigned int gup_flags);
void unpin_user_page(struct page *page);
void unpin_user_pages(struct page **pages, unsigned long npages);
void unpin_user_pages_dirty_lock(struct page **pages, unsigned long npages, bool make_dirty);
void unpin_user_page_range_dirty_lock(struct page *page, unsigned long npages, bool make_dirty);
void unpin_folio(struct folio *folio);
void unpin_user_folio(struct folio *folio, unsigned long npages);
void unpin_folios(struct folio **folios, unsigned long nfolios);
// Pins the folios of a tmpfs file from byte start to byte end (inclusive), adding absent
// ones, at most max_folios of them; *offset is start's offset in the first. The count, or
// -EINVAL for a bad range or a file of another kind.
struct file;
long memfd_pin_folios(struct file *memfd, loff_t start, loff_t end, struct folio **folios,
		      unsigned int max_folios, unsigned long *offset);
// References or pins on a folio held stable by the caller: 0, or -ENOMEM for a folio that
// had no reference.
int try_grab_folio(struct folio *folio, int refs, unsigned int flags);
// The same for a page seen without locks: its folio, or NULL.
struct folio *try_grab_folio_fast(struct page *page, int refs, unsigned int flags);
void folio_add_pin(struct folio *folio);
void gup_put_folio(struct folio *folio, int refs, unsigned int flags);
// Faulting in without pages.
int fixup_user_fault(struct mm_struct *mm, unsigned long address, unsigned int fault_flags,
		     bool *unlocked);
int __mm_populate(unsigned long start, unsigned long len, int ignore_errors);
long populate_vma_page_range(struct vm_area_struct *vma, unsigned long start, unsigned long end,
			     int *locked);
long faultin_page_range(struct mm_struct *mm, unsigned long start, unsigned long end, bool write,
			int *locked);
// The bytes at the end of the range not faulted in, 0 when all were.
size_t fault_in_writeable(char *uaddr, size_t size);
size_t fault_in_subpage_writeable(char *uaddr, size_t size);
size_t fault_in_readable(const char *uaddr, size_t size);
size_t fault_in_safe_writeable(const char *uaddr, size_t size);
struct page *get_dump_page(unsigned long addr);
__END_DECLS

constexpr int HASH_EARLY = 0x1;
constexpr int HASH_ZERO = 0x2;

#define for_each_valid_pfn(pfn, start, end) \
	for (pfn = (start); pfn < (end); pfn++) \
		if (!pfn_valid(pfn))            \
			;                       \
		else
