// The front door to the LRU lists: per-CPU batches of folios on their way to, between or off
// the lists, the access-promotion rule, folio release, and the swap readahead cluster.
#pragma once
#include <orvex/pagemap.h>
#include <orvex/mmzone.h>

// ---- Folio batches ----

static inline void folio_batch_init(struct folio_batch *fbatch)
{
	fbatch->nr = 0;
	fbatch->i = 0;
	fbatch->percpu_pvec_drained = false;
}
static inline void folio_batch_reinit(struct folio_batch *fbatch)
{
	fbatch->nr = 0;
	fbatch->i = 0;
}
static inline unsigned int folio_batch_count(const struct folio_batch *fbatch) { return fbatch->nr; }
static inline unsigned int folio_batch_space(const struct folio_batch *fbatch)
{
	return PAGEVEC_SIZE - fbatch->nr;
}
// Slots left after adding: 0 means the batch is full now.
static inline unsigned int folio_batch_add(struct folio_batch *fbatch, struct folio *folio)
{
	fbatch->folios[fbatch->nr++] = folio;
	return folio_batch_space(fbatch);
}
static inline struct folio *folio_batch_next(struct folio_batch *fbatch)
{
	if (fbatch->i == fbatch->nr)
		return nullptr;
	return fbatch->folios[fbatch->i++];
}

// Pointers of release_pages: bit 1 says the next element is a count of references to drop
// (shifted left by 2) for the page before it; bit 0 marks a delayed reverse-map removal.
struct encoded_page;
constexpr unsigned long ENCODED_PAGE_BIT_DELAY_RMAP = 1;
constexpr unsigned long ENCODED_PAGE_BIT_NR_PAGES_NEXT = 2;
constexpr unsigned long ENCODED_PAGE_BITS = 3;
static inline struct encoded_page *encode_page(struct page *page, unsigned long flags)
{
	return (struct encoded_page *)((unsigned long)page | flags);
}
static inline struct encoded_page *encode_nr_pages(unsigned long nr)
{
	return (struct encoded_page *)(nr << 2);
}

// ---- LRU lists ----

static inline enum lru_list folio_lru_list(const struct folio *folio)
{
	if (folio_test_unevictable(folio))
		return LRU_UNEVICTABLE;
	int lru = folio_test_swapbacked(folio) ? LRU_INACTIVE_ANON : LRU_INACTIVE_FILE;
	if (folio_test_active(folio))
		lru += 1;
	return (enum lru_list)lru;
}
// A folio without PG_swapbacked sits on the file lists.
static inline bool folio_is_file_lru(const struct folio *folio) { return !folio_test_swapbacked(folio); }

__BEGIN_DECLS
extern int page_cluster;
constexpr int page_cluster_max = 31;
extern atomic_t lru_disable_count;

struct lruvec *folio_lruvec(struct folio *folio);
void lruvec_add_folio(struct lruvec *lruvec, struct folio *folio);
void lruvec_add_folio_tail(struct lruvec *lruvec, struct folio *folio);
void lruvec_del_folio(struct lruvec *lruvec, struct folio *folio);

void folio_add_lru(struct folio *folio);
void folio_activate(struct folio *folio);
void folio_deactivate(struct folio *folio);
void deactivate_file_folio(struct folio *folio);
void folio_mark_lazyfree(struct folio *folio);
void folio_rotate_reclaimable(struct folio *folio);
void folio_mark_accessed(struct folio *folio);
void mark_page_accessed(struct page *page);

void lru_add_drain(void);
void lru_add_drain_cpu(int cpu);
void lru_add_drain_cpu_zone(struct zone *zone);
void lru_add_drain_all(void);
void lru_cache_disable(void);

void folios_put_refs(struct folio_batch *folios, unsigned int *refs);
void release_pages(struct encoded_page **pages, int nr);
void put_pages_list(struct list_head *pages);
void __folio_batch_release(struct folio_batch *fbatch);
void folio_batch_remove_exceptionals(struct folio_batch *fbatch);

void lru_note_cost(struct lruvec *lruvec, bool file, unsigned int nr_io, unsigned int nr_rotated);
void lru_note_cost_refault(struct folio *folio);
void swap_setup(void);
__END_DECLS

static inline void folios_put(struct folio_batch *folios) { folios_put_refs(folios, nullptr); }
static inline void folio_batch_release(struct folio_batch *fbatch)
{
	if (folio_batch_count(fbatch))
		__folio_batch_release(fbatch);
}
static inline void lru_cache_enable(void)
{
	__atomic_fetch_sub(&lru_disable_count.counter, 1, __ATOMIC_RELAXED);
}
