/* /proc/sys files from a static program: their modes cannot be changed, a read-only entry
 * stays read-only for root, a write of 4 MiB is refused for its size, and poll reports a
 * change of the host name once. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include "../utest.h"

#define ALL_EVENTS (POLLIN | POLLPRI | POLLOUT | POLLERR | POLLHUP | POLLRDNORM | POLLWRNORM)

static void proc_mount(void)
{
	mkdir("/proc", 0555);
	mount("proc", "/proc", "proc", 0, NULL); /* EBUSY when already there */
}

static ssize_t read_text(const char *path, char *buf, size_t size)
{
	int fd = open(path, O_RDONLY);
	ssize_t n;

	if (fd < 0)
		return -1;
	n = read(fd, buf, size - 1);
	close(fd);
	if (n >= 0)
		buf[n] = '\0';
	return n;
}

static void fixed_modes(void)
{
	struct stat before, after;
	static const char *const paths[] = { "/proc/sys", "/proc/sys/kernel",
					     "/proc/sys/kernel/hostname", "/proc/sys/vm/swappiness" };

	for (size_t i = 0; i < sizeof(paths) / sizeof(paths[0]); i++) {
		UTEST_CHECK("fixed_modes", stat(paths[i], &before) == 0);
		errno = 0;
		if (chmod(paths[i], 0777) != -1 || errno != EPERM) {
			utest_fail("fixed_modes", "chmod %s: errno %d", paths[i], errno);
			return;
		}
		errno = 0;
		if (chown(paths[i], 1000, 1000) != -1 || errno != EPERM) {
			utest_fail("fixed_modes", "chown %s: errno %d", paths[i], errno);
			return;
		}
		UTEST_CHECK("fixed_modes", stat(paths[i], &after) == 0);
		UTEST_CHECK("fixed_modes", after.st_mode == before.st_mode && after.st_uid == 0);
	}
	utest_ok("fixed_modes");
}

static void read_only_for_root(void)
{
	struct stat st;
	char before[128], after[128];

	UTEST_CHECK("read_only_for_root", getuid() == 0);
	UTEST_CHECK("read_only_for_root", stat("/proc/sys/kernel/ostype", &st) == 0);
	UTEST_CHECK("read_only_for_root", (st.st_mode & 07777) == 0444);
	UTEST_CHECK("read_only_for_root", read_text("/proc/sys/kernel/ostype", before, sizeof(before)) > 0);
	errno = 0;
	UTEST_CHECK("read_only_for_root", open("/proc/sys/kernel/ostype", O_WRONLY) == -1 && errno == EACCES);
	errno = 0;
	UTEST_CHECK("read_only_for_root", open("/proc/sys/kernel/ostype", O_RDWR) == -1 && errno == EACCES);
	UTEST_CHECK("read_only_for_root", access("/proc/sys/kernel/ostype", W_OK) == -1 && errno == EACCES);
	UTEST_CHECK("read_only_for_root", read_text("/proc/sys/kernel/ostype", after, sizeof(after)) > 0);
	UTEST_CHECK("read_only_for_root", strcmp(before, after) == 0);
	utest_ok("read_only_for_root");
}

static void too_large(void)
{
	size_t size = 4 << 20;
	char *big = malloc(size);
	char before[128], after[128];
	int fd;

	UTEST_CHECK("too_large", big != NULL);
	memset(big, '7', size);
	UTEST_CHECK("too_large", read_text("/proc/sys/kernel/hostname", before, sizeof(before)) > 0);
	fd = open("/proc/sys/kernel/hostname", O_WRONLY);
	UTEST_CHECK("too_large", fd >= 0);
	errno = 0;
	UTEST_CHECK("too_large", write(fd, big, size) == -1 && errno == ENOMEM);
	/* Nothing of it reached the entry. */
	UTEST_CHECK("too_large", read_text("/proc/sys/kernel/hostname", after, sizeof(after)) > 0);
	UTEST_CHECK("too_large", strcmp(before, after) == 0);
	close(fd);
	free(big);
	utest_ok("too_large");
}

static short poll_now(int fd)
{
	struct pollfd p = { .fd = fd, .events = ALL_EVENTS };

	if (poll(&p, 1, 0) < 0)
		return -1;
	return p.revents;
}

static void poll_change(void)
{
	char old[128];
	int plain = open("/proc/sys/kernel/ostype", O_RDONLY);
	int fd = open("/proc/sys/kernel/hostname", O_RDONLY);
	short got;

	UTEST_CHECK("poll_change", plain >= 0 && fd >= 0);
	UTEST_CHECK("poll_change", gethostname(old, sizeof(old)) == 0);
	/* An entry without change events and an unchanged one read as ready both ways. */
	UTEST_CHECK("poll_change", (got = poll_now(plain)) == 0x145);
	UTEST_CHECK("poll_change", (got = poll_now(fd)) == 0x145);

	/* A change is reported once, then plain readiness again. */
	UTEST_CHECK("poll_change", sethostname("utest51", 7) == 0);
	UTEST_CHECK("poll_change", (got = poll_now(fd)) == 0x4b);
	UTEST_CHECK("poll_change", (got = poll_now(fd)) == 0x145);
	UTEST_CHECK("poll_change", (got = poll_now(plain)) == 0x145);

	/* Waiting for a change alone: a child changes the name and the wait ends with it (the
	 * change counts even when it comes before the wait starts). */
	pid_t pid = fork();
	if (pid == 0)
		_exit(sethostname("utest51b", 8) ? 1 : 0);
	struct pollfd p = { .fd = fd, .events = POLLPRI };
	int n = poll(&p, 1, -1);
	int status;
	UTEST_CHECK("poll_change", waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
					   WEXITSTATUS(status) == 0);
	if (n != 1 || p.revents != (POLLPRI | POLLERR)) {
		utest_fail("poll_change", "poll %d, revents %#x after a change", n, p.revents);
		return;
	}
	UTEST_CHECK("poll_change", (got = poll_now(fd)) == 0x145);
	/* A write through /proc/sys is a change too. */
	int wfd = open("/proc/sys/kernel/hostname", O_WRONLY);
	UTEST_CHECK("poll_change", wfd >= 0 && write(wfd, old, strlen(old)) == (ssize_t)strlen(old));
	close(wfd);
	UTEST_CHECK("poll_change", (got = poll_now(fd)) == 0x4b);
	UTEST_CHECK("poll_change", (got = poll_now(fd)) == 0x145);
	char now[128];
	UTEST_CHECK("poll_change", gethostname(now, sizeof(now)) == 0 && strcmp(now, old) == 0);
	close(fd);
	close(plain);
	utest_ok("poll_change");
}

/* A value spliced in from a pipe is a write like any other. */
static void spliced(void)
{
	char old[32], now[32];
	int fds[2];

	UTEST_CHECK("spliced", read_text("/proc/sys/vm/swappiness", old, sizeof(old)) > 0);
	int fd = open("/proc/sys/vm/swappiness", O_WRONLY);
	UTEST_CHECK("spliced", fd >= 0 && pipe(fds) == 0);
	UTEST_CHECK("spliced", write(fds[1], "55\n", 3) == 3);
	UTEST_CHECK("spliced", splice(fds[0], NULL, fd, NULL, 3, 0) == 3);
	close(fd);
	UTEST_CHECK("spliced", read_text("/proc/sys/vm/swappiness", now, sizeof(now)) > 0);
	UTEST_CHECK("spliced", strcmp(now, "55\n") == 0);
	/* And out to a pipe, as read gives it. */
	fd = open("/proc/sys/vm/swappiness", O_RDONLY);
	UTEST_CHECK("spliced", fd >= 0 && splice(fd, NULL, fds[1], NULL, sizeof(now), 0) == 3);
	UTEST_CHECK("spliced", read(fds[0], now, sizeof(now)) == 3 && memcmp(now, "55\n", 3) == 0);
	close(fd);
	fd = open("/proc/sys/vm/swappiness", O_WRONLY);
	UTEST_CHECK("spliced", fd >= 0 && write(fd, old, strlen(old)) == (ssize_t)strlen(old));
	close(fd);
	close(fds[0]);
	close(fds[1]);
	utest_ok("spliced");
}

int main(void)
{
	utest_start("files");
	proc_mount();
	fixed_modes();
	read_only_for_root();
	too_large();
	poll_change();
	spliced();
	return utest_end();
}
