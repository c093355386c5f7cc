// The loopback terminal of the test image, "ttyLB" with two lines: what a line writes comes
// back as its own input through the flip buffer, or, in recording mode, is kept for the
// test to look at. It counts throttle, unthrottle, set_termios and breaks. Lines opened
// after get() start with a test discipline ("lb_test", put in the N_TTY slot) that queues
// received bytes for read, records the chunks it is asked to write and hands ioctls to
// n_tty_ioctl_helper; after get_n_tty() they start with the real N_TTY. A second test
// discipline ("lb_fail") refuses to open. In port mode a line opens, closes and hangs up
// through the port helpers, over a carrier and DTR/RTS the test sets and watches.
#pragma once
#include "testing/ktest/ktest.h"
#include <orvex/completion.h>
#include <orvex/tty.h>

namespace tty_lb {

constexpr int LINES = 2;
constexpr int N_LB_FAIL = 28;
constexpr size_t QUEUE_SIZE = 8192;
constexpr int MAX_CHUNKS = 16;
constexpr size_t RECORD_SIZE = 8192;

// Per-line driver counters.
struct line_counts {
	atomic_t throttle, unthrottle, set_termios, opens, closes, cleanups, writes;
	int last_break; // the last break_ctl argument
	int breaks;
};

// What the test discipline does and saw, per line.
struct disc_state {
	spinlock_t lock;
	u8 queue[QUEUE_SIZE];
	size_t queued;
	bool limited;           // accept at most budget characters from now on
	size_t budget;
	size_t received;        // characters taken in total
	size_t looked_ahead;    // characters shown through lookahead_buf
	int receive_calls;
	int opens, closes, flushes, set_termios;
	size_t chunks[MAX_CHUNKS]; // sizes handed to write, in order
	int nchunks;
	// A scripted read: the first read returns script_first bytes with the cookie set,
	// the next one script_error.
	size_t script_first;
	int script_error;
	// receive blocks on release once armed, after telling entered.
	bool block_receive;
	struct completion entered, release;
};

// Recording mode and port mode of a line.
struct line_mode {
	bool record;              // keep what is written instead of looping it back
	unsigned int write_room;  // what write_room reports (0 at reset means 65536)
	spinlock_t lock;
	u8 out[RECORD_SIZE];      // written bytes, in order (recording mode)
	size_t out_len;
	bool use_port;            // open, close and hang up through the port helpers
	bool carrier;             // what carrier_raised reports
	atomic_t dtr_raised, dtr_lowered, activates, shutdowns, hangups;
};

struct lb {
	struct tty_driver *driver;
	struct tty_port ports[LINES];
	struct line_counts counts[LINES];
	struct disc_state disc[LINES];
	struct line_mode mode[LINES];
	int open_result; // returned by lb_fail's open
	char paths[LINES][24];
};

// The registered driver and disciplines, made on first use; NULL when that failed. get()
// puts the test discipline in the N_TTY slot, get_n_tty() the real N_TTY, and
// get_watched_n_tty() the real N_TTY with the core's calls into it recorded in disc_state
// as the test discipline records them (chunks, opens, closes, flushes, set_termios, input
// taken and looked at), with the budget, the held receive and the scripted read too; its
// input stays N_TTY's own (queued is not used). With echo on, a looped-back line feeds its
// own echo back in: cases that write on it record the line's output instead.
struct lb *get(struct ktest *t);
struct lb *get_n_tty(struct ktest *t);
struct lb *get_watched_n_tty(struct ktest *t);
// The bytes recorded on a line so far, taken out (at most n; the count).
size_t take_output(struct lb *l, int line, u8 *buf, size_t n);
// Clears the counters and the discipline state of every line.
void reset(struct lb *l);
// Opens line i through its node with the flags (O_NOCTTY is added); a file or error pointer.
struct file *open_line(struct lb *l, int line, unsigned int flags);
// Closes synchronously.
void close_line(struct file *f);
// Waits until the queued flip-buffer work of the line's port has run.
void settle(struct lb *l, int line);
// A zeroed user page at a fixed address for ioctl arguments; unmapped again by the dtor.
struct user_arg {
	user_arg();
	~user_arg();
	bool ok() const { return kview != nullptr; }
	unsigned long addr() const;
	char *kview = nullptr;
	void *pages;
};
// The ioctl of a file as a caller in user space makes it.
long ioctl(struct file *f, unsigned int cmd, unsigned long arg);

} // namespace tty_lb
