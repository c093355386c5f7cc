// Waiting for a time to pass.
#pragma once
#include <orvex/types.h>

__BEGIN_DECLS
// Sleeps at least that many milliseconds.
void msleep(unsigned int msecs);
__END_DECLS
