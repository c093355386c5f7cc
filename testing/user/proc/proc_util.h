/* What the /proc test programs share: mounting proc, reading a whole file, and running a
 * function in a child as another user. */
#ifndef PROC_UTIL_H
#define PROC_UTIL_H
#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include "../utest.h"

static inline void proc_mount(void)
{
	mkdir("/proc", 0555);
	mount("proc", "/proc", "proc", 0, NULL); /* EBUSY when already there */
}

#endif
