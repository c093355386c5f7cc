// Stub standing in until the boot randomness source is built: the time-stamp counter, mixed,
// is all the randomness there is.
#include <orvex/types.h>

extern "C" unsigned long kaslr_get_random_long(const char *)
{
	u32 lo, hi;
	asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
	u64 v = ((u64)hi << 32 | lo) * 0x9e3779b97f4a7c15ULL;
	return (unsigned long)(v ^ (v >> 29));
}
