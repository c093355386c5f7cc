// Stubs standing in until the broadcast tick is built. No device serves as broadcast
// device, so no processor's tick is delivered by one; a device offered for broadcasting
// is only remembered if it beats the one kept so far, so that the broadcast layer finds
// the best global device once it exists.
#include <orvex/clockchips.h>
#include <orvex/errno.h>
#include "tick_internal.h"

namespace {

struct tick_device tick_broadcast_device;

} // namespace

extern "C" {

void tick_install_broadcast_device(struct clock_event_device *dev, int)
{
	struct clock_event_device *cur = tick_broadcast_device.evtdev;

	// Neither dummy, per-CPU nor stopping in deep idle, and better than the current one.
	if (dev->features & (CE_FEAT_DUMMY | CE_FEAT_PERCPU | CE_FEAT_C3STOP))
		return;
	if (cur && dev->rating <= cur->rating)
		return;
	tick_broadcast_device.evtdev = dev;
}

int tick_device_uses_broadcast(struct clock_event_device *, int) { return 0; }

int tick_is_broadcast_device(struct clock_event_device *dev)
{
	return dev && dev == tick_broadcast_device.evtdev;
}
struct tick_device *tick_get_broadcast_device(void) { return &tick_broadcast_device; }
int tick_broadcast_update_freq(struct clock_event_device *, u32) { return -ENODEV; }
void tick_set_periodic_handler(struct clock_event_device *dev, int)
{
	dev->event_handler = tick_handle_periodic;
}
int tick_broadcast_oneshot_active(void) { return 0; }
bool tick_broadcast_oneshot_available(void) { return false; }
void tick_broadcast_switch_to_oneshot(void) {}
int __tick_broadcast_oneshot_control(int) { return 0; }
void tick_broadcast_offline(unsigned int) {}
void tick_broadcast_init(void) {}
void tick_suspend_broadcast(void) {}
void tick_resume_broadcast(void) {}
bool tick_resume_check_broadcast(void) { return false; }
// No clock-event device: the tick cannot be switched to broadcast mode.
void tick_broadcast_control(int) {}
// No processor waits for a broadcast wake-up.
int tick_check_broadcast_expired(void) { return 0; }

} // extern "C"
