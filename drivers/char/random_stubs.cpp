// Stubs standing in until the random-number generator is built: nothing is seeded or mixed.
#include <orvex/types.h>

extern "C" {

void random_init_early(const char *) {}
void random_init(const char *) {}
void add_device_randomness(const void *, size_t) {}
// Nothing is seeded: the answer is fixed.
u16 get_random_u16(void) { return 0; }

} // extern "C"
