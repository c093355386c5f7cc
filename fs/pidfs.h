// Process descriptors: the pidfs file of a pid and the requests a pidfd answers.
#pragma once
#include <orvex/types.h>

struct pid;
struct file;

// The namespaces a pidfd opens, one request each; the argument must be 0.
enum {
	PIDFD_GET_CGROUP_NAMESPACE = 0xff01,
	PIDFD_GET_IPC_NAMESPACE = 0xff02,
	PIDFD_GET_MNT_NAMESPACE = 0xff03,
	PIDFD_GET_NET_NAMESPACE = 0xff04,
	PIDFD_GET_PID_NAMESPACE = 0xff05,
	PIDFD_GET_PID_FOR_CHILDREN_NAMESPACE = 0xff06,
	PIDFD_GET_TIME_NAMESPACE = 0xff07,
	PIDFD_GET_TIME_FOR_CHILDREN_NAMESPACE = 0xff08,
	PIDFD_GET_USER_NAMESPACE = 0xff09,
	PIDFD_GET_UTS_NAMESPACE = 0xff0a,
};

extern "C" {
void pidfs_init(void);
// A new file for pid, opened with flags and the caller's credentials.
struct file *pidfs_alloc_file(struct pid *pid, unsigned int flags);
// The pid of a pidfs file; -EBADF for any other file.
struct pid *pidfd_pid(const struct file *file);
}
