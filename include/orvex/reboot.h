// Restart, halt and power-off.
#pragma once
#include <orvex/types.h>

__BEGIN_DECLS
void emergency_restart(void);
void machine_emergency_restart(void);
__END_DECLS
