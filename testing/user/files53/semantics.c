/* What programs rely on beyond the single calls: writes of up to PIPE_BUF bytes from several
 * processes never interleave, poll and FIONREAD report a pipe's state, POSIX locks go with any
 * close of the file and stay across exec but not fork, a blocked lock request is interrupted
 * by a signal, and a writer blocked on a lease goes on once the holder lets go. */
#define _GNU_SOURCE
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include "../proc/proc_util.h"

#define LOCKF "/tmp/sem53"

static int lock(int fd, int cmd, short type, off_t start, off_t len)
{
	struct flock fl = { .l_type = type, .l_whence = SEEK_SET, .l_start = start, .l_len = len };
	return fcntl(fd, cmd, &fl);
}

static pid_t holder(int fd, off_t start)
{
	struct flock fl = { .l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = start, .l_len = 1 };
	if (fcntl(fd, F_GETLK, &fl))
		return -1;
	return fl.l_type == F_UNLCK ? 0 : fl.l_pid;
}

/* Four writers, 200 writes of 4096 bytes each of their own letter: every 4096-byte read
 * window of the stream is one letter. */
static void atomic_writes(void)
{
	enum { WRITERS = 4, WRITES = 200, CHUNK = 4096 };
	static char chunk[CHUNK], got[CHUNK];
	int p[2];
	UTEST_CHECK("atomic_writes", pipe(p) == 0);
	for (int w = 0; w < WRITERS; w++) {
		if (fork() == 0) {
			close(p[0]);
			memset(chunk, 'a' + w, CHUNK);
			for (int i = 0; i < WRITES; i++)
				if (write(p[1], chunk, CHUNK) != CHUNK)
					_exit(1);
			_exit(0);
		}
	}
	close(p[1]);
	int counts[WRITERS] = { 0 }, bad = 0;
	for (;;) {
		ssize_t n, total = 0;
		while (total < CHUNK && (n = read(p[0], got + total, CHUNK - total)) > 0)
			total += n;
		if (total == 0)
			break;
		if (total != CHUNK || got[0] < 'a' || got[0] >= 'a' + WRITERS) {
			bad++;
			break;
		}
		for (int i = 1; i < CHUNK; i++)
			if (got[i] != got[0]) {
				bad++;
				break;
			}
		counts[got[0] - 'a']++;
	}
	close(p[0]);
	int status, failed = 0;
	for (int w = 0; w < WRITERS; w++)
		if (wait(&status) < 0 || status != 0)
			failed++;
	UTEST_CHECK("atomic_writes", !bad && !failed);
	for (int w = 0; w < WRITERS; w++)
		UTEST_CHECK("atomic_writes", counts[w] == WRITES);
	utest_ok("atomic_writes");
}

static void poll_state(void)
{
	int p[2], n;
	struct pollfd fds[2];
	UTEST_CHECK("poll_state", pipe(p) == 0);
	fds[0] = (struct pollfd){ .fd = p[0], .events = POLLIN };
	fds[1] = (struct pollfd){ .fd = p[1], .events = POLLOUT };
	/* Empty: writable, not readable. */
	UTEST_CHECK("poll_state", poll(fds, 2, 0) == 1 && fds[0].revents == 0 && fds[1].revents == POLLOUT);
	UTEST_CHECK("poll_state", write(p[1], "12345", 5) == 5);
	UTEST_CHECK("poll_state", ioctl(p[0], FIONREAD, &n) == 0 && n == 5);
	UTEST_CHECK("poll_state", poll(fds, 2, 0) == 2 && fds[0].revents == POLLIN);
	/* The writer gone: readable data, then hang-up alone. */
	close(p[1]);
	UTEST_CHECK("poll_state", poll(fds, 1, 0) == 1 && fds[0].revents == (POLLIN | POLLHUP));
	char buf[8];
	UTEST_CHECK("poll_state", read(p[0], buf, sizeof(buf)) == 5);
	UTEST_CHECK("poll_state", poll(fds, 1, 0) == 1 && fds[0].revents == POLLHUP);
	close(p[0]);
	/* The reader gone: the writer sees an error. */
	UTEST_CHECK("poll_state", pipe(p) == 0);
	close(p[0]);
	fds[1].fd = p[1];
	UTEST_CHECK("poll_state", poll(&fds[1], 1, 0) == 1 && (fds[1].revents & POLLERR));
	close(p[1]);
	/* A reader blocked in poll wakes for a writer in another process. */
	UTEST_CHECK("poll_state", pipe(p) == 0);
	pid_t pid = fork();
	if (pid == 0) {
		usleep(50000);
		_exit(write(p[1], "w", 1) == 1 ? 0 : 1);
	}
	fds[0] = (struct pollfd){ .fd = p[0], .events = POLLIN };
	UTEST_CHECK("poll_state", poll(fds, 1, 30000) == 1 && fds[0].revents == POLLIN);
	int status;
	UTEST_CHECK("poll_state", waitpid(pid, &status, 0) == pid && status == 0);
	close(p[0]);
	close(p[1]);
	utest_ok("poll_state");
}

/* Closing any descriptor of the file drops the process's POSIX locks on it. */
static void close_drops(void)
{
	int a = open(LOCKF, O_CREAT | O_RDWR | O_TRUNC, 0600);
	int b = open(LOCKF, O_RDWR);
	UTEST_CHECK("close_drops", a >= 0 && b >= 0);
	UTEST_CHECK("close_drops", lock(a, F_SETLK, F_WRLCK, 0, 10) == 0);
	pid_t me = getpid();
	pid_t pid = fork();
	if (pid == 0) {
		/* Not inherited: the child holds nothing, the parent's lock shows. */
		if (holder(a, 0) != me)
			_exit(1);
		if (lock(a, F_SETLK, F_WRLCK, 0, 1) != -1 || errno != EAGAIN)
			_exit(2);
		_exit(0);
	}
	int status;
	UTEST_CHECK("close_drops", waitpid(pid, &status, 0) == pid && status == 0);
	close(b);
	pid = fork();
	if (pid == 0)
		_exit(holder(a, 0) == 0 ? 0 : 1);
	UTEST_CHECK("close_drops", waitpid(pid, &status, 0) == pid && status == 0);
	close(a);
	utest_ok("close_drops");
}

/* A lock survives exec: the program the child becomes still holds it. */
static void across_exec(void)
{
	int out[2];
	static char text[4096];
	UTEST_CHECK("across_exec", pipe(out) == 0);
	pid_t pid = fork();
	if (pid == 0) {
		int fd = open(LOCKF, O_RDWR);
		if (fd < 0 || lock(fd, F_SETLK, F_WRLCK, 100, 5) != 0)
			_exit(1);
		dup2(out[1], 1);
		execl("/bin/cat", "cat", "/proc/locks", (char *)NULL);
		_exit(2);
	}
	close(out[1]);
	ssize_t n, total = 0;
	while ((n = read(out[0], text + total, sizeof(text) - 1 - total)) > 0)
		total += n;
	text[total] = '\0';
	close(out[0]);
	int status;
	UTEST_CHECK("across_exec", waitpid(pid, &status, 0) == pid && status == 0);
	char want[64];
	snprintf(want, sizeof(want), "POSIX  ADVISORY  WRITE %d ", (int)pid);
	if (!strstr(text, want) || !strstr(text, " 100 104\n")) {
		utest_fail("across_exec", "no '%s... 100 104' in:\n%s", want, text);
		return;
	}
	utest_ok("across_exec");
}

static volatile sig_atomic_t alarms;
static void on_alarm(int sig)
{
	(void)sig;
	alarms++;
}

static void interrupted_wait(void)
{
	int fd = open(LOCKF, O_RDWR);
	UTEST_CHECK("interrupted_wait", fd >= 0 && lock(fd, F_SETLK, F_WRLCK, 0, 1) == 0);
	pid_t pid = fork();
	if (pid == 0) {
		struct sigaction sa;
		memset(&sa, 0, sizeof(sa));
		sa.sa_handler = on_alarm; /* no SA_RESTART */
		sigaction(SIGALRM, &sa, NULL);
		if (lock(fd, F_SETLKW, F_WRLCK, 0, 1) != -1 || errno != EINTR)
			_exit(1);
		/* The abandoned request left nothing behind. */
		_exit(alarms == 1 && holder(fd, 0) == getppid() ? 0 : 2);
	}
	/* The signal comes once the request is seen waiting. */
	static char text[4096];
	int waiting = 0;
	for (int i = 0; i < 2000 && !waiting; i++) {
		waiting = utest_read_text("/proc/locks", text, sizeof(text)) > 0 && strstr(text, "-> ");
		if (!waiting)
			usleep(5000);
	}
	kill(pid, SIGALRM);
	int status;
	UTEST_CHECK("interrupted_wait", waitpid(pid, &status, 0) == pid);
	UTEST_CHECK("interrupted_wait", waiting);
	UTEST_CHECK("interrupted_wait", WIFEXITED(status) && WEXITSTATUS(status) == 0);
	UTEST_CHECK("interrupted_wait", lock(fd, F_SETLK, F_UNLCK, 0, 0) == 0);
	close(fd);
	utest_ok("interrupted_wait");
}

static volatile sig_atomic_t sigio;
static void on_sigio(int sig)
{
	(void)sig;
	sigio++;
}

/* A blocking writer waits on a read lease until the holder gives it up. */
static void lease_handover(void)
{
	signal(SIGIO, on_sigio);
	int fd = open(LOCKF, O_RDONLY);
	UTEST_CHECK("lease_handover", fd >= 0 && fcntl(fd, F_SETLEASE, F_RDLCK) == 0);
	int done[2];
	UTEST_CHECK("lease_handover", pipe(done) == 0);
	pid_t pid = fork();
	if (pid == 0) {
		close(done[0]);
		int w = open(LOCKF, O_WRONLY);
		char c = w >= 0 ? 'o' : 'e';
		_exit(write(done[1], &c, 1) == 1 ? 0 : 1);
	}
	close(done[1]);
	for (int i = 0; i < 5000 && !sigio; i++)
		usleep(1000);
	UTEST_CHECK("lease_handover", sigio == 1);
	/* The writer is still held: nothing arrived yet. */
	struct pollfd pf = { .fd = done[0], .events = POLLIN };
	UTEST_CHECK("lease_handover", poll(&pf, 1, 0) == 0);
	UTEST_CHECK("lease_handover", fcntl(fd, F_SETLEASE, F_UNLCK) == 0);
	char c = 0;
	UTEST_CHECK("lease_handover", read(done[0], &c, 1) == 1 && c == 'o');
	int status;
	UTEST_CHECK("lease_handover", waitpid(pid, &status, 0) == pid && status == 0);
	close(done[0]);
	close(fd);
	signal(SIGIO, SIG_DFL);
	unlink(LOCKF);
	utest_ok("lease_handover");
}

int main(void)
{
	utest_start("semantics");
	proc_mount();
	atomic_writes();
	poll_state();
	close_drops();
	across_exec();
	interrupted_wait();
	lease_handover();
	return utest_end();
}
