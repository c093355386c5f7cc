// Futexes on a hand-built page of user memory: key errors, the command table, waits that
// time out or find a changed word, strict and plain wake counts, wake-op decoding, the
// multi-wait, robust-list registration and the walk at exit, and an empty table afterwards.
#include "testing/ktest/ktest.h"
#include <orvex/errno.h>
#include <orvex/delay.h>
#include <orvex/err.h>
#include <orvex/kthread.h>
#include <orvex/ktime.h>
#include <orvex/sched.h>
#include <orvex/sched/task.h>
#include <orvex/timer.h>
#include "arch/x86/mm/tests/user_pages.h"
#include "kernel/futex/futex.h"
#include "kernel/tests/console_capture.h"

extern "C" {
long do_futex(unsigned long uaddr, int op, u32 val, ktime_t *timeout, unsigned long uaddr2,
	      u32 val2, u32 val3);
long __do_sys_futex_waitv(struct futex_waitv *waiters, unsigned int nr_futexes,
			  unsigned int flags, struct __kernel_timespec *timeout, int clockid);
long __do_sys_futex_wake(void *uaddr, unsigned long mask, int nr, unsigned int flags);
long __do_sys_set_robust_list(void *head, size_t len);
long __do_sys_get_robust_list(int pid, unsigned long *head_ptr, size_t *len_ptr);
}

KTEST_SUITE(futex, KTEST_LATE);

namespace {

constexpr unsigned long UADDR = user_pages::SLOT_BASE + 0x1000;
constexpr int PRIVATE = 128;

struct upage {
	user_pages up;
	char *k = nullptr;
	bool ok = false;
	upage()
	{
		if (up.create(UADDR) && (k = (char *)up.map(UADDR)))
			ok = true;
	}
	~upage() { up.destroy(); }
	u32 *word(unsigned long off) { return (u32 *)(k + off); }
	unsigned long uaddr(unsigned long off) const { return UADDR + off; }
};

// No bucket holds a waiter or a queued entry.
bool table_empty(void)
{
	for (unsigned long i = 0; i <= futex_hashmask; i++)
		if (__atomic_load_n(&futex_queues[i].waiters, __ATOMIC_RELAXED) ||
		    !plist_head_empty(&futex_queues[i].chain))
			return false;
	return true;
}

struct waiter {
	unsigned long uaddr;
	u32 val;
	long ret;
	struct futex_waitv *vec; // multi-wait when set
	unsigned int n;
	volatile int done;
};

int waiter_fn(void *arg)
{
	auto *w = (struct waiter *)arg;

	if (w->vec)
		w->ret = __do_sys_futex_waitv(w->vec, w->n, 0, nullptr, 0);
	else
		w->ret = do_futex(w->uaddr, PRIVATE | 0, w->val, nullptr, 0, 0, 0);
	w->done = 1;
	return 0;
}

// Starts a waiter and returns once it is queued.
struct task_struct *start_waiter(struct waiter *w)
{
	unsigned long before = 0;
	for (unsigned long i = 0; i <= futex_hashmask; i++)
		before += (unsigned long)__atomic_load_n(&futex_queues[i].waiters, __ATOMIC_RELAXED);
	struct task_struct *p = user_pages_kthread(waiter_fn, w, "futex_waiter");
	for (int i = 0; i < 2000 && !w->done; i++) {
		unsigned long now = 0;
		for (unsigned long j = 0; j <= futex_hashmask; j++)
			now += (unsigned long)__atomic_load_n(&futex_queues[j].waiters, __ATOMIC_RELAXED);
		if (now > before)
			break;
		msleep(1);
	}
	msleep(5);
	return p;
}

// Waits for the waiter to return; one still asleep after two seconds is woken, so that it
// never outlives the memory it waits on.
void wait_done(struct waiter *w, unsigned long uaddr)
{
	for (int i = 0; i < 2000 && !w->done; i++)
		msleep(1);
	if (w->done)
		return;
	do_futex(uaddr, PRIVATE | 1, 128, nullptr, 0, 0, 0);
	while (!w->done)
		msleep(1);
	w->ret = -1000;
}

} // namespace

KTEST(futex, hash_table_size)
{
	unsigned long want = 256UL * num_possible_cpus();
	unsigned long size = 1;
	while (size < want)
		size <<= 1;
	KTEST_EXPECT_EQ(t, futex_hashmask + 1, size);
}

KTEST(futex, error_rows)
{
	upage u;
	KTEST_ASSERT_TRUE(t, u.ok);
	*u.word(0) = 7;
	ktime_t zero_to = 0;
	static const struct {
		unsigned long uaddr;
		int op;
		u32 val, val3;
		long ret;
	} rows[] = {
		{ UADDR + 2, PRIVATE | 0, 7, 0, -EINVAL },		 // misaligned
		{ TASK_SIZE_MAX + 2, PRIVATE | 0, 7, 0, -EINVAL },	 // misaligned before the range check
		{ TASK_SIZE_MAX + 4, PRIVATE | 1, 1, 0, -EFAULT },	 // above user space
		{ UADDR, PRIVATE | 0, 8, 0, -EAGAIN },			 // the word changed
		{ UADDR, PRIVATE | 256 | 0, 7, 0, -ENOSYS },		 // real-time clock with plain wait
		{ UADDR, PRIVATE | 2, 0, 0, -ENOSYS },
		{ UADDR, PRIVATE | 3, 0, 0, -ENOSYS },			 // requeue: not offered yet
		{ UADDR, PRIVATE | 6, 0, 0, -ENOSYS },			 // PI: not offered yet
		{ UADDR, PRIVATE | 14, 0, 0, -ENOSYS },
		{ UADDR, PRIVATE | 9, 7, 0, -EINVAL },			 // bitset 0
		{ UADDR, PRIVATE | 10, 1, 0, -EINVAL },
	};
	for (const auto &r : rows) {
		long ret = do_futex(r.uaddr, r.op, r.val, nullptr, 0, 0, r.val3);
		if (ret != r.ret)
			ktest_fail(t, __FILE__, __LINE__, "futex(%#lx, op %d, %u): %ld, expected %ld",
				   r.uaddr, r.op, r.val, ret, r.ret);
	}
	// A relative zero time-out becomes the present moment.
	zero_to = ktime_get();
	KTEST_EXPECT_EQ(t, do_futex(u.uaddr(0), PRIVATE | 0, 7, &zero_to, 0, 0, 0), (long)-ETIMEDOUT);
	// With the word gone, even the error rows leave nothing queued.
	KTEST_EXPECT_TRUE(t, table_empty());
}

KTEST(futex, wake_counts)
{
	upage u;
	KTEST_ASSERT_TRUE(t, u.ok);
	*u.word(0) = 1;
	struct waiter w = { u.uaddr(0), 1, 0, nullptr, 0, 0 };
	struct task_struct *p = start_waiter(&w);
	KTEST_ASSERT_TRUE(t, p && !IS_ERR(p));

	// The strict call with nr 0 wakes nobody; the plain one with nr 0 wakes one.
	KTEST_EXPECT_EQ(t, __do_sys_futex_wake((void *)u.uaddr(0), 0xffffffff, 0, 0x82), 0L);
	KTEST_EXPECT_EQ(t, w.done, 0);
	KTEST_EXPECT_EQ(t, do_futex(u.uaddr(0), PRIVATE | 1, 0, nullptr, 0, 0, 0), 1L);
	wait_done(&w, u.uaddr(0));
	KTEST_EXPECT_EQ(t, w.ret, 0L);
	KTEST_EXPECT_TRUE(t, table_empty());
	// A bad flag bit or an over-wide mask.
	KTEST_EXPECT_EQ(t, __do_sys_futex_wake((void *)u.uaddr(0), 1, 1, 0x86), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, __do_sys_futex_wake((void *)u.uaddr(0), 1UL << 32, 1, 0x82), (long)-EINVAL);
}

KTEST(futex, wake_op_rows)
{
	static struct console_capture cap;
	upage u;
	char line[160];

	KTEST_ASSERT_TRUE(t, u.ok);
	// And-not with the shift flag and oparg 33: the program is told, bit 1 cleared.
	*u.word(4) = 0xff;
	u32 op = 0x80000000U | (3U << 28) | (0U << 24) | (33U << 12) | 0;
	capture_start(&cap);
	long ret = do_futex(u.uaddr(0), PRIVATE | 5, 1, nullptr, u.uaddr(4), 1, op);
	capture_stop();
	KTEST_EXPECT_EQ(t, ret, 0L);
	KTEST_EXPECT_EQ(t, *u.word(4), 0xfdU);
	KTEST_EXPECT_TRUE(t, capture_find_line(&cap, "futex_wake_op: ", line, sizeof(line)));
	KTEST_EXPECT_TRUE(t, strstr(line, "tries to shift op by 33; fix this program") != nullptr);

	// Comparison 6: the word is set and the first futex's waiter woken, then -ENOSYS.
	*u.word(0) = 5;
	struct waiter w = { u.uaddr(0), 5, 0, nullptr, 0, 0 };
	struct task_struct *p = start_waiter(&w);
	KTEST_ASSERT_TRUE(t, p && !IS_ERR(p));
	op = (0U << 28) | (6U << 24) | (9U << 12);
	KTEST_EXPECT_EQ(t, do_futex(u.uaddr(0), PRIVATE | 5, 1, nullptr, u.uaddr(4), 1, op),
			(long)-ENOSYS);
	KTEST_EXPECT_EQ(t, *u.word(4), 9U);
	KTEST_EXPECT_EQ(t, (wait_done(&w, u.uaddr(0)), w.ret), 0L);
	// Operation 5 is unknown: the word stays.
	op = (5U << 28) | (9U << 12);
	KTEST_EXPECT_EQ(t, do_futex(u.uaddr(0), PRIVATE | 5, 1, nullptr, u.uaddr(4), 1, op),
			(long)-ENOSYS);
	KTEST_EXPECT_EQ(t, *u.word(4), 9U);
	KTEST_EXPECT_TRUE(t, table_empty());
}

KTEST(futex, waitv_rows)
{
	upage u;
	KTEST_ASSERT_TRUE(t, u.ok);
	auto *v = (struct futex_waitv *)u.k;
	auto *uv = (struct futex_waitv *)u.uaddr(0);
	*u.word(0x800) = 3;
	*u.word(0x804) = 4;
	for (int i = 0; i < 2; i++)
		v[i] = { (u64)(3 + i), u.uaddr(0x800 + 4 * i), 0x82, 0 };

	KTEST_EXPECT_EQ(t, __do_sys_futex_waitv(uv, 0, 0, nullptr, 0), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, __do_sys_futex_waitv(uv, 129, 0, nullptr, 0), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, __do_sys_futex_waitv(uv, 2, 1, nullptr, 0), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, __do_sys_futex_waitv(nullptr, 2, 0, nullptr, 0), (long)-EINVAL);
	v[1].flags = 0x86;
	KTEST_EXPECT_EQ(t, __do_sys_futex_waitv(uv, 2, 0, nullptr, 0), (long)-EINVAL);
	v[1].flags = 0x82;
	v[1].val = 5;
	KTEST_EXPECT_EQ(t, __do_sys_futex_waitv(uv, 2, 0, nullptr, 0), (long)-EAGAIN);
	v[1].val = 4;

	// Woken through the second entry: its index comes back.
	struct waiter w = { 0, 0, 0, uv, 2, 0 };
	struct task_struct *p = start_waiter(&w);
	KTEST_ASSERT_TRUE(t, p && !IS_ERR(p));
	KTEST_EXPECT_EQ(t, __do_sys_futex_wake((void *)u.uaddr(0x804), 0xffffffff, 1, 0x82), 1L);
	wait_done(&w, u.uaddr(0x800));
	KTEST_EXPECT_EQ(t, w.ret, 1L);
	KTEST_EXPECT_TRUE(t, table_empty());
}

KTEST(futex, robust_list_registration)
{
	upage u;
	KTEST_ASSERT_TRUE(t, u.ok);
	struct task_struct *me = get_current();
	unsigned long saved = me->robust_list;

	KTEST_EXPECT_EQ(t, __do_sys_set_robust_list((void *)u.uaddr(0), 23), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, __do_sys_set_robust_list((void *)u.uaddr(0), 25), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, me->robust_list, saved);
	KTEST_EXPECT_EQ(t, __do_sys_set_robust_list((void *)u.uaddr(0), 24), 0L);
	KTEST_EXPECT_EQ(t, __do_sys_get_robust_list(0, (unsigned long *)u.uaddr(0x100),
						    (size_t *)u.uaddr(0x108)), 0L);
	KTEST_EXPECT_EQ(t, *(unsigned long *)(u.k + 0x100), u.uaddr(0));
	KTEST_EXPECT_EQ(t, *(size_t *)(u.k + 0x108), (size_t)24);
	KTEST_EXPECT_EQ(t, __do_sys_get_robust_list(0, (unsigned long *)(TASK_SIZE_MAX + 8),
						    (size_t *)u.uaddr(0x108)), (long)-EFAULT);
	me->robust_list = saved;
}

KTEST(futex, robust_walk_rows)
{
	upage u;
	KTEST_ASSERT_TRUE(t, u.ok);
	struct task_struct *me = get_current();
	u32 tid = (u32)me->pid;
	unsigned long saved = me->robust_list;
	// Head at 0, entries at 0x100 + 0x40 * i with their word 8 bytes in.
	auto ent = [&](int i) { return u.uaddr(0x100 + 0x40 * (unsigned long)i); };
	auto set_next = [&](unsigned long at, unsigned long next) {
		*(unsigned long *)(u.k + (at - UADDR)) = next;
	};
	auto word = [&](int i) { return u.word(0x100 + 0x40 * (unsigned long)i + 8); };

	static const u32 words[] = { 0x80000000, 0, 12345, 0 };
	for (int i = 0; i < 4; i++)
		*word(i) = words[i] | (i < 2 ? tid : 0);
	set_next(u.uaddr(0), ent(0));
	set_next(ent(0), ent(1));
	set_next(ent(1), ent(2));
	set_next(ent(2), u.uaddr(0)); // back to the head
	*(long *)(u.k + 8) = 8;
	*(unsigned long *)(u.k + 16) = ent(3); // pending, released: word 0
	me->robust_list = u.uaddr(0);
	exit_robust_list(me);
	KTEST_EXPECT_EQ(t, *word(0), 0xC0000000U); // owned with waiters
	KTEST_EXPECT_EQ(t, *word(1), 0x40000000U); // owned without waiters
	KTEST_EXPECT_EQ(t, *word(2), 12345U);	   // another owner's
	KTEST_EXPECT_EQ(t, *word(3), 0U);	   // pending, released: kept

	// A circular list stops after 2048 entries and still handles the pending one.
	set_next(ent(2), ent(0));
	*word(0) = 12345;
	*word(3) = tid;
	exit_robust_list(me);
	KTEST_EXPECT_EQ(t, *word(3), 0x40000000U);
	me->robust_list = saved;
	KTEST_EXPECT_TRUE(t, table_empty());
}
