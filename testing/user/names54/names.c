/* The name, attribute and vectored-I/O calls from a program: a table of name operations and
 * their errors, rename's flags and whiteout, an unlinked open file, utimensat and the
 * truncate family, access with the real and the effective ids, preadv2 and pwritev2 flags,
 * and the working directory and root of threads and processes. */
#define _GNU_SOURCE
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <fcntl.h>
#include "../utest.h"

/* System call numbers of the raw calls. */
enum { SYS_faccessat2 = 439 };

#define T "/tmp/n54"

static void setup(void)
{
	mkdir(T, 0755);
	mkdir(T "/d", 0755);
	mkdir(T "/d/sub", 0755);
	mkdir(T "/full", 0755);
	close(open(T "/full/x", O_CREAT | O_WRONLY, 0644));
	close(open(T "/file", O_CREAT | O_WRONLY, 0644));
}

enum op { MKDIR, MKNOD, RMDIR, UNLINK, RENAME, LINK, SYMLINK };

struct name_case {
	enum op op;
	const char *a, *b;
	int err; /* 0 for success */
};

static int run(const struct name_case *c)
{
	switch (c->op) {
	case MKDIR:
		return mkdir(c->a, 0755);
	case MKNOD:
		return mknod(c->a, S_IFREG | 0644, 0);
	case RMDIR:
		return rmdir(c->a);
	case UNLINK:
		return unlink(c->a);
	case RENAME:
		return rename(c->a, c->b);
	case LINK:
		return link(c->a, c->b);
	case SYMLINK:
		return symlink(c->a, c->b);
	}
	return -1;
}

static void name_table(void)
{
	static const struct name_case cases[] = {
		{ MKDIR, T "/new/", NULL, 0 },
		{ MKDIR, T "/new", NULL, EEXIST },
		{ MKDIR, T "/none/x", NULL, ENOENT },
		{ MKDIR, T "/file/x", NULL, ENOTDIR },
		{ MKNOD, T "/x/", NULL, ENOENT },
		{ MKNOD, T "/file/", NULL, EEXIST },
		{ MKNOD, T "/node", NULL, 0 },
		{ RMDIR, T "/d/.", NULL, EINVAL },
		{ RMDIR, T "/d/sub/..", NULL, ENOTEMPTY },
		{ RMDIR, "/", NULL, EBUSY },
		{ RMDIR, T "/full", NULL, ENOTEMPTY },
		{ RMDIR, T "/file", NULL, ENOTDIR },
		{ RMDIR, T "/new/", NULL, 0 },
		{ UNLINK, T "/d", NULL, EISDIR },
		{ UNLINK, T "/file/", NULL, ENOTDIR },
		{ UNLINK, T "/node", NULL, 0 },
		{ UNLINK, T "/node", NULL, ENOENT },
		{ RENAME, T "/d", T "/d/sub/in", EINVAL },
		{ RENAME, T "/d/sub", T "/d", ENOTEMPTY },
		{ RENAME, T "/d", T "/file", ENOTDIR },
		{ RENAME, T "/file", T "/d", EISDIR },
		{ RENAME, T "/none", T "/x", ENOENT },
		{ RENAME, T "/file", T "/file", 0 },
		{ LINK, T "/d", T "/dlink", EPERM },
		{ LINK, T "/file", T "/full/x", EEXIST },
		{ LINK, T "/file", T "/hard", 0 },
		{ SYMLINK, "file", T "/hard", EEXIST },
		{ SYMLINK, "", T "/empty", ENOENT },
		{ UNLINK, T "/hard", NULL, 0 },
	};
	struct stat before, after;
	UTEST_CHECK("name_table", stat(T "/d", &before) == 0);
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		const struct name_case *c = &cases[i];
		errno = 0;
		int ret = run(c);
		if (c->err ? (ret != -1 || errno != c->err) : ret != 0) {
			utest_fail("name_table", "case %zu (%d %s %s): %d errno %d, expected errno %d",
				   i, c->op, c->a, c->b ? c->b : "", ret, errno, c->err);
			return;
		}
	}
	/* The refusals left the directory as it was. */
	UTEST_CHECK("name_table", stat(T "/d", &after) == 0);
	UTEST_CHECK("name_table", after.st_nlink == before.st_nlink && after.st_ino == before.st_ino);
	UTEST_CHECK("name_table", access(T "/d/sub", F_OK) == 0 && access(T "/file", F_OK) == 0);
	utest_ok("name_table");
}

static void rename_flags(void)
{
	close(open(T "/a", O_CREAT | O_WRONLY, 0644));
	int fd = open(T "/b", O_CREAT | O_WRONLY, 0644);
	UTEST_CHECK("rename_flags", fd >= 0 && write(fd, "bb", 2) == 2);
	close(fd);
	errno = 0;
	UTEST_CHECK("rename_flags", renameat2(AT_FDCWD, T "/a", AT_FDCWD, T "/b",
					      RENAME_EXCHANGE | RENAME_NOREPLACE) == -1 && errno == EINVAL);
	errno = 0;
	UTEST_CHECK("rename_flags", renameat2(AT_FDCWD, T "/a", AT_FDCWD, T "/b", RENAME_NOREPLACE) == -1 &&
					    errno == EEXIST);
	errno = 0;
	UTEST_CHECK("rename_flags", renameat2(AT_FDCWD, T "/a", AT_FDCWD, T "/c", RENAME_EXCHANGE) == -1 &&
					    errno == ENOENT);
	/* Exchange swaps the two names: a now holds b's bytes. */
	struct stat st;
	UTEST_CHECK("rename_flags", renameat2(AT_FDCWD, T "/a", AT_FDCWD, T "/b", RENAME_EXCHANGE) == 0);
	UTEST_CHECK("rename_flags", stat(T "/a", &st) == 0 && st.st_size == 2);
	UTEST_CHECK("rename_flags", stat(T "/b", &st) == 0 && st.st_size == 0);
	/* A file and a directory exchange too. */
	UTEST_CHECK("rename_flags", renameat2(AT_FDCWD, T "/a", AT_FDCWD, T "/full", RENAME_EXCHANGE) == 0);
	UTEST_CHECK("rename_flags", stat(T "/a/x", &st) == 0 && stat(T "/full", &st) == 0 &&
					    S_ISREG(st.st_mode));
	UTEST_CHECK("rename_flags", renameat2(AT_FDCWD, T "/a", AT_FDCWD, T "/full", RENAME_EXCHANGE) == 0);
	/* Whiteout leaves a 0:0 character device behind. */
	UTEST_CHECK("rename_flags", renameat2(AT_FDCWD, T "/b", AT_FDCWD, T "/w", RENAME_WHITEOUT) == 0);
	UTEST_CHECK("rename_flags", lstat(T "/b", &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == 0);
	UTEST_CHECK("rename_flags", stat(T "/w", &st) == 0 && S_ISREG(st.st_mode));
	UTEST_CHECK("rename_flags", unlink(T "/b") == 0 && unlink(T "/w") == 0 && unlink(T "/a") == 0);
	errno = 0;
	UTEST_CHECK("rename_flags", renameat2(AT_FDCWD, T "/file", AT_FDCWD, T "/z", 8) == -1 &&
					    errno == EINVAL);
	utest_ok("rename_flags");
}

/* Two mounts of one tmpfs: a rename between them is refused; within one it works. */
static void cross_mount(void)
{
	mkdir(T "/m", 0755);
	mkdir(T "/bind", 0755);
	UTEST_CHECK("cross_mount", mount("none", T "/m", "tmpfs", 0, NULL) == 0);
	UTEST_CHECK("cross_mount", mount(T "/m", T "/bind", NULL, MS_BIND, NULL) == 0);
	close(open(T "/m/f", O_CREAT | O_WRONLY, 0644));
	errno = 0;
	UTEST_CHECK("cross_mount", rename(T "/m/f", T "/bind/g") == -1 && errno == EXDEV);
	errno = 0;
	UTEST_CHECK("cross_mount", link(T "/m/f", T "/bind/g") == -1 && errno == EXDEV);
	UTEST_CHECK("cross_mount", rename(T "/bind/f", T "/bind/g") == 0);
	UTEST_CHECK("cross_mount", access(T "/m/g", F_OK) == 0);
	errno = 0;
	UTEST_CHECK("cross_mount", rmdir(T "/m") == -1 && errno == EBUSY);
	/* busybox mv copies across filesystems where rename cannot. */
	UTEST_CHECK("cross_mount", system("mv " T "/m/g " T "/moved") == 0);
	UTEST_CHECK("cross_mount", access(T "/moved", F_OK) == 0 && access(T "/m/g", F_OK) != 0);
	unlink(T "/moved");
	UTEST_CHECK("cross_mount", umount(T "/bind") == 0 && umount(T "/m") == 0);
	rmdir(T "/m");
	rmdir(T "/bind");
	utest_ok("cross_mount");
}

static void unlinked_open(void)
{
	char buf[8];
	int fd = open(T "/gone", O_CREAT | O_RDWR, 0644);
	UTEST_CHECK("unlinked_open", fd >= 0 && write(fd, "kept", 4) == 4);
	UTEST_CHECK("unlinked_open", unlink(T "/gone") == 0);
	struct stat st;
	UTEST_CHECK("unlinked_open", fstat(fd, &st) == 0 && st.st_nlink == 0);
	UTEST_CHECK("unlinked_open", pread(fd, buf, sizeof(buf), 0) == 4 && !memcmp(buf, "kept", 4));
	UTEST_CHECK("unlinked_open", write(fd, "more", 4) == 4);
	char link[64], path[64];
	snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
	mkdir("/proc", 0555);
	mount("proc", "/proc", "proc", 0, NULL);
	ssize_t n = readlink(path, link, sizeof(link) - 1);
	UTEST_CHECK("unlinked_open", n > 0);
	link[n] = '\0';
	UTEST_CHECK("unlinked_open", !strcmp(link, T "/gone (deleted)"));
	close(fd);
	utest_ok("unlinked_open");
}

static void times(void)
{
	struct timespec ts[2] = { { 0, UTIME_OMIT }, { 0, UTIME_OMIT } };
	struct stat st;
	UTEST_CHECK("times", utimensat(AT_FDCWD, T "/missing", ts, 0) == 0);
	ts[0] = (struct timespec){ 1000000, 5 };
	ts[1] = (struct timespec){ 2000000, 999999999 };
	UTEST_CHECK("times", utimensat(AT_FDCWD, T "/file", ts, 0) == 0);
	UTEST_CHECK("times", stat(T "/file", &st) == 0);
	UTEST_CHECK("times", st.st_atim.tv_sec == 1000000 && st.st_atim.tv_nsec == 5);
	UTEST_CHECK("times", st.st_mtim.tv_sec == 2000000 && st.st_mtim.tv_nsec == 999999999);
	ts[0].tv_nsec = 1000000000;
	errno = 0;
	UTEST_CHECK("times", utimensat(AT_FDCWD, T "/file", ts, 0) == -1 && errno == EINVAL);
	/* A symlink's own times with AT_SYMLINK_NOFOLLOW. */
	UTEST_CHECK("times", symlink("file", T "/tl") == 0);
	ts[0] = (struct timespec){ 7, 0 };
	ts[1] = (struct timespec){ 8, 0 };
	UTEST_CHECK("times", utimensat(AT_FDCWD, T "/tl", ts, AT_SYMLINK_NOFOLLOW) == 0);
	UTEST_CHECK("times", lstat(T "/tl", &st) == 0 && st.st_mtim.tv_sec == 8);
	UTEST_CHECK("times", stat(T "/tl", &st) == 0 && st.st_mtim.tv_sec == 2000000);
	unlink(T "/tl");
	/* chown(-1, -1) changes only the change time. */
	struct stat before;
	UTEST_CHECK("times", stat(T "/file", &before) == 0);
	usleep(20000);
	UTEST_CHECK("times", chown(T "/file", -1, -1) == 0);
	UTEST_CHECK("times", stat(T "/file", &st) == 0);
	UTEST_CHECK("times", st.st_mtim.tv_sec == before.st_mtim.tv_sec && st.st_uid == before.st_uid);
	UTEST_CHECK("times", st.st_ctim.tv_sec > before.st_ctim.tv_sec ||
				     (st.st_ctim.tv_sec == before.st_ctim.tv_sec &&
				      st.st_ctim.tv_nsec > before.st_ctim.tv_nsec));
	/* busybox touch sets a given date. */
	UTEST_CHECK("times", system("touch -d '2001-02-03 04:05:06' " T "/file") == 0);
	UTEST_CHECK("times", stat(T "/file", &st) == 0 && st.st_mtim.tv_sec == 981173106);
	utest_ok("times");
}

/* A non-owner with write permission may set both times to now, not an explicit time. */
static int times_as_other(void)
{
	struct timespec now[2] = { { 0, UTIME_NOW }, { 0, UTIME_NOW } };
	struct timespec set[2] = { { 0, UTIME_NOW }, { 5, 0 } };
	if (setgid(1000) || setuid(1000))
		return 90;
	if (utimensat(AT_FDCWD, T "/shared", now, 0))
		return 1;
	if (utimensat(AT_FDCWD, T "/shared", set, 0) != -1 || errno != EPERM)
		return 2;
	if (chmod(T "/shared", 0600) != -1 || errno != EPERM)
		return 3;
	/* access is decided by the real ids, faccessat2 with AT_EACCESS by the effective. */
	return 0;
}

static int run_child(int (*fn)(void))
{
	pid_t pid = fork();
	int status;
	if (pid == 0)
		_exit(fn());
	if (pid < 0 || waitpid(pid, &status, 0) != pid)
		return -1;
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

static int real_and_effective(void)
{
	/* Real uid 1000, effective root. */
	if (setresuid(1000, 0, 0))
		return 90;
	if (access(T "/private", R_OK) != -1 || errno != EACCES)
		return 1;
	if (syscall(SYS_faccessat2, AT_FDCWD, T "/private", R_OK, AT_EACCESS))
		return 2;
	if (syscall(SYS_faccessat2, AT_FDCWD, T "/private", R_OK, 0x1) != -1 || errno != EINVAL)
		return 3;
	return 0;
}

static void permissions(void)
{
	int fd = open(T "/shared", O_CREAT | O_WRONLY, 0666);
	UTEST_CHECK("permissions", fd >= 0 && fchmod(fd, 0666) == 0);
	close(fd);
	int ret = run_child(times_as_other);
	if (ret) {
		utest_fail("permissions", "the non-owner's side failed at step %d", ret);
		return;
	}
	close(open(T "/private", O_CREAT | O_WRONLY, 0600));
	ret = run_child(real_and_effective);
	if (ret) {
		utest_fail("permissions", "the access side failed at step %d", ret);
		return;
	}
	errno = 0;
	UTEST_CHECK("permissions", access(T "/file", 8) == -1 && errno == EINVAL);
	/* chmod of a symlink itself is refused. */
	UTEST_CHECK("permissions", symlink("file", T "/pl") == 0);
	errno = 0;
	UTEST_CHECK("permissions", fchmodat(AT_FDCWD, T "/pl", 0600, AT_SYMLINK_NOFOLLOW) == -1 &&
					   errno == EOPNOTSUPP);
	unlink(T "/pl");
	unlink(T "/shared");
	unlink(T "/private");
	utest_ok("permissions");
}

static volatile sig_atomic_t xfsz;
static void on_xfsz(int sig)
{
	(void)sig;
	xfsz++;
}

static void truncation(void)
{
	struct stat st;
	char buf[8192];
	int fd = open(T "/file", O_RDWR | O_TRUNC);
	UTEST_CHECK("truncate", fd >= 0 && write(fd, "0123456789", 10) == 10);
	UTEST_CHECK("truncate", ftruncate(fd, 5000) == 0 && fstat(fd, &st) == 0 && st.st_size == 5000);
	/* The grown part reads as zeros, and a shrink drops what was past the new end. */
	UTEST_CHECK("truncate", pread(fd, buf, sizeof(buf), 0) == 5000 && buf[4999] == 0 && buf[9] == '9');
	UTEST_CHECK("truncate", truncate(T "/file", 3) == 0);
	UTEST_CHECK("truncate", ftruncate(fd, 10) == 0);
	UTEST_CHECK("truncate", pread(fd, buf, sizeof(buf), 0) == 10 && !memcmp(buf, "012\0\0\0\0\0\0\0", 10));
	errno = 0;
	UTEST_CHECK("truncate", truncate(T "/d", 0) == -1 && errno == EISDIR);
	errno = 0;
	UTEST_CHECK("truncate", ftruncate(fd, -1) == -1 && errno == EINVAL);
	int ro = open(T "/file", O_RDONLY);
	errno = 0;
	UTEST_CHECK("truncate", ftruncate(ro, 0) == -1 && errno == EINVAL);
	close(ro);
	/* Past RLIMIT_FSIZE: SIGXFSZ and EFBIG. */
	signal(SIGXFSZ, on_xfsz);
	struct rlimit old, lim = { 4096, 4096 };
	getrlimit(RLIMIT_FSIZE, &old);
	UTEST_CHECK("truncate", setrlimit(RLIMIT_FSIZE, &lim) == 0);
	errno = 0;
	int r1 = ftruncate(fd, 8192), e1 = errno;
	errno = 0;
	ssize_t w = pwrite(fd, "x", 1, 4096);
	int e2 = errno;
	ssize_t part = pwrite(fd, buf, 100, 4090);
	setrlimit(RLIMIT_FSIZE, &old);
	signal(SIGXFSZ, SIG_DFL);
	UTEST_CHECK("truncate", r1 == -1 && e1 == EFBIG);
	UTEST_CHECK("truncate", w == -1 && e2 == EFBIG);
	UTEST_CHECK("truncate", part == 6);
	UTEST_CHECK("truncate", xfsz == 2);
	/* fallocate: the mode bits refused and a pipe. */
	UTEST_CHECK("truncate", fallocate(fd, 0, 0, 20000) == 0 && fstat(fd, &st) == 0 &&
					st.st_size == 20000);
	errno = 0;
	UTEST_CHECK("truncate", fallocate(fd, 4, 0, 10) == -1 && errno == EOPNOTSUPP);
	int p[2];
	UTEST_CHECK("truncate", pipe(p) == 0);
	errno = 0;
	UTEST_CHECK("truncate", fallocate(p[1], 0, 0, 10) == -1 && errno == ESPIPE);
	close(p[0]);
	close(p[1]);
	close(fd);
	/* busybox truncate. */
	UTEST_CHECK("truncate", system("truncate -s 123 " T "/file") == 0);
	UTEST_CHECK("truncate", stat(T "/file", &st) == 0 && st.st_size == 123);
	utest_ok("truncate");
}

/* ramfs changes size through the default attribute path: a shrink drops the cached bytes
 * past the new end, in a shared mapping too, and a grow reads back zeros. */
static void ramfs_size(void)
{
	static char buf[3 * 4096];
	mkdir(T "/ram", 0755);
	UTEST_CHECK("ramfs_size", mount("none", T "/ram", "ramfs", 0, NULL) == 0);
	int fd = open(T "/ram/f", O_CREAT | O_RDWR, 0644);
	UTEST_CHECK("ramfs_size", fd >= 0);
	memset(buf, 'r', sizeof(buf));
	UTEST_CHECK("ramfs_size", write(fd, buf, sizeof(buf)) == (ssize_t)sizeof(buf));
	char *map = mmap(NULL, sizeof(buf), PROT_READ, MAP_SHARED, fd, 0);
	UTEST_CHECK("ramfs_size", map != MAP_FAILED && map[100] == 'r');
	UTEST_CHECK("ramfs_size", ftruncate(fd, 100) == 0);
	UTEST_CHECK("ramfs_size", ftruncate(fd, sizeof(buf)) == 0);
	memset(buf, 1, sizeof(buf));
	UTEST_CHECK("ramfs_size", pread(fd, buf, sizeof(buf), 0) == (ssize_t)sizeof(buf));
	UTEST_CHECK("ramfs_size", buf[99] == 'r' && buf[100] == 0 && buf[4096] == 0 && buf[8191] == 0);
	UTEST_CHECK("ramfs_size", map[99] == 'r' && map[100] == 0 && map[4096] == 0);
	munmap(map, sizeof(buf));
	struct stat st;
	UTEST_CHECK("ramfs_size", fstat(fd, &st) == 0 && st.st_size == (off_t)sizeof(buf));
	/* ramfs keeps no extended attributes. */
	errno = 0;
	UTEST_CHECK("ramfs_size", fsetxattr(fd, "user.x", "x", 1, 0) == -1 && errno == EOPNOTSUPP);
	close(fd);
	UTEST_CHECK("ramfs_size", umount(T "/ram") == 0);
	rmdir(T "/ram");
	utest_ok("ramfs_size");
}

static void vectors(void)
{
	int fd = open(T "/vec", O_CREAT | O_RDWR | O_TRUNC, 0644);
	UTEST_CHECK("vectors", fd >= 0);
	char a[3] = "abc", b[4] = "defg", x[8] = { 0 };
	struct iovec iov[2] = { { a, 3 }, { b, 4 } };
	UTEST_CHECK("vectors", writev(fd, iov, 2) == 7 && lseek(fd, 0, SEEK_CUR) == 7);
	/* Position -1 is the file position, which advances; -2 is refused. */
	UTEST_CHECK("vectors", lseek(fd, 1, SEEK_SET) == 1);
	struct iovec in[1] = { { x, 3 } };
	UTEST_CHECK("vectors", preadv2(fd, in, 1, -1, 0) == 3 && !memcmp(x, "bcd", 3));
	UTEST_CHECK("vectors", lseek(fd, 0, SEEK_CUR) == 4);
	errno = 0;
	UTEST_CHECK("vectors", preadv2(fd, in, 1, -2, 0) == -1 && errno == EINVAL);
	UTEST_CHECK("vectors", preadv(fd, in, 1, 4) == 3 && !memcmp(x, "efg", 3));
	UTEST_CHECK("vectors", lseek(fd, 0, SEEK_CUR) == 4);
	errno = 0;
	UTEST_CHECK("vectors", pwritev2(fd, iov, 1, 0, RWF_APPEND | 0x20) == -1 && errno == EINVAL);
	errno = 0;
	UTEST_CHECK("vectors", pwritev2(fd, iov, 1, 0, 0x80) == -1 && errno == EOPNOTSUPP);
	/* RWF_APPEND writes at the end whatever the position. */
	UTEST_CHECK("vectors", pwritev2(fd, iov, 1, 0, RWF_APPEND) == 3);
	UTEST_CHECK("vectors", pread(fd, x, 8, 0) == 8 && !memcmp(x, "abcdefgabc", 8));
	static struct iovec many[1025];
	for (int i = 0; i < 1025; i++)
		many[i] = (struct iovec){ x, 1 };
	errno = 0;
	UTEST_CHECK("vectors", readv(fd, many, 1025) == -1 && errno == EINVAL);
	UTEST_CHECK("vectors", lseek(fd, 0, SEEK_SET) == 0 && readv(fd, many, 1024) == 10);
	close(fd);
	unlink(T "/vec");
	utest_ok("vectors");
}

static char thread_cwd[64];
static void *in_thread(void *arg)
{
	(void)arg;
	if (unshare(CLONE_FS) || chdir(T "/d") || !getcwd(thread_cwd, sizeof(thread_cwd)))
		thread_cwd[0] = '\0';
	return NULL;
}

static void *shared_thread(void *arg)
{
	(void)arg;
	if (chdir(T "/full"))
		thread_cwd[0] = '\0';
	return NULL;
}

static void roots(void)
{
	char cwd[64];
	UTEST_CHECK("roots", chdir(T) == 0);
	pthread_t th;
	/* An unsharing thread's chdir stays its own. */
	UTEST_CHECK("roots", pthread_create(&th, NULL, in_thread, NULL) == 0 && pthread_join(th, NULL) == 0);
	UTEST_CHECK("roots", !strcmp(thread_cwd, T "/d"));
	UTEST_CHECK("roots", getcwd(cwd, sizeof(cwd)) && !strcmp(cwd, T));
	/* Without unsharing, threads share one working directory. */
	UTEST_CHECK("roots", pthread_create(&th, NULL, shared_thread, NULL) == 0 && pthread_join(th, NULL) == 0);
	UTEST_CHECK("roots", getcwd(cwd, sizeof(cwd)) && !strcmp(cwd, T "/full"));
	UTEST_CHECK("roots", chdir("/") == 0);
	/* A chrooted child sees the new root as "/" and cannot climb out of it. */
	pid_t pid = fork();
	if (pid == 0) {
		struct stat st;
		if (chroot(T) || chdir("/"))
			_exit(1);
		if (stat("/d/sub", &st) || stat("/../../tmp/n54/d", &st) == 0)
			_exit(2);
		if (!getcwd(cwd, sizeof(cwd)) || strcmp(cwd, "/"))
			_exit(3);
		_exit(0);
	}
	int status;
	UTEST_CHECK("roots", waitpid(pid, &status, 0) == pid && status == 0);
	errno = 0;
	UTEST_CHECK("roots", chdir(T "/file") == -1 && errno == ENOTDIR);
	/* The umask applies to new files. */
	mode_t old = umask(0077);
	UTEST_CHECK("roots", umask(old) == 0077);
	utest_ok("roots");
}

/* vhangup hangs up the caller's controlling terminal: reads then end, writes fail. It needs
 * CAP_SYS_TTY_CONFIG. */
static int hang_up_own(void)
{
	char c;
	if (setsid() < 0)
		return 1;
	/* A new session has no terminal: nothing to hang up. */
	if (vhangup())
		return 8;
	/* The session leader's first terminal open makes it the controlling terminal. */
	int fd = open("/dev/ttyLB0", O_RDWR | O_NONBLOCK);
	if (fd < 0)
		return 2;
	if (read(fd, &c, 1) != -1 || errno != EAGAIN)
		return 9;
	signal(SIGHUP, SIG_IGN);
	pid_t child = fork();
	if (child == 0) {
		if (setuid(1000))
			_exit(1);
		_exit(vhangup() == -1 && errno == EPERM ? 0 : 1);
	}
	int status;
	if (waitpid(child, &status, 0) != child || status != 0)
		return 3;
	if (write(fd, "", 0) != 0)
		return 4;
	if (vhangup())
		return 5;
	if (read(fd, &c, 1) != 0)
		return 6;
	if (write(fd, "x", 1) != -1 || errno != EIO)
		return 7;
	return 0;
}

static void hangup(void)
{
	int ret = run_child(hang_up_own);
	if (ret) {
		utest_fail("vhangup", "failed at step %d", ret);
		return;
	}
	utest_ok("vhangup");
}

int main(void)
{
	utest_start("names");
	setup();
	name_table();
	rename_flags();
	cross_mount();
	unlinked_open();
	times();
	permissions();
	truncation();
	ramfs_size();
	vectors();
	roots();
	hangup();
	system("rm -r " T);
	return utest_end();
}
