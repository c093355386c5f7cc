// Stubs standing in until x86 memory management is built: temporary mappings, the direct
// map, the memory model, text poking and the final page protections. Each does nothing; no
// memory beyond the early mappings is mapped yet.
#include <orvex/types.h>

extern "C" {

void early_ioremap_init(void) {}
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

// Nothing is in the direct map yet.
unsigned long get_max_mapped(void) { return 0; }

} // extern "C"
