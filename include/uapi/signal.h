// The user layouts of the signal calls and of waiting for children: the action record, the
// alternate-stack record, the 128-byte signal information and the usage record.
#pragma once
#include <orvex/types.h>

// The action as rt_sigaction reads and writes it.
struct user_sigaction {
	unsigned long sa_handler;
	unsigned long sa_flags;
	unsigned long sa_restorer;
	u64 sa_mask;
};
static_assert(sizeof(struct user_sigaction) == 32);

// stack_t of sigaltstack.
struct user_stack {
	unsigned long ss_sp;
	int ss_flags;
	int __pad;
	unsigned long ss_size;
};
static_assert(sizeof(struct user_stack) == 24);
static_assert(__builtin_offsetof(struct user_stack, ss_size) == 16);

constexpr unsigned int SIGINFO_USER_SIZE = 128;

struct user_timeval {
	long tv_sec;
	long tv_usec;
};

struct user_timespec {
	long tv_sec;
	long tv_nsec;
};

struct rusage {
	struct user_timeval ru_utime;
	struct user_timeval ru_stime;
	long ru_maxrss, ru_ixrss, ru_idrss, ru_isrss, ru_minflt, ru_majflt, ru_nswap, ru_inblock,
		ru_oublock, ru_msgsnd, ru_msgrcv, ru_nsignals, ru_nvcsw, ru_nivcsw;
};
static_assert(sizeof(struct rusage) == 144);

// Options of wait4 and waitid.
constexpr int WNOHANG = 0x1;
constexpr int WUNTRACED = 0x2;
constexpr int WSTOPPED = WUNTRACED;
constexpr int WEXITED = 0x4;
constexpr int WCONTINUED = 0x8;
constexpr int WNOWAIT = 0x1000000;
constexpr int __WNOTHREAD = 0x20000000;
constexpr int __WALL = 0x40000000;
constexpr int __WCLONE = (int)0x80000000;

// waitid's idtype.
constexpr int P_ALL = 0;
constexpr int P_PID = 1;
constexpr int P_PGID = 2;
constexpr int P_PIDFD = 3;
