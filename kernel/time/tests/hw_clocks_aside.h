// Test fixtures for cases that need time to stand still.
//
// tick_held: this processor's tick device stopped for the duration of a case, and the
// spare clock-event devices taken off the list of replacements, so that no tick (and no
// tick-driven work: softirqs on interrupt exit, irq_work, timers) runs behind the case's
// back. The tick restarts when the fixture ends.
//
// hw_clocks_aside: the tick held, and the machine's own clock sources (the TSC, the HPET,
// ...) set aside as well, so that the case sees only the tick counters and its fake clocks.
// They are registered again, with their conversion factors unchanged, when the fixture ends.
// Meanwhile this processor's tick device counts as periodic, so that clock-source selection
// may fall back to sources a one-shot tick could not use.
#pragma once
#include <orvex/clockchips.h>
#include <orvex/clocksource.h>
#include <orvex/list.h>
#include <orvex/panic.h>
#include <orvex/string.h>
#include <asm/irqflags.h>
#include <asm/tsc.h>
#include "kernel/time/tick_internal.h"
#include "kernel/sched/affinity.h"

class tick_held
{
      public:
	tick_held()
	{
		// The case stays on this processor: balancing could otherwise move it to one whose
		// tick still runs, and the tick restarted at the end would be that one's.
		pinned_ = !irqs_disabled();
		if (pinned_) {
			cpumask_copy(&saved_mask_, &get_current()->cpus_mask);
			set_cpus_allowed_ptr(get_current(), cpumask_of(raw_smp_processor_id()));
		}
		unsigned long flags;
		local_irq_save(flags);
		tick_ = tick_get_device(smp_processor_id())->evtdev;
		if (tick_) {
			state_ = clockevent_get_state(tick_);
			// Kept aside: a resume or a device change while the tick counts as
			// periodic installs the periodic handler over the high-resolution one.
			handler_ = tick_->event_handler;
			clockevents_shutdown(tick_);
		}
		INIT_LIST_HEAD(&spare_);
		struct clock_event_device *dev, *tmp;
		list_for_each_entry_safe(dev, tmp, &clockevent_devices, list)
			if (clockevent_state_detached(dev))
				list_move_tail(&dev->list, &spare_);
		// A tick already raised is taken here, before the case starts.
		local_irq_restore(flags);
	}
	~tick_held()
	{
		unsigned long flags;
		local_irq_save(flags);
		while (!list_empty(&spare_))
			list_move_tail(spare_.next, &clockevent_devices);
		if (tick_ && state_ == CLOCK_EVT_STATE_PERIODIC)
			tick_setup_periodic(tick_, 0);
		else if (tick_ && state_ != CLOCK_EVT_STATE_SHUTDOWN &&
			 state_ != CLOCK_EVT_STATE_DETACHED)
			tick_setup_oneshot(tick_, handler_, ktime_get());
		local_irq_restore(flags);
		if (pinned_)
			set_cpus_allowed_ptr(get_current(), &saved_mask_);
	}
	tick_held(const tick_held &) = delete;
	tick_held &operator=(const tick_held &) = delete;

      private:
	struct clock_event_device *tick_ = nullptr;
	enum clock_event_state state_ = CLOCK_EVT_STATE_DETACHED;
	void (*handler_)(struct clock_event_device *) = nullptr;
	struct list_head spare_;
	struct cpumask saved_mask_;
	bool pinned_ = false;
};

class hw_clocks_aside
{
      public:
	hw_clocks_aside()
	{
		cpu_ = smp_processor_id();
		td_ = tick_get_device(cpu_);
		mode_ = td_->mode;
		td_->mode = TICKDEV_MODE_PERIODIC;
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
		td_->mode = mode_;
	}
	hw_clocks_aside(const hw_clocks_aside &) = delete;
	hw_clocks_aside &operator=(const hw_clocks_aside &) = delete;

	// The tick device's own mode back for a stretch of the case: suspend and resume treat
	// the device by its mode, and a one-shot device must not be set up as periodic.
	void own_tick_mode(bool on) { td_->mode = on ? mode_ : TICKDEV_MODE_PERIODIC; }
	// The processor whose tick and tick device the fixture holds.
	unsigned int cpu() const { return cpu_; }

      private:
	static constexpr int MAX = 8;
	static bool tick_counter(const struct clocksource *cs)
	{
		return !strcmp(cs->name, "refined-jiffies") || !strcmp(cs->name, "jiffies");
	}
	// The TSC's refinement registers and unregisters clock sources from a work item about
	// a second into the boot: it has ended before the tick is held and the sources are set
	// aside (constructed first).
	struct refinement_done {
		refinement_done() { tsc_refine_flush(); }
	} refined_;
	tick_held held_;
	unsigned int cpu_;
	struct tick_device *td_;
	enum tick_device_mode mode_;
	struct clocksource *aside_[MAX];
	int n_ = 0;
};
