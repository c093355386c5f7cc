/* Terminal calls on the loopback line /dev/ttyLB0 (and /dev/ttyLB1), whose output comes
 * back as its input: the termios records, locked settings, acquiring and giving up the
 * controlling terminal, job control, the signal characters, background reads, hangup,
 * TIOCSTI and TIOCCONS. Each case runs in a process of its own that starts a new session;
 * one "utest:" line reports it. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../../../include/uapi/termbits.h"

int ioctl(int fd, unsigned long request, ...);
int mount(const char *source, const char *target, const char *type, unsigned long flags,
	  const void *data);

#define LINE0 "/dev/ttyLB0"
#define LINE1 "/dev/ttyLB1"

static const char *case_name;
static int failures;

#define CHECK(cond)                                                                          \
	do {                                                                                 \
		if (!(cond)) {                                                               \
			printf("tty_test: %s: line %d: %s (errno %d)\n", case_name, __LINE__, \
			       #cond, errno);                                                \
			failures++;                                                          \
		}                                                                            \
	} while (0)
/* A call that fails with the given errno. */
#define CHECK_ERR(call, err) CHECK((call) == -1 && errno == (err))

static void drop_privilege(void)
{
	if (setgid(65534) || setuid(65534))
		failures++;
}

static volatile sig_atomic_t winches, hups;
static void on_winch(int sig) { (void)sig; winches++; }

static void record_sizes(void)
{
	unsigned char buf[64];
	int fd = open(LINE0, O_RDWR);
	CHECK(fd >= 0);
	memset(buf, 0xee, sizeof(buf));
	CHECK(ioctl(fd, TCGETS, buf) == 0);
	CHECK(buf[36] == 0xee);
	CHECK(ioctl(fd, TCSETS, buf) == 0);
	CHECK(ioctl(fd, TCSETSW, buf) == 0);
	CHECK(ioctl(fd, TCSETSF, buf) == 0);
	memset(buf, 0xee, sizeof(buf));
	CHECK(ioctl(fd, TCGETA, buf) == 0);
	CHECK(buf[18] == 0xee);
	CHECK(ioctl(fd, TCSETA, buf) == 0);
	memset(buf, 0xee, sizeof(buf));
	CHECK(ioctl(fd, TCGETS2, buf) == 0);
	CHECK(buf[44] == 0xee);
	struct termios2 t2;
	memcpy(&t2, buf, sizeof(t2));
	t2.c_cflag = (t2.c_cflag & ~CBAUD) | BOTHER;
	t2.c_ospeed = 250000;
	CHECK(ioctl(fd, TCSETS2, &t2) == 0);
	memset(&t2, 0, sizeof(t2));
	CHECK(ioctl(fd, TCGETS2, &t2) == 0);
	CHECK(t2.c_ospeed == 250000);
	t2.c_cflag = (t2.c_cflag & ~CBAUD) | B38400;
	CHECK(ioctl(fd, TCSETS2, &t2) == 0);
	close(fd);
}

static void locked_termios(void)
{
	struct termios lock, tm;
	int fd = open(LINE0, O_RDWR);
	CHECK(fd >= 0);
	CHECK(ioctl(fd, TCGETS, &tm) == 0);
	tm.c_cflag &= ~CLOCAL;
	CHECK(ioctl(fd, TCSETS, &tm) == 0);
	memset(&lock, 0, sizeof(lock));
	lock.c_cflag = CLOCAL;
	CHECK(ioctl(fd, TIOCSLCKTRMIOS, &lock) == 0);
	tm.c_cflag |= CLOCAL;
	CHECK(ioctl(fd, TCSETS, &tm) == 0);
	CHECK(ioctl(fd, TCGETS, &tm) == 0);
	CHECK(!(tm.c_cflag & CLOCAL));
	memset(&lock, 0, sizeof(lock));
	CHECK(ioctl(fd, TIOCSLCKTRMIOS, &lock) == 0);
	if (fork() == 0) {
		drop_privilege();
		CHECK_ERR(ioctl(fd, TIOCSLCKTRMIOS, &lock), EPERM);
		_exit(failures != 0);
	}
	int status;
	wait(&status);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(fd);
}

static void acquire_and_release(void)
{
	CHECK_ERR(open("/dev/tty", O_RDWR), ENXIO);
	int wr = open(LINE0, O_WRONLY);
	CHECK(wr >= 0);
	CHECK_ERR(open("/dev/tty", O_RDWR), ENXIO);
	int fd = open(LINE0, O_RDWR);
	CHECK(fd >= 0);
	int t = open("/dev/tty", O_RDWR);
	CHECK(t >= 0);
	pid_t sid = 0;
	CHECK(ioctl(fd, TIOCGSID, &sid) == 0 && sid == getpid());
	/* A leader giving up its terminal sends SIGHUP to the foreground group: its own. */
	signal(SIGHUP, SIG_IGN);
	CHECK(ioctl(t, TIOCNOTTY) == 0);
	CHECK_ERR(open("/dev/tty", O_RDWR), ENXIO);
	CHECK(ioctl(fd, TIOCSCTTY, 0) == 0);
	/* A non-leader may not take a terminal; another session takes it only by force. */
	if (fork() == 0) {
		CHECK_ERR(ioctl(fd, TIOCSCTTY, 0), EPERM);
		setsid();
		CHECK_ERR(ioctl(fd, TIOCSCTTY, 0), EPERM);
		CHECK(ioctl(fd, TIOCSCTTY, 1) == 0);
		CHECK(ioctl(fd, TIOCGSID, &sid) == 0 && sid == getpid());
		_exit(failures != 0);
	}
	int status;
	wait(&status);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(t);
	close(fd);
	close(wr);
}

/* The byte a grandchild writes into the pipe; 0 when it ends or stays silent for 5 s. */
static char read_reply(int p[2])
{
	char c = 0;
	close(p[1]);
	struct pollfd pfd = { p[0], POLLIN, 0 };
	if (poll(&pfd, 1, 5000) == 1 && read(p[0], &c, 1) != 1)
		c = 0;
	close(p[0]);
	return c;
}

static void job_control(void)
{
	int fd = open(LINE0, O_RDWR);
	CHECK(fd >= 0);
	/* A group of another session. */
	pid_t other = fork();
	if (other == 0) {
		setsid();
		pause();
		_exit(0);
	}
	usleep(10000);
	CHECK_ERR(ioctl(fd, TIOCSPGRP, &other), EPERM);
	kill(other, SIGKILL);
	waitpid(other, NULL, 0);
	pid_t none = 32000;
	CHECK_ERR(ioctl(fd, TIOCSPGRP, &none), ESRCH);

	/* A background group that changes modes is stopped with SIGTTOU... */
	struct termios tm;
	CHECK(ioctl(fd, TCGETS, &tm) == 0);
	pid_t bg = fork();
	if (bg == 0) {
		setpgid(0, 0);
		ioctl(fd, TCSETS, &tm);
		_exit(0);
	}
	int status;
	CHECK(waitpid(bg, &status, WUNTRACED) == bg);
	CHECK(WIFSTOPPED(status) && WSTOPSIG(status) == SIGTTOU);
	kill(bg, SIGKILL);
	waitpid(bg, &status, 0);
	/* ...unless it ignores SIGTTOU. */
	bg = fork();
	if (bg == 0) {
		setpgid(0, 0);
		signal(SIGTTOU, SIG_IGN);
		_exit(ioctl(fd, TCSETS, &tm) != 0);
	}
	CHECK(waitpid(bg, &status, WUNTRACED) == bg && WIFEXITED(status) && WEXITSTATUS(status) == 0);

	/* A background member of an orphaned group gets EIO. */
	int p[2];
	CHECK(pipe(p) == 0);
	pid_t mid = fork();
	if (mid == 0) {
		pid_t self = getpid();
		if (fork() == 0) {
			setpgid(0, 0);
			while (getppid() == self)
				usleep(1000);
			int r = ioctl(fd, TCSETS, &tm);
			char c = (r == -1 && errno == EIO) ? 'y' : 'n';
			write(p[1], &c, 1);
			_exit(0);
		}
		_exit(0);
	}
	waitpid(mid, &status, 0);
	CHECK(read_reply(p) == 'y');

	/* SIGWINCH reaches the foreground group only when the size changes. */
	signal(SIGWINCH, on_winch);
	struct winsize ws = { 30, 100, 0, 0 };
	CHECK(ioctl(fd, TIOCSWINSZ, &ws) == 0);
	CHECK(winches == 1);
	CHECK(ioctl(fd, TIOCSWINSZ, &ws) == 0);
	CHECK(winches == 1);
	close(fd);
}

static void hangup(void)
{
	int fd = open(LINE0, O_RDWR);
	CHECK(fd >= 0);
	if (fork() == 0) {
		drop_privilege();
		CHECK_ERR(ioctl(fd, TIOCVHANGUP), EPERM);
		_exit(failures != 0);
	}
	int status;
	wait(&status);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	signal(SIGHUP, SIG_IGN);
	CHECK(ioctl(fd, TIOCVHANGUP) == 0);
	char c;
	CHECK(read(fd, &c, 1) == 0);
	CHECK_ERR(write(fd, "x", 1), EIO);
	struct pollfd pfd = { fd, POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM, 0 };
	CHECK(poll(&pfd, 1, 0) == 1 && pfd.revents == 0x15d);
	pid_t pg = getpgrp();
	CHECK_ERR(ioctl(fd, TIOCSPGRP, &pg), ENOTTY);
	CHECK_ERR(ioctl(fd, TIOCGPGRP, &pg), EIO);
	close(fd);
}

static void on_hup(int sig) { (void)sig; hups++; }

/* The leader's exit hangs the line up and signals the foreground group. */
static void leader_exit(void)
{
	int p[2];
	CHECK(pipe(p) == 0);
	pid_t leader = fork();
	if (leader == 0) {
		setsid();
		int fd = open(LINE0, O_RDWR);
		/* Set before the fork: the leader may be gone before the child runs. */
		signal(SIGHUP, on_hup);
		if (fork() == 0) {
			while (getppid() == leader)
				usleep(1000);
			/* The exiting leader hangs the line up: SIGHUP to the foreground group. */
			for (int i = 0; i < 100 && !hups; i++)
				usleep(1000);
			char c = hups ? 'y' : 'n';
			write(p[1], &c, 1);
			_exit(0);
		}
		usleep(10000);
		_exit(fd < 0);
	}
	int status;
	waitpid(leader, &status, 0);
	CHECK(read_reply(p) == 'y');
}

static void tiocsti_and_tioccons(void)
{
	int fd = open(LINE0, O_RDWR), fd1 = open(LINE1, O_RDWR | O_NOCTTY);
	CHECK(fd >= 0 && fd1 >= 0);
	if (fork() == 0) {
		drop_privilege();
		char c = 'x';
		CHECK_ERR(ioctl(fd, TIOCSTI, &c), EIO);
		_exit(failures != 0);
	}
	int status;
	wait(&status);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(ioctl(fd, TIOCCONS) == 0);
	CHECK_ERR(ioctl(fd1, TIOCCONS), EBUSY);
	/* A hangup of the redirected line ends the redirection. */
	signal(SIGHUP, SIG_IGN);
	CHECK(ioctl(fd, TIOCVHANGUP) == 0);
	CHECK(ioctl(fd1, TIOCCONS) == 0);
	CHECK(ioctl(fd1, TIOCVHANGUP) == 0);
	close(fd1);
	close(fd);
}

static void console(void)
{
	/* The console is the first serial line: /dev/console opens its terminal. */
	int con = open("/dev/console", O_RDWR | O_NOCTTY);
	CHECK(con >= 0);
	close(con);
	char buf[64];
	int fd = open("/sys/class/tty/console/active", O_RDONLY);
	CHECK(fd >= 0);
	CHECK(read(fd, buf, sizeof(buf)) == 6 && !memcmp(buf, "ttyS0\n", 6));
	close(fd);
}

static volatile sig_atomic_t caught[65];
static void on_signal(int sig) { caught[sig]++; }

/* Waits up to a second for cond, the loopback's input coming in through its worker. */
#define WAIT_FOR(cond)                                                                       \
	do {                                                                                 \
		for (int i_ = 0; i_ < 1000 && !(cond); i_++)                                  \
			usleep(1000);                                                        \
	} while (0)

static int pending(int fd)
{
	int n = -1;
	return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

/* Typing INTR, QUIT and SUSP (here: writing them, since output loops back) signals the
 * foreground group; the pending input goes, unless NOFLSH. */
static void signal_chars(void)
{
	int fd = open(LINE0, O_RDWR);
	CHECK(fd >= 0);
	struct termios tm;
	CHECK(ioctl(fd, TCGETS, &tm) == 0);
	tm.c_lflag = ISIG; /* no echo: an echo would loop back as input again */
	tm.c_cc[VMIN] = 1;
	tm.c_cc[VTIME] = 0;
	CHECK(ioctl(fd, TCSETS, &tm) == 0);
	signal(SIGINT, on_signal);
	signal(SIGQUIT, on_signal);
	signal(SIGTSTP, on_signal);

	CHECK(write(fd, "ab", 2) == 2);
	WAIT_FOR(pending(fd) == 2);
	CHECK(pending(fd) == 2);
	CHECK(write(fd, "\x03", 1) == 1);
	WAIT_FOR(caught[SIGINT]);
	CHECK(caught[SIGINT] == 1 && !caught[SIGQUIT] && !caught[SIGTSTP]);
	CHECK(pending(fd) == 0);

	tm.c_lflag |= NOFLSH;
	CHECK(ioctl(fd, TCSETS, &tm) == 0);
	CHECK(write(fd, "cd", 2) == 2);
	WAIT_FOR(pending(fd) == 2);
	CHECK(write(fd, "\x1c", 1) == 1);
	WAIT_FOR(caught[SIGQUIT]);
	CHECK(caught[SIGQUIT] == 1 && !caught[SIGTSTP]);
	CHECK(pending(fd) == 2);

	tm.c_lflag &= ~NOFLSH;
	CHECK(ioctl(fd, TCSETS, &tm) == 0);
	CHECK(write(fd, "\x1a", 1) == 1);
	WAIT_FOR(caught[SIGTSTP]);
	CHECK(caught[SIGTSTP] == 1 && caught[SIGINT] == 1 && caught[SIGQUIT] == 1);
	CHECK(pending(fd) == 0);

	/* Without ISIG they are ordinary input. */
	tm.c_lflag = 0;
	CHECK(ioctl(fd, TCSETS, &tm) == 0);
	CHECK(write(fd, "\x03", 1) == 1);
	WAIT_FOR(pending(fd) == 1);
	char c = 0;
	CHECK(read(fd, &c, 1) == 1 && c == 0x03);
	CHECK(caught[SIGINT] == 1);
	close(fd);
}

/* A reader outside the foreground group is stopped with SIGTTIN, or fails with EIO when it
 * ignores SIGTTIN. */
static void background_read(void)
{
	int fd = open(LINE0, O_RDWR);
	CHECK(fd >= 0);
	int status;
	pid_t bg = fork();
	if (bg == 0) {
		setpgid(0, 0);
		char c;
		read(fd, &c, 1);
		_exit(0);
	}
	CHECK(waitpid(bg, &status, WUNTRACED) == bg);
	CHECK(WIFSTOPPED(status) && WSTOPSIG(status) == SIGTTIN);
	kill(bg, SIGKILL);
	waitpid(bg, &status, 0);

	bg = fork();
	if (bg == 0) {
		setpgid(0, 0);
		signal(SIGTTIN, SIG_IGN);
		char c;
		_exit(read(fd, &c, 1) == -1 && errno == EIO ? 0 : 1);
	}
	CHECK(waitpid(bg, &status, WUNTRACED) == bg);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(fd);
}

static const struct {
	const char *name;
	void (*fn)(void);
} cases[] = {
	{ "record_sizes", record_sizes },
	{ "locked_termios", locked_termios },
	{ "acquire_and_release", acquire_and_release },
	{ "job_control", job_control },
	{ "signal_chars", signal_chars },
	{ "background_read", background_read },
	{ "hangup", hangup },
	{ "leader_exit", leader_exit },
	{ "tiocsti_and_tioccons", tiocsti_and_tioccons },
	{ "console", console },
};

/* The nodes and file systems the cases use, where the test archive lacks them. */
static void set_up(void)
{
	mknod("/dev/tty", S_IFCHR | 0666, makedev(5, 0));
	mknod("/dev/console", S_IFCHR | 0600, makedev(5, 1));
	mount("sysfs", "/sys", "sysfs", 0, NULL);
}

int main(void)
{
	int failed = 0;
	set_up();
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		fflush(stdout);
		pid_t pid = fork();
		if (pid == 0) {
			case_name = cases[i].name;
			setsid();
			cases[i].fn();
			fflush(stdout);
			_exit(failures != 0);
		}
		int status;
		waitpid(pid, &status, 0);
		int ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
		if (ok)
			printf("utest: ok tty_test.%s\n", cases[i].name);
		else
			printf("utest: FAIL tty_test.%s: status %#x\n", cases[i].name, status);
		failed += !ok;
	}
	return 0;
}
