// The terminal core: drivers and their lines as character devices, the tty of an open
// line with its counting and lifetime, the file operations every tty file shares (open,
// read, write, poll, ioctl, release, fasync), console redirection, hangup, the
// secure-attention key, output stop and start, and the fixed nodes /dev/tty and
// /dev/console.
#define pr_fmt(fmt) "tty: " fmt
#include "drivers/tty/tty.h"
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/cdev.h>
#include <orvex/console.h>
#include <orvex/ctype.h>
#include <orvex/device.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fcntl.h>
#include <orvex/fdtable.h>
#include <orvex/file.h>
#include <orvex/fs.h>
#include <orvex/init.h>
#include <orvex/kdev_t.h>
#include <orvex/kernel.h>
#include <orvex/kstrtox.h>
#include <orvex/ktime.h>
#include <orvex/module.h>
#include <orvex/panic.h>
#include <orvex/pid.h>
#include <orvex/poll.h>
#include <orvex/printk.h>
#include <orvex/ratelimit.h>
#include <orvex/sched/signal.h>
#include <orvex/sched/task.h>
#include <orvex/seq_file.h>
#include <orvex/signal.h>
#include <orvex/slab.h>
#include <orvex/splice.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/sysctl.h>
#include <orvex/sysfs.h>
#include <orvex/timer.h>
#include <orvex/uaccess.h>
#include <orvex/uio.h>
#include <uapi/serial.h>

#define tty_msg(fn, tty, f, ...) fn("%s %s: " f, tty_driver_name(tty), tty_name(tty), ##__VA_ARGS__)
#define tty_warn(tty, f, ...) tty_msg(pr_warn, tty, f, ##__VA_ARGS__)
#define tty_err(tty, f, ...) tty_msg(pr_err, tty, f, ##__VA_ARGS__)
#define tty_notice(tty, f, ...) tty_msg(pr_notice, tty, f, ##__VA_ARGS__)
#define tty_info_ratelimited(tty, f, ...) tty_msg(pr_info_ratelimited, tty, f, ##__VA_ARGS__)

constexpr unsigned int TTYAUX_MAJOR = 5;
constexpr unsigned int TTY_MAJOR = 4;
constexpr unsigned int MAX_ACTIVE_CONSOLES = 16;

constinit const struct ktermios tty_std_termios = {
	.c_iflag = ICRNL | IXON,
	.c_oflag = OPOST | ONLCR,
	.c_cflag = B38400 | CS8 | CREAD | HUPCL,
	.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN,
	.c_line = 0,
	.c_cc = { 0x03, 0x1c, 0x7f, 0x15, 0x04, 0, 1, 0, 0x11, 0x13, 0x1a, 0, 0x12, 0x0f, 0x17, 0x16,
		  0, 0, 0 },
	.c_ispeed = 38400,
	.c_ospeed = 38400,
};
static_assert(ICRNL + IXON == 0x500 && B38400 + CS8 + CREAD + HUPCL == 0x4bf);

constinit DEFINE_MUTEX(tty_mutex);
constinit LIST_HEAD(tty_drivers);
bool tty_legacy_tiocsti;

extern "C" int vty_init(const struct file_operations *console_fops);

extern "C" {

static constinit DEFINE_SPINLOCK(redirect_lock);
static constinit struct file *redirect;
static struct cdev tty_cdev, console_cdev;
static struct device *consdev;

static char *tty_devnode(const struct device *dev, umode_t *mode)
{
	if (mode && (dev->devt == MKDEV(TTYAUX_MAJOR, 0) || dev->devt == MKDEV(TTYAUX_MAJOR, 2)))
		*mode = 0666;
	return nullptr;
}

constinit const struct class_ tty_class = {
	.name = "tty",
	.devnode = tty_devnode,
};

// The line-name rule: the stem alone for an unnumbered node, else stem and number.
static int tty_line_name(struct tty_driver *driver, int index, char *p)
{
	if (driver->flags & TTYDRV_UNNUMBERED_NODE)
		return sprintf(p, "%s", driver->name);
	return sprintf(p, "%s%d", driver->name, index + driver->name_base);
}

static bool tty_paranoia_check(struct tty_struct *tty, struct inode *inode, const char *routine)
{
	if (!tty) {
		pr_warn("(%d:%d): %s: NULL tty\n", MAJOR(inode->i_rdev), MINOR(inode->i_rdev), routine);
		return true;
	}
	return false;
}

static void tty_del_file(struct file *file)
{
	struct tty_file_private *priv = (struct tty_file_private *)file->private_data;
	struct tty_struct *tty = priv->tty;

	spin_lock(&tty->files_lock);
	list_del(&priv->list);
	spin_unlock(&tty->files_lock);
	tty_free_file(file);
}

static int tty_cdev_add(struct tty_driver *driver, dev_t dev, unsigned int index, unsigned int count)
{
	struct cdev *c = cdev_alloc();
	if (!c)
		return -ENOMEM;
	c->ops = &tty_fops;
	c->owner = driver->owner;
	int err = cdev_add(c, dev, count);
	if (err) {
		cdev_put(c);
		return err;
	}
	driver->cdevs[index] = c;
	return 0;
}

static void destruct_tty_driver(struct kref *kref)
{
	struct tty_driver *driver = container_of(kref, struct tty_driver, kref);

	if (driver->flags & TTYDRV_INSTALLED) {
		for (unsigned int i = 0; i < driver->num; i++) {
			if (driver->termios) {
				kfree(driver->termios[i]);
				driver->termios[i] = nullptr;
			}
			if (!(driver->flags & TTYDRV_DYNAMIC_DEV))
				tty_unregister_device(driver, i);
		}
		proc_tty_unregister_driver(driver);
		if (driver->flags & TTYDRV_DYNAMIC_ALLOC)
			cdev_del(driver->cdevs[0]);
	}
	kfree(driver->cdevs);
	kfree(driver->ports);
	kfree(driver->termios);
	kfree(driver->ttys);
	kfree(driver);
}

static int match_devt(struct device *dev, const void *data) { return dev->devt == *(const dev_t *)data; }

static struct device *tty_get_device(struct tty_struct *tty)
{
	dev_t devt = tty_devnum(tty);
	return class_find_device(&tty_class, nullptr, &devt, match_devt);
}

static void free_tty_struct(struct tty_struct *tty)
{
	tty_ldisc_deinit(tty);
	put_device(tty->dev);
	kvfree(tty->write_buf);
	kfree(tty);
}

static void release_one_tty(struct work_struct *work)
{
	struct tty_struct *tty = container_of(work, struct tty_struct, hangup_work);
	struct tty_driver *driver = tty->driver;
	struct module *owner = driver->owner;

	if (tty->ops->cleanup)
		tty->ops->cleanup(tty);
	tty_driver_kref_put(driver);
	module_put(owner);

	spin_lock(&tty->files_lock);
	list_del_init(&tty->tty_files);
	spin_unlock(&tty->files_lock);

	put_pid(tty->ctrl.pgrp);
	put_pid(tty->ctrl.session);
	free_tty_struct(tty);
}

static void queue_release_one_tty(struct kref *kref)
{
	struct tty_struct *tty = container_of(kref, struct tty_struct, kref);

	// The free may sleep and may run with tty locks held by the caller: always deferred.
	INIT_WORK(&tty->hangup_work, release_one_tty);
	schedule_work(&tty->hangup_work);
}

static void do_tty_hangup(struct work_struct *work)
{
	struct tty_struct *tty = container_of(work, struct tty_struct, hangup_work);
	__tty_hangup(tty, 0);
}

static void do_SAK_work(struct work_struct *work)
{
	struct tty_struct *tty = container_of(work, struct tty_struct, SAK_work);
	__do_SAK(tty);
}

struct tty_struct *alloc_tty_struct(struct tty_driver *driver, int idx)
{
	struct tty_struct *tty = (struct tty_struct *)kzalloc(sizeof(*tty), GFP_KERNEL_ACCOUNT);
	if (!tty)
		return nullptr;

	kref_init(&tty->kref);
	init_ldsem(&tty->ldisc_sem);
	if (tty_ldisc_init(tty)) {
		kfree(tty);
		return nullptr;
	}
	spin_lock_init(&tty->ctrl.lock);
	spin_lock_init(&tty->flow.lock);
	spin_lock_init(&tty->files_lock);
	mutex_init(&tty->legacy_mutex);
	mutex_init(&tty->throttle_mutex);
	mutex_init(&tty->atomic_write_lock);
	mutex_init(&tty->winsize_mutex);
	init_rwsem(&tty->termios_rwsem);
	init_waitqueue_head(&tty->write_wait);
	init_waitqueue_head(&tty->read_wait);
	INIT_WORK(&tty->hangup_work, do_tty_hangup);
	INIT_WORK(&tty->SAK_work, do_SAK_work);
	INIT_LIST_HEAD(&tty->tty_files);

	tty->driver = driver;
	tty->ops = driver->ops;
	tty->index = idx;
	tty_line_name(driver, idx, tty->name);
	tty->dev = tty_get_device(tty);
	return tty;
}

static int tty_driver_install_tty(struct tty_driver *driver, struct tty_struct *tty)
{
	return driver->ops->install ? driver->ops->install(driver, tty)
				    : tty_standard_install(driver, tty);
}

static void tty_driver_remove_tty(struct tty_driver *driver, struct tty_struct *tty)
{
	if (driver->ops->remove)
		driver->ops->remove(driver, tty);
	else
		driver->ttys[tty->index] = nullptr;
}

static struct tty_struct *tty_driver_lookup_tty(struct tty_driver *driver, struct file *file, int idx)
{
	struct tty_struct *tty;

	if (driver->ops->lookup) {
		if (!file)
			tty = (struct tty_struct *)ERR_PTR(-EIO);
		else
			tty = driver->ops->lookup(driver, file, idx);
	} else {
		if ((unsigned int)idx >= driver->num)
			return (struct tty_struct *)ERR_PTR(-EINVAL);
		tty = driver->ttys[idx];
	}
	if (!IS_ERR(tty))
		tty_kref_get(tty);
	return tty;
}

static struct tty_driver *get_tty_driver(dev_t device, int *index)
{
	struct tty_driver *p;

	list_for_each_entry(p, &tty_drivers, tty_drivers) {
		dev_t base = MKDEV((unsigned int)p->major, (unsigned int)p->minor_start);
		if (device < base || device >= base + p->num)
			continue;
		*index = (int)(device - base);
		return tty_driver_kref_get(p);
	}
	return nullptr;
}

static bool tty_release_checks(struct tty_struct *tty, int idx)
{
	if ((unsigned int)idx >= tty->driver->num) {
		pr_debug("%s: bad idx %d\n", tty->name, idx);
		return true;
	}
	if (tty->driver->flags & TTYDRV_DEVPTS_MEM)
		return false;
	if (tty != tty->driver->ttys[idx]) {
		pr_debug("%s: bad driver table[%d] = %p\n", tty->name, idx, tty->driver->ttys[idx]);
		return true;
	}
	if (tty->driver->other) {
		struct tty_struct *o_tty = tty->link;
		if (o_tty != tty->driver->other->ttys[idx] || o_tty->link != tty) {
			pr_debug("%s: bad peer\n", tty->name);
			return true;
		}
	}
	return false;
}

static struct tty_struct *tty_kopen(dev_t device, bool shared)
{
	int index = -1;

	mutex_lock(&tty_mutex);
	struct tty_driver *driver = tty_lookup_driver(device, nullptr, &index);
	if (IS_ERR(driver)) {
		mutex_unlock(&tty_mutex);
		return (struct tty_struct *)driver;
	}
	struct tty_struct *tty = tty_driver_lookup_tty(driver, nullptr, index);
	if (IS_ERR(tty) || shared)
		goto out;
	if (tty) {
		tty_kref_put(tty);
		tty = (struct tty_struct *)ERR_PTR(-EBUSY);
	} else {
		tty = tty_init_dev(driver, index);
		if (IS_ERR(tty))
			goto out;
		tty_port_set_kopened(tty->port, true);
	}
out:
	mutex_unlock(&tty_mutex);
	tty_driver_kref_put(driver);
	return tty;
}

// The caller's controlling terminal for (5,0), re-opened; NULL for any other number.
static struct tty_struct *tty_open_current_tty(dev_t device, struct file *filp) __no_lock_analysis
{
	if (device != MKDEV(TTYAUX_MAJOR, 0))
		return nullptr;
	struct tty_struct *tty = get_current_tty();
	if (!tty)
		return (struct tty_struct *)ERR_PTR(-ENXIO);
	filp->f_flags |= O_NONBLOCK; // the driver's open does not wait
	tty_lock(tty);
	tty_kref_put(tty);
	int retval = tty_reopen(tty);
	if (retval < 0) {
		tty_unlock(tty);
		tty = (struct tty_struct *)ERR_PTR(retval);
	}
	return tty;
}

static struct tty_struct *tty_open_by_driver(dev_t device, struct file *filp) __no_lock_analysis
{
	int index = -1;
	struct tty_struct *tty;

	mutex_lock(&tty_mutex);
	struct tty_driver *driver = tty_lookup_driver(device, filp, &index);
	if (IS_ERR(driver)) {
		mutex_unlock(&tty_mutex);
		return (struct tty_struct *)driver;
	}
	tty = tty_driver_lookup_tty(driver, filp, index);
	if (IS_ERR(tty)) {
		mutex_unlock(&tty_mutex);
		goto out;
	}
	if (tty) {
		if (tty->port && tty_port_kopened(tty->port)) {
			tty_kref_put(tty);
			mutex_unlock(&tty_mutex);
			tty = (struct tty_struct *)ERR_PTR(-EBUSY);
			goto out;
		}
		mutex_unlock(&tty_mutex);
		int retval = tty_lock_interruptible(tty);
		tty_kref_put(tty);
		if (retval) {
			if (retval == -EINTR)
				retval = -ERESTARTSYS;
			tty = (struct tty_struct *)ERR_PTR(retval);
			goto out;
		}
		retval = tty_reopen(tty);
		if (retval < 0) {
			tty_unlock(tty);
			tty = (struct tty_struct *)ERR_PTR(retval);
		}
	} else {
		tty = tty_init_dev(driver, index);
		mutex_unlock(&tty_mutex);
	}
out:
	tty_driver_kref_put(driver);
	return tty;
}

// Read through a 64-byte bounce buffer, round by round while the discipline keeps a cookie.
static ssize_t iterate_tty_read(struct tty_ldisc *ld, struct tty_struct *tty, struct file *file,
			 struct iov_iter *to)
{
	void *cookie = nullptr;
	unsigned long offset = 0;
	u8 kernel_buf[64];
	ssize_t retval = 0;
	size_t count = iov_iter_count(to);

	do {
		size_t size = min(count, sizeof(kernel_buf));
		ssize_t got = ld->ops->read(tty, file, kernel_buf, size, &cookie, offset);
		if (!got)
			break;
		if (got < 0) {
			// An earlier error (a fault) stands.
			if (retval)
				break;
			retval = got;
			// A record that did not fit is never delivered in part.
			if (retval == -EOVERFLOW)
				offset = 0;
			break;
		}
		size_t copied = _copy_to_iter(kernel_buf, (size_t)got, to);
		offset += copied;
		count -= copied;
		if (unlikely(copied != (size_t)got)) {
			count = 0;
			retval = -EFAULT;
		}
	} while (cookie);

	memzero_explicit(kernel_buf, sizeof(kernel_buf));
	return offset ? (ssize_t)offset : retval;
}

static ssize_t iterate_tty_write(struct tty_ldisc *ld, struct tty_struct *tty, struct file *file,
			  struct iov_iter *from)
{
	size_t chunk, count = iov_iter_count(from);
	ssize_t ret, written = 0;

	ret = tty_write_lock(tty, (file->f_flags & O_NONBLOCK) != 0);
	if (ret < 0)
		return ret;

	chunk = test_bit(TTYF_NO_WRITE_SPLIT, &tty->flags) ? TTY_WRITE_CHUNK_NOSPLIT : TTY_WRITE_CHUNK;
	if (count < chunk)
		chunk = count;
	if (tty->write_cnt < chunk) {
		size_t buf_chunk = max_t(size_t, chunk, 1024);
		u8 *buf_chunk_p = (u8 *)kvmalloc(buf_chunk, GFP_KERNEL | __GFP_RETRY_MAYFAIL);
		if (!buf_chunk_p) {
			ret = -ENOMEM;
			goto out;
		}
		kvfree(tty->write_buf);
		tty->write_cnt = (unsigned int)buf_chunk;
		tty->write_buf = buf_chunk_p;
	}

	for (;;) {
		size_t size = min(chunk, count);
		ret = -EFAULT;
		if (_copy_from_iter(tty->write_buf, size, from) != size)
			break;
		ret = ld->ops->write(tty, file, tty->write_buf, size);
		if (ret <= 0)
			break;
		written += ret;
		if ((size_t)ret > size)
			break;
		if ((size_t)ret != size)
			iov_iter_revert(from, size - (size_t)ret);
		count -= (size_t)ret;
		if (!count)
			break;
		ret = -ERESTARTSYS;
		if (signal_pending(get_current()))
			break;
		if (need_resched())
			__cond_resched();
	}
	if (written) {
		tty_update_time(tty, true);
		ret = written;
	}
out:
	tty_write_unlock(tty);
	return ret;
}

static ssize_t file_tty_write(struct file *file, struct kiocb *, struct iov_iter *from)
{
	struct tty_struct *tty = file_tty(file);

	if (tty_paranoia_check(tty, file_inode(file), "tty_write"))
		return -EIO;
	if (!tty->ops->write || tty_io_error(tty))
		return -EIO;
	if (!tty->ops->write_room)
		tty_err(tty, "missing write_room method\n");
	struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return -EIO;
	ssize_t ret = ld->ops->write ? iterate_tty_write(ld, tty, file, from) : -EIO;
	tty_ldisc_deref(ld);
	return ret;
}

// The hung-up kind of every operation.
static ssize_t hung_up_tty_read(struct kiocb *, struct iov_iter *) { return 0; }
static ssize_t hung_up_tty_write(struct kiocb *, struct iov_iter *) { return -EIO; }
static __poll_t hung_up_tty_poll(struct file *, struct poll_table_struct *)
{
	return EVT_IN | EVT_OUT | EVT_ERR | EVT_HUP | EVT_RDNORM | EVT_WRNORM;
}
static long hung_up_tty_ioctl(struct file *, unsigned int cmd, unsigned long)
{
	return cmd == TIOCSPGRP ? -ENOTTY : -EIO;
}
static int hung_up_tty_fasync(int, struct file *, int) { return -ENOTTY; }

static int __tty_fasync(int fd, struct file *filp, int on)
{
	struct tty_struct *tty = file_tty(filp);

	if (tty_paranoia_check(tty, file_inode(filp), "tty_fasync"))
		return 0;
	if (on) {
		int err = file_f_owner_allocate(filp);
		if (err)
			return err;
	}
	int retval = fasync_helper(fd, filp, on, &tty->fasync);
	if (retval <= 0)
		return retval;
	if (on) {
		enum pid_type type;
		struct pid *pid;
		unsigned long flags;

		spin_lock_irqsave(&tty->ctrl.lock, flags);
		if (tty->ctrl.pgrp) {
			pid = tty->ctrl.pgrp;
			type = PIDTYPE_PGID;
		} else {
			pid = get_current()->signal->pids[PIDTYPE_TGID];
			type = PIDTYPE_TGID;
		}
		get_pid(pid);
		spin_unlock_irqrestore(&tty->ctrl.lock, flags);
		__f_setown(filp, pid, type, 0);
		put_pid(pid);
		retval = 0;
	}
	return retval;
}

static int tiocsti(struct tty_struct *tty, unsigned long arg)
{
	u8 ch;

	if (!tty_legacy_tiocsti && !capable(CAP_SYS_ADMIN))
		return -EIO;
	if (get_current()->signal->tty != tty && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (copy_from_user(&ch, user_ptr<const void>(arg), 1))
		return -EFAULT;
	tty_audit_tiocsti(tty, ch);
	struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return -EIO;
	tty_buffer_lock_exclusive(tty->port);
	if (ld->ops->receive_buf)
		ld->ops->receive_buf(tty, &ch, nullptr, 1);
	tty_buffer_unlock_exclusive(tty->port);
	tty_ldisc_deref(ld);
	return 0;
}

static int tiocgwinsz(struct tty_struct *tty, unsigned long arg)
{
	mutex_lock(&tty->winsize_mutex);
	struct winsize ws = tty->winsize;
	mutex_unlock(&tty->winsize_mutex);
	return copy_to_user(user_ptr<void>(arg), &ws, sizeof(ws)) ? -EFAULT : 0;
}

static int tiocswinsz(struct tty_struct *tty, unsigned long arg)
{
	struct winsize ws;
	if (copy_from_user(&ws, user_ptr<const void>(arg), sizeof(ws)))
		return -EFAULT;
	if (tty->ops->resize)
		return tty->ops->resize(tty, &ws);
	return tty_do_resize(tty, &ws);
}

static int tioccons(struct file *file)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (file->f_op->write_iter == redirected_tty_write) {
		spin_lock(&redirect_lock);
		struct file *f = redirect;
		redirect = nullptr;
		spin_unlock(&redirect_lock);
		if (f)
			fput(f);
		return 0;
	}
	if (file->f_op->write_iter != tty_write)
		return -ENOTTY;
	if (!(file->f_mode & FMODE_WRITE))
		return -EBADF;
	if (!(file->f_mode & FMODE_CAN_WRITE))
		return -EINVAL;
	spin_lock(&redirect_lock);
	if (redirect) {
		spin_unlock(&redirect_lock);
		return -EBUSY;
	}
	redirect = get_file(file);
	spin_unlock(&redirect_lock);
	return 0;
}

static int put_int_user(unsigned long arg, int v)
{
	return copy_to_user(user_ptr<void>(arg), &v, sizeof(v)) ? -EFAULT : 0;
}

static int tiocsetd(struct tty_struct *tty, unsigned long arg)
{
	int disc;
	if (copy_from_user(&disc, user_ptr<const void>(arg), sizeof(disc)))
		return -EFAULT;
	return tty_set_ldisc(tty, disc);
}

static int tiocgetd(struct tty_struct *tty, unsigned long arg)
{
	struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return -EIO;
	int ret = put_int_user(arg, ld->ops->num);
	tty_ldisc_deref(ld);
	return ret;
}

static int send_break(struct tty_struct *tty, unsigned int duration)
{
	if (!tty->ops->break_ctl)
		return 0;
	if (tty->driver->flags & TTYDRV_HARDWARE_BREAK)
		return tty->ops->break_ctl(tty, (int)duration);
	if (tty_write_lock(tty, false) < 0)
		return -EINTR;
	int retval = tty->ops->break_ctl(tty, -1);
	if (!retval) {
		msleep_interruptible(duration);
		retval = tty->ops->break_ctl(tty, 0);
	} else if (retval == -EOPNOTSUPP) {
		retval = 0; // a driver without break signalling is not an error
	}
	tty_write_unlock(tty);
	if (signal_pending(get_current()))
		retval = -EINTR;
	return retval;
}

static int tty_tiocmget(struct tty_struct *tty, unsigned long arg)
{
	if (!tty->ops->tiocmget)
		return -ENOTTY;
	int retval = tty->ops->tiocmget(tty);
	if (retval >= 0)
		retval = put_int_user(arg, retval);
	return retval;
}

static int tty_tiocmset(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
	constexpr unsigned int settable = TIOCM_DTR | TIOCM_RTS | TIOCM_OUT1 | TIOCM_OUT2 | TIOCM_LOOP;
	static_assert(settable == 0xe006);
	unsigned int set = 0, clear = 0, val;

	if (!tty->ops->tiocmset)
		return -ENOTTY;
	if (copy_from_user(&val, user_ptr<const void>(arg), sizeof(val)))
		return -EFAULT;
	switch (cmd) {
	case TIOCMBIS:
		set = val;
		break;
	case TIOCMBIC:
		clear = val;
		break;
	case TIOCMSET:
		set = val;
		clear = ~val;
		break;
	}
	return tty->ops->tiocmset(tty, set & settable, clear & settable);
}

static int tty_tiocgicount(struct tty_struct *tty, unsigned long arg)
{
	struct serial_icounter_struct icount;
	static_assert(sizeof(icount) == 80);
	memset(&icount, 0, sizeof(icount));
	int retval = tty_get_icount(tty, &icount);
	if (retval)
		return retval;
	return copy_to_user(user_ptr<void>(arg), &icount, sizeof(icount)) ? -EFAULT : 0;
}

static int tty_tiocsserial(struct tty_struct *tty, unsigned long arg)
{
	struct serial_struct v;
	static_assert(sizeof(v) == 72);
	if (copy_from_user(&v, user_ptr<const void>(arg), sizeof(v)))
		return -EFAULT;
	unsigned int flags = (unsigned int)v.flags & ASYNC_DEPRECATED_FLAGS;
	if (flags)
		pr_warn_ratelimited("%s: '%s' is using deprecated serial flags (with no effect): %.8x\n",
				    "tty_set_serial", get_current()->comm, flags);
	if (!tty->ops->set_serial)
		return -ENOTTY;
	return tty->ops->set_serial(tty, &v);
}

static int tty_tiocgserial(struct tty_struct *tty, unsigned long arg)
{
	struct serial_struct v;
	memset(&v, 0, sizeof(v));
	if (!tty->ops->get_serial)
		return -ENOTTY;
	int err = tty->ops->get_serial(tty, &v);
	if (!err && copy_to_user(user_ptr<void>(arg), &v, sizeof(v)))
		err = -EFAULT;
	return err;
}

static bool this_tty(const void *t, struct file *file, unsigned fd)
{
	if (likely(file->f_op->read_iter != tty_read))
		return false;
	return file_tty(file) == t;
	(void)fd;
}

static int this_tty_cb(const void *t, struct file *file, unsigned fd) { return this_tty(t, file, fd) ? (int)fd + 1 : 0; }

// The console's "active" list: enabled consoles with a terminal device, last first.
static ssize_t active_show(struct device *, struct device_attribute *, char *buf)
{
	struct console *cs[MAX_ACTIVE_CONSOLES];
	struct console *c;
	ssize_t count = 0;
	int i = 0;

	console_list_lock();
	console_lock();
	for_each_console(c) {
		if (!c->device)
			continue;
		if (!(c->flags & CON_NBCON) && !c->write)
			continue;
		if (!(c->flags & CON_ENABLED))
			continue;
		cs[i++] = c;
		if (i >= (int)MAX_ACTIVE_CONSOLES)
			break;
	}
	while (i--) {
		int index = cs[i]->index;
		struct tty_driver *drv = cs[i]->device(cs[i], &index);
		// The virtual console 0 names itself, not the foreground console it stands for.
		if (drv && (cs[i]->index > 0 || drv->major != (int)TTY_MAJOR))
			count += tty_line_name(drv, index, buf + count);
		else
			count += sprintf(buf + count, "%s%d", cs[i]->name, cs[i]->index);
		count += sprintf(buf + count, "%c", i ? ' ' : '\n');
	}
	console_unlock();
	console_list_unlock();
	return count;
}

static DEVICE_ATTR_RO(active);
static struct attribute *cons_dev_attrs[] = { &dev_attr_active.attr, nullptr };
static const struct attribute_group cons_dev_group = { .attrs = cons_dev_attrs };
static const struct attribute_group *cons_dev_groups[] = { &cons_dev_group, nullptr };

static const struct ctl_table tty_table[] = {
	{
		.procname = "legacy_tiocsti",
		.data = &tty_legacy_tiocsti,
		.maxlen = sizeof(tty_legacy_tiocsti),
		.mode = 0644,
		.proc_handler = proc_dobool,
	},
	{
		.procname = "ldisc_autoload",
		.data = &tty_ldisc_autoload,
		.maxlen = sizeof(tty_ldisc_autoload),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = SYSCTL_ZERO,
		.extra2 = SYSCTL_ONE,
	},
};

} // extern "C"

extern "C" int tty_class_init(void) { return class_register(&tty_class); }
postcore_initcall(tty_class_init);

// ---------------------------------------------------------------------------------------
// Drivers and lines

struct tty_driver *__tty_alloc_driver(unsigned int lines, struct module *owner, unsigned long flags)
{
	if (!lines || ((flags & TTYDRV_UNNUMBERED_NODE) && lines > 1))
		return (struct tty_driver *)ERR_PTR(-EINVAL);

	struct tty_driver *driver = (struct tty_driver *)kzalloc(sizeof(*driver), GFP_KERNEL);
	if (!driver)
		return (struct tty_driver *)ERR_PTR(-ENOMEM);
	kref_init(&driver->kref);
	driver->num = lines;
	driver->owner = owner;
	driver->flags = flags;
	INIT_LIST_HEAD(&driver->tty_drivers);

	if (!(flags & TTYDRV_DEVPTS_MEM)) {
		driver->ttys = (struct tty_struct **)kcalloc(lines, sizeof(*driver->ttys), GFP_KERNEL);
		driver->termios = (struct ktermios **)kcalloc(lines, sizeof(*driver->termios), GFP_KERNEL);
		if (!driver->ttys || !driver->termios)
			goto err_free_all;
	}
	if (!(flags & TTYDRV_DYNAMIC_ALLOC)) {
		driver->ports = (struct tty_port **)kcalloc(lines, sizeof(*driver->ports), GFP_KERNEL);
		if (!driver->ports)
			goto err_free_all;
	}
	driver->cdevs = (struct cdev **)kcalloc((flags & TTYDRV_DYNAMIC_ALLOC) ? 1 : lines,
						sizeof(*driver->cdevs), GFP_KERNEL);
	if (!driver->cdevs)
		goto err_free_all;
	return driver;

err_free_all:
	kfree(driver->ports);
	kfree(driver->ttys);
	kfree(driver->termios);
	kfree(driver->cdevs);
	kfree(driver);
	return (struct tty_driver *)ERR_PTR(-ENOMEM);
}

void tty_driver_kref_put(struct tty_driver *driver) { kref_put(&driver->kref, destruct_tty_driver); }

int tty_register_driver(struct tty_driver *driver)
{
	int error;
	dev_t dev;
	unsigned int i = 0;

	if (!driver->major) {
		error = alloc_chrdev_region(&dev, (unsigned int)driver->minor_start, driver->num,
					    driver->name);
		if (!error) {
			driver->major = (int)MAJOR(dev);
			driver->minor_start = (int)MINOR(dev);
		}
	} else {
		dev = MKDEV((unsigned int)driver->major, (unsigned int)driver->minor_start);
		error = register_chrdev_region(dev, driver->num, driver->name);
	}
	if (error < 0)
		return error;

	if (driver->flags & TTYDRV_DYNAMIC_ALLOC) {
		error = tty_cdev_add(driver, dev, 0, driver->num);
		if (error)
			goto err_unreg_char;
	}

	mutex_lock(&tty_mutex);
	list_add(&driver->tty_drivers, &tty_drivers);
	mutex_unlock(&tty_mutex);

	if (!(driver->flags & TTYDRV_DYNAMIC_DEV)) {
		for (i = 0; i < driver->num; i++) {
			struct device *d = tty_register_device(driver, i, nullptr);
			if (IS_ERR(d)) {
				error = (int)PTR_ERR(d);
				goto err_unreg_devs;
			}
		}
	}
	proc_tty_register_driver(driver);
	driver->flags |= TTYDRV_INSTALLED;
	return 0;

err_unreg_devs:
	while (i-- > 0)
		tty_unregister_device(driver, i);
	mutex_lock(&tty_mutex);
	list_del(&driver->tty_drivers);
	mutex_unlock(&tty_mutex);
	if (driver->flags & TTYDRV_DYNAMIC_ALLOC) {
		cdev_del(driver->cdevs[0]);
		driver->cdevs[0] = nullptr;
	}
err_unreg_char:
	unregister_chrdev_region(dev, driver->num);
	return error;
}

void tty_unregister_driver(struct tty_driver *driver)
{
	unregister_chrdev_region(MKDEV((unsigned int)driver->major, (unsigned int)driver->minor_start),
				 driver->num);
	mutex_lock(&tty_mutex);
	list_del(&driver->tty_drivers);
	mutex_unlock(&tty_mutex);
}

struct device *tty_register_device(struct tty_driver *driver, unsigned int index, struct device *parent)
{
	return tty_register_device_attr(driver, index, parent, nullptr, nullptr);
}

struct device *tty_register_device_attr(struct tty_driver *driver, unsigned int index,
					struct device *parent, void *drvdata,
					const struct attribute_group **attr_grp)
{
	char name[TTY_NAME_LEN];
	dev_t devt = MKDEV((unsigned int)driver->major, (unsigned int)driver->minor_start) + index;

	if (index >= driver->num) {
		pr_err("%s: Attempt to register invalid tty line number (%d)\n", driver->name, index);
		return (struct device *)ERR_PTR(-EINVAL);
	}
	tty_line_name(driver, (int)index, name);
	struct device *dev = device_create_with_groups(&tty_class, parent, devt, drvdata, attr_grp,
						       "%s", name);
	if (IS_ERR(dev))
		return dev;
	if (!(driver->flags & TTYDRV_DYNAMIC_ALLOC)) {
		// A re-used minor starts from the driver's settings.
		if (driver->termios) {
			kfree(driver->termios[index]);
			driver->termios[index] = nullptr;
		}
		int retval = tty_cdev_add(driver, devt, index, 1);
		if (retval) {
			device_destroy(&tty_class, devt);
			return (struct device *)ERR_PTR(retval);
		}
	}
	return dev;
}

void tty_unregister_device(struct tty_driver *driver, unsigned int index)
{
	device_destroy(&tty_class, MKDEV((unsigned int)driver->major, (unsigned int)driver->minor_start) + index);
	if (!(driver->flags & TTYDRV_DYNAMIC_ALLOC) && driver->cdevs[index]) {
		cdev_del(driver->cdevs[index]);
		driver->cdevs[index] = nullptr;
	}
}

void tty_init_termios(struct tty_struct *tty)
{
	struct ktermios *tp = nullptr;

	if (!(tty->driver->flags & TTYDRV_RESET_TERMIOS) && tty->driver->termios)
		tp = tty->driver->termios[tty->index];
	if (tp) {
		tty->termios = *tp;
		tty->termios.c_line = tty->driver->init_termios.c_line;
	} else {
		tty->termios = tty->driver->init_termios;
	}
	tty->termios.c_ispeed = tty_termios_input_baud_rate(&tty->termios);
	tty->termios.c_ospeed = tty_termios_baud_rate(&tty->termios);
}

void tty_save_termios(struct tty_struct *tty)
{
	if ((tty->driver->flags & TTYDRV_RESET_TERMIOS) || !tty->driver->termios)
		return;
	struct ktermios *tp = tty->driver->termios[tty->index];
	if (!tp) {
		tp = (struct ktermios *)kmalloc(sizeof(*tp), GFP_KERNEL);
		if (!tp)
			return;
		tty->driver->termios[tty->index] = tp;
	}
	*tp = tty->termios;
}

int tty_standard_install(struct tty_driver *driver, struct tty_struct *tty)
{
	tty_init_termios(tty);
	tty_driver_kref_get(driver);
	tty->count++;
	driver->ttys[tty->index] = tty;
	return 0;
}

struct tty_struct *tty_init_dev(struct tty_driver *driver, int idx) __no_lock_analysis
{
	int retval;

	if (!try_module_get(driver->owner))
		return (struct tty_struct *)ERR_PTR(-ENODEV);

	struct tty_struct *tty = alloc_tty_struct(driver, idx);
	if (!tty) {
		retval = -ENOMEM;
		goto err_module_put;
	}

	tty_lock(tty);
	retval = tty_driver_install_tty(driver, tty);
	if (retval < 0)
		goto err_free_tty;

	if (!tty->port)
		tty->port = driver->ports ? driver->ports[idx] : nullptr;
	if (!tty->port) {
		pr_warn_ratelimited("%s: %s driver does not set tty->port. This would crash the kernel. Fix the driver!\n",
				    __func__, tty->driver->name);
		retval = -EINVAL;
		goto err_release_lock;
	}

	retval = tty_ldisc_lock(tty, TTY_LDISC_TIMEOUT);
	if (retval)
		goto err_release_lock;
	tty->port->itty = tty;
	retval = tty_ldisc_setup(tty, tty->link);
	if (retval)
		goto err_release_tty;
	tty_ldisc_unlock(tty);
	return tty;

err_free_tty:
	tty_unlock(tty);
	free_tty_struct(tty);
err_module_put:
	module_put(driver->owner);
	return (struct tty_struct *)ERR_PTR(retval);

err_release_tty:
	tty_ldisc_unlock(tty);
	tty_info_ratelimited(tty, "ldisc open failed (%d), clearing slot %d\n", retval, idx);
err_release_lock:
	tty_unlock(tty);
	release_tty(tty, idx);
	return (struct tty_struct *)ERR_PTR(retval);
}

void release_tty(struct tty_struct *tty, int idx)
{
	WARN_ON(tty->index != idx);
	WARN_ON(!mutex_is_locked(&tty_mutex));
	if (tty->ops->shutdown)
		tty->ops->shutdown(tty);
	tty_save_termios(tty);
	tty_driver_remove_tty(tty->driver, tty);
	if (tty->port)
		tty->port->itty = nullptr;
	if (tty->link && tty->link->port)
		tty->link->port->itty = nullptr;
	if (tty->port)
		tty_buffer_cancel_work(tty->port);
	if (tty->link && tty->link->port)
		tty_buffer_cancel_work(tty->link->port);
	tty_kref_put(tty->link);
	tty_kref_put(tty);
}

void tty_release_struct(struct tty_struct *tty, int idx)
{
	tty_ldisc_release(tty);
	flush_work(&tty->SAK_work);
	flush_work(&tty->hangup_work);
	if (tty->link) {
		flush_work(&tty->link->SAK_work);
		flush_work(&tty->link->hangup_work);
	}
	mutex_lock(&tty_mutex);
	release_tty(tty, idx);
	mutex_unlock(&tty_mutex);
}

void tty_kref_put(struct tty_struct *tty)
{
	if (tty)
		kref_put(&tty->kref, queue_release_one_tty);
}

struct tty_struct *tty_kopen_exclusive(dev_t device) { return tty_kopen(device, false); }

struct tty_struct *tty_kopen_shared(dev_t device) { return tty_kopen(device, true); }

void tty_kclose(struct tty_struct *tty)
{
	tty_ldisc_release(tty);
	flush_work(&tty->SAK_work);
	flush_work(&tty->hangup_work);
	if (tty->link) {
		flush_work(&tty->link->SAK_work);
		flush_work(&tty->link->hangup_work);
	}
	mutex_lock(&tty_mutex);
	tty_port_set_kopened(tty->port, false);
	release_tty(tty, tty->index);
	mutex_unlock(&tty_mutex);
}

struct tty_driver *tty_lookup_driver(dev_t device, struct file *filp, int *index)
{
	struct tty_driver *driver = nullptr;

	if (device == MKDEV(TTYAUX_MAJOR, 1)) {
		driver = console_device(index);
		if (driver && filp) {
			// /dev/console never blocks.
			filp->f_flags |= O_NONBLOCK;
			return tty_driver_kref_get(driver);
		}
		return (struct tty_driver *)ERR_PTR(-ENODEV);
	}
	driver = get_tty_driver(device, index);
	if (!driver)
		return (struct tty_driver *)ERR_PTR(-ENODEV);
	return driver;
}

int tty_dev_name_to_number(const char *name, dev_t *number)
{
	const char *str;
	int index, ret;

	for (str = name; *str && !isdigit(*str); str++)
		;
	if (!*str)
		return -EINVAL;
	ret = kstrtoint(str, 10, &index);
	if (ret)
		return ret;
	size_t prefix_length = (size_t)(str - name);

	mutex_lock(&tty_mutex);
	struct tty_driver *p;
	list_for_each_entry(p, &tty_drivers, tty_drivers) {
		if (prefix_length == strlen(p->name) && !strncmp(name, p->name, prefix_length) &&
		    index >= 0 && (unsigned int)index < p->num) {
			*number = MKDEV((unsigned int)p->major, (unsigned int)(p->minor_start + index));
			mutex_unlock(&tty_mutex);
			return 0;
		}
	}
	mutex_unlock(&tty_mutex);
	return -ENODEV;
}

dev_t tty_devnum(struct tty_struct *tty)
{
	return MKDEV((unsigned int)tty->driver->major, (unsigned int)tty->driver->minor_start) +
	       (dev_t)tty->index;
}

const char *tty_name(const struct tty_struct *tty) { return tty ? tty->name : "NULL tty"; }

const char *tty_driver_name(const struct tty_struct *tty)
{
	if (!tty || !tty->driver)
		return "";
	return tty->driver->name;
}

int tty_alloc_file(struct file *file)
{
	struct tty_file_private *priv = (struct tty_file_private *)kmalloc(sizeof(*priv), GFP_KERNEL);
	if (!priv)
		return -ENOMEM;
	file->private_data = priv;
	return 0;
}

void tty_add_file(struct tty_struct *tty, struct file *file)
{
	struct tty_file_private *priv = (struct tty_file_private *)file->private_data;

	priv->tty = tty;
	priv->file = file;
	spin_lock(&tty->files_lock);
	list_add(&priv->list, &tty->tty_files);
	spin_unlock(&tty->files_lock);
}

void tty_free_file(struct file *file)
{
	kfree(file->private_data);
	file->private_data = nullptr;
}

struct tty_struct *file_tty(struct file *file)
{
	struct tty_file_private *priv = (struct tty_file_private *)file->private_data;
	return priv ? priv->tty : nullptr;
}

void tty_default_fops(struct file_operations *fops) { *fops = tty_fops; }

void console_sysfs_notify(void)
{
	if (consdev)
		sysfs_notify(&consdev->kobj, nullptr, "active");
}

void tty_update_time(struct tty_struct *tty, bool mtime)
{
	time64_t sec = ktime_get_real_seconds();
	struct tty_file_private *priv;

	spin_lock(&tty->files_lock);
	list_for_each_entry(priv, &tty->tty_files, list) {
		struct inode *inode = file_inode(priv->file);
		struct timespec64 time = mtime ? inode_get_mtime(inode) : inode_get_atime(inode);
		// Steps of 8 seconds: a terminal's activity is not published to the second.
		if ((sec ^ time.tv_sec) & ~7) {
			struct timespec64 now = { sec, 0 };
			if (mtime)
				inode_set_mtime_to_ts(inode, now);
			else
				inode_set_atime_to_ts(inode, now);
		}
	}
	spin_unlock(&tty->files_lock);
}

int check_tty_count(struct tty_struct *tty, const char *routine)
{
	struct list_head *p;
	int count = 0, kopen_count = 0;

	spin_lock(&tty->files_lock);
	list_for_each(p, &tty->tty_files)
		count++;
	spin_unlock(&tty->files_lock);
	if (tty->driver->type == TTYDRV_TYPE_PTY && tty->driver->subtype == PTY_SUBTYPE_SLAVE &&
	    tty->link && tty->link->count)
		count++;
	if (tty->port && tty_port_kopened(tty->port))
		kopen_count++;
	if (tty->count != count + kopen_count) {
		tty_warn(tty, "%s: tty->count(%d) != (#fd's(%d) + #kopen's(%d))\n", routine, tty->count,
			 count, kopen_count);
		return 1;
	}
	return 0;
}

// ---------------------------------------------------------------------------------------
// File operations

int tty_reopen(struct tty_struct *tty)
{
	struct tty_driver *driver = tty->driver;
	int retval = 0;

	if (driver->type == TTYDRV_TYPE_PTY && driver->subtype == PTY_SUBTYPE_MASTER)
		return -EIO;
	if (!tty->count)
		return -EAGAIN;
	if (test_bit(TTYF_EXCLUSIVE, &tty->flags) && !capable(CAP_SYS_ADMIN))
		return -EBUSY;

	struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	if (ld) {
		tty_ldisc_deref(ld);
	} else {
		// A hangup detached the discipline: make it again from c_line.
		retval = tty_ldisc_lock(tty, TTY_LDISC_TIMEOUT);
		if (retval)
			return retval;
		if (!tty->ldisc)
			retval = tty_ldisc_reinit(tty, tty->termios.c_line);
		tty_ldisc_unlock(tty);
	}
	if (retval == 0)
		tty->count++;
	return retval;
}

int tty_open(struct inode *inode, struct file *filp) __no_lock_analysis
{
	dev_t device = inode->i_rdev;
	unsigned int saved_flags = filp->f_flags;
	struct tty_struct *tty;
	int retval;

	nonseekable_open(inode, filp);
retry_open:
	retval = tty_alloc_file(filp);
	if (retval)
		return -ENOMEM;

	tty = tty_open_current_tty(device, filp);
	if (!tty)
		tty = tty_open_by_driver(device, filp);
	if (IS_ERR(tty)) {
		tty_free_file(filp);
		retval = (int)PTR_ERR(tty);
		if (retval != -EAGAIN || signal_pending(get_current()))
			return retval;
		schedule();
		goto retry_open;
	}

	tty_add_file(tty, filp);
	check_tty_count(tty, "tty_open");
	retval = tty->ops->open ? tty->ops->open(tty, filp) : -ENODEV;
	filp->f_flags = saved_flags;

	if (retval) {
		tty_unlock(tty);
		tty_release(inode, filp);
		if (retval != -ERESTARTSYS || signal_pending(get_current()))
			return retval;
		schedule();
		if (tty_hung_up_p(filp))
			filp->f_op = &tty_fops;
		goto retry_open;
	}
	clear_bit(TTYF_HUPPED, &tty->flags);

	bool noctty = (filp->f_flags & O_NOCTTY) || device == MKDEV(TTY_MAJOR, 0) ||
		      device == MKDEV(TTYAUX_MAJOR, 1) ||
		      (tty->driver->type == TTYDRV_TYPE_PTY && tty->driver->subtype == PTY_SUBTYPE_MASTER);
	if (!noctty)
		tty_open_proc_set_tty(filp, tty);
	tty_unlock(tty);
	return 0;
}

ssize_t tty_read(struct kiocb *iocb, struct iov_iter *to)
{
	struct file *file = iocb->ki_filp;
	struct tty_struct *tty = file_tty(file);

	if (tty_paranoia_check(tty, file_inode(file), "tty_read"))
		return -EIO;
	if (tty_io_error(tty))
		return -EIO;
	struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return hung_up_tty_read(iocb, to);
	ssize_t i = -EIO;
	if (ld->ops->read)
		i = iterate_tty_read(ld, tty, file, to);
	tty_ldisc_deref(ld);
	if (i > 0)
		tty_update_time(tty, false);
	return i;
}

ssize_t tty_write(struct kiocb *iocb, struct iov_iter *from)
{
	return file_tty_write(iocb->ki_filp, iocb, from);
}

ssize_t redirected_tty_write(struct kiocb *iocb, struct iov_iter *iter)
{
	spin_lock(&redirect_lock);
	struct file *p = redirect ? get_file(redirect) : nullptr;
	spin_unlock(&redirect_lock);

	if (p) {
		ssize_t res = file_tty_write(p, iocb, iter);
		fput(p);
		return res;
	}
	return tty_write(iocb, iter);
}

__poll_t tty_poll(struct file *filp, struct poll_table_struct *wait)
{
	struct tty_struct *tty = file_tty(filp);

	if (tty_paranoia_check(tty, file_inode(filp), "tty_poll"))
		return 0;
	struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return hung_up_tty_poll(filp, wait);
	__poll_t ret = 0;
	if (ld->ops->poll)
		ret = ld->ops->poll(tty, filp, wait);
	tty_ldisc_deref(ld);
	return ret;
}

int tty_fasync(int fd, struct file *filp, int on)
{
	struct tty_struct *tty = file_tty(filp);
	int retval = -ENOTTY;

	tty_lock(tty);
	if (!tty_hung_up_p(filp))
		retval = __tty_fasync(fd, filp, on);
	tty_unlock(tty);
	return retval;
}

void tty_show_fdinfo(struct seq_file *m, struct file *file)
{
	struct tty_struct *tty = file_tty(file);
	if (tty && tty->ops && tty->ops->show_fdinfo)
		tty->ops->show_fdinfo(tty, m);
}

long tty_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct tty_struct *tty = file_tty(file);
	int retval;

	if (tty_paranoia_check(tty, file_inode(file), "tty_ioctl"))
		return -EINVAL;
	struct tty_struct *real_tty = tty_pair_get_tty(tty);

	// Break and discipline changes are output: background callers stop first.
	switch (cmd) {
	case TIOCSETD:
	case TIOCSBRK:
	case TIOCCBRK:
	case TCSBRK:
	case TCSBRKP:
		retval = tty_check_change(tty);
		if (retval)
			return retval;
		if (cmd != TIOCCBRK) {
			tty_wait_until_sent(tty, 0);
			if (signal_pending(get_current()))
				return -EINTR;
		}
		break;
	}

	switch (cmd) {
	case TIOCSTI:
		return tiocsti(tty, arg);
	case TIOCGWINSZ:
		return tiocgwinsz(real_tty, arg);
	case TIOCSWINSZ:
		return tiocswinsz(real_tty, arg);
	case TIOCCONS:
		return real_tty != tty ? -EINVAL : tioccons(file);
	case TIOCEXCL:
		set_bit(TTYF_EXCLUSIVE, &tty->flags);
		return 0;
	case TIOCNXCL:
		clear_bit(TTYF_EXCLUSIVE, &tty->flags);
		return 0;
	case TIOCGEXCL:
		return put_int_user(arg, test_bit(TTYF_EXCLUSIVE, &tty->flags) ? 1 : 0);
	case TIOCGETD:
		return tiocgetd(tty, arg);
	case TIOCSETD:
		return tiocsetd(tty, arg);
	case TIOCVHANGUP:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		tty_vhangup(tty);
		return 0;
	case TIOCGDEV:
		return put_int_user(arg, (int)new_encode_dev(tty_devnum(real_tty)));
	case TIOCGPTPEER:
		return ptm_open_peer(file, tty, (int)arg);
	case TIOCSBRK:
		return tty->ops->break_ctl ? tty->ops->break_ctl(tty, -1) : 0;
	case TIOCCBRK:
		return tty->ops->break_ctl ? tty->ops->break_ctl(tty, 0) : 0;
	case TCSBRK:
		// A non-zero argument only drains, which has happened above.
		return arg ? 0 : send_break(tty, 250);
	case TCSBRKP:
		return send_break(tty, arg ? (unsigned int)arg * 100 : 250);
	case TIOCMGET:
		return tty_tiocmget(tty, arg);
	case TIOCMSET:
	case TIOCMBIC:
	case TIOCMBIS:
		return tty_tiocmset(tty, cmd, arg);
	case TIOCGICOUNT:
		return tty_tiocgicount(tty, arg);
	case TCFLSH:
		if (arg == TCIFLUSH || arg == TCIOFLUSH)
			tty_buffer_flush(tty, nullptr);
		break;
	case TIOCSSERIAL:
		return tty_tiocsserial(tty, arg);
	case TIOCGSERIAL:
		return tty_tiocgserial(tty, arg);
	default:
		retval = (int)tty_jobctrl_ioctl(tty, real_tty, file, cmd, arg);
		if (retval != -ENOIOCTLCMD)
			return retval;
	}

	if (tty->ops->ioctl) {
		retval = tty->ops->ioctl(tty, cmd, arg);
		if (retval != -ENOIOCTLCMD)
			return retval;
	}
	struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return hung_up_tty_ioctl(file, cmd, arg);
	retval = -EINVAL;
	if (ld->ops->ioctl) {
		retval = ld->ops->ioctl(tty, cmd, arg);
		if (retval == -ENOIOCTLCMD)
			retval = -ENOTTY;
	}
	tty_ldisc_deref(ld);
	return retval;
}

long tty_compat_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct tty_struct *tty = file_tty(file);

	switch (cmd) {
	// The argument is a pointer: widened from 32 bits.
	case TCGETS: case TCSETS: case TCSETSW: case TCSETSF: case TCGETA: case TCSETA:
	case TCSETAW: case TCSETAF: case TIOCGPGRP: case TIOCSPGRP: case TIOCOUTQ: case TIOCSTI:
	case TIOCGWINSZ: case TIOCSWINSZ: case TIOCMGET: case TIOCMBIS: case TIOCMBIC:
	case TIOCMSET: case TIOCGSOFTCAR: case TIOCSSOFTCAR: case TIOCSETD: case TIOCGETD:
	case TIOCGSID: case 0x542E: case 0x542F: case TCGETX: case TCSETX: case TCSETXF:
	case TCSETXW: case TIOCGLCKTRMIOS: case TIOCSLCKTRMIOS: case 0x5459: case TIOCGICOUNT:
	case TIOCGDEV: case TIOCGEXCL: case TCGETS2: case TCSETS2: case TCSETSW2: case TCSETSF2:
	case 0x80047437: case 0x80047456:
		return tty_ioctl(file, cmd, (unsigned long)(u32)arg);
	// The argument is a number.
	case TCSBRK: case TCXONC: case TCFLSH: case TIOCEXCL: case TIOCNXCL: case TIOCSCTTY:
	case TIOCCONS: case TIOCNOTTY: case TCSBRKP: case TIOCSBRK: case TIOCCBRK:
	case TIOCVHANGUP: case TIOCGPTPEER: case 0x5453: case 0x545C:
		return tty_ioctl(file, cmd, arg);
	}

	if (tty_paranoia_check(tty, file_inode(file), "tty_ioctl"))
		return -EINVAL;
	long retval = -ENOIOCTLCMD;
	if (tty->ops->compat_ioctl) {
		retval = tty->ops->compat_ioctl(tty, cmd, arg);
		if (retval != -ENOIOCTLCMD)
			return retval;
	}
	struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return hung_up_tty_ioctl(file, cmd, arg);
	if (ld->ops->compat_ioctl)
		retval = ld->ops->compat_ioctl(tty, cmd, arg);
	if (retval == -ENOIOCTLCMD && ld->ops->ioctl)
		retval = ld->ops->ioctl(tty, cmd, arg);
	tty_ldisc_deref(ld);
	return retval;
}

int tty_release(struct inode *inode, struct file *filp) __no_lock_analysis
{
	struct tty_struct *tty = file_tty(filp);
	struct tty_struct *o_tty = nullptr;
	long timeout = 0;
	bool once = true;

	if (tty_paranoia_check(tty, inode, "tty_release"))
		return 0;

	tty_lock(tty);
	check_tty_count(tty, "tty_release");
	__tty_fasync(-1, filp, 0);

	int idx = tty->index;
	if (tty->driver->type == TTYDRV_TYPE_PTY && tty->driver->subtype == PTY_SUBTYPE_MASTER)
		o_tty = tty->link;

	if (tty_release_checks(tty, idx)) {
		tty_unlock(tty);
		return 0;
	}
	if (tty->ops->close)
		tty->ops->close(tty, filp);
	tty_lock_slave(o_tty);

	// The last close wakes every sleeper and waits until they have left.
	while (true) {
		int do_sleep = 0;
		if (tty->count <= 1) {
			if (waitqueue_active(&tty->read_wait)) {
				wake_up_all(&tty->read_wait);
				do_sleep++;
			}
			if (waitqueue_active(&tty->write_wait)) {
				wake_up_all(&tty->write_wait);
				do_sleep++;
			}
		}
		if (o_tty && o_tty->count <= 1) {
			if (waitqueue_active(&o_tty->read_wait)) {
				wake_up_all(&o_tty->read_wait);
				do_sleep++;
			}
			if (waitqueue_active(&o_tty->write_wait)) {
				wake_up_all(&o_tty->write_wait);
				do_sleep++;
			}
		}
		if (!do_sleep)
			break;
		if (once) {
			once = false;
			tty_warn(tty, "read/write wait queue active!\n");
		}
		schedule_timeout_killable(timeout);
		if (timeout < 120 * HZ)
			timeout = 2 * timeout + 1;
		else
			timeout = MAX_SCHEDULE_TIMEOUT;
	}

	if (o_tty) {
		if (--o_tty->count < 0) {
			tty_warn(tty, "bad slave count (%d)\n", o_tty->count);
			o_tty->count = 0;
		}
	}
	if (--tty->count < 0) {
		tty_warn(tty, "bad tty->count (%d)\n", tty->count);
		tty->count = 0;
	}
	tty_del_file(filp);

	if (!tty->count) {
		read_lock(&tasklist_lock);
		session_clear_tty(tty->ctrl.session);
		if (o_tty)
			session_clear_tty(o_tty->ctrl.session);
		read_unlock(&tasklist_lock);
	}
	bool final = !tty->count && !(o_tty && o_tty->count);
	tty_unlock_slave(o_tty);
	tty_unlock(tty);
	if (final)
		tty_release_struct(tty, idx);
	return 0;
}

// ---------------------------------------------------------------------------------------
// Hangup, SAK, flow and driver helpers

bool tty_hung_up_p(struct file *filp) { return filp && filp->f_op == &hung_up_tty_fops; }

void __tty_hangup(struct tty_struct *tty, int exit_session) __no_lock_analysis
{
	struct file *cons_filp = nullptr;
	struct file *f = nullptr;
	struct tty_file_private *priv;
	int closecount = 0;

	if (!tty)
		return;

	spin_lock(&redirect_lock);
	if (redirect && file_tty(redirect) == tty) {
		f = redirect;
		redirect = nullptr;
	}
	spin_unlock(&redirect_lock);

	tty_lock(tty);
	if (test_bit(TTYF_HUPPED, &tty->flags)) {
		tty_unlock(tty);
		if (f)
			fput(f);
		return;
	}
	// Readers that wait for input stop waiting on this.
	set_bit(TTYF_HUPPING, &tty->flags);
	check_tty_count(tty, "tty_hangup");

	spin_lock(&tty->files_lock);
	list_for_each_entry(priv, &tty->tty_files, list) {
		struct file *filp = priv->file;
		if (filp->f_op->write_iter == redirected_tty_write)
			cons_filp = filp;
		if (filp->f_op->write_iter != tty_write)
			continue;
		closecount++;
		__tty_fasync(-1, filp, 0);
		filp->f_op = &hung_up_tty_fops;
	}
	spin_unlock(&tty->files_lock);

	int refs = tty_signal_session_leader(tty, exit_session);
	while (refs--)
		tty_kref_put(tty);

	tty_ldisc_hangup(tty, cons_filp != nullptr);

	spin_lock_irq(&tty->ctrl.lock);
	clear_bit(TTYF_THROTTLED, &tty->flags);
	clear_bit(TTYF_DO_WRITE_WAKEUP, &tty->flags);
	put_pid(tty->ctrl.session);
	put_pid(tty->ctrl.pgrp);
	tty->ctrl.session = nullptr;
	tty->ctrl.pgrp = nullptr;
	tty->ctrl.pktstatus = 0;
	spin_unlock_irq(&tty->ctrl.lock);

	// Console files stay open: the driver sees them closed so that its counts stay right.
	if (cons_filp) {
		if (tty->ops->close)
			for (int n = 0; n < closecount; n++)
				tty->ops->close(tty, cons_filp);
	} else if (tty->ops->hangup) {
		tty->ops->hangup(tty);
	}
	set_bit(TTYF_HUPPED, &tty->flags);
	clear_bit(TTYF_HUPPING, &tty->flags);
	tty_unlock(tty);
	if (f)
		fput(f);
}

void tty_hangup(struct tty_struct *tty) { schedule_work(&tty->hangup_work); }

void tty_vhangup(struct tty_struct *tty) { __tty_hangup(tty, 0); }

void tty_vhangup_self(void)
{
	struct tty_struct *tty = get_current_tty();
	if (tty) {
		tty_vhangup(tty);
		tty_kref_put(tty);
	}
}

void tty_vhangup_session(struct tty_struct *tty) { __tty_hangup(tty, 1); }

void __do_SAK(struct tty_struct *tty)
{
	struct task_struct *g, *p;
	unsigned long flags;

	if (!tty)
		return;
	spin_lock_irqsave(&tty->ctrl.lock, flags);
	struct pid *session = get_pid(tty->ctrl.session);
	spin_unlock_irqrestore(&tty->ctrl.lock, flags);

	tty_ldisc_flush(tty);
	tty_driver_flush_buffer(tty);

	read_lock(&tasklist_lock);
	if (session) {
		hlist_for_each_entry(p, &session->tasks[PIDTYPE_SID], pid_links[PIDTYPE_SID]) {
			tty_notice(tty, "SAK: killed process %d (%s): by session\n", pid_nr(p->thread_pid),
				   p->comm);
			group_send_sig_info(SIGKILL, SEND_SIG_PRIV, p, PIDTYPE_SID);
		}
	}
	// Every thread: a thread made without shared files has descriptors of its own.
	list_for_each_entry(g, &init_task.tasks, tasks) {
		list_for_each_entry(p, &g->signal->thread_head, thread_node) {
			if (p->signal->tty == tty) {
				tty_notice(tty, "SAK: killed process %d (%s): by controlling tty\n",
					   pid_nr(p->thread_pid), p->comm);
				group_send_sig_info(SIGKILL, SEND_SIG_PRIV, p, PIDTYPE_SID);
				continue;
			}
			task_lock(p);
			int i = p->files ? iterate_fd(p->files, 0, this_tty_cb, tty) : 0;
			if (i != 0) {
				tty_notice(tty, "SAK: killed process %d (%s): by fd#%d\n",
					   pid_nr(p->thread_pid), p->comm, i - 1);
				group_send_sig_info(SIGKILL, SEND_SIG_PRIV, p, PIDTYPE_SID);
			}
			task_unlock(p);
		}
	}
	read_unlock(&tasklist_lock);
	put_pid(session);
}

void do_SAK(struct tty_struct *tty)
{
	if (tty)
		schedule_work(&tty->SAK_work);
}

void __stop_tty(struct tty_struct *tty)
{
	if (tty->flow.stopped)
		return;
	tty->flow.stopped = true;
	if (tty->ops->stop)
		tty->ops->stop(tty);
}

void stop_tty(struct tty_struct *tty)
{
	unsigned long flags;
	spin_lock_irqsave(&tty->flow.lock, flags);
	__stop_tty(tty);
	spin_unlock_irqrestore(&tty->flow.lock, flags);
}

void __start_tty(struct tty_struct *tty)
{
	if (!tty->flow.stopped || tty->flow.tco_stopped)
		return;
	tty->flow.stopped = false;
	if (tty->ops->start)
		tty->ops->start(tty);
	tty_wakeup(tty);
}

void start_tty(struct tty_struct *tty)
{
	unsigned long flags;
	spin_lock_irqsave(&tty->flow.lock, flags);
	__start_tty(tty);
	spin_unlock_irqrestore(&tty->flow.lock, flags);
}

void tty_wakeup(struct tty_struct *tty)
{
	if (test_bit(TTYF_DO_WRITE_WAKEUP, &tty->flags)) {
		struct tty_ldisc *ld = tty_ldisc_ref(tty);
		if (ld) {
			if (ld->ops->write_wakeup)
				ld->ops->write_wakeup(tty);
			tty_ldisc_deref(ld);
		}
	}
	wake_up_interruptible(&tty->write_wait);
}

int tty_put_char(struct tty_struct *tty, u8 ch)
{
	if (tty->ops->put_char)
		return tty->ops->put_char(tty, ch);
	return (int)tty->ops->write(tty, &ch, 1);
}

int tty_send_xchar(struct tty_struct *tty, u8 ch)
{
	bool was_stopped = tty->flow.stopped;

	if (tty->ops->send_xchar) {
		down_read(&tty->termios_rwsem);
		tty->ops->send_xchar(tty, ch);
		up_read(&tty->termios_rwsem);
		return 0;
	}
	if (tty_write_lock(tty, false) < 0)
		return -ERESTARTSYS;
	down_read(&tty->termios_rwsem);
	if (was_stopped)
		start_tty(tty);
	tty->ops->write(tty, &ch, 1);
	if (was_stopped)
		stop_tty(tty);
	up_read(&tty->termios_rwsem);
	tty_write_unlock(tty);
	return 0;
}

int tty_do_resize(struct tty_struct *tty, struct winsize *ws)
{
	mutex_lock(&tty->winsize_mutex);
	if (memcmp(ws, &tty->winsize, sizeof(*ws))) {
		struct pid *pgrp = tty_get_pgrp(tty);
		if (pgrp)
			kill_pgrp(pgrp, SIGWINCH, 1);
		put_pid(pgrp);
		tty->winsize = *ws;
	}
	mutex_unlock(&tty->winsize_mutex);
	return 0;
}

int tty_write_lock(struct tty_struct *tty, bool ndelay) __no_lock_analysis
{
	if (!mutex_trylock(&tty->atomic_write_lock)) {
		if (ndelay)
			return -EAGAIN;
		if (mutex_lock_interruptible(&tty->atomic_write_lock))
			return -ERESTARTSYS;
	}
	return 0;
}

void tty_write_unlock(struct tty_struct *tty) __no_lock_analysis
{
	mutex_unlock(&tty->atomic_write_lock);
	wake_up_interruptible(&tty->write_wait);
}

int tty_get_icount(struct tty_struct *tty, struct serial_icounter_struct *icount)
{
	memset(icount, 0, sizeof(*icount));
	if (tty->ops->get_icount)
		return tty->ops->get_icount(tty, icount);
	return -ENOTTY;
}

int tty_get_tiocm(struct tty_struct *tty)
{
	return tty->ops->tiocmget ? tty->ops->tiocmget(tty) : -ENOTTY;
}

constinit const struct file_operations tty_fops = {
	.read_iter = tty_read,
	.write_iter = tty_write,
	.poll = tty_poll,
	.unlocked_ioctl = tty_ioctl,
	.compat_ioctl = tty_compat_ioctl,
	.open = tty_open,
	.release = tty_release,
	.fasync = tty_fasync,
	.splice_write = iter_file_splice_write,
	.splice_read = copy_splice_read,
	.show_fdinfo = tty_show_fdinfo,
};

constinit const struct file_operations console_fops = {
	.read_iter = tty_read,
	.write_iter = redirected_tty_write,
	.poll = tty_poll,
	.unlocked_ioctl = tty_ioctl,
	.compat_ioctl = tty_compat_ioctl,
	.open = tty_open,
	.release = tty_release,
	.fasync = tty_fasync,
	.splice_write = iter_file_splice_write,
	.splice_read = copy_splice_read,
};

constinit const struct file_operations hung_up_tty_fops = {
	.read_iter = hung_up_tty_read,
	.write_iter = hung_up_tty_write,
	.poll = hung_up_tty_poll,
	.unlocked_ioctl = hung_up_tty_ioctl,
	.compat_ioctl = hung_up_tty_ioctl,
	.release = tty_release,
	.fasync = hung_up_tty_fasync,
};

// ---------------------------------------------------------------------------------------
// Start-up: the sysctls and the two fixed nodes.

int tty_init(void)
{
	register_sysctl_init("dev/tty", tty_table);

	cdev_init(&tty_cdev, &tty_fops);
	if (cdev_add(&tty_cdev, MKDEV(TTYAUX_MAJOR, 0), 1) ||
	    register_chrdev_region(MKDEV(TTYAUX_MAJOR, 0), 1, "/dev/tty") < 0)
		panic("Couldn't register /dev/tty driver\n");
	device_create(&tty_class, nullptr, MKDEV(TTYAUX_MAJOR, 0), nullptr, "tty");

	cdev_init(&console_cdev, &console_fops);
	if (cdev_add(&console_cdev, MKDEV(TTYAUX_MAJOR, 1), 1) ||
	    register_chrdev_region(MKDEV(TTYAUX_MAJOR, 1), 1, "/dev/console") < 0)
		panic("Couldn't register /dev/console driver\n");
	struct device *d = device_create_with_groups(&tty_class, nullptr, MKDEV(TTYAUX_MAJOR, 1),
						     nullptr, cons_dev_groups, "console");
	consdev = IS_ERR(d) ? nullptr : d;

	vty_init(&console_fops);
	return 0;
}
