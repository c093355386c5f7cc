// Stubs standing in until the MP-table reader is built: no MP table is found.
#include <orvex/types.h>

extern "C" {

void mpparse_find_mptable(void) {}
void e820__memblock_alloc_reserved_mpc_new(void) {}
void mpparse_parse_early_smp_config(void) {}
void mpparse_parse_smp_config(void) {}

} // extern "C"
