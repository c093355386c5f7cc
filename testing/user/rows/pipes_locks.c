/* Pipes and record locks between processes: a writer whose reader has gone dies of SIGPIPE,
 * a blocked pipe read restarts after a handler installed with SA_RESTART, and POSIX locks
 * split, merge and detect a deadlock between two processes (the second request is made once
 * /proc/locks shows the first one waiting). */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include "../utest.h"

static void writer_without_reader(void)
{
	int fds[2], status;

	UTEST_CHECK("sigpipe", pipe(fds) == 0);
	close(fds[0]);
	pid_t pid = fork();
	UTEST_CHECK("sigpipe", pid >= 0);
	if (pid == 0) {
		signal(SIGPIPE, SIG_DFL);
		(void)!write(fds[1], "x", 1);
		_exit(0);
	}
	close(fds[1]);
	UTEST_CHECK("sigpipe", waitpid(pid, &status, 0) == pid);
	UTEST_CHECK("sigpipe", WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE);
	utest_ok("sigpipe");
}

static volatile sig_atomic_t alarms;
static void on_alarm(int sig)
{
	(void)sig;
	alarms++;
}

static void restarted_read(void)
{
	int fds[2], status;
	char c = 0;
	struct sigaction sa;

	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_alarm;
	sa.sa_flags = SA_RESTART;
	UTEST_CHECK("sa_restart", sigaction(SIGUSR1, &sa, NULL) == 0);
	UTEST_CHECK("sa_restart", pipe(fds) == 0);
	pid_t parent = getpid();
	pid_t pid = fork();
	UTEST_CHECK("sa_restart", pid >= 0);
	if (pid == 0) {
		/* The signal first, while the parent sits in read, then the byte. */
		usleep(200000);
		kill(parent, SIGUSR1);
		usleep(200000);
		_exit(write(fds[1], "r", 1) == 1 ? 0 : 1);
	}
	ssize_t n = read(fds[0], &c, 1);
	UTEST_CHECK("sa_restart", n == 1 && c == 'r');
	UTEST_CHECK("sa_restart", alarms == 1);
	UTEST_CHECK("sa_restart", waitpid(pid, &status, 0) == pid && status == 0);
	close(fds[0]);
	close(fds[1]);
	utest_ok("sa_restart");
}

static int lock(int fd, int cmd, short type, off_t start, off_t len)
{
	struct flock fl = { .l_type = type, .l_whence = SEEK_SET, .l_start = start, .l_len = len };
	return fcntl(fd, cmd, &fl);
}

/* The owner of the lock over [start, start + len), or 0 when a write lock would be granted. */
static pid_t owner(int fd, off_t start, off_t len)
{
	struct flock fl = { .l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = start, .l_len = len };
	if (fcntl(fd, F_GETLK, &fl))
		return -1;
	return fl.l_type == F_UNLCK ? 0 : fl.l_pid;
}

/* Whether /proc/locks shows a blocked request, polled for a while: the child's wait starts
 * in its own time. */
static int request_waiting(void)
{
	static char text[4096];
	for (int i = 0; i < 2000; i++) {
		int fd = open("/proc/locks", O_RDONLY);
		ssize_t n = fd >= 0 ? read(fd, text, sizeof(text) - 1) : -1;
		if (fd >= 0)
			close(fd);
		if (n > 0) {
			text[n] = '\0';
			if (strstr(text, "-> "))
				return 1;
		}
		usleep(5000);
	}
	return 0;
}

static void record_locks(void)
{
	int fd = open("/tmp/locks", O_CREAT | O_RDWR | O_TRUNC, 0600);
	int go[2], done[2], status;
	char c;

	UTEST_CHECK("posix_locks", fd >= 0);
	UTEST_CHECK("posix_locks", pipe(go) == 0 && pipe(done) == 0);
	/* [0, 100) locked, then unlocked in the middle: two locks remain. */
	UTEST_CHECK("posix_locks", lock(fd, F_SETLK, F_WRLCK, 0, 100) == 0);
	UTEST_CHECK("posix_locks", lock(fd, F_SETLK, F_UNLCK, 40, 20) == 0);
	pid_t parent = getpid();
	pid_t pid = fork();
	UTEST_CHECK("posix_locks", pid >= 0);
	if (pid == 0) {
		/* The first step that went wrong, as a digit, or 'k'. */
		char step = 'k';
		if (owner(fd, 0, 40) != parent)
			step = '1';
		else if (owner(fd, 40, 20) != 0)
			step = '2';
		else if (owner(fd, 60, 40) != parent)
			step = '3';
		/* The child holds the hole, then waits for the parent's region. */
		else if (lock(fd, F_SETLK, F_WRLCK, 40, 20) != 0)
			step = '4';
		pid_t seen = owner(fd, 0, 40);
		if (write(done[1], &step, 1) != 1 || write(done[1], &seen, sizeof(seen)) != sizeof(seen) ||
		    step != 'k')
			_exit(1);
		if (read(go[0], &c, 1) != 1)
			_exit(2);
		/* 100 + errno: the wait for the parent's lock failed. */
		if (lock(fd, F_SETLKW, F_WRLCK, 0, 10) != 0)
			_exit(100 + errno);
		_exit(0);
	}
	pid_t seen;
	UTEST_CHECK("posix_locks", read(done[0], &c, 1) == 1);
	UTEST_CHECK("posix_locks", read(done[0], &seen, sizeof(seen)) == sizeof(seen));
	if (c != 'k') {
		utest_fail("posix_locks", "the child's view of the locks went wrong at step %c "
			   "(the lock at 0 is owned by %d, expected %d)", c, (int)seen, (int)getpid());
		return;
	}
	/* Merging: the parent's two pieces become one lock again once the hole is free. */
	UTEST_CHECK("posix_locks", owner(fd, 40, 20) == pid);
	UTEST_CHECK("posix_locks", write(go[1], "g", 1) == 1);
	UTEST_CHECK("posix_locks", request_waiting());
	/* The child waits on the parent's lock; waiting on the child's would deadlock. */
	errno = 0;
	int ret = lock(fd, F_SETLKW, F_WRLCK, 40, 20);
	if (ret != -1 || errno != EDEADLK) {
		int err = errno;
		kill(pid, SIGKILL);
		waitpid(pid, &status, 0);
		utest_fail("posix_locks", "a lock that closes a wait cycle gave %d, errno %d; child "
			   "status %#x", ret, err, status);
		return;
	}
	UTEST_CHECK("posix_locks", lock(fd, F_SETLK, F_UNLCK, 0, 0) == 0);
	UTEST_CHECK("posix_locks", waitpid(pid, &status, 0) == pid);
	UTEST_CHECK("posix_locks", WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(fd);
	unlink("/tmp/locks");
	utest_ok("posix_locks");
}

int main(void)
{
	utest_start("pipes_locks");
	mkdir("/proc", 0555);
	int mounted = mount("proc", "/proc", "proc", 0, NULL) == 0;
	writer_without_reader();
	restarted_read();
	record_locks();
	if (mounted)
		umount("/proc");
	return utest_end();
}
