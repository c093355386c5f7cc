// Pseudo-terminals: pairs of ttys joined back to back, what one side writes arriving as the
// other's input. /dev/ptmx makes a new pair and hands back its master; the slave appears as
// a numbered node of the devpts instance the ptmx file belongs to.
#define pr_fmt(fmt) "pty: " fmt
#include "drivers/tty/tty.h"
#include <orvex/cdev.h>
#include <orvex/cred.h>
#include <orvex/device.h>
#include <orvex/devpts_fs.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fcntl.h>
#include <orvex/file.h>
#include <orvex/fs.h>
#include <orvex/init.h>
#include <orvex/kdev_t.h>
#include <orvex/module.h>
#include <orvex/mount.h>
#include <orvex/panic.h>
#include <orvex/pid.h>
#include <orvex/poll.h>
#include <orvex/printk.h>
#include <orvex/seq_file.h>
#include <orvex/signal.h>
#include <orvex/slab.h>
#include <orvex/uaccess.h>
#include "fs/namei.h"

extern "C" {

// Status bits that a packet-mode master reads ahead of the data.
constexpr u8 TIOCPKT_FLUSHWRITE = 0x02;
constexpr u8 TIOCPKT_STOP = 0x04;
constexpr u8 TIOCPKT_START = 0x08;
constexpr u8 TIOCPKT_NOSTOP = 0x10;
constexpr u8 TIOCPKT_DOSTOP = 0x20;
constexpr u8 TIOCPKT_IOCTL = 0x40;

constexpr int PTY_MASTER_MAJOR = 128;
constexpr int PTY_SLAVE_MAJOR = 136;
constexpr unsigned int PTMX_MAJOR = 5;
constexpr unsigned int PTMX_MINOR = 2;
// Each side's flip buffer holds at most this much of the peer's output.
constexpr int PTY_BUFFER_LIMIT = 8192;
constexpr unsigned long PTY_DRIVER_FLAGS = TTYDRV_RESET_TERMIOS | TTYDRV_REAL_RAW |
					  TTYDRV_DYNAMIC_DEV | TTYDRV_DEVPTS_MEM |
					  TTYDRV_DYNAMIC_ALLOC;
static_assert(PTY_DRIVER_FLAGS == 0x5e);

static constinit struct tty_driver *ptm_driver;
static constinit struct tty_driver *pts_driver;
// Guards the devpts index and node operations of every pair.
static constinit DEFINE_MUTEX(devpts_mutex);
static struct cdev ptmx_cdev;
static struct file_operations ptmx_fops;

static bool pty_is_master(const struct tty_struct *tty)
{
	return tty->driver->subtype == PTY_SUBTYPE_MASTER;
}

static void pty_close(struct tty_struct *tty, struct file *)
{
	if (pty_is_master(tty)) {
		if (tty->count > 1)
			pr_warn("%s: master count %d\n", tty->name, tty->count);
	} else {
		if (tty_io_error(tty))
			return;
		// The count includes the master's share.
		if (tty->count > 2)
			return;
	}
	set_bit(TTYF_IO_ERROR, &tty->flags);
	wake_up_interruptible(&tty->read_wait);
	wake_up_interruptible(&tty->write_wait);
	spin_lock_irq(&tty->ctrl.lock);
	tty->ctrl.packet = false;
	spin_unlock_irq(&tty->ctrl.lock);
	if (!tty->link)
		return;
	set_bit(TTYF_OTHER_CLOSED, &tty->link->flags);
	wake_up_interruptible(&tty->link->read_wait);
	wake_up_interruptible(&tty->link->write_wait);
	if (pty_is_master(tty)) {
		set_bit(TTYF_OTHER_CLOSED, &tty->flags);
		mutex_lock(&devpts_mutex);
		if (tty->link->driver_data)
			devpts_pty_kill(static_cast<struct dentry *>(tty->link->driver_data));
		tty->link->driver_data = nullptr;
		mutex_unlock(&devpts_mutex);
		tty_vhangup(tty->link);
	}
}

static void pty_unthrottle(struct tty_struct *tty)
{
	tty_wakeup(tty->link);
	set_bit(TTYF_THROTTLED, &tty->flags);
}

static ssize_t pty_write(struct tty_struct *tty, const u8 *buf, size_t c)
{
	struct tty_struct *to = tty->link;

	if (tty->flow.stopped || !c)
		return 0;
	return tty_insert_flip_string_and_push_buffer(to->port, buf, c);
}

static unsigned int pty_write_room(struct tty_struct *tty)
{
	if (tty->flow.stopped)
		return 0;
	return tty_buffer_space_avail(tty->link->port);
}

static void pty_flush_buffer(struct tty_struct *tty)
{
	struct tty_struct *to = tty->link;

	if (!to)
		return;
	tty_buffer_flush(to, nullptr);
	if (to->ctrl.packet) {
		spin_lock_irq(&tty->ctrl.lock);
		tty->ctrl.pktstatus |= TIOCPKT_FLUSHWRITE;
		spin_unlock_irq(&tty->ctrl.lock);
		wake_up_interruptible(&to->read_wait);
	}
}

static int pty_open(struct tty_struct *tty, struct file *)
{
	if (!tty || !tty->link)
		return -ENODEV;
	if (test_bit(TTYF_OTHER_CLOSED, &tty->flags))
		goto out;
	if (test_bit(TTYF_PTY_LOCK, &tty->link->flags))
		goto out;
	if (!pty_is_master(tty) && tty->link->count != 1)
		goto out;
	clear_bit(TTYF_IO_ERROR, &tty->flags);
	clear_bit(TTYF_OTHER_CLOSED, &tty->link->flags);
	set_bit(TTYF_THROTTLED, &tty->flags);
	return 0;
out:
	set_bit(TTYF_IO_ERROR, &tty->flags);
	return -EIO;
}

// A slave's flow-control change is reported to a packet-mode master.
static void pty_set_termios(struct tty_struct *tty, const struct ktermios *old)
{
	if (tty->link->ctrl.packet) {
		const struct ktermios *now = &tty->termios;
		bool extproc = (old && (old->c_lflag & EXTPROC)) || (now->c_lflag & EXTPROC);
		bool old_flow = old && (old->c_iflag & IXON) && old->c_cc[VSTOP] == 0x13 &&
				old->c_cc[VSTART] == 0x11;
		bool new_flow = (now->c_iflag & IXON) && now->c_cc[VSTOP] == 0x13 &&
				now->c_cc[VSTART] == 0x11;
		if (old_flow != new_flow || extproc) {
			spin_lock_irq(&tty->ctrl.lock);
			if (old_flow != new_flow) {
				tty->ctrl.pktstatus &= (u8)~(TIOCPKT_DOSTOP | TIOCPKT_NOSTOP);
				tty->ctrl.pktstatus |= new_flow ? TIOCPKT_DOSTOP : TIOCPKT_NOSTOP;
			}
			if (extproc)
				tty->ctrl.pktstatus |= TIOCPKT_IOCTL;
			spin_unlock_irq(&tty->ctrl.lock);
			wake_up_interruptible(&tty->link->read_wait);
		}
	}
	tty->termios.c_cflag &= ~(CSIZE | PARENB);
	tty->termios.c_cflag |= CS8 | CREAD;
}

static void pty_report_flow(struct tty_struct *tty, u8 set, u8 clear)
{
	if (!tty->link || !tty->link->ctrl.packet)
		return;
	unsigned long flags;
	spin_lock_irqsave(&tty->ctrl.lock, flags);
	tty->ctrl.pktstatus &= (u8)~clear;
	tty->ctrl.pktstatus |= set;
	spin_unlock_irqrestore(&tty->ctrl.lock, flags);
	__wake_up(&tty->link->read_wait, TASK_INTERRUPTIBLE, 1, (void *)(unsigned long)EVT_IN);
}

static void pty_stop(struct tty_struct *tty) { pty_report_flow(tty, TIOCPKT_STOP, TIOCPKT_START); }

static void pty_start(struct tty_struct *tty) { pty_report_flow(tty, TIOCPKT_START, TIOCPKT_STOP); }

static void pty_cleanup(struct tty_struct *tty) { tty_port_put(tty->port); }

// Installing the master makes the whole pair: the slave tty, both ports and the link.
static int ptm_install(struct tty_driver *driver, struct tty_struct *tty)
{
	struct tty_port *ports[2] = {
		static_cast<struct tty_port *>(kmalloc(sizeof(struct tty_port), GFP_KERNEL)),
		static_cast<struct tty_port *>(kmalloc(sizeof(struct tty_port), GFP_KERNEL)),
	};
	struct tty_struct *o_tty;
	int idx = tty->index;
	int retval = -ENOMEM;

	if (!ports[0] || !ports[1])
		goto err;
	if (!try_module_get(driver->other->owner))
		goto err;
	o_tty = alloc_tty_struct(driver->other, idx);
	if (!o_tty)
		goto err_put_module;
	tty_set_lock_subclass(o_tty);

	tty->termios = driver->init_termios;
	o_tty->termios = driver->other->init_termios;
	memset(&tty->termios_locked, 0, sizeof(tty->termios_locked));
	memset(&o_tty->termios_locked, 0, sizeof(o_tty->termios_locked));

	tty_driver_kref_get(driver->other);
	tty->link = o_tty;
	o_tty->link = tty;
	tty_port_init(ports[0]);
	tty_port_init(ports[1]);
	tty_buffer_set_limit(ports[0], PTY_BUFFER_LIMIT);
	tty_buffer_set_limit(ports[1], PTY_BUFFER_LIMIT);
	o_tty->port = ports[0];
	tty->port = ports[1];
	o_tty->port->itty = o_tty;
	tty_buffer_set_lock_subclass(o_tty->port);

	tty_driver_kref_get(driver);
	tty->count++;
	o_tty->count++;
	return 0;

err_put_module:
	module_put(driver->other->owner);
err:
	kfree(ports[0]);
	kfree(ports[1]);
	return retval;
}

// A slave is never made first: only the master's install creates it.
static int pts_install(struct tty_driver *, struct tty_struct *) { return -EIO; }

// At the pair's final release the index returns to its devpts instance.
static void pty_remove(struct tty_driver *, struct tty_struct *tty)
{
	struct pts_fs_info *fsi;

	if (pty_is_master(tty))
		fsi = static_cast<struct pts_fs_info *>(tty->driver_data);
	else
		fsi = static_cast<struct pts_fs_info *>(tty->link->driver_data);
	if (fsi) {
		devpts_kill_index(fsi, tty->index);
		devpts_release(fsi);
	}
}

// Masters are reached only through /dev/ptmx.
static struct tty_struct *ptm_lookup(struct tty_driver *, struct file *, int)
{
	return static_cast<struct tty_struct *>(ERR_PTR(-EIO));
}

static struct tty_struct *pts_lookup(struct tty_driver *, struct file *file, int)
{
	mutex_lock(&devpts_mutex);
	auto *tty = static_cast<struct tty_struct *>(devpts_get_priv(file->f_path.dentry));
	mutex_unlock(&devpts_mutex);
	return tty ? tty : static_cast<struct tty_struct *>(ERR_PTR(-EIO));
}

static int pty_get_int(unsigned long arg, int *v)
{
	return copy_from_user(v, user_ptr<const void>(arg), sizeof(*v)) ? -EFAULT : 0;
}

static int pty_put_int(unsigned long arg, int v)
{
	return copy_to_user(user_ptr<void>(arg), &v, sizeof(v)) ? -EFAULT : 0;
}

static int pty_set_lock(struct tty_struct *tty, unsigned long arg)
{
	int val;
	if (pty_get_int(arg, &val))
		return -EFAULT;
	if (val)
		set_bit(TTYF_PTY_LOCK, &tty->flags);
	else
		clear_bit(TTYF_PTY_LOCK, &tty->flags);
	return 0;
}

static int pty_set_pktmode(struct tty_struct *tty, unsigned long arg)
{
	int pktmode;
	if (pty_get_int(arg, &pktmode))
		return -EFAULT;

	spin_lock_irq(&tty->ctrl.lock);
	if (pktmode) {
		if (!tty->ctrl.packet) {
			tty->link->ctrl.pktstatus = 0;
			smp_mb();
			tty->ctrl.packet = true;
		}
	} else {
		tty->ctrl.packet = false;
	}
	spin_unlock_irq(&tty->ctrl.lock);
	return 0;
}

// TIOCSIG: one of the keyboard signals to the slave's foreground process group.
static int pty_signal(struct tty_struct *tty, int sig)
{
	if (sig != SIGINT_NR && sig != SIGQUIT && sig != SIGTSTP)
		return -EINVAL;
	if (tty->link) {
		struct pid *pgrp = tty_get_pgrp(tty->link);
		if (pgrp)
			kill_pgrp(pgrp, sig, 1);
		put_pid(pgrp);
	}
	return 0;
}

static int ptm_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
	switch (cmd) {
	case TIOCSPTLCK:
		return pty_set_lock(tty, arg);
	case TIOCGPTLCK:
		return pty_put_int(arg, test_bit(TTYF_PTY_LOCK, &tty->flags) ? 1 : 0);
	case TIOCPKT:
		return pty_set_pktmode(tty, arg);
	case TIOCGPKT:
		return pty_put_int(arg, tty->ctrl.packet ? 1 : 0);
	case TIOCGPTN:
		return pty_put_int(arg, tty->index);
	case TIOCSIG:
		return pty_signal(tty, (int)arg);
	}
	return -ENOIOCTLCMD;
}

static long ptm_compat_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
	// The signal number is a value; every other argument is a 32-bit pointer.
	return ptm_ioctl(tty, cmd, cmd == TIOCSIG ? arg : (unsigned long)(u32)arg);
}

static void pty_show_fdinfo(struct tty_struct *tty, struct seq_file *m)
{
	seq_printf(m, "tty-index:\t%d\n", tty->index);
}

static const struct tty_operations ptm_ops = {
	.lookup = ptm_lookup,
	.install = ptm_install,
	.remove = pty_remove,
	.open = pty_open,
	.close = pty_close,
	.cleanup = pty_cleanup,
	.write = pty_write,
	.write_room = pty_write_room,
	.ioctl = ptm_ioctl,
	.compat_ioctl = ptm_compat_ioctl,
	.unthrottle = pty_unthrottle,
	.flush_buffer = pty_flush_buffer,
	.show_fdinfo = pty_show_fdinfo,
};

static const struct tty_operations pts_ops = {
	.lookup = pts_lookup,
	.install = pts_install,
	.remove = pty_remove,
	.open = pty_open,
	.close = pty_close,
	.cleanup = pty_cleanup,
	.write = pty_write,
	.write_room = pty_write_room,
	.set_termios = pty_set_termios,
	.unthrottle = pty_unthrottle,
	.stop = pty_stop,
	.start = pty_start,
	.flush_buffer = pty_flush_buffer,
};

int ptm_open_peer(struct file *master, struct tty_struct *tty, int flags)
{
	if (tty->driver != ptm_driver)
		return -EIO;

	int fd = get_unused_fd_flags((unsigned int)flags);
	if (fd < 0)
		return fd;
	struct vfsmount *mnt =
		devpts_mntget(master, static_cast<struct pts_fs_info *>(tty->driver_data));
	if (IS_ERR(mnt)) {
		put_unused_fd((unsigned int)fd);
		return (int)PTR_ERR(mnt);
	}
	struct path path = { .mnt = mnt, .dentry = static_cast<struct dentry *>(tty->link->driver_data) };
	struct file *filp = path.dentry ? dentry_open(&path, flags, current_cred())
					: static_cast<struct file *>(ERR_PTR(-EIO));
	mntput(mnt);
	if (IS_ERR(filp)) {
		put_unused_fd((unsigned int)fd);
		return (int)PTR_ERR(filp);
	}
	fd_install((unsigned int)fd, filp);
	return fd;
}

// Opening /dev/ptmx: a new index, a new pair, the slave's node; the caller gets the master.
static int ptmx_open(struct inode *inode, struct file *filp) __no_lock_analysis
{
	struct pts_fs_info *fsi;
	struct tty_struct *tty;
	struct dentry *dentry;
	int retval, index;

	nonseekable_open(inode, filp);
	filp->f_mode |= FMODE_NONOTIFY;
	retval = tty_alloc_file(filp);
	if (retval)
		return retval;

	fsi = devpts_acquire(filp);
	if (IS_ERR(fsi)) {
		retval = (int)PTR_ERR(fsi);
		goto out_free_file;
	}
	mutex_lock(&devpts_mutex);
	index = devpts_new_index(fsi);
	mutex_unlock(&devpts_mutex);
	retval = index;
	if (index < 0)
		goto out_put_fsi;

	mutex_lock(&tty_mutex);
	tty = tty_init_dev(ptm_driver, index);
	mutex_unlock(&tty_mutex);
	if (IS_ERR(tty)) {
		retval = (int)PTR_ERR(tty);
		goto out;
	}

	// tty_init_dev handed the master back locked.
	set_bit(TTYF_PTY_LOCK, &tty->flags);
	tty->driver_data = fsi;
	tty_add_file(tty, filp);

	dentry = devpts_pty_new(fsi, index, tty->link);
	if (IS_ERR(dentry)) {
		retval = (int)PTR_ERR(dentry);
		goto err_release;
	}
	tty->link->driver_data = dentry;

	retval = ptm_driver->ops->open(tty, filp);
	if (retval)
		goto err_release;
	tty_unlock(tty);
	return 0;

err_release:
	tty_unlock(tty);
	// The full release returns the index and the instance through remove.
	tty_release(inode, filp);
	return retval;
out:
	devpts_kill_index(fsi, index);
out_put_fsi:
	devpts_release(fsi);
out_free_file:
	tty_free_file(filp);
	return retval;
}

static struct tty_driver *pty_alloc(const char *what)
{
	struct tty_driver *d = tty_alloc_driver(PTY_INDEX_MAX, PTY_DRIVER_FLAGS);
	if (IS_ERR(d))
		panic("Couldn't allocate Unix98 %s driver", what);
	return d;
}

int __init pty_init(void)
{
	ptm_driver = pty_alloc("ptm");
	pts_driver = pty_alloc("pts");

	ptm_driver->driver_name = "pty_master";
	ptm_driver->name = "ptm";
	ptm_driver->major = PTY_MASTER_MAJOR;
	ptm_driver->minor_start = 0;
	ptm_driver->type = TTYDRV_TYPE_PTY;
	ptm_driver->subtype = PTY_SUBTYPE_MASTER;
	ptm_driver->init_termios = tty_std_termios;
	ptm_driver->init_termios.c_iflag = 0;
	ptm_driver->init_termios.c_oflag = 0;
	ptm_driver->init_termios.c_cflag = B38400 | CS8 | CREAD;
	ptm_driver->init_termios.c_lflag = 0;
	ptm_driver->init_termios.c_ispeed = 38400;
	ptm_driver->init_termios.c_ospeed = 38400;
	ptm_driver->other = pts_driver;
	ptm_driver->ops = &ptm_ops;

	pts_driver->driver_name = "pty_slave";
	pts_driver->name = "pts";
	pts_driver->major = PTY_SLAVE_MAJOR;
	pts_driver->minor_start = 0;
	pts_driver->type = TTYDRV_TYPE_PTY;
	pts_driver->subtype = PTY_SUBTYPE_SLAVE;
	pts_driver->init_termios = tty_std_termios;
	pts_driver->init_termios.c_cflag = B38400 | CS8 | CREAD;
	pts_driver->init_termios.c_ispeed = 38400;
	pts_driver->init_termios.c_ospeed = 38400;
	pts_driver->other = ptm_driver;
	pts_driver->ops = &pts_ops;

	if (tty_register_driver(ptm_driver))
		panic("Couldn't register Unix98 ptm driver");
	if (tty_register_driver(pts_driver))
		panic("Couldn't register Unix98 pts driver");

	tty_default_fops(&ptmx_fops);
	ptmx_fops.open = ptmx_open;
	cdev_init(&ptmx_cdev, &ptmx_fops);
	if (cdev_add(&ptmx_cdev, MKDEV(PTMX_MAJOR, PTMX_MINOR), 1) ||
	    register_chrdev_region(MKDEV(PTMX_MAJOR, PTMX_MINOR), 1, "/dev/ptmx") < 0)
		panic("Couldn't register /dev/ptmx driver");
	device_create(&tty_class, nullptr, MKDEV(PTMX_MAJOR, PTMX_MINOR), nullptr, "ptmx");
	return 0;
}

} // extern "C"

device_initcall(pty_init);
