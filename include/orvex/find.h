// Bit searches in bitmaps. Every search returns the bit number found, or the size when there
// is none. A size known at compile time to fit one word is searched inline; anything else
// calls the out-of-line bodies (lib/find_bit.cpp).
#pragma once
#include <orvex/bitops.h>

#define BITMAP_FIRST_WORD_MASK(start) (~0UL << ((start) & (BITS_PER_LONG - 1)))
#define BITMAP_LAST_WORD_MASK(nbits) (~0UL >> (-(nbits) & (BITS_PER_LONG - 1)))

// Whole-bitmap operations on a constant size of at most one word run inline.
#define small_const_nbits(nbits)                                                                   \
	(__builtin_constant_p(nbits) && (nbits) <= BITS_PER_LONG && (nbits) > 0)

__BEGIN_DECLS
unsigned long _find_first_bit(const unsigned long *addr, unsigned long size);
unsigned long _find_first_and_bit(const unsigned long *addr1, const unsigned long *addr2,
				  unsigned long size);
unsigned long _find_first_and_and_bit(const unsigned long *addr1, const unsigned long *addr2,
				      const unsigned long *addr3, unsigned long size);
unsigned long _find_first_zero_bit(const unsigned long *addr, unsigned long size);
unsigned long _find_last_bit(const unsigned long *addr, unsigned long size);
unsigned long _find_next_bit(const unsigned long *addr, unsigned long size, unsigned long start);
unsigned long _find_next_and_bit(const unsigned long *addr1, const unsigned long *addr2,
				 unsigned long size, unsigned long start);
unsigned long _find_next_andnot_bit(const unsigned long *addr1, const unsigned long *addr2,
				    unsigned long size, unsigned long start);
unsigned long _find_next_or_bit(const unsigned long *addr1, const unsigned long *addr2,
				unsigned long size, unsigned long start);
unsigned long _find_next_zero_bit(const unsigned long *addr, unsigned long size,
				  unsigned long start);
unsigned long __find_nth_bit(const unsigned long *addr, unsigned long size, unsigned long n);
unsigned long __find_nth_and_bit(const unsigned long *addr1, const unsigned long *addr2,
				 unsigned long size, unsigned long n);
unsigned long __find_nth_andnot_bit(const unsigned long *addr1, const unsigned long *addr2,
				    unsigned long size, unsigned long n);
unsigned long __find_nth_and_andnot_bit(const unsigned long *addr1, const unsigned long *addr2,
					const unsigned long *addr3, unsigned long size,
					unsigned long n);
unsigned long find_next_clump8(unsigned long *clump, const unsigned long *addr, unsigned long size,
			       unsigned long offset);
__END_DECLS

#ifdef __cplusplus

// The n-th set bit (from 0) of one word; 64 or more when there are not n + 1.
static __always_inline unsigned long fns(unsigned long word, unsigned int n)
{
	while (word && n--)
		word &= word - 1;
	return word ? __ffs(word) : BITS_PER_LONG;
}

static __always_inline unsigned long find_next_bit(const unsigned long *addr, unsigned long size,
						   unsigned long offset)
{
	if (small_const_nbits(size)) {
		if (unlikely(offset >= size))
			return size;
		unsigned long val = *addr & GENMASK(size - 1, offset);
		return val ? __ffs(val) : size;
	}
	return _find_next_bit(addr, size, offset);
}

static __always_inline unsigned long find_next_and_bit(const unsigned long *addr1,
						       const unsigned long *addr2,
						       unsigned long size, unsigned long offset)
{
	if (small_const_nbits(size)) {
		if (unlikely(offset >= size))
			return size;
		unsigned long val = *addr1 & *addr2 & GENMASK(size - 1, offset);
		return val ? __ffs(val) : size;
	}
	return _find_next_and_bit(addr1, addr2, size, offset);
}

static __always_inline unsigned long find_next_andnot_bit(const unsigned long *addr1,
							  const unsigned long *addr2,
							  unsigned long size, unsigned long offset)
{
	if (small_const_nbits(size)) {
		if (unlikely(offset >= size))
			return size;
		unsigned long val = *addr1 & ~*addr2 & GENMASK(size - 1, offset);
		return val ? __ffs(val) : size;
	}
	return _find_next_andnot_bit(addr1, addr2, size, offset);
}

static __always_inline unsigned long find_next_or_bit(const unsigned long *addr1,
						      const unsigned long *addr2,
						      unsigned long size, unsigned long offset)
{
	if (small_const_nbits(size)) {
		if (unlikely(offset >= size))
			return size;
		unsigned long val = (*addr1 | *addr2) & GENMASK(size - 1, offset);
		return val ? __ffs(val) : size;
	}
	return _find_next_or_bit(addr1, addr2, size, offset);
}

static __always_inline unsigned long find_next_zero_bit(const unsigned long *addr,
							unsigned long size, unsigned long offset)
{
	if (small_const_nbits(size)) {
		if (unlikely(offset >= size))
			return size;
		unsigned long val = ~*addr & GENMASK(size - 1, offset);
		return val ? __ffs(val) : size;
	}
	return _find_next_zero_bit(addr, size, offset);
}

static __always_inline unsigned long find_first_bit(const unsigned long *addr, unsigned long size)
{
	if (small_const_nbits(size)) {
		unsigned long val = *addr & GENMASK(size - 1, 0);
		return val ? __ffs(val) : size;
	}
	return _find_first_bit(addr, size);
}

static __always_inline unsigned long
find_first_and_bit(const unsigned long *addr1, const unsigned long *addr2, unsigned long size)
{
	if (small_const_nbits(size)) {
		unsigned long val = *addr1 & *addr2 & GENMASK(size - 1, 0);
		return val ? __ffs(val) : size;
	}
	return _find_first_and_bit(addr1, addr2, size);
}

static __always_inline unsigned long find_first_and_and_bit(const unsigned long *addr1,
							    const unsigned long *addr2,
							    const unsigned long *addr3,
							    unsigned long size)
{
	if (small_const_nbits(size)) {
		unsigned long val = *addr1 & *addr2 & *addr3 & GENMASK(size - 1, 0);
		return val ? __ffs(val) : size;
	}
	return _find_first_and_and_bit(addr1, addr2, addr3, size);
}

static __always_inline unsigned long find_first_zero_bit(const unsigned long *addr,
							 unsigned long size)
{
	if (small_const_nbits(size)) {
		unsigned long val = ~*addr & GENMASK(size - 1, 0);
		return val ? __ffs(val) : size;
	}
	return _find_first_zero_bit(addr, size);
}

static __always_inline unsigned long find_last_bit(const unsigned long *addr, unsigned long size)
{
	if (small_const_nbits(size)) {
		unsigned long val = *addr & GENMASK(size - 1, 0);
		return val ? __fls(val) : size;
	}
	return _find_last_bit(addr, size);
}

// The n-th set bit counting from 0; a value of size or more when there are not n + 1.
static __always_inline unsigned long find_nth_bit(const unsigned long *addr, unsigned long size,
						  unsigned long n)
{
	if (n >= size)
		return size;
	if (small_const_nbits(size)) {
		unsigned long val = *addr & GENMASK(size - 1, 0);
		return val ? fns(val, (unsigned int)n) : size;
	}
	return __find_nth_bit(addr, size, n);
}

static __always_inline unsigned long find_nth_and_bit(const unsigned long *addr1,
						      const unsigned long *addr2,
						      unsigned long size, unsigned long n)
{
	if (n >= size)
		return size;
	if (small_const_nbits(size)) {
		unsigned long val = *addr1 & *addr2 & GENMASK(size - 1, 0);
		return val ? fns(val, (unsigned int)n) : size;
	}
	return __find_nth_and_bit(addr1, addr2, size, n);
}

static __always_inline unsigned long find_nth_andnot_bit(const unsigned long *addr1,
							 const unsigned long *addr2,
							 unsigned long size, unsigned long n)
{
	if (n >= size)
		return size;
	if (small_const_nbits(size)) {
		unsigned long val = *addr1 & ~*addr2 & GENMASK(size - 1, 0);
		return val ? fns(val, (unsigned int)n) : size;
	}
	return __find_nth_andnot_bit(addr1, addr2, size, n);
}

static __always_inline unsigned long find_nth_and_andnot_bit(const unsigned long *addr1,
							     const unsigned long *addr2,
							     const unsigned long *addr3,
							     unsigned long size, unsigned long n)
{
	if (n >= size)
		return size;
	if (small_const_nbits(size)) {
		unsigned long val = *addr1 & *addr2 & ~*addr3 & GENMASK(size - 1, 0);
		return val ? fns(val, (unsigned int)n) : size;
	}
	return __find_nth_and_andnot_bit(addr1, addr2, addr3, size, n);
}

// The next set bit at or after offset, wrapping around to bit 0; size when none is set.
static __always_inline unsigned long find_next_bit_wrap(const unsigned long *addr,
							unsigned long size, unsigned long offset)
{
	unsigned long bit = find_next_bit(addr, size, offset);
	if (bit < size || offset == 0)
		return bit;
	unsigned long lim = offset < size ? offset : size;
	bit = find_first_bit(addr, lim);
	return bit < lim ? bit : size;
}

static __always_inline unsigned long find_next_and_bit_wrap(const unsigned long *addr1,
							    const unsigned long *addr2,
							    unsigned long size,
							    unsigned long offset)
{
	unsigned long bit = find_next_and_bit(addr1, addr2, size, offset);
	if (bit < size || offset == 0)
		return bit;
	unsigned long lim = offset < size ? offset : size;
	bit = find_first_and_bit(addr1, addr2, lim);
	return bit < lim ? bit : size;
}

// Helper of for_each_set_bit_wrap: the next set bit after n in a walk that started at start
// and wraps; size once the walk is back at start.
static __always_inline unsigned long __for_each_wrap(const unsigned long *bitmap,
						     unsigned long size, unsigned long start,
						     unsigned long n)
{
	unsigned long bit;
	if (n > start) {
		bit = find_next_bit(bitmap, size, n);
		if (bit < size)
			return bit;
		n = 0;
	}
	bit = find_next_bit(bitmap, start, n);
	return bit < start ? bit : size;
}

static __always_inline unsigned long
find_first_clump8(unsigned long *clump, const unsigned long *addr, unsigned long size)
{
	return find_next_clump8(clump, addr, size, 0);
}

#endif // __cplusplus

#define for_each_set_bit(bit, addr, size)                                                          \
	for ((bit) = 0; (bit) = find_next_bit((addr), (size), (bit)),                              \
	    (unsigned long)(bit) < (unsigned long)(size);                                          \
	     (bit)++)

#define for_each_set_bit_from(bit, addr, size)                                                     \
	for (; (bit) = find_next_bit((addr), (size), (bit)),                                       \
	       (unsigned long)(bit) < (unsigned long)(size);                                       \
	     (bit)++)

#define for_each_clear_bit(bit, addr, size)                                                        \
	for ((bit) = 0; (bit) = find_next_zero_bit((addr), (size), (bit)),                         \
	    (unsigned long)(bit) < (unsigned long)(size);                                          \
	     (bit)++)

#define for_each_clear_bit_from(bit, addr, size)                                                   \
	for (; (bit) = find_next_zero_bit((addr), (size), (bit)),                                  \
	       (unsigned long)(bit) < (unsigned long)(size);                                       \
	     (bit)++)

#define for_each_and_bit(bit, addr1, addr2, size)                                                  \
	for ((bit) = 0; (bit) = find_next_and_bit((addr1), (addr2), (size), (bit)),                \
	    (unsigned long)(bit) < (unsigned long)(size);                                          \
	     (bit)++)

#define for_each_andnot_bit(bit, addr1, addr2, size)                                               \
	for ((bit) = 0; (bit) = find_next_andnot_bit((addr1), (addr2), (size), (bit)),             \
	    (unsigned long)(bit) < (unsigned long)(size);                                          \
	     (bit)++)

#define for_each_or_bit(bit, addr1, addr2, size)                                                   \
	for ((bit) = 0; (bit) = find_next_or_bit((addr1), (addr2), (size), (bit)),                 \
	    (unsigned long)(bit) < (unsigned long)(size);                                          \
	     (bit)++)

// Every set bit, starting at start and wrapping around once.
#define for_each_set_bit_wrap(bit, addr, size, start)                                              \
	for ((bit) = find_next_bit_wrap((addr), (size), (start));                                  \
	     (unsigned long)(bit) < (unsigned long)(size);                                         \
	     (bit) = __for_each_wrap((addr), (size), (start), (bit) + 1))

// Runs [b, e) of set bits.
#define for_each_set_bitrange(b, e, addr, size)                                                    \
	for ((b) = 0; (b) = find_next_bit((addr), (size), (b)),                                    \
	    (e) = find_next_zero_bit((addr), (size), (b) + 1),                                     \
	    (unsigned long)(b) < (unsigned long)(size);                                            \
	     (b) = (e) + 1)

#define for_each_set_bitrange_from(b, e, addr, size)                                               \
	for (; (b) = find_next_bit((addr), (size), (b)),                                           \
	       (e) = find_next_zero_bit((addr), (size), (b) + 1),                                  \
	       (unsigned long)(b) < (unsigned long)(size);                                         \
	     (b) = (e) + 1)

// Runs [b, e) of clear bits.
#define for_each_clear_bitrange(b, e, addr, size)                                                  \
	for ((b) = 0; (b) = find_next_zero_bit((addr), (size), (b)),                               \
	    (e) = find_next_bit((addr), (size), (b) + 1),                                          \
	    (unsigned long)(b) < (unsigned long)(size);                                            \
	     (b) = (e) + 1)

#define for_each_set_clump8(start, clump, bits, size)                                              \
	for ((start) = find_first_clump8(&(clump), (bits), (size));                                \
	     (unsigned long)(start) < (unsigned long)(size);                                       \
	     (start) = find_next_clump8(&(clump), (bits), (size), (start) + 8))
