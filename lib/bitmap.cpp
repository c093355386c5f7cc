// Out-of-line bitmap operations for sizes that are not a small constant. Whole words are
// handled in a loop; the last partial word is masked to its low nbits % 64 bits wherever a
// result depends on it.
#include <orvex/bitmap.h>
#include <orvex/bug.h>
#include <orvex/kernel.h>
#include <orvex/slab.h>

extern "C" {

bool __bitmap_equal(const unsigned long *bitmap1, const unsigned long *bitmap2, unsigned int nbits)
{
	unsigned int k, lim = nbits / BITS_PER_LONG;
	for (k = 0; k < lim; k++)
		if (bitmap1[k] != bitmap2[k])
			return false;
	if (nbits % BITS_PER_LONG)
		if ((bitmap1[k] ^ bitmap2[k]) & BITMAP_LAST_WORD_MASK(nbits))
			return false;
	return true;
}

bool __bitmap_or_equal(const unsigned long *bitmap1, const unsigned long *bitmap2,
		       const unsigned long *bitmap3, unsigned int nbits)
{
	unsigned int k, lim = nbits / BITS_PER_LONG;
	for (k = 0; k < lim; k++)
		if ((bitmap1[k] | bitmap2[k]) != bitmap3[k])
			return false;
	if (!(nbits % BITS_PER_LONG))
		return true;
	return !(((bitmap1[k] | bitmap2[k]) ^ bitmap3[k]) & BITMAP_LAST_WORD_MASK(nbits));
}

void __bitmap_complement(unsigned long *dst, const unsigned long *src, unsigned int nbits)
{
	unsigned int lim = BITS_TO_LONGS(nbits);
	for (unsigned int k = 0; k < lim; k++)
		dst[k] = ~src[k];
}

// Word k of the result takes bits k * 64 + shift onwards of the source: the high part of
// source word off + k and the low part of the word above it. The source is masked to nbits
// first, so nothing from beyond nbits comes down. Ascending order makes dst == src safe.
void __bitmap_shift_right(unsigned long *dst, const unsigned long *src, unsigned int shift,
			  unsigned int nbits)
{
	unsigned int lim = BITS_TO_LONGS(nbits);
	unsigned int off = shift / BITS_PER_LONG, rem = shift % BITS_PER_LONG;
	unsigned long last_mask = BITMAP_LAST_WORD_MASK(nbits);
	auto source = [&](unsigned int i) {
		unsigned long w = src[i];
		return i == lim - 1 ? w & last_mask : w;
	};

	for (unsigned int k = 0; k < lim; k++) {
		unsigned long w = 0;
		if (off + k < lim) {
			w = source(off + k) >> rem;
			if (rem && off + k + 1 < lim)
				w |= source(off + k + 1) << (BITS_PER_LONG - rem);
		}
		dst[k] = w;
	}
}

// Word k of the result takes the low part of source word k - off and the high part of the
// word below it; the words below the shift are zeroed. Descending order makes dst == src
// safe. Bits moved past nbits stay in the last word.
void __bitmap_shift_left(unsigned long *dst, const unsigned long *src, unsigned int shift,
			 unsigned int nbits)
{
	unsigned int lim = BITS_TO_LONGS(nbits);
	unsigned int off = shift / BITS_PER_LONG, rem = shift % BITS_PER_LONG;

	for (unsigned int k = lim; k-- > 0;) {
		unsigned long w = 0;
		if (k >= off) {
			w = src[k - off] << rem;
			if (rem && k >= off + 1)
				w |= src[k - off - 1] >> (BITS_PER_LONG - rem);
		}
		dst[k] = w;
	}
}

// Removes cut bits starting at first: the words from the one holding first upward move right
// one bit at a time, each taking bit 0 of the word above as its top bit; the bits below first
// are put back afterwards. The bits above nbits are cleared before the moves, so that the
// top cut bits come out 0 whatever the last word held there.
void bitmap_cut(unsigned long *dst, const unsigned long *src, unsigned int first, unsigned int cut,
		unsigned int nbits)
{
	unsigned int len = BITS_TO_LONGS(nbits);
	unsigned long keep = 0;

	if (dst != src)
		memmove(dst, src, len * sizeof(*dst));
	if (first >= nbits)
		return;
	cut = min(cut, nbits - first);
	if (nbits % BITS_PER_LONG)
		dst[len - 1] &= BITMAP_LAST_WORD_MASK(nbits);

	unsigned int fw = first / BITS_PER_LONG;
	if (first % BITS_PER_LONG)
		keep = dst[fw] & (~0UL >> (BITS_PER_LONG - first % BITS_PER_LONG));

	while (cut--) {
		for (unsigned int i = fw; i < len; i++) {
			unsigned long carry = i + 1 < len ? dst[i + 1] & 1UL : 0;
			dst[i] = (dst[i] >> 1) | (carry << (BITS_PER_LONG - 1));
		}
	}

	dst[fw] &= ~0UL << (first % BITS_PER_LONG);
	dst[fw] |= keep;
}

bool __bitmap_and(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2,
		  unsigned int nbits)
{
	unsigned int k, lim = nbits / BITS_PER_LONG;
	unsigned long result = 0;
	for (k = 0; k < lim; k++)
		result |= (dst[k] = bitmap1[k] & bitmap2[k]);
	if (nbits % BITS_PER_LONG)
		result |= (dst[k] = bitmap1[k] & bitmap2[k] & BITMAP_LAST_WORD_MASK(nbits));
	return result != 0;
}

void __bitmap_or(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2,
		 unsigned int nbits)
{
	unsigned int lim = BITS_TO_LONGS(nbits);
	for (unsigned int k = 0; k < lim; k++)
		dst[k] = bitmap1[k] | bitmap2[k];
}

void __bitmap_xor(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2,
		  unsigned int nbits)
{
	unsigned int lim = BITS_TO_LONGS(nbits);
	for (unsigned int k = 0; k < lim; k++)
		dst[k] = bitmap1[k] ^ bitmap2[k];
}

bool __bitmap_andnot(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2,
		     unsigned int nbits)
{
	unsigned int k, lim = nbits / BITS_PER_LONG;
	unsigned long result = 0;
	for (k = 0; k < lim; k++)
		result |= (dst[k] = bitmap1[k] & ~bitmap2[k]);
	if (nbits % BITS_PER_LONG)
		result |= (dst[k] = bitmap1[k] & ~bitmap2[k] & BITMAP_LAST_WORD_MASK(nbits));
	return result != 0;
}

void __bitmap_replace(unsigned long *dst, const unsigned long *old, const unsigned long *new_,
		      const unsigned long *mask, unsigned int nbits)
{
	unsigned int lim = BITS_TO_LONGS(nbits);
	for (unsigned int k = 0; k < lim; k++)
		dst[k] = (old[k] & ~mask[k]) | (new_[k] & mask[k]);
}

bool __bitmap_intersects(const unsigned long *bitmap1, const unsigned long *bitmap2,
			 unsigned int nbits)
{
	unsigned int k, lim = nbits / BITS_PER_LONG;
	for (k = 0; k < lim; k++)
		if (bitmap1[k] & bitmap2[k])
			return true;
	if (nbits % BITS_PER_LONG)
		if ((bitmap1[k] & bitmap2[k]) & BITMAP_LAST_WORD_MASK(nbits))
			return true;
	return false;
}

bool __bitmap_subset(const unsigned long *bitmap1, const unsigned long *bitmap2, unsigned int nbits)
{
	unsigned int k, lim = nbits / BITS_PER_LONG;
	for (k = 0; k < lim; k++)
		if (bitmap1[k] & ~bitmap2[k])
			return false;
	if (nbits % BITS_PER_LONG)
		if ((bitmap1[k] & ~bitmap2[k]) & BITMAP_LAST_WORD_MASK(nbits))
			return false;
	return true;
}

} // extern "C"

namespace
{

template <typename Word> inline unsigned int bitmap_weight_of(Word word, unsigned int nbits)
{
	unsigned int k, lim = nbits / BITS_PER_LONG, w = 0;
	for (k = 0; k < lim; k++)
		w += hweight_long(word(k));
	if (nbits % BITS_PER_LONG)
		w += hweight_long(word(k) & BITMAP_LAST_WORD_MASK(nbits));
	return w;
}

} // namespace

extern "C" {

unsigned int __bitmap_weight(const unsigned long *bitmap, unsigned int nbits)
{
	return bitmap_weight_of([=](unsigned int k) { return bitmap[k]; }, nbits);
}

unsigned int __bitmap_weight_and(const unsigned long *bitmap1, const unsigned long *bitmap2,
				 unsigned int nbits)
{
	return bitmap_weight_of([=](unsigned int k) { return bitmap1[k] & bitmap2[k]; }, nbits);
}

unsigned int __bitmap_weight_andnot(const unsigned long *bitmap1, const unsigned long *bitmap2,
				    unsigned int nbits)
{
	return bitmap_weight_of([=](unsigned int k) { return bitmap1[k] & ~bitmap2[k]; }, nbits);
}

void __bitmap_set(unsigned long *map, unsigned int start, int len)
{
	unsigned long *p = map + BIT_WORD(start);
	const unsigned int size = start + (unsigned int)len;
	int bits_to_set = (int)(BITS_PER_LONG - (start % BITS_PER_LONG));
	unsigned long mask_to_set = BITMAP_FIRST_WORD_MASK(start);

	while (len - bits_to_set >= 0) {
		*p |= mask_to_set;
		len -= bits_to_set;
		bits_to_set = BITS_PER_LONG;
		mask_to_set = ~0UL;
		p++;
	}
	if (len) {
		mask_to_set &= BITMAP_LAST_WORD_MASK(size);
		*p |= mask_to_set;
	}
}

void __bitmap_clear(unsigned long *map, unsigned int start, int len)
{
	unsigned long *p = map + BIT_WORD(start);
	const unsigned int size = start + (unsigned int)len;
	int bits_to_clear = (int)(BITS_PER_LONG - (start % BITS_PER_LONG));
	unsigned long mask_to_clear = BITMAP_FIRST_WORD_MASK(start);

	while (len - bits_to_clear >= 0) {
		*p &= ~mask_to_clear;
		len -= bits_to_clear;
		bits_to_clear = BITS_PER_LONG;
		mask_to_clear = ~0UL;
		p++;
	}
	if (len) {
		mask_to_clear &= BITMAP_LAST_WORD_MASK(size);
		*p &= ~mask_to_clear;
	}
}

// A candidate is the next clear bit rounded up to the alignment; a set bit inside the run
// restarts the search just after it.
unsigned long bitmap_find_next_zero_area_off(unsigned long *map, unsigned long size,
					     unsigned long start, unsigned int nr,
					     unsigned long align_mask, unsigned long align_offset)
{
	for (;;) {
		unsigned long index = find_next_zero_bit(map, size, start);
		index = ((index + align_offset + align_mask) & ~align_mask) - align_offset;
		unsigned long end = index + nr;
		if (end > size)
			return end;
		unsigned long i = find_next_bit(map, end, index);
		if (i >= end)
			return index;
		start = i + 1;
	}
}

int bitmap_pos_to_ord(const unsigned long *buf, unsigned int pos, unsigned int nbits)
{
	if (pos >= nbits || !test_bit(pos, buf))
		return -1;
	return (int)bitmap_weight(buf, pos);
}

void bitmap_remap(unsigned long *dst, const unsigned long *src, const unsigned long *old,
		  const unsigned long *new_, unsigned int nbits)
{
	if (dst == src)
		return;

	unsigned int w = bitmap_weight(new_, nbits);
	unsigned int oldbit;
	bitmap_zero(dst, nbits);
	for_each_set_bit(oldbit, src, nbits)
	{
		int n = bitmap_pos_to_ord(old, oldbit, nbits);
		if (n < 0 || w == 0)
			set_bit(oldbit, dst);
		else
			set_bit((long)find_nth_bit(new_, nbits, (unsigned int)n % w), dst);
	}
}

int bitmap_bitremap(int oldbit, const unsigned long *old, const unsigned long *new_, int bits)
{
	int w = (int)bitmap_weight(new_, (unsigned int)bits);
	int n = bitmap_pos_to_ord(old, (unsigned int)oldbit, (unsigned int)bits);
	if (n < 0 || w == 0)
		return oldbit;
	return (int)find_nth_bit(new_, (unsigned int)bits, (unsigned int)(n % w));
}

void bitmap_from_arr32(unsigned long *bitmap, const u32 *buf, unsigned int nbits)
{
	unsigned int halfwords = BITS_TO_U32(nbits);
	for (unsigned int i = 0; i < halfwords; i++) {
		if (i % 2 == 0)
			bitmap[i / 2] = (unsigned long)buf[i];
		else
			bitmap[i / 2] |= (unsigned long)buf[i] << 32;
	}
	if (nbits % BITS_PER_LONG)
		bitmap[(halfwords - 1) / 2] &= BITMAP_LAST_WORD_MASK(nbits);
}

void bitmap_to_arr32(u32 *buf, const unsigned long *bitmap, unsigned int nbits)
{
	unsigned int halfwords = BITS_TO_U32(nbits);
	for (unsigned int i = 0; i < halfwords; i++) {
		unsigned long w = bitmap[i / 2];
		buf[i] = (u32)(i % 2 ? w >> 32 : w);
	}
	if (nbits % 32)
		buf[halfwords - 1] &= (u32)(~0U >> (32 - nbits % 32));
}

// Bytes one at a time up to 8-byte alignment, then whole words, then the tail bytes.
size_t memweight(const void *ptr, size_t bytes)
{
	size_t ret = 0;
	const unsigned char *bitmap = static_cast<const unsigned char *>(ptr);

	for (; bytes > 0 && ((unsigned long)bitmap) % sizeof(long); bytes--, bitmap++)
		ret += hweight8(*bitmap);

	size_t longs = bytes / sizeof(long);
	if (longs) {
		BUG_ON(longs >= INT_MAX / BITS_PER_LONG);
		ret += __bitmap_weight(reinterpret_cast<const unsigned long *>(bitmap),
				       (unsigned int)(longs * BITS_PER_LONG));
		bytes -= longs * sizeof(long);
		bitmap += longs * sizeof(long);
	}
	for (; bytes > 0; bytes--, bitmap++)
		ret += hweight8(*bitmap);
	return ret;
}

unsigned long *bitmap_alloc(unsigned int nbits, gfp_t flags)
{
	return static_cast<unsigned long *>(
	    kmalloc(BITS_TO_LONGS(nbits) * sizeof(unsigned long), flags));
}

unsigned long *bitmap_zalloc(unsigned int nbits, gfp_t flags)
{
	return bitmap_alloc(nbits, flags | __GFP_ZERO);
}

// One memory node: the node hint changes nothing.
unsigned long *bitmap_alloc_node(unsigned int nbits, gfp_t flags, int node)
{
	(void)node;
	return bitmap_alloc(nbits, flags);
}

unsigned long *bitmap_zalloc_node(unsigned int nbits, gfp_t flags, int node)
{
	(void)node;
	return bitmap_alloc(nbits, flags | __GFP_ZERO);
}

void bitmap_free(const unsigned long *bitmap)
{
	kfree(bitmap);
}

} // extern "C"
