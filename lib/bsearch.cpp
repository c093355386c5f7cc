// Binary search of a sorted array.
#include <orvex/sort.h>

void *bsearch(const void *key, const void *base, size_t num, size_t size, cmp_func_t cmp)
{
	const char *first = static_cast<const char *>(base);

	while (num > 0) {
		const char *pivot = first + (num >> 1) * size;
		int result = cmp(key, pivot);

		if (result == 0)
			return const_cast<char *>(pivot);
		if (result > 0) {
			first = pivot + size;
			num--;
		}
		num >>= 1;
	}
	return nullptr;
}
