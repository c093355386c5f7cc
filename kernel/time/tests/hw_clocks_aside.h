// Test fixture: the machine's own clock sources (the TSC, the HPET, ...) set aside for the
// duration of a case, so that the case sees only the tick counters and its fake clocks,
// with time standing still between ticks. They are registered again, with their
// conversion factors unchanged, when the fixture ends.
#pragma once
#include <orvex/clocksource.h>
#include <orvex/string.h>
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
	}
	~hw_clocks_aside()
	{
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
};
