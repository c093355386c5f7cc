// Terminal settings: the termios ioctls in their three record forms, locked bits, soft
// carrier, output flow and flushing, drain waits, the speed codes of c_cflag and the
// throttle handshake between a discipline and its driver.
#define pr_fmt(fmt) "tty: " fmt
#include "drivers/tty/tty.h"
#include <orvex/capability.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/sched/signal.h>
#include <orvex/signal.h>
#include <orvex/string.h>
#include <orvex/timer.h>
#include <orvex/uaccess.h>
#include <orvex/user_namespace.h>

extern "C" {

static constexpr int TERMIOS_FLUSH = 1;
static constexpr int TERMIOS_WAIT = 2;
static constexpr int TERMIOS_TERMIO = 4;
static constexpr int TERMIOS_OLD = 8;

static constexpr speed_t baud_table[] = {
	0,	 50,	  75,	   110,	    134,     150,     200,     300,	600,	 1200,	  1800,
	2400,	 4800,	  9600,	   19200,   38400,   57600,   115200,  230400,	460800,	 500000,  576000,
	921600, 1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000,
};
static constexpr int n_baud_table = (int)(sizeof(baud_table) / sizeof(baud_table[0]));
static_assert(n_baud_table == 31);

static constexpr tcflag_t baud_code(int i) { return i <= 15 ? (tcflag_t)i : (tcflag_t)(CBAUDEX + (i - 15)); }

static speed_t lookup_code(tcflag_t cbaud)
{
	if (cbaud & CBAUDEX) {
		cbaud &= ~CBAUDEX;
		cbaud += 15;
	}
	return cbaud < (tcflag_t)n_baud_table ? baud_table[cbaud] : 0;
}

static void unset_locked_termios(struct tty_struct *tty, const struct ktermios *old)
{
	struct ktermios *termios = &tty->termios;
	struct ktermios *locked = &tty->termios_locked;

	auto keep = [](tcflag_t now, tcflag_t was, tcflag_t lock) { return (now & ~lock) | (was & lock); };
	termios->c_iflag = keep(termios->c_iflag, old->c_iflag, locked->c_iflag);
	termios->c_oflag = keep(termios->c_oflag, old->c_oflag, locked->c_oflag);
	termios->c_cflag = keep(termios->c_cflag, old->c_cflag, locked->c_cflag);
	termios->c_lflag = keep(termios->c_lflag, old->c_lflag, locked->c_lflag);
	termios->c_line = locked->c_line ? old->c_line : termios->c_line;
	for (int i = 0; i < NCCS; i++)
		termios->c_cc[i] = locked->c_cc[i] ? old->c_cc[i] : termios->c_cc[i];
}

static void copy_termios(struct tty_struct *tty, struct ktermios *kterm)
{
	down_read(&tty->termios_rwsem);
	*kterm = tty->termios;
	up_read(&tty->termios_rwsem);
}

static void copy_termios_locked(struct tty_struct *tty, struct ktermios *kterm)
{
	down_read(&tty->termios_rwsem);
	*kterm = tty->termios_locked;
	up_read(&tty->termios_rwsem);
}

static void termios_to_user_form(const struct ktermios *k, struct termios *u)
{
	memcpy(u, k, sizeof(*u));
}

static int user_termio_to_kernel_termios(struct ktermios *termios, user_ptr<const void> arg)
{
	struct termio v;
	if (copy_from_user(&v, arg, sizeof(v)))
		return -EFAULT;
	termios->c_iflag = (0xffff0000 & termios->c_iflag) | v.c_iflag;
	termios->c_oflag = (0xffff0000 & termios->c_oflag) | v.c_oflag;
	termios->c_cflag = (0xffff0000 & termios->c_cflag) | v.c_cflag;
	termios->c_lflag = (0xffff0000 & termios->c_lflag) | v.c_lflag;
	termios->c_line = v.c_line;
	memcpy(termios->c_cc, v.c_cc, NCC);
	return 0;
}

static int kernel_termios_to_user_termio(user_ptr<void> arg, const struct ktermios *termios)
{
	struct termio v;
	memset(&v, 0, sizeof(v));
	v.c_iflag = (unsigned short)termios->c_iflag;
	v.c_oflag = (unsigned short)termios->c_oflag;
	v.c_cflag = (unsigned short)termios->c_cflag;
	v.c_lflag = (unsigned short)termios->c_lflag;
	v.c_line = termios->c_line;
	memcpy(v.c_cc, termios->c_cc, NCC);
	return copy_to_user(arg, &v, sizeof(v)) ? -EFAULT : 0;
}

static int set_termios(struct tty_struct *tty, unsigned long arg, int opt)
{
	struct ktermios tmp_termios;
	user_ptr<const void> uarg(arg);

	int retval = tty_check_change(tty);
	if (retval)
		return retval;

	copy_termios(tty, &tmp_termios);
	if (opt & TERMIOS_TERMIO) {
		if (user_termio_to_kernel_termios(&tmp_termios, uarg))
			return -EFAULT;
	} else if (opt & TERMIOS_OLD) {
		if (copy_from_user(&tmp_termios, uarg, sizeof(struct termios)))
			return -EFAULT;
	} else {
		if (copy_from_user(&tmp_termios, uarg, sizeof(struct termios2)))
			return -EFAULT;
	}
	tmp_termios.c_ispeed = tty_termios_input_baud_rate(&tmp_termios);
	tmp_termios.c_ospeed = tty_termios_baud_rate(&tmp_termios);

	if (opt & (TERMIOS_FLUSH | TERMIOS_WAIT)) {
	retry_write_wait:
		long w = tty_wait_event(&tty->write_wait, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT,
					[&] { return !tty_chars_in_buffer(tty); });
		if (w < 0)
			return (int)w;
		if (tty_write_lock(tty, false) < 0)
			goto retry_write_wait;
		// Output that appeared meanwhile is drained before the change.
		if (tty_chars_in_buffer(tty)) {
			tty_write_unlock(tty);
			goto retry_write_wait;
		}
		if (opt & TERMIOS_FLUSH) {
			struct tty_ldisc *ld = tty_ldisc_ref(tty);
			if (ld) {
				if (ld->ops->flush_buffer)
					ld->ops->flush_buffer(tty);
				tty_ldisc_deref(ld);
			}
		}
		if ((opt & TERMIOS_WAIT) && tty->ops->wait_until_sent) {
			tty->ops->wait_until_sent(tty, 0);
			if (signal_pending(get_current())) {
				tty_write_unlock(tty);
				return -ERESTARTSYS;
			}
		}
		tty_set_termios(tty, &tmp_termios);
		tty_write_unlock(tty);
	} else {
		tty_set_termios(tty, &tmp_termios);
	}
	return 0;
}

static int set_ltermios_user(struct tty_struct *real_tty, unsigned long arg)
{
	struct ktermios kterm;
	if (!capable(CAP_CHECKPOINT_RESTORE) && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	copy_termios_locked(real_tty, &kterm);
	if (copy_from_user(&kterm, user_ptr<const void>(arg), sizeof(struct termios)))
		return -EFAULT;
	down_write(&real_tty->termios_rwsem);
	real_tty->termios_locked = kterm;
	up_write(&real_tty->termios_rwsem);
	return 0;
}

static int tty_change_softcar(struct tty_struct *tty, bool enable)
{
	int ret = 0;
	tcflag_t bit = enable ? CLOCAL : 0;

	down_write(&tty->termios_rwsem);
	struct ktermios old = tty->termios;
	tty->termios.c_cflag &= ~CLOCAL;
	tty->termios.c_cflag |= bit;
	if (tty->ops->set_termios)
		tty->ops->set_termios(tty, &old);
	if ((tty->termios.c_cflag & CLOCAL) != bit)
		ret = -EINVAL;
	up_write(&tty->termios_rwsem);
	return ret;
}

static int put_int(unsigned long arg, int v)
{
	return copy_to_user(user_ptr<void>(arg), &v, sizeof(v)) ? -EFAULT : 0;
}

static int get_int(unsigned long arg, int *v)
{
	return copy_from_user(v, user_ptr<const void>(arg), sizeof(*v)) ? -EFAULT : 0;
}

} // extern "C"

unsigned int tty_chars_in_buffer(struct tty_struct *tty)
{
	return tty->ops->chars_in_buffer ? tty->ops->chars_in_buffer(tty) : 0;
}

unsigned int tty_write_room(struct tty_struct *tty)
{
	return tty->ops->write_room ? tty->ops->write_room(tty) : TTY_WRITE_CHUNK;
}

void tty_driver_flush_buffer(struct tty_struct *tty)
{
	if (tty->ops->flush_buffer)
		tty->ops->flush_buffer(tty);
}

bool tty_throttle_safe(struct tty_struct *tty)
{
	bool ret = true;
	mutex_lock(&tty->throttle_mutex);
	if (!test_bit(TTYF_THROTTLED, &tty->flags)) {
		if (tty->flow_change != TTY_THROTTLE_SAFE) {
			ret = false;
		} else {
			set_bit(TTYF_THROTTLED, &tty->flags);
			if (tty->ops->throttle)
				tty->ops->throttle(tty);
		}
	}
	mutex_unlock(&tty->throttle_mutex);
	return ret;
}

bool tty_unthrottle_safe(struct tty_struct *tty)
{
	bool ret = true;
	mutex_lock(&tty->throttle_mutex);
	if (test_bit(TTYF_THROTTLED, &tty->flags)) {
		if (tty->flow_change != TTY_UNTHROTTLE_SAFE) {
			ret = false;
		} else {
			clear_bit(TTYF_THROTTLED, &tty->flags);
			if (tty->ops->unthrottle)
				tty->ops->unthrottle(tty);
		}
	}
	mutex_unlock(&tty->throttle_mutex);
	return ret;
}

void tty_unthrottle(struct tty_struct *tty)
{
	down_write(&tty->termios_rwsem);
	if (test_and_clear_bit(TTYF_THROTTLED, &tty->flags) && tty->ops->unthrottle)
		tty->ops->unthrottle(tty);
	tty->flow_change = 0;
	up_write(&tty->termios_rwsem);
}

void tty_wait_until_sent(struct tty_struct *tty, long timeout)
{
	if (!timeout)
		timeout = MAX_SCHEDULE_TIMEOUT;
	timeout = tty_wait_event(&tty->write_wait, TASK_INTERRUPTIBLE, timeout,
				 [&] { return !tty_chars_in_buffer(tty); });
	if (timeout <= 0)
		return;
	if (timeout == MAX_SCHEDULE_TIMEOUT)
		timeout = 0;
	if (tty->ops->wait_until_sent)
		tty->ops->wait_until_sent(tty, (int)timeout);
}

void tty_termios_copy_hw(struct ktermios *new_termios, const struct ktermios *old)
{
	constexpr tcflag_t soft = HUPCL | CREAD | CLOCAL;
	new_termios->c_cflag &= soft;
	new_termios->c_cflag |= old->c_cflag & ~soft;
	new_termios->c_ispeed = old->c_ispeed;
	new_termios->c_ospeed = old->c_ospeed;
}

bool tty_termios_hw_change(const struct ktermios *a, const struct ktermios *b)
{
	if (a->c_ispeed != b->c_ispeed || a->c_ospeed != b->c_ospeed)
		return true;
	return ((a->c_cflag ^ b->c_cflag) & ~(HUPCL | CREAD | CLOCAL)) != 0;
}

unsigned char tty_get_char_size(unsigned int cflag)
{
	switch (cflag & CSIZE) {
	case CS5:
		return 5;
	case CS6:
		return 6;
	case CS7:
		return 7;
	default:
		return 8;
	}
}

unsigned char tty_get_frame_size(unsigned int cflag)
{
	unsigned char bits = (unsigned char)(2 + tty_get_char_size(cflag));
	if (cflag & CSTOPB)
		bits++;
	if (cflag & PARENB)
		bits++;
	if (cflag & ADDRB)
		bits++;
	return bits;
}

speed_t tty_termios_baud_rate(const struct ktermios *termios)
{
	tcflag_t cbaud = termios->c_cflag & CBAUD;
	if (cbaud == BOTHER)
		return termios->c_ospeed;
	return lookup_code(cbaud);
}

speed_t tty_termios_input_baud_rate(const struct ktermios *termios)
{
	tcflag_t cbaud = (termios->c_cflag >> IBSHIFT) & CBAUD;
	if (cbaud == B0)
		return tty_termios_baud_rate(termios);
	if (cbaud == BOTHER)
		return termios->c_ispeed;
	return lookup_code(cbaud);
}

void tty_termios_encode_baud_rate(struct ktermios *termios, speed_t ibaud, speed_t obaud)
{
	int i = 0;
	int ifound = -1, ofound = -1;
	speed_t iclose = ibaud / 50, oclose = obaud / 50;
	bool ibinput = false;

	if (obaud == 0)
		ibaud = 0;
	termios->c_ispeed = ibaud;
	termios->c_ospeed = obaud;

	if (((termios->c_cflag >> IBSHIFT) & CBAUD) != B0)
		ibinput = true;
	if ((termios->c_cflag & CBAUD) == BOTHER) {
		oclose = 0;
		if (!ibinput)
			iclose = 0;
	}
	if (((termios->c_cflag >> IBSHIFT) & CBAUD) == BOTHER)
		iclose = 0;

	termios->c_cflag &= ~CBAUD;
	termios->c_cflag &= ~(CBAUD << IBSHIFT);

	do {
		if (obaud - oclose <= baud_table[i] && obaud + oclose >= baud_table[i]) {
			termios->c_cflag |= baud_code(i);
			ofound = i;
		}
		if (ibaud - iclose <= baud_table[i] && ibaud + iclose >= baud_table[i]) {
			// The same entry as the output speed without an input code: input follows
			// output (code 0).
			if (ofound == i && !ibinput) {
				ifound = i;
			} else {
				ifound = i;
				termios->c_cflag |= (baud_code(i) << IBSHIFT);
			}
		}
	} while (++i < n_baud_table);

	if (ofound == -1)
		termios->c_cflag |= BOTHER;
	if (ifound == -1 && (ibaud != obaud || ibinput))
		termios->c_cflag |= (BOTHER << IBSHIFT);
}

void tty_encode_baud_rate(struct tty_struct *tty, speed_t ibaud, speed_t obaud)
{
	tty_termios_encode_baud_rate(&tty->termios, ibaud, obaud);
}

int tty_set_termios(struct tty_struct *tty, struct ktermios *new_termios)
{
	WARN_ON(tty->driver->type == TTYDRV_TYPE_PTY && tty->driver->subtype == PTY_SUBTYPE_MASTER);

	down_write(&tty->termios_rwsem);
	struct ktermios old_termios = tty->termios;
	tty->termios = *new_termios;
	unset_locked_termios(tty, &old_termios);
	// ADDRB is the driver's: never changed from here.
	tty->termios.c_cflag ^= (tty->termios.c_cflag ^ old_termios.c_cflag) & ADDRB;

	if (tty->ops->set_termios)
		tty->ops->set_termios(tty, &old_termios);
	else
		tty_termios_copy_hw(&tty->termios, &old_termios);

	struct tty_ldisc *ld = tty_ldisc_ref(tty);
	if (ld) {
		if (ld->ops->set_termios)
			ld->ops->set_termios(tty, &old_termios);
		tty_ldisc_deref(ld);
	}
	up_write(&tty->termios_rwsem);
	return 0;
}

int tty_mode_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
	struct tty_struct *real_tty = tty_pair_get_tty(tty);
	struct ktermios kterm;

	switch (cmd) {
	case TCGETS: {
		struct termios u;
		copy_termios(real_tty, &kterm);
		termios_to_user_form(&kterm, &u);
		return copy_to_user(user_ptr<void>(arg), &u, sizeof(u)) ? -EFAULT : 0;
	}
	case TCSETSF:
		return set_termios(real_tty, arg, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_OLD);
	case TCSETSW:
		return set_termios(real_tty, arg, TERMIOS_WAIT | TERMIOS_OLD);
	case TCSETS:
		return set_termios(real_tty, arg, TERMIOS_OLD);
	case TCGETS2:
		copy_termios(real_tty, &kterm);
		return copy_to_user(user_ptr<void>(arg), &kterm, sizeof(struct termios2)) ? -EFAULT : 0;
	case TCSETSF2:
		return set_termios(real_tty, arg, TERMIOS_FLUSH | TERMIOS_WAIT);
	case TCSETSW2:
		return set_termios(real_tty, arg, TERMIOS_WAIT);
	case TCSETS2:
		return set_termios(real_tty, arg, 0);
	case TCGETA:
		copy_termios(real_tty, &kterm);
		return kernel_termios_to_user_termio(user_ptr<void>(arg), &kterm);
	case TCSETAF:
		return set_termios(real_tty, arg, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_TERMIO);
	case TCSETAW:
		return set_termios(real_tty, arg, TERMIOS_WAIT | TERMIOS_TERMIO);
	case TCSETA:
		return set_termios(real_tty, arg, TERMIOS_TERMIO);
	case TIOCGLCKTRMIOS: {
		struct termios u;
		copy_termios_locked(real_tty, &kterm);
		termios_to_user_form(&kterm, &u);
		return copy_to_user(user_ptr<void>(arg), &u, sizeof(u)) ? -EFAULT : 0;
	}
	case TIOCSLCKTRMIOS:
		return set_ltermios_user(real_tty, arg);
	case TCGETX:
	case TCSETX:
	case TCSETXW:
	case TCSETXF:
		return -ENOTTY;
	case TIOCGSOFTCAR:
		copy_termios(real_tty, &kterm);
		return put_int(arg, (kterm.c_cflag & CLOCAL) ? 1 : 0);
	case TIOCSSOFTCAR: {
		int v;
		if (get_int(arg, &v))
			return -EFAULT;
		return tty_change_softcar(real_tty, v != 0);
	}
	default:
		return -ENOIOCTLCMD;
	}
}

int tty_perform_flush(struct tty_struct *tty, unsigned long arg)
{
	struct tty_ldisc *ld;
	int retval = tty_check_change(tty);
	if (retval)
		return retval;

	ld = tty_ldisc_ref_wait(tty);
	switch (arg) {
	case TCIFLUSH:
		if (ld && ld->ops->flush_buffer) {
			ld->ops->flush_buffer(tty);
			tty_unthrottle(tty);
		}
		break;
	case TCIOFLUSH:
		if (ld && ld->ops->flush_buffer) {
			ld->ops->flush_buffer(tty);
			tty_unthrottle(tty);
		}
		tty_driver_flush_buffer(tty);
		break;
	case TCOFLUSH:
		tty_driver_flush_buffer(tty);
		break;
	default:
		retval = -EINVAL;
	}
	if (ld)
		tty_ldisc_deref(ld);
	return retval;
}

int n_tty_ioctl_helper(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
	int retval;

	switch (cmd) {
	case TCXONC:
		retval = tty_check_change(tty);
		if (retval)
			return retval;
		switch (arg) {
		case TCOOFF: {
			unsigned long flags;
			spin_lock_irqsave(&tty->flow.lock, flags);
			if (!tty->flow.tco_stopped) {
				tty->flow.tco_stopped = true;
				__stop_tty(tty);
			}
			spin_unlock_irqrestore(&tty->flow.lock, flags);
			break;
		}
		case TCOON: {
			unsigned long flags;
			spin_lock_irqsave(&tty->flow.lock, flags);
			if (tty->flow.tco_stopped) {
				tty->flow.tco_stopped = false;
				__start_tty(tty);
			}
			spin_unlock_irqrestore(&tty->flow.lock, flags);
			break;
		}
		case TCIOFF:
			if (tty->termios.c_cc[VSTOP])
				return tty_send_xchar(tty, tty->termios.c_cc[VSTOP]);
			break;
		case TCION:
			if (tty->termios.c_cc[VSTART])
				return tty_send_xchar(tty, tty->termios.c_cc[VSTART]);
			break;
		default:
			return -EINVAL;
		}
		return 0;
	case TCFLSH:
		retval = tty_check_change(tty);
		if (retval)
			return retval;
		return tty_perform_flush(tty, arg);
	default:
		return tty_mode_ioctl(tty, cmd, arg);
	}
}
