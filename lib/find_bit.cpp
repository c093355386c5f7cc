// Bit searches over bitmaps of any size. Each search walks the words from the one that holds
// the start, combining the operand words first (AND, AND NOT, OR, NOT), and stops at the
// first non-zero word; results are clamped to the size, so bits above it never count.
#include <orvex/find.h>
#include <orvex/bitmap.h>
#include <orvex/kernel.h>

namespace
{

// Lowest set bit of the combined words at or above start.
template <typename Word>
inline unsigned long find_next(Word word, unsigned long size, unsigned long start)
{
	if (unlikely(start >= size))
		return size;
	unsigned long idx = start / BITS_PER_LONG;
	unsigned long val = word(idx) & BITMAP_FIRST_WORD_MASK(start);
	while (!val) {
		idx++;
		if (idx * BITS_PER_LONG >= size)
			return size;
		val = word(idx);
	}
	return min(idx * BITS_PER_LONG + __ffs(val), size);
}

template <typename Word> inline unsigned long find_first(Word word, unsigned long size)
{
	for (unsigned long idx = 0; idx * BITS_PER_LONG < size; idx++) {
		unsigned long val = word(idx);
		if (val)
			return min(idx * BITS_PER_LONG + __ffs(val), size);
	}
	return size;
}

// The n-th set bit: whole words are counted off until the one that holds it; a word whose
// first bit plus the bits still to skip reaches the size cannot hold it.
template <typename Word>
inline unsigned long find_nth(Word word, unsigned long size, unsigned long n)
{
	unsigned long idx, val, w;

	for (idx = 0; (idx + 1) * BITS_PER_LONG <= size; idx++) {
		if (idx * BITS_PER_LONG + n >= size)
			return size;
		val = word(idx);
		w = hweight_long(val);
		if (w > n)
			goto found;
		n -= w;
	}
	if (size % BITS_PER_LONG) {
		val = word(idx) & BITMAP_LAST_WORD_MASK(size);
		w = hweight_long(val);
		if (w > n)
			goto found;
	}
	return size;
found:
	return min(idx * BITS_PER_LONG + fns(val, (unsigned int)n), size);
}

} // namespace

extern "C" {

unsigned long _find_first_bit(const unsigned long *addr, unsigned long size)
{
	return find_first([=](unsigned long i) { return addr[i]; }, size);
}

unsigned long _find_first_and_bit(const unsigned long *addr1, const unsigned long *addr2,
				  unsigned long size)
{
	return find_first([=](unsigned long i) { return addr1[i] & addr2[i]; }, size);
}

unsigned long _find_first_and_and_bit(const unsigned long *addr1, const unsigned long *addr2,
				      const unsigned long *addr3, unsigned long size)
{
	return find_first([=](unsigned long i) { return addr1[i] & addr2[i] & addr3[i]; }, size);
}

unsigned long _find_first_zero_bit(const unsigned long *addr, unsigned long size)
{
	return find_first([=](unsigned long i) { return ~addr[i]; }, size);
}

unsigned long _find_last_bit(const unsigned long *addr, unsigned long size)
{
	if (!size)
		return size;
	unsigned long idx = (size - 1) / BITS_PER_LONG;
	unsigned long mask = BITMAP_LAST_WORD_MASK(size);
	for (;;) {
		unsigned long val = addr[idx] & mask;
		if (val)
			return idx * BITS_PER_LONG + __fls(val);
		if (!idx)
			return size;
		idx--;
		mask = ~0UL;
	}
}

unsigned long _find_next_bit(const unsigned long *addr, unsigned long size, unsigned long start)
{
	return find_next([=](unsigned long i) { return addr[i]; }, size, start);
}

unsigned long _find_next_and_bit(const unsigned long *addr1, const unsigned long *addr2,
				 unsigned long size, unsigned long start)
{
	return find_next([=](unsigned long i) { return addr1[i] & addr2[i]; }, size, start);
}

unsigned long _find_next_andnot_bit(const unsigned long *addr1, const unsigned long *addr2,
				    unsigned long size, unsigned long start)
{
	return find_next([=](unsigned long i) { return addr1[i] & ~addr2[i]; }, size, start);
}

unsigned long _find_next_or_bit(const unsigned long *addr1, const unsigned long *addr2,
				unsigned long size, unsigned long start)
{
	return find_next([=](unsigned long i) { return addr1[i] | addr2[i]; }, size, start);
}

unsigned long _find_next_zero_bit(const unsigned long *addr, unsigned long size,
				  unsigned long start)
{
	return find_next([=](unsigned long i) { return ~addr[i]; }, size, start);
}

unsigned long __find_nth_bit(const unsigned long *addr, unsigned long size, unsigned long n)
{
	return find_nth([=](unsigned long i) { return addr[i]; }, size, n);
}

unsigned long __find_nth_and_bit(const unsigned long *addr1, const unsigned long *addr2,
				 unsigned long size, unsigned long n)
{
	return find_nth([=](unsigned long i) { return addr1[i] & addr2[i]; }, size, n);
}

unsigned long __find_nth_andnot_bit(const unsigned long *addr1, const unsigned long *addr2,
				    unsigned long size, unsigned long n)
{
	return find_nth([=](unsigned long i) { return addr1[i] & ~addr2[i]; }, size, n);
}

unsigned long __find_nth_and_andnot_bit(const unsigned long *addr1, const unsigned long *addr2,
					const unsigned long *addr3, unsigned long size,
					unsigned long n)
{
	return find_nth([=](unsigned long i) { return addr1[i] & addr2[i] & ~addr3[i]; }, size, n);
}

// The group of 8 bits that holds the next set bit at or above offset.
unsigned long find_next_clump8(unsigned long *clump, const unsigned long *addr, unsigned long size,
			       unsigned long offset)
{
	offset = find_next_bit(addr, size, offset);
	if (offset == size)
		return size;
	offset = round_down(offset, 8UL);
	*clump = bitmap_get_value8(addr, offset);
	return offset;
}

} // extern "C"
