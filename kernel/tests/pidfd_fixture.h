// Test helper: a pid descriptor installed in the caller's descriptor table.
#pragma once
#include <orvex/err.h>
#include <orvex/fdtable.h>
#include <orvex/file.h>
#include <orvex/pid.h>
#include "fs/pidfs.h"

namespace pidfd_fixture {

// A descriptor of pid opened with flags, or a negative error.
inline int install_pidfd(struct pid *pid, unsigned int flags)
{
	struct file *f = pidfs_alloc_file(pid, flags);
	if (IS_ERR(f))
		return (int)PTR_ERR(f);
	int fd = get_unused_fd_flags(0);
	if (fd < 0) {
		fput(f);
		return fd;
	}
	fd_install((unsigned int)fd, f);
	return fd;
}

} // namespace pidfd_fixture
