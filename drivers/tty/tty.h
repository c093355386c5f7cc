// What the terminal core's files share among themselves.
#pragma once
#include <orvex/tty.h>
#include <orvex/sched.h>
#include <orvex/wait.h>
#include <orvex/ratelimit.h>

// Rate-limited messages: at most a burst per interval from each call site.
#define tty_ratelimited(fn, f, ...)                                                       \
	do {                                                                              \
		static DEFINE_RATELIMIT_STATE(_rs, DEFAULT_RATELIMIT_INTERVAL,             \
					      DEFAULT_RATELIMIT_BURST);                   \
		if (__ratelimit(&_rs))                                                    \
			fn(f, ##__VA_ARGS__);                                             \
	} while (0)
#define pr_warn_ratelimited(f, ...) tty_ratelimited(pr_warn, f, ##__VA_ARGS__)
#define pr_info_ratelimited(f, ...) tty_ratelimited(pr_info, f, ##__VA_ARGS__)

// Sleeps in state on wq until cond() holds or timeout ticks pass (MAX_SCHEDULE_TIMEOUT: no
// limit): the ticks left (at least 1) when cond() held, 0 on time-out, -ERESTARTSYS when a
// signal ended an interruptible or killable wait.
template <typename Cond>
static inline long tty_wait_event(wait_queue_head_t *wq, unsigned int state, long timeout, Cond cond)
{
	struct wait_queue_entry w;
	long left = timeout;

	if (cond())
		return left ? left : 1;
	init_wait_entry(&w, 0);
	for (;;) {
		long r = prepare_to_wait_event(wq, &w, (int)state);
		if (cond())
			break;
		if (r) {
			left = r;
			break;
		}
		if (!left)
			break;
		left = schedule_timeout(left);
		if (!left) {
			left = cond() ? 1 : 0;
			break;
		}
	}
	finish_wait(wq, &w);
	if (left > 0 && cond())
		return left;
	return left;
}

static inline bool tty_is_pty_master(const struct tty_struct *tty)
{
	return tty->driver->type == TTYDRV_TYPE_PTY && tty->driver->subtype == PTY_SUBTYPE_MASTER;
}

static inline struct tty_struct *tty_pair_get_tty(struct tty_struct *tty)
{
	return tty_is_pty_master(tty) ? tty->link : tty;
}

constexpr long TTY_LDISC_TIMEOUT = 5 * 250; // 5 seconds at the 250 Hz tick

int tty_ldisc_reinit_on_open(struct tty_struct *tty);
long tty_ioctl_send_break(struct tty_struct *tty, unsigned int duration);
void __tty_hangup(struct tty_struct *tty, int exit_session);
extern "C" {
// The class of every terminal device node.
extern const struct class_ tty_class;
// A fresh tty of the driver's line idx, not yet installed.
struct tty_struct *alloc_tty_struct(struct tty_driver *driver, int idx);
// TIOCGPTPEER: the slave of the master opened as a new descriptor (drivers/tty/pty.cpp).
int ptm_open_peer(struct file *master, struct tty_struct *tty, int flags);
}
void release_tty(struct tty_struct *tty, int idx);
void __proc_set_tty(struct tty_struct *tty);
