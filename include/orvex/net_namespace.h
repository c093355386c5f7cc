// Network namespaces, as holders of a reference see them.
#pragma once
#include <orvex/compiler.h>

struct net;

__BEGIN_DECLS
extern struct net init_net;
struct net *get_net(struct net *net);
void put_net(struct net *net);
__END_DECLS
