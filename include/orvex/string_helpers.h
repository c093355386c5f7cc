// String helpers for sizes, escaping, matching and trimming.
#pragma once
#include <orvex/types.h>

__BEGIN_DECLS
char *skip_spaces(const char *str);
__END_DECLS
