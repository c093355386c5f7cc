// Readiness: the event mask a poll operation returns and the table through which a poller
// registers on the wait queues the operation names.
#pragma once
#include <orvex/types.h>
#include <orvex/wait.h>

struct file;

constexpr unsigned int EVT_IN = 0x1;
constexpr unsigned int EVT_PRI = 0x2;
constexpr unsigned int EVT_OUT = 0x4;
constexpr unsigned int EVT_ERR = 0x8;
constexpr unsigned int EVT_HUP = 0x10;
constexpr unsigned int EVT_NVAL = 0x20;
constexpr unsigned int EVT_RDNORM = 0x40;
constexpr unsigned int EVT_RDBAND = 0x80;
constexpr unsigned int EVT_WRNORM = 0x100;
constexpr unsigned int EVT_WRBAND = 0x200;
constexpr unsigned int EVT_MSG = 0x400;
constexpr unsigned int EVT_RDHUP = 0x2000;

typedef struct poll_table_struct {
	void (*_qproc)(struct file *file, wait_queue_head_t *whead, struct poll_table_struct *pt);
	unsigned int _key;
} poll_table;

static inline void poll_wait(struct file *filp, wait_queue_head_t *wait_address, poll_table *p)
{
	if (p && p->_qproc && wait_address)
		p->_qproc(filp, wait_address, p);
}
