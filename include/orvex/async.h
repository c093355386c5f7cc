// Asynchronous function calls: a start-up step runs in a worker while its caller goes on;
// every call gets an increasing cookie, and a caller can wait until every call scheduled
// before a cookie has finished, in one domain or in all registered ones.
#pragma once
#include <orvex/types.h>
#include <orvex/list.h>

typedef u64 async_cookie_t;
typedef void (*async_func_t)(void *data, async_cookie_t cookie);

struct async_domain {
	struct list_head pending;
	unsigned registered : 1;
};

#define ASYNC_DOMAIN(name) struct async_domain name = { LIST_HEAD_INIT(name.pending), 1 }
#define ASYNC_DOMAIN_EXCLUSIVE(name) struct async_domain name = { LIST_HEAD_INIT(name.pending), 0 }

struct device;

__BEGIN_DECLS
async_cookie_t async_schedule_node_domain(async_func_t func, void *data, int node,
					  struct async_domain *domain);
async_cookie_t async_schedule_node(async_func_t func, void *data, int node);
bool async_schedule_dev_nocall(async_func_t func, struct device *dev);
void async_synchronize_full(void);
void async_synchronize_full_domain(struct async_domain *domain);
void async_synchronize_cookie_domain(async_cookie_t cookie, struct async_domain *domain);
void async_synchronize_cookie(async_cookie_t cookie);
bool current_is_async(void);
void async_init(void);
__END_DECLS

static inline async_cookie_t async_schedule(async_func_t func, void *data)
{
	return async_schedule_node(func, data, -1);
}
static inline async_cookie_t async_schedule_domain(async_func_t func, void *data,
						   struct async_domain *domain)
{
	return async_schedule_node_domain(func, data, -1, domain);
}
