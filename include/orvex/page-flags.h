// Page flags and page types of the page descriptor.
#pragma once
#include <orvex/bitops.h>
#include <orvex/mm_types.h>

enum pageflags {
	PG_locked = 0,
	PG_writeback = 1,
	PG_referenced = 2,
	PG_uptodate = 3,
	PG_dirty = 4,
	PG_lru = 5,
	PG_head = 6,
	PG_waiters = 7,
	PG_active = 8,
	PG_workingset = 9,
	PG_owner_priv_1 = 10,
	PG_owner_2 = 11,
	PG_arch_1 = 12,
	PG_reserved = 13,
	PG_private = 14,
	PG_private_2 = 15,
	PG_reclaim = 16,
	PG_swapbacked = 17,
	PG_unevictable = 18,
	PG_mlocked = 19,
	PG_arch_2 = 20,
	__NR_PAGEFLAGS = 21,
	// Flags of a large folio kept in the first tail page.
	PG_has_hwpoisoned = PG_active,
	PG_large_rmappable = PG_workingset,
	PG_partially_mapped = PG_reclaim,
};

// The zone index in the two top bits; the LRU reference count and generation below them.
constexpr int ZONES_PGSHIFT = 62;
constexpr unsigned long ZONES_MASK = 3;
constexpr int LRU_REFS_PGOFF = 57;
constexpr int LRU_GEN_PGOFF = 59;

// Checked when a page is freed: none of these may be set.
constexpr unsigned long PAGE_FLAGS_CHECK_AT_FREE = 0x38000000000ce123UL;
// Checked when a page is handed out, and cleared when it is freed.
constexpr unsigned long PAGE_FLAGS_CHECK_AT_PREP = 0x3e000000001fffffUL;
static_assert(PAGE_FLAGS_CHECK_AT_FREE ==
	      ((1UL << PG_locked) | (1UL << PG_writeback) | (1UL << PG_lru) |
	       (1UL << PG_active) | (1UL << PG_reserved) | (1UL << PG_private) |
	       (1UL << PG_private_2) | (1UL << PG_unevictable) | (1UL << PG_mlocked) |
	       (7UL << LRU_GEN_PGOFF)));
static_assert(PAGE_FLAGS_CHECK_AT_PREP ==
	      (((1UL << __NR_PAGEFLAGS) - 1) | (3UL << LRU_REFS_PGOFF) | (7UL << LRU_GEN_PGOFF)));
// Cleared in the first tail page when a compound page is freed: the order byte and the
// large-folio flags.
constexpr unsigned long PAGE_FLAGS_SECOND =
	0xffUL | (1UL << PG_has_hwpoisoned) | (1UL << PG_large_rmappable) |
	(1UL << PG_partially_mapped);

// The tail-mapping poison kept in the mapping of a compound page's tail pages.
#define TAIL_MAPPING ((struct address_space *)0xdead000000000400UL)

// Low bits of mapping.
constexpr unsigned long PAGE_MAPPING_ANON = 0x1;
constexpr unsigned long PAGE_MAPPING_MOVABLE = 0x2;
constexpr unsigned long PAGE_MAPPING_FLAGS = PAGE_MAPPING_ANON | PAGE_MAPPING_MOVABLE;

// Page types, in the top byte of page_type.
constexpr unsigned int PAGE_TYPE_NONE = 0xffffffffu;
constexpr unsigned int PGTY_buddy = 0xf0;
constexpr unsigned int PGTY_offline = 0xf1;
constexpr unsigned int PGTY_unaccepted = 0xf7;

// ---------------------------------------------------------------------------------------
// Flag access

#define __PAGEFLAG_OPS(Name, bit)                                                        \
	static __always_inline bool Page##Name(const struct page *page)                  \
	{                                                                                \
		return (READ_ONCE(page->flags) >> (bit)) & 1;                           \
	}                                                                                \
	static __always_inline void SetPage##Name(struct page *page)                     \
	{                                                                                \
		set_bit((bit), &page->flags);                                            \
	}                                                                                \
	static __always_inline void ClearPage##Name(struct page *page)                   \
	{                                                                                \
		clear_bit((bit), &page->flags);                                          \
	}                                                                                \
	static __always_inline void __SetPage##Name(struct page *page)                   \
	{                                                                                \
		page->flags |= 1UL << (bit);                                             \
	}                                                                                \
	static __always_inline void __ClearPage##Name(struct page *page)                 \
	{                                                                                \
		page->flags &= ~(1UL << (bit));                                          \
	}

__PAGEFLAG_OPS(Locked, PG_locked)
__PAGEFLAG_OPS(Writeback, PG_writeback)
__PAGEFLAG_OPS(Referenced, PG_referenced)
__PAGEFLAG_OPS(Dirty, PG_dirty)
__PAGEFLAG_OPS(LRU, PG_lru)
__PAGEFLAG_OPS(Head, PG_head)
__PAGEFLAG_OPS(Active, PG_active)
__PAGEFLAG_OPS(Reserved, PG_reserved)
__PAGEFLAG_OPS(Private, PG_private)
__PAGEFLAG_OPS(Unevictable, PG_unevictable)
__PAGEFLAG_OPS(Mlocked, PG_mlocked)
#undef __PAGEFLAG_OPS

static __always_inline bool PageTail(const struct page *page)
{
	return READ_ONCE(page->compound_head) & 1;
}

static __always_inline struct page *compound_head(const struct page *page)
{
	unsigned long head = READ_ONCE(page->compound_head);
	if (head & 1)
		return (struct page *)(head - 1);
	return (struct page *)page;
}

static __always_inline bool PageCompound(const struct page *page)
{
	return PageHead(page) || PageTail(page);
}

static __always_inline struct folio *page_folio(const struct page *page)
{
	return (struct folio *)compound_head(page);
}

static __always_inline struct page *folio_page(struct folio *folio, unsigned long n)
{
	return &folio->page + n;
}

static __always_inline bool folio_test_large(const struct folio *folio)
{
	return PageHead(&folio->page);
}

static __always_inline unsigned int folio_order(const struct folio *folio)
{
	return folio_test_large(folio) ? (unsigned int)(folio->_flags_1 & 0xff) : 0;
}

static __always_inline unsigned int compound_order(const struct page *page)
{
	return folio_order((const struct folio *)page);
}

static __always_inline long folio_nr_pages(const struct folio *folio)
{
	return folio_test_large(folio) ? (long)folio->_folio_nr_pages : 1;
}

static __always_inline bool folio_test_mlocked(const struct folio *folio)
{
	return PageMlocked(&folio->page);
}

static __always_inline bool folio_test_lru(const struct folio *folio)
{
	return PageLRU(&folio->page);
}

static __always_inline void folio_set_large_rmappable(struct folio *folio)
{
	folio->_flags_1 |= 1UL << PG_large_rmappable;
}

// ---------------------------------------------------------------------------------------
// Page types

static __always_inline bool page_has_type(const struct page *page, unsigned int type)
{
	return (READ_ONCE(page->page_type) >> 24) == type;
}

static __always_inline bool PageBuddy(const struct page *page)
{
	return page_has_type(page, PGTY_buddy);
}

static __always_inline void __SetPageBuddy(struct page *page)
{
	page->page_type = PGTY_buddy << 24;
}

static __always_inline void __ClearPageBuddy(struct page *page)
{
	page->page_type = PAGE_TYPE_NONE;
}

static __always_inline bool PageOffline(const struct page *page)
{
	return page_has_type(page, PGTY_offline);
}

static __always_inline void __SetPageOffline(struct page *page)
{
	page->page_type = PGTY_offline << 24;
}

static __always_inline bool PageUnaccepted(const struct page *page)
{
	return page_has_type(page, PGTY_unaccepted);
}

static __always_inline void __SetPageUnaccepted(struct page *page)
{
	page->page_type = PGTY_unaccepted << 24;
}

// The reserve mark of a page just handed out: 2 in the first list word when the page came
// from below the watermarks.
constexpr unsigned long PAGE_PFMEMALLOC_MARK = 2;

static __always_inline bool page_is_pfmemalloc(const struct page *page)
{
	return page->lru.next == (struct list_head *)PAGE_PFMEMALLOC_MARK;
}

static __always_inline void set_page_pfmemalloc(struct page *page)
{
	page->lru.next = (struct list_head *)PAGE_PFMEMALLOC_MARK;
}

static __always_inline void clear_page_pfmemalloc(struct page *page)
{
	page->lru.next = nullptr;
}
