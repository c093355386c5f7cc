// N_TTY, the default line discipline of every terminal: input mapping, flow-control and
// signal characters, canonical line editing with its echo queue and throttling on the
// receive side; canonical and VMIN/VTIME reads, packet mode, output post-processing with
// column tracking, the write loop, poll and the discipline's ioctls on the user side.
//
// The receive side (the flip-buffer worker) is the one producer of read_buf and of the
// echo queue, the reader the one consumer of read_buf; heads and tails are free-running
// indices published with release stores and read with acquire loads.
#define pr_fmt(fmt) "n_tty: " fmt
#include "drivers/tty/tty.h"
#include <orvex/bitmap.h>
#include <orvex/bitops.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/fcntl.h>
#include <orvex/find.h>
#include <orvex/fs.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/pid.h>
#include <orvex/poll.h>
#include <orvex/printk.h>
#include <orvex/sched/signal.h>
#include <orvex/signal.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>
#include <orvex/vmalloc.h>

#define tty_warn(tty, f, ...) pr_warn("%s %s: " f, tty_driver_name(tty), tty_name(tty), ##__VA_ARGS__)
#define tty_err(tty, f, ...) pr_err("%s %s: " f, tty_driver_name(tty), tty_name(tty), ##__VA_ARGS__)
#define tty_warn_ratelimited(tty, f, ...)                                                     \
	pr_warn_ratelimited("%s %s: " f, tty_driver_name(tty), tty_name(tty), ##__VA_ARGS__)

namespace {

constexpr size_t N_TTY_BUF_SIZE = 4096;
// Throttle when fewer than this many bytes of read_buf are free; unthrottle once this many
// or fewer are pending.
constexpr size_t TTY_THRESHOLD_THROTTLE = 128;
constexpr size_t TTY_THRESHOLD_UNTHROTTLE = 128;
// Echoes are output in blocks of this size; beyond the discard mark the oldest are dropped.
constexpr size_t ECHO_COMMIT_WATERMARK = 256;
constexpr size_t ECHO_BLOCK = 256;
constexpr size_t ECHO_DISCARD_WATERMARK = N_TTY_BUF_SIZE - (ECHO_BLOCK + 32);
static_assert(ECHO_DISCARD_WATERMARK == 3808);

// Echo operations: ECHO_OP_START followed by one of these.
constexpr u8 ECHO_OP_START = 0xff;
constexpr u8 ECHO_OP_MOVE_BACK_COL = 0x80;
constexpr u8 ECHO_OP_SET_CANON_COL = 0x81;
constexpr u8 ECHO_OP_ERASE_TAB = 0x82;

// A control character set to this value is disabled.
constexpr u8 __DISABLED_CHAR = 0;

// Packet-mode status bits and the data-packet header.
constexpr u8 TIOCPKT_DATA = 0;
constexpr u8 TIOCPKT_FLUSHREAD = 0x01;

// Drivers whose buffer holds more than this are not reported writable by poll.
constexpr unsigned int WAKEUP_CHARS = 256;

} // namespace

struct n_tty_data {
	// Producer-published.
	size_t read_head;
	size_t commit_head;
	size_t canon_head;
	size_t echo_head;
	size_t echo_commit;
	size_t echo_mark;
	DECLARE_BITMAP(char_map, 256);

	// Private to the receive side.
	unsigned long overrun_time;
	unsigned int num_overrun;
	bool no_room;
	unsigned char lnext : 1, erasing : 1, raw : 1, real_raw : 1, icanon : 1;
	unsigned char push : 1;

	// Shared between producer and consumer.
	u8 read_buf[N_TTY_BUF_SIZE];
	DECLARE_BITMAP(read_flags, N_TTY_BUF_SIZE);
	u8 echo_buf[N_TTY_BUF_SIZE];

	// Consumer-published.
	size_t read_tail;
	size_t line_start;
	size_t lookahead_count;

	// Protected by output_lock.
	unsigned int column;
	unsigned int canon_column;
	size_t echo_tail;

	struct mutex atomic_read_lock;
	struct mutex output_lock;
};

namespace {

struct n_tty_data *ldata_of(struct tty_struct *tty) { return (struct n_tty_data *)tty->disc_data; }

bool iflag(const struct tty_struct *tty, tcflag_t f) { return tty->termios.c_iflag & f; }
bool oflag(const struct tty_struct *tty, tcflag_t f) { return tty->termios.c_oflag & f; }
bool lflag(const struct tty_struct *tty, tcflag_t f) { return tty->termios.c_lflag & f; }
u8 cc(const struct tty_struct *tty, int i) { return tty->termios.c_cc[i]; }

bool is_continuation(u8 c, const struct tty_struct *tty) { return iflag(tty, IUTF8) && (c & 0xc0) == 0x80; }
bool iscntrl_byte(u8 c) { return c < 0x20 || c == 0x7f; }
bool isupper_byte(u8 c) { return c >= 'A' && c <= 'Z'; }
bool islower_byte(u8 c) { return c >= 'a' && c <= 'z'; }
bool isalnum_byte(u8 c) { return (c >= '0' && c <= '9') || isupper_byte(c) || islower_byte(c); }
u8 tolower_byte(u8 c) { return isupper_byte(c) ? (u8)(c + 32) : c; }
u8 toupper_byte(u8 c) { return islower_byte(c) ? (u8)(c - 32) : c; }

size_t MASK(size_t x) { return x & (N_TTY_BUF_SIZE - 1); }

// Bytes the reader can take: up to commit_head, or in canonical mode of complete lines.
size_t read_cnt(const struct n_tty_data *ldata) { return ldata->read_head - ldata->read_tail; }
u8 read_buf(const struct n_tty_data *ldata, size_t i) { return ldata->read_buf[MASK(i)]; }
u8 *read_buf_addr(struct n_tty_data *ldata, size_t i) { return &ldata->read_buf[MASK(i)]; }
u8 echo_buf(const struct n_tty_data *ldata, size_t i)
{
	return smp_load_acquire(&ldata->echo_buf[MASK(i)]);
}
u8 *echo_buf_addr(struct n_tty_data *ldata, size_t i) { return &ldata->echo_buf[MASK(i)]; }

void put_tty_queue(u8 c, struct n_tty_data *ldata)
{
	*read_buf_addr(ldata, ldata->read_head) = c;
	ldata->read_head++;
}

// With PARMRK a literal 0xff is stored twice, so that it cannot be taken for a mark.
void put_tty_queue_marked(struct tty_struct *tty, u8 c, struct n_tty_data *ldata)
{
	if (iflag(tty, PARMRK) && c == 0xff)
		put_tty_queue(c, ldata);
	put_tty_queue(c, ldata);
}

void zero_buffer(const struct tty_struct *tty, u8 *buffer, size_t size)
{
	// Input read without echo (a password) does not stay behind in the buffer.
	if (lflag(tty, ICANON) && !lflag(tty, ECHO))
		memset(buffer, 0, size);
}

void tty_copy(const struct tty_struct *tty, void *to, size_t tail, size_t n)
{
	struct n_tty_data *ldata = ldata_of((struct tty_struct *)tty);
	size_t size = N_TTY_BUF_SIZE - tail;
	u8 *from = read_buf_addr(ldata, tail);

	if (n > size) {
		tty_audit_add_data(tty, from, size);
		memcpy(to, from, size);
		zero_buffer(tty, from, size);
		to = (u8 *)to + size;
		n -= size;
		from = ldata->read_buf;
	}
	tty_audit_add_data(tty, from, n);
	memcpy(to, from, n);
	zero_buffer(tty, from, n);
}

bool is_pty_driver(const struct tty_struct *tty) { return tty->driver->type == TTYDRV_TYPE_PTY; }

// Restarts the flip-buffer worker after the reader made room it stopped for.
void n_tty_kick_worker(struct tty_struct *tty)
{
	struct n_tty_data *ldata = ldata_of(tty);

	if (!READ_ONCE(ldata->no_room))
		return;
	WRITE_ONCE(ldata->no_room, false);
	if (!tty->port->itty)
		tty_warn_ratelimited(tty, "scheduling with invalid itty\n");
	if (test_bit(TTYF_LDISC_HALTED, &tty->flags))
		tty_warn_ratelimited(tty, "scheduling buffer work for halted ldisc\n");
	tty_buffer_restart_work(tty->port);
}

size_t chars_in_buffer(const struct tty_struct *tty)
{
	const struct n_tty_data *ldata = ldata_of((struct tty_struct *)tty);
	size_t head = ldata->icanon ? ldata->canon_head : ldata->commit_head;
	return head - ldata->read_tail;
}

void n_tty_write_wakeup_peer(struct tty_struct *tty)
{
	if (tty->link && tty->link->ldisc)
		tty_wakeup(tty->link);
}

// After a read: unthrottle the driver (or wake the pseudo-terminal peer's writer) once
// the pending input has fallen to the threshold.
void n_tty_check_unthrottle(struct tty_struct *tty)
{
	if (is_pty_driver(tty)) {
		if (chars_in_buffer(tty) > TTY_THRESHOLD_UNTHROTTLE)
			return;
		n_tty_kick_worker(tty);
		n_tty_write_wakeup_peer(tty);
		return;
	}
	do {
		tty->flow_change = TTY_UNTHROTTLE_SAFE;
		if (chars_in_buffer(tty) > TTY_THRESHOLD_UNTHROTTLE)
			break;
		n_tty_kick_worker(tty);
	} while (!tty_unthrottle_safe(tty));
	tty->flow_change = 0;
}

// While fewer than TTY_THRESHOLD_THROTTLE bytes are free, ask the driver to throttle.
void n_tty_check_throttle(struct tty_struct *tty)
{
	struct n_tty_data *ldata = ldata_of(tty);

	// A full canonical buffer with no line yet must keep taking the newline.
	if (ldata->icanon && ldata->canon_head == ldata->read_tail)
		return;
	do {
		tty->flow_change = TTY_THROTTLE_SAFE;
		if (N_TTY_BUF_SIZE - read_cnt(ldata) >= TTY_THRESHOLD_THROTTLE)
			break;
	} while (!tty_throttle_safe(tty));
	tty->flow_change = 0;
}

void reset_buffer_flags(struct n_tty_data *ldata)
{
	ldata->read_head = ldata->canon_head = ldata->read_tail = 0;
	ldata->commit_head = 0;
	ldata->line_start = 0;
	ldata->erasing = 0;
	bitmap_zero(ldata->read_flags, N_TTY_BUF_SIZE);
	ldata->push = 0;
	ldata->lookahead_count = 0;
}

void n_tty_packet_mode_flush(struct tty_struct *tty)
{
	unsigned long flags;

	if (tty->link && tty->link->ctrl.packet) {
		spin_lock_irqsave(&tty->ctrl.lock, flags);
		tty->ctrl.pktstatus |= TIOCPKT_FLUSHREAD;
		spin_unlock_irqrestore(&tty->ctrl.lock, flags);
		wake_up_interruptible(&tty->link->read_wait);
	}
}

// ---- Output processing ----

// One character with the space the driver has: the bytes used, or -1 for no space.
int do_output_char(u8 c, struct tty_struct *tty, unsigned int space)
{
	struct n_tty_data *ldata = ldata_of(tty);
	int spaces;

	if (!space)
		return -1;

	switch (c) {
	case '\n':
		if (oflag(tty, ONLRET))
			ldata->column = 0;
		if (oflag(tty, ONLCR)) {
			if (space < 2)
				return -1;
			ldata->canon_column = ldata->column = 0;
			tty->ops->write(tty, (const u8 *)"\r\n", 2);
			return 2;
		}
		ldata->canon_column = ldata->column;
		break;
	case '\r':
		if (oflag(tty, ONOCR) && ldata->column == 0)
			return 0;
		if (oflag(tty, OCRNL)) {
			c = '\n';
			if (oflag(tty, ONLRET))
				ldata->canon_column = ldata->column = 0;
			break;
		}
		ldata->canon_column = ldata->column = 0;
		break;
	case '\t':
		spaces = 8 - (int)(ldata->column & 7);
		if ((tty->termios.c_oflag & TABDLY) == XTABS) {
			if (space < (unsigned int)spaces)
				return -1;
			ldata->column += (unsigned int)spaces;
			tty->ops->write(tty, (const u8 *)"        ", (size_t)spaces);
			return spaces;
		}
		ldata->column += (unsigned int)spaces;
		break;
	case '\b':
		if (ldata->column > 0)
			ldata->column--;
		break;
	default:
		if (!iscntrl_byte(c)) {
			if (oflag(tty, OLCUC))
				c = toupper_byte(c);
			if (!is_continuation(c, tty))
				ldata->column++;
		}
		break;
	}

	tty_put_char(tty, c);
	return 1;
}

int process_output(u8 c, struct tty_struct *tty)
{
	struct n_tty_data *ldata = ldata_of(tty);

	mutex_lock(&ldata->output_lock);
	int r = do_output_char(c, tty, tty_write_room(tty));
	mutex_unlock(&ldata->output_lock);
	return r < 0 ? -1 : 0;
}

// Writes the longest run of bytes that need no translation with one driver call.
ssize_t process_output_block(struct tty_struct *tty, const u8 *buf, size_t nr)
{
	struct n_tty_data *ldata = ldata_of(tty);
	size_t i;

	mutex_lock(&ldata->output_lock);
	unsigned int space = tty_write_room(tty);
	if (space == 0) {
		mutex_unlock(&ldata->output_lock);
		return 0;
	}
	if (nr > space)
		nr = space;

	for (i = 0; i < nr; i++) {
		u8 c = buf[i];

		switch (c) {
		case '\n':
			if (oflag(tty, ONLRET))
				ldata->column = 0;
			if (oflag(tty, ONLCR))
				goto break_out;
			ldata->canon_column = ldata->column;
			break;
		case '\r':
			if (oflag(tty, ONOCR) && ldata->column == 0)
				goto break_out;
			if (oflag(tty, OCRNL))
				goto break_out;
			ldata->canon_column = ldata->column = 0;
			break;
		case '\t':
			goto break_out;
		case '\b':
			if (ldata->column > 0)
				ldata->column--;
			break;
		default:
			if (!iscntrl_byte(c)) {
				if (oflag(tty, OLCUC))
					goto break_out;
				if (!is_continuation(c, tty))
					ldata->column++;
			}
			break;
		}
	}
break_out:
	ssize_t written = i ? tty->ops->write(tty, buf, i) : 0;
	mutex_unlock(&ldata->output_lock);
	return written;
}

// Outputs the committed echo bytes and operations the driver has room for; returns the
// room used. Called with output_lock held.
size_t __process_echoes(struct tty_struct *tty)
{
	struct n_tty_data *ldata = ldata_of(tty);
	unsigned int space, old_space;
	size_t tail;

	old_space = space = tty_write_room(tty);

	tail = ldata->echo_tail;
	while (MASK(ldata->echo_commit) != MASK(tail)) {
		u8 c = echo_buf(ldata, tail);
		if (c == ECHO_OP_START) {
			// An operation whose bytes are not all committed yet is retried later.
			if (MASK(ldata->echo_commit) == MASK(tail + 1))
				goto not_yet_stored;
			u8 op = echo_buf(ldata, tail + 1);

			switch (op) {
			case ECHO_OP_ERASE_TAB: {
				if (MASK(ldata->echo_commit) == MASK(tail + 2))
					goto not_yet_stored;
				unsigned int num_chars = echo_buf(ldata, tail + 2);
				// Without an earlier tab in the line the count starts at the column
				// where the line's input began.
				if (!(num_chars & 0x80))
					num_chars += ldata->canon_column;
				unsigned int num_bs = 8 - (num_chars & 7);
				if (num_bs > space)
					goto break_out;
				space -= num_bs;
				while (num_bs--) {
					tty_put_char(tty, '\b');
					if (ldata->column > 0)
						ldata->column--;
				}
				tail += 3;
				break;
			}
			case ECHO_OP_SET_CANON_COL:
				ldata->canon_column = ldata->column;
				tail += 2;
				break;
			case ECHO_OP_MOVE_BACK_COL:
				if (ldata->column > 0)
					ldata->column--;
				tail += 2;
				break;
			case ECHO_OP_START:
				if (!space)
					goto break_out;
				tty_put_char(tty, ECHO_OP_START);
				ldata->column++;
				space--;
				tail += 2;
				break;
			default:
				// A control character shown as "^X".
				if (space < 2)
					goto break_out;
				tty_put_char(tty, '^');
				tty_put_char(tty, (u8)(op ^ 0100));
				ldata->column += 2;
				space -= 2;
				tail += 2;
				break;
			}
		} else {
			if (oflag(tty, OPOST)) {
				int retval = do_output_char(c, tty, space);
				if (retval < 0)
					break;
				space -= (unsigned int)retval;
			} else {
				if (!space)
					break;
				tty_put_char(tty, c);
				space -= 1;
			}
			tail += 1;
		}
	}

	// The oldest echoes are dropped rather than letting the queue overflow.
	while (ldata->echo_commit > tail && ldata->echo_commit - tail >= ECHO_DISCARD_WATERMARK) {
		if (echo_buf(ldata, tail) == ECHO_OP_START) {
			if (echo_buf(ldata, tail + 1) == ECHO_OP_ERASE_TAB)
				tail += 3;
			else
				tail += 2;
		} else {
			tail++;
		}
	}

not_yet_stored:
break_out:
	ldata->echo_tail = tail;
	return old_space - space;
}

void commit_echoes(struct tty_struct *tty)
{
	struct n_tty_data *ldata = ldata_of(tty);
	size_t nr, old, echoed;
	size_t head;

	mutex_lock(&ldata->output_lock);
	head = ldata->echo_head;
	ldata->echo_mark = head;
	old = ldata->echo_commit - ldata->echo_tail;

	// Output happens once a whole block is queued; the rest waits for process_echoes.
	nr = head - ldata->echo_tail;
	if (nr < ECHO_COMMIT_WATERMARK || (nr % ECHO_BLOCK > old % ECHO_BLOCK)) {
		mutex_unlock(&ldata->output_lock);
		return;
	}

	ldata->echo_commit = head;
	echoed = __process_echoes(tty);
	mutex_unlock(&ldata->output_lock);

	if (echoed && tty->ops->flush_chars)
		tty->ops->flush_chars(tty);
}

void process_echoes(struct tty_struct *tty)
{
	struct n_tty_data *ldata = ldata_of(tty);
	size_t echoed;

	if (ldata->echo_mark == ldata->echo_tail)
		return;

	mutex_lock(&ldata->output_lock);
	ldata->echo_commit = ldata->echo_mark;
	echoed = __process_echoes(tty);
	mutex_unlock(&ldata->output_lock);

	if (echoed && tty->ops->flush_chars)
		tty->ops->flush_chars(tty);
}

// Commits everything queued, also a part block (the receive side's end of a batch).
void flush_echoes(struct tty_struct *tty)
{
	struct n_tty_data *ldata = ldata_of(tty);

	if ((!lflag(tty, ECHO) && !lflag(tty, ECHONL)) || ldata->echo_commit == ldata->echo_head)
		return;

	mutex_lock(&ldata->output_lock);
	ldata->echo_commit = ldata->echo_head;
	__process_echoes(tty);
	mutex_unlock(&ldata->output_lock);
}

void add_echo_byte(u8 c, struct n_tty_data *ldata)
{
	smp_store_release(echo_buf_addr(ldata, ldata->echo_head), c);
	ldata->echo_head++;
}

void echo_move_back_col(struct n_tty_data *ldata)
{
	add_echo_byte(ECHO_OP_START, ldata);
	add_echo_byte(ECHO_OP_MOVE_BACK_COL, ldata);
}

void echo_set_canon_col(struct n_tty_data *ldata)
{
	add_echo_byte(ECHO_OP_START, ldata);
	add_echo_byte(ECHO_OP_SET_CANON_COL, ldata);
}

void echo_erase_tab(unsigned int num_chars, int after_tab, struct n_tty_data *ldata)
{
	add_echo_byte(ECHO_OP_START, ldata);
	add_echo_byte(ECHO_OP_ERASE_TAB, ldata);
	// Only the count modulo 8 matters; 0x80 says a tab came before within the line.
	num_chars &= 7;
	if (after_tab)
		num_chars |= 0x80;
	add_echo_byte((u8)num_chars, ldata);
}

// Echoes c as it is (no "^X" form).
void echo_char_raw(u8 c, struct n_tty_data *ldata)
{
	if (c == ECHO_OP_START) {
		add_echo_byte(ECHO_OP_START, ldata);
		add_echo_byte(ECHO_OP_START, ldata);
	} else {
		add_echo_byte(c, ldata);
	}
}

// Echoes c, a control character other than tab as "^X" with ECHOCTL.
void echo_char(u8 c, const struct tty_struct *tty)
{
	struct n_tty_data *ldata = ldata_of((struct tty_struct *)tty);

	if (c == ECHO_OP_START) {
		add_echo_byte(ECHO_OP_START, ldata);
		add_echo_byte(ECHO_OP_START, ldata);
	} else {
		if (lflag(tty, ECHOCTL) && iscntrl_byte(c) && c != '\t')
			add_echo_byte(ECHO_OP_START, ldata);
		add_echo_byte(c, ldata);
	}
}

void finish_erasing(struct n_tty_data *ldata)
{
	if (ldata->erasing) {
		echo_char_raw('/', ldata);
		ldata->erasing = 0;
	}
}

// ---- Receive side ----

// ERASE, WERASE or KILL on the pending part of the current line.
void eraser(u8 c, const struct tty_struct *tty)
{
	struct tty_struct *t = (struct tty_struct *)tty;
	struct n_tty_data *ldata = ldata_of(t);
	enum { ERASE, WERASE, KILL } kill_type;
	size_t head;
	size_t cnt;
	int seen_alnums;

	if (ldata->read_head == ldata->canon_head)
		return;
	if (c == cc(tty, VERASE)) {
		kill_type = ERASE;
	} else if (c == cc(tty, VWERASE)) {
		kill_type = WERASE;
	} else {
		if (!lflag(tty, ECHO)) {
			ldata->read_head = ldata->canon_head;
			return;
		}
		if (!lflag(tty, ECHOK) || !lflag(tty, ECHOKE) || !lflag(tty, ECHOE)) {
			ldata->read_head = ldata->canon_head;
			finish_erasing(ldata);
			echo_char(c, tty);
			// With ECHOK the line visibly ends.
			if (lflag(tty, ECHOK))
				echo_char_raw('\n', ldata);
			return;
		}
		kill_type = KILL;
	}

	seen_alnums = 0;
	while (MASK(ldata->read_head) != MASK(ldata->canon_head)) {
		head = ldata->read_head;

		// A character includes its continuation bytes.
		do {
			head--;
			c = read_buf(ldata, head);
		} while (is_continuation(c, tty) && MASK(head) != MASK(ldata->canon_head));

		// A sequence reaching the line start is not erased.
		if (is_continuation(c, tty))
			break;

		if (kill_type == WERASE) {
			// Trailing non-word characters go first, then the word before them.
			if (isalnum_byte(c) || c == '_')
				seen_alnums++;
			else if (seen_alnums)
				break;
		}
		cnt = ldata->read_head - head;
		ldata->read_head = head;
		if (lflag(tty, ECHO)) {
			if (lflag(tty, ECHOPRT)) {
				if (!ldata->erasing) {
					echo_char_raw('\\', ldata);
					ldata->erasing = 1;
				}
				echo_char(c, tty);
				while (--cnt > 0) {
					head++;
					echo_char_raw(read_buf(ldata, head), ldata);
					echo_move_back_col(ldata);
				}
			} else if (kill_type == ERASE && !lflag(tty, ECHOE)) {
				echo_char(cc(tty, VERASE), tty);
			} else if (c == '\t') {
				unsigned int num_chars = 0;
				int after_tab = 0;
				size_t tail = ldata->read_head;

				// The columns back to the previous tab or the line start.
				while (MASK(tail) != MASK(ldata->canon_head)) {
					tail--;
					u8 ch = read_buf(ldata, tail);
					if (ch == '\t') {
						after_tab = 1;
						break;
					} else if (iscntrl_byte(ch)) {
						if (lflag(tty, ECHOCTL))
							num_chars += 2;
					} else if (!is_continuation(ch, tty)) {
						num_chars++;
					}
				}
				echo_erase_tab(num_chars, after_tab, ldata);
			} else {
				if (iscntrl_byte(c) && lflag(tty, ECHOCTL)) {
					echo_char_raw('\b', ldata);
					echo_char_raw(' ', ldata);
					echo_char_raw('\b', ldata);
				}
				if (!iscntrl_byte(c) || lflag(tty, ECHOCTL)) {
					echo_char_raw('\b', ldata);
					echo_char_raw(' ', ldata);
					echo_char_raw('\b', ldata);
				}
			}
		}
		if (kill_type == ERASE)
			break;
	}
	if (ldata->read_head == ldata->canon_head && lflag(tty, ECHO))
		finish_erasing(ldata);
}

void __isig(int sig, struct tty_struct *tty)
{
	struct pid *tty_pgrp = tty_get_pgrp(tty);
	if (tty_pgrp) {
		kill_pgrp(tty_pgrp, sig, 1);
		put_pid(tty_pgrp);
	}
}

// A signal character: the signal to the foreground group and, unless NOFLSH, the pending
// input, echoes and driver output thrown away. The receive side holds the termios
// semaphore for reading; the flush takes it for writing.
void isig(int sig, struct tty_struct *tty) __no_lock_analysis
{
	struct n_tty_data *ldata = ldata_of(tty);

	if (lflag(tty, NOFLSH)) {
		__isig(sig, tty);
		return;
	}

	up_read(&tty->termios_rwsem);
	down_write(&tty->termios_rwsem);

	__isig(sig, tty);

	mutex_lock(&ldata->output_lock);
	ldata->echo_head = ldata->echo_tail = 0;
	ldata->echo_mark = ldata->echo_commit = 0;
	mutex_unlock(&ldata->output_lock);

	tty_driver_flush_buffer(tty);
	reset_buffer_flags(ldata);
	n_tty_packet_mode_flush(tty);

	downgrade_write(&tty->termios_rwsem);
}

void n_tty_receive_signal_char(struct tty_struct *tty, int signal, u8 c)
{
	isig(signal, tty);
	if (iflag(tty, IXON))
		start_tty(tty);
	if (lflag(tty, ECHO)) {
		echo_char(c, tty);
		commit_echoes(tty);
	} else {
		process_echoes(tty);
	}
}

void n_tty_receive_break(struct tty_struct *tty)
{
	struct n_tty_data *ldata = ldata_of(tty);

	if (iflag(tty, IGNBRK))
		return;
	if (iflag(tty, BRKINT)) {
		isig(SIGINT_NR, tty);
		return;
	}
	if (iflag(tty, PARMRK)) {
		put_tty_queue(0xff, ldata);
		put_tty_queue(0x00, ldata);
	}
	put_tty_queue(0x00, ldata);
}

// Overruns are reported at most once a second, with the count since the last report.
void n_tty_receive_overrun(const struct tty_struct *tty)
{
	struct n_tty_data *ldata = ldata_of((struct tty_struct *)tty);

	ldata->num_overrun++;
	if (time_is_before_jiffies(ldata->overrun_time + HZ)) {
		tty_warn(tty, "%u input overrun(s)\n", ldata->num_overrun);
		ldata->overrun_time = jiffies;
		ldata->num_overrun = 0;
	}
}

void n_tty_receive_parity_error(const struct tty_struct *tty, u8 c)
{
	struct n_tty_data *ldata = ldata_of((struct tty_struct *)tty);

	if (iflag(tty, INPCK)) {
		if (iflag(tty, IGNPAR))
			return;
		if (iflag(tty, PARMRK)) {
			put_tty_queue(0xff, ldata);
			put_tty_queue(0x00, ldata);
			put_tty_queue(c, ldata);
		} else {
			put_tty_queue(0x00, ldata);
		}
	} else {
		put_tty_queue(c, ldata);
	}
}

void n_tty_receive_char_flagged(struct tty_struct *tty, u8 c, u8 flag)
{
	switch (flag) {
	case TTY_BREAK:
		n_tty_receive_break(tty);
		break;
	case TTY_PARITY:
	case TTY_FRAME:
		n_tty_receive_parity_error(tty, c);
		break;
	case TTY_OVERRUN:
		n_tty_receive_overrun(tty);
		break;
	default:
		tty_err(tty, "unknown flag %u\n", flag);
		break;
	}
}

// START and STOP with IXON: consumed; act unless the lookahead already did.
bool n_tty_receive_char_flow_ctrl(struct tty_struct *tty, u8 c, bool lookahead_done)
{
	if (c == cc(tty, VSTART) && c != __DISABLED_CHAR) {
		if (!lookahead_done) {
			start_tty(tty);
			process_echoes(tty);
		}
		return true;
	}
	if (c == cc(tty, VSTOP) && c != __DISABLED_CHAR) {
		if (!lookahead_done)
			stop_tty(tty);
		return true;
	}
	return false;
}

bool output_stopped_by_flow(const struct tty_struct *tty)
{
	return tty->flow.stopped && !tty->flow.tco_stopped;
}

// Readers and pollers waiting for input (the key tells pollers it is input).
void wake_up_readers(struct tty_struct *tty)
{
	__wake_up(&tty->read_wait, TASK_INTERRUPTIBLE, 1,
		  (void *)(unsigned long)(EVT_IN | EVT_RDNORM));
}

void n_tty_end_line(struct tty_struct *tty, u8 c)
{
	struct n_tty_data *ldata = ldata_of(tty);

	set_bit(MASK(ldata->read_head), ldata->read_flags);
	put_tty_queue(c, ldata);
	smp_store_release(&ldata->canon_head, ldata->read_head);
	kill_fasync(&tty->fasync, SIGIO, POLL_IN);
	wake_up_readers(tty);
}

// Canonical handling of a special character: true when it consumed it.
bool n_tty_receive_canon(struct tty_struct *tty, u8 c)
{
	struct n_tty_data *ldata = ldata_of(tty);

	if (c == cc(tty, VERASE) || c == cc(tty, VKILL) ||
	    (c == cc(tty, VWERASE) && lflag(tty, IEXTEN))) {
		eraser(c, tty);
		commit_echoes(tty);
		return true;
	}
	if (c == cc(tty, VLNEXT) && lflag(tty, IEXTEN)) {
		ldata->lnext = 1;
		if (lflag(tty, ECHO)) {
			finish_erasing(ldata);
			if (lflag(tty, ECHOCTL)) {
				echo_char_raw('^', ldata);
				echo_char_raw('\b', ldata);
				commit_echoes(tty);
			}
		}
		return true;
	}
	if (c == cc(tty, VREPRINT) && lflag(tty, ECHO) && lflag(tty, IEXTEN)) {
		size_t tail = ldata->canon_head;

		finish_erasing(ldata);
		echo_char(c, tty);
		echo_char_raw('\n', ldata);
		while (MASK(tail) != MASK(ldata->read_head)) {
			echo_char(read_buf(ldata, tail), tty);
			tail++;
		}
		commit_echoes(tty);
		return true;
	}
	if (c == '\n') {
		if (lflag(tty, ECHO) || lflag(tty, ECHONL)) {
			echo_char_raw('\n', ldata);
			commit_echoes(tty);
		}
		n_tty_end_line(tty, c);
		return true;
	}
	if (c == cc(tty, VEOF)) {
		// An end of file is stored as 0 at a line end.
		n_tty_end_line(tty, __DISABLED_CHAR);
		return true;
	}
	if ((c == cc(tty, VEOL)) || (c == cc(tty, VEOL2) && lflag(tty, IEXTEN))) {
		if (lflag(tty, ECHO)) {
			if (ldata->canon_head == ldata->read_head)
				echo_set_canon_col(ldata);
			echo_char(c, tty);
			commit_echoes(tty);
		}
		if (c == 0xff && iflag(tty, PARMRK))
			put_tty_queue(c, ldata);
		n_tty_end_line(tty, c);
		return true;
	}
	return false;
}

void n_tty_receive_char_special(struct tty_struct *tty, u8 c, bool lookahead_done)
{
	struct n_tty_data *ldata = ldata_of(tty);

	if (iflag(tty, IXON) && n_tty_receive_char_flow_ctrl(tty, c, lookahead_done))
		return;

	if (lflag(tty, ISIG)) {
		if (c == cc(tty, VINTR)) {
			n_tty_receive_signal_char(tty, SIGINT_NR, c);
			return;
		}
		if (c == cc(tty, VQUIT)) {
			n_tty_receive_signal_char(tty, SIGQUIT, c);
			return;
		}
		if (c == cc(tty, VSUSP)) {
			n_tty_receive_signal_char(tty, SIGTSTP, c);
			return;
		}
	}

	if (output_stopped_by_flow(tty) && iflag(tty, IXON) && iflag(tty, IXANY)) {
		start_tty(tty);
		process_echoes(tty);
	}

	if (c == '\r') {
		if (iflag(tty, IGNCR))
			return;
		if (iflag(tty, ICRNL))
			c = '\n';
	} else if (c == '\n' && iflag(tty, INLCR)) {
		c = '\r';
	}

	if (ldata->icanon && n_tty_receive_canon(tty, c))
		return;

	if (lflag(tty, ECHO)) {
		finish_erasing(ldata);
		if (c == '\n') {
			echo_char_raw('\n', ldata);
		} else {
			if (ldata->canon_head == ldata->read_head)
				echo_set_canon_col(ldata);
			echo_char(c, tty);
		}
		commit_echoes(tty);
	}

	put_tty_queue_marked(tty, c, ldata);
}

void n_tty_receive_char(struct tty_struct *tty, u8 c)
{
	struct n_tty_data *ldata = ldata_of(tty);

	if (output_stopped_by_flow(tty) && iflag(tty, IXON) && iflag(tty, IXANY)) {
		start_tty(tty);
		process_echoes(tty);
	}
	if (lflag(tty, ECHO)) {
		finish_erasing(ldata);
		if (ldata->canon_head == ldata->read_head)
			echo_set_canon_col(ldata);
		echo_char(c, tty);
		commit_echoes(tty);
	}
	put_tty_queue_marked(tty, c, ldata);
}

u8 n_tty_strip_lower(const struct tty_struct *tty, u8 c)
{
	if (iflag(tty, ISTRIP))
		c &= 0x7f;
	if (iflag(tty, IUCLC) && lflag(tty, IEXTEN))
		c = tolower_byte(c);
	return c;
}

void n_tty_receive_char_lnext(struct tty_struct *tty, u8 c, u8 flag)
{
	if (likely(flag == TTY_NORMAL))
		n_tty_receive_char(tty, n_tty_strip_lower(tty, c));
	else
		n_tty_receive_char_flagged(tty, c, flag);
}

void n_tty_lookahead_flow_ctrl_impl(struct tty_struct *tty, const u8 *cp, const u8 *fp, size_t count)
{
	struct n_tty_data *ldata = ldata_of(tty);

	ldata->lookahead_count += count;
	if (!iflag(tty, IXON))
		return;
	while (count--) {
		u8 flag = TTY_NORMAL;
		if (fp)
			flag = *fp++;
		if (likely(flag == TTY_NORMAL))
			n_tty_receive_char_flow_ctrl(tty, *cp, false);
		cp++;
	}
}

void n_tty_receive_buf_real_raw(const struct tty_struct *tty, const u8 *cp, size_t count)
{
	struct n_tty_data *ldata = ldata_of((struct tty_struct *)tty);

	// At most two pieces around the wrap.
	for (int i = 0; i < 2 && count; i++) {
		size_t head = MASK(ldata->read_head);
		size_t n = min(count, N_TTY_BUF_SIZE - head);
		memcpy(read_buf_addr(ldata, head), cp, n);
		ldata->read_head += n;
		cp += n;
		count -= n;
	}
}

void n_tty_receive_buf_raw(struct tty_struct *tty, const u8 *cp, const u8 *fp, size_t count)
{
	struct n_tty_data *ldata = ldata_of(tty);
	u8 flag = TTY_NORMAL;

	while (count--) {
		if (fp)
			flag = *fp++;
		if (likely(flag == TTY_NORMAL))
			put_tty_queue(*cp++, ldata);
		else
			n_tty_receive_char_flagged(tty, *cp++, flag);
	}
}

void n_tty_receive_buf_closing(struct tty_struct *tty, const u8 *cp, const u8 *fp, size_t count,
			       bool lookahead_done)
{
	u8 flag = TTY_NORMAL;

	while (count--) {
		if (fp)
			flag = *fp++;
		if (likely(flag == TTY_NORMAL)) {
			u8 c = n_tty_strip_lower(tty, *cp);
			if (iflag(tty, IXON) && !n_tty_receive_char_flow_ctrl(tty, c, lookahead_done) &&
			    output_stopped_by_flow(tty) && iflag(tty, IXANY) && c != cc(tty, VINTR) &&
			    c != cc(tty, VQUIT) && c != cc(tty, VSUSP)) {
				start_tty(tty);
				process_echoes(tty);
			}
		}
		cp++;
	}
}

void n_tty_receive_buf_standard(struct tty_struct *tty, const u8 *cp, const u8 *fp, size_t count,
				bool lookahead_done)
{
	struct n_tty_data *ldata = ldata_of(tty);
	u8 flag = TTY_NORMAL;

	while (count--) {
		u8 c = *cp++;

		if (fp)
			flag = *fp++;

		if (ldata->lnext) {
			ldata->lnext = 0;
			n_tty_receive_char_lnext(tty, c, flag);
			continue;
		}
		if (unlikely(flag != TTY_NORMAL)) {
			n_tty_receive_char_flagged(tty, c, flag);
			continue;
		}

		c = n_tty_strip_lower(tty, c);

		if (lflag(tty, EXTPROC)) {
			put_tty_queue(c, ldata);
			continue;
		}

		if (test_bit(c, ldata->char_map))
			n_tty_receive_char_special(tty, c, lookahead_done);
		else
			n_tty_receive_char(tty, c);
	}
}

void __receive_buf(struct tty_struct *tty, const u8 *cp, const u8 *fp, size_t count)
{
	struct n_tty_data *ldata = ldata_of(tty);
	bool preops = iflag(tty, ISTRIP) || (iflag(tty, IUCLC) && lflag(tty, IEXTEN));
	size_t la_count = min(ldata->lookahead_count, count);

	if (ldata->real_raw) {
		n_tty_receive_buf_real_raw(tty, cp, count);
	} else if (ldata->raw || (lflag(tty, EXTPROC) && !preops)) {
		n_tty_receive_buf_raw(tty, cp, fp, count);
	} else if (tty->closing && !lflag(tty, EXTPROC)) {
		if (la_count > 0) {
			n_tty_receive_buf_closing(tty, cp, fp, la_count, true);
			cp += la_count;
			if (fp)
				fp += la_count;
			count -= la_count;
		}
		if (count > 0)
			n_tty_receive_buf_closing(tty, cp, fp, count, false);
	} else {
		if (la_count > 0) {
			n_tty_receive_buf_standard(tty, cp, fp, la_count, true);
			cp += la_count;
			if (fp)
				fp += la_count;
			count -= la_count;
		}
		if (count > 0)
			n_tty_receive_buf_standard(tty, cp, fp, count, false);

		flush_echoes(tty);
		if (tty->ops->flush_chars)
			tty->ops->flush_chars(tty);
	}

	ldata->lookahead_count -= la_count;

	if (ldata->icanon && !lflag(tty, EXTPROC))
		return;

	// Non-canonical input is readable as it arrives.
	smp_store_release(&ldata->commit_head, ldata->read_head);

	if (read_cnt(ldata)) {
		kill_fasync(&tty->fasync, SIGIO, POLL_IN);
		wake_up_readers(tty);
	}
}

// Takes as much of the input as fits; with flow the caller accepts a partial take and
// the worker is restarted by the reader once room is made.
size_t n_tty_receive_buf_common(struct tty_struct *tty, const u8 *cp, const u8 *fp, size_t count,
				bool flow)
{
	struct n_tty_data *ldata = ldata_of(tty);
	size_t n, rcvd = 0;
	int room, overflow;

	down_read(&tty->termios_rwsem);

	do {
		// Each character may need three bytes with PARMRK.
		size_t tail = smp_load_acquire(&ldata->read_tail);

		room = (int)(N_TTY_BUF_SIZE - (ldata->read_head - tail));
		if (iflag(tty, PARMRK))
			room = DIV_ROUND_UP(room, 3);
		room--;
		if (room <= 0) {
			// A full canonical buffer with no line yet takes one character at a
			// time over the newest, so erasing and the newline still work.
			overflow = ldata->icanon && ldata->canon_head == tail;
			if (overflow && room < 0)
				ldata->read_head--;
			room = overflow;
			WRITE_ONCE(ldata->no_room, flow && !room);
		} else {
			overflow = 0;
		}

		n = min(count, (size_t)room);
		if (!n)
			break;

		// Ignore parity errors while overflowing.
		if (!overflow || !fp || *fp != TTY_PARITY)
			__receive_buf(tty, cp, fp, n);

		cp += n;
		if (fp)
			fp += n;
		count -= n;
		rcvd += n;
	} while (!test_bit(TTYF_LDISC_CHANGING, &tty->flags));

	tty->receive_room = (unsigned int)room;

	// Unthrottle if handling overflow on a pseudo-terminal.
	if (is_pty_driver(tty)) {
		if (overflow) {
			tty->flow_change = TTY_UNTHROTTLE_SAFE;
			tty_unthrottle_safe(tty);
			tty->flow_change = 0;
		}
	} else {
		n_tty_check_throttle(tty);
	}

	if (unlikely(READ_ONCE(ldata->no_room))) {
		// The reader may have emptied the buffer meanwhile.
		smp_mb();
		if (!chars_in_buffer(tty))
			n_tty_kick_worker(tty);
	}

	up_read(&tty->termios_rwsem);
	return rcvd;
}

} // namespace

extern "C" {

static void n_tty_receive_buf(struct tty_struct *tty, const u8 *cp, const u8 *fp, size_t count)
{
	n_tty_receive_buf_common(tty, cp, fp, count, false);
}

static size_t n_tty_receive_buf2(struct tty_struct *tty, const u8 *cp, const u8 *fp, size_t count)
{
	return n_tty_receive_buf_common(tty, cp, fp, count, true);
}

static void n_tty_lookahead_flow_ctrl(struct tty_struct *tty, const u8 *cp, const u8 *fp, size_t count)
{
	n_tty_lookahead_flow_ctrl_impl(tty, cp, fp, count);
}

static void n_tty_flush_buffer(struct tty_struct *tty)
{
	down_write(&tty->termios_rwsem);
	reset_buffer_flags(ldata_of(tty));
	n_tty_kick_worker(tty);
	if (tty->link)
		n_tty_packet_mode_flush(tty);
	up_write(&tty->termios_rwsem);
}

// Called with the termios semaphore held for writing (old is NULL on a fresh set-up).
static void n_tty_set_termios(struct tty_struct *tty, const struct ktermios *old)
{
	struct n_tty_data *ldata = ldata_of(tty);

	if (!old || (old->c_lflag ^ tty->termios.c_lflag) & (ICANON | EXTPROC)) {
		bitmap_zero(ldata->read_flags, N_TTY_BUF_SIZE);
		ldata->line_start = ldata->read_tail;
		if (!lflag(tty, ICANON) || !read_cnt(ldata)) {
			ldata->canon_head = ldata->read_tail;
			ldata->push = 0;
		} else {
			// The pending partial line becomes readable at once.
			set_bit(MASK(ldata->read_head - 1), ldata->read_flags);
			ldata->canon_head = ldata->read_head;
			ldata->push = 1;
		}
		ldata->commit_head = ldata->read_head;
		ldata->erasing = 0;
		ldata->lnext = 0;
	}

	ldata->icanon = lflag(tty, ICANON);

	if (iflag(tty, ISTRIP) || iflag(tty, IUCLC) || iflag(tty, IGNCR) || iflag(tty, ICRNL) ||
	    iflag(tty, INLCR) || lflag(tty, ICANON) || iflag(tty, IXON) || lflag(tty, ISIG) ||
	    lflag(tty, ECHO) || iflag(tty, PARMRK)) {
		bitmap_zero(ldata->char_map, 256);

		if (iflag(tty, IGNCR) || iflag(tty, ICRNL))
			set_bit('\r', ldata->char_map);
		if (iflag(tty, INLCR))
			set_bit('\n', ldata->char_map);

		if (lflag(tty, ICANON)) {
			set_bit(cc(tty, VERASE), ldata->char_map);
			set_bit(cc(tty, VKILL), ldata->char_map);
			set_bit(cc(tty, VEOF), ldata->char_map);
			set_bit('\n', ldata->char_map);
			set_bit(cc(tty, VEOL), ldata->char_map);
			if (lflag(tty, IEXTEN)) {
				set_bit(cc(tty, VWERASE), ldata->char_map);
				set_bit(cc(tty, VLNEXT), ldata->char_map);
				set_bit(cc(tty, VEOL2), ldata->char_map);
				if (lflag(tty, ECHO))
					set_bit(cc(tty, VREPRINT), ldata->char_map);
			}
		}
		if (iflag(tty, IXON)) {
			set_bit(cc(tty, VSTART), ldata->char_map);
			set_bit(cc(tty, VSTOP), ldata->char_map);
		}
		if (lflag(tty, ISIG)) {
			set_bit(cc(tty, VINTR), ldata->char_map);
			set_bit(cc(tty, VQUIT), ldata->char_map);
			set_bit(cc(tty, VSUSP), ldata->char_map);
		}
		clear_bit(__DISABLED_CHAR, ldata->char_map);
		ldata->raw = 0;
		ldata->real_raw = 0;
	} else {
		ldata->raw = 1;
		if ((iflag(tty, IGNBRK) || (!iflag(tty, BRKINT) && !iflag(tty, PARMRK))) &&
		    (iflag(tty, IGNPAR) || !iflag(tty, INPCK)) &&
		    (tty->driver->flags & TTYDRV_REAL_RAW))
			ldata->real_raw = 1;
		else
			ldata->real_raw = 0;
	}

	// Dropping IXON restarts output stopped by a STOP character.
	if (old && (old->c_iflag & IXON) && !iflag(tty, IXON) && !tty->flow.tco_stopped) {
		start_tty(tty);
		process_echoes(tty);
	}

	wake_up_interruptible(&tty->write_wait);
	wake_up_interruptible(&tty->read_wait);
}

static void n_tty_close(struct tty_struct *tty)
{
	struct n_tty_data *ldata = ldata_of(tty);

	if (tty->link)
		n_tty_packet_mode_flush(tty);

	down_write(&tty->termios_rwsem);
	vfree(ldata);
	tty->disc_data = nullptr;
	up_write(&tty->termios_rwsem);
}

static int n_tty_open(struct tty_struct *tty)
{
	struct n_tty_data *ldata = (struct n_tty_data *)vzalloc(sizeof(*ldata));
	if (!ldata)
		return -ENOMEM;

	ldata->overrun_time = jiffies;
	mutex_init(&ldata->atomic_read_lock);
	mutex_init(&ldata->output_lock);

	tty->disc_data = ldata;
	tty->closing = false;
	clear_bit(TTYF_LDISC_HALTED, &tty->flags);
	n_tty_set_termios(tty, nullptr);
	tty_unthrottle(tty);
	return 0;
}

} // extern "C"

// ---- Read, write, poll ----

namespace {

bool input_available_p(const struct tty_struct *tty, size_t poll)
{
	const struct n_tty_data *ldata = ldata_of((struct tty_struct *)tty);
	size_t amt = poll && !cc(tty, VTIME) && cc(tty, VMIN) ? cc(tty, VMIN) : 1;

	if (ldata->icanon && !lflag(tty, EXTPROC))
		return ldata->canon_head != ldata->read_tail;
	return ldata->commit_head - ldata->read_tail >= amt;
}

// Copies available non-canonical data: whether more remains.
bool copy_from_read_buf(const struct tty_struct *tty, u8 **kbp, size_t *nr)
{
	struct n_tty_data *ldata = ldata_of((struct tty_struct *)tty);
	size_t n;
	bool is_eof;
	size_t head = smp_load_acquire(&ldata->commit_head);
	size_t tail = MASK(ldata->read_tail);

	n = min(head - ldata->read_tail, N_TTY_BUF_SIZE - tail);
	n = min(*nr, n);
	if (n) {
		u8 *from = read_buf_addr(ldata, tail);
		memcpy(*kbp, from, n);
		is_eof = n == 1 && *from == cc(tty, VEOF);
		tty_audit_add_data(tty, from, n);
		zero_buffer(tty, from, n);
		smp_store_release(&ldata->read_tail, ldata->read_tail + n);
		// A lone EOF in canonical mode with EXTPROC reads as nothing.
		if (lflag(tty, EXTPROC) && ldata->icanon && is_eof && head == ldata->read_tail)
			return false;
		*kbp += n;
		*nr -= n;
		return head != ldata->read_tail;
	}
	return false;
}

// Copies from the current canonical line: whether bytes of the line remain.
bool canon_copy_from_read_buf(const struct tty_struct *tty, u8 **kbp, size_t *nr)
{
	struct n_tty_data *ldata = ldata_of((struct tty_struct *)tty);
	size_t n, size, more, c;
	size_t eol;
	size_t tail;
	int found = 0;

	if (!*nr)
		return false;

	size_t canon_head = smp_load_acquire(&ldata->canon_head);
	n = min(*nr, canon_head - ldata->read_tail);

	tail = MASK(ldata->read_tail);
	size = min(tail + n, N_TTY_BUF_SIZE);

	eol = find_next_bit(ldata->read_flags, size, tail);
	more = n - (size - tail);
	if (eol == N_TTY_BUF_SIZE && more) {
		// Wrapped around the end of the buffer: search again from the start.
		eol = find_first_bit(ldata->read_flags, more);
		found = eol != more;
	} else {
		found = eol != size;
	}

	n = eol - tail;
	if (n > N_TTY_BUF_SIZE)
		n += N_TTY_BUF_SIZE;
	c = n + (size_t)found;

	// The line end is copied unless it is an EOF.
	if (!found || read_buf(ldata, eol) != __DISABLED_CHAR)
		n = c;

	tty_copy(tty, *kbp, tail, n);
	*kbp += n;
	*nr -= n;

	if (found)
		clear_bit(eol, ldata->read_flags);
	smp_store_release(&ldata->read_tail, ldata->read_tail + c);

	if (found) {
		if (!ldata->push)
			ldata->line_start = ldata->read_tail;
		else
			ldata->push = 0;
		tty_audit_push();
		return false;
	}

	// More of the line remains past what fitted.
	return ldata->read_tail != canon_head;
}

// After a read that filled the caller's buffer exactly, consume an EOF right behind it so
// that the next read does not see an empty line.
void canon_skip_eof(struct n_tty_data *ldata)
{
	size_t tail = ldata->read_tail;
	size_t canon_head = smp_load_acquire(&ldata->canon_head);

	if (tail == canon_head)
		return;
	tail &= N_TTY_BUF_SIZE - 1;
	if (!test_bit(tail, ldata->read_flags))
		return;
	if (read_buf(ldata, tail) != __DISABLED_CHAR)
		return;
	clear_bit(tail, ldata->read_flags);
	smp_store_release(&ldata->read_tail, ldata->read_tail + 1);
}

bool writes_through_redirect(const struct file *file)
{
	return file && file->f_op && file->f_op->write_iter == redirected_tty_write;
}

int job_control(struct tty_struct *tty, struct file *file)
{
	if (writes_through_redirect(file))
		return 0;
	return __tty_check_change(tty, SIGTTIN);
}

} // namespace

extern "C" {

static ssize_t n_tty_read(struct tty_struct *tty, struct file *file, u8 *kbuf, size_t nr,
			  void **cookie, unsigned long offset) __no_lock_analysis
{
	struct n_tty_data *ldata = ldata_of(tty);
	u8 *kb = kbuf;
	struct wait_queue_entry wait;
	int minimum, time;
	ssize_t retval;
	long timeout;
	bool packet;
	size_t old_tail;

	(void)offset;
	// A continuation of an earlier call that returned with the locks held.
	if (*cookie) {
		if (ldata->icanon && !lflag(tty, EXTPROC)) {
			if (!nr)
				canon_skip_eof(ldata);
			else if (canon_copy_from_read_buf(tty, &kb, &nr))
				return kb - kbuf;
		} else if (nr && copy_from_read_buf(tty, &kb, &nr)) {
			return kb - kbuf;
		}

		n_tty_kick_worker(tty);
		n_tty_check_unthrottle(tty);
		up_read(&tty->termios_rwsem);
		mutex_unlock(&ldata->atomic_read_lock);
		*cookie = nullptr;
		return kb - kbuf;
	}

	retval = job_control(tty, file);
	if (retval < 0)
		return retval;

	if (file->f_flags & O_NONBLOCK) {
		if (!mutex_trylock(&ldata->atomic_read_lock))
			return -EAGAIN;
	} else {
		if (mutex_lock_interruptible(&ldata->atomic_read_lock))
			return -ERESTARTSYS;
	}

	down_read(&tty->termios_rwsem);

	minimum = time = 0;
	timeout = MAX_SCHEDULE_TIMEOUT;
	if (!ldata->icanon) {
		minimum = cc(tty, VMIN);
		if (minimum) {
			time = (HZ / 10) * cc(tty, VTIME);
		} else {
			timeout = (HZ / 10) * cc(tty, VTIME);
			minimum = 1;
		}
	}

	packet = tty->ctrl.packet;
	old_tail = ldata->read_tail;

	init_wait_entry(&wait, 0);
	wait.func = woken_wake_function;
	add_wait_queue(&tty->read_wait, &wait);
	while (nr) {
		if (packet && tty->link && tty->link->ctrl.pktstatus) {
			u8 cs;
			if (kb != kbuf)
				break;
			spin_lock_irq(&tty->link->ctrl.lock);
			cs = tty->link->ctrl.pktstatus;
			tty->link->ctrl.pktstatus = 0;
			spin_unlock_irq(&tty->link->ctrl.lock);
			*kb++ = cs;
			nr--;
			break;
		}

		if (!input_available_p(tty, 0)) {
			up_read(&tty->termios_rwsem);
			tty_buffer_flush_work(tty->port);
			down_read(&tty->termios_rwsem);
			if (!input_available_p(tty, 0)) {
				if (test_bit(TTYF_OTHER_CLOSED, &tty->flags)) {
					retval = -EIO;
					break;
				}
				if (tty_hung_up_p(file))
					break;
				// A hangup in progress reads as end of file.
				if (test_bit(TTYF_HUPPING, &tty->flags))
					break;
				if (!timeout)
					break;
				if ((file->f_flags & O_NONBLOCK) ||
				    test_bit(TTYF_LDISC_CHANGING, &tty->flags)) {
					retval = -EAGAIN;
					break;
				}
				if (signal_pending(get_current())) {
					retval = -ERESTARTSYS;
					break;
				}
				up_read(&tty->termios_rwsem);
				timeout = wait_woken(&wait, TASK_INTERRUPTIBLE, timeout);
				down_read(&tty->termios_rwsem);
				continue;
			}
		}

		if (ldata->icanon && !lflag(tty, EXTPROC)) {
			if (canon_copy_from_read_buf(tty, &kb, &nr))
				goto more_to_be_read;
		} else {
			// The packet header comes first, once.
			if (packet && kb == kbuf) {
				*kb++ = TIOCPKT_DATA;
				nr--;
			}
			// More remains and the minimum is met: hand it over with the locks held.
			if (copy_from_read_buf(tty, &kb, &nr) && kb - kbuf >= minimum) {
			more_to_be_read:
				remove_wait_queue(&tty->read_wait, &wait);
				*cookie = cookie;
				return kb - kbuf;
			}
		}

		n_tty_check_unthrottle(tty);

		if (kb - kbuf >= minimum)
			break;
		if (time)
			timeout = time;
	}
	if (old_tail != ldata->read_tail) {
		// The worker may be waiting for the room this read made.
		smp_mb();
		n_tty_kick_worker(tty);
	}
	up_read(&tty->termios_rwsem);

	remove_wait_queue(&tty->read_wait, &wait);
	mutex_unlock(&ldata->atomic_read_lock);

	if (kb - kbuf)
		retval = kb - kbuf;
	return retval;
}

static ssize_t n_tty_write(struct tty_struct *tty, struct file *file, const u8 *buf, size_t nr)
	__no_lock_analysis
{
	const u8 *b = buf;
	struct wait_queue_entry wait;
	ssize_t retval = 0;

	if (lflag(tty, TOSTOP) && !writes_through_redirect(file)) {
		retval = tty_check_change(tty);
		if (retval)
			return retval;
	}

	down_read(&tty->termios_rwsem);

	process_echoes(tty);

	init_wait_entry(&wait, 0);
	wait.func = woken_wake_function;
	add_wait_queue(&tty->write_wait, &wait);
	for (;;) {
		if (signal_pending(get_current())) {
			retval = -ERESTARTSYS;
			break;
		}
		if (tty_hung_up_p(file) || (tty->link && !tty->link->count)) {
			retval = -EIO;
			break;
		}
		if (oflag(tty, OPOST)) {
			while (nr > 0) {
				ssize_t num = process_output_block(tty, b, nr);
				if (num < 0) {
					if (num == -EAGAIN)
						break;
					retval = num;
					goto break_out;
				}
				b += num;
				nr -= (size_t)num;
				if (nr == 0)
					break;
				if (process_output(*b, tty) < 0)
					break;
				b++;
				nr--;
			}
			if (tty->ops->flush_chars)
				tty->ops->flush_chars(tty);
		} else {
			struct n_tty_data *ldata = ldata_of(tty);

			while (nr > 0) {
				mutex_lock(&ldata->output_lock);
				ssize_t c = tty->ops->write(tty, b, nr);
				mutex_unlock(&ldata->output_lock);
				if (c < 0) {
					retval = c;
					goto break_out;
				}
				if (!c)
					break;
				b += c;
				nr -= (size_t)c;
			}
		}
		if (!nr)
			break;
		if ((file->f_flags & O_NONBLOCK) || test_bit(TTYF_LDISC_CHANGING, &tty->flags)) {
			retval = -EAGAIN;
			break;
		}
		up_read(&tty->termios_rwsem);
		wait_woken(&wait, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
		down_read(&tty->termios_rwsem);
	}
break_out:
	remove_wait_queue(&tty->write_wait, &wait);
	if (nr && tty->fasync)
		set_bit(TTYF_DO_WRITE_WAKEUP, &tty->flags);
	up_read(&tty->termios_rwsem);
	return (b - buf) ? b - buf : retval;
}

static void n_tty_write_wakeup(struct tty_struct *tty)
{
	clear_bit(TTYF_DO_WRITE_WAKEUP, &tty->flags);
	kill_fasync(&tty->fasync, SIGIO, POLL_OUT);
}

static __poll_t n_tty_poll(struct tty_struct *tty, struct file *file, struct poll_table_struct *wait)
{
	__poll_t mask = 0;

	poll_wait(file, &tty->read_wait, wait);
	poll_wait(file, &tty->write_wait, wait);
	if (input_available_p(tty, 1)) {
		mask |= EVT_IN | EVT_RDNORM;
	} else {
		tty_buffer_flush_work(tty->port);
		if (input_available_p(tty, 1))
			mask |= EVT_IN | EVT_RDNORM;
	}
	if (tty->ctrl.packet && tty->link && tty->link->ctrl.pktstatus)
		mask |= EVT_PRI | EVT_IN | EVT_RDNORM;
	if (test_bit(TTYF_OTHER_CLOSED, &tty->flags))
		mask |= EVT_HUP;
	if (tty_hung_up_p(file))
		mask |= EVT_HUP;
	if (tty->ops->write && !mutex_is_locked(&tty->atomic_write_lock) &&
	    tty_chars_in_buffer(tty) < WAKEUP_CHARS && tty_write_room(tty) > 0)
		mask |= EVT_OUT | EVT_WRNORM;
	return mask;
}

} // extern "C"

namespace {

// Bytes of complete lines pending, an EOF marker not counted.
unsigned long inq_canon(struct n_tty_data *ldata)
{
	size_t nr, head, tail;

	if (ldata->canon_head == ldata->read_tail)
		return 0;
	head = ldata->canon_head;
	tail = ldata->read_tail;
	nr = head - tail;
	while (MASK(head) != MASK(tail)) {
		if (test_bit(MASK(tail), ldata->read_flags) && read_buf(ldata, tail) == __DISABLED_CHAR)
			nr--;
		tail++;
	}
	return nr;
}

} // namespace

extern "C" {

static int n_tty_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
	struct n_tty_data *ldata = ldata_of(tty);
	int retval;

	switch (cmd) {
	case TIOCOUTQ:
		retval = (int)tty_chars_in_buffer(tty);
		return copy_to_user(user_ptr<void>(arg), &retval, sizeof(retval)) ? -EFAULT : 0;
	case TIOCINQ:
		down_write(&tty->termios_rwsem);
		if (lflag(tty, ICANON) && !lflag(tty, EXTPROC))
			retval = (int)inq_canon(ldata);
		else
			retval = (int)read_cnt(ldata);
		up_write(&tty->termios_rwsem);
		return copy_to_user(user_ptr<void>(arg), &retval, sizeof(retval)) ? -EFAULT : 0;
	default:
		return n_tty_ioctl_helper(tty, cmd, arg);
	}
}

} // extern "C"

static constinit struct tty_ldisc_ops n_tty_ops = {
	.name = "n_tty",
	.num = N_TTY,
	.open = n_tty_open,
	.close = n_tty_close,
	.flush_buffer = n_tty_flush_buffer,
	.read = n_tty_read,
	.write = n_tty_write,
	.ioctl = n_tty_ioctl,
	.set_termios = n_tty_set_termios,
	.poll = n_tty_poll,
	.receive_buf = n_tty_receive_buf,
	.write_wakeup = n_tty_write_wakeup,
	.receive_buf2 = n_tty_receive_buf2,
	.lookahead_buf = n_tty_lookahead_flow_ctrl,
};

void n_tty_inherit_ops(struct tty_ldisc_ops *ops)
{
	*ops = n_tty_ops;
	ops->owner = nullptr;
}

void n_tty_init(void) { tty_register_ldisc(&n_tty_ops); }
