/* The rules of exec, through the C library: the argument limits, an empty argument
 * list, files no format takes or that may not run, names given by descriptor, an exec from
 * a thread that is not the leader, hand-made images at the program-header limit, and
 * failures after the old image is gone. The program reports on itself when run with
 * EXEC_MODE=report in its environment. */
#include "exec_util.h"
#include <pthread.h>
#include <signal.h>
#include <sys/personality.h>
#include <sys/resource.h>
#include <sys/stat.h>

static const char *self;

static void argument_length(void)
{
	static char big[131073];
	static const struct {
		size_t len;
		int err;
	} rows[] = {
		{ 131071, 0 },
		{ 131072, E2BIG },
	};
	for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		memset(big, 'a', rows[i].len);
		big[rows[i].len] = '\0';
		char *argv[] = { (char *)self, big, NULL };
		struct run r = { .dfd = AT_FDCWD, .path = self, .argv = argv, .envp = report_env };
		UTEST_CHECK("argument_length", run_exec(&r));
		if (r.err != rows[i].err) {
			utest_fail("argument_length", "length %zu: errno %d, expected %d", rows[i].len,
				   r.err, rows[i].err);
			return;
		}
		UTEST_CHECK("argument_length", !r.err ? report_value(&r, "len1") ==
							      (long)rows[i].len : r.status == 127 << 8);
	}
	utest_ok("argument_length");
}

static void stack_limit(struct run *r)
{
	struct rlimit rl = { (rlim_t)(unsigned long)r->arg, RLIM_INFINITY };
	setrlimit(RLIMIT_STACK, &rl);
}

/* All strings together may take a quarter of the stack limit, at most 6 MiB: megabytes of
 * arguments pass with a large stack limit, and the same are too many with 8 MiB. */
static void argument_total(void)
{
	static char *argv[52];
	char *word = malloc(131072);
	UTEST_CHECK("argument_total", word != NULL);
	memset(word, 'w', 131071);
	word[131071] = '\0';
	static const struct {
		unsigned long stack;
		int words;
		int err;
	} rows[] = {
		{ 64UL << 20, 40, 0 },
		{ 64UL << 20, 49, E2BIG },
		{ 8UL << 20, 15, 0 },
		{ 8UL << 20, 20, E2BIG },
	};
	for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		argv[0] = (char *)self;
		for (int w = 1; w <= rows[i].words; w++)
			argv[w] = word;
		argv[rows[i].words + 1] = NULL;
		struct run r = { .dfd = AT_FDCWD, .path = self, .argv = argv, .envp = report_env,
				 .prepare = stack_limit, .arg = (void *)rows[i].stack };
		UTEST_CHECK("argument_total", run_exec(&r));
		char last[32];
		snprintf(last, sizeof(last), "len%d=131071", rows[i].words);
		if (r.err != rows[i].err || (!r.err && !has_line(&r, last))) {
			size_t len = strlen(r.out);
			utest_fail("argument_total",
				   "%d words, stack limit %lu MiB: errno %d, status %#x, output ends \"%s\"",
				   rows[i].words, rows[i].stack >> 20, r.err, r.status,
				   r.out + (len > 120 ? len - 120 : 0));
			free(word);
			return;
		}
	}
	free(word);
	utest_ok("argument_total");
}

/* Twice without arguments: each run gets one empty argv[0], and the log says so once. */
static void empty_argv(void)
{
	char *argv[] = { NULL };
	for (int i = 0; i < 2; i++) {
		struct run r = { .dfd = AT_FDCWD, .path = self, .argv = argv, .envp = report_env };
		UTEST_CHECK("empty_argv", run_exec(&r));
		UTEST_CHECK("empty_argv", r.err == 0 && r.status == 0);
		UTEST_CHECK("empty_argv", has_line(&r, "argc=1") && has_line(&r, "argv0="));
	}
	char *log = kernel_log();
	UTEST_CHECK("empty_argv", log != NULL);
	char who[128];
	snprintf(who, sizeof(who), "process 'rules' launched '%s' with NULL argv", self);
	int all = log_lines_with(log, "with NULL argv: empty string added", NULL);
	int ours = log_lines_with(log, who, "empty string added");
	free(log);
	if (all != 1 || ours != 1)
		utest_fail("empty_argv", "%d log lines, %d of them for this program", all, ours);
	else
		utest_ok("empty_argv");
}

static int writer = -1;

static void refused(void)
{
	UTEST_CHECK("refused", write_text("/tmp/text", "echo not a script\n") == 0);
	struct tiny_layout plain = { 0x400000, 0, 0 };
	UTEST_CHECK("refused", write_tiny("/tmp/noexec", plain) == 0);
	UTEST_CHECK("refused", chmod("/tmp/noexec", 0644) == 0);
	UTEST_CHECK("refused", write_tiny("/tmp/busy", plain) == 0);
	writer = open("/tmp/busy", O_WRONLY);
	UTEST_CHECK("refused", writer >= 0);
	static const struct {
		const char *path;
		int flags;
		int err;
	} rows[] = {
		{ "/tmp/text", 0, ENOEXEC },
		{ "/tmp/missing", 0, ENOENT },
		{ "/tmp", 0, EACCES },
		{ "/tmp/noexec", 0, EACCES },
		{ "/tmp/busy", 0, ETXTBSY },
		{ "/tmp/busy", 0x1, EINVAL },
	};
	for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		char *argv[] = { (char *)rows[i].path, NULL };
		struct run r = { .dfd = AT_FDCWD, .path = rows[i].path, .argv = argv,
				 .envp = report_env, .flags = rows[i].flags };
		UTEST_CHECK("refused", run_exec(&r));
		if (r.err != rows[i].err || r.status != 127 << 8) {
			utest_fail("refused", "%s: errno %d status %#x, expected errno %d",
				   rows[i].path, r.err, r.status, rows[i].err);
			close(writer);
			return;
		}
	}
	/* Without the writer the same file runs. */
	close(writer);
	char *argv[] = { "/tmp/busy", NULL };
	struct run r = { .dfd = AT_FDCWD, .path = "/tmp/busy", .argv = argv, .envp = report_env };
	UTEST_CHECK("refused", run_exec(&r));
	UTEST_CHECK("refused", r.err == 0 && WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1);
	utest_ok("refused");
}

/* Puts the file named by r->arg at descriptor r->dfd. */
static void install_fd(struct run *r)
{
	int fd = open((const char *)r->arg, O_RDONLY);
	if (fd < 0 || dup2(fd, r->dfd) < 0) {
		printf("exec-errno=%d\n", errno);
		fflush(stdout);
		_exit(127);
	}
	close(fd);
}

static void descriptor_names(void)
{
	char dir[64];
	snprintf(dir, sizeof(dir), "%.*s", (int)(strrchr(self, '/') - self), self);
	const char *base = strrchr(self, '/') + 1;
	char relative[80];
	snprintf(relative, sizeof(relative), "execfn=/dev/fd/7/%s", base);
	const struct {
		int dfd;
		const char *path;
		const char *opened;
		int flags;
		const char *execfn;
	} rows[] = {
		{ 5, "", self, AT_EMPTY_PATH, "execfn=/dev/fd/5" },
		{ 7, base, dir, 0, relative },
	};
	for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		/* The command name comes from the file's entry, not from argv[0]. */
		char *argv[] = { "renamed", NULL };
		struct run r = { .dfd = rows[i].dfd, .path = rows[i].path, .argv = argv,
				 .envp = report_env, .flags = rows[i].flags, .prepare = install_fd,
				 .arg = (void *)rows[i].opened };
		UTEST_CHECK("descriptor_names", run_exec(&r));
		if (r.err || !has_line(&r, rows[i].execfn) || !has_line(&r, "comm=rules") ||
		    !has_line(&r, "argv0=renamed")) {
			utest_fail("descriptor_names", "descriptor %d: errno %d, wanted %s and comm=rules",
				   rows[i].dfd, r.err, rows[i].execfn);
			return;
		}
	}
	utest_ok("descriptor_names");
}

static void *exec_in_thread(void *arg)
{
	do_exec(arg);
	return NULL;
}

/* The child's second thread executes the reporting program while the leader waits. */
static void start_thread(struct run *r)
{
	pthread_t t;
	if (pthread_create(&t, NULL, exec_in_thread, r)) {
		printf("exec-errno=%d\n", EAGAIN);
		fflush(stdout);
		_exit(127);
	}
	for (;;)
		pause();
}

static void thread_exec(void)
{
	char *argv[] = { (char *)self, NULL };
	struct run r = { .dfd = AT_FDCWD, .path = self, .argv = argv, .envp = report_env,
			 .prepare = start_thread };
	UTEST_CHECK("thread_exec", run_exec(&r));
	UTEST_CHECK("thread_exec", r.err == 0 && r.status == 0);
	long pid = report_value(&r, "pid"), tid = report_value(&r, "tid");
	/* The program runs as the only thread, under the leader's id. */
	if (pid != r.pid || tid != pid)
		utest_fail("thread_exec", "pid %ld tid %ld, the leader was %d", pid, tid, r.pid);
	else
		utest_ok("thread_exec");
}

/* Hand-made images: the program-header table up to its limit, and the stack pointer at
 * entry with an odd and an even count of arguments. */
static void images(void)
{
	static const struct {
		const char *what;
		struct tiny_layout layout;
		int args;
		int err;
	} rows[] = {
		{ "one argument", { 0x400000, 0, 0 }, 1, 0 },
		{ "three arguments", { 0x400000, 0, 0 }, 3, 0 },
		{ "73 program headers", { 0x400000, 72, 0 }, 1, 0 },
		{ "74 program headers", { 0x400000, 73, 0 }, 1, ENOEXEC },
	};
	for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		UTEST_CHECK("images", write_tiny("/tmp/tiny", rows[i].layout) == 0);
		char *argv[] = { "/tmp/tiny", "b", "c", NULL };
		argv[rows[i].args] = NULL;
		struct run r = { .dfd = AT_FDCWD, .path = "/tmp/tiny", .argv = argv,
				 .envp = report_env };
		UTEST_CHECK("images", run_exec(&r));
		int want = rows[i].err ? 127 : rows[i].args;
		if (r.err != rows[i].err || !WIFEXITED(r.status) || WEXITSTATUS(r.status) != want) {
			utest_fail("images", "%s: errno %d status %#x", rows[i].what, r.err, r.status);
			return;
		}
	}
	utest_ok("images");
}

static void no_randomize(struct run *r)
{
	(void)r;
	personality(ADDR_NO_RANDOMIZE);
}

/* Failures once the old image is gone end the process with SIGSEGV: a segment with more
 * file than memory, and a fixed segment over the stack, which is mapped first (without
 * randomisation the stack ends at the top of the address space). */
static void after_commit(void)
{
	static const struct {
		const char *what;
		struct tiny_layout layout;
		int fixed_clash;
	} rows[] = {
		{ "segment with more file than memory", { 0x400000, 0, 1 }, 0 },
		{ "fixed segment on the stack", { 0x7fffffff0000UL, 0, 0 }, 1 },
	};
	for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		UTEST_CHECK("after_commit", write_tiny("/tmp/doomed", rows[i].layout) == 0);
		char *argv[] = { "/tmp/doomed", NULL };
		struct run r = { .dfd = AT_FDCWD, .path = "/tmp/doomed", .argv = argv,
				 .envp = report_env,
				 .prepare = rows[i].fixed_clash ? no_randomize : NULL };
		UTEST_CHECK("after_commit", run_exec(&r));
		if (r.err || !WIFSIGNALED(r.status) || WTERMSIG(r.status) != SIGSEGV) {
			utest_fail("after_commit", "%s: errno %d status %#x", rows[i].what, r.err,
				   r.status);
			return;
		}
	}
	/* The refused fixed mapping is logged with the process's id. */
	char *log = kernel_log();
	UTEST_CHECK("after_commit", log != NULL);
	int n = log_lines_with(log, "elf segment at 00007fffffff0000",
			       "requested but the memory is mapped already");
	free(log);
	if (n != 1)
		utest_fail("after_commit", "%d log lines for the refused fixed segment", n);
	else
		utest_ok("after_commit");
}

int main(int argc, char **argv)
{
	if (is_report())
		return report_main(argc, argv);
	utest_start("rules");
	self = argv[0];
	argument_length();
	argument_total();
	empty_argv();
	refused();
	descriptor_names();
	thread_exec();
	images();
	after_commit();
	return utest_end();
}
