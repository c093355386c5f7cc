/* Scripts: an interpreter with an option, the words after the interpreter's path as one
 * argument, a chain of scripts up to the nesting limit and one past it, and a script
 * reached through a descriptor. The scripts name this program as their interpreter; it
 * reports on itself when run with EXEC_MODE=report in its environment. */
#include "exec_util.h"

static const char *self;

/* busybox's shell, given "-x" on the first line, traces the commands it runs. */
static void trace(void)
{
	UTEST_CHECK("trace", write_text("/tmp/traced", "#!/bin/sh -x\necho traced out\n") == 0);
	char *argv[] = { "/tmp/traced", NULL };
	char *envp[] = { "PATH=/bin", NULL };
	struct run r = { .dfd = AT_FDCWD, .path = "/tmp/traced", .argv = argv, .envp = envp };
	UTEST_CHECK("trace", run_exec(&r));
	UTEST_CHECK("trace", r.err == 0 && r.status == 0);
	if (!has_line(&r, "+ echo traced out") || !has_line(&r, "traced out"))
		utest_fail("trace", "output:%s", r.out);
	else
		utest_ok("trace");
}

static int expect_lines(const char *tcase, const struct run *r, const char *const *lines)
{
	for (; *lines; lines++) {
		if (!has_line(r, *lines)) {
			utest_fail(tcase, "no line \"%s\" (errno %d status %#x)", *lines, r->err,
				   r->status);
			return 0;
		}
	}
	return 1;
}

/* Everything after the interpreter's path, blanks within it kept, is its one argument. */
static void one_argument(void)
{
	char line[128], interp[80];
	snprintf(line, sizeof(line), "#!%s a b \n", self);
	UTEST_CHECK("one_argument", write_text("/tmp/two", line) == 0);
	snprintf(line, sizeof(line), "#!  %s\t\nnot read\n", self);
	UTEST_CHECK("one_argument", write_text("/tmp/blanks", line) == 0);
	snprintf(interp, sizeof(interp), "argv0=%s", self);
	const char *const two[] = { "argc=4", interp, "argv1=a b", "argv2=/tmp/two", "argv3=x",
				    NULL };
	const char *const blanks[] = { "argc=3", interp, "argv1=/tmp/blanks", "argv2=x", NULL };
	const struct {
		const char *path;
		const char *const *lines;
	} rows[] = {
		{ "/tmp/two", two },
		{ "/tmp/blanks", blanks },
	};
	for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		/* argv[0] is replaced by the script's path. */
		char *argv[] = { "ignored", "x", NULL };
		struct run r = { .dfd = AT_FDCWD, .path = rows[i].path, .argv = argv,
				 .envp = report_env };
		UTEST_CHECK("one_argument", run_exec(&r));
		if (!expect_lines("one_argument", &r, rows[i].lines))
			return;
	}
	utest_ok("one_argument");
}

/* /tmp/s1 runs /tmp/s2 ... /tmp/s6 runs this program: from s2 five scripts lead to the
 * program, from s1 six, one too many. */
static void chain(void)
{
	for (int i = 1; i <= 6; i++) {
		char path[32], line[80];
		snprintf(path, sizeof(path), "/tmp/s%d", i);
		if (i < 6)
			snprintf(line, sizeof(line), "#!/tmp/s%d\n", i + 1);
		else
			snprintf(line, sizeof(line), "#!%s\n", self);
		UTEST_CHECK("chain", write_text(path, line) == 0);
	}
	char *argv[] = { "s", NULL };
	struct run r = { .dfd = AT_FDCWD, .path = "/tmp/s2", .argv = argv, .envp = report_env };
	UTEST_CHECK("chain", run_exec(&r));
	const char *const five[] = { "argc=6", "argv1=/tmp/s6", "argv2=/tmp/s5", "argv3=/tmp/s4",
				     "argv4=/tmp/s3", "argv5=/tmp/s2", NULL };
	if (!expect_lines("chain", &r, five))
		return;
	r.path = "/tmp/s1";
	UTEST_CHECK("chain", run_exec(&r));
	if (r.err != ELOOP || r.status != 127 << 8) {
		utest_fail("chain", "six scripts: errno %d status %#x", r.err, r.status);
		return;
	}
	utest_ok("chain");
}

/* Opens the script at descriptor 6, close-on-exec when r->arg says so. */
static void script_fd(struct run *r)
{
	int fd = open("/tmp/two", O_RDONLY | (r->arg ? O_CLOEXEC : 0));
	if (fd < 0 || dup3(fd, 6, r->arg ? O_CLOEXEC : 0) < 0) {
		printf("exec-errno=%d\n", errno);
		fflush(stdout);
		_exit(127);
	}
	close(fd);
}

/* The interpreter gets the script's name as /dev/fd/6; through a close-on-exec descriptor
 * it could not open it, so the exec fails. */
static void by_descriptor(void)
{
	char *argv[] = { "two", NULL };
	struct run r = { .dfd = 6, .path = "", .argv = argv, .envp = report_env,
			 .flags = AT_EMPTY_PATH, .prepare = script_fd, .arg = NULL };
	UTEST_CHECK("by_descriptor", run_exec(&r));
	const char *const lines[] = { "argc=3", "argv1=a b", "argv2=/dev/fd/6", NULL };
	if (!expect_lines("by_descriptor", &r, lines))
		return;
	r.arg = (void *)1;
	UTEST_CHECK("by_descriptor", run_exec(&r));
	if (r.err != ENOENT || r.status != 127 << 8) {
		utest_fail("by_descriptor", "close-on-exec: errno %d status %#x", r.err, r.status);
		return;
	}
	utest_ok("by_descriptor");
}

int main(int argc, char **argv)
{
	if (is_report())
		return report_main(argc, argv);
	utest_start("scripts");
	self = argv[0];
	trace();
	one_argument();
	chain();
	by_descriptor();
	return utest_end();
}
