// The page descriptor: one 64-byte record per page frame, kept in the memory map, and the
// folio view of a compound page (a head page followed by its tail pages).
#pragma once
#include <orvex/atomic.h>
#include <orvex/list.h>
#include <orvex/types.h>

struct address_space;

struct page {
	// Page flags (bits 0-20), LRU reference count and generation (57-61) and the zone
	// index in the two top bits.
	unsigned long flags;
	// One 16-byte link under three names: reclaim's LRU link, a free block's link in a
	// buddy free list, a page's link in a per-CPU list. In a tail page its first word is
	// compound_head (the head's address with bit 0 set); in a page just handed out it is
	// the reserve mark (2 when taken without watermarks, else 0).
	union {
		struct list_head lru;
		struct list_head buddy_list;
		struct list_head pcp_list;
		struct {
			unsigned long compound_head;
			unsigned long __link_second;
		};
	};
	struct address_space *mapping; // empty in a free page; the two low bits tag its kind
	unsigned long index;
	// The order of a free block's head while it sits in a buddy list, else 0 (the
	// descriptor field called private; private is a keyword here).
	unsigned long private_;
	// page_type 0xFFFFFFFF means no type (and a map count of -1: unmapped); the top byte
	// 0xf0 marks the head of a free buddy block.
	union {
		atomic_t _mapcount;
		unsigned int page_type;
	};
	atomic_t _refcount; // 0 while free
	unsigned long memcg_data;
};
static_assert(sizeof(struct page) == 64);
static_assert(__builtin_offsetof(struct page, lru) == 8);
static_assert(__builtin_offsetof(struct page, mapping) == 24);
static_assert(__builtin_offsetof(struct page, private_) == 40);
static_assert(__builtin_offsetof(struct page, page_type) == 48);
static_assert(__builtin_offsetof(struct page, _refcount) == 52);

// A compound page seen as a whole: the head page and the fields kept in its first two tail
// pages.
struct folio {
	union {
		struct {
			unsigned long flags;
			union {
				struct list_head lru;
				unsigned long __head_link;
			};
			struct address_space *mapping;
			unsigned long index;
			unsigned long private_;
			atomic_t _mapcount;
			atomic_t _refcount;
			unsigned long memcg_data;
		};
		struct page page;
	};
	union {
		struct {
			unsigned long _flags_1; // low byte: the order
			unsigned long _head_1;
			atomic_t _large_mapcount;
			atomic_t _entire_mapcount;
			atomic_t _nr_pages_mapped;
			atomic_t _pincount;
			unsigned int _folio_nr_pages;
		};
		struct page __page_1;
	};
	union {
		struct {
			unsigned long _flags_2;
			unsigned long _head_2;
			struct list_head _deferred_list;
		};
		struct page __page_2;
	};
};
static_assert(sizeof(struct folio) == 3 * sizeof(struct page));
static_assert(__builtin_offsetof(struct folio, _flags_1) == sizeof(struct page));
static_assert(__builtin_offsetof(struct folio, _head_1) == sizeof(struct page) + 8);
static_assert(__builtin_offsetof(struct folio, _deferred_list) == 2 * sizeof(struct page) + 16);

// Page-fragment cache: carves small buffers downwards out of one 32 KiB compound page.
struct page_frag_cache {
	void *va;
	u16 offset;
	u16 size;
	unsigned int pagecnt_bias;
	bool pfmemalloc;
};

constexpr unsigned int PAGE_FRAG_CACHE_MAX_SIZE = 32768;
constexpr unsigned int PAGE_FRAG_CACHE_MAX_ORDER = 3;

// A batch of folios freed together.
constexpr unsigned int PAGEVEC_SIZE = 31;
struct folio_batch {
	u8 nr;
	u8 i;
	bool percpu_pvec_drained;
	struct folio *folios[PAGEVEC_SIZE];
};
