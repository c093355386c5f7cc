// Default platform operations; platform detection replaces them slot by slot.
#include <asm/x86_init.h>

struct x86_platform_ops x86_platform = {};
