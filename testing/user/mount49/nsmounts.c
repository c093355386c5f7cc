/* Mount namespaces from a program: joining another process's namespace with setns (root,
 * working directory and mounts follow; the wrong type and a filesystem context shared with
 * a thread are refused), and proc mounted from a user namespace with a pid namespace of its
 * own, which is allowed only where a full, writable-enough proc is already visible. */
#define _GNU_SOURCE
#include "../utest.h"
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

static int exit_code(pid_t pid)
{
	int status;

	if (waitpid(pid, &status, 0) != pid)
		return -1;
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

static int write_text(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	int ok;

	if (fd < 0)
		return -1;
	ok = write(fd, text, strlen(text)) == (ssize_t)strlen(text);
	close(fd);
	return ok ? 0 : -1;
}

static int same_link(const char *a, const char *b)
{
	char x[64], y[64];
	ssize_t n = readlink(a, x, sizeof(x) - 1), m = readlink(b, y, sizeof(y) - 1);

	if (n < 0 || m < 0)
		return 0;
	x[n] = y[m] = 0;
	return !strcmp(x, y);
}

/* A process in a mount namespace of its own with a tmpfs on /tmp/sj that holds "inside";
 * it writes one byte on ready_w and ends when hold_r reaches its end. */
static pid_t start_holder(int ready_w, int hold_r, int hold_w)
{
	pid_t pid = fork();

	if (pid)
		return pid;
	char c = 'x';
	close(hold_w);
	if (unshare(CLONE_NEWNS) || mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) ||
	    mount("none", "/tmp/sj", "tmpfs", 0, NULL) || close(open("/tmp/sj/inside", O_CREAT | O_WRONLY, 0644)))
		c = 'f';
	if (write(ready_w, &c, 1) != 1)
		_exit(1);
	while (read(hold_r, &c, 1) > 0)
		;
	_exit(0);
}

static void *idle_thread(void *arg)
{
	char c;
	while (read(*(int *)arg, &c, 1) > 0)
		;
	return NULL;
}

enum {
	JOIN_WRONG_TYPE = 1,
	JOIN_OK = 2,
	JOIN_SEES_MOUNT = 4,
	JOIN_CWD_ROOT = 8,
	JOIN_SAME_LINK = 16,
};

static void setns_rows(void)
{
	int ready[2], hold[2];
	char c = 0, link[64];

	mkdir("/tmp/sj", 0755);
	if (pipe(ready) || pipe(hold)) {
		utest_fail("setns_join", "pipe: %s", strerror(errno));
		return;
	}
	pid_t holder = start_holder(ready[1], hold[0], hold[1]);
	close(hold[0]);
	close(ready[1]);
	if (holder < 0 || read(ready[0], &c, 1) != 1 || c != 'x') {
		utest_fail("setns_join", "holder did not start (%c)", c);
		return;
	}
	snprintf(link, sizeof(link), "/proc/%d/ns/mnt", (int)holder);

	pid_t joiner = fork();
	if (!joiner) {
		int fd = open(link, O_RDONLY), got = 0;
		char cwd[64];
		if (fd < 0)
			_exit(100);
		if (chdir("/tmp"))
			_exit(101);
		if (setns(fd, CLONE_NEWUTS) == -1 && errno == EINVAL)
			got |= JOIN_WRONG_TYPE;
		if (setns(fd, CLONE_NEWNS) == 0)
			got |= JOIN_OK;
		if (access("/tmp/sj/inside", F_OK) == 0)
			got |= JOIN_SEES_MOUNT;
		if (getcwd(cwd, sizeof(cwd)) && !strcmp(cwd, "/"))
			got |= JOIN_CWD_ROOT;
		if (same_link("/proc/self/ns/mnt", link))
			got |= JOIN_SAME_LINK;
		_exit(got);
	}
	int got = exit_code(joiner);
	if (got & JOIN_WRONG_TYPE)
		utest_ok("setns_wrong_type");
	else
		utest_fail("setns_wrong_type", "a mount namespace joined as a UTS one: %d", got);
	if ((got & ~JOIN_WRONG_TYPE) == (JOIN_OK | JOIN_SEES_MOUNT | JOIN_CWD_ROOT | JOIN_SAME_LINK))
		utest_ok("setns_join");
	else
		utest_fail("setns_join", "result bits %#x", got);
	if (access("/tmp/sj/inside", F_OK) == -1 && errno == ENOENT)
		utest_ok("setns_others_unchanged");
	else
		utest_fail("setns_others_unchanged", "the holder's mount shows here");

	/* A thread shares the filesystem context: the join is refused and nothing changes. */
	pid_t threaded = fork();
	if (!threaded) {
		int idle[2], fd = open(link, O_RDONLY);
		pthread_t th;
		if (fd < 0 || pipe(idle) || pthread_create(&th, NULL, idle_thread, &idle[0]))
			_exit(100);
		int r = setns(fd, CLONE_NEWNS) == -1 && errno == EINVAL;
		_exit(r && !same_link("/proc/self/ns/mnt", link) ? 0 : 1);
	}
	got = exit_code(threaded);
	if (got == 0)
		utest_ok("setns_shared_fs");
	else
		utest_fail("setns_shared_fs", "status %d", got);

	close(hold[1]);
	exit_code(holder);
	close(ready[0]);
}

enum proc_view { PROC_FULL, PROC_READ_ONLY, PROC_NONE, PROC_COVERED };

/* In a private copy of our namespace with /proc arranged as `view`, a new user namespace
 * (root mapped to root) whose process makes a mount and a pid namespace and mounts proc on
 * /tmp/np with `flags`. 0 or the mount's errno; above 100 a failed set-up step. */
static int proc_from_userns(enum proc_view view, unsigned long flags)
{
	int go[2], ready[2];
	char c, path[64];

	if (pipe(go) || pipe(ready))
		return 200;
	pid_t p = fork();
	if (!p) {
		close(go[1]);
		close(ready[0]);
		if (unshare(CLONE_NEWNS) || mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL))
			_exit(101);
		if (view == PROC_READ_ONLY && mount(NULL, "/proc", NULL, MS_REMOUNT | MS_BIND | MS_RDONLY, NULL))
			_exit(102);
		if (view == PROC_NONE && umount2("/proc", MNT_DETACH))
			_exit(103);
		if (view == PROC_COVERED && mount("none", "/proc/sys", "tmpfs", 0, NULL))
			_exit(104);
		if (unshare(CLONE_NEWUSER))
			_exit(105);
		/* The maps are written from outside, through the parent's own /proc. */
		if (write(ready[1], "x", 1) != 1 || read(go[0], &c, 1) != 1)
			_exit(106);
		if (unshare(CLONE_NEWNS | CLONE_NEWPID))
			_exit(107);
		pid_t q = fork();
		if (!q)
			_exit(mount("proc", "/tmp/np", "proc", flags, NULL) ? errno : 0);
		int r = exit_code(q);
		umount2("/tmp/np", MNT_DETACH);
		_exit(r);
	}
	close(go[0]);
	close(ready[1]);
	int err = 0;
	if (read(ready[0], &c, 1) != 1)
		err = 110;
	snprintf(path, sizeof(path), "/proc/%d/uid_map", (int)p);
	if (!err && write_text(path, "0 0 1\n"))
		err = 111;
	snprintf(path, sizeof(path), "/proc/%d/setgroups", (int)p);
	if (!err && write_text(path, "deny\n"))
		err = 112;
	snprintf(path, sizeof(path), "/proc/%d/gid_map", (int)p);
	if (!err && write_text(path, "0 0 1\n"))
		err = 113;
	if (!err && write(go[1], "x", 1) != 1)
		err = 114;
	close(go[1]);
	close(ready[0]);
	int r = exit_code(p);
	return err ? err : r;
}

static void proc_rows(void)
{
	static const struct {
		const char *name;
		enum proc_view view;
		unsigned long flags;
		int err;
	} rows[] = {
		{ "userns_proc_full_view", PROC_FULL, 0, 0 },
		{ "userns_proc_read_only_view", PROC_READ_ONLY, 0, EPERM },
		{ "userns_proc_read_only_asks_read_only", PROC_READ_ONLY, MS_RDONLY, 0 },
		{ "userns_proc_no_view", PROC_NONE, 0, EPERM },
		{ "userns_proc_covered_view", PROC_COVERED, 0, EPERM },
	};

	mkdir("/tmp/np", 0755);
	for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		int got = proc_from_userns(rows[i].view, rows[i].flags);
		if (got == rows[i].err)
			utest_ok(rows[i].name);
		else
			utest_fail(rows[i].name, "got %d (%s), expected %d", got,
				   got < 100 ? strerror(got) : "set-up step", rows[i].err);
	}
}

int main(void)
{
	utest_start("nsmounts");
	if (access("/proc/self", F_OK) && mount("proc", "/proc", "proc", 0, NULL))
		utest_fail("setup", "proc: %s", strerror(errno));
	setns_rows();
	proc_rows();
	return utest_end();
}
