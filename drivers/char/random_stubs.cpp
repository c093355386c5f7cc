// Stubs standing in until the random-number generator is built: nothing is seeded or mixed.
#include <orvex/types.h>

extern "C" {

void random_init_early(const char *) {}
void random_init(const char *) {}
void add_device_randomness(const void *, size_t) {}

// Not random: a stand-in sequence (a counter started from the time-stamp counter, through a
// 64-bit mixer), so that values differ from boot to boot and call to call.
u64 get_random_u64(void)
{
	static u64 state;
	if (!state) {
		u32 lo, hi;
		asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
		state = ((u64)hi << 32 | lo) | 1;
	}
	u64 z = (state += 0x9e3779b97f4a7c15ULL);
	z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
	z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
	return z ^ (z >> 31);
}

} // extern "C"
