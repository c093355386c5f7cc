// Memory for code the kernel loads or generates at run time, from address windows that
// the architecture chooses per kind of allocation.
#pragma once
#include <orvex/types.h>
#include <asm/pgtable_types.h>

enum execmem_type {
	EXECMEM_DEFAULT,
	EXECMEM_MODULE_TEXT = EXECMEM_DEFAULT,
	EXECMEM_KPROBES,
	EXECMEM_FTRACE,
	EXECMEM_BPF,
	EXECMEM_MODULE_DATA,
	EXECMEM_TYPE_MAX,
};

enum execmem_range_flags {
	EXECMEM_KASAN_SHADOW = 1 << 0,
};

struct execmem_range {
	unsigned long start;
	unsigned long end;
	unsigned long fallback_start;
	unsigned long fallback_end;
	pgprot_t pgprot;
	unsigned int alignment;
	enum execmem_range_flags flags;
};

struct execmem_info {
	struct execmem_range ranges[EXECMEM_TYPE_MAX];
};

__BEGIN_DECLS
extern struct execmem_info *execmem_info;
void execmem_init(void);
void *execmem_alloc(enum execmem_type type, size_t size);
void execmem_free(void *ptr);
struct execmem_info *execmem_arch_setup(void);
// Validates and completes a table and publishes it (start-up, and the tests' own tables).
struct execmem_info *execmem_publish(struct execmem_info *info);
__END_DECLS
