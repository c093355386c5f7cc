// Terminal input auditing: what a process reads from terminals is collected per process
// and sent to the audit log in records of up to 4096 bytes, flushed at each change of
// terminal or mode, at the end of canonical lines and at exit.
#include <orvex/tty.h>
#include <orvex/audit.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/kdev_t.h>
#include <orvex/pid.h>
#include <orvex/sched.h>
#include <orvex/sched/signal.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/uidgid_types.h>
#include <orvex/user_namespace.h>

struct tty_audit_buf {
	struct mutex mutex;
	dev_t dev;
	bool icanon;
	size_t valid;
	u8 *data;
};

extern "C" {

static constexpr size_t N_TTY_BUF_SIZE = 4096;
static constexpr unsigned int AUDIT_TTY_ENABLE = 0x1;
static constexpr unsigned int AUDIT_TTY_LOG_PASSWD = 0x2;

// Set in place of a buffer once the process is exiting: nothing more is recorded.
static struct tty_audit_buf *const exiting_marker = (struct tty_audit_buf *)1;

static struct tty_audit_buf *tty_audit_buf_ref(void)
{
	struct tty_audit_buf *buf = READ_ONCE(get_current()->signal->tty_audit_buf);
	return buf == exiting_marker ? nullptr : buf;
}

static struct tty_audit_buf *tty_audit_buf_alloc(void)
{
	struct tty_audit_buf *buf = (struct tty_audit_buf *)kzalloc(sizeof(*buf), GFP_KERNEL);
	if (!buf)
		return nullptr;
	buf->data = (u8 *)kmalloc(N_TTY_BUF_SIZE, GFP_KERNEL);
	if (!buf->data) {
		kfree(buf);
		return nullptr;
	}
	mutex_init(&buf->mutex);
	return buf;
}

static void tty_audit_buf_free(struct tty_audit_buf *buf)
{
	WARN_ON(buf->valid != 0);
	kfree(buf->data);
	kfree(buf);
}

static void tty_audit_log(const char *description, dev_t dev, const u8 *data, size_t size)
{
	struct task_struct *tsk = get_current();
	struct audit_buffer *ab = audit_log_start(tsk->audit_context, GFP_KERNEL, AUDIT_TTY);
	if (!ab)
		return;
	audit_log_format(ab, "%s pid=%u uid=%u auid=%u ses=%u major=%d minor=%d comm=", description,
			 (unsigned int)pid_nr(tsk->thread_pid),
			 from_kuid(&init_user_ns, current_cred()->uid), tsk->loginuid, tsk->sessionid,
			 (int)MAJOR(dev), (int)MINOR(dev));
	audit_log_n_untrustedstring(ab, tsk->comm, strnlen(tsk->comm, sizeof(tsk->comm)));
	audit_log_format(ab, " data=");
	audit_log_n_hex(ab, data, size);
	audit_log_end(ab);
}

// Sends the buffered bytes as one record; the buffer's mutex is held.
static void tty_audit_buf_push(struct tty_audit_buf *buf)
{
	if (buf->valid == 0)
		return;
	if (audit_enabled)
		tty_audit_log("tty", buf->dev, buf->data, buf->valid);
	buf->valid = 0;
}

// The caller's buffer, made on first use; NULL when exiting or out of memory.
static struct tty_audit_buf *tty_audit_buf_get(void)
{
	struct tty_audit_buf *buf = tty_audit_buf_ref();
	if (buf)
		return buf;
	if (READ_ONCE(get_current()->signal->tty_audit_buf) == exiting_marker)
		return nullptr;

	buf = tty_audit_buf_alloc();
	if (!buf) {
		audit_log_lost("out of memory in TTY auditing");
		return nullptr;
	}
	struct tty_audit_buf *expected = nullptr;
	if (!__atomic_compare_exchange_n(&get_current()->signal->tty_audit_buf, &expected, buf, false,
					 __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
		tty_audit_buf_free(buf);
		return expected == exiting_marker ? nullptr : expected;
	}
	return buf;
}

static bool is_pty_master(const struct tty_struct *tty)
{
	return tty->driver->type == TTYDRV_TYPE_PTY && tty->driver->subtype == PTY_SUBTYPE_MASTER;
}

static dev_t audit_devnum(const struct tty_struct *tty)
{
	return MKDEV((unsigned int)tty->driver->major, (unsigned int)tty->driver->minor_start) +
	       (dev_t)tty->index;
}

} // extern "C"

void tty_audit_exit(void)
{
	struct tty_audit_buf *buf = __atomic_exchange_n(&get_current()->signal->tty_audit_buf,
							exiting_marker, __ATOMIC_SEQ_CST);
	if (!buf || buf == exiting_marker)
		return;
	mutex_lock(&buf->mutex);
	tty_audit_buf_push(buf);
	mutex_unlock(&buf->mutex);
	tty_audit_buf_free(buf);
}

void tty_audit_fork(struct signal_struct *sig)
{
	sig->audit_tty = get_current()->signal->audit_tty;
}

int tty_audit_push(void)
{
	if (!(READ_ONCE(get_current()->signal->audit_tty) & AUDIT_TTY_ENABLE))
		return -EPERM;
	struct tty_audit_buf *buf = tty_audit_buf_ref();
	if (buf) {
		mutex_lock(&buf->mutex);
		tty_audit_buf_push(buf);
		mutex_unlock(&buf->mutex);
	}
	return 0;
}

void tty_audit_tiocsti(const struct tty_struct *tty, u8 ch)
{
	if (tty_audit_push())
		return;
	if (audit_enabled)
		tty_audit_log("ioctl=TIOCSTI", audit_devnum(tty), &ch, 1);
}

void tty_audit_add_data(const struct tty_struct *tty, const void *data, size_t size)
{
	unsigned int audit_tty = READ_ONCE(get_current()->signal->audit_tty);

	if (!(audit_tty & AUDIT_TTY_ENABLE) || !size || is_pty_master(tty))
		return;
	bool icanon = (tty->termios.c_lflag & ICANON) != 0;
	// Typed passwords: canonical input without echo, only when asked for.
	if (!(audit_tty & AUDIT_TTY_LOG_PASSWD) && icanon && !(tty->termios.c_lflag & ECHO))
		return;

	struct tty_audit_buf *buf = tty_audit_buf_get();
	if (!buf)
		return;

	mutex_lock(&buf->mutex);
	dev_t dev = audit_devnum(tty);
	if (buf->dev != dev || buf->icanon != icanon) {
		tty_audit_buf_push(buf);
		buf->dev = dev;
		buf->icanon = icanon;
	}
	const u8 *p = (const u8 *)data;
	do {
		size_t run = min(N_TTY_BUF_SIZE - buf->valid, size);
		memcpy(buf->data + buf->valid, p, run);
		buf->valid += run;
		p += run;
		size -= run;
		if (buf->valid == N_TTY_BUF_SIZE)
			tty_audit_buf_push(buf);
	} while (size != 0);
	mutex_unlock(&buf->mutex);
}
