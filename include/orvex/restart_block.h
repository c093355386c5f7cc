// What an interrupted system call leaves for restart_syscall: the function that resumes it
// and the arguments it needs. A call that returns -ERESTART_RESTARTBLOCK fills it in first.
#pragma once
#include <orvex/errno.h>
#include <orvex/types.h>

// Which remaining-time record a restarted sleep writes.
enum timespec_type {
	TT_NONE = 0,   // no remaining time to write
	TT_NATIVE = 1, // the 64-bit time record
	TT_COMPAT = 2, // the 32-bit time record
};

struct restart_block {
	unsigned long arch_data; // bit 0x2: the call was made through the 32-bit entry
	long (*fn)(struct restart_block *);
	union {
		struct {
			u32 *uaddr;
			u32 val;
			u32 flags;
			u32 bitset;
			u64 time;
			u32 *uaddr2;
		} futex;
		struct {
			int clockid;
			int type;
			void *rmtp;
			u64 expires;
		} nanosleep;
		struct {
			void *ufds;
			int nfds;
			int has_timeout;
			unsigned long tv_sec;
			unsigned long tv_nsec;
		} poll;
	};
};

__BEGIN_DECLS
// The default restart function: the restarted call ends with -EINTR.
long do_no_restart_syscall(struct restart_block *parm);
__END_DECLS

// Records the restart function together with the architecture's restart data.
static inline long set_restart_fn(struct restart_block *restart,
				  long (*fn)(struct restart_block *))
{
	restart->arch_data = 0;
	restart->fn = fn;
	return -ERESTART_RESTARTBLOCK;
}
