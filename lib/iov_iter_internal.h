// Helpers shared by the I/O iterator's copies and its page extraction.
#pragma once
#include <orvex/folio_queue.h>
#include <orvex/mm.h>
#include <orvex/uio.h>

// A hugetlb folio: its head's page_type carries the type byte 0xf4.
static inline bool iter_folio_test_hugetlb(const struct folio *folio)
{
	return folio_test_large(folio) && page_has_type(&folio->page, 0xf4);
}

static inline size_t iter_folio_size(const struct folio *folio)
{
	return PAGE_SIZE << folio_order(folio);
}

// Steps a folio-queue cursor to the next slot, into the next node past the last one; false
// when the last slot of the last node was passed (the cursor then stays at slot 31).
static inline bool folioq_next_slot(const struct folio_queue **folioq, unsigned int *slot)
{
	if (++*slot < folioq_nr_slots(*folioq))
		return true;
	if (!(*folioq)->next)
		return false;
	*folioq = (*folioq)->next;
	*slot = 0;
	return true;
}
