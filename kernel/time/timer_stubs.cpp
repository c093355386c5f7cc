// Stand-in tick counter and sleeping until the timers are built. No tick interrupt runs, so
// the counter only moves where the kernel waits for time to pass: msleep busy-waits (nothing
// can sleep yet) about a millisecond per millisecond asked, by port 0x80 writes of roughly a
// microsecond each, and advances the counter by the ticks that span covers.
#include <orvex/delay.h>
#include <orvex/jiffies.h>
#include <asm/io.h>

namespace {

constexpr unsigned int MSEC_PER_SEC = 1000;
constexpr unsigned int MSEC_PER_TICK = MSEC_PER_SEC / HZ;
unsigned int msleep_carry; // milliseconds waited that do not yet make a whole tick

} // namespace

extern "C" {

u64 jiffies_64;
extern volatile unsigned long jiffies __attribute__((alias("jiffies_64")));

unsigned long __msecs_to_jiffies(const unsigned int m)
{
	return ((unsigned long)m + MSEC_PER_TICK - 1) / MSEC_PER_TICK;
}

void msleep(unsigned int msecs)
{
	for (unsigned int ms = 0; ms < msecs; ms++) {
		for (int i = 0; i < 1000; i++)
			outb(0, 0x80);
		if (++msleep_carry == MSEC_PER_TICK) {
			msleep_carry = 0;
			__atomic_fetch_add(&jiffies_64, 1, __ATOMIC_RELAXED);
		}
	}
}

} // extern "C"
