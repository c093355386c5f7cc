// Ordering and lookup of exception tables. Entries hold their instruction and fix-up as
// offsets from the fields themselves, so moving an entry means adjusting both offsets by the
// distance moved.
#include <orvex/extable.h>
#include <orvex/sort.h>

namespace {

int cmp_ex_sort(const void *a, const void *b)
{
	unsigned long addr_a = ex_insn_addr(static_cast<const exception_table_entry *>(a));
	unsigned long addr_b = ex_insn_addr(static_cast<const exception_table_entry *>(b));

	if (addr_a > addr_b)
		return 1;
	if (addr_a < addr_b)
		return -1;
	return 0;
}

void swap_ex(void *a, void *b, int)
{
	auto *x = static_cast<exception_table_entry *>(a);
	auto *y = static_cast<exception_table_entry *>(b);
	const exception_table_entry tmp = *x;
	// Entries of one table lie well within 2 GiB of each other.
	const int delta = (int)((char *)b - (char *)a);

	x->insn = y->insn + delta;
	y->insn = tmp.insn - delta;
	x->fixup = y->fixup + delta;
	y->fixup = tmp.fixup - delta;
	x->data = y->data;
	y->data = tmp.data;
}

int cmp_ex_search(const void *key, const void *elt)
{
	unsigned long k = *static_cast<const unsigned long *>(key);
	unsigned long addr = ex_insn_addr(static_cast<const exception_table_entry *>(elt));

	if (k > addr)
		return 1;
	if (k < addr)
		return -1;
	return 0;
}

} // namespace

void sort_extable(struct exception_table_entry *start, struct exception_table_entry *finish)
{
	sort(start, (size_t)(finish - start), sizeof(*start), cmp_ex_sort, swap_ex);
}

const struct exception_table_entry *search_extable(const struct exception_table_entry *base,
						   size_t num, unsigned long value)
{
	return static_cast<const struct exception_table_entry *>(
		bsearch(&value, base, num, sizeof(*base), cmp_ex_search));
}
