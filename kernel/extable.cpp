// The image's exception table and the predicates that tell kernel text apart.
#define pr_fmt(fmt) fmt
#include <orvex/extable.h>
#include <orvex/init.h>
#include <orvex/printk.h>
#include <orvex/start_kernel.h>

extern "C" char _stext[], _etext[], _sinittext[], _einittext[];

// Cleared in the linked image by the build step that sorts the table (tools/sortextable.py);
// an image that missed that step is sorted at boot.
int main_extable_sort_needed = 1;

// Until the boot sort has run, lookups cannot rely on the order.
static bool main_extable_sorted;

void __init sort_main_extable(void)
{
	if (main_extable_sort_needed && &__stop___ex_table[0] > &__start___ex_table[0]) {
		pr_notice("Sorting __ex_table...\n");
		sort_extable(__start___ex_table, __stop___ex_table);
	}
	main_extable_sorted = true;
}

const struct exception_table_entry *search_kernel_exception_table(unsigned long addr)
{
	size_t n = (size_t)(__stop___ex_table - __start___ex_table);

	if (main_extable_sort_needed && !main_extable_sorted) {
		for (size_t i = 0; i < n; i++)
			if (ex_insn_addr(&__start___ex_table[i]) == addr)
				return &__start___ex_table[i];
		return nullptr;
	}
	return search_extable(__start___ex_table, n, addr);
}

// Modules and BPF programs carry tables of their own; neither exists in this image yet.
const struct exception_table_entry *search_exception_tables(unsigned long addr)
{
	return search_kernel_exception_table(addr);
}

static bool is_kernel_text(unsigned long addr)
{
	return addr >= (unsigned long)_stext && addr < (unsigned long)_etext;
}

static bool is_kernel_inittext(unsigned long addr)
{
	return addr >= (unsigned long)_sinittext && addr < (unsigned long)_einittext;
}

int core_kernel_text(unsigned long addr)
{
	if (is_kernel_text(addr))
		return 1;
	// Init text counts until it is freed.
	if ((system_state == SYSTEM_BOOTING || system_state == SYSTEM_SCHEDULING) &&
	    is_kernel_inittext(addr))
		return 1;
	return 0;
}

int kernel_text_address(unsigned long addr)
{
	return core_kernel_text(addr);
}

int __kernel_text_address(unsigned long addr)
{
	if (kernel_text_address(addr))
		return 1;
	// Old stack traces may hold init addresses; they still name their symbols.
	return is_kernel_inittext(addr);
}

int func_ptr_is_kernel_text(void *ptr)
{
	return core_kernel_text((unsigned long)ptr);
}
