/* Extended attributes through <sys/xattr.h> on tmpfs: values of every size up to the limit,
 * the create and replace flags, the name and size refusals, listing and its order, the
 * "trusted." names hidden from the unprivileged, and the path, link and descriptor forms. */
#define _GNU_SOURCE
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <fcntl.h>
#include "../utest.h"

#define F "/tmp/xa.file"

static char value[70000], back[70000];

static void values(void)
{
	close(open(F, O_CREAT | O_WRONLY | O_TRUNC, 0644));
	/* An empty value is an attribute of length 0, not a removal. */
	UTEST_CHECK("values", setxattr(F, "user.empty", "", 0, 0) == 0);
	UTEST_CHECK("values", getxattr(F, "user.empty", back, sizeof(back)) == 0);
	static const size_t sizes[] = { 1, 100, 4095, 4096, 4097, 65536 };
	for (size_t i = 0; i < sizeof(sizes) / sizeof(sizes[0]); i++) {
		for (size_t j = 0; j < sizes[i]; j++)
			value[j] = (char)(j * 13 + i);
		UTEST_CHECK("values", setxattr(F, "user.v", value, sizes[i], 0) == 0);
		/* Size 0 asks the length. */
		UTEST_CHECK("values", getxattr(F, "user.v", NULL, 0) == (ssize_t)sizes[i]);
		UTEST_CHECK("values", getxattr(F, "user.v", back, sizeof(back)) == (ssize_t)sizes[i]);
		UTEST_CHECK("values", !memcmp(back, value, sizes[i]));
	}
	errno = 0;
	UTEST_CHECK("values", getxattr(F, "user.v", back, 100) == -1 && errno == ERANGE);
	errno = 0;
	UTEST_CHECK("values", setxattr(F, "user.big", value, 65537, 0) == -1 && errno == E2BIG);
	errno = 0;
	UTEST_CHECK("values", getxattr(F, "user.big", back, sizeof(back)) == -1 && errno == ENODATA);
	utest_ok("values");
}

static void flags(void)
{
	UTEST_CHECK("flags", setxattr(F, "user.k", "one", 3, XATTR_CREATE) == 0);
	errno = 0;
	UTEST_CHECK("flags", setxattr(F, "user.k", "two", 3, XATTR_CREATE) == -1 && errno == EEXIST);
	UTEST_CHECK("flags", getxattr(F, "user.k", back, sizeof(back)) == 3 && !memcmp(back, "one", 3));
	UTEST_CHECK("flags", setxattr(F, "user.k", "three", 5, XATTR_REPLACE) == 0);
	UTEST_CHECK("flags", getxattr(F, "user.k", back, sizeof(back)) == 5);
	errno = 0;
	UTEST_CHECK("flags", setxattr(F, "user.none", "x", 1, XATTR_REPLACE) == -1 && errno == ENODATA);
	errno = 0;
	UTEST_CHECK("flags", setxattr(F, "user.k", "x", 1, 4) == -1 && errno == EINVAL);
	UTEST_CHECK("flags", removexattr(F, "user.k") == 0);
	errno = 0;
	UTEST_CHECK("flags", removexattr(F, "user.k") == -1 && errno == ENODATA);
	utest_ok("flags");
}

static void names(void)
{
	char name[300];
	errno = 0;
	UTEST_CHECK("names", setxattr(F, "user.", "x", 1, 0) == -1 && errno == EINVAL);
	errno = 0;
	UTEST_CHECK("names", setxattr(F, "foo.bar", "x", 1, 0) == -1 && errno == EOPNOTSUPP);
	errno = 0;
	UTEST_CHECK("names", setxattr(F, "", "x", 1, 0) == -1 && errno == ERANGE);
	/* 255 bytes is the longest name. */
	memcpy(name, "user.", 5);
	memset(name + 5, 'n', 250);
	name[255] = '\0';
	UTEST_CHECK("names", setxattr(F, name, "x", 1, 0) == 0);
	UTEST_CHECK("names", removexattr(F, name) == 0);
	name[255] = 'n';
	name[256] = '\0';
	errno = 0;
	UTEST_CHECK("names", setxattr(F, name, "x", 1, 0) == -1 && errno == ERANGE);
	errno = 0;
	UTEST_CHECK("names", getxattr(F, name, back, 10) == -1 && errno == ERANGE);
	utest_ok("names");
}

/* Names listed as NUL-terminated strings, in the store's order. */
static void listing(void)
{
	char list[1024];
	UTEST_CHECK("listing", removexattr(F, "user.v") == 0 && removexattr(F, "user.empty") == 0);
	UTEST_CHECK("listing", listxattr(F, list, sizeof(list)) == 0);
	UTEST_CHECK("listing", setxattr(F, "user.a", "1", 1, 0) == 0);
	UTEST_CHECK("listing", setxattr(F, "user.b", "2", 1, 0) == 0);
	UTEST_CHECK("listing", setxattr(F, "trusted.t", "3", 1, 0) == 0);
	static const char expect[] = "user.b\0user.a\0trusted.t";
	UTEST_CHECK("listing", listxattr(F, NULL, 0) == sizeof(expect));
	UTEST_CHECK("listing", listxattr(F, list, sizeof(list)) == sizeof(expect));
	UTEST_CHECK("listing", !memcmp(list, expect, sizeof(expect)));
	errno = 0;
	UTEST_CHECK("listing", listxattr(F, list, 5) == -1 && errno == ERANGE);
	utest_ok("listing");
}

/* An unprivileged owner: "trusted." is refused, hidden from the list and reads as absent;
 * "user." needs write permission. */
static int unprivileged(void)
{
	char list[256];
	if (setgid(1000) || setuid(1000))
		return 90;
	if (setxattr(F, "trusted.u", "x", 1, 0) != -1 || errno != EPERM)
		return 1;
	if (getxattr(F, "trusted.t", list, sizeof(list)) != -1 || errno != ENODATA)
		return 2;
	static const char expect[] = "user.b\0user.a";
	if (listxattr(F, list, sizeof(list)) != sizeof(expect) || memcmp(list, expect, sizeof(expect)))
		return 3;
	if (getxattr(F, "user.a", list, sizeof(list)) != 1)
		return 4;
	if (setxattr(F, "user.a", "y", 1, 0) != -1 || errno != EACCES)
		return 5;
	if (setxattr("/tmp/xa.mine", "user.m", "y", 1, 0) != 0)
		return 6;
	return 0;
}

static void privilege(void)
{
	int fd = open("/tmp/xa.mine", O_CREAT | O_WRONLY, 0644);
	UTEST_CHECK("privilege", fd >= 0 && fchown(fd, 1000, 1000) == 0);
	close(fd);
	pid_t pid = fork();
	if (pid == 0)
		_exit(unprivileged());
	int status;
	UTEST_CHECK("privilege", waitpid(pid, &status, 0) == pid);
	if (!WIFEXITED(status) || WEXITSTATUS(status)) {
		utest_fail("privilege", "the unprivileged side failed at step %d", WEXITSTATUS(status));
		return;
	}
	unlink("/tmp/xa.mine");
	utest_ok("privilege");
}

static void forms(void)
{
	char got[16];
	UTEST_CHECK("forms", symlink("xa.file", "/tmp/xa.link") == 0);
	/* "user." names live on files and directories only: a link refuses them itself, and
	 * the following forms reach the file. */
	errno = 0;
	UTEST_CHECK("forms", lsetxattr("/tmp/xa.link", "user.l", "x", 1, 0) == -1 && errno == EPERM);
	errno = 0;
	UTEST_CHECK("forms", lgetxattr("/tmp/xa.link", "user.a", got, sizeof(got)) == -1 &&
				     errno == ENODATA);
	UTEST_CHECK("forms", getxattr("/tmp/xa.link", "user.a", got, sizeof(got)) == 1);
	int fd = open(F, O_RDONLY);
	UTEST_CHECK("forms", fd >= 0);
	UTEST_CHECK("forms", fsetxattr(fd, "user.f", "fd", 2, 0) == 0);
	UTEST_CHECK("forms", fgetxattr(fd, "user.f", got, sizeof(got)) == 2 && !memcmp(got, "fd", 2));
	UTEST_CHECK("forms", flistxattr(fd, NULL, 0) > 0);
	UTEST_CHECK("forms", fremovexattr(fd, "user.f") == 0);
	close(fd);
	errno = 0;
	UTEST_CHECK("forms", fgetxattr(999, "user.f", got, sizeof(got)) == -1 && errno == EBADF);
	/* A FIFO takes no "user." names. */
	UTEST_CHECK("forms", mkfifo("/tmp/xa.fifo", 0600) == 0);
	errno = 0;
	UTEST_CHECK("forms", setxattr("/tmp/xa.fifo", "user.x", "x", 1, 0) == -1 && errno == EPERM);
	UTEST_CHECK("forms", setxattr("/tmp/xa.fifo", "trusted.x", "x", 1, 0) == 0);
	/* A directory does. */
	mkdir("/tmp/xa.dir", 0755);
	UTEST_CHECK("forms", setxattr("/tmp/xa.dir", "user.d", "d", 1, 0) == 0);
	unlink("/tmp/xa.link");
	unlink("/tmp/xa.fifo");
	rmdir("/tmp/xa.dir");
	unlink(F);
	utest_ok("forms");
}

int main(void)
{
	utest_start("xattr");
	values();
	flags();
	names();
	listing();
	privilege();
	forms();
	return utest_end();
}
