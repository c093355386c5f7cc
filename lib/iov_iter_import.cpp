// The pages behind an I/O iterator's next bytes (the get calls take a reference on each,
// extraction pins user pages and takes nothing on kernel pages), and the import of user
// buffers and vectors into iterators with the segment and transfer limits.
#include <asm/compat.h>
#include <orvex/uaccess.h>
#include <orvex/bug.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/folio_queue.h>
#include <orvex/kernel.h>
#include <orvex/mm.h>
#include <orvex/rcupdate.h>
#include <orvex/slab.h>
#include <orvex/uio.h>
#include <orvex/vmalloc.h>
#include <orvex/xarray.h>
#include "lib/iov_iter_internal.h"

namespace {

// The number of pages to list for size bytes from start inside the first page, at most
// maxpages, with the array allocated when the caller gave none; 0 when nothing can be listed.
unsigned int want_pages_array(struct page ***res, size_t size, size_t start, unsigned int maxpages)
{
	size_t count = DIV_ROUND_UP(size + start, PAGE_SIZE);

	if (count > maxpages)
		count = maxpages;
	if (WARN_ON(!count))
		return 0;
	if (!*res) {
		*res = (struct page **)kvmalloc_array(count, sizeof(struct page *), GFP_KERNEL);
		if (!*res)
			return 0;
	}
	return (unsigned int)count;
}

// The first non-empty user segment's address, with maxsize cut to its length.
unsigned long first_iovec_segment(const struct iov_iter *i, size_t *size)
{
	if (iter_is_ubuf(i))
		return (unsigned long)i->ubuf + i->iov_offset;

	size_t skip = i->iov_offset;
	for (unsigned long k = 0; k < i->nr_segs; k++, skip = 0) {
		const struct iovec *iov = i->__iov + k;
		size_t len = iov->iov_len - skip;
		if (unlikely(!len))
			continue;
		if (*size > len)
			*size = len;
		return (unsigned long)iov->iov_base + skip;
	}
	BUG(); // count was not zero
}

// The first page of the current page segment and the offset in it, with size cut to the
// segment.
struct page *first_bvec_segment(const struct iov_iter *i, size_t *size, size_t *start)
{
	size_t skip = i->iov_offset;
	size_t len = i->bvec->bv_len - skip;

	if (*size > len)
		*size = len;
	skip += i->bvec->bv_offset;
	*start = skip % PAGE_SIZE;
	return i->bvec->bv_page + skip / PAGE_SIZE;
}

// The pages of a folio queue from the cursor, with or without a reference each.
ssize_t folioq_pages(struct iov_iter *iter, struct page ***pages, size_t maxsize,
		     unsigned int maxpages, size_t *offset0, bool take_ref)
{
	const struct folio_queue *folioq = iter->folioq;
	unsigned int slot = iter->folioq_slot;
	size_t extracted = 0;

	if (slot >= folioq_nr_slots(folioq)) {
		if (!folioq->next)
			return 0;
		folioq = folioq->next;
		slot = 0;
		if (WARN_ON(iter->iov_offset != 0))
			return -EIO;
	}

	*offset0 = iter->iov_offset % PAGE_SIZE;
	maxpages = want_pages_array(pages, maxsize, *offset0, maxpages);
	if (!maxpages)
		return -ENOMEM;
	struct page **p = *pages;

	for (;;) {
		struct folio *folio = folioq_folio(folioq, slot);
		if (!folio)
			break;
		size_t offset = iter->iov_offset, fsize = folioq_folio_size(folioq, slot);
		if (offset < fsize) {
			size_t part = min(min(PAGE_SIZE - offset % PAGE_SIZE, maxsize - extracted),
					  fsize - offset);
			iter->count -= part;
			iter->iov_offset += part;
			extracted += part;
			*p = folio_page(folio, offset / PAGE_SIZE);
			if (take_ref)
				get_page(*p);
			p++;
			maxpages--;
		}
		if (maxpages == 0 || extracted >= maxsize)
			break;
		if (iter->iov_offset >= fsize) {
			iter->iov_offset = 0;
			if (!folioq_next_slot(&folioq, &slot))
				break;
		}
	}

	iter->folioq = folioq;
	iter->folioq_slot = (u8)slot;
	return (ssize_t)extracted;
}

// Fills pages with the pages of the folios at consecutive indices from index, stopping at
// the first hole; each is referenced when asked. The number stored.
unsigned int iter_xarray_populate_pages(struct page **pages, struct xarray *xa,
					unsigned long index, unsigned int nr_pages, bool take_ref)
{
	XA_STATE(xas, xa, index);
	unsigned int ret = 0;
	void *entry;

	rcu_read_lock();
	for (entry = xas_load(&xas); entry; entry = xas_next(&xas)) {
		if (xas_retry(&xas, entry))
			continue;
		// Moved or split since the load: look again.
		if (unlikely(entry != xas_reload(&xas))) {
			xas_reset(&xas);
			continue;
		}
		struct folio *folio = (struct folio *)entry;
		struct page *page = &folio->page;
		if (folio_test_large(folio) && !iter_folio_test_hugetlb(folio))
			page = folio_page(folio, xas.xa_index % (unsigned long)folio_nr_pages(folio));
		pages[ret] = page;
		if (take_ref)
			get_page(page);
		if (++ret == nr_pages)
			break;
	}
	rcu_read_unlock();
	return ret;
}

ssize_t xarray_pages(struct iov_iter *i, struct page ***pages, size_t maxsize,
		     unsigned int maxpages, size_t *offset0, bool take_ref)
{
	loff_t pos = i->xarray_start + (loff_t)i->iov_offset;
	unsigned long index = (unsigned long)(pos >> PAGE_SHIFT);
	size_t offset = (size_t)pos & ~PAGE_MASK;

	*offset0 = offset;
	unsigned int count = want_pages_array(pages, maxsize, offset, maxpages);
	if (!count)
		return -ENOMEM;
	unsigned int nr = iter_xarray_populate_pages(*pages, i->xarray, index, count, take_ref);
	if (nr == 0)
		return 0;
	maxsize = min((size_t)nr * PAGE_SIZE - offset, maxsize);
	i->iov_offset += maxsize;
	i->count -= maxsize;
	return (ssize_t)maxsize;
}

// User pages through the lookup: referenced by the get form, pinned by extraction.
ssize_t user_pages(struct iov_iter *i, struct page ***pages, size_t maxsize,
		   unsigned int maxpages, size_t *start, unsigned int gup_flags, bool pin)
{
	if (!i->data_source)
		gup_flags |= FOLL_WRITE;
	if (i->nofault)
		gup_flags |= FOLL_NOFAULT;

	unsigned long addr = first_iovec_segment(i, &maxsize);
	*start = addr % PAGE_SIZE;
	addr &= PAGE_MASK;
	unsigned int n = want_pages_array(pages, maxsize, *start, maxpages);
	if (!n)
		return -ENOMEM;
	int res = pin ? pin_user_pages_fast(addr, (int)n, gup_flags, *pages)
		      : get_user_pages_fast(addr, (int)n, gup_flags, *pages);
	if (unlikely(res <= 0))
		return res;
	maxsize = min(maxsize, (size_t)res * PAGE_SIZE - *start);
	iov_iter_advance(i, maxsize);
	return (ssize_t)maxsize;
}

ssize_t __iov_iter_get_pages_alloc(struct iov_iter *i, struct page ***pages, size_t maxsize,
				   unsigned int maxpages, size_t *start)
{
	maxsize = min(maxsize, i->count);
	if (!maxsize)
		return 0;
	maxsize = min(maxsize, MAX_RW_COUNT);

	if (likely(user_backed_iter(i)))
		return user_pages(i, pages, maxsize, maxpages, start, 0, false);
	if (iov_iter_is_bvec(i)) {
		struct page *page = first_bvec_segment(i, &maxsize, start);
		unsigned int n = want_pages_array(pages, maxsize, *start, maxpages);
		if (!n)
			return -ENOMEM;
		for (unsigned int k = 0; k < n; k++) {
			(*pages)[k] = page + k;
			get_page(page + k);
		}
		maxsize = min(maxsize, (size_t)n * PAGE_SIZE - *start);
		i->count -= maxsize;
		i->iov_offset += maxsize;
		if (i->iov_offset == i->bvec->bv_len) {
			i->iov_offset = 0;
			i->bvec++;
			i->nr_segs--;
		}
		return (ssize_t)maxsize;
	}
	if (iov_iter_is_folioq(i))
		return folioq_pages(i, pages, maxsize, maxpages, start, true);
	if (iov_iter_is_xarray(i))
		return xarray_pages(i, pages, maxsize, maxpages, start, true);
	return -EFAULT;
}

// Kernel vectors: the pages of the current non-empty entry, through the direct map, the
// kernel image's mapping or the vmalloc tables; no references.
ssize_t extract_kvec_pages(struct iov_iter *i, struct page ***pages, size_t maxsize,
			   unsigned int maxpages, size_t *offset0)
{
	if (i->nr_segs == 0)
		return 0;
	while (i->iov_offset >= i->kvec->iov_len) {
		i->iov_offset = 0;
		i->nr_segs--;
		i->kvec++;
		if (i->nr_segs == 0)
			return 0;
	}

	unsigned long kaddr = (unsigned long)i->kvec->iov_base + i->iov_offset;
	size_t len = min(maxsize, i->kvec->iov_len - i->iov_offset);
	size_t offset = kaddr & ~PAGE_MASK;
	*offset0 = offset;

	maxpages = want_pages_array(pages, len, offset, maxpages);
	if (!maxpages)
		return -ENOMEM;
	kaddr -= offset;
	for (unsigned int k = 0; k < maxpages; k++, kaddr += PAGE_SIZE) {
		const void *a = (const void *)kaddr;
		(*pages)[k] = is_vmalloc_or_module_addr(a) ? vmalloc_to_page(a) : virt_to_page(a);
	}
	size_t size = min(len, (size_t)maxpages * PAGE_SIZE - offset);
	iov_iter_advance(i, size);
	return (ssize_t)size;
}

// Page segments: consecutive descriptors of the current non-empty segment; no references.
ssize_t extract_bvec_pages(struct iov_iter *i, struct page ***pages, size_t maxsize,
			   unsigned int maxpages, size_t *offset0)
{
	if (i->nr_segs == 0)
		return 0;
	while (i->iov_offset >= i->bvec->bv_len) {
		i->iov_offset = 0;
		i->nr_segs--;
		i->bvec++;
		if (i->nr_segs == 0)
			return 0;
	}

	size_t skip = i->iov_offset;
	size_t len = min(maxsize, (size_t)i->bvec->bv_len - skip);
	size_t o = i->bvec->bv_offset + skip;
	struct page *page = i->bvec->bv_page + o / PAGE_SIZE;
	size_t offset = o % PAGE_SIZE;
	*offset0 = offset;

	maxpages = want_pages_array(pages, len, offset, maxpages);
	if (!maxpages)
		return -ENOMEM;
	for (unsigned int k = 0; k < maxpages; k++)
		(*pages)[k] = page + k;
	size_t size = min(len, (size_t)maxpages * PAGE_SIZE - offset);
	iov_iter_advance(i, size);
	return (ssize_t)size;
}

// Reads one user vector of nr_segs native entries (length first, then base) into iov.
int copy_iovec_from_user(struct iovec *iov, const struct iovec *uiov, unsigned long nr_segs)
{
	if (!access_ok(uiov, nr_segs * sizeof(*uiov)))
		return -EFAULT;
	for (unsigned long k = 0; k < nr_segs; k++) {
		long len;
		void *base;
		if (__copy_from_user_inatomic(&len, &uiov[k].iov_len, sizeof(len)) ||
		    __copy_from_user_inatomic(&base, &uiov[k].iov_base, sizeof(base)))
			return -EFAULT;
		if (unlikely(len < 0))
			return -EINVAL;
		iov[k].iov_base = base;
		iov[k].iov_len = (size_t)len;
	}
	return 0;
}

// The 32-bit layout: bases and lengths zero-extended, a length negative as 32 bits refused.
int copy_compat_iovec_from_user(struct iovec *iov, const struct iovec *uvec,
				unsigned long nr_segs)
{
	const struct compat_iovec *uiov = (const struct compat_iovec *)uvec;

	if (!access_ok(uiov, nr_segs * sizeof(*uiov)))
		return -EFAULT;
	for (unsigned long k = 0; k < nr_segs; k++) {
		u32 len, base;
		if (__copy_from_user_inatomic(&len, &uiov[k].iov_len, sizeof(len)) ||
		    __copy_from_user_inatomic(&base, &uiov[k].iov_base, sizeof(base)))
			return -EFAULT;
		if (unlikely((s32)len < 0))
			return -EINVAL;
		iov[k].iov_base = (void *)(unsigned long)base;
		iov[k].iov_len = len;
	}
	return 0;
}

// One user buffer: an ITER_UBUF iterator, no array kept.
ssize_t __import_iovec_ubuf(int type, const struct iovec *uvec, struct iovec **iovp,
			    struct iov_iter *i, bool compat)
{
	struct iovec *iov = *iovp;

	*iovp = nullptr;
	int ret = compat ? copy_compat_iovec_from_user(iov, uvec, 1)
			 : copy_iovec_from_user(iov, uvec, 1);
	if (unlikely(ret))
		return ret;
	ret = import_ubuf(type, iov->iov_base, iov->iov_len, i);
	if (unlikely(ret))
		return ret;
	return (ssize_t)i->count;
}

} // namespace

extern "C" {

ssize_t iov_iter_get_pages2(struct iov_iter *i, struct page **pages, size_t maxsize,
			    unsigned maxpages, size_t *start)
{
	if (!maxpages)
		return 0;
	BUG_ON(!pages);
	return __iov_iter_get_pages_alloc(i, &pages, maxsize, maxpages, start);
}

ssize_t iov_iter_get_pages_alloc2(struct iov_iter *i, struct page ***pages, size_t maxsize,
				  size_t *start)
{
	*pages = nullptr;
	ssize_t len = __iov_iter_get_pages_alloc(i, pages, maxsize, UINT_MAX, start);
	if (len <= 0) {
		kvfree(*pages);
		*pages = nullptr;
	}
	return len;
}

ssize_t iov_iter_extract_pages(struct iov_iter *i, struct page ***pages, size_t maxsize,
			       unsigned int maxpages, iov_iter_extraction_t extraction_flags,
			       size_t *offset0)
{
	maxsize = min(min(maxsize, i->count), MAX_RW_COUNT);
	if (!maxsize)
		return 0;

	if (likely(user_backed_iter(i))) {
		unsigned int gup_flags = (extraction_flags & ITER_ALLOW_P2PDMA) ? FOLL_PCI_P2PDMA : 0;
		return user_pages(i, pages, maxsize, maxpages, offset0, gup_flags, true);
	}
	if (iov_iter_is_kvec(i))
		return extract_kvec_pages(i, pages, maxsize, maxpages, offset0);
	if (iov_iter_is_bvec(i))
		return extract_bvec_pages(i, pages, maxsize, maxpages, offset0);
	if (iov_iter_is_folioq(i))
		return folioq_pages(i, pages, maxsize, maxpages, offset0, false);
	if (iov_iter_is_xarray(i))
		return xarray_pages(i, pages, maxsize, maxpages, offset0, false);
	return -EFAULT;
}

int import_ubuf(int rw, void *buf, size_t len, struct iov_iter *i)
{
	if (len > MAX_RW_COUNT)
		len = MAX_RW_COUNT;
	if (unlikely(!access_ok(buf, len)))
		return -EFAULT;
	WARN_ON(rw & ~(int)(ITER_DEST | ITER_SOURCE));
	iov_iter_ubuf(i, (unsigned int)rw, buf, len);
	return 0;
}

struct iovec *iovec_from_user(const struct iovec *uvec, unsigned long nr_segs,
			      unsigned long fast_segs, struct iovec *fast_iov, bool compat)
{
	struct iovec *iov = fast_iov;

	if (nr_segs == 0)
		return iov;
	if (nr_segs > UIO_MAXIOV)
		return (struct iovec *)ERR_PTR(-EINVAL);
	if (nr_segs > fast_segs) {
		iov = (struct iovec *)kmalloc_array(nr_segs, sizeof(struct iovec), GFP_KERNEL);
		if (!iov)
			return (struct iovec *)ERR_PTR(-ENOMEM);
	}

	int ret = compat ? copy_compat_iovec_from_user(iov, uvec, nr_segs)
			 : copy_iovec_from_user(iov, uvec, nr_segs);
	if (ret) {
		if (iov != fast_iov)
			kfree(iov);
		return (struct iovec *)ERR_PTR(ret);
	}
	return iov;
}

ssize_t __import_iovec(int type, const struct iovec *uvec, unsigned nr_segs, unsigned fast_segs,
		       struct iovec **iovp, struct iov_iter *i, bool compat)
{
	if (nr_segs == 1)
		return __import_iovec_ubuf(type, uvec, iovp, i, compat);

	struct iovec *iov = iovec_from_user(uvec, nr_segs, fast_segs, *iovp, compat);
	if (IS_ERR(iov)) {
		*iovp = nullptr;
		return PTR_ERR(iov);
	}

	// Every range must lie in user space; the entry that crosses the transfer limit is
	// shortened to it and every later one to nothing.
	size_t total_len = 0;
	for (unsigned seg = 0; seg < nr_segs; seg++) {
		size_t len = iov[seg].iov_len;
		if (!access_ok(iov[seg].iov_base, len)) {
			if (iov != *iovp)
				kfree(iov);
			*iovp = nullptr;
			return -EFAULT;
		}
		if (len > MAX_RW_COUNT - total_len) {
			len = MAX_RW_COUNT - total_len;
			iov[seg].iov_len = len;
		}
		total_len += len;
	}

	iov_iter_init(i, (unsigned int)type, iov, nr_segs, total_len);
	*iovp = iov == *iovp ? nullptr : iov;
	return (ssize_t)total_len;
}

ssize_t import_iovec(int type, const struct iovec *uvec, unsigned nr_segs, unsigned fast_segs,
		     struct iovec **iovp, struct iov_iter *i)
{
	return __import_iovec(type, uvec, nr_segs, fast_segs, iovp, i, in_compat_syscall());
}

} // extern "C"
