// Fatal errors.
#pragma once
#include <orvex/types.h>

__BEGIN_DECLS
[[noreturn]] void panic(const char *fmt, ...) __printf(1, 2) __cold;
extern int panic_timeout;
__END_DECLS
