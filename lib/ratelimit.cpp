// Rate limiting of repeated events. The state is only ever try-locked with interrupts off,
// so the check runs in any context and never waits: a state that is busy elsewhere refuses
// the event (the holder's own event is the one that proceeds).
#include <orvex/ratelimit.h>
#include <orvex/jiffies.h>
#include <orvex/printk.h>
#include <orvex/spinlock.h>

extern "C" int ___ratelimit(struct ratelimit_state *rs, const char *func)
{
	// The limits may be retuned at any time: read each once.
	int interval = READ_ONCE(rs->interval);
	int burst = READ_ONCE(rs->burst);
	unsigned long flags;
	int ret;

	if (!interval)
		return 1;
	if (!raw_spin_trylock_irqsave(&rs->lock, flags))
		return 0;

	unsigned long now = jiffies;
	if (!rs->begin)
		rs->begin = now;

	if (time_after(now, rs->begin + (unsigned long)interval)) {
		if (rs->missed && !(rs->flags & RATELIMIT_MSG_ON_RELEASE)) {
			printk_deferred(KERN_WARNING "%s: %d callbacks suppressed\n", func,
					rs->missed);
			rs->missed = 0;
		}
		rs->begin = now;
		rs->printed = 0;
	}

	if (burst && rs->printed < burst) {
		rs->printed++;
		ret = 1;
	} else {
		rs->missed++;
		ret = 0;
	}
	raw_spin_unlock_irqrestore(&rs->lock, flags);
	return ret;
}
