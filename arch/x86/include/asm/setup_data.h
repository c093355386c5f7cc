// Walking the boot loader's setup_data list defensively: the list comes from outside the
// kernel, so every walk is bounded and visits only nodes that lie in RAM.
#pragma once
#include <orvex/types.h>

// More nodes than any loader writes; a longer list is taken to be looped.
constexpr unsigned int SETUP_DATA_MAX_NODES = 256;

// Whether [pa, pa + len) lies in RAM of the firmware's memory map.
bool setup_data_in_ram(u64 pa, u64 len);
// Reports a list cut at SETUP_DATA_MAX_NODES.
void setup_data_too_long(void);
