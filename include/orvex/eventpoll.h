// Epoll: the user record, the control and flag bits, and what the rest of the kernel calls.
#pragma once
#include <orvex/types.h>
#include <orvex/poll.h>
#include <orvex/fs.h>

struct file;

constexpr unsigned int EPOLLIN = EVT_IN;
constexpr unsigned int EPOLLPRI = EVT_PRI;
constexpr unsigned int EPOLLOUT = EVT_OUT;
constexpr unsigned int EPOLLERR = EVT_ERR;
constexpr unsigned int EPOLLHUP = EVT_HUP;
constexpr unsigned int EPOLLNVAL = EVT_NVAL;
constexpr unsigned int EPOLLRDNORM = EVT_RDNORM;
constexpr unsigned int EPOLLRDHUP = EVT_RDHUP;
constexpr unsigned int EPOLL_URING_WAKE = 1U << 27; // passed on to the pollers of an epoll file
constexpr unsigned int EPOLLEXCLUSIVE = 1U << 28;
constexpr unsigned int EPOLLWAKEUP = 1U << 29;
constexpr unsigned int EPOLLONESHOT = 1U << 30;
constexpr unsigned int EPOLLET = 1U << 31;

constexpr int EPOLL_CTL_ADD = 1;
constexpr int EPOLL_CTL_DEL = 2;
constexpr int EPOLL_CTL_MOD = 3;
constexpr unsigned int EPOLL_CLOEXEC = 0x80000;

struct epoll_event {
	u32 events;
	u64 data;
} __attribute__((packed));
static_assert(sizeof(struct epoll_event) == 12 && __builtin_offsetof(struct epoll_event, data) == 4);

struct epoll_params {
	u32 busy_poll_usecs;
	u16 busy_poll_budget;
	u8 prefer_busy_poll;
	u8 __pad;
};
static_assert(sizeof(struct epoll_params) == 8);

struct timespec64;

__BEGIN_DECLS
extern unsigned long max_user_watches;
// The last reference of a watched file went: its watches are removed.
void eventpoll_release_file(struct file *file);
int do_epoll_create(int flags);
int do_epoll_ctl(int epfd, int op, int fd, struct epoll_event *epds, bool nonblock);
int do_epoll_wait(int epfd, struct epoll_event *events, int maxevents, struct timespec64 *to);
bool file_is_epoll(const struct file *f);
__END_DECLS

// Called on the final release of every file: only a watched one has work to do.
static inline void eventpoll_release(struct file *file)
{
	if (__builtin_expect(!__atomic_load_n(&file->f_ep, __ATOMIC_ACQUIRE), 1))
		return;
	eventpoll_release_file(file);
}
