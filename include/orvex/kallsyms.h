// The kernel's built-in symbol table: addresses to names (for traces and "%pS") and back.
#pragma once
#include <orvex/types.h>

// The longest symbol name kept, with its terminating zero.
constexpr size_t KSYM_NAME_LEN = 512;
// Room for one formatted symbol (name, offset, size and module): 665 characters and a zero.
constexpr size_t KSYM_SYMBOL_LEN = 666;

__BEGIN_DECLS

unsigned long kallsyms_lookup_name(const char *name);
int kallsyms_lookup_names(const char *name, unsigned int *start, unsigned int *end);
int kallsyms_on_each_symbol(int (*fn)(void *data, const char *name, unsigned long addr),
			    void *data);
int kallsyms_on_each_match_symbol(int (*fn)(void *data, unsigned long addr), const char *name,
				  void *data);
int kallsyms_lookup_size_offset(unsigned long addr, unsigned long *symbolsize,
				unsigned long *offset);
const char *kallsyms_lookup(unsigned long addr, unsigned long *symbolsize, unsigned long *offset,
			    const char **modname, char *namebuf);
int lookup_symbol_name(unsigned long addr, char *symname);
unsigned long kallsyms_sym_address(int idx);

int sprint_symbol(char *buffer, unsigned long address);
int sprint_symbol_build_id(char *buffer, unsigned long address);
int sprint_symbol_no_offset(char *buffer, unsigned long address);
int sprint_backtrace(char *buffer, unsigned long address);
int sprint_backtrace_build_id(char *buffer, unsigned long address);

// The generated tables.
extern const unsigned int kallsyms_num_syms;
extern const int kallsyms_offsets[];
extern const u64 kallsyms_relative_base;
extern const u8 kallsyms_names[];
extern const unsigned int kallsyms_markers[];
extern const char kallsyms_token_table[];
extern const u16 kallsyms_token_index[];
extern const u8 kallsyms_seqs_of_names[];

__END_DECLS
