/* Shared by the character-device programs: the file systems they look at (proc, sysfs and
 * devtmpfs on /dev, each mounted once), whole-file reads and writes, and running a step as
 * an unprivileged user in a child. */
#ifndef CHARDEV_H
#define CHARDEV_H
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include "../utest.h"

#define UNPRIVILEGED_UID 1000

static inline int mounted_at(const char *dir, const char *type)
{
	char line[512], want[128];
	FILE *f = fopen("/proc/mounts", "r");
	int found = 0;

	if (!f)
		return 0;
	snprintf(want, sizeof(want), " %s %s ", dir, type);
	while (!found && fgets(line, sizeof(line), f))
		found = strstr(line, want) != NULL;
	fclose(f);
	return found;
}

static inline void chardev_setup(void)
{
	mkdir("/proc", 0555);
	if (!mounted_at("/proc", "proc"))
		mount("proc", "/proc", "proc", 0, NULL);
	mkdir("/sys", 0555);
	if (!mounted_at("/sys", "sysfs"))
		mount("sysfs", "/sys", "sysfs", 0, NULL);
	mkdir("/dev", 0755);
	if (!mounted_at("/dev", "devtmpfs"))
		mount("devtmpfs", "/dev", "devtmpfs", 0, NULL);
}

/* The file's text (at most size - 1 bytes) with a closing NUL, or -1 with errno. */
static inline ssize_t read_text(const char *path, char *buf, size_t size)
{
	int fd = open(path, O_RDONLY);
	ssize_t n, total = 0;

	if (fd < 0)
		return -1;
	while (total < (ssize_t)size - 1 && (n = read(fd, buf + total, size - 1 - total)) > 0)
		total += n;
	close(fd);
	buf[total] = '\0';
	return total;
}

/* One write of the text: its return value, or -1 with errno from the open or the write. */
static inline ssize_t write_text(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	ssize_t n;
	int saved;

	if (fd < 0)
		return -1;
	n = write(fd, text, strlen(text));
	saved = errno;
	close(fd);
	errno = saved;
	return n;
}

/* Runs fn in a child with the unprivileged user's ids; the child's exit status (fn's
 * return value), or -1 when it could not run or was killed. */
static inline int as_unprivileged(int (*fn)(void))
{
	pid_t pid = fork();
	int status;

	if (pid < 0)
		return -1;
	if (pid == 0) {
		if (setgid(UNPRIVILEGED_UID) || setuid(UNPRIVILEGED_UID))
			_exit(255);
		_exit(fn());
	}
	if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

#endif
