// What the process-creation files share among themselves.
#pragma once
#include <orvex/types.h>

struct kmem_cache;
struct signal_struct;

// A pid descriptor that names one thread rather than its group.
constexpr unsigned int PIDFD_SINGLE_THREAD = 0x80;
// The alternate signal stack is off.
constexpr unsigned int SS_DISABLE = 2;
constexpr int SIGSTOP = 19;

__BEGIN_DECLS
extern struct kmem_cache *sighand_cachep;
extern struct kmem_cache *signal_cachep;
// A user namespace may be created without CAP_SYS_ADMIN (sysctl unprivileged_userns_clone).
extern int unprivileged_userns_clone;
void sighand_ctor(void *data);
// Drops a reference on the group record; frees it at 0.
void put_signal_struct(struct signal_struct *sig);
__END_DECLS
