// Signal files: what the signal core calls.
#pragma once
#include <orvex/types.h>
#include <orvex/signal.h>

struct sighand_struct;

__BEGIN_DECLS
// Wakes the pollers of a signal-handler structure about to be freed, so that they unhook.
void signalfd_cleanup(struct sighand_struct *sighand);
// A new signal file for fd -1, else the mask of the signal file fd replaced; the descriptor.
int do_signalfd4(int ufd, sigset_t *mask, int flags);
__END_DECLS
