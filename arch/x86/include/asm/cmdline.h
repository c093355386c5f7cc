// The boot command-line search used before the parameter parser runs.
#pragma once
#include <orvex/types.h>

__BEGIN_DECLS
// The 1-based position of the whole word option, 0 when absent, -1 for no command line.
int cmdline_find_option_bool(const char *cmdline, const char *option);
// The full length of the last "option=value" value (at most bufsize - 1 bytes stored, zero
// terminated), -1 when absent or for no command line.
int cmdline_find_option(const char *cmdline, const char *option, char *buffer, int bufsize);
__END_DECLS
