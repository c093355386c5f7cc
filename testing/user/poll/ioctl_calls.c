/* The commands every descriptor answers, from a static program: close-on-exec set and
 * cleared by ioctl and seen across exec by the shell, non-blocking and async mode on a pipe
 * (with SIGIO on a write), FIONREAD on a pipe and on a regular file, the size queries, and
 * the privileged block-map and freeze commands. */
#include "poll_util.h"

#define FIOASYNC 0x5452
#define FIOQSIZE 0x5460
#define FIGETBSZ 0x2
#define FIBMAP 0x1
#define FIFREEZE 0xc0045877
#define FITHAW 0xc0045878

static volatile sig_atomic_t sigio_caught;
static void on_sigio(int sig) { (void)sig; sigio_caught++; }

/* The exit status of the shell asked whether descriptor fd is open after exec. */
static int open_after_exec(int fd)
{
	char test[64];
	snprintf(test, sizeof(test), "[ -e /proc/self/fd/%d ]", fd);
	pid_t pid = fork();
	if (pid == 0) {
		execl("/bin/sh", "sh", "-c", test, (char *)NULL);
		_exit(127);
	}
	int status;
	if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status) == 0;
}

static void descriptor_flags(void)
{
	int fd = open("/tmp/ioctl.file", O_CREAT | O_RDWR, 0600);
	UTEST_CHECK("cloexec", fd >= 0);
	UTEST_CHECK("cloexec", ioctl(fd, FIOCLEX) == 0 && (fcntl(fd, F_GETFD) & FD_CLOEXEC));
	UTEST_CHECK("cloexec", open_after_exec(fd) == 0);
	UTEST_CHECK("cloexec", ioctl(fd, FIONCLEX) == 0 && !(fcntl(fd, F_GETFD) & FD_CLOEXEC));
	UTEST_CHECK("cloexec", open_after_exec(fd) == 1);
	close(fd);
	errno = 0;
	UTEST_CHECK("cloexec", ioctl(fd, FIOCLEX) == -1 && errno == EBADF);
	utest_ok("cloexec");
}

/* FIONBIO makes an empty pipe's read fail at once; FIOASYNC with an owner sends SIGIO when
 * the pipe is written, and asking again for the same state changes nothing. */
static void pipe_modes(void)
{
	int p[2], on = 1, off = 0;
	char c;
	UTEST_CHECK("pipe_modes", pipe(p) == 0);
	UTEST_CHECK("pipe_modes", ioctl(p[0], FIONBIO, &on) == 0);
	UTEST_CHECK("pipe_modes", fcntl(p[0], F_GETFL) & O_NONBLOCK);
	errno = 0;
	UTEST_CHECK("pipe_modes", read(p[0], &c, 1) == -1 && errno == EAGAIN);
	UTEST_CHECK("pipe_modes", ioctl(p[0], FIONBIO, &off) == 0 && !(fcntl(p[0], F_GETFL) & O_NONBLOCK));

	signal(SIGIO, on_sigio);
	UTEST_CHECK("pipe_modes", fcntl(p[0], F_SETOWN, getpid()) == 0);
	UTEST_CHECK("pipe_modes", ioctl(p[0], FIOASYNC, &on) == 0 && (fcntl(p[0], F_GETFL) & O_ASYNC));
	UTEST_CHECK("pipe_modes", ioctl(p[0], FIOASYNC, &on) == 0 && (fcntl(p[0], F_GETFL) & O_ASYNC));
	sigio_caught = 0;
	UTEST_CHECK("pipe_modes", write(p[1], "hello", 5) == 5);
	UTEST_CHECK("pipe_modes", sigio_caught >= 1);
	int n = -1;
	UTEST_CHECK("pipe_modes", ioctl(p[0], FIONREAD, &n) == 0 && n == 5);
	UTEST_CHECK("pipe_modes", ioctl(p[0], FIOASYNC, &off) == 0 && !(fcntl(p[0], F_GETFL) & O_ASYNC));
	sigio_caught = 0;
	UTEST_CHECK("pipe_modes", write(p[1], "x", 1) == 1 && sigio_caught == 0);
	signal(SIGIO, SIG_DFL);
	close(p[0]);
	close(p[1]);
	utest_ok("pipe_modes");
}

/* FIONREAD on a 100-byte file is what lies past the position, negative beyond the end; the
 * block size and the bytes used; a command nobody knows. */
static void regular_file(void)
{
	int fd = open("/tmp/ioctl.file", O_CREAT | O_TRUNC | O_RDWR, 0600);
	char buf[100];
	memset(buf, 'x', sizeof(buf));
	UTEST_CHECK("regular", fd >= 0 && write(fd, buf, 100) == 100);
	static const struct {
		off_t pos;
		int unread;
	} rows[] = { { 30, 70 }, { 130, -30 }, { 0, 100 }, { 100, 0 } };
	for (unsigned int i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		int n = 12345;
		UTEST_CHECK("regular", lseek(fd, rows[i].pos, SEEK_SET) == rows[i].pos);
		UTEST_CHECK("regular", ioctl(fd, FIONREAD, &n) == 0);
		if (n != rows[i].unread) {
			utest_fail("regular", "position %lld: %d", (long long)rows[i].pos, n);
			return;
		}
	}
	int bsz = 0;
	UTEST_CHECK("regular", ioctl(fd, FIGETBSZ, &bsz) == 0 && bsz == 4096);
	long long used = -1;
	struct stat st;
	UTEST_CHECK("regular", ioctl(fd, FIOQSIZE, &used) == 0 && fstat(fd, &st) == 0);
	UTEST_CHECK("regular", used == (long long)st.st_blocks * 512 && used >= 100);
	errno = 0;
	UTEST_CHECK("regular", ioctl(fd, 0x7a7a, 0) == -1 && errno == ENOTTY);
	close(fd);
	utest_ok("regular");
}

/* FIBMAP needs CAP_SYS_RAWIO and a block number of 0 or more; freezing needs CAP_SYS_ADMIN,
 * and an in-memory filesystem cannot be frozen. */
static void privileged(void)
{
	int fd = open("/tmp/ioctl.file", O_RDWR);
	UTEST_CHECK("privileged", fd >= 0);
	int block = -1;
	errno = 0;
	UTEST_CHECK("privileged", ioctl(fd, FIBMAP, &block) == -1 && errno == EINVAL);
	errno = 0;
	UTEST_CHECK("privileged", ioctl(fd, FIFREEZE, 0) == -1 && errno == EOPNOTSUPP);
	pid_t pid = fork();
	if (pid == 0) {
		if (setgid(65534) || setuid(65534))
			_exit(2);
		int b = 0, r1 = ioctl(fd, FIBMAP, &b), e1 = errno;
		int r2 = ioctl(fd, FIFREEZE, 0), e2 = errno;
		int r3 = ioctl(fd, FITHAW, 0), e3 = errno;
		_exit(r1 == -1 && e1 == EPERM && r2 == -1 && e2 == EPERM && r3 == -1 && e3 == EPERM ? 0 : 1);
	}
	UTEST_CHECK("privileged", reaped_ok(pid));
	close(fd);
	unlink("/tmp/ioctl.file");
	utest_ok("privileged");
}

int main(void)
{
	utest_start("ioctl_calls");
	if (!proc_ready()) {
		utest_fail("proc", "no /proc");
		return utest_end();
	}
	descriptor_flags();
	pipe_modes();
	regular_file();
	privileged();
	return utest_end();
}
