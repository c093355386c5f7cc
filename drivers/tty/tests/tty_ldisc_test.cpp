// Line disciplines: TIOCSETD with its errors and fall-backs, N_NULL, the registry listing
// and the ldisc semaphore's time-outs and the hand-over to all queued readers.
#include "drivers/tty/tests/tty_lb.h"
#include "lib/tests/log_watch.h"
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fcntl.h>
#include <orvex/file.h>
#include <orvex/kthread.h>
#include <orvex/seq_file.h>
#include <orvex/string.h>
#include <orvex/timer.h>

KTEST_SUITE(tty_ldisc, KTEST_LATE);

using namespace tty_lb;

namespace {

long setd(struct file *f, const user_arg &u, int disc)
{
	*(int *)u.kview = disc;
	return ioctl(f, TIOCSETD, u.addr());
}

int getd(struct file *f, const user_arg &u)
{
	*(int *)u.kview = -1;
	long r = ioctl(f, TIOCGETD, u.addr());
	return r ? (int)r : *(int *)u.kview;
}

} // namespace

KTEST(tty_ldisc, tiocsetd_rows)
{
	struct lb *l = get_watched_n_tty(t);
	KTEST_ASSERT_TRUE(t, l);
	l->mode[0].record = true; // N_TTY's echo must not loop back as input
	user_arg u;
	KTEST_ASSERT_TRUE(t, u.ok());
	struct file *f = open_line(l, 0, O_RDWR);
	KTEST_ASSERT_TRUE(t, !IS_ERR(f));
	struct tty_struct *tty = file_tty(f);

	static const struct {
		int disc;
		long want;
		int now; // the discipline afterwards
	} rows[] = {
		{ N_NULL, 0, N_NULL },
		{ N_TTY, 0, N_TTY },
		{ 31, -EINVAL, N_TTY },
		{ -1, -EINVAL, N_TTY },
		{ 20, -EINVAL, N_TTY }, // nothing registered, and no module to load
	};
	log_watch w;
	for (const auto &r : rows) {
		long got = setd(f, u, r.disc);
		int now = getd(f, u);
		if (got != r.want || now != r.now || tty->termios.c_line != (cc_t)r.now)
			ktest_fail(t, __FILE__, __LINE__, "TIOCSETD %d: got %ld, now %d (c_line %d)", r.disc,
				   got, now, tty->termios.c_line);
	}

	// A privileged caller asked for the missing one's module.
	KTEST_EXPECT_EQ(t, w.count("tty-ldisc-20"), 1);

	// Without autoloading, an unprivileged caller may not ask for a missing one.
	int old_autoload = tty_ldisc_autoload;
	tty_ldisc_autoload = 0;
	struct cred *plain = prepare_creds();
	KTEST_ASSERT_TRUE(t, plain != nullptr);
	plain->cap_effective.val &= ~(1ULL << CAP_SYS_MODULE);
	const struct cred *old = override_creds(plain);
	w.reset();
	KTEST_EXPECT_EQ(t, setd(f, u, 20), (long)-EPERM);
	KTEST_EXPECT_EQ(t, w.count("tty-ldisc-20"), 0);
	// A registered one needs no privilege.
	KTEST_EXPECT_EQ(t, setd(f, u, N_NULL), 0L);
	KTEST_EXPECT_EQ(t, setd(f, u, N_TTY), 0L);
	revert_creds(old);
	put_cred(plain);
	tty_ldisc_autoload = old_autoload;

	// The current number again keeps the instance: no close, no open.
	struct tty_ldisc *ld = tty->ldisc;
	int opens = l->disc[0].opens, closes = l->disc[0].closes;
	KTEST_EXPECT_EQ(t, setd(f, u, N_TTY), 0L);
	KTEST_EXPECT_TRUE(t, tty->ldisc == ld);
	KTEST_EXPECT_EQ(t, l->disc[0].opens, opens);
	KTEST_EXPECT_EQ(t, l->disc[0].closes, closes);

	close_line(f);
	flush_workqueue(system_wq);
}

KTEST(tty_ldisc, failed_open_restores_the_old_one)
{
	struct lb *l = get_watched_n_tty(t);
	KTEST_ASSERT_TRUE(t, l);
	l->mode[1].record = true; // N_TTY's echo must not loop back as input
	user_arg u;
	KTEST_ASSERT_TRUE(t, u.ok());
	struct file *f = open_line(l, 1, O_RDWR);
	KTEST_ASSERT_TRUE(t, !IS_ERR(f));
	struct tty_struct *tty = file_tty(f);

	l->open_result = -ENOMEM;
	int opens = l->disc[1].opens;
	KTEST_EXPECT_EQ(t, setd(f, u, N_LB_FAIL), (long)-ENOMEM);
	KTEST_EXPECT_EQ(t, getd(f, u), N_TTY);
	KTEST_EXPECT_EQ(t, tty->termios.c_line, (cc_t)N_TTY);
	KTEST_EXPECT_TRUE(t, test_bit(TTYF_LDISC_OPEN, &tty->flags));
	// The old discipline was closed for the attempt and opened again.
	KTEST_EXPECT_EQ(t, l->disc[1].opens, opens + 1);
	KTEST_EXPECT_FALSE(t, test_bit(TTYF_LDISC_CHANGING, &tty->flags));
	KTEST_EXPECT_FALSE(t, test_bit(TTYF_LDISC_HALTED, &tty->flags));
	loff_t pos = 0;
	KTEST_EXPECT_EQ(t, kernel_write(f, "ok", 2, &pos), 2L);

	close_line(f);
	flush_workqueue(system_wq);
}

KTEST(tty_ldisc, null_discipline_refuses_io)
{
	struct lb *l = get_watched_n_tty(t);
	KTEST_ASSERT_TRUE(t, l);
	l->mode[0].record = true; // N_TTY's echo must not loop back as input
	user_arg u;
	KTEST_ASSERT_TRUE(t, u.ok());
	struct file *f = open_line(l, 0, O_RDWR);
	KTEST_ASSERT_TRUE(t, !IS_ERR(f));
	struct tty_struct *tty = file_tty(f);

	KTEST_ASSERT_EQ(t, setd(f, u, N_NULL), 0L);
	char c[4];
	loff_t pos = 0;
	KTEST_EXPECT_EQ(t, kernel_read(f, c, sizeof(c), &pos), (long)-EOPNOTSUPP);
	KTEST_EXPECT_EQ(t, kernel_write(f, "abc", 3, &pos), (long)-EOPNOTSUPP);
	// It takes no input: what arrives stays in the flip buffer.
	KTEST_EXPECT_EQ(t, tty->receive_room, 0u);
	KTEST_EXPECT_EQ(t, tty_insert_flip_string(&l->ports[0], (const u8 *)"in", 2), 2u);
	tty_flip_buffer_push(&l->ports[0]);
	settle(l, 0);
	KTEST_EXPECT_EQ(t, l->disc[0].received, 0u);
	// Back on N_TTY the waiting input is delivered.
	KTEST_EXPECT_EQ(t, setd(f, u, N_TTY), 0L);
	settle(l, 0);
	KTEST_EXPECT_EQ(t, l->disc[0].received, 2u);

	close_line(f);
	flush_workqueue(system_wq);
}

KTEST(tty_ldisc, registry_listing)
{
	KTEST_ASSERT_TRUE(t, get_n_tty(t)); // registers lb_fail, and N_TTY in its slot
	char buf[128];
	struct seq_file m = {};
	m.buf = buf;
	m.size = sizeof(buf);

	static const struct {
		loff_t pos;
		const char *want;
	} rows[] = {
		{ N_TTY, "n_tty       0\n" },
		{ N_NULL, "n_null     27\n" },
		{ 20, "" }, // an empty slot prints nothing
		{ N_LB_FAIL, "lb_fail    28\n" },
	};
	for (const auto &r : rows) {
		m.count = 0;
		loff_t pos = r.pos;
		void *v = tty_ldiscs_seq_ops.start(&m, &pos);
		KTEST_ASSERT_TRUE(t, v != nullptr);
		tty_ldiscs_seq_ops.show(&m, v);
		buf[m.count] = 0;
		KTEST_EXPECT_STREQ(t, buf, r.want);
	}
	loff_t end = 31;
	KTEST_EXPECT_TRUE(t, tty_ldiscs_seq_ops.start(&m, &end) == nullptr);
}

namespace {

struct ldsem_task {
	struct ld_semaphore *sem;
	bool write;
	long timeout;
	int result;
	struct completion done;
};

int ldsem_thread(void *data)
{
	struct ldsem_task *x = (struct ldsem_task *)data;
	x->result = x->write ? ldsem_down_write(x->sem, x->timeout) : ldsem_down_read(x->sem, x->timeout);
	complete(&x->done);
	return 0;
}

bool start(struct ldsem_task *x, struct ld_semaphore *sem, bool write, long timeout)
{
	x->sem = sem;
	x->write = write;
	x->timeout = timeout;
	x->result = -1;
	init_completion(&x->done);
	return !IS_ERR(kthread_run(ldsem_thread, x, "ldsem_%s", write ? "w" : "r"));
}

} // namespace

KTEST(tty_ldisc, semaphore_writer_time_out_grants_readers)
{
	struct ld_semaphore sem;
	init_ldsem(&sem);

	// Uncontended: shared and exclusive exclude each other.
	KTEST_EXPECT_EQ(t, ldsem_down_read_trylock(&sem), 1);
	KTEST_EXPECT_EQ(t, ldsem_down_write_trylock(&sem), 0);
	KTEST_EXPECT_EQ(t, ldsem_down_write(&sem, 1), 0); // times out at once behind a reader
	ldsem_up_read(&sem);
	KTEST_EXPECT_EQ(t, atomic_long_read(&sem.count), 0L);
	KTEST_EXPECT_EQ(t, ldsem_down_write_trylock(&sem), 1);
	KTEST_EXPECT_EQ(t, ldsem_down_read(&sem, 1), 0);
	ldsem_up_write(&sem);
	KTEST_EXPECT_EQ(t, atomic_long_read(&sem.count), 0L);

	// A reader holds the lock; a writer waits; readers that come later queue behind it.
	KTEST_ASSERT_EQ(t, ldsem_down_read(&sem, MAX_SCHEDULE_TIMEOUT_LDSEM), 1);
	struct ldsem_task w, r1, r2;
	KTEST_ASSERT_TRUE(t, start(&w, &sem, true, 2 * HZ));
	while (list_empty(&sem.write_wait) && !try_wait_for_completion(&w.done))
		schedule_timeout_uninterruptible(1);
	KTEST_ASSERT_TRUE(t, start(&r1, &sem, false, MAX_SCHEDULE_TIMEOUT_LDSEM));
	KTEST_ASSERT_TRUE(t, start(&r2, &sem, false, MAX_SCHEDULE_TIMEOUT_LDSEM));
	// A trying reader gives way to the waiting writer.
	KTEST_EXPECT_EQ(t, ldsem_down_read_trylock(&sem), 0);

	// The writer gives up while the first reader still holds the lock: both queued readers
	// get it together.
	wait_for_completion(&w.done);
	KTEST_EXPECT_EQ(t, w.result, 0);
	wait_for_completion(&r1.done);
	wait_for_completion(&r2.done);
	KTEST_EXPECT_EQ(t, r1.result, 1);
	KTEST_EXPECT_EQ(t, r2.result, 1);
	KTEST_EXPECT_EQ(t, sem.wait_readers, 0u);
	KTEST_EXPECT_EQ(t, atomic_long_read(&sem.count), 3L);
	ldsem_up_read(&sem);
	ldsem_up_read(&sem);
	ldsem_up_read(&sem);
	KTEST_EXPECT_EQ(t, atomic_long_read(&sem.count), 0L);

	// A reader that waits behind a writer and times out leaves the count as it was.
	KTEST_ASSERT_EQ(t, ldsem_down_write(&sem, 1), 1);
	KTEST_EXPECT_EQ(t, ldsem_down_read(&sem, 2), 0);
	ldsem_up_write(&sem);
	KTEST_EXPECT_EQ(t, atomic_long_read(&sem.count), 0L);
}
