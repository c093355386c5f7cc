/* fcntl, the lock kinds and the sync calls from a program: the flags F_SETFL keeps, owner
 * refusals, OFD locks held per open file, whole-file locks between processes, the lock
 * argument checks, and the sync family on tmpfs and on a pipe. */
#define _GNU_SOURCE
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include "../proc/proc_util.h"

#define FILE53 "/tmp/fcntl53"

static int lock(int fd, int cmd, short type, off_t start, off_t len)
{
	struct flock fl = { .l_type = type, .l_whence = SEEK_SET, .l_start = start, .l_len = len };
	return fcntl(fd, cmd, &fl);
}

static void setfl(void)
{
	int fd = open(FILE53, O_CREAT | O_RDWR | O_TRUNC | O_CLOEXEC, 0600);
	UTEST_CHECK("setfl", fd >= 0);
	UTEST_CHECK("setfl", fcntl(fd, F_GETFD) == FD_CLOEXEC);
	/* Only the status flags change: the access mode, O_CREAT and O_CLOEXEC stay. */
	UTEST_CHECK("setfl", fcntl(fd, F_SETFL, O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK) == 0);
	int fl = fcntl(fd, F_GETFL);
	UTEST_CHECK("setfl", (fl & O_ACCMODE) == O_RDWR);
	UTEST_CHECK("setfl", (fl & (O_APPEND | O_NONBLOCK)) == (O_APPEND | O_NONBLOCK));
	UTEST_CHECK("setfl", !(fl & O_CREAT));
	UTEST_CHECK("setfl", fcntl(fd, F_GETFD) == FD_CLOEXEC);
	/* O_APPEND now applies to writes. */
	UTEST_CHECK("setfl", write(fd, "ab", 2) == 2 && lseek(fd, 0, SEEK_SET) == 0);
	UTEST_CHECK("setfl", write(fd, "cd", 2) == 2 && lseek(fd, 0, SEEK_CUR) == 4);
	UTEST_CHECK("setfl", fcntl(fd, F_SETFL, 0) == 0 && !(fcntl(fd, F_GETFL) & O_APPEND));
	int dup = fcntl(fd, F_DUPFD_CLOEXEC, 40);
	UTEST_CHECK("setfl", dup >= 40 && fcntl(dup, F_GETFD) == FD_CLOEXEC);
	UTEST_CHECK("setfl", fcntl(fd, F_SETFD, 0) == 0 && fcntl(fd, F_GETFD) == 0);
	close(dup);
	errno = 0;
	UTEST_CHECK("setfl", fcntl(fd, F_SETOWN, INT_MIN) == -1 && errno == EINVAL);
	errno = 0;
	UTEST_CHECK("setfl", fcntl(fd, 12345) == -1 && errno == EINVAL);
	errno = 0;
	UTEST_CHECK("setfl", fcntl(1000, F_GETFL) == -1 && errno == EBADF);
	close(fd);
	utest_ok("setfl");
}

static void lock_args(void)
{
	int fd = open(FILE53, O_RDWR);
	UTEST_CHECK("lock_args", fd >= 0);
	struct flock fl = { .l_type = F_UNLCK, .l_whence = SEEK_SET };
	errno = 0;
	UTEST_CHECK("lock_args", fcntl(fd, F_GETLK, &fl) == -1 && errno == EINVAL);
	/* A negative length counts back from the start: -5 at 10 is 5..9. */
	UTEST_CHECK("lock_args", lock(fd, F_SETLK, F_WRLCK, 10, -5) == 0);
	errno = 0;
	UTEST_CHECK("lock_args", lock(fd, F_SETLK, F_WRLCK, 10, -11) == -1 && errno == EINVAL);
	pid_t pid = fork();
	if (pid == 0) {
		struct flock q = { .l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = 0, .l_len = 0 };
		if (fcntl(fd, F_GETLK, &q))
			_exit(1);
		_exit(q.l_start == 5 && q.l_len == 5 && q.l_pid == getppid() ? 0 : 2);
	}
	int status;
	UTEST_CHECK("lock_args", waitpid(pid, &status, 0) == pid && status == 0);
	/* A read lock needs a descriptor open for reading. */
	int wo = open(FILE53, O_WRONLY);
	errno = 0;
	UTEST_CHECK("lock_args", lock(wo, F_SETLK, F_RDLCK, 0, 1) == -1 && errno == EBADF);
	close(wo);
	fl = (struct flock){ .l_type = F_WRLCK, .l_whence = SEEK_SET, .l_pid = 1 };
	errno = 0;
	UTEST_CHECK("lock_args", fcntl(fd, F_OFD_SETLK, &fl) == -1 && errno == EINVAL);
	close(fd);
	utest_ok("lock_args");
}

/* OFD locks belong to the open file: two opens in one process conflict, a dup shares, and
 * F_GETLK names no process. */
static void ofd(void)
{
	int a = open(FILE53, O_RDWR), b = open(FILE53, O_RDWR);
	UTEST_CHECK("ofd", a >= 0 && b >= 0);
	UTEST_CHECK("ofd", lock(a, F_OFD_SETLK, F_WRLCK, 0, 10) == 0);
	errno = 0;
	UTEST_CHECK("ofd", lock(b, F_OFD_SETLK, F_WRLCK, 5, 1) == -1 && errno == EAGAIN);
	struct flock q = { .l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = 0, .l_len = 0 };
	UTEST_CHECK("ofd", fcntl(b, F_OFD_GETLK, &q) == 0);
	UTEST_CHECK("ofd", q.l_type == F_WRLCK && q.l_pid == -1 && q.l_start == 0 && q.l_len == 10);
	/* A classic lock of the same process conflicts with it too. */
	errno = 0;
	UTEST_CHECK("ofd", lock(b, F_SETLK, F_RDLCK, 0, 1) == -1 && errno == EAGAIN);
	int d = dup(a);
	UTEST_CHECK("ofd", lock(d, F_OFD_SETLK, F_RDLCK, 0, 10) == 0);
	/* Closing one descriptor of the open file keeps its locks: a second one is still open. */
	close(a);
	errno = 0;
	UTEST_CHECK("ofd", lock(b, F_OFD_SETLK, F_WRLCK, 0, 1) == -1 && errno == EAGAIN);
	close(d);
	UTEST_CHECK("ofd", lock(b, F_OFD_SETLK, F_WRLCK, 0, 1) == 0);
	close(b);
	utest_ok("ofd");
}

static void whole_file(void)
{
	int a = open(FILE53, O_RDONLY), b = open(FILE53, O_RDONLY);
	UTEST_CHECK("flock", a >= 0 && b >= 0);
	UTEST_CHECK("flock", flock(a, LOCK_SH) == 0 && flock(b, LOCK_SH) == 0);
	errno = 0;
	UTEST_CHECK("flock", flock(b, LOCK_EX | LOCK_NB) == -1 && errno == EWOULDBLOCK);
	UTEST_CHECK("flock", flock(a, LOCK_UN) == 0 && flock(b, LOCK_EX | LOCK_NB) == 0);
	/* A child shares the open file and so the lock; its own open conflicts. */
	pid_t pid = fork();
	if (pid == 0) {
		int c = open(FILE53, O_RDONLY);
		if (flock(c, LOCK_SH | LOCK_NB) != -1 || errno != EWOULDBLOCK)
			_exit(1);
		_exit(flock(b, LOCK_EX | LOCK_NB) == 0 ? 0 : 2);
	}
	int status;
	UTEST_CHECK("flock", waitpid(pid, &status, 0) == pid && status == 0);
	/* A blocked exclusive request waits for the holder to let go (the child closes its
	 * copy of the holder's descriptor, or it would wait on itself). */
	pid = fork();
	if (pid == 0) {
		close(b);
		int c = open(FILE53, O_RDONLY);
		_exit(flock(c, LOCK_EX) == 0 ? 0 : 1);
	}
	usleep(100000);
	close(b);
	UTEST_CHECK("flock", waitpid(pid, &status, 0) == pid && status == 0);
	errno = 0;
	UTEST_CHECK("flock", flock(a, 77) == -1 && errno == EINVAL);
	close(a);
	utest_ok("flock");
}

/* A write lease on a file open elsewhere cannot be had; a read lease can. */
static void leases(void)
{
	int a = open(FILE53, O_RDONLY), b = open(FILE53, O_RDONLY);
	UTEST_CHECK("leases", a >= 0 && b >= 0);
	errno = 0;
	UTEST_CHECK("leases", fcntl(a, F_SETLEASE, F_WRLCK) == -1 && errno == EAGAIN);
	UTEST_CHECK("leases", fcntl(a, F_SETLEASE, F_RDLCK) == 0);
	UTEST_CHECK("leases", fcntl(a, F_GETLEASE) == F_RDLCK && fcntl(b, F_GETLEASE) == F_UNLCK);
	UTEST_CHECK("leases", fcntl(a, F_SETLEASE, F_UNLCK) == 0);
	close(b);
	int w = open(FILE53, O_WRONLY);
	errno = 0;
	UTEST_CHECK("leases", fcntl(w, F_SETLEASE, F_RDLCK) == -1 && errno == EAGAIN);
	close(w);
	UTEST_CHECK("leases", fcntl(a, F_SETLEASE, F_WRLCK) == 0);
	UTEST_CHECK("leases", fcntl(a, F_GETLEASE) == F_WRLCK);
	UTEST_CHECK("leases", fcntl(a, F_SETLEASE, F_UNLCK) == 0);
	close(a);
	char text[16];
	UTEST_CHECK("leases", utest_read_text("/proc/sys/fs/leases-enable", text, sizeof(text)) > 0);
	UTEST_CHECK("leases", !strcmp(text, "1\n"));
	UTEST_CHECK("leases", utest_read_text("/proc/sys/fs/lease-break-time", text, sizeof(text)) > 0);
	UTEST_CHECK("leases", !strcmp(text, "45\n"));
	utest_ok("leases");
}

static void syncs(void)
{
	int fd = open(FILE53, O_RDWR);
	int p[2];
	UTEST_CHECK("sync", fd >= 0 && pipe(p) == 0);
	sync();
	UTEST_CHECK("sync", syncfs(fd) == 0 && fsync(fd) == 0 && fdatasync(fd) == 0);
	UTEST_CHECK("sync", sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) == 0);
	errno = 0;
	UTEST_CHECK("sync", sync_file_range(p[0], 0, 0, 0) == -1 && errno == ESPIPE);
	errno = 0;
	UTEST_CHECK("sync", sync_file_range(fd, 0, 0, 8) == -1 && errno == EINVAL);
	errno = 0;
	UTEST_CHECK("sync", sync_file_range(fd, 0x7fffffffffffffffLL, 1, 0) == -1 && errno == EINVAL);
	errno = 0;
	UTEST_CHECK("sync", sync_file_range(fd, -1, 1, 0) == -1 && errno == EINVAL);
	/* A pipe has no fsync. */
	errno = 0;
	UTEST_CHECK("sync", fsync(p[1]) == -1 && errno == EINVAL);
	errno = 0;
	UTEST_CHECK("sync", syncfs(999) == -1 && errno == EBADF);
	close(p[0]);
	close(p[1]);
	close(fd);
	/* busybox sync, of everything and of one filesystem. */
	UTEST_CHECK("sync", system("sync && sync -f /tmp && sync -d " FILE53) == 0);
	unlink(FILE53);
	utest_ok("sync");
}

int main(void)
{
	utest_start("fcntl_sync");
	proc_mount();
	setfl();
	lock_args();
	ofd();
	whole_file();
	leases();
	syncs();
	return utest_end();
}
