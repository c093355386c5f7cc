// Readiness: the event mask a poll operation returns, the table through which a poller
// registers on the wait queues the operation names, and the engine behind select and poll.
#pragma once
#include <orvex/types.h>
#include <orvex/wait.h>
#include <orvex/ktime.h>

struct file;

typedef unsigned int __poll_t;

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
constexpr unsigned int EVT_FREE = 0x4000;      // the wait-queue head is about to be freed
constexpr unsigned int EVT_BUSY_LOOP = 0x8000; // the poller would busy-poll the socket
// What a file without a poll operation answers: always readable and writable.
constexpr __poll_t DEFAULT_POLLMASK = EVT_IN | EVT_OUT | EVT_RDNORM | EVT_WRNORM;
static_assert(DEFAULT_POLLMASK == 0x145);

typedef struct poll_table_struct {
	void (*_qproc)(struct file *file, wait_queue_head_t *whead, struct poll_table_struct *pt);
	unsigned int _key;
} poll_table;

static inline void poll_wait(struct file *filp, wait_queue_head_t *wait_address, poll_table *p)
{
	if (p && p->_qproc && wait_address)
		p->_qproc(filp, wait_address, p);
}

// Whether the poller only wants the current mask (nothing would be queued).
static inline bool poll_does_not_wait(const poll_table *p) { return p == nullptr || p->_qproc == nullptr; }

// The events the poller is interested in; all of them without a table.
static inline __poll_t poll_requested_events(const poll_table *p) { return p ? p->_key : ~0U; }

static inline void init_poll_funcptr(poll_table *pt,
				     void (*qproc)(struct file *, wait_queue_head_t *, poll_table *))
{
	pt->_qproc = qproc;
	pt->_key = ~0U;
}

// One registration of a select or poll call on one wait queue.
struct poll_table_entry {
	struct file *filp;
	__poll_t key;
	wait_queue_entry_t wait;
	wait_queue_head_t *wait_address;
};

constexpr int N_INLINE_POLL_ENTRIES = 9;

struct poll_table_page;

// The bookkeeping of one select or poll call, on the caller's stack.
struct poll_wqueues {
	poll_table pt;
	struct poll_table_page *table;
	struct task_struct *polling_task;
	int triggered;
	int error;
	int inline_index;
	struct poll_table_entry inline_entries[N_INLINE_POLL_ENTRIES];
};

// The six bitmaps of one select call.
struct fd_set_bits {
	unsigned long *in, *out, *ex;
	unsigned long *res_in, *res_out, *res_ex;
};

// The remaining-time record a select-family call writes back.
enum poll_time_type {
	PT_TIMEVAL = 0,
	PT_OLD_TIMEVAL = 1,
	PT_TIMESPEC = 2,
	PT_OLD_TIMESPEC = 3,
};

struct pollfd {
	int fd;
	short events;
	short revents;
};
static_assert(sizeof(struct pollfd) == 8);

struct restart_block;

__BEGIN_DECLS
// The file's ready mask, registering through pt when it is given; 0x145 without a poll
// operation.
__poll_t vfs_poll(struct file *file, struct poll_table_struct *pt);

void poll_initwait(struct poll_wqueues *pwq);
void poll_freewait(struct poll_wqueues *pwq);
// The timer slack in nanoseconds for a wait that ends at the absolute monotonic deadline.
u64 select_estimate_accuracy(const struct timespec64 *deadline);
// 0, or -EINVAL for a negative or out-of-range time; a zero time stores {0, 0}.
int poll_select_set_timeout(struct timespec64 *to, time64_t sec, s64 nsec);
// The number of ready (descriptor, set) pairs, -EBADF, -ENOMEM, or 0.
int do_select(int n, struct fd_set_bits *fds, struct timespec64 *end_time);
int core_sys_select(int n, void *inp, void *outp, void *exp, struct timespec64 *end_time);
long do_sys_poll(struct pollfd *ufds, unsigned int nfds, struct timespec64 *end_time);
long do_restart_poll(struct restart_block *restart);
long poll_select_finish(struct timespec64 *end_time, void *p, enum poll_time_type pt_type, int ret);
long kern_select(int n, void *inp, void *outp, void *exp, void *tvp);
long do_pselect(int n, void *inp, void *outp, void *exp, void *tsp, void *sigmask,
		size_t sigsetsize, enum poll_time_type type);
__END_DECLS
