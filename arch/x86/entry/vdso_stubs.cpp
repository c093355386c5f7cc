// Stub standing in until the vDSO is built: a new program gets no vDSO pages, so its address
// space records none and its auxiliary vector has no vDSO entry.
#include <orvex/binfmts.h>

extern "C" int arch_setup_additional_pages(struct orvex_binprm *, int) { return 0; }
