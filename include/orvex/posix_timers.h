// Process clocks and timers: the per-clock operations table, the timer record a process
// names by a small id, the process interval timers, and the calls other code makes into them.
#pragma once
#include <orvex/hrtimer.h>
#include <orvex/list.h>
#include <orvex/rcupdate.h>
#include <orvex/spinlock.h>

struct k_itimer;
struct kernel_siginfo;
struct pid;
struct sigqueue;
struct signal_struct;
struct task_struct;
struct __kernel_timex;

// One clock's operations; an empty slot means the operation is not supported.
struct k_clock {
	int (*clock_getres)(const int which_clock, struct timespec64 *tp);
	int (*clock_set)(const int which_clock, const struct timespec64 *tp);
	// As seen by the caller (time-namespace offsets applied).
	int (*clock_get_timespec)(const int which_clock, struct timespec64 *tp);
	// In host view, for timers.
	ktime_t (*clock_get_ktime)(const int which_clock);
	int (*clock_adj)(const int which_clock, struct __kernel_timex *tx);
	int (*timer_create)(struct k_itimer *timer);
	int (*nsleep)(const int which_clock, int flags, const struct timespec64 *tp);
	// 1 (retry) while the expiry callback runs.
	int (*timer_set)(struct k_itimer *timr, int flags, struct itimerspec64 *new_setting,
			 struct itimerspec64 *old_setting);
	int (*timer_del)(struct k_itimer *timr);
	void (*timer_get)(struct k_itimer *timr, struct itimerspec64 *cur_setting);
	void (*timer_rearm)(struct k_itimer *timr);
	s64 (*timer_forward)(struct k_itimer *timr, ktime_t now);
	ktime_t (*timer_remaining)(struct k_itimer *timr, ktime_t now);
	// Negative while the callback runs.
	int (*timer_try_to_cancel)(struct k_itimer *timr);
	void (*timer_arm)(struct k_itimer *timr, ktime_t expires, bool absolute, bool sigev_none);
	void (*timer_wait_running)(struct k_itimer *timr);
};

// One process timer.
struct k_itimer {
	struct list_head list; // in the owner's posix_timers
	struct hlist_node t_hash; // in the id hash
	spinlock_t it_lock;
	const struct k_clock *kclock;
	s32 it_clock;
	s32 it_id;
	int it_active;
	s64 it_overrun; // -1: nothing counted
	s64 it_overrun_last;
	unsigned int it_requeue_pending; // bit 0: a periodic signal waits to re-arm
	int it_sigev_notify;
	ktime_t it_interval;
	struct signal_struct *it_signal;
	struct pid *it_pid;
	struct sigqueue *sigq;
	union {
		struct {
			struct hrtimer timer;
		} real;
	} it;
	struct rcu_head rcu;
};

constexpr unsigned int REQUEUE_PENDING = 1;

// sigev_notify kinds.
constexpr int SIGEV_SIGNAL = 0;
constexpr int SIGEV_NONE = 1;
constexpr int SIGEV_THREAD = 2;
constexpr int SIGEV_THREAD_ID = 4;

constexpr int TIMER_ABSTIME = 0x01;
constexpr int MAX_CLOCKS = 16;
constexpr int CPUCLOCK_CLOCK_MASK = 3;
constexpr int CLOCKFD = 3;

enum {
	ITIMER_REAL = 0,
	ITIMER_VIRTUAL = 1,
	ITIMER_PROF = 2,
};

__BEGIN_DECLS
// The clock tables of other owners.
extern const struct k_clock clock_posix_cpu;
extern const struct k_clock clock_posix_dynamic;
extern const struct k_clock clock_process;
extern const struct k_clock clock_thread;
extern const struct k_clock alarm_clock;

int do_clock_adjtime(const int which_clock, struct __kernel_timex *ktx);
// True when the signal was not queued because the target ignores it.
bool posix_timer_queue_signal(struct k_itimer *timr);
void posixtimer_rearm(struct kernel_siginfo *info);
void exit_itimers(struct task_struct *tsk);
int common_timer_set(struct k_itimer *timr, int flags, struct itimerspec64 *new_setting,
		     struct itimerspec64 *old_setting);
int common_timer_del(struct k_itimer *timer);
void common_timer_get(struct k_itimer *timr, struct itimerspec64 *cur_setting);

// Interval timers.
int do_getitimer(int which, struct itimerspec64 *value);
int do_setitimer(int which, struct itimerspec64 *value, struct itimerspec64 *ovalue);
void clear_itimer(void);
enum hrtimer_restart it_real_fn(struct hrtimer *timer);
// The CPU interval timers (ITIMER_PROF record 0, ITIMER_VIRTUAL record 1).
int get_cpu_itimer(struct task_struct *tsk, unsigned int clock_id, struct itimerspec64 *value);
int set_cpu_itimer(struct task_struct *tsk, unsigned int clock_id,
		   const struct itimerspec64 *value, struct itimerspec64 *ovalue);
__END_DECLS
