// A queue of folios: nodes of 31 slots, each slot a folio and its order, chained both ways.
// The I/O iterator walks it; the node's marks belong to the queue's owner.
#pragma once
#include <orvex/mm_types.h>
#include <orvex/page-flags.h>
#include <orvex/types.h>

struct folio_queue {
	struct folio_batch vec;	     // vec.nr slots in use
	u8 orders[PAGEVEC_SIZE];     // order of each slot's folio
	struct folio_queue *next;
	struct folio_queue *prev;
	unsigned long marks;
	unsigned long marks2;
	unsigned long marks3;
};
static_assert(sizeof(struct folio_batch) == 256);
static_assert(__builtin_offsetof(struct folio_queue, orders) == 256);
static_assert(__builtin_offsetof(struct folio_queue, next) == 288);
static_assert(__builtin_offsetof(struct folio_queue, marks3) == 320);

static inline void folioq_init(struct folio_queue *folioq)
{
	*folioq = {};
}

static inline unsigned int folioq_nr_slots(const struct folio_queue *) { return PAGEVEC_SIZE; }
static inline unsigned int folioq_count(const struct folio_queue *folioq) { return folioq->vec.nr; }
static inline bool folioq_full(const struct folio_queue *folioq)
{
	return folioq->vec.nr >= PAGEVEC_SIZE;
}

// Puts a folio in the next free slot and returns that slot.
static inline unsigned int folioq_append(struct folio_queue *folioq, struct folio *folio)
{
	unsigned int slot = folioq->vec.nr++;
	folioq->vec.folios[slot] = folio;
	folioq->orders[slot] = (u8)folio_order(folio);
	return slot;
}

static inline struct folio *folioq_folio(const struct folio_queue *folioq, unsigned int slot)
{
	return folioq->vec.folios[slot];
}
static inline unsigned int folioq_folio_order(const struct folio_queue *folioq, unsigned int slot)
{
	return folioq->orders[slot];
}
static inline size_t folioq_folio_size(const struct folio_queue *folioq, unsigned int slot)
{
	return (size_t)4096 << folioq->orders[slot];
}
