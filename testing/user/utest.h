/* Reporting for the user-space test programs: one "utest: ok <program>.<case>" or
 * "utest: FAIL <program>.<case>: <reason>" line per case, written at once, and an exit
 * status that is non-zero when a case failed. */
#ifndef UTEST_H
#define UTEST_H
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/klog.h>
#include <sys/wait.h>
#include <string.h>
#include <unistd.h>

static int utest_failures;
static const char *utest_program;

static inline void utest_start(const char *program)
{
	utest_program = program;
	setvbuf(stdout, NULL, _IOLBF, 0);
}

static inline void utest_ok(const char *tcase)
{
	printf("utest: ok %s.%s\n", utest_program, tcase);
}

static inline void __attribute__((format(printf, 2, 3))) utest_fail(const char *tcase,
								     const char *fmt, ...)
{
	va_list ap;
	printf("utest: FAIL %s.%s: ", utest_program, tcase);
	va_start(ap, fmt);
	vprintf(fmt, ap);
	va_end(ap);
	printf("\n");
	utest_failures++;
}

static inline int utest_end(void)
{
	fflush(stdout);
	return utest_failures ? 1 : 0;
}

/* The file's text, NUL-terminated in buf; the length or -1 with errno. */
static inline ssize_t utest_read_text(const char *path, char *buf, size_t size)
{
	int fd = open(path, O_RDONLY);
	ssize_t n, total = 0;

	if (fd < 0)
		return -1;
	while ((n = read(fd, buf + total, size - 1 - total)) > 0)
		total += n;
	close(fd);
	if (n < 0)
		return -1;
	buf[total] = '\0';
	return total;
}

/* 0 when the whole text went in one write, else -1 with errno. */
static inline int utest_write_text(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	ssize_t n;

	if (fd < 0)
		return -1;
	n = write(fd, text, strlen(text));
	int saved = errno;
	close(fd);
	errno = saved;
	return n == (ssize_t)strlen(text) ? 0 : -1;
}

/* The exit status of fn run in a child after it changed to uid and gid 1000. */
static inline int utest_as_user(int (*fn)(void))
{
	pid_t pid = fork();
	int status;

	if (pid == 0) {
		if (setgid(1000) || setuid(1000))
			_exit(90);
		_exit(fn());
	}
	if (pid < 0 || waitpid(pid, &status, 0) != pid)
		return -1;
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

/* How often needle stands in the kernel log read through syslog; -1 when it cannot be read. */
static inline int utest_log_count(const char *needle)
{
	static char log[1 << 20];
	int n = klogctl(3, log, sizeof(log) - 1);
	if (n < 0)
		return -1;
	log[n] = '\0';
	int count = 0;
	for (char *p = log; (p = strstr(p, needle)); p++)
		count++;
	return count;
}

/* Ends the case with a failure naming the expression and errno when cond is false. */
#define UTEST_CHECK(tcase, cond)                                                         \
	do {                                                                             \
		if (!(cond)) {                                                           \
			utest_fail(tcase, "%s:%d: %s (errno %d)", __FILE__, __LINE__, #cond, \
				   errno);                                               \
			return;                                                          \
		}                                                                        \
	} while (0)

#endif
