// Attribute changes of kernel mappings: protection of a range of pages.
#pragma once
#include <orvex/types.h>

__BEGIN_DECLS
int set_memory_ro(unsigned long addr, int numpages);
int set_memory_rw(unsigned long addr, int numpages);
int set_memory_x(unsigned long addr, int numpages);
int set_memory_nx(unsigned long addr, int numpages);
int set_memory_np_noalias(unsigned long addr, int numpages);
// Direct-map pages per page size (PG_LEVEL_4K, _2M, _1G), kept by the builders.
extern unsigned long direct_pages_count[];
void update_page_count(int level, unsigned long pages);
__END_DECLS
