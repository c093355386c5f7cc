// Freeing pages: the checks on the way back, merging with free buddies, and the release of
// boot and reserved memory.
#define pr_fmt(fmt) fmt
#include "mm/page_alloc_internal.h"

extern "C" {

// ---------------------------------------------------------------------------------------
// Freeing and merging

void __free_one_page(struct page *page, unsigned long pfn, struct zone *zone, unsigned int order,
		     int migratetype, fpi_t fpi_flags) __requires_lock(zone->lock)
{
	// Compaction is not built: no task carries a capture record.
	account_freepages(zone, 1L << order, migratetype);

	while (order < MAX_PAGE_ORDER) {
		unsigned long buddy_pfn = pfn ^ (1UL << order);
		struct page *buddy = page + (buddy_pfn - pfn);

		if (!page_is_buddy(page, buddy, order))
			break;

		int buddy_mt = migratetype;
		if (unlikely(order == pageblock_order)) {
			// Two page blocks become one order-10 block of the freed block's type,
			// unless either type keeps its pages apart.
			buddy_mt = get_pfnblock_migratetype(buddy, buddy_pfn);
			if (migratetype != buddy_mt && (!migratetype_is_mergeable(migratetype) ||
							!migratetype_is_mergeable(buddy_mt)))
				break;
		}
		__del_page_from_free_list(buddy, zone, order, buddy_mt);
		if (unlikely(buddy_mt != migratetype))
			set_pageblock_migratetype(buddy, migratetype);

		unsigned long combined_pfn = buddy_pfn & pfn;
		page = page + (combined_pfn - pfn);
		pfn = combined_pfn;
		order++;
	}

	set_buddy_order(page, order);

	bool to_tail;
	if (fpi_flags & FPIF_TO_TAIL) {
		to_tail = true;
	} else if (order < pageblock_order) {
		// When the block's own buddy one order up is free, this block is likely to
		// merge soon: keep it at the tail, away from allocations.
		unsigned long higher_pfn = pfn & ~(1UL << order);
		unsigned long higher_buddy_pfn = higher_pfn ^ (1UL << (order + 1));
		struct page *higher_page = page + (higher_pfn - pfn);
		struct page *higher_buddy = page + (higher_buddy_pfn - pfn);
		to_tail = page_is_buddy(higher_page, higher_buddy, order + 1);
	} else {
		to_tail = false;
	}
	__add_to_free_list(page, zone, order, migratetype, to_tail);
}

void split_large_buddy(struct zone *zone, struct page *page, unsigned long pfn,
		       unsigned int order, fpi_t fpi) __requires_lock(zone->lock)
{
	unsigned long end = pfn + (1UL << order);

	if (order > pageblock_order)
		order = pageblock_order;
	do {
		int mt = get_pfnblock_migratetype(page, pfn);
		__free_one_page(page, pfn, zone, order, mt, fpi);
		pfn += 1UL << order;
		if (pfn == end)
			break;
		page = pfn_to_page(pfn);
	} while (true);
}

void free_one_page(struct zone *zone, struct page *page, unsigned long pfn, unsigned int order,
		   fpi_t fpi_flags)
{
	{
		spin_irqsave_guard guard(&zone->lock);
		split_large_buddy(zone, page, pfn, order, fpi_flags);
	}
	__count_vm_events(PGFREE, 1L << order);
}

int free_tail_page_prepare(struct page *head_page, struct page *page)
{
	struct folio *folio = (struct folio *)head_page;
	int ret = 1;

	if (!READ_ONCE(check_pages_enabled)) {
		ret = 0;
		goto out;
	}
	switch (page - head_page) {
	case 1:
		if (unlikely(folio->_entire_mapcount.counter != -1)) {
			bad_page(page, "nonzero entire_mapcount");
			goto out;
		}
		if (unlikely(folio->_large_mapcount.counter != -1)) {
			bad_page(page, "nonzero large_mapcount");
			goto out;
		}
		if (unlikely(folio->_nr_pages_mapped.counter)) {
			bad_page(page, "nonzero nr_pages_mapped");
			goto out;
		}
		if (unlikely(folio->_pincount.counter)) {
			bad_page(page, "nonzero pincount");
			goto out;
		}
		break;
	case 2:
		if (unlikely(!list_empty(&folio->_deferred_list))) {
			bad_page(page, "on deferred list");
			goto out;
		}
		break;
	default:
		if (page->mapping != TAIL_MAPPING) {
			bad_page(page, "corrupted mapping in tail page");
			goto out;
		}
		break;
	}
	if (unlikely(!PageTail(page))) {
		bad_page(page, "PageTail not set");
		goto out;
	}
	if (unlikely(compound_head(page) != head_page)) {
		bad_page(page, "compound_head not consistent");
		goto out;
	}
	ret = 0;
out:
	page->mapping = nullptr;
	page->compound_head = 0;
	return ret;
}

bool free_pages_prepare(struct page *page, unsigned int order)
{
	int bad = 0;
	bool compound = PageCompound(page);
	bool check = READ_ONCE(check_pages_enabled);

	if (memcg_kmem_online() && (page->memcg_data & MEMCG_DATA_KMEM))
		__memcg_kmem_uncharge_page(page, (int)order);
	if (unlikely(PageMlocked(page))) {
		long nr_pages = compound ? folio_nr_pages(page_folio(page)) : 1;
		__ClearPageMlocked(page);
		__mod_zone_page_state(page_zone(page), NR_MLOCK, -nr_pages);
		__count_vm_events(UNEVICTABLE_PGCLEARED, nr_pages);
	}

	if (unlikely(order)) {
		if (compound)
			page[1].flags &= ~PAGE_FLAGS_SECOND;
		for (unsigned long i = 1; i < (1UL << order); i++) {
			if (compound)
				bad += free_tail_page_prepare(page, page + i);
			if (check) {
				if (free_page_is_bad_report(page + i)) {
					bad++;
					continue;
				}
			}
			(page + i)->flags &= ~PAGE_FLAGS_CHECK_AT_PREP;
		}
	}
	if ((unsigned long)page->mapping & PAGE_MAPPING_FLAGS)
		page->mapping = nullptr;
	if (check) {
		if (free_page_is_bad_report(page))
			bad++;
		if (bad)
			return false;
	}
	page->flags &= ~PAGE_FLAGS_CHECK_AT_PREP;
	if (READ_ONCE(init_on_free))
		clear_pages(page, order);
	return true;
}

void __free_pages_ok(struct page *page, unsigned int order, fpi_t fpi_flags)
{
	if (!free_pages_prepare(page, order))
		return;
	free_one_page(page_zone(page), page, page_to_pfn(page), order, fpi_flags);
}

void __free_pages(struct page *page, unsigned int order)
{
	// The head flag is read before the reference goes: afterwards the page may be gone.
	bool head = PageHead(page);

	if (put_page_testzero(page)) {
		free_unref_page(page, order);
	} else if (!head) {
		// Somebody else still holds the first page of a plain block: free the upper
		// halves, which nobody references.
		while (order-- > 0)
			free_unref_page(page + (1UL << order), order);
	}
}

void free_pages(unsigned long addr, unsigned int order)
{
	if (addr)
		__free_pages(virt_to_page((void *)addr), order);
}

void __free_pages_core(struct page *page, unsigned int order, enum meminit_context context)
{
	unsigned long nr_pages = 1UL << order;
	struct page *p = page;

	if (context == MEMINIT_HOTPLUG) {
		for (unsigned long i = 0; i < nr_pages; i++, p++) {
			p->page_type = PAGE_TYPE_NONE;
			set_page_count(p, 0);
		}
		__atomic_fetch_add(&page_zone(page)->managed_pages.counter, (long)nr_pages,
				   __ATOMIC_RELAXED);
		totalram_pages_add((long)nr_pages);
	} else {
		for (unsigned long i = 0; i < nr_pages; i++, p++) {
			__ClearPageReserved(p);
			set_page_count(p, 0);
		}
		__atomic_fetch_add(&page_zone(page)->managed_pages.counter, (long)nr_pages,
				   __ATOMIC_RELAXED);
	}
	// Memory the host has not handed over yet: a whole top-order block waits on the zone's
	// list until allocations need it; anything else is accepted now.
	phys_addr_t start = page_to_phys(page);
	if (range_contains_unaccepted_memory(start, PAGE_SIZE << order)) {
		if (order == MAX_PAGE_ORDER && __free_unaccepted(page))
			return;
		accept_memory(start, PAGE_SIZE << order);
	}
	__free_pages_ok(page, order, FPIF_TO_TAIL);
}

// Blocks the host has not handed over wait until allocations need them.
bool lazy_accept = true;

bool __free_unaccepted(struct page *page)
{
	struct zone *zone = page_zone(page);

	if (!lazy_accept)
		return false;
	{
		spin_irqsave_guard guard(&zone->lock);
		list_add_tail(&page->lru, &zone->unaccepted_pages);
		__mod_zone_page_state(zone, NR_FREE_PAGES, (long)MAX_ORDER_NR_PAGES);
		__mod_zone_page_state(zone, NR_UNACCEPTED, (long)MAX_ORDER_NR_PAGES);
		__SetPageUnaccepted(page);
	}
	return true;
}

void adjust_managed_page_count(struct page *page, long count)
{
	__atomic_fetch_add(&page_zone(page)->managed_pages.counter, count, __ATOMIC_RELAXED);
	totalram_pages_add(count);
}

void free_reserved_page(struct page *page)
{
	ClearPageReserved(page);
	init_page_count(page);
	__free_pages(page, 0);
	adjust_managed_page_count(page, 1);
}

unsigned long free_reserved_area(void *start, void *end, int poison, const char *s)
{
	unsigned long pages = 0;

	start = (void *)ALIGN((unsigned long)start, PAGE_SIZE);
	end = (void *)((unsigned long)end & PAGE_MASK);
	for (char *pos = (char *)start; pos < (char *)end; pos += PAGE_SIZE, pages++) {
		if ((unsigned int)poison <= 0xFF)
			memset(pos, poison, PAGE_SIZE);
		free_reserved_page(virt_to_page(pos));
	}
	if (s)
		pr_info("Freeing %s memory: %ldK\n", s, (long)(pages << (PAGE_SHIFT - 10)));
	return pages;
}

bool is_free_buddy_page(const struct page *page)
{
	unsigned long pfn = page_to_pfn(page);

	for (unsigned int order = 0; order < NR_PAGE_ORDERS; order++) {
		const struct page *head = page - (pfn & ((1UL << order) - 1));
		if (PageBuddy(head) && buddy_order(head) >= order)
			return true;
	}
	return false;
}

} // extern "C"
