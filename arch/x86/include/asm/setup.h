// Architecture set-up interfaces shared by the start-up code.
#pragma once
#include <orvex/types.h>

__BEGIN_DECLS
void x86_early_init_platform_quirks(void);
void setup_arch(char **cmdline_p);
// Says where the image runs relative to its link address (a panic notifier); 0.
int dump_kernel_offset(void);
__END_DECLS
