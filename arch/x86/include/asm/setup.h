// Architecture set-up interfaces shared by the start-up code.
#pragma once
#include <orvex/types.h>

__BEGIN_DECLS
void x86_early_init_platform_quirks(void);
void setup_arch(char **cmdline_p);
__END_DECLS
