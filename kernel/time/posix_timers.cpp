// Process clocks and timers: the clock table behind the clock system calls, and the timers a
// process creates, names by small ids and arms on a clock. A timer lives in a global hash by
// (process, id), is found without a lock and freed after a grace period; its expiry queues a
// signal allocated at creation, and a periodic timer re-arms when that signal is taken.
#define pr_fmt(fmt) "posix_timers: " fmt
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/hrtimer.h>
#include <orvex/init.h>
#include <orvex/ktime.h>
#include <orvex/pid.h>
#include <orvex/posix_timers.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/restart_block.h>
#include <orvex/sched.h>
#include <orvex/sched/signal.h>
#include <orvex/signal.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/syscalls.h>
#include <orvex/time_user.h>
#include <orvex/uaccess.h>
#include <uapi/posix_timers.h>

static_assert(sizeof(struct sigevent) == 64);
static_assert(__builtin_offsetof(struct sigevent, sigev_signo) == 8);
static_assert(__builtin_offsetof(struct sigevent, sigev_notify) == 12);
static_assert(__builtin_offsetof(struct sigevent, _sigev_un) == 16);
static_assert(sizeof(struct __kernel_itimerspec) == 32);
static_assert(sizeof(struct __kernel_timex) == 208);

namespace {

constexpr unsigned int POSIX_TIMER_HASH_BITS = 9;
constexpr unsigned int POSIX_TIMER_HASH_SIZE = 1u << POSIX_TIMER_HASH_BITS;
constexpr s64 TICK_NSEC_HZ = NSEC_PER_SEC / 250;

struct kmem_cache *posix_timers_cache;
struct hlist_head posix_timers_hashtable[POSIX_TIMER_HASH_SIZE];
DEFINE_SPINLOCK(hash_lock);

typedef __kernel_timer_t timer_t;
typedef __kernel_clockid_t clockid_t;
constexpr int TIMER_RETRY = 1;

// While a timer is created its owner is recorded marked, so that its id stays taken but no
// lookup finds it before it is valid.
inline struct signal_struct *creating(struct signal_struct *sig)
{
	return (struct signal_struct *)((unsigned long)sig | 1UL);
}

unsigned int hash(struct signal_struct *sig, unsigned int nr)
{
	unsigned long p = (unsigned long)sig;
	u32 key = (u32)(p >> 32) ^ (u32)p;
	return (u32)((key ^ nr) * 0x61C88647u) >> (32 - POSIX_TIMER_HASH_BITS);
}

struct k_itimer *posix_timer_by_id(struct hlist_head *head, struct signal_struct *sig,
				   timer_t id)
{
	for (struct hlist_node *n = __atomic_load_n(&head->first, __ATOMIC_ACQUIRE); n;
	     n = __atomic_load_n(&n->next, __ATOMIC_ACQUIRE)) {
		struct k_itimer *timer = container_of(n, struct k_itimer, t_hash);
		// Only a valid timer (it_signal set) of this process can match.
		if (READ_ONCE(timer->it_signal) == sig && timer->it_id == id)
			return timer;
	}
	return nullptr;
}

int posix_timer_add(struct k_itimer *timer)
{
	struct signal_struct *sig = get_current()->signal;

	for (unsigned long cnt = 0; cnt <= 0x7fffffffUL; cnt++) {
		spin_lock(&hash_lock);
		int id = (int)sig->next_posix_timer_id;
		// Ids wrap from the largest int back to 0.
		sig->next_posix_timer_id = (u32)(id + 1) & 0x7fffffffu;
		struct hlist_head *head = &posix_timers_hashtable[hash(sig, (unsigned int)id)];
		bool taken = false;
		for (struct hlist_node *n = head->first; n; n = n->next) {
			struct k_itimer *t = container_of(n, struct k_itimer, t_hash);
			// A timer still being created holds its id too.
			if (t->it_id == id && (t->it_signal == sig || t->it_signal == creating(sig)))
				taken = true;
		}
		if (!taken) {
			timer->it_id = id;
			hlist_add_head_rcu(&timer->t_hash, head);
			spin_unlock(&hash_lock);
			return id;
		}
		spin_unlock(&hash_lock);
		cond_resched();
	}
	return -EAGAIN;
}

void k_itimer_rcu_free(struct rcu_head *head)
{
	struct k_itimer *tmr = container_of(head, struct k_itimer, rcu);
	kmem_cache_free(posix_timers_cache, tmr);
}

void posix_timer_unhash_and_free(struct k_itimer *tmr)
{
	spin_lock(&hash_lock);
	if (tmr->t_hash.pprev)
		hlist_del_init_rcu(&tmr->t_hash);
	spin_unlock(&hash_lock);
	put_pid(tmr->it_pid);
	if (tmr->sigq)
		sigqueue_free(tmr->sigq);
	call_rcu(&tmr->rcu, k_itimer_rcu_free);
}

struct k_itimer *alloc_posix_timer(void)
{
	struct k_itimer *tmr =
		(struct k_itimer *)kmem_cache_zalloc(posix_timers_cache, GFP_KERNEL);
	if (!tmr)
		return nullptr;
	tmr->sigq = sigqueue_alloc();
	if (!tmr->sigq) {
		kmem_cache_free(posix_timers_cache, tmr);
		return nullptr;
	}
	clear_siginfo(&tmr->sigq->info);
	return tmr;
}

// The clocks of this file.

int posix_get_hrtimer_res(const int, struct timespec64 *tp)
{
	tp->tv_sec = 0;
	tp->tv_nsec = hrtimer_resolution;
	return 0;
}

int posix_get_coarse_res(const int, struct timespec64 *tp)
{
	*tp = ns_to_timespec64(TICK_NSEC_HZ);
	return 0;
}

int posix_clock_realtime_set(const int, const struct timespec64 *tp)
{
	return do_sys_settimeofday64(tp, nullptr);
}

int posix_get_realtime_timespec(const int, struct timespec64 *tp)
{
	ktime_get_real_ts64(tp);
	return 0;
}

ktime_t posix_get_realtime_ktime(const int) { return ktime_get_with_offset(TK_OFFS_REAL); }

int posix_get_monotonic_timespec(const int, struct timespec64 *tp)
{
	// The initial time namespace adds no offset.
	ktime_get_ts64(tp);
	return 0;
}

ktime_t posix_get_monotonic_ktime(const int) { return ktime_get(); }

int posix_get_monotonic_raw(const int, struct timespec64 *tp)
{
	ktime_get_raw_ts64(tp);
	return 0;
}

int posix_get_realtime_coarse(const int, struct timespec64 *tp)
{
	ktime_get_coarse_real_ts64(tp);
	return 0;
}

int posix_get_monotonic_coarse(const int, struct timespec64 *tp)
{
	ktime_get_coarse_ts64(tp);
	return 0;
}

int posix_get_boottime_timespec(const int, struct timespec64 *tp)
{
	*tp = ns_to_timespec64(ktime_get_with_offset(TK_OFFS_BOOT));
	return 0;
}

ktime_t posix_get_boottime_ktime(const int) { return ktime_get_with_offset(TK_OFFS_BOOT); }

int posix_get_tai_timespec(const int, struct timespec64 *tp)
{
	*tp = ns_to_timespec64(ktime_get_with_offset(TK_OFFS_TAI));
	return 0;
}

ktime_t posix_get_tai_ktime(const int) { return ktime_get_with_offset(TK_OFFS_TAI); }

int common_nsleep(const int which_clock, int flags, const struct timespec64 *rqtp)
{
	ktime_t texp = timespec64_to_ktime(*rqtp);
	return (int)hrtimer_nanosleep(texp, flags & TIMER_ABSTIME ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL,
				      which_clock);
}

// Outside the initial time namespace an absolute request is first moved to host time.
int common_nsleep_timens(const int which_clock, int flags, const struct timespec64 *rqtp)
{
	return common_nsleep(which_clock, flags, rqtp);
}

int common_timer_create(struct k_itimer *new_timer)
{
	hrtimer_init(&new_timer->it.real.timer, new_timer->it_clock, HRTIMER_MODE_ABS);
	return 0;
}

void common_hrtimer_rearm(struct k_itimer *timr)
{
	struct hrtimer *timer = &timr->it.real.timer;
	timr->it_overrun +=
		(s64)hrtimer_forward(timer, timer->base->get_time(), timr->it_interval);
	hrtimer_start_expires(timer, HRTIMER_MODE_ABS);
}

s64 common_hrtimer_forward(struct k_itimer *timr, ktime_t now)
{
	return (s64)hrtimer_forward(&timr->it.real.timer, now, timr->it_interval);
}

ktime_t common_hrtimer_remaining(struct k_itimer *timr, ktime_t now)
{
	return hrtimer_get_expires(&timr->it.real.timer) - now;
}

int common_hrtimer_try_to_cancel(struct k_itimer *timr)
{
	return hrtimer_try_to_cancel(&timr->it.real.timer);
}

void common_timer_wait_running(struct k_itimer *) { cpu_relax(); }

enum hrtimer_restart posix_timer_fn(struct hrtimer *timer);

void common_hrtimer_arm(struct k_itimer *timr, ktime_t expires, bool absolute, bool sigev_none);

// A clock whose timers run on high-resolution timers.
constexpr struct k_clock hrtimer_clock(int (*getres)(const int, struct timespec64 *),
				       int (*set)(const int, const struct timespec64 *),
				       int (*get)(const int, struct timespec64 *),
				       ktime_t (*get_ktime)(const int),
				       int (*nsleep)(const int, int, const struct timespec64 *))
{
	return {
		.clock_getres = getres,
		.clock_set = set,
		.clock_get_timespec = get,
		.clock_get_ktime = get_ktime,
		// Adjusting the real-time clock comes with the clock-discipline calls.
		.clock_adj = nullptr,
		.timer_create = common_timer_create,
		.nsleep = nsleep,
		.timer_set = common_timer_set,
		.timer_del = common_timer_del,
		.timer_get = common_timer_get,
		.timer_rearm = common_hrtimer_rearm,
		.timer_forward = common_hrtimer_forward,
		.timer_remaining = common_hrtimer_remaining,
		.timer_try_to_cancel = common_hrtimer_try_to_cancel,
		.timer_arm = common_hrtimer_arm,
		.timer_wait_running = common_timer_wait_running,
	};
}

constexpr struct k_clock clock_realtime =
	hrtimer_clock(posix_get_hrtimer_res, posix_clock_realtime_set, posix_get_realtime_timespec,
		      posix_get_realtime_ktime, common_nsleep);
constexpr struct k_clock clock_monotonic =
	hrtimer_clock(posix_get_hrtimer_res, nullptr, posix_get_monotonic_timespec,
		      posix_get_monotonic_ktime, common_nsleep_timens);
constexpr struct k_clock clock_boottime =
	hrtimer_clock(posix_get_hrtimer_res, nullptr, posix_get_boottime_timespec,
		      posix_get_boottime_ktime, common_nsleep_timens);
constexpr struct k_clock clock_tai =
	hrtimer_clock(posix_get_hrtimer_res, nullptr, posix_get_tai_timespec, posix_get_tai_ktime,
		      common_nsleep);

// Clocks that are read only.
constexpr struct k_clock clock_monotonic_raw = {
	.clock_getres = posix_get_hrtimer_res,
	.clock_get_timespec = posix_get_monotonic_raw,
};

constexpr struct k_clock clock_realtime_coarse = {
	.clock_getres = posix_get_coarse_res,
	.clock_get_timespec = posix_get_realtime_coarse,
};

constexpr struct k_clock clock_monotonic_coarse = {
	.clock_getres = posix_get_coarse_res,
	.clock_get_timespec = posix_get_monotonic_coarse,
};

const struct k_clock *const posix_clocks[] = {
	&clock_realtime,	 // 0
	&clock_monotonic,	 // 1
	&clock_process,		 // 2
	&clock_thread,		 // 3
	&clock_monotonic_raw,	 // 4
	&clock_realtime_coarse, // 5
	&clock_monotonic_coarse, // 6
	&clock_boottime,	 // 7
	&alarm_clock,		 // 8
	&alarm_clock,		 // 9
	nullptr,		 // 10
	&clock_tai,		 // 11
};
constexpr int NR_POSIX_CLOCKS = sizeof(posix_clocks) / sizeof(posix_clocks[0]);

// The index, or 0 when out of range, computed without a branch a mispredicted bound check
// could run ahead of.
inline unsigned long clamp_index(unsigned long index, unsigned long size)
{
	unsigned long mask;
	asm volatile("cmp %1, %2; sbb %0, %0" : "=r"(mask) : "g"(size), "r"(index) : "cc");
	return index & mask;
}

const struct k_clock *clockid_to_kclock(const int id)
{
	if (id < 0)
		return (id & CPUCLOCK_CLOCK_MASK) == CLOCKFD ? &clock_posix_dynamic : &clock_posix_cpu;
	if (id >= NR_POSIX_CLOCKS)
		return nullptr;
	return posix_clocks[clamp_index((unsigned long)id, NR_POSIX_CLOCKS)];
}

// Returns the timer locked, or null.
struct k_itimer *__lock_timer(timer_t timer_id, unsigned long *flags) __no_lock_analysis
{
	struct signal_struct *sig = get_current()->signal;

	if (timer_id < 0)
		return nullptr;
	rcu_read_lock();
	struct k_itimer *timr = posix_timer_by_id(&posix_timers_hashtable[hash(sig, (unsigned int)timer_id)],
						  sig, timer_id);
	if (timr) {
		spin_lock_irqsave(&timr->it_lock, *flags);
		// Deleted meanwhile: the owner was cleared under the lock.
		if (timr->it_signal == sig) {
			rcu_read_unlock();
			return timr;
		}
		spin_unlock_irqrestore(&timr->it_lock, *flags);
	}
	rcu_read_unlock();
	return nullptr;
}

inline void unlock_timer(struct k_itimer *timr, unsigned long flags) __no_lock_analysis
{
	spin_unlock_irqrestore(&timr->it_lock, flags);
}

// Drops the lock, lets a running callback finish and looks the timer up again.
struct k_itimer *timer_wait_running(struct k_itimer *timer, unsigned long *flags)
	__no_lock_analysis
{
	const struct k_clock *kc = READ_ONCE(timer->kclock);
	timer_t timer_id = READ_ONCE(timer->it_id);

	rcu_read_lock();
	unlock_timer(timer, *flags);
	if (!WARN_ON_ONCE(!kc->timer_wait_running))
		kc->timer_wait_running(timer);
	rcu_read_unlock();
	return __lock_timer(timer_id, flags);
}

void posix_timer_set_common(struct k_itimer *timer, struct itimerspec64 *new_setting)
{
	if (new_setting->it_value.tv_sec || new_setting->it_value.tv_nsec)
		timer->it_interval = timespec64_to_ktime(new_setting->it_interval);
	else
		timer->it_interval = 0;
	// A signal queued under the old setting no longer matches and so does not re-arm.
	timer->it_requeue_pending = (timer->it_requeue_pending + 2) & ~REQUEUE_PENDING;
	timer->it_overrun_last = 0;
	timer->it_overrun = -1;
}

int do_timer_create(clockid_t which_clock, struct sigevent *event, user_ptr<timer_t> created_timer_id)
{
	const struct k_clock *kc = clockid_to_kclock(which_clock);
	if (!kc)
		return -EINVAL;
	if (!kc->timer_create)
		return -EOPNOTSUPP;

	struct k_itimer *new_timer = alloc_posix_timer();
	if (unlikely(!new_timer))
		return -EAGAIN;
	spin_lock_init(&new_timer->it_lock);
	new_timer->it_signal = creating(get_current()->signal);
	int new_timer_id = posix_timer_add(new_timer);
	if (new_timer_id < 0) {
		sigqueue_free(new_timer->sigq);
		kmem_cache_free(posix_timers_cache, new_timer);
		return new_timer_id;
	}

	new_timer->it_id = new_timer_id;
	new_timer->it_clock = which_clock;
	new_timer->kclock = kc;
	new_timer->it_overrun = -1;

	int error = -EINVAL;
	struct pid *target = nullptr;
	if (event) {
		rcu_read_lock();
		switch (event->sigev_notify) {
		case SIGEV_NONE:
			target = get_task_pid(get_current(), PIDTYPE_TGID);
			break;
		case SIGEV_SIGNAL:
		case SIGEV_THREAD:
			if (event->sigev_signo >= 1 && event->sigev_signo <= _NSIG)
				target = get_task_pid(get_current(), PIDTYPE_TGID);
			break;
		case SIGEV_THREAD_ID: {
			struct pid *pid = find_vpid(event->_sigev_un._tid);
			struct task_struct *rtn = pid_task(pid, PIDTYPE_PID);
			if (rtn && rtn->signal == get_current()->signal && event->sigev_signo >= 1 &&
			    event->sigev_signo <= _NSIG)
				target = get_pid(pid);
			break;
		}
		default:
			break;
		}
		rcu_read_unlock();
		if (!target)
			goto out;
		new_timer->it_pid = target;
		new_timer->it_sigev_notify = event->sigev_notify;
		new_timer->sigq->info.si_signo = event->sigev_signo;
		new_timer->sigq->info._sifields._timer._sigval = event->sigev_value.sival_ptr;
	} else {
		new_timer->it_pid = get_task_pid(get_current(), PIDTYPE_TGID);
		new_timer->it_sigev_notify = SIGEV_SIGNAL;
		new_timer->sigq->info.si_signo = SIGALRM;
		// The value is the id as an int, the rest zero.
		new_timer->sigq->info._sifields._timer._sigval = (unsigned long)(u32)new_timer->it_id;
	}
	new_timer->sigq->info._sifields._timer._tid = new_timer->it_id;
	new_timer->sigq->info.si_code = SI_TIMER;

	if (copy_to_user(created_timer_id.cast<void>(), &new_timer_id, sizeof(new_timer_id))) {
		error = -EFAULT;
		goto out;
	}
	// From here the id is known to user space but not yet valid.
	error = kc->timer_create(new_timer);
	if (error)
		goto out;

	{
		unsigned long flags;
		spin_lock_irqsave(&new_timer->it_lock, flags);
		spin_lock(&get_current()->sighand->siglock);
		// Valid from here on.
		WRITE_ONCE(new_timer->it_signal, get_current()->signal);
		list_add(&new_timer->list, &get_current()->signal->posix_timers);
		spin_unlock(&get_current()->sighand->siglock);
		spin_unlock_irqrestore(&new_timer->it_lock, flags);
	}
	return 0;
out:
	posix_timer_unhash_and_free(new_timer);
	return error;
}

int do_timer_gettime(timer_t timer_id, struct itimerspec64 *setting)
{
	unsigned long flags;
	struct k_itimer *timr = __lock_timer(timer_id, &flags);
	if (!timr)
		return -EINVAL;
	memset(setting, 0, sizeof(*setting));
	const struct k_clock *kc = timr->kclock;
	int ret = 0;
	if (WARN_ON_ONCE(!kc || !kc->timer_get))
		ret = -EINVAL;
	else
		kc->timer_get(timr, setting);
	unlock_timer(timr, flags);
	return ret;
}

int do_timer_settime(timer_t timer_id, int tmr_flags, struct itimerspec64 *new_spec64,
		     struct itimerspec64 *old_spec64)
{
	if (!timespec64_valid(&new_spec64->it_interval) || !timespec64_valid(&new_spec64->it_value))
		return -EINVAL;
	if (old_spec64)
		memset(old_spec64, 0, sizeof(*old_spec64));

	unsigned long flags;
	struct k_itimer *timr = __lock_timer(timer_id, &flags);
	int error;
	for (;;) {
		if (!timr)
			return -EINVAL;
		if (old_spec64)
			old_spec64->it_interval = ns_to_timespec64(timr->it_interval);
		const struct k_clock *kc = timr->kclock;
		if (WARN_ON_ONCE(!kc || !kc->timer_set))
			error = -EINVAL;
		else
			error = kc->timer_set(timr, tmr_flags, new_spec64, old_spec64);
		if (error != TIMER_RETRY)
			break;
		// The old value already read stands.
		old_spec64 = nullptr;
		timr = timer_wait_running(timr, &flags);
	}
	unlock_timer(timr, flags);
	return error;
}

} // namespace

extern "C" {

int common_timer_set(struct k_itimer *timr, int flags, struct itimerspec64 *new_setting,
		     struct itimerspec64 *old_setting)
{
	const struct k_clock *kc = timr->kclock;

	if (old_setting)
		common_timer_get(timr, old_setting);
	// A running callback must not re-arm the timer.
	timr->it_interval = 0;
	if (kc->timer_try_to_cancel(timr) < 0)
		return TIMER_RETRY;
	timr->it_active = 0;
	posix_timer_set_common(timr, new_setting);
	// A zero value leaves the timer disarmed. A no-signal timer is never active, so its
	// reading goes by the stored expiry alone: a disarmed one must not keep the old one.
	if (!new_setting->it_value.tv_sec && !new_setting->it_value.tv_nsec) {
		if (timr->it_sigev_notify == SIGEV_NONE && kc->timer_arm == common_hrtimer_arm)
			hrtimer_set_expires(&timr->it.real.timer, 0);
		return 0;
	}
	ktime_t expires = timespec64_to_ktime(new_setting->it_value);
	// In the initial time namespace an absolute value is host time already.
	bool sigev_none = timr->it_sigev_notify == SIGEV_NONE;
	kc->timer_arm(timr, expires, flags & TIMER_ABSTIME, sigev_none);
	if (!sigev_none)
		timr->it_active = 1;
	return 0;
}

int common_timer_del(struct k_itimer *timer)
{
	const struct k_clock *kc = timer->kclock;
	timer->it_interval = 0;
	if (kc->timer_try_to_cancel(timer) < 0)
		return TIMER_RETRY;
	timer->it_active = 0;
	return 0;
}

void common_timer_get(struct k_itimer *timr, struct itimerspec64 *cur_setting)
{
	const struct k_clock *kc = timr->kclock;
	bool sig_none = timr->it_sigev_notify == SIGEV_NONE;
	ktime_t iv = timr->it_interval;

	if (iv) {
		cur_setting->it_interval = ns_to_timespec64(iv);
	} else if (!timr->it_active && !sig_none) {
		// A disarmed or expired one-shot timer reads all zero.
		return;
	}
	ktime_t now = kc->clock_get_ktime(timr->it_clock);
	// A periodic timer whose signal waits, or that signals nothing, counts the periods
	// that went by as overruns.
	if (iv && ((timr->it_requeue_pending & REQUEUE_PENDING) || sig_none))
		timr->it_overrun += kc->timer_forward(timr, now);
	ktime_t remaining = kc->timer_remaining(timr, now);
	if (remaining <= 0) {
		// Due but its signal not yet sent: it never reads as disarmed.
		if (!sig_none)
			cur_setting->it_value.tv_nsec = 1;
	} else {
		cur_setting->it_value = ns_to_timespec64(remaining);
	}
}

bool posix_timer_queue_signal(struct k_itimer *timr)
{
	int si_private = 0;

	timr->it_active = 0;
	if (timr->it_interval) {
		timr->it_requeue_pending++;
		si_private = (int)timr->it_requeue_pending;
	}
	timr->sigq->info._sifields._timer._sys_private = si_private;
	enum pid_type type = (timr->it_sigev_notify & SIGEV_THREAD_ID) ? PIDTYPE_PID : PIDTYPE_TGID;
	int ret = send_sigqueue(timr->sigq, timr->it_pid, type);
	// Above 0: the target ignores the signal and nothing was queued.
	return ret > 0;
}

void posixtimer_rearm(struct kernel_siginfo *info)
{
	unsigned long flags;
	struct k_itimer *timr = __lock_timer(info->_sifields._timer._tid, &flags);
	if (!timr)
		return;
	if (timr->it_interval && timr->it_requeue_pending == (unsigned int)info->_sifields._timer._sys_private) {
		timr->kclock->timer_rearm(timr);
		timr->it_active = 1;
		timr->it_overrun_last = timr->it_overrun;
		timr->it_overrun = -1;
		++timr->it_requeue_pending;
		s64 total = timr->it_overrun_last + info->_sifields._timer._overrun;
		info->_sifields._timer._overrun = total > 0x7fffffff ? 0x7fffffff : (int)total;
	}
	unlock_timer(timr, flags);
}

int do_clock_adjtime(const int which_clock, struct __kernel_timex *ktx)
{
	const struct k_clock *kc = clockid_to_kclock(which_clock);
	if (!kc)
		return -EINVAL;
	if (!kc->clock_adj)
		return -EOPNOTSUPP;
	return kc->clock_adj(which_clock, ktx);
}

void exit_itimers(struct task_struct *tsk) __no_lock_analysis
{
	struct list_head timers;

	if (list_empty(&tsk->signal->posix_timers))
		return;
	spin_lock_irq(&tsk->sighand->siglock);
	list_replace_init(&tsk->signal->posix_timers, &timers);
	spin_unlock_irq(&tsk->sighand->siglock);

	while (!list_empty(&timers)) {
		struct k_itimer *tmr = list_first_entry(&timers, struct k_itimer, list);
		unsigned long flags;
		spin_lock_irqsave(&tmr->it_lock, flags);
		const struct k_clock *kc = tmr->kclock;
		if (kc->timer_del && kc->timer_del(tmr) == TIMER_RETRY) {
			// Nobody else can reach the timer; the lookup gives the same one back.
			WRITE_ONCE(tmr->it_signal, tsk->signal);
			struct k_itimer *again = timer_wait_running(tmr, &flags);
			if (WARN_ON_ONCE(again != tmr)) {
				if (again)
					unlock_timer(again, flags);
				continue;
			}
		}
		list_del(&tmr->list);
		WRITE_ONCE(tmr->it_signal, nullptr);
		spin_unlock_irqrestore(&tmr->it_lock, flags);
		posix_timer_unhash_and_free(tmr);
	}
}

SYSCALL_DEFINE3(timer_create, clockid_t, which_clock, struct sigevent *, timer_event,
		timer_t *, created_timer_id)
{
	if (timer_event) {
		struct sigevent event;
		if (copy_from_user(&event, user_ptr<const void>((unsigned long)timer_event),
				   sizeof(event)))
			return -EFAULT;
		return do_timer_create(which_clock, &event,
				       user_ptr<timer_t>((unsigned long)created_timer_id));
	}
	return do_timer_create(which_clock, nullptr, user_ptr<timer_t>((unsigned long)created_timer_id));
}

SYSCALL_DEFINE4(timer_settime, timer_t, timer_id, int, flags,
		const struct __kernel_itimerspec *, new_setting, struct __kernel_itimerspec *,
		old_setting)
{
	struct itimerspec64 new_value, old_value;
	struct itimerspec64 *rtn = old_setting ? &old_value : nullptr;

	if (!new_setting)
		return -EINVAL;
	if (get_itimerspec64(&new_value, user_ptr<const struct __kernel_itimerspec>((unsigned long)new_setting)))
		return -EFAULT;
	int error = do_timer_settime(timer_id, flags, &new_value, rtn);
	if (!error && old_setting &&
	    put_itimerspec64(&old_value, user_ptr<struct __kernel_itimerspec>((unsigned long)old_setting)))
		error = -EFAULT;
	return error;
}

SYSCALL_DEFINE2(timer_gettime, timer_t, timer_id, struct __kernel_itimerspec *, setting)
{
	struct itimerspec64 cur_setting;
	int ret = do_timer_gettime(timer_id, &cur_setting);
	if (!ret && put_itimerspec64(&cur_setting, user_ptr<struct __kernel_itimerspec>((unsigned long)setting)))
		ret = -EFAULT;
	return ret;
}

SYSCALL_DEFINE1(timer_getoverrun, timer_t, timer_id)
{
	unsigned long flags;
	struct k_itimer *timr = __lock_timer(timer_id, &flags);
	if (!timr)
		return -EINVAL;
	s64 overrun = timr->it_overrun_last;
	unlock_timer(timr, flags);
	return overrun > 0x7fffffff ? 0x7fffffff : (int)overrun;
}

SYSCALL_DEFINE1(timer_delete, timer_t, timer_id)
{
	unsigned long flags;
	struct k_itimer *timer = __lock_timer(timer_id, &flags);
	for (;;) {
		if (!timer)
			return -EINVAL;
		const struct k_clock *kc = timer->kclock;
		int ret = 0;
		if (WARN_ON_ONCE(!kc || !kc->timer_del))
			ret = 0;
		else
			ret = kc->timer_del(timer);
		if (ret != TIMER_RETRY)
			break;
		timer = timer_wait_running(timer, &flags);
	}
	spin_lock(&get_current()->sighand->siglock);
	list_del(&timer->list);
	spin_unlock(&get_current()->sighand->siglock);
	// Lookups that raced with the deletion see it gone once they hold the lock.
	WRITE_ONCE(timer->it_signal, nullptr);
	unlock_timer(timer, flags);
	posix_timer_unhash_and_free(timer);
	return 0;
}

SYSCALL_DEFINE2(clock_settime, clockid_t, which_clock, const struct __kernel_timespec *, tp)
{
	const struct k_clock *kc = clockid_to_kclock(which_clock);
	struct timespec64 new_tp;

	if (!kc || !kc->clock_set)
		return -EINVAL;
	if (get_timespec64(&new_tp, user_ptr<const struct __kernel_timespec>((unsigned long)tp)))
		return -EFAULT;
	return kc->clock_set(which_clock, &new_tp);
}

SYSCALL_DEFINE2(clock_gettime, clockid_t, which_clock, struct __kernel_timespec *, tp)
{
	const struct k_clock *kc = clockid_to_kclock(which_clock);
	struct timespec64 kernel_tp;

	if (!kc)
		return -EINVAL;
	int error = kc->clock_get_timespec(which_clock, &kernel_tp);
	if (!error && put_timespec64(&kernel_tp, user_ptr<struct __kernel_timespec>((unsigned long)tp)))
		error = -EFAULT;
	return error;
}

SYSCALL_DEFINE2(clock_adjtime, clockid_t, which_clock, struct __kernel_timex *, utx)
{
	struct __kernel_timex ktx;

	if (copy_from_user(&ktx, user_ptr<const void>((unsigned long)utx), sizeof(ktx)))
		return -EFAULT;
	int err = do_clock_adjtime(which_clock, &ktx);
	if (err >= 0 && copy_to_user(user_ptr<void>((unsigned long)utx), &ktx, sizeof(ktx)))
		return -EFAULT;
	return err;
}

SYSCALL_DEFINE2(clock_getres, clockid_t, which_clock, struct __kernel_timespec *, tp)
{
	const struct k_clock *kc = clockid_to_kclock(which_clock);
	struct timespec64 rtn_tp;

	if (!kc)
		return -EINVAL;
	int error = kc->clock_getres(which_clock, &rtn_tp);
	if (!error && tp &&
	    put_timespec64(&rtn_tp, user_ptr<struct __kernel_timespec>((unsigned long)tp)))
		error = -EFAULT;
	return error;
}

SYSCALL_DEFINE4(clock_nanosleep, clockid_t, which_clock, int, flags,
		const struct __kernel_timespec *, rqtp, struct __kernel_timespec *, rmtp)
{
	const struct k_clock *kc = clockid_to_kclock(which_clock);
	struct timespec64 t;

	if (!kc)
		return -EINVAL;
	if (!kc->nsleep)
		return -EOPNOTSUPP;
	if (get_timespec64(&t, user_ptr<const struct __kernel_timespec>((unsigned long)rqtp)))
		return -EFAULT;
	if (!timespec64_valid(&t))
		return -EINVAL;
	// An absolute sleep reports no remainder.
	if (flags & TIMER_ABSTIME)
		rmtp = nullptr;
	struct restart_block *restart = &get_current()->restart_block;
	restart->fn = do_no_restart_syscall;
	restart->nanosleep.type = rmtp ? TT_NATIVE : TT_NONE;
	restart->nanosleep.rmtp = (void *)rmtp;
	return kc->nsleep(which_clock, flags, &t);
}

} // extern "C"

namespace {

void common_hrtimer_arm(struct k_itimer *timr, ktime_t expires, bool absolute, bool sigev_none)
{
	struct hrtimer *timer = &timr->it.real.timer;

	// A relative real-time timer runs on the monotonic clock; it_clock stays, so a later
	// absolute setting goes back to the real-time clock.
	if (timr->it_clock == CLOCK_REALTIME)
		timr->kclock = absolute ? &clock_realtime : &clock_monotonic;
	hrtimer_init(&timr->it.real.timer, timr->it_clock, absolute ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL);
	timr->it.real.timer.function = posix_timer_fn;
	if (!absolute)
		expires = ktime_add_safe(expires, timer->base->get_time());
	hrtimer_set_expires(timer, expires);
	// A timer that signals nothing only keeps its expiry for timer_gettime.
	if (!sigev_none)
		hrtimer_start_expires(timer, HRTIMER_MODE_ABS);
}

enum hrtimer_restart posix_timer_fn(struct hrtimer *timer)
{
	struct k_itimer *timr = container_of(timer, struct k_itimer, it.real.timer);
	enum hrtimer_restart ret = HRTIMER_NORESTART;
	unsigned long flags;

	spin_lock_irqsave(&timr->it_lock, flags);
	if (posix_timer_queue_signal(timr) && timr->it_interval) {
		// Nobody takes an ignored signal to re-arm the timer, so it re-arms itself, at
		// most once a tick.
		ktime_t now = timer->base->get_time();
		if (timr->it_interval < TICK_NSEC_HZ)
			now = ktime_add_safe(now, TICK_NSEC_HZ);
		timr->it_overrun += (s64)hrtimer_forward(timer, now, timr->it_interval);
		ret = HRTIMER_RESTART;
		++timr->it_requeue_pending;
		timr->it_active = 1;
	}
	spin_unlock_irqrestore(&timr->it_lock, flags);
	return ret;
}

} // namespace

extern "C" int __init init_posix_timers(void)
{
	posix_timers_cache = kmem_cache_create("posix_timers_cache", sizeof(struct k_itimer), 0,
					       SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	return 0;
}
device_initcall(init_posix_timers);
