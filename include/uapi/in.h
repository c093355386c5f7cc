// IPv4 and IPv6 socket addresses, as user space passes them.
#pragma once
#include <orvex/types.h>

constexpr unsigned short AF_INET = 2;
constexpr unsigned short AF_INET6 = 10;

struct in_addr {
	u32 s_addr; // network byte order
};

struct sockaddr_in {
	unsigned short sin_family;
	u16 sin_port; // network byte order
	struct in_addr sin_addr;
	unsigned char __pad[8];
};
static_assert(sizeof(struct sockaddr_in) == 16);

struct in6_addr {
	u8 s6_addr[16];
};

struct sockaddr_in6 {
	unsigned short sin6_family;
	u16 sin6_port;	   // network byte order
	u32 sin6_flowinfo; // network byte order; the low 28 bits are the flow label
	struct in6_addr sin6_addr;
	u32 sin6_scope_id;
};
static_assert(sizeof(struct sockaddr_in6) == 28);
static_assert(__builtin_offsetof(struct sockaddr_in6, sin6_addr) == 8);
static_assert(__builtin_offsetof(struct sockaddr_in6, sin6_scope_id) == 24);
