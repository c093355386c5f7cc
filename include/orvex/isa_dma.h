// The ISA DMA channels: a registry of which of the eight channels a driver holds, shown in
// /proc/dma. Channel 4 cascades the two controllers and is busy from boot on.
#pragma once
#include <orvex/types.h>

constexpr unsigned int MAX_DMA_CHANNELS = 8;

__BEGIN_DECLS
// 0, -EINVAL for a channel above 7, -EBUSY when it is held.
int request_dma(unsigned int dmanr, const char *device_id);
void free_dma(unsigned int dmanr);
__END_DECLS
