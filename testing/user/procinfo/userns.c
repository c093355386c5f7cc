/* The user-namespace files of /proc/<pid>: the initial maps, the maps of a child that made
 * a new user namespace written by itself without privilege (one line for its own ids, one
 * write per map, "deny" in setgroups before the group map) and by a privileged parent
 * (several lines, overlapping ranges refused), and what each side reads back. */
#define _GNU_SOURCE
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include "procinfo.h"


static long write_at(const char *file, const char *text, off_t pos)
{
	int fd = open(file, O_WRONLY);
	if (fd < 0)
		return -errno;
	if (pos && lseek(fd, pos, SEEK_SET) != pos) {
		close(fd);
		return -1000;
	}
	long n = write(fd, text, strlen(text));
	long ret = n < 0 ? -errno : n;
	close(fd);
	return ret;
}

static int text_is(const char *file, const char *want)
{
	char buf[512];
	return utest_read_text(file, buf, sizeof(buf)) >= 0 && !strcmp(buf, want);
}

static void initial(void)
{
	static const char *files[] = { "uid_map", "gid_map", "projid_map" };
	for (int i = 0; i < 3; i++) {
		char f[64];
		snprintf(f, sizeof(f), "/proc/self/%s", files[i]);
		if (!text_is(f, "         0          0 4294967295\n")) {
			utest_fail("initial_maps", "%s", f);
			return;
		}
		/* The initial namespace's maps are never written. */
		UTEST_CHECK("initial_maps", write_at(f, "0 0 1\n", 0) == -EPERM);
	}
	UTEST_CHECK("initial_maps", text_is("/proc/self/setgroups", "allow\n"));
	utest_ok("initial_maps");
}

/* Runs as uid and gid 1000: a new user namespace whose maps the process writes itself. */
static int unprivileged_self(void)
{
	if (unshare(CLONE_NEWUSER))
		return 10;
	/* Unmapped: the overflow ids. */
	if (getuid() != 65534)
		return 11;
	static const struct { const char *file; const char *text; long ret; } steps[] = {
		/* The group map waits for setgroups to be denied. */
		{ "/proc/self/gid_map", "0 1000 1\n", -EPERM },
		/* Only its own id, one of them. */
		{ "/proc/self/uid_map", "0 1000 2\n", -EPERM },
		{ "/proc/self/uid_map", "0 0 1\n", -EPERM },
		{ "/proc/self/setgroups", "allow\n", 6 },
		{ "/proc/self/setgroups", "maybe\n", -EINVAL },
		{ "/proc/self/setgroups", "deny\n", 5 },
		{ "/proc/self/setgroups", "allow\n", -EPERM },
		{ "/proc/self/uid_map", "0 1000 1\n", 9 },
		/* One write per map. */
		{ "/proc/self/uid_map", "0 1000 1\n", -EPERM },
		{ "/proc/self/gid_map", "0 1000 1\n", 9 },
		{ "/proc/self/gid_map", "0 1000 1\n", -EPERM },
		/* After the group map, setgroups no longer changes. */
		{ "/proc/self/setgroups", "deny\n", -EPERM },
	};
	for (unsigned int i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
		long got = write_at(steps[i].file, steps[i].text, 0);
		if (got != steps[i].ret) {
			printf("step %u: %s \"%s\" gives %ld, not %ld\n", i, steps[i].file,
			       steps[i].text, got, steps[i].ret);
			return 20 + (int)i;
		}
	}
	if (getuid() != 0 || getgid() != 0 || geteuid() != 0)
		return 40;
	if (!text_is("/proc/self/uid_map", "         0       1000          1\n"))
		return 41;
	if (!text_is("/proc/self/gid_map", "         0       1000          1\n"))
		return 42;
	if (!text_is("/proc/self/setgroups", "deny\n"))
		return 43;
	/* Groups cannot be set while denied. */
	gid_t g = 0;
	if (setgroups(1, &g) == 0 || errno != EPERM)
		return 44;
	return 0;
}

static int unshare_refused(void)
{
	return unshare(CLONE_NEWUSER) == -1 && errno == EPERM ? 0 : 1;
}

static void unprivileged(void)
{
	const char *knob = "/proc/sys/kernel/unprivileged_userns_clone";
	UTEST_CHECK("unprivileged_maps", utest_write_text(knob, "0\n") == 0);
	UTEST_CHECK("unprivileged_maps", utest_as_user(unshare_refused) == 0);
	UTEST_CHECK("unprivileged_maps", utest_write_text(knob, "1\n") == 0);
	int r = utest_as_user(unprivileged_self);
	utest_write_text(knob, "0\n");
	if (r) {
		utest_fail("unprivileged_maps", "status %d", r);
		return;
	}
	utest_ok("unprivileged_maps");
}

/* A child in a new user namespace, waiting on a pipe until its maps are written; then it
 * reports through its exit status what it sees. */
static int go[2], ready[2];

static pid_t namespaced_child(void)
{
	if (pipe(go) || pipe(ready))
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		char c;
		close(go[1]);
		close(ready[0]);
		if (unshare(CLONE_NEWUSER))
			_exit(10);
		write(ready[1], "r", 1);
		if (read(go[0], &c, 1) != 1)
			_exit(11);
		/* Root of the parent maps to 0 here; 100..104 to 10..14. */
		if (getuid() != 0)
			_exit(12);
		if (!text_is("/proc/self/uid_map",
			     "         0          0         10\n        10        100          5\n"))
			_exit(13);
		_exit(0);
	}
	close(go[0]);
	close(ready[1]);
	char c;
	if (read(ready[0], &c, 1) != 1)
		return -1;
	return pid;
}

static int setgroups_by_user(pid_t target)
{
	/* Not an administrator of the child's namespace: no write open of its setgroups. */
	int fd = open(pidfile(target, "setgroups"), O_WRONLY);
	if (fd >= 0 || errno != EACCES)
		return 1;
	fd = open(pidfile(target, "setgroups"), O_RDONLY);
	if (fd < 0)
		return 2;
	close(fd);
	return 0;
}

static pid_t target_pid;
static int setgroups_by_user_main(void) { return setgroups_by_user(target_pid); }

static void privileged(void)
{
	pid_t pid = namespaced_child();
	UTEST_CHECK("parent_maps", pid > 0);
	static const struct { const char *text; off_t pos; long ret; } rows[] = {
		{ "0 0 10\n5 100 1\n", 0, -EINVAL }, /* overlapping inside ids */
		{ "0 100 10\n20 105 1\n", 0, -EINVAL }, /* overlapping outside ids */
		{ "0 0 0\n", 0, -EINVAL },
		{ "0 0\n", 0, -EINVAL },
		{ "0 0 10\n", 1, -EINVAL },
		{ "0 0 10\n10 100 5\n", 0, 16 },
		{ "0 0 10\n", 0, -EPERM },
	};
	for (unsigned int i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		long got = write_at(pidfile(pid, "uid_map"), rows[i].text, rows[i].pos);
		if (got != rows[i].ret) {
			utest_fail("parent_maps", "row %u gives %ld, not %ld", i, got, rows[i].ret);
			kill(pid, SIGKILL);
			waitpid(pid, NULL, 0);
			return;
		}
	}
	/* The parent reads the child's map in its own numbers. */
	UTEST_CHECK("parent_maps",
		    text_is(pidfile(pid, "uid_map"),
			    "         0          0         10\n        10        100          5\n"));
	/* A privileged writer needs no "deny" for the group map. */
	UTEST_CHECK("parent_maps", write_at(pidfile(pid, "gid_map"), "0 0 1\n", 0) == 6);
	UTEST_CHECK("parent_maps", text_is(pidfile(pid, "setgroups"), "allow\n"));
	target_pid = pid;
	UTEST_CHECK("parent_maps", utest_as_user(setgroups_by_user_main) == 0);
	write(go[1], "g", 1);
	int status = -1;
	waitpid(pid, &status, 0);
	close(go[1]);
	close(ready[0]);
	if (!WIFEXITED(status) || WEXITSTATUS(status)) {
		utest_fail("parent_maps", "child status %d", status);
		return;
	}
	utest_ok("parent_maps");
}

int main(void)
{
	utest_start("procinfo_userns");
	mkdir("/proc", 0555);
	mount("proc", "/proc", "proc", 0, NULL);
	initial();
	unprivileged();
	privileged();
	return utest_end();
}
