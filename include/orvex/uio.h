// The I/O iterator: a cursor over the byte ranges an I/O operation reads from or writes into
// (user buffers, kernel buffers, page segments, folio queues, an XArray of folios, or a sink),
// with the copies that move data through it, page extraction and the import of user vectors.
#pragma once
#include <orvex/bvec.h>
#include <orvex/types.h>

struct page;
struct folio_queue;
struct xarray;

// One buffer in user memory (iov_base is a user address) ...
struct iovec {
	void *iov_base;
	size_t iov_len;
};
// ... or in kernel memory: the same layout.
struct kvec {
	void *iov_base;
	size_t iov_len;
};
static_assert(sizeof(struct iovec) == 16 && __builtin_offsetof(struct iovec, iov_len) == 8);
static_assert(sizeof(struct kvec) == sizeof(struct iovec));

// The 32-bit user layout of a vector entry.
struct compat_iovec {
	u32 iov_base;
	u32 iov_len;
};
static_assert(sizeof(struct compat_iovec) == 8);

// Entries a vectored call accepts, and the fast array its callers keep on the stack.
constexpr unsigned int UIO_MAXIOV = 1024;
constexpr unsigned int UIO_FASTIOV = 8;
// The most one transfer moves: the largest signed 32-bit value rounded down to a page.
constexpr size_t MAX_RW_COUNT = 0x7ffff000;

// Directions: data is stored into a destination, read out of a source.
constexpr unsigned int ITER_DEST = 0;
constexpr unsigned int ITER_SOURCE = 1;

enum iter_type : u8 {
	ITER_UBUF = 0,
	ITER_IOVEC = 1,
	ITER_BVEC = 2,
	ITER_KVEC = 3,
	ITER_FOLIOQ = 4,
	ITER_XARRAY = 5,
	ITER_DISCARD = 6,
};

struct iov_iter_state {
	size_t iov_offset;
	size_t count;
	unsigned long nr_segs;
};

struct iov_iter {
	u8 iter_type;
	bool nofault;	  // page extraction must not fault pages in
	bool data_source; // true: data is read out of the ranges
	size_t iov_offset;
	union {
		// A single-buffer iterator seen as a one-entry vector: ubuf and count.
		struct iovec __ubuf_iovec;
		struct {
			union {
				const struct iovec *__iov;
				const struct kvec *kvec;
				const struct bio_vec *bvec;
				const struct folio_queue *folioq;
				struct xarray *xarray;
				void *ubuf; // user address
			};
			size_t count;
		};
	};
	union {
		unsigned long nr_segs;
		u8 folioq_slot;
		loff_t xarray_start;
	};
};
static_assert(sizeof(struct iov_iter) == 40);
static_assert(__builtin_offsetof(struct iov_iter, iov_offset) == 8);
static_assert(__builtin_offsetof(struct iov_iter, __iov) == 16);
static_assert(__builtin_offsetof(struct iov_iter, count) == 24);
static_assert(__builtin_offsetof(struct iov_iter, nr_segs) == 32);

// Extraction flags: bit 0 allows peer-to-peer DMA pages.
typedef unsigned int iov_iter_extraction_t;
constexpr iov_iter_extraction_t ITER_ALLOW_P2PDMA = 0x01;

static inline enum iter_type iov_iter_type(const struct iov_iter *i)
{
	return (enum iter_type)i->iter_type;
}
static inline bool iter_is_ubuf(const struct iov_iter *i) { return i->iter_type == ITER_UBUF; }
static inline bool iter_is_iovec(const struct iov_iter *i) { return i->iter_type == ITER_IOVEC; }
static inline bool iov_iter_is_kvec(const struct iov_iter *i) { return i->iter_type == ITER_KVEC; }
static inline bool iov_iter_is_bvec(const struct iov_iter *i) { return i->iter_type == ITER_BVEC; }
static inline bool iov_iter_is_discard(const struct iov_iter *i)
{
	return i->iter_type == ITER_DISCARD;
}
static inline bool iov_iter_is_folioq(const struct iov_iter *i)
{
	return i->iter_type == ITER_FOLIOQ;
}
static inline bool iov_iter_is_xarray(const struct iov_iter *i)
{
	return i->iter_type == ITER_XARRAY;
}
static inline bool user_backed_iter(const struct iov_iter *i)
{
	return iter_is_ubuf(i) || iter_is_iovec(i);
}
static inline size_t iov_iter_count(const struct iov_iter *i) { return i->count; }

// The segment array of a vector kind, as iovecs (kvecs and bio_vecs have the same size).
static inline const struct iovec *iter_iov(const struct iov_iter *i)
{
	return i->iter_type == ITER_UBUF ? &i->__ubuf_iovec : i->__iov;
}

static inline void iov_iter_save_state(const struct iov_iter *i, struct iov_iter_state *state)
{
	state->iov_offset = i->iov_offset;
	state->count = i->count;
	state->nr_segs = i->nr_segs;
}

// A single user buffer; the caller has checked its range.
static inline void iov_iter_ubuf(struct iov_iter *i, unsigned int direction, void *buf,
				 size_t count)
{
	*i = {};
	i->iter_type = ITER_UBUF;
	i->data_source = direction != 0;
	i->ubuf = buf;
	i->count = count;
	i->nr_segs = 1;
}

__BEGIN_DECLS
// Initialisers; direction is ITER_DEST or ITER_SOURCE.
void iov_iter_init(struct iov_iter *i, unsigned int direction, const struct iovec *iov,
		   unsigned long nr_segs, size_t count);
void iov_iter_kvec(struct iov_iter *i, unsigned int direction, const struct kvec *kvec,
		   unsigned long nr_segs, size_t count);
void iov_iter_bvec(struct iov_iter *i, unsigned int direction, const struct bio_vec *bvec,
		   unsigned long nr_segs, size_t count);
void iov_iter_folio_queue(struct iov_iter *i, unsigned int direction,
			  const struct folio_queue *folioq, unsigned int first_slot,
			  unsigned int offset, size_t count);
void iov_iter_xarray(struct iov_iter *i, unsigned int direction, struct xarray *xarray,
		     loff_t start, size_t count);
void iov_iter_discard(struct iov_iter *i, unsigned int direction, size_t count);

// Cursor movement.
void iov_iter_advance(struct iov_iter *i, size_t size);
void iov_iter_revert(struct iov_iter *i, size_t unroll);
void iov_iter_restore(struct iov_iter *i, struct iov_iter_state *state);
size_t iov_iter_single_seg_count(const struct iov_iter *i);
// A copy of old in new; for the vector kinds the remaining segments are duplicated and the
// copy returned (NULL if that failed), which the caller frees. NULL for the other kinds.
const void *dup_iter(struct iov_iter *new_, struct iov_iter *old, gfp_t flags);

// Shape of the remaining bytes.
unsigned long iov_iter_alignment(const struct iov_iter *i);
unsigned long iov_iter_gap_alignment(const struct iov_iter *i);
bool iov_iter_is_aligned(const struct iov_iter *i, unsigned addr_mask, unsigned len_mask);
int iov_iter_npages(const struct iov_iter *i, int maxpages);

// Copies: the bytes moved; the iterator advances by exactly that.
size_t _copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i);
size_t _copy_mc_to_iter(const void *addr, size_t bytes, struct iov_iter *i);
size_t _copy_from_iter(void *addr, size_t bytes, struct iov_iter *i);
size_t _copy_from_iter_nocache(void *addr, size_t bytes, struct iov_iter *i);
size_t _copy_from_iter_flushcache(void *addr, size_t bytes, struct iov_iter *i);
size_t iov_iter_zero(size_t bytes, struct iov_iter *i);
size_t copy_page_to_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i);
size_t copy_page_from_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i);
size_t copy_page_from_iter_atomic(struct page *page, size_t offset, size_t bytes,
				  struct iov_iter *i);
size_t copy_page_to_iter_nofault(struct page *page, unsigned offset, size_t bytes,
				 struct iov_iter *i);

// Bytes of the next size that could not be faulted in (0 for kernel kinds).
size_t fault_in_iov_iter_readable(const struct iov_iter *i, size_t size);
size_t fault_in_iov_iter_writeable(const struct iov_iter *i, size_t size);

// Pages behind the next bytes: bytes covered (the iterator advanced by that), 0, or a
// negative errno.
ssize_t iov_iter_get_pages2(struct iov_iter *i, struct page **pages, size_t maxsize,
			    unsigned maxpages, size_t *start);
ssize_t iov_iter_get_pages_alloc2(struct iov_iter *i, struct page ***pages, size_t maxsize,
				  size_t *start);
ssize_t iov_iter_extract_pages(struct iov_iter *i, struct page ***pages, size_t maxsize,
			       unsigned int maxpages, iov_iter_extraction_t extraction_flags,
			       size_t *offset0);

// User buffers into iterators.
int import_ubuf(int rw, void *buf, size_t len, struct iov_iter *i);
ssize_t import_iovec(int type, const struct iovec *uvec, unsigned nr_segs, unsigned fast_segs,
		     struct iovec **iovp, struct iov_iter *i);
ssize_t __import_iovec(int type, const struct iovec *uvec, unsigned nr_segs, unsigned fast_segs,
		       struct iovec **iovp, struct iov_iter *i, bool compat);
struct iovec *iovec_from_user(const struct iovec *uvec, unsigned long nr_segs,
			      unsigned long fast_segs, struct iovec *fast_iov, bool compat);
__END_DECLS
