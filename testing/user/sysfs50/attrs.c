/* Attributes of sysfs files set from user space: a mode, an owner and the times stay on
 * the file and decide who may open it; extended attributes of the "trusted." names are
 * listed for root only, and "user." names are not supported here. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include "../utest.h"

#define FILE_A "/sys/kernel/reboot/mode"
#define DIR_A "/sys/kernel/reboot"

/* 0 when the user can open the file for reading, else errno. */
static int user_reads(void)
{
	int fd = open(FILE_A, O_RDONLY);
	return fd < 0 ? errno : 0;
}

static int user_writes(void)
{
	int fd = open(FILE_A, O_WRONLY);
	return fd < 0 ? errno : 0;
}

/* The length of the user's list of names. */
static int user_lists(void)
{
	char list[256];
	ssize_t n = listxattr(FILE_A, list, sizeof(list));
	return n < 0 ? 100 + errno : (int)n;
}

static void mode_owner_times(void)
{
	struct stat st;
	struct timespec times[2] = { { 1000000000, 5 }, { 1234567890, 123456789 } };

	UTEST_CHECK("mode_owner_times", stat(FILE_A, &st) == 0 && (st.st_mode & 07777) == 0644);
	UTEST_CHECK("mode_owner_times", utest_as_user(user_reads) == 0);
	UTEST_CHECK("mode_owner_times", utest_as_user(user_writes) == EACCES);

	UTEST_CHECK("mode_owner_times", chmod(FILE_A, 0600) == 0);
	UTEST_CHECK("mode_owner_times", stat(FILE_A, &st) == 0 && st.st_mode == (S_IFREG | 0600));
	/* The new mode is what the next permission check sees. */
	UTEST_CHECK("mode_owner_times", utest_as_user(user_reads) == EACCES);
	UTEST_CHECK("mode_owner_times", stat(FILE_A, &st) == 0 && (st.st_mode & 07777) == 0600);

	UTEST_CHECK("mode_owner_times", chown(FILE_A, 1000, 1000) == 0);
	UTEST_CHECK("mode_owner_times", stat(FILE_A, &st) == 0 && st.st_uid == 1000 && st.st_gid == 1000);
	UTEST_CHECK("mode_owner_times", utest_as_user(user_reads) == 0 && utest_as_user(user_writes) == 0);

	UTEST_CHECK("mode_owner_times", utimensat(AT_FDCWD, FILE_A, times, 0) == 0);
	UTEST_CHECK("mode_owner_times", stat(FILE_A, &st) == 0);
	UTEST_CHECK("mode_owner_times", st.st_atim.tv_sec == 1000000000 && st.st_atim.tv_nsec == 5);
	UTEST_CHECK("mode_owner_times", st.st_mtim.tv_sec == 1234567890 && st.st_mtim.tv_nsec == 123456789);

	/* A directory takes a mode too. */
	UTEST_CHECK("mode_owner_times", chmod(DIR_A, 0700) == 0);
	UTEST_CHECK("mode_owner_times", stat(DIR_A, &st) == 0 && st.st_mode == (S_IFDIR | 0700));
	UTEST_CHECK("mode_owner_times", utest_as_user(user_reads) == EACCES);
	UTEST_CHECK("mode_owner_times", chmod(DIR_A, 0755) == 0);

	/* A truncation is taken and changes no size; the old owner and mode come back. */
	UTEST_CHECK("mode_owner_times", truncate(FILE_A, 0) == 0);
	UTEST_CHECK("mode_owner_times", chown(FILE_A, 0, 0) == 0 && chmod(FILE_A, 0644) == 0);
	UTEST_CHECK("mode_owner_times", stat(FILE_A, &st) == 0 && st.st_mode == (S_IFREG | 0644) &&
						st.st_uid == 0 && st.st_size == 4096);
	UTEST_CHECK("mode_owner_times", utest_as_user(user_writes) == EACCES);
	utest_ok("mode_owner_times");
}

static void xattrs(void)
{
	char list[256];
	char value[16];
	ssize_t n;

	UTEST_CHECK("xattrs", listxattr(FILE_A, list, sizeof(list)) == 0);
	UTEST_CHECK("xattrs", setxattr(FILE_A, "trusted.utest", "v1", 2, 0) == 0);
	UTEST_CHECK("xattrs", setxattr(FILE_A, "security.utest", "v22", 3, 0) == 0);
	/* The length alone, then the names in the order they were set. */
	UTEST_CHECK("xattrs", listxattr(FILE_A, NULL, 0) == 29);
	n = listxattr(FILE_A, list, sizeof(list));
	UTEST_CHECK("xattrs", n == 29 && memcmp(list, "trusted.utest\0security.utest\0", 29) == 0);
	errno = 0;
	UTEST_CHECK("xattrs", listxattr(FILE_A, list, 20) == -1 && errno == ERANGE);
	UTEST_CHECK("xattrs", getxattr(FILE_A, "security.utest", value, sizeof(value)) == 3);
	UTEST_CHECK("xattrs", memcmp(value, "v22", 3) == 0);
	errno = 0;
	UTEST_CHECK("xattrs", setxattr(FILE_A, "trusted.utest", "v3", 2, XATTR_CREATE) == -1 && errno == EEXIST);
	errno = 0;
	UTEST_CHECK("xattrs", setxattr(FILE_A, "trusted.none", "v3", 2, XATTR_REPLACE) == -1 && errno == ENODATA);
	UTEST_CHECK("xattrs", setxattr(FILE_A, "trusted.utest", "v4", 2, XATTR_REPLACE) == 0);
	UTEST_CHECK("xattrs", getxattr(FILE_A, "trusted.utest", value, sizeof(value)) == 2);
	UTEST_CHECK("xattrs", memcmp(value, "v4", 2) == 0);
	/* A user sees only the name that is not trusted. */
	UTEST_CHECK("xattrs", utest_as_user(user_lists) == 15);
	errno = 0;
	UTEST_CHECK("xattrs", setxattr(FILE_A, "user.utest", "x", 1, 0) == -1 && errno == EOPNOTSUPP);
	UTEST_CHECK("xattrs", removexattr(FILE_A, "trusted.utest") == 0);
	UTEST_CHECK("xattrs", removexattr(FILE_A, "security.utest") == 0);
	UTEST_CHECK("xattrs", listxattr(FILE_A, list, sizeof(list)) == 0);
	utest_ok("xattrs");
}

int main(void)
{
	utest_start("attrs");
	mkdir("/sys", 0555);
	mount("sysfs", "/sys", "sysfs", 0, NULL); /* EBUSY when already there */
	mode_owner_times();
	xattrs();
	return utest_end();
}
