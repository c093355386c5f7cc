/* The process directories: the root listing one entry at a time, the thread count in the
 * link count of "task", the program link, refused mode changes, ownership after giving up
 * the dumpable state, and the hidepid mount options. */
#include <dirent.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include "proc_util.h"

/* One record of getdents64, as the kernel writes it. */
struct dir_record64 {
	unsigned long long d_ino;
	long long d_off;
	unsigned short d_reclen;
	unsigned char d_type;
	char d_name[];
};

static void one_at_a_time(void)
{
	char buf[256];
	int fd = open("/proc", O_RDONLY | O_DIRECTORY);
	int state = 0; /* 0 before "self", 1 after it, 2 after "thread-self" */
	long last = 0;
	int processes = 0;

	UTEST_CHECK("root_listing", fd >= 0);
	for (int guard = 0; guard < 10000; guard++) {
		/* Room for one short entry; the longer registered names need more. */
		long n = syscall(SYS_getdents64, fd, buf, state ? 40 : 64);
		if (n < 0 && errno == EINVAL)
			n = syscall(SYS_getdents64, fd, buf, sizeof(buf));
		UTEST_CHECK("root_listing", n >= 0);
		if (n == 0)
			break;
		struct dir_record64 *d = (struct dir_record64 *)buf;
		if (state) /* one entry per call from "self" on */
			UTEST_CHECK("root_listing", d->d_reclen == n);
		for (long off = 0; off < n; off += d->d_reclen) {
			d = (struct dir_record64 *)(buf + off);
			if (!strcmp(d->d_name, "self")) {
				UTEST_CHECK("root_listing", state == 0);
				state = 1;
			} else if (!strcmp(d->d_name, "thread-self")) {
				UTEST_CHECK("root_listing", state == 1);
				state = 2;
			} else if (state) {
				UTEST_CHECK("root_listing", state == 2);
				long pid = atol(d->d_name);
				UTEST_CHECK("root_listing", pid > last && d->d_type == DT_DIR);
				last = pid;
				processes++;
			}
		}
	}
	close(fd);
	UTEST_CHECK("root_listing", state == 2 && processes >= 2);
	utest_ok("root_listing");
}

static int wake[2];

static void *sleeper(void *arg)
{
	char c;
	(void)arg;
	read(wake[0], &c, 1);
	return NULL;
}

static void task_links(void)
{
	struct stat before, after;
	pthread_t t;

	UTEST_CHECK("task_nlink", pipe(wake) == 0);
	UTEST_CHECK("task_nlink", stat("/proc/self/task", &before) == 0);
	UTEST_CHECK("task_nlink", pthread_create(&t, NULL, sleeper, NULL) == 0);
	UTEST_CHECK("task_nlink", stat("/proc/self/task", &after) == 0);
	write(wake[1], "x", 1);
	pthread_join(t, NULL);
	UTEST_CHECK("task_nlink", after.st_nlink == before.st_nlink + 1);
	utest_ok("task_nlink");
}

static void exe_and_chmod(const char *argv0)
{
	char link[256];
	ssize_t n = readlink("/proc/self/exe", link, sizeof(link) - 1);

	UTEST_CHECK("exe", n > 0);
	link[n] = '\0';
	UTEST_CHECK("exe", !strcmp(link, argv0));
	utest_ok("exe");

	static const char *const paths[] = { "/proc/self/status", "/proc/self/fd", "/proc/self",
					     "/proc/self/task", "/proc/self/stat" };
	for (unsigned int i = 0; i < sizeof(paths) / sizeof(paths[0]); i++) {
		errno = 0;
		UTEST_CHECK("chmod", chmod(paths[i], 0777) == -1 && errno == EPERM);
	}
	utest_ok("chmod");
}

/* As uid 1000: files turn to root once the process is not dumpable; the directory stays. */
static int dumpable_owner(void)
{
	struct stat st;
	char dir[32];

	snprintf(dir, sizeof(dir), "/proc/%d", getpid());
	if (prctl(PR_SET_DUMPABLE, 1) || stat("/proc/self/status", &st) || st.st_uid != 1000)
		return 1;
	if (prctl(PR_SET_DUMPABLE, 0))
		return 2;
	if (stat("/proc/self/status", &st) || st.st_uid != 0)
		return 3;
	if (stat(dir, &st) || st.st_uid != 1000)
		return 4;
	return 0;
}

static void dumpable(void)
{
	int rc = utest_as_user(dumpable_owner);
	if (rc)
		utest_fail("dumpable", "check %d failed", rc);
	else
		utest_ok("dumpable");
}

/* Only its own process in the listing, and others absent. */
static int invisible_view(void)
{
	DIR *d = opendir("/tmp/pinv");
	struct dirent *e;
	int own = 0;
	struct stat st;

	if (!d)
		return 1;
	while ((e = readdir(d))) {
		long pid = atol(e->d_name);
		if (pid > 0 && pid != getpid())
			return 2;
		if (pid == getpid())
			own = 1;
	}
	closedir(d);
	if (!own)
		return 3;
	errno = 0;
	if (stat("/tmp/pinv/1", &st) == 0 || errno != ENOENT)
		return 4;
	if (open("/tmp/pinv/1/status", O_RDONLY) >= 0 || errno != ENOENT)
		return 5;
	return 0;
}

/* The directories are there, their contents refused. */
static int noaccess_view(void)
{
	struct stat st;

	if (stat("/tmp/pnoa/1", &st))
		return 1;
	errno = 0;
	if (open("/tmp/pnoa/1/status", O_RDONLY) >= 0 || errno != EPERM)
		return 2;
	if (open("/tmp/pnoa/self/status", O_RDONLY) < 0)
		return 3;
	return 0;
}

static void hidepid(void)
{
	mkdir("/tmp/pinv", 0755);
	mkdir("/tmp/pnoa", 0755);
	UTEST_CHECK("hidepid", mount("proc", "/tmp/pinv", "proc", 0, "hidepid=invisible") == 0);
	UTEST_CHECK("hidepid", mount("proc", "/tmp/pnoa", "proc", 0, "hidepid=1") == 0);
	int rc = utest_as_user(invisible_view);
	int rc2 = utest_as_user(noaccess_view);
	umount("/tmp/pinv");
	umount("/tmp/pnoa");
	if (rc || rc2)
		utest_fail("hidepid", "invisible check %d, noaccess check %d", rc, rc2);
	else
		utest_ok("hidepid");
}

int main(int argc, char **argv)
{
	(void)argc;
	utest_start("proc_dirs");
	proc_mount();
	one_at_a_time();
	task_links();
	exe_and_chmod(argv[0]);
	dumpable();
	hidepid();
	return utest_end();
}
