/* Attributes of /proc entries: a chmod or chown of an entry holds (also for the inode made
 * after the caches are dropped) and decides who may open it, a directory's link count is
 * two plus its subdirectories, and /proc/sys files show their entry's mode. */
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include "../utest.h"

static int user_reads_cmdline(void)
{
	int fd = open("/proc/cmdline", O_RDONLY);
	return fd < 0 ? errno : 0;
}

static void drop_caches(void)
{
	int fd = open("/proc/sys/vm/drop_caches", O_WRONLY);
	if (fd >= 0) {
		if (write(fd, "2\n", 2) != 2)
			perror("drop_caches");
		close(fd);
	}
}

static void mode_and_owner(void)
{
	struct stat st;

	UTEST_CHECK("mode_and_owner", stat("/proc/cmdline", &st) == 0 && st.st_mode == (S_IFREG | 0444));
	UTEST_CHECK("mode_and_owner", utest_as_user(user_reads_cmdline) == 0);
	UTEST_CHECK("mode_and_owner", chmod("/proc/cmdline", 0400) == 0);
	UTEST_CHECK("mode_and_owner", stat("/proc/cmdline", &st) == 0 && st.st_mode == (S_IFREG | 0400));
	UTEST_CHECK("mode_and_owner", utest_as_user(user_reads_cmdline) == EACCES);
	drop_caches();
	UTEST_CHECK("mode_and_owner", stat("/proc/cmdline", &st) == 0 && st.st_mode == (S_IFREG | 0400));
	UTEST_CHECK("mode_and_owner", chown("/proc/cmdline", 1000, 1000) == 0);
	drop_caches();
	UTEST_CHECK("mode_and_owner", stat("/proc/cmdline", &st) == 0 && st.st_uid == 1000 && st.st_gid == 1000);
	UTEST_CHECK("mode_and_owner", utest_as_user(user_reads_cmdline) == 0);
	UTEST_CHECK("mode_and_owner", chown("/proc/cmdline", 0, 0) == 0 && chmod("/proc/cmdline", 0444) == 0);
	UTEST_CHECK("mode_and_owner", stat("/proc/cmdline", &st) == 0 && st.st_mode == (S_IFREG | 0444) &&
					      st.st_uid == 0);
	UTEST_CHECK("mode_and_owner", utest_as_user(user_reads_cmdline) == 0);
	utest_ok("mode_and_owner");
}

static int subdirs(const char *path)
{
	DIR *d = opendir(path);
	struct dirent *e;
	int n = 0;

	if (!d)
		return -1;
	while ((e = readdir(d)))
		if (e->d_type == DT_DIR && strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
			n++;
	closedir(d);
	return n;
}

static void link_counts(void)
{
	static const char *const dirs[] = { "/proc/fs", "/proc/driver", "/proc/bus" };
	struct stat st;

	for (size_t i = 0; i < sizeof(dirs) / sizeof(dirs[0]); i++) {
		int n = subdirs(dirs[i]);
		if (n < 0 || stat(dirs[i], &st) != 0 || st.st_nlink != (nlink_t)(2 + n)) {
			utest_fail("link_counts", "%s: %lu links, %d subdirectories", dirs[i],
				   (unsigned long)st.st_nlink, n);
			return;
		}
	}
	utest_ok("link_counts");
}

static void sysctl_modes(void)
{
	static const struct {
		const char *path;
		mode_t mode;
	} rows[] = {
		{ "/proc/sys/vm/drop_caches", 0200 },
		{ "/proc/sys/kernel/cad_pid", 0600 },
		{ "/proc/sys/kernel/ostype", 0444 },
		{ "/proc/sys/vm/swappiness", 0644 },
	};
	struct stat st;

	for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		if (stat(rows[i].path, &st) != 0 || st.st_mode != (S_IFREG | rows[i].mode)) {
			utest_fail("sysctl_modes", "%s: mode %o", rows[i].path, st.st_mode);
			return;
		}
	}
	UTEST_CHECK("sysctl_modes", stat("/proc/sys/vm", &st) == 0 && st.st_mode == (S_IFDIR | 0555));
	utest_ok("sysctl_modes");
}

int main(void)
{
	utest_start("entries");
	mkdir("/proc", 0555);
	mount("proc", "/proc", "proc", 0, NULL); /* EBUSY when already there */
	mode_and_owner();
	link_counts();
	sysctl_modes();
	return utest_end();
}
