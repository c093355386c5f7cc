// The clone flags of process creation and unshare: a 64-bit word whose values are the
// system-call interface.
#pragma once

#define CLONE_EXIT_SIGNAL_MASK 0xffULL // legacy calls: the signal sent to the parent at exit
#define CLONE_NEW_TIME 0x80ULL	       // new time namespace (clone3 and unshare only)
#define CLONE_SHARE_VM 0x100ULL
#define CLONE_SHARE_FS 0x200ULL
#define CLONE_SHARE_FILES 0x400ULL
#define CLONE_SHARE_SIGHAND 0x800ULL
#define CLONE_WANT_PIDFD 0x1000ULL
#define CLONE_TRACE 0x2000ULL
#define CLONE_VFORK_WAIT 0x4000ULL
#define CLONE_SIBLING 0x8000ULL
#define CLONE_SAME_GROUP 0x10000ULL
#define CLONE_NEW_MOUNT 0x20000ULL
#define CLONE_SHARE_SEMUNDO 0x40000ULL
#define CLONE_SET_TLS 0x80000ULL
#define CLONE_STORE_PARENT_TID 0x100000ULL
#define CLONE_CLEAR_CHILD_TID 0x200000ULL
#define CLONE_LEGACY_DETACHED 0x400000ULL
#define CLONE_NO_TRACE 0x800000ULL
#define CLONE_STORE_CHILD_TID 0x1000000ULL
#define CLONE_NEW_CGROUP 0x2000000ULL
#define CLONE_NEW_UTS 0x4000000ULL
#define CLONE_NEW_IPC 0x8000000ULL
#define CLONE_NEW_USER 0x10000000ULL
#define CLONE_NEW_PID 0x20000000ULL
#define CLONE_NEW_NET 0x40000000ULL
#define CLONE_SHARE_IO 0x80000000ULL
#define CLONE_RESET_SIGHAND 0x100000000ULL
#define CLONE_TARGET_CGROUP 0x200000000ULL

#define SIGCHLD 17

// The clone3 argument record: every field unsigned 64-bit. The first version ends after
// tls (64 bytes), the second after set_tid_size (80), the third after cgroup (88).
struct clone_args {
	unsigned long long flags;
	unsigned long long pidfd;      // user address of an int for the pid descriptor
	unsigned long long child_tid;  // user address of an int in the child
	unsigned long long parent_tid; // user address of an int in the caller
	unsigned long long exit_signal;
	unsigned long long stack;      // lowest address of the child's stack
	unsigned long long stack_size;
	unsigned long long tls;
	unsigned long long set_tid;    // user address of an array of pid numbers
	unsigned long long set_tid_size;
	unsigned long long cgroup;     // a descriptor of a control-group directory
};
static_assert(sizeof(struct clone_args) == 88);
static_assert(__builtin_offsetof(struct clone_args, tls) == 56);
static_assert(__builtin_offsetof(struct clone_args, set_tid) == 64);
static_assert(__builtin_offsetof(struct clone_args, cgroup) == 80);

#define CLONE_ARGS_SIZE_VER0 64
#define CLONE_ARGS_SIZE_VER1 80
#define CLONE_ARGS_SIZE_VER2 88
