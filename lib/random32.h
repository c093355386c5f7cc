// The seeding step of the fast generator, for its tests: four drawn words forced into the
// valid ranges, then ten outputs discarded.
#pragma once
#include <orvex/random.h>

void prandom_state_from_words(struct rnd_state *state, const u32 words[4]);
