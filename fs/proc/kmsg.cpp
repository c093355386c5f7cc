// /proc/kmsg: the kernel log as a stream; reading consumes what it returns.
#include "internal.h"
#include <orvex/errno.h>
#include <orvex/fcntl.h>
#include <orvex/file.h>
#include <orvex/init.h>
#include <orvex/poll.h>
#include <orvex/eventpoll.h>
#include <orvex/wait.h>

extern "C" {
int do_syslog(int type, char *buf, int len, int source);
extern struct wait_queue_head log_wait;
}

namespace {

// The log's actions and the source a /proc reader is.
constexpr int SYSLOG_ACTION_CLOSE = 0;
constexpr int SYSLOG_ACTION_OPEN = 1;
constexpr int SYSLOG_ACTION_READ = 2;
constexpr int SYSLOG_ACTION_SIZE_UNREAD = 9;
constexpr int SYSLOG_FROM_PROC = 1;

int kmsg_open(struct inode *, struct file *)
{
	return do_syslog(SYSLOG_ACTION_OPEN, nullptr, 0, SYSLOG_FROM_PROC);
}

int kmsg_release(struct inode *, struct file *)
{
	(void)do_syslog(SYSLOG_ACTION_CLOSE, nullptr, 0, SYSLOG_FROM_PROC);
	return 0;
}

ssize_t kmsg_read(struct file *file, char *buf, size_t count, loff_t *)
{
	if ((file->f_flags & O_NONBLOCK) &&
	    !do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC))
		return -EAGAIN;
	return do_syslog(SYSLOG_ACTION_READ, buf, (int)min(count, (size_t)INT_MAX),
			 SYSLOG_FROM_PROC);
}

__poll_t kmsg_poll(struct file *file, poll_table *wait)
{
	poll_wait(file, &log_wait, wait);
	if (do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC))
		return EPOLLIN | EPOLLRDNORM;
	return 0;
}

constexpr struct proc_ops kmsg_proc_ops = [] {
	struct proc_ops o = {};
	o.proc_flags = PROC_ENTRY_PERMANENT;
	o.proc_read = kmsg_read;
	o.proc_poll = kmsg_poll;
	o.proc_open = kmsg_open;
	o.proc_release = kmsg_release;
	o.proc_lseek = generic_file_llseek;
	return o;
}();

} // namespace

extern "C" int proc_kmsg_init(void)
{
	proc_create("kmsg", S_IRUSR, nullptr, &kmsg_proc_ops);
	return 0;
}
fs_initcall(proc_kmsg_init);
