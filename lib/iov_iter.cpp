// The I/O iterator: initialisers, cursor movement, shape queries, and the copy and zero
// operations. Every copy is one walk over the iterator's kind with a user step (for user
// buffers) or a kernel step, expanded inline per operation; a step returns the bytes of its
// piece it left undone, which ends the walk, and the iterator advances by exactly what moved.
#include <asm/flushcache.h>
#include <orvex/uaccess.h>
#include <orvex/bug.h>
#include <orvex/folio_queue.h>
#include <orvex/kernel.h>
#include <orvex/mm.h>
#include <orvex/rcupdate.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>
#include <orvex/uio.h>
#include <orvex/xarray.h>
#include "lib/iov_iter_internal.h"

extern "C" {
long copy_to_user_nofault(void *dst, const void *src, size_t size);
size_t fault_in_readable(const char *uaddr, size_t size);
size_t fault_in_safe_writeable(const char *uaddr, size_t size);
}

namespace {

// A step: the piece's address inside the iterator's range, the progress so far, the piece's
// length and two private pointers; the result is the bytes of the piece not processed.
typedef size_t (*iov_step_f)(void *iter_base, size_t progress, size_t len, void *priv,
			     void *priv2);
typedef iov_step_f iov_ustep_f;

// ---------------------------------------------------------------------------------------
// Walkers

template <iov_step_f Step>
__always_inline size_t iterate_ubuf(struct iov_iter *iter, size_t len, void *priv, void *priv2)
{
	void *base = (char *)iter->ubuf + iter->iov_offset;
	size_t remain = Step(base, 0, len, priv, priv2);
	size_t progress = len - remain;

	iter->iov_offset += progress;
	iter->count -= progress;
	return progress;
}

// Vectors of iovecs and of kvecs: the two layouts are the same.
template <iov_step_f Step>
__always_inline size_t iterate_iovec(struct iov_iter *iter, size_t len, void *priv, void *priv2)
{
	const struct iovec *p = iter->__iov;
	size_t progress = 0, skip = iter->iov_offset;

	do {
		size_t part = min(len, p->iov_len - skip);
		if (likely(part)) {
			size_t remain = Step((char *)p->iov_base + skip, progress, part, priv, priv2);
			size_t consumed = part - remain;
			progress += consumed;
			skip += consumed;
			len -= consumed;
			if (skip < p->iov_len)
				break;
		}
		p++;
		skip = 0;
	} while (len);

	iter->nr_segs -= (unsigned long)(p - iter->__iov);
	iter->__iov = p;
	iter->iov_offset = skip;
	iter->count -= progress;
	return progress;
}

// Page segments, one page at a time through the direct map.
template <iov_step_f Step>
__always_inline size_t iterate_bvec(struct iov_iter *iter, size_t len, void *priv, void *priv2)
{
	const struct bio_vec *p = iter->bvec;
	size_t progress = 0, skip = iter->iov_offset;

	do {
		size_t offset = p->bv_offset + skip;
		struct page *page = p->bv_page + offset / PAGE_SIZE;
		size_t poff = offset % PAGE_SIZE;
		size_t part = min(min(len, (size_t)p->bv_len - skip), PAGE_SIZE - poff);
		size_t remain = Step((char *)page_address(page) + poff, progress, part, priv, priv2);
		size_t consumed = part - remain;

		len -= consumed;
		progress += consumed;
		skip += consumed;
		if (skip >= p->bv_len) {
			skip = 0;
			p++;
		}
		if (remain)
			break;
	} while (len);

	iter->nr_segs -= (unsigned long)(p - iter->bvec);
	iter->bvec = p;
	iter->iov_offset = skip;
	iter->count -= progress;
	return progress;
}

// A folio queue: slot 31 stands past the node's last slot.
template <iov_step_f Step>
__always_inline size_t iterate_folioq(struct iov_iter *iter, size_t len, void *priv, void *priv2)
{
	const struct folio_queue *folioq = iter->folioq;
	unsigned int slot = iter->folioq_slot;
	size_t progress = 0, skip = iter->iov_offset;

	if (slot == folioq_nr_slots(folioq)) {
		if (!folioq->next)
			return 0;
		folioq = folioq->next;
		slot = 0;
	}

	do {
		struct folio *folio = folioq_folio(folioq, slot);
		size_t remain = 0;

		if (!folio)
			break;
		size_t fsize = folioq_folio_size(folioq, slot);
		if (skip < fsize) {
			size_t part = min(len, PAGE_SIZE - skip % PAGE_SIZE);
			remain = Step((char *)folio_address(folio) + skip, progress, part, priv, priv2);
			size_t consumed = part - remain;
			len -= consumed;
			progress += consumed;
			skip += consumed;
		}
		if (skip >= fsize) {
			skip = 0;
			if (!folioq_next_slot(&folioq, &slot))
				break;
		}
		if (remain)
			break;
	} while (len);

	iter->folioq_slot = (u8)slot;
	iter->folioq = folioq;
	iter->iov_offset = skip;
	iter->count -= progress;
	return progress;
}

// The folios of an XArray at consecutive page indices, holes skipped.
template <iov_step_f Step>
__always_inline size_t iterate_xarray(struct iov_iter *iter, size_t len, void *priv, void *priv2)
{
	size_t progress = 0;
	loff_t start = iter->xarray_start + (loff_t)iter->iov_offset;
	unsigned long index = (unsigned long)(start / (loff_t)PAGE_SIZE);
	XA_STATE(xas, iter->xarray, index);
	void *entry;

	rcu_read_lock();
	xas_for_each(&xas, entry, ULONG_MAX) {
		if (xas_retry(&xas, entry))
			continue;
		if (WARN_ON(xa_is_value(entry)))
			break;
		struct folio *folio = (struct folio *)entry;
		if (WARN_ON(iter_folio_test_hugetlb(folio)))
			break;

		size_t fsize = iter_folio_size(folio);
		size_t offset = (size_t)(start + (loff_t)progress) % fsize;
		size_t flen = min(fsize - offset, len);

		while (flen) {
			size_t part = min(flen, PAGE_SIZE - offset % PAGE_SIZE);
			size_t remain =
				Step((char *)folio_address(folio) + offset, progress, part, priv, priv2);
			size_t consumed = part - remain;

			progress += consumed;
			len -= consumed;
			if (remain || !len)
				goto out;
			flen -= consumed;
			offset += consumed;
		}
	}
out:
	rcu_read_unlock();
	iter->iov_offset += progress;
	iter->count -= progress;
	return progress;
}

__always_inline size_t iterate_discard(struct iov_iter *iter, size_t len)
{
	iter->count -= len;
	return len;
}

// Walks len bytes (at most count) with the user step for user buffers and the kernel step
// for the rest; the result is the bytes processed.
template <iov_ustep_f UStep, iov_step_f Step>
__always_inline size_t iterate_and_advance2(struct iov_iter *iter, size_t len, void *priv,
					    void *priv2)
{
	if (unlikely(iter->count < len))
		len = iter->count;
	if (unlikely(!len))
		return 0;

	if (likely(iter_is_ubuf(iter)))
		return iterate_ubuf<UStep>(iter, len, priv, priv2);
	if (likely(iter_is_iovec(iter)))
		return iterate_iovec<UStep>(iter, len, priv, priv2);
	if (iov_iter_is_bvec(iter))
		return iterate_bvec<Step>(iter, len, priv, priv2);
	if (iov_iter_is_kvec(iter))
		return iterate_iovec<Step>(iter, len, priv, priv2);
	if (iov_iter_is_folioq(iter))
		return iterate_folioq<Step>(iter, len, priv, priv2);
	if (iov_iter_is_xarray(iter))
		return iterate_xarray<Step>(iter, len, priv, priv2);
	return iterate_discard(iter, len);
}

template <iov_ustep_f UStep, iov_step_f Step>
__always_inline size_t iterate_and_advance(struct iov_iter *iter, size_t len, void *priv)
{
	return iterate_and_advance2<UStep, Step>(iter, len, priv, nullptr);
}

// ---------------------------------------------------------------------------------------
// Steps. Every user step checks its range first, so that an iterator built over a vector
// that was never checked still cannot reach kernel memory.

size_t copy_to_user_iter(void *iter_to, size_t progress, size_t len, void *from, void *)
{
	if (!access_ok(iter_to, len))
		return len;
	return __copy_to_user_inatomic(iter_to, (char *)from + progress, len);
}

size_t copy_to_user_iter_mc(void *iter_to, size_t progress, size_t len, void *from, void *)
{
	if (!access_ok(iter_to, len))
		return len;
	return copy_mc_to_user(iter_to, (char *)from + progress, (unsigned)len);
}

size_t copy_to_user_iter_nofault(void *iter_to, size_t progress, size_t len, void *from,
				 void *)
{
	long res = copy_to_user_nofault(iter_to, (char *)from + progress, len);
	return res < 0 ? len : (size_t)res;
}

size_t copy_from_user_iter(void *iter_from, size_t progress, size_t len, void *to, void *)
{
	if (!access_ok(iter_from, len))
		return len;
	return __copy_from_user_inatomic((char *)to + progress, iter_from, len);
}

size_t copy_from_user_iter_nocache(void *iter_from, size_t progress, size_t len, void *to,
				   void *)
{
	if (!access_ok(iter_from, len))
		return len;
	return __copy_from_user_inatomic_nocache((char *)to + progress, iter_from, (unsigned)len);
}

size_t copy_from_user_iter_flushcache(void *iter_from, size_t progress, size_t len, void *to,
				      void *)
{
	if (!access_ok(iter_from, len))
		return len;
	return (size_t)__copy_user_flushcache((char *)to + progress, iter_from, (unsigned)len);
}

size_t zero_to_user_iter(void *iter_to, size_t, size_t len, void *, void *)
{
	if (!access_ok(iter_to, len))
		return len;
	return __clear_user(iter_to, len);
}

size_t memcpy_to_iter(void *iter_to, size_t progress, size_t len, void *from, void *)
{
	memcpy(iter_to, (char *)from + progress, len);
	return 0;
}

size_t memcpy_to_iter_mc(void *iter_to, size_t progress, size_t len, void *from, void *)
{
	return copy_mc_to_kernel(iter_to, (char *)from + progress, (unsigned)len);
}

size_t memcpy_from_iter(void *iter_from, size_t progress, size_t len, void *to, void *)
{
	memcpy((char *)to + progress, iter_from, len);
	return 0;
}

size_t memcpy_from_iter_flushcache(void *iter_from, size_t progress, size_t len, void *to,
				   void *)
{
	__memcpy_flushcache((char *)to + progress, iter_from, len);
	return 0;
}

size_t zero_to_iter(void *iter_to, size_t, size_t len, void *, void *)
{
	memset(iter_to, 0, len);
	return 0;
}

// ---------------------------------------------------------------------------------------
// Cursor movement of the vector kinds

size_t seg_len(const struct iovec &seg) { return seg.iov_len; }
size_t seg_len(const struct bio_vec &seg) { return seg.bv_len; }

// Moves the cursor of a segment array forward by size bytes; seg is the iterator's pointer
// to its current segment.
template <typename Seg> void vector_advance(struct iov_iter *i, const Seg *&seg, size_t size)
{
	const Seg *p = seg, *end = seg + i->nr_segs;

	if (!i->count)
		return;
	i->count -= size;
	size += i->iov_offset;
	for (; p < end; p++) {
		if (likely(size < seg_len(*p)))
			break;
		size -= seg_len(*p);
	}
	i->iov_offset = size;
	i->nr_segs -= (unsigned long)(p - seg);
	seg = p;
}

// Moves it back by unroll bytes, which lie before the current segment.
template <typename Seg> void vector_revert(struct iov_iter *i, const Seg *&seg, size_t unroll)
{
	const Seg *p = seg;
	for (;;) {
		size_t n = seg_len(*--p);
		i->nr_segs++;
		if (unroll <= n) {
			seg = p;
			i->iov_offset = n - unroll;
			return;
		}
		unroll -= n;
	}
}

void iov_iter_folioq_advance(struct iov_iter *i, size_t size)
{
	const struct folio_queue *folioq = i->folioq;
	unsigned int slot = i->folioq_slot;

	if (!i->count)
		return;
	i->count -= size;

	if (slot >= folioq_nr_slots(folioq)) {
		folioq = folioq->next;
		slot = 0;
	}

	size += i->iov_offset;
	do {
		size_t fsize = folioq_folio_size(folioq, slot);
		if (likely(size < fsize))
			break;
		size -= fsize;
		if (!folioq_next_slot(&folioq, &slot))
			break;
	} while (size);

	i->iov_offset = size;
	i->folioq_slot = (u8)slot;
	i->folioq = folioq;
}

// The bytes of a page range, which may run into the later pages of a compound page.
bool page_copy_sane(struct page *page, size_t offset, size_t n)
{
	size_t v = n + offset;

	if (likely(n <= v && v <= PAGE_SIZE))
		return true;

	struct page *head = compound_head(page);
	v += (size_t)(page - head) << PAGE_SHIFT;
	size_t head_size = PageHead(head) ? PAGE_SIZE << compound_order(head) : PAGE_SIZE;
	if (WARN_ON(n > v || v > head_size))
		return false;
	return true;
}

// The bytes of the next size bytes of a user-backed iterator that fault_in could not make
// resident: the part beyond count, plus what the first segment that failed left.
template <size_t (*FaultIn)(const char *, size_t)>
size_t fault_in_iter(const struct iov_iter *i, size_t size)
{
	if (iter_is_ubuf(i)) {
		size_t n = min(size, iov_iter_count(i));
		n -= FaultIn((const char *)i->ubuf + i->iov_offset, n);
		return size - n;
	}
	if (!iter_is_iovec(i))
		return 0;
	size_t count = min(size, iov_iter_count(i));
	size -= count;
	const struct iovec *p = i->__iov;
	for (size_t skip = i->iov_offset; count; p++, skip = 0) {
		size_t len = min(count, p->iov_len - skip);
		if (unlikely(!len))
			continue;
		size_t ret = FaultIn((const char *)p->iov_base + skip, len);
		count -= len - ret;
		if (ret)
			break;
	}
	return count + size;
}

// An iterator over a segment array; a bad direction is reported and taken as given.
void init_vector(struct iov_iter *i, enum iter_type type, unsigned int direction,
		 const void *segs, unsigned long nr_segs, size_t count)
{
	WARN_ON(direction & ~(ITER_DEST | ITER_SOURCE));
	*i = {};
	i->iter_type = type;
	i->data_source = direction != 0;
	i->__iov = (const struct iovec *)segs;
	i->count = count;
	i->nr_segs = nr_segs;
}

// Copies bytes of a page range one page at a time with copy(kernel address, length), which
// returns what it moved; stops at the first short pass.
template <typename Copy>
size_t copy_page_range(struct page *page, size_t offset, size_t bytes, Copy copy)
{
	size_t res = 0;

	page += offset / PAGE_SIZE;
	offset %= PAGE_SIZE;
	for (;;) {
		size_t n = copy((char *)page_address(page) + offset, min(bytes, PAGE_SIZE - offset));
		res += n;
		bytes -= n;
		if (!bytes || !n)
			break;
		offset += n;
		if (offset == PAGE_SIZE) {
			page++;
			offset = 0;
		}
	}
	return res;
}

} // namespace

extern "C" {

// ---------------------------------------------------------------------------------------
// Initialisers

void iov_iter_init(struct iov_iter *i, unsigned int direction, const struct iovec *iov,
		   unsigned long nr_segs, size_t count)
{
	init_vector(i, ITER_IOVEC, direction, iov, nr_segs, count);
}

void iov_iter_kvec(struct iov_iter *i, unsigned int direction, const struct kvec *kvec,
		   unsigned long nr_segs, size_t count)
{
	init_vector(i, ITER_KVEC, direction, kvec, nr_segs, count);
}

void iov_iter_bvec(struct iov_iter *i, unsigned int direction, const struct bio_vec *bvec,
		   unsigned long nr_segs, size_t count)
{
	init_vector(i, ITER_BVEC, direction, bvec, nr_segs, count);
}

void iov_iter_folio_queue(struct iov_iter *i, unsigned int direction,
			  const struct folio_queue *folioq, unsigned int first_slot,
			  unsigned int offset, size_t count)
{
	BUG_ON(direction & ~1);
	*i = {};
	i->iter_type = ITER_FOLIOQ;
	i->data_source = direction != 0;
	i->folioq = folioq;
	i->folioq_slot = (u8)first_slot;
	i->iov_offset = offset;
	i->count = count;
}

void iov_iter_xarray(struct iov_iter *i, unsigned int direction, struct xarray *xarray,
		     loff_t start, size_t count)
{
	BUG_ON(direction & ~1);
	*i = {};
	i->iter_type = ITER_XARRAY;
	i->data_source = direction != 0;
	i->xarray = xarray;
	i->xarray_start = start;
	i->count = count;
}

void iov_iter_discard(struct iov_iter *i, unsigned int direction, size_t count)
{
	BUG_ON(direction != ITER_DEST);
	*i = {};
	i->iter_type = ITER_DISCARD;
	i->count = count;
}

// ---------------------------------------------------------------------------------------
// Cursor

void iov_iter_advance(struct iov_iter *i, size_t size)
{
	if (unlikely(i->count < size))
		size = i->count;
	if (likely(iter_is_ubuf(i)) || unlikely(iov_iter_is_xarray(i))) {
		i->iov_offset += size;
		i->count -= size;
	} else if (likely(iter_is_iovec(i) || iov_iter_is_kvec(i))) {
		vector_advance(i, i->__iov, size);
	} else if (iov_iter_is_bvec(i)) {
		vector_advance(i, i->bvec, size);
	} else if (iov_iter_is_folioq(i)) {
		iov_iter_folioq_advance(i, size);
	} else if (iov_iter_is_discard(i)) {
		i->count -= size;
	}
}

void iov_iter_revert(struct iov_iter *i, size_t unroll)
{
	if (!unroll)
		return;
	if (WARN_ON(unroll > MAX_RW_COUNT))
		return;
	i->count += unroll;
	if (unlikely(iov_iter_is_discard(i)))
		return;
	if (unroll <= i->iov_offset) {
		i->iov_offset -= unroll;
		return;
	}
	unroll -= i->iov_offset;
	if (iov_iter_is_xarray(i) || iter_is_ubuf(i)) {
		BUG(); // reverted past the start
	} else if (iov_iter_is_bvec(i)) {
		vector_revert(i, i->bvec, unroll);
	} else if (iov_iter_is_folioq(i)) {
		const struct folio_queue *folioq = i->folioq;
		unsigned int slot = i->folioq_slot;

		i->iov_offset = 0;
		for (;;) {
			if (slot == 0) {
				folioq = folioq->prev;
				slot = folioq_nr_slots(folioq);
			}
			slot--;
			size_t fsize = folioq_folio_size(folioq, slot);
			if (unroll <= fsize) {
				i->iov_offset = fsize - unroll;
				break;
			}
			unroll -= fsize;
		}
		i->folioq_slot = (u8)slot;
		i->folioq = folioq;
	} else { // iovec and kvec
		vector_revert(i, i->__iov, unroll);
	}
}

void iov_iter_restore(struct iov_iter *i, struct iov_iter_state *state)
{
	// A kvec iterator is restored all the same.
	if (WARN_ON_ONCE(!iov_iter_is_bvec(i) && !iter_is_iovec(i) && !iter_is_ubuf(i)) &&
	    !iov_iter_is_kvec(i))
		return;
	i->iov_offset = state->iov_offset;
	i->count = state->count;
	if (iter_is_ubuf(i))
		return;
	if (iov_iter_is_bvec(i))
		i->bvec -= state->nr_segs - i->nr_segs;
	else
		i->__iov -= state->nr_segs - i->nr_segs;
	i->nr_segs = state->nr_segs;
}

size_t iov_iter_single_seg_count(const struct iov_iter *i)
{
	if (i->nr_segs > 1) {
		if (likely(iter_is_iovec(i) || iov_iter_is_kvec(i)))
			return min(i->count, i->__iov->iov_len - i->iov_offset);
		if (iov_iter_is_bvec(i))
			return min(i->count, (size_t)i->bvec->bv_len - i->iov_offset);
	}
	if (unlikely(iov_iter_is_folioq(i))) {
		const struct folio_queue *folioq = i->folioq;
		unsigned int slot = i->folioq_slot;
		if (!i->count)
			return 0;
		// Past the node's last slot the current folio is the next node's first.
		if (slot == folioq_nr_slots(folioq)) {
			if (!folioq->next)
				return 0;
			folioq = folioq->next;
			slot = 0;
		}
		return min(folioq_folio_size(folioq, slot), i->count);
	}
	return i->count;
}

const void *dup_iter(struct iov_iter *new_, struct iov_iter *old, gfp_t flags)
{
	*new_ = *old;
	if (iov_iter_is_bvec(new_))
		return new_->bvec = (const struct bio_vec *)kmemdup(
			       new_->bvec, new_->nr_segs * sizeof(struct bio_vec), flags);
	if (iov_iter_is_kvec(new_) || iter_is_iovec(new_))
		return new_->__iov = (const struct iovec *)kmemdup(
			       new_->__iov, new_->nr_segs * sizeof(struct iovec), flags);
	return nullptr;
}

// ---------------------------------------------------------------------------------------
// Shape

unsigned long iov_iter_alignment(const struct iov_iter *i)
{
	if (likely(iter_is_ubuf(i))) {
		size_t size = i->count;
		return size ? ((unsigned long)i->ubuf + i->iov_offset) | size : 0;
	}
	if (likely(iter_is_iovec(i) || iov_iter_is_kvec(i))) {
		const struct iovec *iov = i->__iov;
		unsigned long res = 0;
		size_t size = i->count, skip = i->iov_offset;
		while (size) {
			size_t len = iov->iov_len - skip;
			if (len) {
				res |= (unsigned long)iov->iov_base + skip;
				len = min(len, size);
				res |= len;
				size -= len;
			}
			iov++;
			skip = 0;
		}
		return res;
	}
	if (iov_iter_is_bvec(i)) {
		const struct bio_vec *bvec = i->bvec;
		unsigned int res = 0;
		size_t size = i->count, skip = i->iov_offset;
		while (size) {
			size_t len = bvec->bv_len - skip;
			res |= (unsigned int)(bvec->bv_offset + skip);
			len = min(len, size);
			res |= (unsigned int)len;
			bvec++;
			size -= len;
			skip = 0;
		}
		return res;
	}
	if (iov_iter_is_folioq(i))
		return i->iov_offset | i->count;
	if (iov_iter_is_xarray(i))
		return (unsigned long)(i->xarray_start + (loff_t)i->iov_offset) | i->count;
	return 0;
}

unsigned long iov_iter_gap_alignment(const struct iov_iter *i)
{
	unsigned long res = 0, prev_end = 0;
	size_t size = i->count;

	if (iter_is_ubuf(i))
		return 0;
	if (WARN_ON(!iter_is_iovec(i)))
		return ~0U;

	for (unsigned long k = 0; k < i->nr_segs; k++) {
		const struct iovec *iov = i->__iov + k;
		if (!iov->iov_len)
			continue;
		unsigned long base = (unsigned long)iov->iov_base;
		if (prev_end)
			res |= prev_end | base;
		if (iov->iov_len >= size)
			break;
		prev_end = base + iov->iov_len;
		size -= iov->iov_len;
	}
	return res;
}

bool iov_iter_is_aligned(const struct iov_iter *i, unsigned addr_mask, unsigned len_mask)
{
	if (likely(iter_is_ubuf(i))) {
		if (i->count & len_mask)
			return false;
		return !(((unsigned long)i->ubuf + i->iov_offset) & addr_mask);
	}
	if (likely(iter_is_iovec(i) || iov_iter_is_kvec(i))) {
		const struct iovec *iov = i->__iov;
		size_t size = i->count, skip = i->iov_offset;
		while (size) {
			size_t len = iov->iov_len - skip;
			if (len) {
				len = min(len, size);
				if (len & len_mask)
					return false;
				if (((unsigned long)iov->iov_base + skip) & addr_mask)
					return false;
				size -= len;
			}
			iov++;
			skip = 0;
		}
		return true;
	}
	if (iov_iter_is_bvec(i)) {
		const struct bio_vec *bvec = i->bvec;
		size_t size = i->count, skip = i->iov_offset;
		while (size) {
			size_t len = min((size_t)bvec->bv_len - skip, size);
			if (len & len_mask)
				return false;
			if ((bvec->bv_offset + skip) & addr_mask)
				return false;
			bvec++;
			size -= len;
			skip = 0;
		}
		return true;
	}
	if (iov_iter_is_xarray(i)) {
		if (i->count & len_mask)
			return false;
		return !((unsigned long)(i->xarray_start + (loff_t)i->iov_offset) & addr_mask);
	}
	if (iov_iter_is_folioq(i)) {
		if (i->count & len_mask)
			return false;
		return !(i->iov_offset & addr_mask);
	}
	return true;
}

int iov_iter_npages(const struct iov_iter *i, int maxpages)
{
	size_t size = i->count;

	if (unlikely(!size))
		return 0;
	if (likely(iter_is_ubuf(i))) {
		size_t offs = ((unsigned long)i->ubuf + i->iov_offset) % PAGE_SIZE;
		return (int)min(DIV_ROUND_UP(offs + size, PAGE_SIZE), (size_t)maxpages);
	}
	if (likely(iter_is_iovec(i) || iov_iter_is_kvec(i))) {
		const struct iovec *p = i->__iov;
		size_t skip = i->iov_offset, npages = 0;
		for (; size; p++, skip = 0) {
			size_t offs = ((unsigned long)p->iov_base + skip) % PAGE_SIZE;
			size_t len = min(p->iov_len - skip, size);
			if (!len)
				continue;
			size -= len;
			npages += DIV_ROUND_UP(offs + len, PAGE_SIZE);
			if (unlikely(npages > (size_t)maxpages))
				return maxpages;
		}
		return (int)npages;
	}
	if (iov_iter_is_bvec(i)) {
		const struct bio_vec *p = i->bvec;
		size_t skip = i->iov_offset, npages = 0;
		for (; size; p++, skip = 0) {
			size_t offs = (p->bv_offset + skip) % PAGE_SIZE;
			size_t len = min((size_t)p->bv_len - skip, size);
			size -= len;
			npages += DIV_ROUND_UP(offs + len, PAGE_SIZE);
			if (unlikely(npages > (size_t)maxpages))
				return maxpages;
		}
		return (int)npages;
	}
	if (iov_iter_is_folioq(i)) {
		size_t offs = i->iov_offset % PAGE_SIZE;
		return (int)min(DIV_ROUND_UP(offs + size, PAGE_SIZE), (size_t)maxpages);
	}
	if (iov_iter_is_xarray(i)) {
		size_t offs = (size_t)(i->xarray_start + (loff_t)i->iov_offset) % PAGE_SIZE;
		return (int)min(DIV_ROUND_UP(offs + size, PAGE_SIZE), (size_t)maxpages);
	}
	return 0;
}

// ---------------------------------------------------------------------------------------
// Copies

size_t _copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i)
{
	if (WARN_ON_ONCE(i->data_source))
		return 0;
	return iterate_and_advance<copy_to_user_iter, memcpy_to_iter>(i, bytes, (void *)addr);
}

size_t _copy_mc_to_iter(const void *addr, size_t bytes, struct iov_iter *i)
{
	if (WARN_ON_ONCE(i->data_source))
		return 0;
	return iterate_and_advance<copy_to_user_iter_mc, memcpy_to_iter_mc>(i, bytes,
									   (void *)addr);
}

size_t _copy_from_iter(void *addr, size_t bytes, struct iov_iter *i)
{
	if (WARN_ON_ONCE(!i->data_source))
		return 0;
	return iterate_and_advance<copy_from_user_iter, memcpy_from_iter>(i, bytes, addr);
}

size_t _copy_from_iter_nocache(void *addr, size_t bytes, struct iov_iter *i)
{
	if (WARN_ON_ONCE(!i->data_source))
		return 0;
	return iterate_and_advance<copy_from_user_iter_nocache, memcpy_from_iter>(i, bytes, addr);
}

size_t _copy_from_iter_flushcache(void *addr, size_t bytes, struct iov_iter *i)
{
	if (WARN_ON_ONCE(!i->data_source))
		return 0;
	return iterate_and_advance<copy_from_user_iter_flushcache, memcpy_from_iter_flushcache>(
		i, bytes, addr);
}

size_t iov_iter_zero(size_t bytes, struct iov_iter *i)
{
	return iterate_and_advance<zero_to_user_iter, zero_to_iter>(i, bytes, nullptr);
}

size_t copy_page_to_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i)
{
	if (!page_copy_sane(page, offset, bytes))
		return 0;
	if (WARN_ON_ONCE(i->data_source))
		return 0;
	return copy_page_range(page, offset, bytes,
			       [i](char *kaddr, size_t n) { return _copy_to_iter(kaddr, n, i); });
}

size_t copy_page_to_iter_nofault(struct page *page, unsigned offset, size_t bytes,
				 struct iov_iter *i)
{
	if (!page_copy_sane(page, offset, bytes))
		return 0;
	if (WARN_ON_ONCE(i->data_source))
		return 0;
	return copy_page_range(page, offset, bytes, [i](char *kaddr, size_t n) {
		return iterate_and_advance<copy_to_user_iter_nofault, memcpy_to_iter>(i, n, kaddr);
	});
}

size_t copy_page_from_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i)
{
	if (!page_copy_sane(page, offset, bytes))
		return 0;
	return copy_page_range(page, offset, bytes,
			       [i](char *kaddr, size_t n) { return _copy_from_iter(kaddr, n, i); });
}

// Every page has a permanent direct-map address, so the whole range is one walk; with page
// faults disabled a user page that is not resident makes the copy short.
size_t copy_page_from_iter_atomic(struct page *page, size_t offset, size_t bytes,
				  struct iov_iter *i)
{
	if (!page_copy_sane(page, offset, bytes))
		return 0;
	if (WARN_ON_ONCE(!i->data_source))
		return 0;
	pagefault_disable();
	size_t n = iterate_and_advance<copy_from_user_iter, memcpy_from_iter>(
		i, bytes, (char *)page_address(page) + offset);
	pagefault_enable();
	return n;
}

// ---------------------------------------------------------------------------------------
// Fault-in

size_t fault_in_iov_iter_readable(const struct iov_iter *i, size_t size)
{
	return fault_in_iter<fault_in_readable>(i, size);
}

size_t fault_in_iov_iter_writeable(const struct iov_iter *i, size_t size)
{
	return fault_in_iter<fault_in_safe_writeable>(i, size);
}

} // extern "C"
