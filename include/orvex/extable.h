// Exception tables (kernel instructions allowed to fault) and the kernel-text predicates.
#pragma once
#include <orvex/types.h>
#include <orvex/sort.h>

// 12 bytes; both addresses are relative to the field that holds them, so the table needs
// no relocation and can be sorted in place.
struct exception_table_entry {
	int insn;
	int fixup;
	int data;
};
static_assert(sizeof(struct exception_table_entry) == 12);

static inline unsigned long ex_insn_addr(const struct exception_table_entry *x)
{
	return (unsigned long)&x->insn + x->insn;
}

static inline unsigned long ex_fixup_addr(const struct exception_table_entry *x)
{
	return (unsigned long)&x->fixup + x->fixup;
}

__BEGIN_DECLS
extern struct exception_table_entry __start___ex_table[], __stop___ex_table[];
// Set when the image's table was not sorted at build time.
extern int main_extable_sort_needed;

const struct exception_table_entry *search_exception_tables(unsigned long addr);
const struct exception_table_entry *search_kernel_exception_table(unsigned long addr);
void sort_main_extable(void);

int core_kernel_text(unsigned long addr);
int kernel_text_address(unsigned long addr);
int __kernel_text_address(unsigned long addr);
int func_ptr_is_kernel_text(void *ptr);
__END_DECLS
