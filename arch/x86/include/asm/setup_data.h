// Walking the boot loader's setup_data list defensively: the list comes from outside the
// kernel, so every walk is bounded and visits only nodes that lie in RAM.
#pragma once
#include <orvex/types.h>

struct setup_indirect;

// More nodes than any loader writes; a longer list is taken to be looped.
constexpr unsigned int SETUP_DATA_MAX_NODES = 256;

// Whether [pa, pa + len) lies in RAM of the firmware's memory map.
bool setup_data_in_ram(u64 pa, u64 len);
// Reports a list cut at SETUP_DATA_MAX_NODES.
void setup_data_too_long(void);

// One node of the list as a walk hands it over: header fields read, all of it in RAM.
struct setup_data_node {
	u64 pa;       // physical address of the 16-byte header
	u32 type;
	u32 node_len; // header and payload
};

// Walks the loader's list: at most SETUP_DATA_MAX_NODES nodes, each handed to visit only when
// it lies wholly in RAM and its size fits 32 bits. A node that fails that prints
// "<tag>: failed to memremap setup_data entry" and ends the walk, as does visit returning
// false.
void setup_data_walk(const char *tag, bool (*visit)(const struct setup_data_node *node, void *arg),
		     void *arg);
// What an indirect node's payload names, read through a mapping of the whole node; false
// (after "<tag>: failed to memremap indirect setup_data") when the node is too short for it
// or cannot be mapped.
bool setup_data_read_indirect(const char *tag, const struct setup_data_node *node,
			      struct setup_indirect *out);
