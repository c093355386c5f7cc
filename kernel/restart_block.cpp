// The default restart function of an interrupted system call.
#include <orvex/errno.h>
#include <orvex/restart_block.h>

extern "C" long do_no_restart_syscall(struct restart_block *) { return -EINTR; }
