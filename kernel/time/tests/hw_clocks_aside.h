// Test fixture: the machine's own clocks (the TSC, the HPET, ...) and its tick set aside for
// the duration of a case, so that the case sees only the tick counters and its fake clocks,
// with time standing still between ticks. The processor's tick device is stopped and the
// spare clock-event devices are taken off the list of replacements; the clock sources are
// registered again, with their conversion factors unchanged, and the tick restarts when the
// fixture ends.
#pragma once
#include <orvex/clockchips.h>
#include <orvex/clocksource.h>
#include <orvex/list.h>
#include <orvex/panic.h>
#include <orvex/string.h>
#include <asm/irqflags.h>
#include "kernel/time/tick_internal.h"

class hw_clocks_aside
{
      public:
	hw_clocks_aside()
	{
		while (curr_clocksource && n_ < MAX && !tick_counter(curr_clocksource)) {
			struct clocksource *cs = curr_clocksource;
			if (clocksource_unregister(cs))
				break;
			aside_[n_++] = cs;
		}
		unsigned long flags;
		local_irq_save(flags);
		struct tick_device *td = tick_get_device(smp_processor_id());
		tick_ = td->evtdev;
		if (tick_) {
			state_ = clockevent_get_state(tick_);
			clockevents_shutdown(tick_);
		}
		INIT_LIST_HEAD(&spare_);
		struct clock_event_device *dev, *tmp;
		list_for_each_entry_safe(dev, tmp, &clockevent_devices, list)
			if (clockevent_state_detached(dev))
				list_move_tail(&dev->list, &spare_);
		local_irq_restore(flags);
	}
	~hw_clocks_aside()
	{
		unsigned long flags;
		local_irq_save(flags);
		while (!list_empty(&spare_))
			list_move_tail(spare_.next, &clockevent_devices);
		if (tick_ && state_ == CLOCK_EVT_STATE_PERIODIC)
			tick_setup_periodic(tick_, 0);
		else if (tick_ && state_ != CLOCK_EVT_STATE_SHUTDOWN)
			tick_setup_oneshot(tick_, tick_->event_handler, ktime_get());
		local_irq_restore(flags);
		while (n_)
			clocksource_register(aside_[--n_]);
	}
	hw_clocks_aside(const hw_clocks_aside &) = delete;
	hw_clocks_aside &operator=(const hw_clocks_aside &) = delete;

      private:
	static constexpr int MAX = 8;
	static bool tick_counter(const struct clocksource *cs)
	{
		return !strcmp(cs->name, "refined-jiffies") || !strcmp(cs->name, "jiffies");
	}
	struct clocksource *aside_[MAX];
	int n_ = 0;
	struct clock_event_device *tick_ = nullptr;
	enum clock_event_state state_ = CLOCK_EVT_STATE_DETACHED;
	struct list_head spare_;
};
