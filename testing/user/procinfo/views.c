/* The read-only views of /proc/<pid>: "limits" against getrlimit for every resource, "io"
 * against the calls made, "wchan", "syscall" and "stack" of a sleeping child, "schedstat"
 * and "sched", the merging counters, "timens_offsets" refusing bad lines, and the access
 * rules of each for another user. */
#define _GNU_SOURCE
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include "procinfo.h"

static char text[16384];


static long write_once(const char *file, const char *buf, size_t len)
{
	int fd = open(file, O_WRONLY);
	if (fd < 0)
		return -errno;
	long n = write(fd, buf, len);
	long ret = n < 0 ? -errno : n;
	close(fd);
	return ret;
}

/* A child blocked in read() on a pipe nobody writes. */
static int block_fd[2];

static void limits(void)
{
	static const char *names[16] = {
		"Max cpu time", "Max file size", "Max data size", "Max stack size",
		"Max core file size", "Max resident set", "Max processes", "Max open files",
		"Max locked memory", "Max address space", "Max file locks", "Max pending signals",
		"Max msgqueue size", "Max nice priority", "Max realtime priority",
		"Max realtime timeout",
	};
	static const char *units[16] = {
		"seconds", "bytes", "bytes", "bytes", "bytes", "bytes", "processes", "files",
		"bytes", "bytes", "locks", "signals", "bytes", NULL, NULL, "us",
	};
	struct rlimit rl = { 12345, 54321 };
	UTEST_CHECK("limits", setrlimit(RLIMIT_RTTIME, &rl) == 0);
	UTEST_CHECK("limits", utest_read_text("/proc/self/limits", text, sizeof(text)) > 0);
	char *line = strchr(text, '\n');
	UTEST_CHECK("limits", line != NULL);
	line++;
	for (int i = 0; i < 16; i++) {
		char want[160], soft[32], hard[32];
		UTEST_CHECK("limits", getrlimit(i, &rl) == 0);
		if (rl.rlim_cur == RLIM_INFINITY)
			strcpy(soft, "unlimited");
		else
			snprintf(soft, sizeof(soft), "%lu", (unsigned long)rl.rlim_cur);
		if (rl.rlim_max == RLIM_INFINITY)
			strcpy(hard, "unlimited");
		else
			snprintf(hard, sizeof(hard), "%lu", (unsigned long)rl.rlim_max);
		if (units[i])
			snprintf(want, sizeof(want), "%-25s %-20s %-20s %-10s\n", names[i], soft, hard,
				 units[i]);
		else
			snprintf(want, sizeof(want), "%-25s %-20s %-20s \n", names[i], soft, hard);
		if (strncmp(line, want, strlen(want))) {
			char *end = strchr(line, '\n');
			if (end)
				*end = '\0';
			utest_fail("limits", "row %d is \"%s\", expected \"%s\"", i, line, want);
			return;
		}
		line += strlen(want);
	}
	UTEST_CHECK("limits", *line == '\0');
	utest_ok("limits");
}

static void io(void)
{
	char buf[2048];
	unsigned long long before[4], after[4];
	const char *keys[4] = { "rchar: ", "wchar: ", "syscr: ", "syscw: " };

	for (int pass = 0; pass < 2; pass++) {
		unsigned long long *v = pass ? after : before;
		UTEST_CHECK("io", utest_read_text("/proc/self/io", buf, sizeof(buf)) > 0);
		for (int k = 0; k < 4; k++) {
			char *p = strstr(buf, keys[k]);
			UTEST_CHECK("io", p != NULL);
			v[k] = strtoull(p + strlen(keys[k]), NULL, 10);
		}
		if (pass)
			break;
		int fd = open("/tmp/procinfo_io", O_CREAT | O_RDWR | O_TRUNC, 0600);
		UTEST_CHECK("io", fd >= 0);
		char data[3000];
		memset(data, 'x', sizeof(data));
		for (int i = 0; i < 3; i++)
			UTEST_CHECK("io", write(fd, data, sizeof(data)) == (ssize_t)sizeof(data));
		lseek(fd, 0, SEEK_SET);
		for (int i = 0; i < 5; i++)
			UTEST_CHECK("io", read(fd, data, 1000) == 1000);
		close(fd);
	}
	/* The reading of "io" itself adds to rchar and syscr. */
	UTEST_CHECK("io", after[0] - before[0] >= 5000 + 0 && after[2] - before[2] >= 5);
	UTEST_CHECK("io", after[1] - before[1] >= 9000 && after[3] - before[3] >= 3);
	UTEST_CHECK("io", after[1] - before[1] < 9000 + 4096 && after[3] - before[3] < 3 + 16);

	/* A thread's counters: its own, and the group's include those of ended threads. */
	snprintf(path, sizeof(path), "/proc/self/task/%d/io", (int)getpid());
	UTEST_CHECK("io", utest_read_text(path, buf, sizeof(buf)) > 0 && !strncmp(buf, "rchar: ", 7));
	UTEST_CHECK("io", strstr(buf, "\nread_bytes: 0\nwrite_bytes: 0\ncancelled_write_bytes: 0\n"));
	utest_ok("io");
}

static void *writer_thread(void *arg)
{
	int fd = *(int *)arg;
	char data[7000];
	memset(data, 'y', sizeof(data));
	if (write(fd, data, sizeof(data)) != (ssize_t)sizeof(data))
		return (void *)1;
	/* A sibling thread renames the first one through the thread directory. */
	snprintf(path, sizeof(path), "/proc/self/task/%d/comm", (int)getpid());
	if (write_once(path, "renamed", 7) != 7)
		return (void *)2;
	return NULL;
}

static unsigned long long field(const char *file, const char *key)
{
	char buf[2048];
	if (utest_read_text(file, buf, sizeof(buf)) <= 0)
		return 0;
	char *p = strstr(buf, key);
	return p ? strtoull(p + strlen(key), NULL, 10) : 0;
}

static void io_threads(void)
{
	char own[64];
	snprintf(own, sizeof(own), "/proc/self/task/%d/io", (int)getpid());
	unsigned long long group0 = field("/proc/self/io", "wchar: ");
	unsigned long long own0 = field(own, "wchar: ");
	int fd = open("/tmp/procinfo_io2", O_CREAT | O_WRONLY | O_TRUNC, 0600);
	UTEST_CHECK("io_threads", fd >= 0);
	pthread_t t;
	void *ret = (void *)-1;
	UTEST_CHECK("io_threads", pthread_create(&t, NULL, writer_thread, &fd) == 0);
	UTEST_CHECK("io_threads", pthread_join(t, &ret) == 0 && ret == NULL);
	close(fd);
	/* The thread has ended: its writes stay in the group's counters, not in this thread's. */
	unsigned long long group1 = field("/proc/self/io", "wchar: ");
	unsigned long long own1 = field(own, "wchar: ");
	UTEST_CHECK("io_threads", group1 - group0 >= 7007 && own1 - own0 < 7000);
	char name[32];
	UTEST_CHECK("io_threads", utest_read_text("/proc/self/comm", name, sizeof(name)) > 0 &&
					  !strcmp(name, "renamed\n"));
	utest_ok("io_threads");
}

static int io_of_root(void)
{
	/* Not traceable by another user: "io" is refused at read. */
	char buf[512];
	if (utest_read_text(pidfile(getppid(), "io"), buf, sizeof(buf)) >= 0)
		return 1;
	if (errno != EACCES && errno != EPERM)
		return 2;
	return 0;
}

static void sleeping_child(void)
{
	pid_t pid = blocked_child(block_fd);
	char buf[4096];

	/* A task asleep in a read: its wait channel is a function of the kernel. */
	UTEST_CHECK("wchan", utest_read_text(pidfile(pid, "wchan"), buf, sizeof(buf)) > 0);
	UTEST_CHECK("wchan", strcmp(buf, "0") && !strchr(buf, '\n'));
	/* The frame that waits, not the scheduler's own. */
	static const char *sched_frames[] = { "schedule", "__schedule", "context_switch",
					      "schedule_timeout", "__switch_to_asm" };
	for (unsigned int i = 0; i < sizeof(sched_frames) / sizeof(sched_frames[0]); i++)
		UTEST_CHECK("wchan", strcmp(buf, sched_frames[i]));
	/* The reader itself runs: "0". */
	UTEST_CHECK("wchan", utest_read_text("/proc/self/wchan", buf, sizeof(buf)) == 1);
	UTEST_CHECK("wchan", !strcmp(buf, "0"));
	utest_ok("wchan");

	/* The read call with its three arguments. */
	UTEST_CHECK("syscall", utest_read_text(pidfile(pid, "syscall"), buf, sizeof(buf)) > 0);
	int nr = -2;
	unsigned long long a[6], sp, pc;
	if (sscanf(buf, "%d 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx", &nr, &a[0],
		   &a[1], &a[2], &a[3], &a[4], &a[5], &sp, &pc) != 9) {
		utest_fail("syscall", "the sleeping child's text is \"%s\"", buf);
		end_blocked_child(pid, block_fd);
		return;
	}
	UTEST_CHECK("syscall", nr == SYS_read && a[0] == (unsigned long long)block_fd[0] &&
				       a[2] == 1 && sp != 0 && pc != 0);
	/* The reader's own: the read that reads it. */
	UTEST_CHECK("syscall", utest_read_text("/proc/self/syscall", buf, sizeof(buf)) > 0);
	UTEST_CHECK("syscall", sscanf(buf, "%d 0x%llx", &nr, &a[0]) == 2 && nr == SYS_read);
	/* A task that never leaves user mode is running whenever it is looked at. */
	pid_t spin = fork();
	if (spin == 0)
		for (;;)
			;
	UTEST_CHECK("syscall", utest_read_text(pidfile(spin, "syscall"), buf, sizeof(buf)) > 0);
	int running = !strcmp(buf, "running\n");
	UTEST_CHECK("syscall", utest_read_text(pidfile(spin, "wchan"), buf, sizeof(buf)) == 1);
	int no_wchan = !strcmp(buf, "0");
	kill(spin, SIGKILL);
	waitpid(spin, NULL, 0);
	UTEST_CHECK("syscall", running && no_wchan);
	utest_ok("syscall");

	/* Frames "[<0>] name+0x../0x..", the address itself hidden. */
	ssize_t n = utest_read_text(pidfile(pid, "stack"), buf, sizeof(buf));
	UTEST_CHECK("stack", n > 0 && !strncmp(buf, "[<0>] ", 6) && strstr(buf, "+0x"));
	UTEST_CHECK("stack", buf[n - 1] == '\n');
	utest_ok("stack");

	unsigned long long run, delay;
	unsigned long count;
	char c;
	UTEST_CHECK("schedstat", utest_read_text(pidfile(pid, "schedstat"), buf, sizeof(buf)) > 0);
	UTEST_CHECK("schedstat", sscanf(buf, "%llu %llu %lu%c", &run, &delay, &count, &c) == 4);
	UTEST_CHECK("schedstat", run > 0 && count > 0 && c == '\n');
	utest_ok("schedstat");

	UTEST_CHECK("sched", utest_read_text(pidfile(pid, "sched"), buf, sizeof(buf)) > 0);
	char head[64];
	snprintf(head, sizeof(head), "(%d, #threads: 1)\n", (int)pid);
	UTEST_CHECK("sched", strstr(buf, head) &&
				     strstr(buf, "\n-------------------------------------------------------------------\n"));
	char want[3][96];
	snprintf(want[0], sizeof(want[0]), "\n%-45s:", "se.sum_exec_runtime");
	snprintf(want[1], sizeof(want[1]), "\n%-45s:", "nr_switches");
	snprintf(want[2], sizeof(want[2]), "\n%-45s:%21d\n", "policy", 0);
	for (int i = 0; i < 3; i++)
		UTEST_CHECK("sched", strstr(buf, want[i]));
	UTEST_CHECK("sched", strstr(buf, "\nclock-delta "));
	UTEST_CHECK("sched", write_once(pidfile(pid, "sched"), "0", 1) == 1);
	utest_ok("sched");
	end_blocked_child(pid, block_fd);
}

static int views_of_root(void)
{
	char buf[4096];
	pid_t parent = getppid();
	/* "stack" needs the system administrator's capability; "syscall" and "personality"
	 * attach access; "wchan" shows 0 without read access. */
	if (utest_read_text(pidfile(parent, "stack"), buf, sizeof(buf)) >= 0 || errno != EACCES)
		return 1;
	if (utest_read_text(pidfile(parent, "syscall"), buf, sizeof(buf)) >= 0)
		return 2;
	if (utest_read_text(pidfile(parent, "personality"), buf, sizeof(buf)) >= 0)
		return 3;
	if (utest_read_text(pidfile(parent, "wchan"), buf, sizeof(buf)) != 1 || strcmp(buf, "0"))
		return 4;
	/* The world-readable ones stay readable. */
	if (utest_read_text(pidfile(parent, "limits"), buf, sizeof(buf)) <= 0)
		return 5;
	if (utest_read_text(pidfile(parent, "schedstat"), buf, sizeof(buf)) <= 0)
		return 6;
	/* Its own stack is still the administrator's business. */
	if (utest_read_text("/proc/self/stack", buf, sizeof(buf)) >= 0 || errno != EACCES)
		return 7;
	return 0;
}

static void access_rules(void)
{
	int r = utest_as_user(io_of_root);
	UTEST_CHECK("io_access", r == 0);
	utest_ok("io_access");
	r = utest_as_user(views_of_root);
	if (r) {
		utest_fail("view_access", "rule %d broken", r);
		return;
	}
	utest_ok("view_access");
}

static void ksm(void)
{
	char buf[256];
	UTEST_CHECK("ksm", utest_read_text("/proc/self/ksm_merging_pages", buf, sizeof(buf)) > 0);
	UTEST_CHECK("ksm", !strcmp(buf, "0\n"));
	UTEST_CHECK("ksm", utest_read_text("/proc/self/ksm_stat", buf, sizeof(buf)) > 0);
	UTEST_CHECK("ksm", !strcmp(buf, "ksm_rmap_items 0\nksm_zero_pages 0\nksm_merging_pages 0\n"
					"ksm_process_profit 0\n"));
	utest_ok("ksm");
}

static void never_chosen(void)
{
	char buf[4096];
	/* The first process and kernel threads are never chosen: their score is 0. */
	UTEST_CHECK("oom_score_init", utest_read_text("/proc/1/oom_score", buf, sizeof(buf)) > 0);
	UTEST_CHECK("oom_score_init", !strcmp(buf, "0\n"));
	UTEST_CHECK("oom_score_init", utest_read_text("/proc/2/oom_score", buf, sizeof(buf)) > 0);
	UTEST_CHECK("oom_score_init", !strcmp(buf, "0\n"));
	/* A kernel thread's stack shows its kernel frames; it has no address space to merge. */
	UTEST_CHECK("oom_score_init", utest_read_text("/proc/2/stack", buf, sizeof(buf)) > 0 &&
					      !strncmp(buf, "[<0>] ", 6));
	UTEST_CHECK("oom_score_init", utest_read_text("/proc/2/ksm_stat", buf, sizeof(buf)) == 0);
	UTEST_CHECK("oom_score_init",
		    utest_read_text("/proc/2/ksm_merging_pages", buf, sizeof(buf)) == 0);
	UTEST_CHECK("oom_score_init",
		    utest_read_text("/proc/2/coredump_filter", buf, sizeof(buf)) == 0);
	utest_ok("oom_score_init");
}

static void timens(void)
{
	static const struct { const char *text; long ret; } bad[] = {
		{ "realtime 1 0\n", -EINVAL },
		{ "monotonic 1 1000000000\n", -EINVAL },
		{ "monotonic 1\n", -EINVAL },
		{ "monotonic 1 0\nboottime x 0\n", -EINVAL },
		{ "3 1 0\n", -EINVAL },
	};
	for (unsigned int i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		long got = write_once("/proc/self/timens_offsets", bad[i].text, strlen(bad[i].text));
		if (got != bad[i].ret) {
			utest_fail("timens_offsets", "\"%s\" gives %ld, not %ld", bad[i].text, got,
				   bad[i].ret);
			return;
		}
	}
	char big[5000];
	memset(big, ' ', sizeof(big));
	UTEST_CHECK("timens_offsets",
		    write_once("/proc/self/timens_offsets", big, sizeof(big)) == -EINVAL);
	utest_ok("timens_offsets");
}

static void attr(void)
{
	pid_t pid = blocked_child(block_fd);

	/* What the security modules answer is theirs; who may ask is checked first. Another
	 * task's attributes are never written, whoever asks. */
	UTEST_CHECK("attr", write_once(pidfile(pid, "attr/current"), "x", 1) == -EPERM);
	UTEST_CHECK("attr", write_once(pidfile(pid, "attr/apparmor/exec"), "x", 1) == -EPERM);
	/* A file opened before a fork belongs to the parent's address space. */
	int fd = open("/proc/self/attr/fscreate", O_WRONLY);
	UTEST_CHECK("attr", fd >= 0);
	pid_t c = fork();
	if (c == 0)
		_exit(write(fd, "x", 1) < 0 && errno == EPERM ? 0 : 1);
	int status = -1;
	waitpid(c, &status, 0);
	close(fd);
	end_blocked_child(pid, block_fd);
	UTEST_CHECK("attr", WIFEXITED(status) && WEXITSTATUS(status) == 0);
	utest_ok("attr");
}

int main(void)
{
	utest_start("procinfo_views");
	mkdir("/proc", 0555);
	mount("proc", "/proc", "proc", 0, NULL);
	limits();
	io();
	io_threads();
	sleeping_child();
	access_rules();
	ksm();
	never_chosen();
	timens();
	attr();
	return utest_end();
}
