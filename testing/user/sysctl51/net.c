/* The per-process net directories: /proc/net leads to the caller's own, every process and
 * thread directory has one showing its namespace's tree ("stat" in it), with a link count of
 * two plus its subdirectories, and names that are not there are not found. */
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include "../utest.h"

/* The entries of a directory other than "." and "..", and how many are directories;
 * -1 when it cannot be read. */
static int count_entries(const char *path, int *dirs, int *has_stat)
{
	DIR *d = opendir(path);
	struct dirent *e;
	int n = 0;

	*dirs = 0;
	*has_stat = 0;
	if (!d)
		return -1;
	while ((e = readdir(d))) {
		if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
			continue;
		n++;
		if (e->d_type == DT_DIR)
			(*dirs)++;
		if (!strcmp(e->d_name, "stat") && e->d_type == DT_DIR)
			*has_stat = 1;
	}
	closedir(d);
	return n;
}

static void net_dirs(void)
{
	char target[64], path[64];
	struct stat st;
	int dirs, has_stat;
	ssize_t n;

	n = readlink("/proc/net", target, sizeof(target) - 1);
	UTEST_CHECK("net_dirs", n > 0);
	target[n] = '\0';
	UTEST_CHECK("net_dirs", strcmp(target, "self/net") == 0);

	static const char *const paths[] = { "/proc/net", "/proc/self/net", "/proc/1/net",
					     "/proc/thread-self/net" };
	for (size_t i = 0; i < sizeof(paths) / sizeof(paths[0]); i++) {
		if (count_entries(paths[i], &dirs, &has_stat) < 0 || !has_stat) {
			utest_fail("net_dirs", "%s: no listing with stat (errno %d)", paths[i], errno);
			return;
		}
		if (stat(paths[i], &st) != 0 || st.st_mode != (S_IFDIR | 0555) ||
		    st.st_nlink != (nlink_t)(2 + dirs)) {
			utest_fail("net_dirs", "%s: mode %o, %lu links for %d subdirectories", paths[i],
				   st.st_mode, (unsigned long)st.st_nlink, dirs);
			return;
		}
	}
	snprintf(path, sizeof(path), "/proc/%d/task/%d/net/stat", getpid(), getpid());
	UTEST_CHECK("net_dirs", stat(path, &st) == 0 && S_ISDIR(st.st_mode));
	errno = 0;
	UTEST_CHECK("net_dirs", stat("/proc/self/net/no-such-file", &st) == -1 && errno == ENOENT);
	/* Nothing can be made in it. */
	errno = 0;
	UTEST_CHECK("net_dirs", mkdir("/proc/self/net/x", 0755) == -1);
	utest_ok("net_dirs");
}

int main(void)
{
	utest_start("net");
	mkdir("/proc", 0555);
	mount("proc", "/proc", "proc", 0, NULL); /* EBUSY when already there */
	net_dirs();
	return utest_end();
}
