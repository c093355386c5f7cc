// The per-task system-call restart record: the function a restarted call runs and the
// arguments it saved when a signal interrupted it.
#pragma once
#include <orvex/errno.h>
#include <orvex/types.h>

enum timespec_type {
	TT_NONE = 0,   // no remaining time to write
	TT_NATIVE = 1, // the 64-bit time record
	TT_COMPAT = 2, // the 32-bit time record
};

struct restart_block {
	unsigned long arch_data;
	long (*fn)(struct restart_block *);
	union {
		struct {
			unsigned long uaddr; // user address of the futex word
			u32 val;
			u32 flags;
			u32 bitset;
			u64 time; // absolute expiry, ns
			unsigned long uaddr2;
		} futex;
		struct {
			int clockid;
			enum timespec_type type;
			unsigned long rmtp; // user address for the remaining time
			u64 expires;	    // absolute hard expiry, ns
		} nanosleep;
	};
};

__BEGIN_DECLS
// The default restart function: the call cannot be restarted and reports -EINTR.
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
