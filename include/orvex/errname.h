// Symbolic names of error numbers, for diagnostics ("%pe").
#pragma once
#include <orvex/types.h>

__BEGIN_DECLS
// The name of error number err ("-ENOMEM" for -12, "ENOMEM" for 12), or NULL when the
// number has none.
const char *errname(int err);
__END_DECLS
