// Stub standing in until the block layer is built: no task holds a plug of queued requests,
// so a flush before sleeping has nothing to send.
#include <orvex/types.h>

struct blk_plug;

extern "C" {

void __blk_flush_plug(struct blk_plug *, bool) {}

} // extern "C"
