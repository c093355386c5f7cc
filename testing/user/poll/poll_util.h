/* Shared pieces of the readiness programs: the monotonic clock, a child that acts once its
 * parent sleeps, and small text helpers for /proc. */
#ifndef POLL_UTIL_H
#define POLL_UTIL_H
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include "../utest.h"

int ioctl(int fd, unsigned long request, ...);
int mount(const char *source, const char *target, const char *type, unsigned long flags,
	  const void *data);

#define FIONREAD 0x541B
#define FIONBIO 0x5421
#define FIONCLEX 0x5450
#define FIOCLEX 0x5451

static inline long long now_ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

/* The whole of a small file, NUL-terminated; -1 when it cannot be read. */
static inline int read_text(const char *path, char *buf, size_t size)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	size_t n = 0;
	ssize_t r;
	while (n + 1 < size && (r = read(fd, buf + n, size - 1 - n)) > 0)
		n += (size_t)r;
	close(fd);
	buf[n] = 0;
	return (int)n;
}

/* Mounts /proc, which tells a child when its parent sleeps; false when it is not there. */
static inline int proc_ready(void)
{
	char buf[64];
	mount("proc", "/proc", "proc", 0, NULL); /* EBUSY when already there */
	return read_text("/proc/self/stat", buf, sizeof(buf)) > 0;
}

/* Whether the process is in the state: the letter after the name in its stat. */
static inline int in_state(pid_t pid, char state)
{
	char path[64], buf[512];
	snprintf(path, sizeof(path), "/proc/%d/stat", pid);
	if (read_text(path, buf, sizeof(buf)) <= 0)
		return 0;
	char *p = strrchr(buf, ')');
	return p && p[1] == ' ' && p[2] == state;
}

/* Whether the process sleeps interruptibly. */
static inline int is_sleeping(pid_t pid) { return in_state(pid, 'S'); }

/* Polls the process's state until it sleeps; gives up after many rounds (ten seconds and
 * more), when the caller's own check then fails. */
static inline void wait_until_sleeping(pid_t pid)
{
	for (int i = 0; i < 10000 && !is_sleeping(pid); i++)
		usleep(1000);
}

/* Forks a child that waits until the parent sleeps, then writes len bytes of buf to fd and
 * exits. */
static inline pid_t write_when_parent_sleeps(int fd, const void *buf, size_t len)
{
	pid_t parent = getpid();
	pid_t pid = fork();
	if (pid == 0) {
		wait_until_sleeping(parent);
		_exit(write(fd, buf, len) == (ssize_t)len ? 0 : 1);
	}
	return pid;
}

/* Reaps the child; true when it exited with status 0. */
static inline int reaped_ok(pid_t pid)
{
	int status;
	return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/* The target of /proc/self/fd/<fd>. */
static inline const char *fd_link(int fd)
{
	static char target[128];
	char path[64];
	snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
	ssize_t n = readlink(path, target, sizeof(target) - 1);
	target[n > 0 ? n : 0] = 0;
	return target;
}

/* The text of /proc/self/fdinfo/<fd>. */
static inline const char *fdinfo_of(int fd)
{
	static char text[2048];
	char path[64];
	snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", fd);
	if (read_text(path, text, sizeof(text)) < 0)
		text[0] = 0;
	return text;
}

#endif
