/* The terminal core seen by a program on the loopback lines /dev/ttyLB0 and /dev/ttyLB1:
 * the nodes devtmpfs makes, the exact size of each termios record (a record that runs
 * into an unmapped page by one byte faults), /dev/console and the console list on a boot
 * without a terminal console, a controlling terminal taken away by another session,
 * SIGWINCH for the foreground group alone, a session leader's exit, switching
 * disciplines, the "dev/tty" switches, exclusive lines, TIOCNOTTY and vhangup(), calls the
 * driver has no operation for, asynchronous notice, background changes, the terminal in a
 * process's stat line and the lines' time stamps. Each case runs in a process of its own
 * that starts a new session; one "utest:" line reports it. */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "../../../include/uapi/termbits.h"

int ioctl(int fd, unsigned long request, ...);
int mount(const char *source, const char *target, const char *type, unsigned long flags,
	  const void *data);
int umount(const char *target);

#define LINE0 "/dev/ttyLB0"
#define LINE1 "/dev/ttyLB1"
/* The loopback terminal's major, one of local use. */
#define LB_MAJOR 60

static const char *case_name;
static int failures;

#define CHECK(cond)                                                                          \
	do {                                                                                 \
		if (!(cond)) {                                                               \
			printf("ttycore: %s: line %d: %s (errno %d)\n", case_name, __LINE__,  \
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

/* Ends a child of a case, its messages written out. */
static void child_exit(void)
{
	fflush(stdout);
	_exit(failures != 0);
}

/* Waits for a child and counts it as failed unless it exited with 0. */
static void reap(pid_t pid)
{
	int status;
	CHECK(waitpid(pid, &status, 0) == pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/* The first line of a small file, without its newline; "" when it cannot be read. */
static const char *read_line(const char *path)
{
	static char buf[256];
	int fd = open(path, O_RDONLY);
	ssize_t n = fd >= 0 ? read(fd, buf, sizeof(buf) - 1) : -1;
	if (fd >= 0)
		close(fd);
	buf[n > 0 ? n : 0] = 0;
	char *nl = strchr(buf, '\n');
	if (nl)
		*nl = 0;
	return buf;
}

static int write_file(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -1;
	ssize_t n = write(fd, text, strlen(text));
	int saved = errno;
	close(fd);
	errno = saved;
	return n == (ssize_t)strlen(text) ? 0 : -1;
}

/* A raw line: no echo (it would loop back as input), no signals, reads of what is there. */
static void make_raw(int fd)
{
	struct termios tm;
	CHECK(ioctl(fd, TCGETS, &tm) == 0);
	tm.c_lflag = 0;
	tm.c_iflag = 0;
	tm.c_oflag = 0;
	tm.c_cc[VMIN] = 1;
	tm.c_cc[VTIME] = 0;
	CHECK(ioctl(fd, TCSETS, &tm) == 0);
}

/* The kernel makes the terminal's nodes in devtmpfs: the lines, /dev/tty and /dev/console,
 * with /dev/tty open to everyone. */
static void devtmpfs_nodes(void)
{
	static const struct {
		const char *name;
		unsigned int major, minor, mode;
	} nodes[] = {
		{ "ttyLB0", LB_MAJOR, 0, 0600 },
		{ "ttyLB1", LB_MAJOR, 1, 0600 },
		{ "tty", 5, 0, 0666 },
		{ "console", 5, 1, 0600 },
	};
	mkdir("/tmp/dv", 0755);
	CHECK(mount("devtmpfs", "/tmp/dv", "devtmpfs", 0, NULL) == 0);
	for (size_t i = 0; i < sizeof(nodes) / sizeof(nodes[0]); i++) {
		char path[64];
		struct stat st;
		snprintf(path, sizeof(path), "/tmp/dv/%s", nodes[i].name);
		int ok = stat(path, &st) == 0 && S_ISCHR(st.st_mode) &&
			 major(st.st_rdev) == nodes[i].major && minor(st.st_rdev) == nodes[i].minor &&
			 (st.st_mode & 07777) == nodes[i].mode;
		if (!ok) {
			printf("ttycore: %s: %s is %o %u:%u\n", case_name, path, st.st_mode,
			       major(st.st_rdev), minor(st.st_rdev));
			failures++;
		}
	}
	/* The class lists the lines with their numbers. */
	CHECK(!strcmp(read_line("/sys/class/tty/ttyLB1/dev"), "60:1"));
	CHECK(umount("/tmp/dv") == 0);
}

/* Each record is as long as its command says: placed to end at an unmapped page it moves,
 * one byte later it faults. */
static void record_bounds(void)
{
	static const struct {
		unsigned long cmd;
		size_t size;
	} rows[] = {
		{ TCGETS, 36 },  { TCSETS, 36 },  { TCSETSW, 36 },  { TCSETSF, 36 },
		{ TCGETA, 18 },  { TCSETA, 18 },  { TCSETAW, 18 },  { TCSETAF, 18 },
		{ TCGETS2, 44 }, { TCSETS2, 44 }, { TCSETSW2, 44 }, { TCSETSF2, 44 },
		{ TIOCGLCKTRMIOS, 36 },
	};
	int fd = open(LINE0, O_RDWR | O_NOCTTY);
	CHECK(fd >= 0);
	char *page = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(page != MAP_FAILED);
	CHECK(munmap(page + 4096, 4096) == 0);
	char *end = page + 4096;
	unsigned char current[64];
	for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		size_t n = rows[i].size;
		/* A set writes back the current settings in the record's own format. */
		unsigned long get = n == 18 ? TCGETA : n == 44 ? TCGETS2 : TCGETS;
		CHECK(ioctl(fd, get, current) == 0);
		memcpy(end - n, current, n);
		int at_end = ioctl(fd, rows[i].cmd, end - n);
		errno = 0;
		int past = ioctl(fd, rows[i].cmd, end - n + 1);
		int past_errno = errno;
		if (at_end != 0 || past != -1 || past_errno != EFAULT) {
			printf("ttycore: %s: command %#lx of %zu bytes: %d at the end, %d (errno %d) past it\n",
			       case_name, rows[i].cmd, n, at_end, past, past_errno);
			failures++;
		}
	}
	/* A speed of its own through the 44-byte record shows as BOTHER in the 36-byte one. */
	struct termios2 t2;
	struct termios tm;
	CHECK(ioctl(fd, TCGETS2, &t2) == 0);
	t2.c_cflag = (t2.c_cflag & ~CBAUD) | BOTHER;
	t2.c_ospeed = 250000;
	CHECK(ioctl(fd, TCSETS2, &t2) == 0);
	CHECK(ioctl(fd, TCGETS, &tm) == 0);
	CHECK((tm.c_cflag & CBAUD) == BOTHER);
	memset(&t2, 0, sizeof(t2));
	CHECK(ioctl(fd, TCGETS2, &t2) == 0);
	CHECK(t2.c_ospeed == 250000 && t2.c_ispeed == 250000);
	tm.c_cflag = (tm.c_cflag & ~CBAUD) | B38400;
	CHECK(ioctl(fd, TCSETS, &tm) == 0);
	munmap(page, 4096);
	close(fd);
}

/* This group boots without serial ports: the only console is the early one, which has no
 * terminal behind it, so /dev/console has nothing to open and the list of active consoles
 * is empty. (With ttyS0 as console the tty group's console case holds.) */
static void no_terminal_console(void)
{
	CHECK(strstr(read_line("/proc/cmdline"), "8250.nr_uarts=0") != NULL);
	CHECK_ERR(open("/dev/console", O_RDWR | O_NOCTTY), ENODEV);
	CHECK_ERR(open("/dev/console", O_WRONLY), ENODEV);
	char buf[64];
	int fd = open("/sys/class/tty/console/active", O_RDONLY);
	CHECK(fd >= 0);
	CHECK(read(fd, buf, sizeof(buf)) == 0);
	close(fd);
}

/* Another session takes the terminal by force; the first session no longer has it. */
static void taken_away(void)
{
	int fd = open(LINE0, O_RDWR);
	CHECK(fd >= 0);
	pid_t sid = 0;
	CHECK(ioctl(fd, TIOCGSID, &sid) == 0 && sid == getpid());
	int go[2];
	CHECK(pipe(go) == 0);

	/* Unprivileged, even a leader with no terminal may not take one from its session. */
	pid_t plain = fork();
	if (plain == 0) {
		setsid();
		drop_privilege();
		CHECK_ERR(ioctl(fd, TIOCSCTTY, 1), EPERM);
		child_exit();
	}
	reap(plain);

	pid_t thief = fork();
	if (thief == 0) {
		close(go[0]);
		setsid();
		CHECK_ERR(ioctl(fd, TIOCSCTTY, 0), EPERM);
		CHECK(ioctl(fd, TIOCSCTTY, 1) == 0);
		CHECK(ioctl(fd, TIOCGSID, &sid) == 0 && sid == getpid());
		pid_t pg = 0;
		CHECK(ioctl(fd, TIOCGPGRP, &pg) == 0 && pg == getpid());
		int t = open("/dev/tty", O_RDWR);
		CHECK(t >= 0);
		close(t);
		/* Stay the owner until the first session has looked. */
		char c = failures ? 'n' : 'y';
		write(go[1], &c, 1);
		pause();
		_exit(0);
	}
	close(go[1]);
	char c = 0;
	CHECK(read(go[0], &c, 1) == 1 && c == 'y');
	CHECK_ERR(open("/dev/tty", O_RDWR), ENXIO);
	CHECK_ERR(ioctl(fd, TIOCGSID, &sid), ENOTTY);
	CHECK_ERR(ioctl(fd, TIOCGPGRP, &sid), ENOTTY);
	CHECK_ERR(ioctl(fd, TIOCNOTTY), ENOTTY);
	kill(thief, SIGKILL);
	waitpid(thief, NULL, 0);
	close(go[0]);

	/* A write-only file acquires nothing and, without privilege, cannot be taken. */
	pid_t writer = fork();
	if (writer == 0) {
		setsid();
		drop_privilege();
		int w = open(LINE1, O_WRONLY);
		CHECK(w >= 0);
		CHECK_ERR(ioctl(w, TIOCGSID, &sid), ENOTTY);
		CHECK_ERR(ioctl(w, TIOCSCTTY, 0), EPERM);
		int r = open(LINE1, O_RDONLY);
		CHECK(r >= 0);
		CHECK(ioctl(w, TIOCGSID, &sid) == 0 && sid == getpid());
		close(r);
		close(w);
		child_exit();
	}
	reap(writer);
	close(fd);
}

static volatile sig_atomic_t winches;
static void on_winch(int sig) { (void)sig; winches++; }

/* A new window size signals the foreground group, not a background one of the session,
 * and only when a field changes (any of the four). */
static void winch_to_foreground(void)
{
	int fd = open(LINE0, O_RDWR);
	CHECK(fd >= 0);
	int ready[2], done[2];
	CHECK(pipe(ready) == 0 && pipe(done) == 0);
	pid_t bg = fork();
	if (bg == 0) {
		sigset_t set;
		sigemptyset(&set);
		sigaddset(&set, SIGWINCH);
		sigprocmask(SIG_BLOCK, &set, NULL);
		setpgid(0, 0);
		char c = 'r';
		write(ready[1], &c, 1);
		read(done[0], &c, 1);
		sigpending(&set);
		_exit(sigismember(&set, SIGWINCH) ? 1 : 0);
	}
	char c;
	CHECK(read(ready[0], &c, 1) == 1);
	signal(SIGWINCH, on_winch);
	struct winsize ws = { 0, 0, 0, 0 };
	CHECK(ioctl(fd, TIOCGWINSZ, &ws) == 0);
	ws.ws_row = 40;
	ws.ws_col = 132;
	CHECK(ioctl(fd, TIOCSWINSZ, &ws) == 0);
	CHECK(winches == 1);
	ws.ws_xpixel = 800;
	CHECK(ioctl(fd, TIOCSWINSZ, &ws) == 0);
	CHECK(winches == 2);
	CHECK(ioctl(fd, TIOCSWINSZ, &ws) == 0);
	CHECK(winches == 2);
	struct winsize back;
	CHECK(ioctl(fd, TIOCGWINSZ, &back) == 0 && !memcmp(&back, &ws, sizeof(ws)));
	write(done[1], &c, 1);
	reap(bg);
	close(fd);
}

static volatile sig_atomic_t got_hup, got_cont;
static void on_hup(int sig) { (void)sig; got_hup = 1; }
static void on_cont(int sig) { (void)sig; got_cont = 1; }

/* The state letter of a process in /proc/<pid>/stat. */
static char proc_state(pid_t pid)
{
	char path[64];
	snprintf(path, sizeof(path), "/proc/%d/stat", (int)pid);
	const char *line = read_line(path);
	const char *paren = strrchr(line, ')');
	return paren && paren[1] == ' ' ? paren[2] : '?';
}

/* A session leader exits while its foreground job is stopped: the line is hung up, and the
 * job hears SIGHUP and SIGCONT, so it does not stay stopped on a dead terminal. */
static void leader_exit_hangs_up(void)
{
	CHECK(prctl(PR_SET_CHILD_SUBREAPER, 1) == 0);
	int p[2];
	CHECK(pipe(p) == 0);
	pid_t leader = fork();
	if (leader == 0) {
		close(p[0]);
		setsid();
		int fd = open(LINE0, O_RDWR);
		if (fd < 0)
			_exit(1);
		pid_t job = fork();
		if (job == 0) {
			struct sigaction sa;
			memset(&sa, 0, sizeof(sa));
			sa.sa_handler = on_hup;
			sigaction(SIGHUP, &sa, NULL);
			sa.sa_handler = on_cont;
			sigaction(SIGCONT, &sa, NULL);
			setpgid(0, 0);
			raise(SIGSTOP);
			/* Going on: both signals came while stopped and their handlers have run. */
			int bits = 0;
			char ch;
			bits |= got_hup ? 0 : 1;
			bits |= got_cont ? 0 : 2;
			bits |= read(fd, &ch, 1) == 0 ? 0 : 4;
			bits |= write(fd, "x", 1) == -1 && errno == EIO ? 0 : 8;
			bits |= open("/dev/tty", O_RDWR) == -1 && errno == ENXIO ? 0 : 16;
			_exit(bits);
		}
		setpgid(job, job);
		int ok = ioctl(fd, TIOCSPGRP, &job) == 0;
		int status;
		ok = ok && waitpid(job, &status, WUNTRACED) == job && WIFSTOPPED(status);
		write(p[1], &job, sizeof(job));
		_exit(!ok);
	}
	close(p[1]);
	pid_t job = 0;
	CHECK(read(p[0], &job, sizeof(job)) == sizeof(job) && job > 0);
	close(p[0]);
	reap(leader);
	if (job <= 0)
		return;
	/* The leader's exit is over: the job was continued on the way. */
	char state = proc_state(job);
	CHECK(state != 'T' && state != 't');
	if (state == 'T' || state == 't')
		kill(job, SIGKILL);
	int status;
	CHECK(waitpid(job, &status, 0) == job);
	if (!WIFEXITED(status) || WEXITSTATUS(status)) {
		printf("ttycore: %s: the job ended with status %#x\n", case_name, status);
		failures++;
	}
}

static int getd(int fd)
{
	int d = -1;
	return ioctl(fd, TIOCGETD, &d) == 0 ? d : -1;
}

static int setd(int fd, int d) { return ioctl(fd, TIOCSETD, &d); }

/* TIOCSETD: N_NULL and back, numbers out of range, a number with nothing registered, and
 * the autoload switch that keeps unprivileged callers from asking for one. */
static void discipline_switch(void)
{
	int fd = open(LINE1, O_RDWR | O_NOCTTY);
	CHECK(fd >= 0);
	CHECK(getd(fd) == N_TTY);
	CHECK(setd(fd, N_NULL) == 0);
	CHECK(getd(fd) == N_NULL);
	/* The mode calls go through the discipline, and N_NULL has no ioctl. */
	struct termios tm;
	CHECK_ERR(ioctl(fd, TCGETS, &tm), EINVAL);
	char c;
	CHECK_ERR(read(fd, &c, 1), EOPNOTSUPP);
	CHECK_ERR(write(fd, "x", 1), EOPNOTSUPP);
	CHECK(setd(fd, N_TTY) == 0);
	CHECK(ioctl(fd, TCGETS, &tm) == 0 && tm.c_line == N_TTY);
	make_raw(fd);
	CHECK(write(fd, "z", 1) == 1);
	CHECK(read(fd, &c, 1) == 1 && c == 'z');

	CHECK_ERR(setd(fd, 31), EINVAL);
	CHECK_ERR(setd(fd, -1), EINVAL);
	/* Nothing registered and no module to load. */
	CHECK_ERR(setd(fd, 20), EINVAL);
	CHECK(getd(fd) == N_TTY);

	CHECK(!strcmp(read_line("/proc/sys/dev/tty/ldisc_autoload"), "1"));
	CHECK_ERR(write_file("/proc/sys/dev/tty/ldisc_autoload", "2\n"), EINVAL);
	CHECK(write_file("/proc/sys/dev/tty/ldisc_autoload", "0\n") == 0);
	pid_t plain = fork();
	if (plain == 0) {
		drop_privilege();
		CHECK_ERR(setd(fd, 20), EPERM);
		/* A registered one needs no privilege. */
		CHECK(setd(fd, N_NULL) == 0);
		CHECK(setd(fd, N_TTY) == 0);
		child_exit();
	}
	reap(plain);
	CHECK(write_file("/proc/sys/dev/tty/ldisc_autoload", "1\n") == 0);
	CHECK(!strcmp(read_line("/proc/sys/dev/tty/ldisc_autoload"), "1"));
	close(fd);
}

/* With "legacy_tiocsti" on, an unprivileged process may inject input into its own
 * terminal, and still not into another. */
static void legacy_injection(void)
{
	CHECK(!strcmp(read_line("/proc/sys/dev/tty/legacy_tiocsti"), "0"));
	CHECK(write_file("/proc/sys/dev/tty/legacy_tiocsti", "1\n") == 0);
	pid_t plain = fork();
	if (plain == 0) {
		setsid();
		drop_privilege();
		int fd = open(LINE0, O_RDWR), other = open(LINE1, O_RDWR | O_NOCTTY);
		CHECK(fd >= 0 && other >= 0);
		make_raw(fd);
		char c = 'q';
		CHECK(ioctl(fd, TIOCSTI, &c) == 0);
		int n = -1;
		CHECK(ioctl(fd, FIONREAD, &n) == 0 && n == 1);
		c = 0;
		CHECK(read(fd, &c, 1) == 1 && c == 'q');
		CHECK_ERR(ioctl(other, TIOCSTI, &c), EPERM);
		child_exit();
	}
	reap(plain);
	CHECK(write_file("/proc/sys/dev/tty/legacy_tiocsti", "0\n") == 0);
	CHECK(!strcmp(read_line("/proc/sys/dev/tty/legacy_tiocsti"), "0"));
}

/* An exclusive line admits no new unprivileged opens; TIOCGDEV names the line. */
static void exclusive_line(void)
{
	int fd = open(LINE1, O_RDWR | O_NOCTTY);
	CHECK(fd >= 0);
	unsigned int dev = 0;
	CHECK(ioctl(fd, TIOCGDEV, &dev) == 0 && dev == ((LB_MAJOR << 8) | 1));
	int excl = -1;
	CHECK(ioctl(fd, TIOCGEXCL, &excl) == 0 && excl == 0);
	CHECK(ioctl(fd, TIOCEXCL) == 0);
	CHECK(ioctl(fd, TIOCGEXCL, &excl) == 0 && excl == 1);
	pid_t plain = fork();
	if (plain == 0) {
		drop_privilege();
		CHECK_ERR(open(LINE1, O_RDWR | O_NOCTTY), EBUSY);
		child_exit();
	}
	reap(plain);
	int again = open(LINE1, O_RDWR | O_NOCTTY); /* root may */
	CHECK(again >= 0);
	close(again);
	CHECK(ioctl(fd, TIOCNXCL) == 0);
	plain = fork();
	if (plain == 0) {
		drop_privilege();
		int f = open(LINE1, O_RDWR | O_NOCTTY);
		CHECK(f >= 0);
		child_exit();
	}
	reap(plain);
	close(fd);
}

/* TIOCNOTTY by the leader: its foreground job hears SIGHUP and SIGCONT, and the whole
 * session loses the terminal. */
static void notty_signals_job(void)
{
	int fd = open(LINE0, O_RDWR);
	CHECK(fd >= 0);
	int ready[2], go[2];
	CHECK(pipe(ready) == 0 && pipe(go) == 0);
	pid_t job = fork();
	if (job == 0) {
		sigset_t set;
		sigemptyset(&set);
		sigaddset(&set, SIGHUP);
		sigaddset(&set, SIGCONT);
		sigprocmask(SIG_BLOCK, &set, NULL);
		setpgid(0, 0);
		char c = 'r';
		write(ready[1], &c, 1);
		read(go[0], &c, 1);
		sigpending(&set);
		CHECK(sigismember(&set, SIGHUP) && sigismember(&set, SIGCONT));
		CHECK_ERR(open("/dev/tty", O_RDWR), ENXIO);
		child_exit();
	}
	setpgid(job, job);
	char c;
	CHECK(read(ready[0], &c, 1) == 1);
	CHECK(ioctl(fd, TIOCSPGRP, &job) == 0);
	CHECK(ioctl(fd, TIOCNOTTY) == 0);
	CHECK_ERR(open("/dev/tty", O_RDWR), ENXIO);
	pid_t sid;
	CHECK_ERR(ioctl(fd, TIOCGSID, &sid), ENOTTY);
	write(go[1], &c, 1);
	reap(job);
	close(fd);
}

/* vhangup() hangs up the caller's own terminal, for a caller with CAP_SYS_TTY_CONFIG; a
 * later open of the line gets a live file and a discipline again. */
static void vhangup_call(void)
{
	int fd = open(LINE0, O_RDWR);
	CHECK(fd >= 0);
	pid_t plain = fork();
	if (plain == 0) {
		drop_privilege();
		CHECK_ERR(vhangup(), EPERM);
		child_exit();
	}
	reap(plain);
	char c;
	signal(SIGHUP, SIG_IGN);
	CHECK(vhangup() == 0);
	CHECK(read(fd, &c, 1) == 0);
	CHECK_ERR(write(fd, "x", 1), EIO);
	/* A dead file takes no asynchronous notice and answers other calls with EIO. */
	CHECK_ERR(fcntl(fd, F_SETFL, O_ASYNC), ENOTTY);
	struct winsize ws;
	CHECK_ERR(ioctl(fd, TIOCGWINSZ, &ws), EIO);
	CHECK_ERR(open("/dev/tty", O_RDWR), ENXIO);
	int again = open(LINE0, O_RDWR | O_NOCTTY);
	CHECK(again >= 0);
	make_raw(again);
	CHECK(write(again, "v", 1) == 1);
	CHECK(read(again, &c, 1) == 1 && c == 'v');
	close(again);
	close(fd);
}

/* Calls that need a driver operation the loopback terminal lacks, and calls with values
 * out of range. */
static void absent_operations(void)
{
	static const struct {
		const char *what;
		unsigned long cmd;
		int in_int; /* the argument is a pointer to this int, else to a zeroed record */
		int err;
	} rows[] = {
		{ "TIOCMGET", TIOCMGET, 0, ENOTTY },
		{ "TIOCMBIS", TIOCMBIS, TIOCM_DTR, ENOTTY },
		{ "TIOCMSET", TIOCMSET, 0, ENOTTY },
		{ "TIOCGICOUNT", TIOCGICOUNT, 0, ENOTTY },
		{ "TIOCGSERIAL", TIOCGSERIAL, 0, ENOTTY },
		{ "TIOCSSERIAL", TIOCSSERIAL, 0, ENOTTY },
		{ "TCGETX", TCGETX, 0, ENOTTY },
		{ "an unknown command", 0x54ff, 0, ENOTTY },
	};
	int fd = open(LINE1, O_RDWR | O_NOCTTY);
	CHECK(fd >= 0);
	for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		unsigned char rec[128];
		int v = rows[i].in_int;
		memset(rec, 0, sizeof(rec));
		errno = 0;
		int r = ioctl(fd, rows[i].cmd, rows[i].in_int ? (void *)&v : (void *)rec);
		if (r != -1 || errno != rows[i].err) {
			printf("ttycore: %s: %s gave %d (errno %d)\n", case_name, rows[i].what, r, errno);
			failures++;
		}
	}
	/* Console output goes only to a file open for writing. */
	int rd = open(LINE1, O_RDONLY | O_NOCTTY);
	CHECK(rd >= 0);
	CHECK_ERR(ioctl(rd, TIOCCONS), EBADF);
	close(rd);
	/* Breaks reach the driver; out-of-range flow and flush requests fail. */
	CHECK(ioctl(fd, TIOCSBRK) == 0);
	CHECK(ioctl(fd, TIOCCBRK) == 0);
	CHECK_ERR(ioctl(fd, TCXONC, 4), EINVAL);
	CHECK_ERR(ioctl(fd, TCFLSH, 3), EINVAL);
	CHECK(ioctl(fd, TCXONC, TCOOFF) == 0);
	CHECK(ioctl(fd, TCXONC, TCOON) == 0);
	CHECK(ioctl(fd, TCFLSH, TCIOFLUSH) == 0);
	/* Soft carrier is CLOCAL. */
	int on = 1, got = -1;
	struct termios tm;
	CHECK(ioctl(fd, TIOCSSOFTCAR, &on) == 0);
	CHECK(ioctl(fd, TIOCGSOFTCAR, &got) == 0 && got == 1);
	CHECK(ioctl(fd, TCGETS, &tm) == 0 && (tm.c_cflag & CLOCAL));
	on = 0;
	CHECK(ioctl(fd, TIOCSSOFTCAR, &on) == 0);
	CHECK(ioctl(fd, TIOCGSOFTCAR, &got) == 0 && got == 0);
	close(fd);
}

/* Asynchronous notice: on the controlling terminal the owner becomes the foreground group,
 * elsewhere the process; input then raises SIGIO. */
static void async_owner(void)
{
	int fd = open(LINE0, O_RDWR);
	CHECK(fd >= 0);
	make_raw(fd);
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGIO);
	sigprocmask(SIG_BLOCK, &set, NULL);
	CHECK(fcntl(fd, F_SETFL, O_ASYNC) == 0);
	CHECK(fcntl(fd, F_GETOWN) == -getpgrp());
	CHECK(write(fd, "a", 1) == 1);
	CHECK(sigwaitinfo(&set, NULL) == SIGIO);
	char c;
	CHECK(read(fd, &c, 1) == 1 && c == 'a');
	int other = open(LINE1, O_RDWR | O_NOCTTY);
	CHECK(other >= 0);
	CHECK(fcntl(other, F_SETFL, O_ASYNC) == 0);
	CHECK(fcntl(other, F_GETOWN) == getpid());
	CHECK(fcntl(other, F_SETFL, 0) == 0);
	CHECK(fcntl(fd, F_SETFL, 0) == 0);
	close(other);
	close(fd);
}

/* A background process changing the foreground group is stopped with SIGTTOU unless it
 * ignores it; with TOSTOP the same holds for its writes. */
static void background_changes(void)
{
	int fd = open(LINE0, O_RDWR);
	CHECK(fd >= 0);
	make_raw(fd);
	static const struct {
		int write; /* a write under TOSTOP rather than TIOCSPGRP */
		int ignore;
	} rows[] = { { 0, 0 }, { 1, 0 }, { 1, 1 }, { 0, 1 } };
	struct termios tm;
	CHECK(ioctl(fd, TCGETS, &tm) == 0);
	tm.c_lflag |= TOSTOP;
	CHECK(ioctl(fd, TCSETS, &tm) == 0);
	for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		pid_t bg = fork();
		if (bg == 0) {
			setpgid(0, 0);
			if (rows[i].ignore)
				signal(SIGTTOU, SIG_IGN);
			pid_t self = getpid();
			int r = rows[i].write ? (int)write(fd, "b", 1) - 1 : ioctl(fd, TIOCSPGRP, &self);
			_exit(r != 0);
		}
		int status;
		CHECK(waitpid(bg, &status, WUNTRACED) == bg);
		int stopped = WIFSTOPPED(status) && WSTOPSIG(status) == SIGTTOU;
		int passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
		if (rows[i].ignore ? !passed : !stopped) {
			printf("ttycore: %s: %s, SIGTTOU %s: status %#x\n", case_name,
			       rows[i].write ? "write" : "TIOCSPGRP", rows[i].ignore ? "ignored" : "default",
			       status);
			failures++;
		}
		if (stopped) {
			kill(bg, SIGKILL);
			waitpid(bg, &status, 0);
		}
	}
	/* The last row made the child's group the foreground one; this one is background now
	 * and takes it back the same way. */
	pid_t pg = 0;
	CHECK(ioctl(fd, TIOCGPGRP, &pg) == 0 && pg != getpgrp());
	signal(SIGTTOU, SIG_IGN);
	pg = getpgrp();
	CHECK(ioctl(fd, TIOCSPGRP, &pg) == 0);
	char c;
	CHECK(read(fd, &c, 1) == 1 && c == 'b');
	close(fd);
}

/* The process's stat line names its controlling terminal (field 7, in the 32-bit device
 * encoding) and the terminal's foreground group (field 8); without one, 0 and -1. */
static void stat_names_terminal(void)
{
	long nr = -2, tpgid = -2;
	char path[64];
	snprintf(path, sizeof(path), "/proc/%d/stat", (int)getpid());
	const char *line = read_line(path);
	const char *rest = strrchr(line, ')');
	CHECK(rest && sscanf(rest, ") %*c %*d %*d %*d %ld %ld", &nr, &tpgid) == 2);
	CHECK(nr == 0 && tpgid == -1);

	int fd = open(LINE1, O_RDWR);
	CHECK(fd >= 0);
	line = read_line(path);
	rest = strrchr(line, ')');
	CHECK(rest && sscanf(rest, ") %*c %*d %*d %*d %ld %ld", &nr, &tpgid) == 2);
	CHECK(nr == ((LB_MAJOR << 8) | 1) && tpgid == getpgrp());
	signal(SIGHUP, SIG_IGN);
	CHECK(ioctl(fd, TIOCNOTTY) == 0);
	line = read_line(path);
	rest = strrchr(line, ')');
	CHECK(rest && sscanf(rest, ") %*c %*d %*d %*d %ld %ld", &nr, &tpgid) == 2);
	CHECK(nr == 0 && tpgid == -1);
	close(fd);
}

/* Writes and reads stamp the line's node with the wall-clock second, but only when the
 * second moves into another block of eight: the clock is set by hand to see both. */
static void time_stamps(void)
{
	struct timespec wall, mono0, mono1;
	CHECK(clock_gettime(CLOCK_REALTIME, &wall) == 0 && clock_gettime(CLOCK_MONOTONIC, &mono0) == 0);
	const time_t base = 1700000000 - 1700000000 % 8;
	int fd = open(LINE1, O_RDWR | O_NOCTTY);
	CHECK(fd >= 0);
	make_raw(fd);
	struct timespec old[2] = { { base, 123456789 }, { base, 123456789 } };
	CHECK(utimensat(AT_FDCWD, LINE1, old, 0) == 0);
	static const struct {
		int at;                /* seconds after base */
		int write_moves, read_moves; /* the stamp takes the new second */
	} rows[] = { { 0, 0, 0 }, { 1, 0, 0 }, { 8, 1, 1 } };
	for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		struct timespec now = { base + rows[i].at, 0 };
		CHECK(clock_settime(CLOCK_REALTIME, &now) == 0);
		struct stat st;
		char c;
		CHECK(write(fd, "t", 1) == 1);
		CHECK(stat(LINE1, &st) == 0);
		/* A stamp that moves takes a whole second of the new block (a slow machine may be
		 * a second or more past the one set). */
		if (rows[i].write_moves)
			CHECK(st.st_mtim.tv_sec >= now.tv_sec && st.st_mtim.tv_sec < base + 16 &&
			      st.st_mtim.tv_nsec == 0);
		else
			CHECK(st.st_mtim.tv_sec == base && st.st_mtim.tv_nsec == 123456789);
		/* The read comes after: the access stamp is still the old one. */
		CHECK(st.st_atim.tv_sec == base && st.st_atim.tv_nsec == 123456789);
		CHECK(read(fd, &c, 1) == 1 && c == 't');
		CHECK(stat(LINE1, &st) == 0);
		if (rows[i].read_moves)
			CHECK(st.st_atim.tv_sec >= now.tv_sec && st.st_atim.tv_sec < base + 16 &&
			      st.st_atim.tv_nsec == 0);
		else
			CHECK(st.st_atim.tv_sec == base && st.st_atim.tv_nsec == 123456789);
	}
	close(fd);
	/* The clock back where it would have been. */
	CHECK(clock_gettime(CLOCK_MONOTONIC, &mono1) == 0);
	wall.tv_sec += mono1.tv_sec - mono0.tv_sec;
	wall.tv_nsec += mono1.tv_nsec - mono0.tv_nsec;
	if (wall.tv_nsec < 0) {
		wall.tv_nsec += 1000000000;
		wall.tv_sec--;
	} else if (wall.tv_nsec >= 1000000000) {
		wall.tv_nsec -= 1000000000;
		wall.tv_sec++;
	}
	CHECK(clock_settime(CLOCK_REALTIME, &wall) == 0);
}

static const struct {
	const char *name;
	void (*fn)(void);
} cases[] = {
	{ "devtmpfs_nodes", devtmpfs_nodes },
	{ "record_bounds", record_bounds },
	{ "no_terminal_console", no_terminal_console },
	{ "taken_away", taken_away },
	{ "winch_to_foreground", winch_to_foreground },
	{ "leader_exit_hangs_up", leader_exit_hangs_up },
	{ "discipline_switch", discipline_switch },
	{ "legacy_injection", legacy_injection },
	{ "exclusive_line", exclusive_line },
	{ "notty_signals_job", notty_signals_job },
	{ "vhangup_call", vhangup_call },
	{ "absent_operations", absent_operations },
	{ "async_owner", async_owner },
	{ "background_changes", background_changes },
	{ "stat_names_terminal", stat_names_terminal },
	{ "time_stamps", time_stamps },
};

/* The nodes and file systems the cases use, where the test archive lacks them. */
static void set_up(void)
{
	mknod("/dev/tty", S_IFCHR | 0666, makedev(5, 0));
	mknod("/dev/console", S_IFCHR | 0600, makedev(5, 1));
	/* Unprivileged cases open the lines too. */
	chmod(LINE0, 0666);
	chmod(LINE1, 0666);
	mkdir("/sys", 0755);
	mkdir("/proc", 0755);
	mount("sysfs", "/sys", "sysfs", 0, NULL);
	mount("proc", "/proc", "proc", 0, NULL);
}

int main(void)
{
	set_up();
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		fflush(stdout);
		pid_t pid = fork();
		if (pid == 0) {
			case_name = cases[i].name;
			setsid();
			cases[i].fn();
			fflush(stdout);
			child_exit();
		}
		int status;
		waitpid(pid, &status, 0);
		if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
			printf("utest: ok ttycore.%s\n", cases[i].name);
		else
			printf("utest: FAIL ttycore.%s: status %#x\n", cases[i].name, status);
	}
	return 0;
}
