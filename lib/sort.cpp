// Bottom-up heapsort on byte offsets: no allocation, no recursion, O(n log n) in the worst
// case, so it is safe on any stack and in any context.
#include <orvex/sort.h>

namespace {

enum class swap_kind {
	words64,
	words32,
	bytes,
	wrapper, // the two-argument swap of sort()
	caller,	 // the caller's swap_r_func_t
};

// How sort() hands its two-argument callbacks through sort_r()'s private pointer.
struct wrapper {
	cmp_func_t cmp;
	swap_func_t swap;
};

// Unaligned accesses are cheap here, so only the size picks the word width.
swap_kind builtin_swap(size_t size)
{
	if (size % 8 == 0)
		return swap_kind::words64;
	if (size % 4 == 0)
		return swap_kind::words32;
	return swap_kind::bytes;
}

template <typename W> void swap_words(char *a, char *b, size_t n)
{
	do {
		W x, y;

		n -= sizeof(W);
		__builtin_memcpy(&x, a + n, sizeof(W));
		__builtin_memcpy(&y, b + n, sizeof(W));
		__builtin_memcpy(a + n, &y, sizeof(W));
		__builtin_memcpy(b + n, &x, sizeof(W));
	} while (n);
}

struct sorter {
	char *base;
	size_t size;
	cmp_r_func_t cmp;   // NULL: the wrapper's cmp
	swap_kind kind;
	swap_r_func_t swap; // for swap_kind::caller
	const void *priv;

	int compare(size_t a, size_t b) const
	{
		if (!cmp)
			return static_cast<const wrapper *>(priv)->cmp(base + a, base + b);
		return cmp(base + a, base + b, priv);
	}

	void exchange(size_t a, size_t b) const
	{
		switch (kind) {
		case swap_kind::words64:
			swap_words<u64>(base + a, base + b, size);
			break;
		case swap_kind::words32:
			swap_words<u32>(base + a, base + b, size);
			break;
		case swap_kind::bytes:
			swap_words<u8>(base + a, base + b, size);
			break;
		case swap_kind::wrapper:
			static_cast<const wrapper *>(priv)->swap(base + a, base + b, (int)size);
			break;
		case swap_kind::caller:
			swap(base + a, base + b, (int)size, priv);
			break;
		}
	}

	// Offset of the parent of the element at offset i, without dividing by the size: the
	// element index of i - size is odd exactly when the bit lsbit of i - size is set.
	size_t parent(size_t i, size_t lsbit) const
	{
		i -= size;
		i -= size & -(i & lsbit);
		return i / 2;
	}

	void run(size_t num) const
	{
		size_t n = num * size;
		size_t a = (num / 2) * size;
		const size_t lsbit = size & -size;
		unsigned int shift = 0;

		if (!a) // fewer than 2 elements, or size 0
			return;

		for (;;) {
			size_t b, c, d;

			if (a) {
				// Building the heap; after an extraction, this brings a back to the root.
				a -= size << shift;
			} else if (n > 3 * size) {
				// Take the two largest out at once: the root, then the larger child.
				n -= size;
				exchange(0, n);
				shift = compare(size, 2 * size) <= 0;
				a = size << shift;
				n -= size;
				exchange(a, n);
			} else {
				break;
			}

			// Down to a leaf along the larger children, one comparison per level.
			for (b = a; c = 2 * b + size, (d = c + size) < n;)
				b = compare(c, d) > 0 ? c : d;
			if (d == n) // a last child without a sibling
				b = c;

			// Back up to where the element at a belongs, then rotate the path above it.
			while (b != a && compare(a, b) >= 0)
				b = parent(b, lsbit);
			c = b;
			while (b != a) {
				b = parent(b, lsbit);
				exchange(b, c);
			}
		}

		n -= size;
		exchange(0, n);
		if (n == size * 2 && compare(0, size) > 0)
			exchange(0, size);
	}
};

} // namespace

void sort_r(void *base, size_t num, size_t size, cmp_r_func_t cmp_func, swap_r_func_t swap_func,
	    const void *priv)
{
	const sorter s = {
		static_cast<char *>(base), size, cmp_func,
		swap_func ? swap_kind::caller : builtin_swap(size), swap_func, priv,
	};

	s.run(num);
}

void sort(void *base, size_t num, size_t size, cmp_func_t cmp_func, swap_func_t swap_func)
{
	const wrapper w = { cmp_func, swap_func };
	const sorter s = {
		static_cast<char *>(base), size, nullptr,
		swap_func ? swap_kind::wrapper : builtin_swap(size), nullptr, &w,
	};

	s.run(num);
}
