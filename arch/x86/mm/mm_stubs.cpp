// Stubs standing in until x86 memory management is built: temporary mappings, the direct
// map, the memory model, text poking and the final page protections. Each does nothing; no
// memory beyond the early mappings is mapped yet.
#include <orvex/types.h>

extern "C" {

void kernel_randomize_memory(void) {}
void early_alloc_pgt_buf(void) {}
void cleanup_highmap(void) {}
void mem_encrypt_setup_arch(void) {}
void init_mem_mapping(void) {}
void initmem_init(void) {}
void paging_init(void) {}
void poking_init(void) {}
void free_initmem(void) {}
void mark_rodata_ro(void) {}
void pti_finalize(void) {}

// Until the direct map is built, the early page-fault path maps any RAM below max_pfn on
// demand: all of it counts as mapped.
extern unsigned long max_pfn;
unsigned long get_max_mapped(void) { return max_pfn << 12; }

} // extern "C"
