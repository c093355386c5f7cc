// Stub standing in until the network stack: there is no uevent netlink socket in any
// namespace, so an event reaches no listener, which is not an error.
#include <orvex/kobject.h>

extern "C" int kobject_uevent_net_broadcast(struct kobject *, struct kobj_uevent_env *, const char *,
					    const char *)
{
	return 0;
}
