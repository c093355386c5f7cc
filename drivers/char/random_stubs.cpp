// Stubs standing in until the random-number generator is built: nothing is seeded or mixed.
#include <orvex/types.h>

extern "C" {

void random_init_early(const char *) {}
void random_init(const char *) {}
void add_device_randomness(const void *, size_t) {}
// Nothing is seeded: the answer is fixed.
u16 get_random_u16(void) { return 0; }
// A value below ceil from the time-stamp counter, mixed: enough to draw distinct slots.
u32 get_random_u32_below(u32 ceil)
{
	u32 lo, hi;
	asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
	u64 v = ((u64)hi << 32 | lo) * 0x9e3779b97f4a7c15ULL;
	return (u32)(((v >> 32) * ceil) >> 32);
}

} // extern "C"
