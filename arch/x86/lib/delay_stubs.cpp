// Stand-in busy-wait delay until the delay routines and their calibration are built. The
// time-stamp counter is measured once against 10 ms of the PIT's channel 2 (its output shows
// in bit 5 of port 0x61); without a usable result the delay falls back to writes to port
// 0x80, about a microsecond each on PC hardware.
#include <orvex/types.h>
#include <asm/io.h>

namespace {

constexpr unsigned int PIT_TICK_RATE = 1193182;
constexpr unsigned long CALIBRATE_POLLS = 100000000;

u64 tsc_per_ms;
bool calibrated;

u64 rdtsc(void)
{
	u32 lo, hi;
	asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
	return ((u64)hi << 32) | lo;
}

u64 calibrate_tsc_per_ms(void)
{
	constexpr unsigned int latch = PIT_TICK_RATE / 100; // 10 ms
	u8 port61 = inb(0x61);
	unsigned long polls = 0;
	u64 t0, t1;

	// Gate of channel 2 on, speaker off; channel 2 in mode 0 counts down once.
	outb((u8)((port61 & ~0x02) | 0x01), 0x61);
	outb(0xb0, 0x43);
	outb(latch & 0xff, 0x42);
	outb((u8)(latch >> 8), 0x42);
	t0 = rdtsc();
	while (!(inb(0x61) & 0x20) && ++polls < CALIBRATE_POLLS)
		;
	t1 = rdtsc();
	outb(port61, 0x61);

	if (polls >= CALIBRATE_POLLS || t1 <= t0)
		return 0;
	return (t1 - t0) / 10;
}

} // namespace

extern "C" void __udelay(unsigned long usecs)
{
	if (!calibrated) {
		tsc_per_ms = calibrate_tsc_per_ms();
		calibrated = true;
	}
	if (!tsc_per_ms) {
		while (usecs--)
			outb(0, 0x80);
		return;
	}
	u64 start = rdtsc();
	u64 ticks = usecs * tsc_per_ms / 1000;
	while (rdtsc() - start < ticks)
		asm volatile("pause" ::: "memory");
}

// The MWAITX-based delay is not built: the busy-wait above stays in use.
extern "C" void use_mwaitx_delay(void) {}
