// select, pselect6, poll and ppoll: the poll table that registers a caller on every polled
// file's wait queues, the scan-and-sleep loops of select and poll, the conversion of user
// time-outs into an absolute monotonic deadline with a timer slack, the write-back of the
// remaining time and the restart of an interrupted poll.
#define pr_fmt(fmt) "select: " fmt
#include <orvex/errno.h>
#include <orvex/fdtable.h>
#include <orvex/file.h>
#include <orvex/gfp.h>
#include <orvex/hrtimer.h>
#include <orvex/kernel.h>
#include <orvex/mm.h>
#include <orvex/personality.h>
#include <orvex/poll.h>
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
#include <orvex/vmalloc.h>
#include <asm/thread_info.h>
#include <uapi/time_types.h>

__BEGIN_DECLS
// Network busy polling (the network stack's): whether it is on, and whether a busy loop
// that started at start (microsecond units) has used up its time.
bool net_busy_loop_on(void);
bool busy_loop_timeout(unsigned long start);
unsigned long busy_loop_current_time(void);
__END_DECLS

struct poll_table_page {
	struct poll_table_page *next;
	struct poll_table_entry *entry;
	struct poll_table_entry entries[];
};

namespace {

constexpr unsigned long POLL_PAGE_SIZE = 4096;
constexpr int MAX_SLACK = 100 * NSEC_PER_MSEC;
constexpr __poll_t POLLIN_SET = EVT_RDNORM | EVT_RDBAND | EVT_IN | EVT_HUP | EVT_ERR | EVT_NVAL;
constexpr __poll_t POLLOUT_SET = EVT_WRBAND | EVT_WRNORM | EVT_OUT | EVT_ERR | EVT_NVAL;
constexpr __poll_t POLLEX_SET = EVT_PRI | EVT_NVAL;
static_assert(POLLIN_SET == 0xf9 && POLLOUT_SET == 0x32c && POLLEX_SET == 0x22);
// The bits a pollfd may ask for.
constexpr __poll_t POLL_DEFINED = 0x27e7;

constexpr int FRONTEND_STACK_ALLOC = 256;
constexpr int SELECT_STACK_ALLOC = FRONTEND_STACK_ALLOC;
constexpr int POLL_STACK_ALLOC = FRONTEND_STACK_ALLOC;

inline bool poll_table_page_full(const struct poll_table_page *p)
{
	return (unsigned long)(p->entry + 1) > (unsigned long)p + POLL_PAGE_SIZE;
}
static_assert((POLL_PAGE_SIZE - sizeof(struct poll_table_page)) / sizeof(struct poll_table_entry) == 63);

struct poll_table_entry *poll_get_entry(struct poll_wqueues *p)
{
	struct poll_table_page *table = p->table;

	if (p->inline_index < N_INLINE_POLL_ENTRIES)
		return p->inline_entries + p->inline_index++;
	if (!table || poll_table_page_full(table)) {
		auto *new_table = (struct poll_table_page *)__get_free_page(GFP_KERNEL);
		if (!new_table) {
			p->error = -ENOMEM;
			return nullptr;
		}
		new_table->entry = new_table->entries;
		new_table->next = table;
		p->table = new_table;
		table = new_table;
	}
	return table->entry++;
}

int __pollwake(wait_queue_entry_t *wait, unsigned int mode, int sync, void *key)
{
	auto *pwq = (struct poll_wqueues *)wait->private_;
	wait_queue_entry_t dummy_wait;

	init_waitqueue_entry(&dummy_wait, pwq->polling_task);
	// The store of triggered is seen before the task runs again and tests it.
	__atomic_thread_fence(__ATOMIC_RELEASE);
	WRITE_ONCE(pwq->triggered, 1);
	return default_wake_function(&dummy_wait, mode, sync, key);
}

int pollwake(wait_queue_entry_t *wait, unsigned int mode, int sync, void *key)
{
	struct poll_table_entry *entry = container_of(wait, struct poll_table_entry, wait);

	if (key && !((__poll_t)(unsigned long)key & entry->key))
		return 0;
	return __pollwake(wait, mode, sync, key);
}

void __pollwait(struct file *filp, wait_queue_head_t *wait_address, poll_table *p)
{
	struct poll_wqueues *pwq = container_of(p, struct poll_wqueues, pt);
	struct poll_table_entry *entry = poll_get_entry(pwq);

	if (!entry)
		return;
	entry->filp = get_file(filp);
	entry->wait_address = wait_address;
	entry->key = p->_key;
	init_waitqueue_func_entry(&entry->wait, pollwake);
	entry->wait.private_ = pwq;
	add_wait_queue(wait_address, &entry->wait);
}

void free_poll_entry(struct poll_table_entry *entry)
{
	remove_wait_queue(entry->wait_address, &entry->wait);
	fput(entry->filp);
}

// Sleeps until a registration fired or the absolute expiry passed; 0 once timed out.
int poll_schedule_timeout(struct poll_wqueues *pwq, unsigned int state, ktime_t *expires,
			  unsigned long slack)
{
	int rc = -EINTR;

	set_current_state(state);
	if (!READ_ONCE(pwq->triggered))
		rc = schedule_hrtimeout_range(expires, slack, HRTIMER_MODE_ABS);
	__set_current_state(TASK_RUNNING);
	// Cleared with a full barrier: a wake-up after this point sets it again and is seen
	// by the next pass.
	__atomic_store_n(&pwq->triggered, 0, __ATOMIC_SEQ_CST);
	return rc;
}

inline ktime_t deadline_to_ktime(const struct timespec64 *end_time)
{
	return timespec64_to_ktime(*end_time);
}

int task_nice_value(const struct task_struct *p) { return p->static_prio - 120; }

long __estimate_accuracy(struct timespec64 *tv)
{
	long slack;
	int divfactor = 1000;

	if (tv->tv_sec < 0)
		return 0;
	if (task_nice_value(get_current()) > 0)
		divfactor = divfactor / 5;
	if (tv->tv_sec > MAX_SLACK / (NSEC_PER_SEC / divfactor))
		return MAX_SLACK;
	slack = tv->tv_nsec / divfactor;
	slack += tv->tv_sec * (NSEC_PER_SEC / divfactor);
	if (slack > MAX_SLACK)
		return MAX_SLACK;
	return slack;
}

inline int fds_bytes(unsigned long nr) { return (int)(BITS_TO_LONGS(nr) * sizeof(long)); }

// The highest requested descriptor plus one, or -EBADF for a requested descriptor that
// is not open.
int max_select_fd(unsigned long n, struct fd_set_bits *fds)
{
	const unsigned long *open_fds = files_fdtable(get_current()->files)->open_fds;
	unsigned long words = BITS_TO_LONGS(n);
	int max = 0;

	for (unsigned long w = words; w-- > 0;) {
		unsigned long set = fds->in[w] | fds->out[w] | fds->ex[w];
		// Bits at or above n in the last, partial word are ignored.
		if (w == words - 1 && (n & (BITS_PER_LONG - 1)))
			set &= ~(~0UL << (n & (BITS_PER_LONG - 1)));
		if (!set)
			continue;
		if (set & ~open_fds[w])
			return -EBADF;
		if (!max)
			max = (int)(w * BITS_PER_LONG + BITS_PER_LONG - (unsigned long)__builtin_clzl(set));
	}
	return max;
}

inline void wait_key_set(poll_table *wait, unsigned long in, unsigned long out, unsigned long bit,
			 __poll_t ll_flag)
{
	wait->_key = POLLEX_SET | ll_flag;
	if (in & bit)
		wait->_key |= POLLIN_SET;
	if (out & bit)
		wait->_key |= POLLOUT_SET;
}

// The file's mask for a poll or select pass: the descriptor's file is held for the call.
__poll_t select_poll_one(int fd, poll_table *wait, unsigned long in, unsigned long out,
			 unsigned long bit, __poll_t ll_flag)
{
	struct fd f = fdget((unsigned int)fd);

	if (fd_empty(f))
		return EVT_NVAL;
	wait_key_set(wait, in, out, bit, ll_flag);
	__poll_t mask = vfs_poll(fd_file(f), wait);
	fdput(f);
	return mask;
}

__poll_t do_pollfd(struct pollfd *pollfd, poll_table *pwait, bool *can_busy_poll, __poll_t busy_flag)
{
	int fd = pollfd->fd;
	__poll_t mask, filter;

	if (fd < 0)
		return 0;
	struct fd f = fdget((unsigned int)fd);
	if (fd_empty(f))
		return EVT_NVAL;
	filter = ((__poll_t)(unsigned short)pollfd->events & POLL_DEFINED) | EVT_ERR | EVT_HUP;
	pwait->_key = filter | busy_flag;
	mask = vfs_poll(fd_file(f), pwait);
	if (mask & busy_flag)
		*can_busy_poll = true;
	mask &= filter;
	fdput(f);
	return mask;
}

struct poll_list {
	struct poll_list *next;
	unsigned int len;
	struct pollfd entries[];
};

constexpr unsigned long POLLFD_PER_PAGE = (POLL_PAGE_SIZE - sizeof(struct poll_list)) / sizeof(struct pollfd);
constexpr unsigned long N_STACK_PPS = (POLL_STACK_ALLOC - sizeof(struct poll_list)) / sizeof(struct pollfd);
static_assert(POLLFD_PER_PAGE == 510 && N_STACK_PPS == 30);

int do_poll(struct poll_list *list, struct poll_wqueues *wait, struct timespec64 *end_time)
{
	poll_table *pt = &wait->pt;
	ktime_t expire, *to = nullptr;
	int timed_out = 0, count = 0;
	u64 slack = 0;
	__poll_t busy_flag = net_busy_loop_on() ? EVT_BUSY_LOOP : 0;
	unsigned long busy_start = 0;

	if (end_time && !end_time->tv_sec && !end_time->tv_nsec) {
		pt->_qproc = nullptr;
		timed_out = 1;
	}
	if (end_time && !timed_out)
		slack = select_estimate_accuracy(end_time);

	for (;;) {
		struct poll_list *walk;
		bool can_busy_loop = false;

		for (walk = list; walk != nullptr; walk = walk->next) {
			struct pollfd *pfd = walk->entries, *pfd_end = pfd + walk->len;
			for (; pfd != pfd_end; pfd++) {
				__poll_t mask = do_pollfd(pfd, pt, &can_busy_loop, busy_flag);
				pfd->revents = (short)mask;
				if (mask) {
					count++;
					pt->_qproc = nullptr;
					busy_flag = 0;
					can_busy_loop = false;
				}
			}
		}
		// Every waiter is registered by the first pass.
		pt->_qproc = nullptr;
		if (!count) {
			count = wait->error;
			if (signal_pending(get_current()))
				count = -ERESTARTNOHAND;
		}
		if (count || timed_out)
			break;

		if (can_busy_loop && !need_resched()) {
			if (!busy_start) {
				busy_start = busy_loop_current_time();
				continue;
			}
			if (!busy_loop_timeout(busy_start))
				continue;
		}
		busy_flag = 0;

		if (end_time && !to) {
			expire = deadline_to_ktime(end_time);
			to = &expire;
		}
		if (!poll_schedule_timeout(wait, TASK_INTERRUPTIBLE, to, slack))
			timed_out = 1;
	}
	return count;
}

} // namespace

extern "C" {

__poll_t vfs_poll(struct file *file, struct poll_table_struct *pt)
{
	if (unlikely(!file->f_op->poll))
		return DEFAULT_POLLMASK;
	return file->f_op->poll(file, pt);
}

void poll_initwait(struct poll_wqueues *pwq)
{
	init_poll_funcptr(&pwq->pt, __pollwait);
	pwq->polling_task = get_current();
	pwq->triggered = 0;
	pwq->error = 0;
	pwq->table = nullptr;
	pwq->inline_index = 0;
}

void poll_freewait(struct poll_wqueues *pwq)
{
	struct poll_table_page *p = pwq->table;

	for (int i = 0; i < pwq->inline_index; i++)
		free_poll_entry(pwq->inline_entries + i);
	while (p) {
		struct poll_table_entry *entry = p->entry;
		do {
			entry--;
			free_poll_entry(entry);
		} while (entry > p->entries);
		struct poll_table_page *old = p;
		p = p->next;
		free_page((unsigned long)old);
	}
}

u64 select_estimate_accuracy(const struct timespec64 *deadline)
{
	struct task_struct *cur = get_current();

	if (cur->timer_slack_ns == 0)
		return 0;
	struct timespec64 now;
	ktime_get_ts64(&now);
	struct timespec64 rem;
	set_normalized_timespec64(&rem, deadline->tv_sec - now.tv_sec, deadline->tv_nsec - now.tv_nsec);
	u64 ret = (u64)__estimate_accuracy(&rem);
	if (ret < cur->timer_slack_ns)
		return cur->timer_slack_ns;
	return ret;
}

int poll_select_set_timeout(struct timespec64 *to, time64_t sec, s64 nsec)
{
	struct timespec64 ts = { sec, (long)nsec };

	if (!timespec64_valid(&ts))
		return -EINVAL;
	if (!sec && !nsec) {
		to->tv_sec = 0;
		to->tv_nsec = 0;
	} else {
		ktime_get_ts64(to);
		*to = timespec64_add_safe(*to, ts);
	}
	return 0;
}

long poll_select_finish(struct timespec64 *end_time, void *p, enum poll_time_type pt_type, int ret)
{
	struct task_struct *cur = get_current();
	struct timespec64 rts;

	if (ret != -ERESTARTNOHAND) {
		if (cur->restore_sigmask) {
			cur->restore_sigmask = 0;
			set_current_blocked(&cur->saved_sigmask);
		}
	} else {
		WARN_ON_ONCE(!signal_pending(cur));
	}
	if (!p)
		return ret;
	if (cur->personality & STICKY_TIMEOUTS)
		goto sticky;
	// A zero time-out is never written back.
	if (!end_time->tv_sec && !end_time->tv_nsec)
		return ret;
	ktime_get_ts64(&rts);
	set_normalized_timespec64(&rts, end_time->tv_sec - rts.tv_sec, end_time->tv_nsec - rts.tv_nsec);
	if (rts.tv_sec < 0)
		rts.tv_sec = rts.tv_nsec = 0;

	switch (pt_type) {
	case PT_TIMEVAL: {
		struct {
			s64 tv_sec, tv_usec;
		} rtv = { rts.tv_sec, rts.tv_nsec / 1000 };
		if (!copy_to_user(p, &rtv, sizeof(rtv)))
			return ret;
		break;
	}
	case PT_OLD_TIMEVAL: {
		struct {
			s32 tv_sec, tv_usec;
		} rtv = { (s32)rts.tv_sec, (s32)(rts.tv_nsec / 1000) };
		if (!copy_to_user(p, &rtv, sizeof(rtv)))
			return ret;
		break;
	}
	case PT_TIMESPEC: {
		struct __kernel_timespec kts = { rts.tv_sec, rts.tv_nsec };
		if (!copy_to_user(p, &kts, sizeof(kts)))
			return ret;
		break;
	}
	case PT_OLD_TIMESPEC: {
		struct {
			s32 tv_sec, tv_nsec;
		} ots = { (s32)rts.tv_sec, (s32)rts.tv_nsec };
		if (!copy_to_user(p, &ots, sizeof(ots)))
			return ret;
		break;
	}
	default:
		BUG();
	}
	// The remaining time could not be written: an interrupted call cannot restart.
sticky:
	if (ret == -ERESTARTNOHAND)
		ret = -EINTR;
	return ret;
}

int do_select(int n, struct fd_set_bits *fds, struct timespec64 *end_time)
{
	ktime_t expire, *to = nullptr;
	struct poll_wqueues table;
	poll_table *wait;
	int retval, i, timed_out = 0;
	u64 slack = 0;
	__poll_t busy_flag = net_busy_loop_on() ? EVT_BUSY_LOOP : 0;
	unsigned long busy_start = 0;

	rcu_read_lock();
	retval = max_select_fd((unsigned long)n, fds);
	rcu_read_unlock();
	if (retval < 0)
		return retval;
	n = retval;

	poll_initwait(&table);
	wait = &table.pt;
	if (end_time && !end_time->tv_sec && !end_time->tv_nsec) {
		wait->_qproc = nullptr;
		timed_out = 1;
	}
	if (end_time && !timed_out)
		slack = select_estimate_accuracy(end_time);

	retval = 0;
	for (;;) {
		unsigned long *rinp, *routp, *rexp, *inp, *outp, *exp;
		bool can_busy_loop = false;

		inp = fds->in;
		outp = fds->out;
		exp = fds->ex;
		rinp = fds->res_in;
		routp = fds->res_out;
		rexp = fds->res_ex;

		for (i = 0; i < n; ++rinp, ++routp, ++rexp) {
			unsigned long in, out, ex, all_bits, bit = 1, j;
			unsigned long res_in = 0, res_out = 0, res_ex = 0;
			__poll_t mask;

			in = *inp++;
			out = *outp++;
			ex = *exp++;
			all_bits = in | out | ex;
			if (all_bits == 0) {
				i += (int)BITS_PER_LONG;
				continue;
			}
			for (j = 0; j < BITS_PER_LONG; ++j, ++i, bit <<= 1) {
				if (i >= n)
					break;
				if (!(bit & all_bits))
					continue;
				mask = select_poll_one(i, wait, in, out, bit, busy_flag);
				if ((mask & POLLIN_SET) && (in & bit)) {
					res_in |= bit;
					retval++;
					wait->_qproc = nullptr;
				}
				if ((mask & POLLOUT_SET) && (out & bit)) {
					res_out |= bit;
					retval++;
					wait->_qproc = nullptr;
				}
				if ((mask & POLLEX_SET) && (ex & bit)) {
					res_ex |= bit;
					retval++;
					wait->_qproc = nullptr;
				}
				if (retval) {
					can_busy_loop = false;
					busy_flag = 0;
				} else if (busy_flag & mask) {
					can_busy_loop = true;
				}
			}
			if (res_in)
				*rinp = res_in;
			if (res_out)
				*routp = res_out;
			if (res_ex)
				*rexp = res_ex;
			cond_resched();
		}
		wait->_qproc = nullptr;
		if (retval || timed_out || signal_pending(get_current()))
			break;
		if (table.error) {
			retval = table.error;
			break;
		}
		if (can_busy_loop && !need_resched()) {
			if (!busy_start) {
				busy_start = busy_loop_current_time();
				continue;
			}
			if (!busy_loop_timeout(busy_start))
				continue;
		}
		busy_flag = 0;

		if (end_time && !to) {
			expire = deadline_to_ktime(end_time);
			to = &expire;
		}
		if (!poll_schedule_timeout(&table, TASK_INTERRUPTIBLE, to, slack))
			timed_out = 1;
	}
	poll_freewait(&table);
	return retval;
}

int core_sys_select(int n, void *inp, void *outp, void *exp, struct timespec64 *end_time)
{
	struct fd_set_bits fds;
	void *bits;
	int ret, max_fds;
	size_t size, alloc_size;
	struct fdtable *fdt;
	// Six bitmaps of up to 320 descriptors live on the stack.
	long stack_fds[SELECT_STACK_ALLOC / sizeof(long)];

	ret = -EINVAL;
	if (n < 0)
		goto out_nofds;

	rcu_read_lock();
	fdt = files_fdtable(get_current()->files);
	max_fds = (int)fdt->max_fds;
	rcu_read_unlock();
	if (n > max_fds)
		n = max_fds;

	size = (size_t)fds_bytes((unsigned long)n);
	bits = stack_fds;
	if (size > sizeof(stack_fds) / 6) {
		ret = -ENOMEM;
		if (size > (size_t)(~0UL) / 6)
			goto out_nofds;
		alloc_size = 6 * size;
		bits = kvmalloc(alloc_size, GFP_KERNEL);
		if (!bits)
			goto out_nofds;
	}
	fds.in = (unsigned long *)bits;
	fds.out = (unsigned long *)((char *)bits + size);
	fds.ex = (unsigned long *)((char *)bits + 2 * size);
	fds.res_in = (unsigned long *)((char *)bits + 3 * size);
	fds.res_out = (unsigned long *)((char *)bits + 4 * size);
	fds.res_ex = (unsigned long *)((char *)bits + 5 * size);

	{
		void *const sets[3] = { inp, outp, exp };
		unsigned long *const kern[3] = { fds.in, fds.out, fds.ex };
		for (int s = 0; s < 3; s++) {
			if (!sets[s]) {
				memset(kern[s], 0, size);
			} else if (copy_from_user(kern[s], sets[s], size)) {
				ret = -EFAULT;
				goto out;
			}
		}
	}
	memset(fds.res_in, 0, 3 * size);

	ret = do_select(n, &fds, end_time);
	if (ret < 0)
		goto out;
	if (!ret) {
		ret = -ERESTARTNOHAND;
		if (signal_pending(get_current()))
			goto out;
		ret = 0;
	}
	{
		void *const sets[3] = { inp, outp, exp };
		unsigned long *const res[3] = { fds.res_in, fds.res_out, fds.res_ex };
		for (int s = 0; s < 3; s++)
			if (sets[s] && copy_to_user(sets[s], res[s], size))
				ret = -EFAULT;
	}
out:
	if (bits != stack_fds)
		kvfree(bits);
out_nofds:
	return ret;
}

long kern_select(int n, void *inp, void *outp, void *exp, void *tvp)
{
	struct timespec64 end_time, *to = nullptr;
	struct {
		s64 tv_sec, tv_usec;
	} tv;
	int ret;

	if (tvp) {
		if (copy_from_user(&tv, tvp, sizeof(tv)))
			return -EFAULT;
		to = &end_time;
		if (poll_select_set_timeout(to, tv.tv_sec + tv.tv_usec / USEC_PER_SEC,
					    (tv.tv_usec % USEC_PER_SEC) * NSEC_PER_USEC))
			return -EINVAL;
	}
	ret = core_sys_select(n, inp, outp, exp, to);
	return poll_select_finish(&end_time, tvp, PT_TIMEVAL, ret);
}

long do_pselect(int n, void *inp, void *outp, void *exp, void *tsp, void *sigmask,
		size_t sigsetsize, enum poll_time_type type)
{
	struct timespec64 ts, end_time, *to = nullptr;
	int ret;

	if (tsp) {
		if (type == PT_OLD_TIMESPEC) {
			struct {
				s32 tv_sec, tv_nsec;
			} ots;
			if (copy_from_user(&ots, tsp, sizeof(ots)))
				return -EFAULT;
			ts = { ots.tv_sec, ots.tv_nsec };
		} else if (get_timespec64(&ts, user_ptr<const struct __kernel_timespec>((unsigned long)tsp))) {
			return -EFAULT;
		}
		to = &end_time;
		if (poll_select_set_timeout(to, ts.tv_sec, ts.tv_nsec))
			return -EINVAL;
	}
	ret = set_user_sigmask((const sigset_t *)sigmask, sigsetsize);
	if (ret)
		return ret;
	ret = core_sys_select(n, inp, outp, exp, to);
	return poll_select_finish(&end_time, tsp, type, ret);
}

long do_sys_poll(struct pollfd *ufds, unsigned int nfds, struct timespec64 *end_time)
{
	struct poll_wqueues table;
	int err = -EFAULT, fdcount;
	// Thirty records live on the stack; the rest in page-sized chunks.
	long stack_pps[POLL_STACK_ALLOC / sizeof(long)];
	struct poll_list *const head = (struct poll_list *)stack_pps;
	struct poll_list *walk = head;
	unsigned long todo = nfds;
	unsigned long len;

	if (nfds > rlimit(RLIMIT_NOFILE))
		return -EINVAL;

	len = min(todo, (unsigned long)N_STACK_PPS);
	walk->next = nullptr;
	walk->len = (unsigned int)len;
	if (!len)
		goto poll;
	for (;;) {
		if (copy_from_user(walk->entries, ufds + nfds - todo, sizeof(struct pollfd) * walk->len))
			goto out_fds;
		todo -= walk->len;
		if (!todo)
			break;
		len = min(todo, (unsigned long)POLLFD_PER_PAGE);
		walk = walk->next = (struct poll_list *)kmalloc(
			sizeof(struct poll_list) + sizeof(struct pollfd) * len, GFP_KERNEL);
		if (!walk) {
			err = -ENOMEM;
			goto out_fds;
		}
		walk->next = nullptr;
		walk->len = (unsigned int)len;
	}
poll:
	poll_initwait(&table);
	fdcount = do_poll(head, &table, end_time);
	poll_freewait(&table);

	for (walk = head; walk; walk = walk->next) {
		struct pollfd *fds = walk->entries;
		for (unsigned int j = 0; j < walk->len; j++, ufds++)
			if (copy_to_user(&ufds->revents, &fds[j].revents, sizeof(short)))
				goto out_fds;
	}
	err = fdcount;
out_fds:
	walk = head->next;
	while (walk) {
		struct poll_list *pos = walk;
		walk = walk->next;
		kfree(pos);
	}
	return err;
}

long do_restart_poll(struct restart_block *restart_block)
{
	auto *ufds = (struct pollfd *)restart_block->poll.ufds;
	unsigned int nfds = (unsigned int)restart_block->poll.nfds;
	struct timespec64 *to = nullptr, end_time;
	int ret;

	if (restart_block->poll.has_timeout) {
		end_time.tv_sec = (time64_t)restart_block->poll.tv_sec;
		end_time.tv_nsec = (long)restart_block->poll.tv_nsec;
		to = &end_time;
	}
	ret = (int)do_sys_poll(ufds, nfds, to);
	if (ret == -ERESTARTNOHAND) {
		set_restart_fn(restart_block, do_restart_poll);
		restart_block->arch_data = current_thread_info()->status;
		ret = -ERESTART_RESTARTBLOCK;
	}
	return ret;
}

SYSCALL_DEFINE5(select, int, n, void *, inp, void *, outp, void *, exp, void *, tvp)
{
	return kern_select(n, inp, outp, exp, tvp);
}

SYSCALL_DEFINE6(pselect6, int, n, void *, inp, void *, outp, void *, exp, void *, tsp, void *, sig)
{
	struct {
		unsigned long p;
		size_t size;
	} x = { 0, 0 };

	if (sig && copy_from_user(&x, sig, sizeof(x)))
		return -EFAULT;
	return do_pselect(n, inp, outp, exp, tsp, (void *)x.p, x.size, PT_TIMESPEC);
}

SYSCALL_DEFINE3(poll, struct pollfd *, ufds, unsigned int, nfds, int, timeout_msecs)
{
	struct timespec64 end_time, *to = nullptr;
	int ret;

	if (timeout_msecs >= 0) {
		to = &end_time;
		poll_select_set_timeout(to, timeout_msecs / MSEC_PER_SEC,
					(s64)(timeout_msecs % MSEC_PER_SEC) * NSEC_PER_MSEC);
	}
	ret = (int)do_sys_poll(ufds, nfds, to);
	if (ret == -ERESTARTNOHAND) {
		struct restart_block *restart_block = &get_current()->restart_block;
		restart_block->poll.ufds = ufds;
		restart_block->poll.nfds = (int)nfds;
		if (timeout_msecs >= 0) {
			restart_block->poll.tv_sec = (unsigned long)end_time.tv_sec;
			restart_block->poll.tv_nsec = (unsigned long)end_time.tv_nsec;
			restart_block->poll.has_timeout = 1;
		} else {
			restart_block->poll.has_timeout = 0;
		}
		set_restart_fn(restart_block, do_restart_poll);
		restart_block->arch_data = current_thread_info()->status;
		ret = -ERESTART_RESTARTBLOCK;
	}
	return ret;
}

SYSCALL_DEFINE5(ppoll, struct pollfd *, ufds, unsigned int, nfds, struct __kernel_timespec *, tsp,
		const sigset_t *, sigmask, size_t, sigsetsize)
{
	struct timespec64 ts, end_time, *to = nullptr;
	int ret;

	if (tsp) {
		if (get_timespec64(&ts, user_ptr<const struct __kernel_timespec>((unsigned long)tsp)))
			return -EFAULT;
		to = &end_time;
		if (poll_select_set_timeout(to, ts.tv_sec, ts.tv_nsec))
			return -EINVAL;
	}
	ret = set_user_sigmask(sigmask, sigsetsize);
	if (ret)
		return ret;
	ret = (int)do_sys_poll(ufds, nfds, to);
	return poll_select_finish(&end_time, tsp, PT_TIMESPEC, ret);
}

} // extern "C"
