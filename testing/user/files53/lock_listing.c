/* The lock listings read by programs: `cat /proc/locks` shows POSIX, OFD and whole-file
 * locks, a lease active and then breaking, and a blocked request under its blocker, line for
 * line; a descriptor's fdinfo numbers its own locks from 1. */
#define _GNU_SOURCE
#include <signal.h>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include "../proc/proc_util.h"

static char text[16384];

static int lock(int fd, int cmd, short type, off_t start, off_t len)
{
	struct flock fl = { .l_type = type, .l_whence = SEEK_SET, .l_start = start, .l_len = len };
	return fcntl(fd, cmd, &fl);
}

/* "pid major:minor:inode" as the listings print a lock's owner and file. */
static void owner_field(char *out, size_t size, pid_t pid, int fd)
{
	struct stat st;
	if (fstat(fd, &st))
		memset(&st, 0, sizeof(st));
	snprintf(out, size, "%d %02x:%02x:%lu", (int)pid, major(st.st_dev), minor(st.st_dev),
		 (unsigned long)st.st_ino);
}

/* The output of `cat /proc/locks`, run through the shell as a user would. */
static ssize_t cat_proc_locks(void)
{
	FILE *p = popen("cat /proc/locks", "r");
	size_t n = 0;
	if (!p)
		return -1;
	n = fread(text, 1, sizeof(text) - 1, p);
	text[n] = '\0';
	return pclose(p) == 0 ? (ssize_t)n : -1;
}

/* Checks the listing's ordinals (1, 2, ... in order, a waiter's "-> " line carrying the
 * ordinal of the lock above it) and that every expected body appears exactly once. Returns
 * NULL or what is wrong. */
static const char *check_listing(const char *const *bodies, int count, const char *const *waiters,
				 int nwaiters)
{
	static char why[1200];
	int seen[16] = { 0 }, wseen[4] = { 0 };
	long expect = 1;
	int lines = 0;

	for (char *line = text; *line;) {
		char *nl = strchr(line, '\n');
		if (!nl)
			return "a line without its newline";
		*nl = '\0';
		char *end;
		long ord = strtol(line, &end, 10);
		if (end[0] != ':' || end[1] != ' ') {
			snprintf(why, sizeof(why), "no ordinal in '%.200s'", line);
			return why;
		}
		const char *body = end + 2;
		if (!strncmp(body, "-> ", 3)) {
			body += 3;
			if (ord != expect - 1) {
				snprintf(why, sizeof(why), "waiter '%.200s' not under lock %ld", line, ord);
				return why;
			}
			int i;
			for (i = 0; i < nwaiters && strcmp(body, waiters[i]); i++)
				;
			if (i == nwaiters) {
				snprintf(why, sizeof(why), "unexpected waiter line '%.200s'", line);
				return why;
			}
			wseen[i]++;
		} else {
			if (ord != expect++) {
				snprintf(why, sizeof(why), "ordinal %ld out of order in '%.200s'", ord, line);
				return why;
			}
			int i;
			for (i = 0; i < count && strcmp(body, bodies[i]); i++)
				;
			if (i == count) {
				snprintf(why, sizeof(why), "unexpected line '%.200s'", line);
				return why;
			}
			seen[i]++;
		}
		lines++;
		*nl = '\n';
		line = nl + 1;
	}
	for (int i = 0; i < count; i++)
		if (seen[i] != 1) {
			snprintf(why, sizeof(why), "'%.200s' seen %d times in:\n%.600s", bodies[i], seen[i], text);
			return why;
		}
	for (int i = 0; i < nwaiters; i++)
		if (wseen[i] != 1) {
			snprintf(why, sizeof(why), "waiter '%.200s' seen %d times in:\n%.600s", waiters[i],
				 wseen[i], text);
			return why;
		}
	return NULL;
}

/* Polls /proc/locks until it holds `needle`; a waiter takes its place in its own time. */
static int wait_listing(const char *needle)
{
	for (int i = 0; i < 1000; i++) {
		if (cat_proc_locks() > 0 && strstr(text, needle))
			return 1;
		usleep(10000);
	}
	return 0;
}

static volatile sig_atomic_t sigio;
static void on_sigio(int sig)
{
	(void)sig;
	sigio++;
}

static void listing(void)
{
	char own[4][96], bodies[6][160], waiter[160], broken[160];
	const char *b[6], *w[1] = { waiter };
	int fds[4];
	pid_t me = getpid();

	for (int i = 0; i < 4; i++) {
		char path[32];
		snprintf(path, sizeof(path), "/tmp/lk%d", i);
		fds[i] = open(path, O_CREAT | O_RDWR | O_TRUNC, 0600);
		UTEST_CHECK("proc_locks", fds[i] >= 0);
		owner_field(own[i], sizeof(own[i]), me, fds[i]);
	}
	signal(SIGIO, on_sigio);
	UTEST_CHECK("proc_locks", lock(fds[0], F_SETLK, F_WRLCK, 0, 10) == 0);
	UTEST_CHECK("proc_locks", lock(fds[0], F_SETLK, F_RDLCK, 20, 0) == 0);
	UTEST_CHECK("proc_locks", lock(fds[1], F_OFD_SETLK, F_WRLCK, 0, 0) == 0);
	UTEST_CHECK("proc_locks", flock(fds[2], LOCK_EX) == 0);
	/* A lease needs the file open once only: reopen it read-only. */
	close(fds[3]);
	fds[3] = open("/tmp/lk3", O_RDONLY);
	UTEST_CHECK("proc_locks", fds[3] >= 0);
	UTEST_CHECK("proc_locks", fcntl(fds[3], F_SETLEASE, F_RDLCK) == 0);

	snprintf(bodies[0], sizeof(bodies[0]), "POSIX  ADVISORY  WRITE %s 0 9", own[0]);
	snprintf(bodies[1], sizeof(bodies[1]), "POSIX  ADVISORY  READ %s 20 EOF", own[0]);
	snprintf(bodies[2], sizeof(bodies[2]), "OFDLCK ADVISORY  WRITE %s 0 EOF", own[1]);
	snprintf(bodies[3], sizeof(bodies[3]), "FLOCK  ADVISORY  WRITE %s 0 EOF", own[2]);
	snprintf(bodies[4], sizeof(bodies[4]), "LEASE  ACTIVE    READ %s 0 EOF", own[3]);
	for (int i = 0; i < 5; i++)
		b[i] = bodies[i];
	UTEST_CHECK("proc_locks", cat_proc_locks() > 0);
	const char *why = check_listing(b, 5, NULL, 0);
	if (why) {
		utest_fail("proc_locks", "%s", why);
		return;
	}

	/* The descriptor's own locks in its fdinfo, numbered from 1, in range order. */
	char path[64], expect[400];
	snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", fds[0]);
	UTEST_CHECK("fdinfo_locks", utest_read_text(path, text, sizeof(text)) > 0);
	snprintf(expect, sizeof(expect), "lock:\t1: %s\nlock:\t2: %s\n", bodies[0], bodies[1]);
	if (!strstr(text, expect)) {
		utest_fail("fdinfo_locks", "fdinfo lacks\n%s in\n%s", expect, text);
		return;
	}
	utest_ok("fdinfo_locks");

	/* A child blocks on the write lock at 5; it prints under that lock. */
	pid_t pid = fork();
	UTEST_CHECK("proc_locks", pid >= 0);
	if (pid == 0)
		_exit(lock(fds[0], F_SETLKW, F_WRLCK, 5, 1) == 0 ? 0 : 1);
	char child[96];
	owner_field(child, sizeof(child), pid, fds[0]);
	snprintf(waiter, sizeof(waiter), "POSIX  ADVISORY  WRITE %s 5 5", child);
	int blocked = wait_listing("-> ");
	why = blocked ? check_listing(b, 5, w, 1) : "the blocked request never showed";
	UTEST_CHECK("proc_locks", lock(fds[0], F_SETLK, F_UNLCK, 0, 10) == 0);
	int status;
	UTEST_CHECK("proc_locks", waitpid(pid, &status, 0) == pid);
	if (why) {
		utest_fail("proc_locks", "%s", why);
		return;
	}
	UTEST_CHECK("proc_locks", WIFEXITED(status) && WEXITSTATUS(status) == 0);

	/* A writer's non-blocking open breaks the lease: the holder is told, the listing shows
	 * the lease breaking towards F_UNLCK and F_GETLEASE reports the target type. */
	pid = fork();
	UTEST_CHECK("lease_break", pid >= 0);
	if (pid == 0) {
		int fd = open("/tmp/lk3", O_WRONLY | O_NONBLOCK);
		_exit(fd < 0 && errno == EWOULDBLOCK ? 0 : 1);
	}
	UTEST_CHECK("lease_break", waitpid(pid, &status, 0) == pid);
	UTEST_CHECK("lease_break", WIFEXITED(status) && WEXITSTATUS(status) == 0);
	for (int i = 0; i < 1000 && !sigio; i++)
		usleep(1000);
	UTEST_CHECK("lease_break", sigio == 1);
	UTEST_CHECK("lease_break", fcntl(fds[3], F_GETLEASE) == F_UNLCK);
	UTEST_CHECK("lease_break", cat_proc_locks() > 0);
	snprintf(broken, sizeof(broken), "LEASE  BREAKING  UNLCK %s 0 EOF", own[3]);
	const char *after[4] = { bodies[1], bodies[2], bodies[3], broken };
	why = check_listing(after, 4, NULL, 0);
	if (why) {
		utest_fail("lease_break", "%s", why);
		return;
	}
	UTEST_CHECK("lease_break", fcntl(fds[3], F_SETLEASE, F_UNLCK) == 0);
	utest_ok("lease_break");

	for (int i = 0; i < 4; i++)
		close(fds[i]);
	/* Every lock went with its descriptor: the listing is empty. */
	UTEST_CHECK("proc_locks", cat_proc_locks() == 0);
	for (int i = 0; i < 4; i++) {
		snprintf(path, sizeof(path), "/tmp/lk%d", i);
		unlink(path);
	}
	utest_ok("proc_locks");
}

int main(void)
{
	utest_start("lock_listing");
	proc_mount();
	listing();
	return utest_end();
}
