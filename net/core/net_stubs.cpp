// Stubs standing in until network namespaces are built.
#include <orvex/types.h>
#include <orvex/net_namespace.h>

// There is one network namespace, never freed, so its references need no count.
struct net {
	int unused;
};

extern "C" {

void net_ns_init(void) {}

struct net init_net;
struct net *get_net(struct net *net) { return net; }
void put_net(struct net *) {}

} // extern "C"
