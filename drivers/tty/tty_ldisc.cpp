// Line disciplines: the registry of numbered disciplines, the instance attached to each
// tty, shared references for readers and writers, the exclusive lock for changes, TIOCSETD
// with its fall-backs, hangup and final release, and the listing of the registry.
#define pr_fmt(fmt) "tty: " fmt
#include <orvex/tty.h>
#include <orvex/tty_ldisc.h>
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/module.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>

extern "C" {

static constinit DEFINE_RAW_SPINLOCK(tty_ldiscs_lock);
static constinit struct tty_ldisc_ops *tty_ldiscs[NR_LDISC_SLOTS];

static constexpr long LDISC_CHANGE_TIMEOUT = 5 * HZ;

static struct tty_ldisc_ops *get_ldops(int disc)
{
	unsigned long flags;
	struct tty_ldisc_ops *ldops, *ret;

	raw_spin_lock_irqsave(&tty_ldiscs_lock, flags);
	ret = (struct tty_ldisc_ops *)ERR_PTR(-EINVAL);
	ldops = tty_ldiscs[disc];
	if (ldops) {
		ret = (struct tty_ldisc_ops *)ERR_PTR(-EAGAIN);
		if (try_module_get(ldops->owner))
			ret = ldops;
	}
	raw_spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
	return ret;
}

static void put_ldops(struct tty_ldisc_ops *ldops)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&tty_ldiscs_lock, flags);
	module_put(ldops->owner);
	raw_spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
}

static struct tty_ldisc *tty_ldisc_get(struct tty_struct *tty, int disc)
{
	if (disc < N_TTY || disc >= NR_LDISC_SLOTS)
		return (struct tty_ldisc *)ERR_PTR(-EINVAL);

	struct tty_ldisc_ops *ldops = get_ldops(disc);
	if (IS_ERR(ldops)) {
		if (!capable(CAP_SYS_MODULE) && !tty_ldisc_autoload)
			return (struct tty_ldisc *)ERR_PTR(-EPERM);
		request_module("tty-ldisc-%d", disc);
		ldops = get_ldops(disc);
		if (IS_ERR(ldops))
			return (struct tty_ldisc *)ldops;
	}
	// A 16-byte allocation that the allocator does not fail.
	struct tty_ldisc *ld = (struct tty_ldisc *)kmalloc(sizeof(*ld), GFP_KERNEL | __GFP_NOFAIL);
	ld->ops = ldops;
	ld->tty = tty;
	return ld;
}

static void tty_ldisc_put(struct tty_ldisc *ld)
{
	if (WARN_ON_ONCE(!ld))
		return;
	put_ldops(ld->ops);
	kfree(ld);
}

static int tty_ldisc_open(struct tty_struct *tty, struct tty_ldisc *ld)
{
	WARN_ON(test_and_set_bit(TTYF_LDISC_OPEN, &tty->flags));
	if (ld->ops->open) {
		int ret = ld->ops->open(tty);
		if (ret)
			clear_bit(TTYF_LDISC_OPEN, &tty->flags);
		return ret;
	}
	return 0;
}

static void tty_ldisc_close(struct tty_struct *tty, struct tty_ldisc *ld)
{
	WARN_ON(!test_bit(TTYF_LDISC_OPEN, &tty->flags));
	clear_bit(TTYF_LDISC_OPEN, &tty->flags);
	if (ld->ops->close)
		ld->ops->close(tty);
}

static void tty_set_termios_ldisc(struct tty_struct *tty, int disc)
{
	down_write(&tty->termios_rwsem);
	tty->termios.c_line = (cc_t)disc;
	up_write(&tty->termios_rwsem);
	tty->disc_data = nullptr;
	tty->receive_room = 0;
}

// Attaches and opens the discipline numbered ld, 0 or the error.
static int tty_ldisc_failto(struct tty_struct *tty, int ld)
{
	struct tty_ldisc *disc = tty_ldisc_get(tty, ld);
	if (IS_ERR(disc))
		return (int)PTR_ERR(disc);
	tty->ldisc = disc;
	tty_set_termios_ldisc(tty, ld);
	int r = tty_ldisc_open(tty, disc);
	if (r < 0)
		tty_ldisc_put(disc);
	return r;
}

static void tty_ldisc_restore(struct tty_struct *tty, struct tty_ldisc *old)
{
	if (tty_ldisc_failto(tty, old->ops->num) < 0) {
		const char *name = tty_name(tty);
		pr_warn("Falling back ldisc for %s.\n", name);
		if (tty_ldisc_failto(tty, N_TTY) < 0 && tty_ldisc_failto(tty, N_NULL) < 0)
			panic("Couldn't open N_NULL ldisc for %s.", name);
	}
}

static void tty_ldisc_kill(struct tty_struct *tty)
{
	if (!tty->ldisc)
		return;
	tty_ldisc_close(tty, tty->ldisc);
	tty_ldisc_put(tty->ldisc);
	tty->ldisc = nullptr;
}

static int tty_ldisc_lock_pair_timeout(struct tty_struct *tty, struct tty_struct *tty2, long timeout)
{
	int ret;
	if (tty < tty2) {
		ret = ldsem_down_write(&tty->ldisc_sem, timeout);
		if (ret) {
			ret = ldsem_down_write(&tty2->ldisc_sem, timeout);
			if (!ret)
				ldsem_up_write(&tty->ldisc_sem);
		}
	} else {
		ret = ldsem_down_write(&tty2->ldisc_sem, timeout);
		if (ret) {
			ret = ldsem_down_write(&tty->ldisc_sem, timeout);
			if (!ret)
				ldsem_up_write(&tty2->ldisc_sem);
		}
	}
	return ret ? 0 : -EBUSY;
}

} // extern "C"

int tty_ldisc_autoload = 1;

int tty_register_ldisc(struct tty_ldisc_ops *new_ldisc)
{
	if (new_ldisc->num < N_TTY || new_ldisc->num >= NR_LDISC_SLOTS)
		return -EINVAL;
	unsigned long flags;
	raw_spin_lock_irqsave(&tty_ldiscs_lock, flags);
	tty_ldiscs[new_ldisc->num] = new_ldisc;
	raw_spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
	return 0;
}

void tty_unregister_ldisc(struct tty_ldisc_ops *ldisc)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&tty_ldiscs_lock, flags);
	tty_ldiscs[ldisc->num] = nullptr;
	raw_spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
}

struct tty_ldisc *tty_ldisc_ref_wait(struct tty_struct *tty)
{
	ldsem_down_read(&tty->ldisc_sem, MAX_SCHEDULE_TIMEOUT_LDSEM);
	struct tty_ldisc *ld = tty->ldisc;
	if (!ld)
		ldsem_up_read(&tty->ldisc_sem);
	return ld;
}

struct tty_ldisc *tty_ldisc_ref(struct tty_struct *tty)
{
	struct tty_ldisc *ld = nullptr;
	if (ldsem_down_read_trylock(&tty->ldisc_sem)) {
		ld = tty->ldisc;
		if (!ld)
			ldsem_up_read(&tty->ldisc_sem);
	}
	return ld;
}

void tty_ldisc_deref(struct tty_ldisc *ld) { ldsem_up_read(&ld->tty->ldisc_sem); }

int tty_ldisc_lock(struct tty_struct *tty, unsigned long timeout)
{
	// Sleepers holding a reference return and drop it before the exclusive wait.
	set_bit(TTYF_LDISC_CHANGING, &tty->flags);
	wake_up_interruptible_all(&tty->read_wait);
	wake_up_interruptible_all(&tty->write_wait);
	if (!ldsem_down_write(&tty->ldisc_sem, (long)timeout))
		return -EBUSY;
	set_bit(TTYF_LDISC_HALTED, &tty->flags);
	return 0;
}

void tty_ldisc_unlock(struct tty_struct *tty)
{
	clear_bit(TTYF_LDISC_HALTED, &tty->flags);
	clear_bit(TTYF_LDISC_CHANGING, &tty->flags);
	ldsem_up_write(&tty->ldisc_sem);
}

void tty_ldisc_flush(struct tty_struct *tty)
{
	struct tty_ldisc *ld = tty_ldisc_ref(tty);
	tty_buffer_flush(tty, ld);
	if (ld)
		tty_ldisc_deref(ld);
}

int tty_set_ldisc(struct tty_struct *tty, int disc)
{
	struct tty_ldisc *new_ldisc = tty_ldisc_get(tty, disc);
	if (IS_ERR(new_ldisc))
		return (int)PTR_ERR(new_ldisc);

	tty_lock(tty);
	int retval = tty_ldisc_lock(tty, LDISC_CHANGE_TIMEOUT);
	if (retval)
		goto err;

	if (!tty->ldisc) {
		retval = -EIO;
		goto out;
	}
	// The same discipline again: nothing changes.
	if (tty->ldisc->ops->num == disc)
		goto out;
	if (test_bit(TTYF_HUPPED, &tty->flags)) {
		retval = -EIO;
		goto out;
	}
	if (tty->ops->ldisc_ok) {
		retval = tty->ops->ldisc_ok(tty, disc);
		if (retval)
			goto out;
	}

	{
		struct tty_ldisc *old_ldisc = tty->ldisc;
		tty_ldisc_close(tty, old_ldisc);
		tty->ldisc = new_ldisc;
		tty_set_termios_ldisc(tty, disc);
		retval = tty_ldisc_open(tty, new_ldisc);
		if (retval < 0) {
			tty_ldisc_put(new_ldisc);
			tty_ldisc_restore(tty, old_ldisc);
		}
		if (tty->ldisc->ops->num != old_ldisc->ops->num && tty->ops->set_ldisc) {
			down_read(&tty->termios_rwsem);
			tty->ops->set_ldisc(tty);
			up_read(&tty->termios_rwsem);
		}
		// What is left over to put is the old instance.
		new_ldisc = old_ldisc;
	}
out:
	tty_ldisc_unlock(tty);
	tty_buffer_restart_work(tty->port);
err:
	tty_ldisc_put(new_ldisc);
	tty_unlock(tty);
	return retval;
}

int tty_ldisc_reinit(struct tty_struct *tty, int disc)
{
	if (disc < N_TTY || disc >= NR_LDISC_SLOTS)
		return -EINVAL;
	struct tty_ldisc *ld = tty_ldisc_get(tty, disc);
	if (IS_ERR(ld)) {
		BUG_ON(disc == N_TTY);
		return (int)PTR_ERR(ld);
	}
	if (tty->ldisc) {
		tty_ldisc_close(tty, tty->ldisc);
		tty_ldisc_put(tty->ldisc);
	}
	tty->ldisc = ld;
	tty_set_termios_ldisc(tty, disc);
	int retval = tty_ldisc_open(tty, tty->ldisc);
	if (retval) {
		tty_ldisc_put(tty->ldisc);
		tty->ldisc = nullptr;
	}
	return retval;
}

void tty_ldisc_hangup(struct tty_struct *tty, bool reinit)
{
	struct tty_ldisc *ld = tty_ldisc_ref(tty);
	if (ld) {
		if (ld->ops->flush_buffer)
			ld->ops->flush_buffer(tty);
		tty_driver_flush_buffer(tty);
		if (test_bit(TTYF_DO_WRITE_WAKEUP, &tty->flags) && ld->ops->write_wakeup)
			ld->ops->write_wakeup(tty);
		if (ld->ops->hangup)
			ld->ops->hangup(tty);
		tty_ldisc_deref(ld);
	}
	wake_up_interruptible_all(&tty->write_wait);
	wake_up_interruptible_all(&tty->read_wait);

	tty_ldisc_lock(tty, (unsigned long)MAX_SCHEDULE_TIMEOUT_LDSEM);
	if (tty->driver->flags & TTYDRV_RESET_TERMIOS) {
		down_write(&tty->termios_rwsem);
		tty->termios = tty->driver->init_termios;
		tty->termios.c_ispeed = tty_termios_input_baud_rate(&tty->termios);
		tty->termios.c_ospeed = tty_termios_baud_rate(&tty->termios);
		up_write(&tty->termios_rwsem);
	}
	if (tty->ldisc) {
		if (reinit) {
			if (tty_ldisc_reinit(tty, tty->termios.c_line) < 0 &&
			    tty_ldisc_reinit(tty, N_TTY) < 0)
				WARN_ON(tty_ldisc_reinit(tty, N_NULL) < 0);
		} else {
			tty_ldisc_kill(tty);
		}
	}
	tty_ldisc_unlock(tty);
}

int tty_ldisc_setup(struct tty_struct *tty, struct tty_struct *o_tty)
{
	int retval = tty_ldisc_open(tty, tty->ldisc);
	if (retval)
		return retval;
	if (o_tty) {
		retval = tty_ldisc_open(o_tty, o_tty->ldisc);
		if (retval) {
			tty_ldisc_close(tty, tty->ldisc);
			return retval;
		}
	}
	return 0;
}

void tty_ldisc_release(struct tty_struct *tty)
{
	struct tty_struct *o_tty = tty->link;

	if (o_tty)
		tty_ldisc_lock_pair_timeout(tty, o_tty, MAX_SCHEDULE_TIMEOUT_LDSEM);
	else
		ldsem_down_write(&tty->ldisc_sem, MAX_SCHEDULE_TIMEOUT_LDSEM);
	set_bit(TTYF_LDISC_HALTED, &tty->flags);
	if (o_tty)
		set_bit(TTYF_LDISC_HALTED, &o_tty->flags);
	tty_ldisc_kill(tty);
	if (o_tty)
		tty_ldisc_kill(o_tty);
	ldsem_up_write(&tty->ldisc_sem);
	if (o_tty)
		ldsem_up_write(&o_tty->ldisc_sem);
}

int tty_ldisc_init(struct tty_struct *tty)
{
	struct tty_ldisc *ld = tty_ldisc_get(tty, N_TTY);
	if (IS_ERR(ld))
		return (int)PTR_ERR(ld);
	tty->ldisc = ld;
	return 0;
}

void tty_ldisc_deinit(struct tty_struct *tty)
{
	if (tty->ldisc)
		tty_ldisc_put(tty->ldisc);
	tty->ldisc = nullptr;
}

// The registry listing: one line per registered discipline whose module can be pinned.
extern "C" {

static void *tty_ldiscs_seq_start(struct seq_file *, loff_t *pos)
{
	return (*pos < NR_LDISC_SLOTS) ? pos : nullptr;
}

static void *tty_ldiscs_seq_next(struct seq_file *, void *, loff_t *pos)
{
	(*pos)++;
	return (*pos < NR_LDISC_SLOTS) ? pos : nullptr;
}

static void tty_ldiscs_seq_stop(struct seq_file *, void *) {}

static int tty_ldiscs_seq_show(struct seq_file *m, void *v)
{
	int i = (int)*(loff_t *)v;
	struct tty_ldisc_ops *ldops = get_ldops(i);
	if (IS_ERR(ldops))
		return 0;
	seq_printf(m, "%-10s %2d\n", ldops->name ? ldops->name : "???", i);
	put_ldops(ldops);
	return 0;
}

} // extern "C"

constinit const struct seq_operations tty_ldiscs_seq_ops = {
	.start = tty_ldiscs_seq_start,
	.stop = tty_ldiscs_seq_stop,
	.next = tty_ldiscs_seq_next,
	.show = tty_ldiscs_seq_show,
};
