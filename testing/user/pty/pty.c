/* Pseudo-terminals seen by a program: pairs made through /dev/ptmx with the C library's
 * calls, the slave's lock, data both ways through the line discipline, hang-up in either
 * direction, the keyboard signals and window size sent from the master, packet mode's
 * status bytes, opening the peer from the master, the devpts options and instances, the
 * kernel/pty limits, and a busybox shell driven through a pair. Each case runs in a
 * process of its own that starts a new session; one "utest:" line reports it. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/klog.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../../../include/uapi/termbits.h"

int ioctl(int fd, unsigned long request, ...);
int mount(const char *source, const char *target, const char *type, unsigned long flags,
	  const void *data);
int umount(const char *target);

#define MS_REMOUNT 32
#define MS_BIND 4096

/* Status bits a packet-mode master reads. */
#define PKT_FLUSHREAD 0x01
#define PKT_FLUSHWRITE 0x02
#define PKT_STOP 0x04
#define PKT_START 0x08
#define PKT_NOSTOP 0x10
#define PKT_DOSTOP 0x20

static const char *case_name;
static int failures;

#define CHECK(cond)                                                                          \
	do {                                                                                 \
		if (!(cond)) {                                                               \
			printf("pty: %s: line %d: %s (errno %d)\n", case_name, __LINE__, #cond, \
			       errno);                                                       \
			failures++;                                                          \
		}                                                                            \
	} while (0)
#define CHECK_ERR(call, err) CHECK((call) == -1 && errno == (err))

static void child_exit(void)
{
	fflush(stdout);
	_exit(failures != 0);
}

static void reap(pid_t pid)
{
	int status;
	CHECK(waitpid(pid, &status, 0) == pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/* Reads exactly n bytes, blocking; the count read before an error or end of file. */
static ssize_t read_full(int fd, char *buf, size_t n)
{
	size_t got = 0;
	while (got < n) {
		ssize_t r = read(fd, buf + got, n - got);
		if (r <= 0)
			return got ? (ssize_t)got : r;
		got += (size_t)r;
	}
	return (ssize_t)got;
}

/* A new master, its slave unlocked, through the C library; the slave's path in name. */
static int new_pair(char *name, size_t size)
{
	int m = posix_openpt(O_RDWR | O_NOCTTY);
	if (m < 0)
		return -1;
	if (grantpt(m) || unlockpt(m) || ptsname_r(m, name, size)) {
		close(m);
		return -1;
	}
	return m;
}

static int open_pair(int *slave)
{
	char name[64];
	int m = new_pair(name, sizeof(name));
	*slave = m >= 0 ? open(name, O_RDWR | O_NOCTTY) : -1;
	return m;
}

static void set_raw(int fd)
{
	struct termios t;
	ioctl(fd, TCGETS, &t);
	t.c_lflag &= ~(ICANON | ECHO | ISIG);
	t.c_oflag &= ~OPOST;
	t.c_iflag &= ~(ICRNL | IXON);
	t.c_cc[VMIN] = 1;
	t.c_cc[VTIME] = 0;
	ioctl(fd, TCSETS, &t);
}

static int pts_index(int master)
{
	int n = -1;
	return ioctl(master, TIOCGPTN, &n) == 0 ? n : -1;
}

/* The multiplexer's node where devtmpfs makes it, its class device, and the character
 * devices the drivers hold. */
static void device_nodes(void)
{
	struct stat st;
	mkdir("/tmp/dv", 0755);
	CHECK(mount("devtmpfs", "/tmp/dv", "devtmpfs", 0, NULL) == 0);
	CHECK(stat("/tmp/dv/ptmx", &st) == 0 && S_ISCHR(st.st_mode) && (st.st_mode & 0777) == 0666 &&
	      st.st_rdev == makedev(5, 2));
	/* Slaves have no nodes there: they live in devpts only. */
	CHECK_ERR(stat("/tmp/dv/pts0", &st), ENOENT);
	umount("/tmp/dv");

	mkdir("/sys", 0755);
	mount("sysfs", "/sys", "sysfs", 0, NULL);
	char buf[4096] = { 0 };
	int fd = open("/sys/class/tty/ptmx/dev", O_RDONLY);
	CHECK(fd >= 0 && read(fd, buf, sizeof(buf) - 1) > 0 && !strcmp(buf, "5:2\n"));
	if (fd >= 0)
		close(fd);
	memset(buf, 0, sizeof(buf));
	fd = open("/proc/devices", O_RDONLY);
	CHECK(fd >= 0 && read_full(fd, buf, sizeof(buf) - 1) > 0);
	if (fd >= 0)
		close(fd);
	CHECK(strstr(buf, "\n  5 /dev/ptmx\n") && strstr(buf, "\n128 ptm\n") && strstr(buf, "\n136 pts\n"));
}

/* A fresh pair's slave is locked until TIOCSPTLCK 0; its node carries the mount's mode and
 * group and the slave's device number; the C library's calls find it. */
static void ptmx_open_unlock(void)
{
	int m = posix_openpt(O_RDWR | O_NOCTTY);
	CHECK(m >= 0);
	int n = pts_index(m);
	CHECK(n >= 0);
	char path[64], lib[64];
	snprintf(path, sizeof(path), "/dev/pts/%d", n);

	struct stat st;
	CHECK(stat(path, &st) == 0);
	CHECK(S_ISCHR(st.st_mode) && (st.st_mode & 07777) == 0620);
	CHECK(major(st.st_rdev) == 136 && minor(st.st_rdev) == (unsigned)n);
	CHECK(st.st_gid == 5 && st.st_uid == 0);
	CHECK(st.st_ino == (ino_t)n + 3);

	int lock = -1;
	CHECK(ioctl(m, TIOCGPTLCK, &lock) == 0 && lock == 1);
	CHECK_ERR(open(path, O_RDWR | O_NOCTTY), EIO);
	CHECK(grantpt(m) == 0);
	CHECK(unlockpt(m) == 0);
	CHECK(ioctl(m, TIOCGPTLCK, &lock) == 0 && lock == 0);
	CHECK(ptsname_r(m, lib, sizeof(lib)) == 0 && strcmp(lib, path) == 0);
	int s = open(path, O_RDWR | O_NOCTTY);
	CHECK(s >= 0);
	CHECK(isatty(s) && isatty(m));

	/* Locking again keeps out further opens. */
	lock = 1;
	CHECK(ioctl(m, TIOCSPTLCK, &lock) == 0);
	CHECK_ERR(open(path, O_RDWR | O_NOCTTY), EIO);

	/* Masters are never re-opened through a node of their own. */
	mknod("/tmp/ptm", S_IFCHR | 0600, makedev(128, (unsigned)n));
	CHECK_ERR(open("/tmp/ptm", O_RDWR | O_NOCTTY), EIO);
	unlink("/tmp/ptm");

	/* A second pair gets another index; the listing holds both nodes and ptmx. */
	char other[64];
	int m2 = new_pair(other, sizeof(other));
	CHECK(m2 >= 0 && pts_index(m2) != n);
	int seen = 0;
	DIR *d = opendir("/dev/pts");
	struct dirent *e;
	char want1[16], want2[16];
	snprintf(want1, sizeof(want1), "%d", n);
	snprintf(want2, sizeof(want2), "%d", pts_index(m2));
	while (d && (e = readdir(d)) != NULL) {
		if (!strcmp(e->d_name, "ptmx") || !strcmp(e->d_name, want1) ||
		    !strcmp(e->d_name, want2))
			seen++;
	}
	if (d)
		closedir(d);
	CHECK(seen == 3);

	/* fdinfo names the index of a master. */
	char fdinfo[64], text[512], line[64];
	snprintf(fdinfo, sizeof(fdinfo), "/proc/self/fdinfo/%d", m);
	snprintf(line, sizeof(line), "tty-index:\t%d\n", n);
	int fd = open(fdinfo, O_RDONLY);
	ssize_t len = fd >= 0 ? read(fd, text, sizeof(text) - 1) : -1;
	text[len > 0 ? len : 0] = 0;
	CHECK(strstr(text, line) != NULL);
	if (fd >= 0)
		close(fd);

	/* Closing the master takes the node away. */
	close(m2);
	CHECK_ERR(stat(other, &st), ENOENT);
	close(s);
	close(m);
	CHECK_ERR(stat(path, &st), ENOENT);
}

/* "abc" typed on the master comes back as echo at once and reaches a canonical reader on
 * the slave only with the newline; the slave's output goes through OPOST and ONLCR. */
static void echo_canonical(void)
{
	int s, m = open_pair(&s);
	CHECK(m >= 0 && s >= 0);
	char buf[64] = { 0 };

	CHECK(write(m, "abc", 3) == 3);
	CHECK(read_full(m, buf, 3) == 3 && !memcmp(buf, "abc", 3));
	int fl = fcntl(s, F_GETFL);
	fcntl(s, F_SETFL, fl | O_NONBLOCK);
	CHECK_ERR(read(s, buf, sizeof(buf)), EAGAIN);
	fcntl(s, F_SETFL, fl);

	/* The newline comes back as CR LF through the slave's output processing. */
	CHECK(write(m, "\n", 1) == 1);
	CHECK(read_full(m, buf, 2) == 2 && !memcmp(buf, "\r\n", 2));
	memset(buf, 0, sizeof(buf));
	CHECK(read(s, buf, sizeof(buf)) == 4 && !memcmp(buf, "abc\n", 4));

	/* Erase works on the line being typed: "xy<DEL>z\n" reads as "xz\n". */
	CHECK(write(m, "xy\177z\n", 5) == 5);
	memset(buf, 0, sizeof(buf));
	CHECK(read(s, buf, sizeof(buf)) == 3 && !memcmp(buf, "xz\n", 3));

	CHECK(write(s, "hi\n", 3) == 3);
	/* Drain what was echoed, then the slave's own line. */
	char out[128] = { 0 };
	size_t have = 0;
	while (!strstr(out, "hi\r\n") && have < sizeof(out) - 1) {
		ssize_t r = read(m, out + have, sizeof(out) - 1 - have);
		if (r <= 0)
			break;
		have += (size_t)r;
	}
	CHECK(strstr(out, "hi\r\n") != NULL);

	/* A large transfer in raw mode arrives whole and in order. */
	set_raw(s);
	static char big[20000], back[20000];
	for (size_t i = 0; i < sizeof(big); i++)
		big[i] = (char)('a' + i % 26);
	pid_t pid = fork();
	if (pid == 0) {
		CHECK(write(m, big, sizeof(big)) == (ssize_t)sizeof(big));
		child_exit();
	}
	CHECK(read_full(s, back, sizeof(back)) == (ssize_t)sizeof(back));
	CHECK(!memcmp(big, back, sizeof(big)));
	reap(pid);
	close(s);
	close(m);
}

/* Closing the master hangs up the slave: a blocked read ends (with EIO when the peer's
 * close woke it, 0 when it came after the hang-up), later reads return 0, writes fail
 * with EIO and poll reports the hang-up. */
static void master_close_hangs_up(void)
{
	int s, m = open_pair(&s);
	CHECK(m >= 0 && s >= 0);
	int sync[2];
	CHECK(pipe(sync) == 0);
	pid_t pid = fork();
	if (pid == 0) {
		char c;
		close(m);
		CHECK(write(sync[1], "r", 1) == 1);
		ssize_t r = read(s, &c, 1);
		CHECK(r == 0 || (r == -1 && errno == EIO));
		child_exit();
	}
	char c;
	CHECK(read(sync[0], &c, 1) == 1);
	close(m);
	reap(pid);
	CHECK(read(s, &c, 1) == 0);
	CHECK_ERR(write(s, "x", 1), EIO);
	struct pollfd p = { .fd = s, .events = POLLIN | POLLOUT };
	CHECK(poll(&p, 1, 0) == 1 && (p.revents & POLLHUP));
	close(s);
}

/* Closing the last slave file: the master reads what is buffered, then EIO, and poll
 * reports the hang-up; opening the slave again makes the master usable again. */
static void slave_close_master_eio(void)
{
	char name[64];
	int m = new_pair(name, sizeof(name));
	int s = open(name, O_RDWR | O_NOCTTY);
	int s2 = open(name, O_RDWR | O_NOCTTY);
	CHECK(m >= 0 && s >= 0 && s2 >= 0);
	set_raw(s);
	CHECK(write(s, "xy", 2) == 2);
	close(s);
	/* One slave file still open: nothing is hung up. */
	struct pollfd p = { .fd = m, .events = POLLIN };
	char buf[8];
	CHECK(read_full(m, buf, 2) == 2 && !memcmp(buf, "xy", 2));
	CHECK(poll(&p, 1, 0) == 0);
	CHECK(write(s2, "z", 1) == 1);
	close(s2);
	CHECK(read(m, buf, sizeof(buf)) == 1 && buf[0] == 'z');
	CHECK_ERR(read(m, buf, sizeof(buf)), EIO);
	CHECK(poll(&p, 1, 0) == 1 && (p.revents & POLLHUP));

	s = open(name, O_RDWR | O_NOCTTY);
	CHECK(s >= 0);
	CHECK(poll(&p, 1, 0) == 0);
	CHECK(write(m, "q\n", 2) == 2);
	CHECK(read(s, buf, sizeof(buf)) == 2 && buf[0] == 'q');
	close(s);
	close(m);
}

/* A child that takes the slave as its controlling terminal and stands in the foreground;
 * it writes one byte to ready when set up, then runs fn. */
static pid_t session_on_slave(const char *name, void (*fn)(int s))
{
	pid_t pid = fork();
	if (pid == 0) {
		setsid();
		int s = open(name, O_RDWR);
		CHECK(s >= 0);
		pid_t pg = getpgrp();
		CHECK(ioctl(s, TIOCSPGRP, &pg) == 0);
		fn(s);
		child_exit();
	}
	return pid;
}

static int ready_fd;

static void exit_with_signal(int sig) { _exit(sig); }

/* Exits with the number of the keyboard signal that reaches it. */
static void wait_for_signal(int s)
{
	(void)s;
	signal(SIGINT, exit_with_signal);
	signal(SIGQUIT, exit_with_signal);
	signal(SIGTSTP, exit_with_signal);
	CHECK(write(ready_fd, "r", 1) == 1);
	for (;;)
		pause();
}

/* TIOCSIG sends only the keyboard signals, to the slave's foreground group. */
static void tiocsig(void)
{
	char name[64];
	int m = new_pair(name, sizeof(name));
	CHECK(m >= 0);
	int sync[2];
	CHECK(pipe(sync) == 0);
	ready_fd = sync[1];
	static const int refused[] = { SIGKILL, SIGTERM, SIGWINCH, 0, 65 };
	for (size_t i = 0; i < sizeof(refused) / sizeof(refused[0]); i++)
		CHECK_ERR(ioctl(m, TIOCSIG, refused[i]), EINVAL);
	/* Without a foreground group there is nobody to signal. */
	CHECK(ioctl(m, TIOCSIG, SIGINT) == 0);

	static const int sent[] = { SIGINT, SIGQUIT, SIGTSTP };
	for (size_t i = 0; i < sizeof(sent) / sizeof(sent[0]); i++) {
		pid_t pid = session_on_slave(name, wait_for_signal);
		char c;
		CHECK(read(sync[0], &c, 1) == 1);
		CHECK(ioctl(m, TIOCSIG, sent[i]) == 0);
		int status;
		CHECK(waitpid(pid, &status, 0) == pid);
		CHECK(WIFEXITED(status) && WEXITSTATUS(status) == sent[i]);
	}
	close(m);
}

static void winch_child(int s)
{
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGWINCH);
	sigprocmask(SIG_BLOCK, &set, NULL);
	CHECK(write(ready_fd, "r", 1) == 1);
	int sig = 0;
	CHECK(sigwait(&set, &sig) == 0 && sig == SIGWINCH);
	struct winsize ws;
	CHECK(ioctl(s, TIOCGWINSZ, &ws) == 0 && ws.ws_row == 33 && ws.ws_col == 101);
}

/* The window size set on the master is the slave's, and the slave's foreground group gets
 * SIGWINCH; setting it from the slave is seen on the master. */
static void winsize_sigwinch(void)
{
	char name[64];
	int m = new_pair(name, sizeof(name));
	CHECK(m >= 0);
	int sync[2];
	CHECK(pipe(sync) == 0);
	ready_fd = sync[1];
	pid_t pid = session_on_slave(name, winch_child);
	char c;
	CHECK(read(sync[0], &c, 1) == 1);
	struct winsize ws = { .ws_row = 33, .ws_col = 101 };
	CHECK(ioctl(m, TIOCSWINSZ, &ws) == 0);
	reap(pid);

	int s = open(name, O_RDWR | O_NOCTTY);
	CHECK(s >= 0);
	struct winsize got;
	CHECK(ioctl(s, TIOCGWINSZ, &got) == 0 && got.ws_row == 33 && got.ws_col == 101);
	ws.ws_row = 7;
	ws.ws_col = 9;
	CHECK(ioctl(s, TIOCSWINSZ, &ws) == 0);
	CHECK(ioctl(m, TIOCGWINSZ, &got) == 0 && got.ws_row == 7 && got.ws_col == 9);
	close(s);
	close(m);
}

/* One packet-mode read from the master: the status byte alone. */
static int read_status(int m)
{
	unsigned char b[8];
	ssize_t n = read(m, b, sizeof(b));
	return n == 1 ? b[0] : -1 - (int)n;
}

/* Packet mode: slave flow-control changes, flushes, stop and start arrive as status bytes;
 * data comes after a zero byte. */
static void packet_mode(void)
{
	int s, m = open_pair(&s);
	CHECK(m >= 0 && s >= 0);
	int on = 1, got = -1;
	CHECK(ioctl(m, TIOCGPKT, &got) == 0 && got == 0);
	CHECK(ioctl(m, TIOCPKT, &on) == 0);
	CHECK(ioctl(m, TIOCGPKT, &got) == 0 && got == 1);

	struct termios t;
	CHECK(ioctl(s, TCGETS, &t) == 0);
	t.c_iflag &= ~IXON;
	CHECK(ioctl(s, TCSETS, &t) == 0);
	CHECK(read_status(m) == PKT_NOSTOP);
	t.c_iflag |= IXON;
	CHECK(ioctl(s, TCSETS, &t) == 0);
	CHECK(read_status(m) == PKT_DOSTOP);
	/* Other start and stop characters are not the standard flow control. */
	t.c_cc[VSTOP] = 'S';
	CHECK(ioctl(s, TCSETS, &t) == 0);
	CHECK(read_status(m) == PKT_NOSTOP);
	t.c_cc[VSTOP] = 0x13;
	CHECK(ioctl(s, TCSETS, &t) == 0);
	CHECK(read_status(m) == PKT_DOSTOP);

	CHECK(ioctl(s, TCFLSH, TCIFLUSH) == 0);
	CHECK(read_status(m) == PKT_FLUSHREAD);
	CHECK(ioctl(s, TCFLSH, TCOFLUSH) == 0);
	CHECK(read_status(m) == PKT_FLUSHWRITE);
	CHECK(ioctl(s, TCFLSH, TCIOFLUSH) == 0);
	CHECK(read_status(m) == (PKT_FLUSHREAD | PKT_FLUSHWRITE));

	CHECK(ioctl(s, TCXONC, TCOOFF) == 0);
	CHECK(read_status(m) == PKT_STOP);
	/* A stopped slave writes nothing through. */
	int fl = fcntl(s, F_GETFL);
	fcntl(s, F_SETFL, fl | O_NONBLOCK);
	CHECK(write(s, "w", 1) == 1 || errno == EAGAIN);
	fcntl(s, F_SETFL, fl);
	struct pollfd p = { .fd = m, .events = POLLIN };
	CHECK(poll(&p, 1, 0) == 0);
	CHECK(ioctl(s, TCXONC, TCOON) == 0);
	unsigned char b[8];
	CHECK(read(m, b, sizeof(b)) == 1 && b[0] == PKT_START);

	/* The ^S typed on the master stops the slave's output, ^Q starts it. */
	CHECK(write(m, "\023", 1) == 1);
	CHECK(read_status(m) == PKT_STOP);
	CHECK(write(m, "\021", 1) == 1);
	ssize_t n = read(m, b, sizeof(b));
	CHECK(n >= 1 && b[0] == PKT_START);

	/* Data: a zero byte, then the bytes; what the stop held back comes out first. */
	set_raw(s);
	CHECK(ioctl(m, TIOCGPKT, &got) == 0 && got == 1);
	CHECK(write(s, "d", 1) == 1);
	char text[16] = { 0 };
	size_t have = 0;
	/* Status bytes of the raw switch may come first; gather data packets. */
	while (!strchr(text, 'd') && have < sizeof(text) - 2) {
		n = read(m, b, sizeof(b));
		CHECK(n >= 1);
		if (n < 1)
			break;
		if (b[0] == 0) {
			memcpy(text + have, b + 1, (size_t)n - 1);
			have += (size_t)n - 1;
		}
	}
	CHECK(strchr(text, 'd') != NULL);

	/* Packet mode off: data without the zero byte. */
	int off = 0;
	CHECK(ioctl(m, TIOCPKT, &off) == 0);
	CHECK(write(s, "e", 1) == 1);
	CHECK(read(m, b, sizeof(b)) == 1 && b[0] == 'e');
	close(s);
	close(m);
}

/* TIOCGPTPEER opens the slave from the master with the given flags; a locked slave and a
 * slave's own descriptor are refused with EIO. */
static void open_peer(void)
{
	int m = posix_openpt(O_RDWR | O_NOCTTY);
	CHECK(m >= 0);
	CHECK_ERR(ioctl(m, TIOCGPTPEER, O_RDWR | O_NOCTTY), EIO);
	CHECK(unlockpt(m) == 0);
	int s = ioctl(m, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
	CHECK(s >= 0);
	struct stat st;
	CHECK(fstat(s, &st) == 0 && major(st.st_rdev) == 136 &&
	      minor(st.st_rdev) == (unsigned)pts_index(m));
	CHECK(fcntl(s, F_GETFD) == FD_CLOEXEC);
	CHECK_ERR(ioctl(s, TIOCGPTPEER, O_RDWR), EIO);
	set_raw(s);
	char c = 0;
	CHECK(write(m, "p", 1) == 1 && read(s, &c, 1) == 1 && c == 'p');
	/* The slave's own ioctls are not the master's. */
	int n;
	CHECK_ERR(ioctl(s, TIOCGPTN, &n), ENOTTY);
	close(s);
	close(m);
}

/* Mounts a new devpts instance at dir with the options; 0 or -1 with errno. */
static int mount_pts(const char *dir, const char *opts)
{
	mkdir(dir, 0755);
	return mount("devpts", dir, "devpts", 0, opts);
}

static int log_has(const char *text)
{
	static char buf[1 << 17];
	int n = klogctl(3, buf, sizeof(buf) - 1);
	if (n < 0)
		return 0;
	buf[n] = 0;
	return strstr(buf, text) != NULL;
}

/* The options of a mount: values, bounds and bogus words; each instance has its own index
 * space and its own ptmx. */
static void devpts_options(void)
{
	static const struct {
		const char *opts;
		int ok;
	} table[] = {
		{ "mode=7777", 1 },
		{ "mode=8", 0 },
		{ "mode=x", 0 },
		{ "ptmxmode=9", 0 },
		{ "max=1048577", 0 },
		{ "max=-1", 0 },
		{ "max=1048576", 1 },
		{ "max=0", 1 },
		{ "newinstance", 1 },
		{ "gid=5,,mode=0620", 1 },
		{ "uid=x", 0 },
		{ "uid=4294967295", 0 },
		{ "gid=-1", 0 },
		{ "uid=4294967294,gid=0", 1 },
		{ "size=10", 0 },
	};
	for (size_t i = 0; i < sizeof(table) / sizeof(table[0]); i++) {
		int r = mount_pts("/tmp/opt", table[i].opts);
		if (table[i].ok) {
			if (r != 0)
				printf("pty: %s: %s refused\n", case_name, table[i].opts);
			CHECK(r == 0);
			umount("/tmp/opt");
		} else {
			if (r == 0) {
				printf("pty: %s: %s accepted\n", case_name, table[i].opts);
				umount("/tmp/opt");
			}
			CHECK(r == -1 && errno == EINVAL);
		}
	}
	CHECK(log_has("devpts: called with bogus options"));

	/* Defaults: ptmx 0000 owned by the mounter, slave nodes 0600. */
	CHECK(mount_pts("/tmp/a", NULL) == 0);
	struct stat st;
	CHECK(stat("/tmp/a/ptmx", &st) == 0 && S_ISCHR(st.st_mode) && (st.st_mode & 07777) == 0 &&
	      st.st_rdev == makedev(5, 2) && st.st_ino == 2);
	CHECK(stat("/tmp/a", &st) == 0 && (st.st_mode & 07777) == 0755 && st.st_ino == 1);
	int m = open("/tmp/a/ptmx", O_RDWR | O_NOCTTY);
	CHECK(m >= 0 && pts_index(m) == 0);
	CHECK(stat("/tmp/a/0", &st) == 0 && (st.st_mode & 07777) == 0600);

	/* Owner and group given: new nodes take them, whoever opens the pair. */
	CHECK(mount_pts("/tmp/own", "uid=1000,gid=1001,mode=640") == 0);
	int o = open("/tmp/own/ptmx", O_RDWR | O_NOCTTY);
	CHECK(o >= 0 && pts_index(o) == 0);
	CHECK(stat("/tmp/own/0", &st) == 0 && st.st_uid == 1000 && st.st_gid == 1001 &&
	      (st.st_mode & 07777) == 0640);
	close(o);
	CHECK(umount("/tmp/own") == 0);

	/* A second instance counts from 0 as well. */
	CHECK(mount_pts("/tmp/b", "max=1,mode=7777,ptmxmode=0644") == 0);
	int b0 = open("/tmp/b/ptmx", O_RDWR | O_NOCTTY);
	CHECK(b0 >= 0 && pts_index(b0) == 0);
	CHECK(stat("/tmp/b/0", &st) == 0 && (st.st_mode & 07777) == 07777);
	CHECK_ERR(open("/tmp/b/ptmx", O_RDWR | O_NOCTTY), ENOSPC);
	close(b0);
	/* The index comes back with the pair. */
	b0 = open("/tmp/b/ptmx", O_RDWR | O_NOCTTY);
	CHECK(b0 >= 0 && pts_index(b0) == 0);

	/* A remount changes ptmx at once and the options shown. */
	CHECK(mount("devpts", "/tmp/b", "devpts", MS_REMOUNT, "ptmxmode=666,max=5,gid=5") == 0);
	CHECK(stat("/tmp/b/ptmx", &st) == 0 && (st.st_mode & 07777) == 0666);
	char mounts[8192];
	int fd = open("/proc/mounts", O_RDONLY);
	ssize_t n = fd >= 0 ? read_full(fd, mounts, sizeof(mounts) - 1) : -1;
	mounts[n > 0 ? n : 0] = 0;
	if (fd >= 0)
		close(fd);
	CHECK(strstr(mounts, "/tmp/b devpts") && strstr(mounts, ",gid=5,mode=600,ptmxmode=666,max=5"));
	CHECK(strstr(mounts, "/tmp/a devpts") && strstr(mounts, ",mode=600,ptmxmode=000 "));
	/* The new slave mode applies to new nodes only. */
	int b1 = open("/tmp/b/ptmx", O_RDWR | O_NOCTTY);
	CHECK(b1 >= 0 && pts_index(b1) == 1);
	CHECK(stat("/tmp/b/1", &st) == 0 && (st.st_mode & 07777) == 0600 && st.st_gid == 5);
	CHECK(stat("/tmp/b/0", &st) == 0 && (st.st_mode & 07777) == 07777);
	close(b1);
	close(b0);
	close(m);
	CHECK(umount("/tmp/b") == 0);
	CHECK(umount("/tmp/a") == 0);

	CHECK(mount_pts("/tmp/z", "max=0") == 0);
	CHECK_ERR(open("/tmp/z/ptmx", O_RDWR | O_NOCTTY), ENOSPC);
	CHECK(umount("/tmp/z") == 0);

	/* A ptmx outside devpts with no devpts on "pts" beside it finds no instance. */
	mkdir("/tmp/nopts", 0755);
	mknod("/tmp/nopts/ptmx", S_IFCHR | 0666, makedev(5, 2));
	CHECK_ERR(open("/tmp/nopts/ptmx", O_RDWR | O_NOCTTY), ENOENT);
	mkdir("/tmp/nopts/pts", 0755);
	CHECK_ERR(open("/tmp/nopts/ptmx", O_RDWR | O_NOCTTY), ENODEV);
	/* With one there, it belongs to that instance. */
	CHECK(mount("devpts", "/tmp/nopts/pts", "devpts", 0, "mode=0640") == 0);
	m = open("/tmp/nopts/ptmx", O_RDWR | O_NOCTTY);
	CHECK(m >= 0 && pts_index(m) == 0);
	CHECK(stat("/tmp/nopts/pts/0", &st) == 0 && (st.st_mode & 07777) == 0640);
	CHECK(unlockpt(m) == 0);
	int s = ioctl(m, TIOCGPTPEER, O_RDWR | O_NOCTTY);
	CHECK(s >= 0);
	close(s);
	/* The instance outlives its mount while the master is open; its peer is out of reach. */
	CHECK(umount("/tmp/nopts/pts") == 0);
	CHECK_ERR(ioctl(m, TIOCGPTPEER, O_RDWR | O_NOCTTY), ENODEV);
	CHECK(pts_index(m) == 0);
	close(m);
	/* Mounted again, it is a new instance. */
	CHECK(mount("devpts", "/tmp/nopts/pts", "devpts", 0, NULL) == 0);
	m = open("/tmp/nopts/ptmx", O_RDWR | O_NOCTTY);
	CHECK(m >= 0 && pts_index(m) == 0);
	close(m);
	CHECK(umount("/tmp/nopts/pts") == 0);
}

/* A ptmx node bound over a file beside the instance's mount: pairs come from that
 * instance, and the peer opened from the master is reached through the mount in the tree. */
static void bound_ptmx(void)
{
	mkdir("/tmp/bx", 0755);
	CHECK(mount_pts("/tmp/bx/pts", "ptmxmode=0666") == 0);
	int fd = open("/tmp/bx/ptmx", O_CREAT | O_WRONLY, 0644);
	CHECK(fd >= 0);
	close(fd);
	CHECK(mount("/tmp/bx/pts/ptmx", "/tmp/bx/ptmx", NULL, MS_BIND, NULL) == 0);
	int m = open("/tmp/bx/ptmx", O_RDWR | O_NOCTTY);
	CHECK(m >= 0 && pts_index(m) == 0);
	CHECK(unlockpt(m) == 0);
	int s = ioctl(m, TIOCGPTPEER, O_RDWR | O_NOCTTY);
	CHECK(s >= 0);
	char link[64], path[64] = { 0 };
	snprintf(link, sizeof(link), "/proc/self/fd/%d", s);
	CHECK(readlink(link, path, sizeof(path) - 1) > 0 && !strcmp(path, "/tmp/bx/pts/0"));
	close(s);
	close(m);
	CHECK(umount("/tmp/bx/ptmx") == 0);
	CHECK(umount("/tmp/bx/pts") == 0);
}

static int read_int(const char *path)
{
	char buf[32] = { 0 };
	int fd = open(path, O_RDONLY);
	ssize_t n = fd >= 0 ? read(fd, buf, sizeof(buf) - 1) : -1;
	if (fd >= 0)
		close(fd);
	return n > 0 ? atoi(buf) : -1;
}

static int write_int(const char *path, int v)
{
	char buf[32];
	int fd = open(path, O_WRONLY);
	int len = snprintf(buf, sizeof(buf), "%d\n", v);
	ssize_t n = fd >= 0 ? write(fd, buf, (size_t)len) : -1;
	if (fd >= 0)
		close(fd);
	return n == len ? 0 : -1;
}

#define PTY_MAX "/proc/sys/kernel/pty/max"
#define PTY_RESERVE "/proc/sys/kernel/pty/reserve"
#define PTY_NR "/proc/sys/kernel/pty/nr"

/* The system-wide limit, the reserve kept for the initial mount namespace and the count. */
static void pty_limits(void)
{
	CHECK(read_int(PTY_MAX) == 4096);
	CHECK(read_int(PTY_RESERVE) == 1024);
	struct stat st;
	CHECK(stat(PTY_NR, &st) == 0 && (st.st_mode & 0777) == 0444);
	CHECK(write_int(PTY_MAX, -1) == -1);
	CHECK(read_int(PTY_MAX) == 4096);

	int nr = read_int(PTY_NR);
	CHECK(nr >= 0);
	int s, m = open_pair(&s);
	CHECK(m >= 0 && read_int(PTY_NR) == nr + 1);
	close(s);
	close(m);
	CHECK(read_int(PTY_NR) == nr);

	/* Room for exactly one more pair here. */
	CHECK(write_int(PTY_MAX, nr + 2) == 0);
	m = posix_openpt(O_RDWR | O_NOCTTY);
	CHECK(m >= 0);
	CHECK_ERR(posix_openpt(O_RDWR | O_NOCTTY), ENOSPC);
	close(m);

	/* Outside the initial mount namespace the reserve is out of reach. */
	CHECK(write_int(PTY_RESERVE, 10) == 0);
	CHECK(write_int(PTY_MAX, nr + 2 + 10) == 0);
	pid_t pid = fork();
	if (pid == 0) {
		CHECK(unshare(CLONE_NEWNS) == 0);
		CHECK(mount_pts("/tmp/ns", NULL) == 0);
		int a = open("/tmp/ns/ptmx", O_RDWR | O_NOCTTY);
		CHECK(a >= 0);
		CHECK_ERR(open("/tmp/ns/ptmx", O_RDWR | O_NOCTTY), ENOSPC);
		/* A remount keeps the instance's (missing) right. */
		CHECK(mount("devpts", "/tmp/ns", "devpts", MS_REMOUNT, "mode=600") == 0);
		CHECK_ERR(open("/tmp/ns/ptmx", O_RDWR | O_NOCTTY), ENOSPC);
		close(a);
		child_exit();
	}
	reap(pid);
	/* The initial namespace's instance still gets the reserved share. */
	int held[11];
	int got = 0;
	for (int i = 0; i < 11; i++) {
		held[i] = posix_openpt(O_RDWR | O_NOCTTY);
		if (held[i] >= 0)
			got++;
	}
	CHECK(got == 11);
	CHECK_ERR(posix_openpt(O_RDWR | O_NOCTTY), ENOSPC);
	for (int i = 0; i < 11; i++)
		if (held[i] >= 0)
			close(held[i]);
	CHECK(write_int(PTY_MAX, 4096) == 0);
	CHECK(write_int(PTY_RESERVE, 1024) == 0);
	CHECK(read_int(PTY_NR) == nr);
}

static void shell_on_slave(int s)
{
	dup2(s, 0);
	dup2(s, 1);
	dup2(s, 2);
	if (s > 2)
		close(s);
	execl("/bin/sh", "sh", "-i", (char *)NULL);
	_exit(127);
}

/* busybox's interactive shell on a slave, typed at from the master: commands run, their
 * output comes back, stty sees the window size and the shell leaves at "exit"; the master
 * then reads EIO. */
static void busybox_shell(void)
{
	char name[64];
	int m = new_pair(name, sizeof(name));
	CHECK(m >= 0);
	struct winsize ws = { .ws_row = 24, .ws_col = 91 };
	CHECK(ioctl(m, TIOCSWINSZ, &ws) == 0);
	pid_t pid = fork();
	if (pid == 0) {
		setsid();
		int s = open(name, O_RDWR);
		if (s < 0)
			_exit(126);
		close(m);
		shell_on_slave(s);
	}
	static const char script[] = "echo one$((40+2))two\nstty size\ntty\nexit 7\n";
	CHECK(write(m, script, sizeof(script) - 1) == (ssize_t)sizeof(script) - 1);
	static char out[8192];
	size_t have = 0;
	ssize_t n;
	while (have < sizeof(out) - 1 && (n = read(m, out + have, sizeof(out) - 1 - have)) > 0)
		have += (size_t)n;
	out[have] = 0;
	CHECK(n == -1 && errno == EIO);
	int status;
	CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 7);
	CHECK(strstr(out, "one42two\r\n") != NULL);
	CHECK(strstr(out, "24 91\r\n") != NULL);
	char line[80];
	snprintf(line, sizeof(line), "%s\r\n", name);
	CHECK(strstr(out, line) != NULL);
	if (failures)
		printf("pty: %s: output: %s\n", case_name, out);
	close(m);
}

static const struct {
	const char *name;
	void (*fn)(void);
} cases[] = {
	{ "device_nodes", device_nodes },
	{ "ptmx_open_unlock", ptmx_open_unlock },
	{ "echo_canonical", echo_canonical },
	{ "master_close_hangs_up", master_close_hangs_up },
	{ "slave_close_master_eio", slave_close_master_eio },
	{ "tiocsig", tiocsig },
	{ "winsize_sigwinch", winsize_sigwinch },
	{ "packet_mode", packet_mode },
	{ "open_peer", open_peer },
	{ "devpts_options", devpts_options },
	{ "bound_ptmx", bound_ptmx },
	{ "pty_limits", pty_limits },
	{ "busybox_shell", busybox_shell },
};

/* /dev/ptmx and the shared instance on /dev/pts, as a system's start-up makes them. */
static void set_up(void)
{
	mkdir("/proc", 0755);
	mount("proc", "/proc", "proc", 0, NULL);
	mknod("/dev/ptmx", S_IFCHR | 0666, makedev(5, 2));
	mkdir("/dev/pts", 0755);
	if (mount("devpts", "/dev/pts", "devpts", 0, "gid=5,mode=620,ptmxmode=0666"))
		printf("pty: devpts mount failed (errno %d)\n", errno);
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
			child_exit();
		}
		int status;
		waitpid(pid, &status, 0);
		if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
			printf("utest: ok pty.%s\n", cases[i].name);
		else
			printf("utest: FAIL pty.%s: status %#x\n", cases[i].name, status);
	}
	return 0;
}
