/* The descriptor, open and read/write calls as programs make them: lowest-free numbers and
 * table growth across fork, the dup family, close_range and the descriptor limits; the
 * openat2 record and flag rules, exclusive creation, trailing slashes and read-only mounts;
 * appending, positioned and seeking reads and writes. Every refusal leaves the descriptor
 * table as it was. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include "../utest.h"

#define DIR "/vfs4x_calls"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC 4
#endif
#define RESOLVE_CACHED_ONLY 0x20

struct how {
	uint64_t flags, mode, resolve;
};

static long openat2_raw(const char *path, const void *how, size_t size)
{
	return syscall(SYS_openat2, AT_FDCWD, path, how, size);
}

/* The lowest descriptor number not in use, found without disturbing the table. */
static int lowest_free(void)
{
	int fd = dup(0);
	if (fd >= 0)
		close(fd);
	return fd;
}

/* ---- Descriptor tables ---- */

static int child_sees_1000(void) { return fcntl(1000, F_GETFD) >= 0 ? 0 : 1; }

static void descriptor_numbers(void)
{
	const char *tc = "descriptor_numbers";
	int base = lowest_free();
	int a = open("/", O_RDONLY), b = open("/", O_RDONLY), c = open("/", O_RDONLY);
	UTEST_CHECK(tc, a == base && b == base + 1 && c == base + 2);
	close(b);
	UTEST_CHECK(tc, lowest_free() == base + 1);
	/* Past 64 and past 1024 slots' worth of bits: the table grows, a fork copies it. */
	UTEST_CHECK(tc, dup2(a, 100) == 100 && dup2(a, 1000) == 1000);
	pid_t pid = fork();
	if (pid == 0)
		_exit(child_sees_1000());
	int status;
	UTEST_CHECK(tc, pid > 0 && waitpid(pid, &status, 0) == pid);
	UTEST_CHECK(tc, WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(100);
	close(1000);
	close(a);
	close(c);
	UTEST_CHECK(tc, lowest_free() == base);
	utest_ok(tc);
}

static void dup_family(void)
{
	const char *tc = "dup_family";
	struct rlimit rl;
	UTEST_CHECK(tc, getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur > 10);
	int fd = open("/", O_RDONLY);
	int base = lowest_free();
	static const struct {
		const char *what;
		int call; /* 0 dup2, 1 dup3, 2 F_DUPFD, 3 F_DUPFD_CLOEXEC */
		long newfd, flags;
		int ret, err;
	} rows[] = {
		{ "dup2 onto itself", 0, -1, 0, -1, 0 },
		{ "dup3 onto itself", 1, -1, 0, -1, EINVAL },
		{ "dup3 with a bad flag", 1, -2, 1, -1, EINVAL },
		{ "dup2 at the limit", 0, -3, 0, -1, EBADF },
		{ "dup2 onto a negative number", 0, -4, 0, -1, EBADF },
		{ "F_DUPFD at the limit", 2, -3, 0, -1, EINVAL },
		{ "F_DUPFD below it", 3, -5, 0, -1, 0 },
	};
	for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		long newfd = rows[i].newfd == -1 ? fd
			     : rows[i].newfd == -2 ? fd + 5
			     : rows[i].newfd == -3 ? (long)rl.rlim_cur
			     : rows[i].newfd == -4 ? -1
						   : (long)rl.rlim_cur - 1;
		errno = 0;
		long ret;
		switch (rows[i].call) {
		case 0: ret = dup2(fd, (int)newfd); break;
		case 1: ret = dup3(fd, (int)newfd, (int)rows[i].flags); break;
		case 2: ret = fcntl(fd, F_DUPFD, newfd); break;
		default: ret = fcntl(fd, F_DUPFD_CLOEXEC, newfd); break;
		}
		int want = rows[i].newfd == -1 && !rows[i].err ? fd
			   : rows[i].newfd == -5		 ? (int)newfd
							 : -1;
		if (ret != want || (want < 0 && errno != rows[i].err)) {
			utest_fail(tc, "%s: %ld (errno %d)", rows[i].what, ret, errno);
			close(fd);
			return;
		}
		if (rows[i].newfd == -5) {
			UTEST_CHECK(tc, fcntl((int)ret, F_GETFD) == FD_CLOEXEC);
			close((int)ret);
		}
	}
	UTEST_CHECK(tc, lowest_free() == base);
	close(fd);
	utest_ok(tc);
}

static int exhaust_at_limit(void)
{
	struct rlimit rl = { 16, 16 };
	if (setrlimit(RLIMIT_NOFILE, &rl))
		return 1;
	int last = -1;
	for (int i = 0; i < 32; i++) {
		int fd = open("/", O_RDONLY);
		if (fd < 0)
			return errno == EMFILE && last == 15 ? 0 : 2;
		last = fd;
	}
	return 3;
}

static void nofile_limit(void)
{
	const char *tc = "nofile_limit";
	pid_t pid = fork();
	if (pid == 0)
		_exit(exhaust_at_limit());
	int status;
	UTEST_CHECK(tc, pid > 0 && waitpid(pid, &status, 0) == pid);
	if (!WIFEXITED(status) || WEXITSTATUS(status)) {
		utest_fail(tc, "status %#x", status);
		return;
	}
	utest_ok(tc);
}

static int close_range_rows(void)
{
	int fds[6];
	for (int i = 0; i < 6; i++)
		if ((fds[i] = open("/", O_RDONLY)) < 0)
			return 1;
	errno = 0;
	if (syscall(SYS_close_range, 5, 4, 0) != -1 || errno != EINVAL)
		return 2;
	/* Marks every descriptor and closes none. */
	if (syscall(SYS_close_range, 0, ~0U, CLOSE_RANGE_CLOEXEC))
		return 3;
	for (int i = 0; i < 6; i++)
		if (fcntl(fds[i], F_GETFD) != FD_CLOEXEC)
			return 4;
	if (fcntl(0, F_GETFD) != FD_CLOEXEC)
		return 5;
	/* Closes everything from 3 on. */
	if (syscall(SYS_close_range, 3, ~0U, 0))
		return 6;
	for (int i = 0; i < 6; i++)
		if (fds[i] >= 3 && fcntl(fds[i], F_GETFD) != -1)
			return 7;
	if (lowest_free() != 3)
		return 8;
	return 0;
}

static void close_range_calls(void)
{
	const char *tc = "close_range_calls";
	/* In a child: the whole table is rearranged. */
	pid_t pid = fork();
	if (pid == 0)
		_exit(close_range_rows());
	int status;
	UTEST_CHECK(tc, pid > 0 && waitpid(pid, &status, 0) == pid);
	if (!WIFEXITED(status) || WEXITSTATUS(status)) {
		utest_fail(tc, "status %#x", status);
		return;
	}
	utest_ok(tc);
}

static void path_only_descriptors(void)
{
	const char *tc = "path_only_descriptors";
	char c;
	struct stat st;
	int fd = open(DIR "/file", O_PATH);
	UTEST_CHECK(tc, fd >= 0);
	/* No operation on the file itself, but the descriptor names it. */
	errno = 0;
	UTEST_CHECK(tc, read(fd, &c, 1) == -1 && errno == EBADF);
	UTEST_CHECK(tc, fstat(fd, &st) == 0 && S_ISREG(st.st_mode));
	UTEST_CHECK(tc, dup(fd) >= 0);
	close(fd);
	close(fd + 1);
	utest_ok(tc);
}

/* ---- Opening ---- */

static void openat2_record(void)
{
	const char *tc = "openat2_record";
	static unsigned char buf[8192];
	struct how *h = (struct how *)buf;
	int base = lowest_free();
	memset(buf, 0, sizeof(buf));
	h->flags = O_RDONLY;
	static const struct {
		size_t size;
		int tail_byte; /* offset of a non-zero byte past the record, or -1 */
		int err;       /* 0: opens */
	} rows[] = {
		{ 23, -1, EINVAL }, { 24, -1, 0 },     { 32, -1, 0 },
		{ 32, 24, E2BIG },  { 4096, -1, 0 },   { 4097, -1, E2BIG },
	};
	for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		if (rows[i].tail_byte >= 0)
			buf[rows[i].tail_byte] = 1;
		errno = 0;
		long fd = openat2_raw(DIR "/file", buf, rows[i].size);
		if (rows[i].tail_byte >= 0)
			buf[rows[i].tail_byte] = 0;
		if (rows[i].err ? fd != -1 || errno != rows[i].err : fd < 0) {
			utest_fail(tc, "size %zu: %ld (errno %d)", rows[i].size, fd, errno);
			return;
		}
		if (fd >= 0)
			close((int)fd);
	}
	UTEST_CHECK(tc, lowest_free() == base);
	utest_ok(tc);
}

static void open_flag_rules(void)
{
	const char *tc = "open_flag_rules";
	static const struct {
		const char *what, *path;
		int two; /* 1: openat2 with the fields below, 0: open(path, flags, mode) */
		uint64_t flags, mode, resolve;
		int err;
	} rows[] = {
		{ "mode with the type bit", DIR "/m1", 1, O_CREAT | O_WRONLY, 0x1000, 0, EINVAL },
		{ "mode without O_CREAT", DIR "/file", 1, O_RDONLY, 0644, 0, EINVAL },
		{ "O_DIRECTORY with O_CREAT", DIR "/m2", 0, O_DIRECTORY | O_CREAT, 0644, 0, EINVAL },
		{ "O_TMPFILE read-only", DIR, 0, O_TMPFILE | O_RDONLY, 0600, 0, EINVAL },
		{ "cached-only creation", DIR "/m3", 1, O_CREAT | O_WRONLY, 0644, RESOLVE_CACHED_ONLY,
		  EAGAIN },
		{ "an unknown resolve bit", DIR "/file", 1, O_RDONLY, 0, 0x40, EINVAL },
		{ "exclusive on an existing name", DIR "/file", 0, O_CREAT | O_EXCL | O_WRONLY, 0644, 0,
		  EEXIST },
		{ "exclusive on a dangling link", DIR "/dangling", 0, O_CREAT | O_EXCL | O_WRONLY, 0644,
		  0, EEXIST },
		{ "creation with a trailing slash", DIR "/m4/", 0, O_CREAT | O_WRONLY, 0644, 0, EISDIR },
		{ "writing on a read-only mount", DIR "/ro/file", 0, O_WRONLY, 0, 0, EROFS },
		{ "creating on a read-only mount", DIR "/ro/new", 0, O_CREAT | O_WRONLY, 0644, 0, EROFS },
	};
	int base = lowest_free();
	for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		struct how h = { rows[i].flags, rows[i].mode, rows[i].resolve };
		errno = 0;
		long fd = rows[i].two ? openat2_raw(rows[i].path, &h, sizeof(h))
				      : open(rows[i].path, (int)rows[i].flags, (mode_t)rows[i].mode);
		if (fd != -1 || errno != rows[i].err) {
			utest_fail(tc, "%s: %ld (errno %d, expected %d)", rows[i].what, fd, errno,
				   rows[i].err);
			if (fd >= 0)
				close((int)fd);
			return;
		}
	}
	/* Nothing was made by a refusal, and no descriptor was left reserved. */
	struct stat st;
	UTEST_CHECK(tc, stat(DIR "/m1", &st) == -1 && stat(DIR "/m3", &st) == -1);
	UTEST_CHECK(tc, lstat(DIR "/dangling", &st) == 0 && S_ISLNK(st.st_mode));
	UTEST_CHECK(tc, stat(DIR "/nowhere", &st) == -1);
	UTEST_CHECK(tc, lowest_free() == base);
	/* On a read-only mount an existing file still opens for reading. */
	int fd = open(DIR "/ro/file", O_RDONLY);
	UTEST_CHECK(tc, fd >= 0);
	close(fd);
	utest_ok(tc);
}

static void open_flags_kept(void)
{
	const char *tc = "open_flags_kept";
	int fd = open(DIR "/kept", O_CREAT | O_EXCL | O_TRUNC | O_RDWR | O_SYNC, 0644);
	UTEST_CHECK(tc, fd >= 0);
	int fl = fcntl(fd, F_GETFL);
	UTEST_CHECK(tc, fl >= 0 && (fl & O_DSYNC) && (fl & O_SYNC) == O_SYNC);
	UTEST_CHECK(tc, !(fl & (O_CREAT | O_EXCL | O_TRUNC)) && (fl & O_ACCMODE) == O_RDWR);
	close(fd);
	errno = 0;
	UTEST_CHECK(tc, close(fd) == -1 && errno == EBADF);
	UTEST_CHECK(tc, unlink(DIR "/kept") == 0);
	utest_ok(tc);
}

/* ---- Reading, writing and seeking ---- */

static void read_write_seek(void)
{
	const char *tc = "read_write_seek";
	char buf[64];
	int pfd[2];
	int fd = open(DIR "/rw", O_CREAT | O_TRUNC | O_RDWR, 0644);
	UTEST_CHECK(tc, fd >= 0 && write(fd, "0123456789", 10) == 10);
	/* Appending ignores the position. */
	int app = open(DIR "/rw", O_WRONLY | O_APPEND);
	UTEST_CHECK(tc, app >= 0 && lseek(app, 2, SEEK_SET) == 2 && write(app, "ab", 2) == 2);
	UTEST_CHECK(tc, lseek(app, 0, SEEK_CUR) == 12);
	UTEST_CHECK(tc, pread(fd, buf, 2, 10) == 2 && memcmp(buf, "ab", 2) == 0);
	/* Positioned calls leave the position alone. */
	UTEST_CHECK(tc, lseek(fd, 3, SEEK_SET) == 3 && pread(fd, buf, 4, 0) == 4);
	UTEST_CHECK(tc, lseek(fd, 0, SEEK_CUR) == 3);
	UTEST_CHECK(tc, read(fd, buf, 2) == 2 && memcmp(buf, "34", 2) == 0);
	UTEST_CHECK(tc, read(fd, buf, 0) == 0 && lseek(fd, 0, SEEK_CUR) == 5);
	UTEST_CHECK(tc, pipe(pfd) == 0);
	static const struct {
		const char *what;
		int which; /* 0 the file, 1 the pipe, 2 no descriptor, 3 the append-only one */
		int call;  /* 0 pread, 1 lseek, 2 read, 3 pwrite */
		long pos;
		int whence;
		long ret;
		int err;
	} rows[] = {
		{ "pread at a negative position", 0, 0, -1, 0, -1, EINVAL },
		{ "pread at a negative position, no descriptor", 2, 0, -1, 0, -1, EINVAL },
		{ "pread on a pipe", 1, 0, 0, 0, -1, ESPIPE },
		{ "lseek on a pipe", 1, 1, 0, SEEK_CUR, -1, ESPIPE },
		{ "whence 5", 0, 1, 0, 5, -1, EINVAL },
		{ "a negative result", 0, 1, -20, SEEK_CUR, -1, EINVAL },
		{ "SEEK_DATA at the end", 0, 1, 12, SEEK_DATA, -1, ENXIO },
		{ "SEEK_DATA inside", 0, 1, 4, SEEK_DATA, 4, 0 },
		{ "SEEK_HOLE inside", 0, 1, 4, SEEK_HOLE, 12, 0 },
		{ "SEEK_END", 0, 1, -2, SEEK_END, 10, 0 },
		{ "reading a write-only descriptor", 3, 2, 0, 0, -1, EBADF },
		{ "pwrite on a pipe", 1, 3, 0, 0, -1, ESPIPE },
	};
	for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		int d = rows[i].which == 0 ? fd : rows[i].which == 1 ? pfd[0] : rows[i].which == 2 ? -1 : app;
		if (rows[i].which == 1 && rows[i].call == 3)
			d = pfd[1];
		off_t before = rows[i].which == 0 ? lseek(fd, 0, SEEK_CUR) : 0;
		errno = 0;
		long ret;
		switch (rows[i].call) {
		case 0: ret = pread(d, buf, 1, rows[i].pos); break;
		case 1: ret = lseek(d, rows[i].pos, rows[i].whence); break;
		case 2: ret = read(d, buf, 1); break;
		default: ret = pwrite(d, "x", 1, rows[i].pos); break;
		}
		int bad = ret != rows[i].ret || (ret == -1 && errno != rows[i].err);
		/* A refusal leaves the position where it was. */
		if (!bad && ret == -1 && rows[i].which == 0)
			bad = lseek(fd, 0, SEEK_CUR) != before;
		if (bad) {
			utest_fail(tc, "%s: %ld (errno %d)", rows[i].what, ret, errno);
			return;
		}
	}
	/* Writing on a read-only descriptor. */
	int ro = open(DIR "/rw", O_RDONLY);
	errno = 0;
	UTEST_CHECK(tc, ro >= 0 && write(ro, "x", 1) == -1 && errno == EBADF);
	close(ro);
	close(pfd[0]);
	close(pfd[1]);
	close(app);
	close(fd);
	UTEST_CHECK(tc, unlink(DIR "/rw") == 0);
	utest_ok(tc);
}

static int set_up(void)
{
	mkdir(DIR, 0755);
	if (mount("none", DIR, "ramfs", 0, NULL))
		return -1;
	int fd = open(DIR "/file", O_CREAT | O_RDWR, 0644);
	if (fd < 0 || write(fd, "data", 4) != 4)
		return -1;
	close(fd);
	if (symlink("nowhere", DIR "/dangling"))
		return -1;
	mkdir(DIR "/ro", 0755);
	if (mount("none", DIR "/ro", "ramfs", 0, NULL))
		return -1;
	fd = open(DIR "/ro/file", O_CREAT | O_RDWR, 0644);
	if (fd < 0)
		return -1;
	close(fd);
	return mount(NULL, DIR "/ro", NULL, MS_REMOUNT | MS_RDONLY, NULL);
}

int main(void)
{
	utest_start("vfs4x_calls");
	mkdir("/proc", 0555);
	mount("proc", "/proc", "proc", 0, NULL);
	if (set_up()) {
		utest_fail("set_up", "errno %d", errno);
		return utest_end();
	}
	descriptor_numbers();
	dup_family();
	nofile_limit();
	close_range_calls();
	path_only_descriptors();
	openat2_record();
	open_flag_rules();
	open_flags_kept();
	read_write_seek();
	umount(DIR "/ro");
	umount(DIR);
	rmdir(DIR);
	return utest_end();
}
