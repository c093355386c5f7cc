/* The page cache seen from user space, on tmpfs and ramfs files: data and hole searches,
 * the cache counts of cachestat, readahead and access advice with their errors, and what
 * the generic write path does around the copy (append, size limit, privileges, times). */
#define _GNU_SOURCE
#include "../utest.h"
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#define TMP "/tmp/pc43.tmp"
#define RAM "/tmp/pc43.ram"
#define PG 4096L

#ifndef SEEK_DATA
#define SEEK_DATA 3
#define SEEK_HOLE 4
#endif

struct cs_range {
	uint64_t off, len;
};
struct cs_out {
	uint64_t nr_cache, nr_dirty, nr_writeback, nr_evicted, nr_recently_evicted;
};

static long sys_cachestat(int fd, struct cs_range *r, struct cs_out *o, unsigned int flags)
{
	return syscall(451, fd, r, o, flags);
}

static long sys_fadvise(int fd, long off, long len, int advice)
{
	return syscall(221, fd, off, len, advice);
}

static long sys_readahead(int fd, long off, size_t count)
{
	return syscall(187, fd, off, count);
}

/* -errno of a failed call, or its result. */
static long res(long r) { return r < 0 ? -errno : r; }

/* One page of recognisable bytes for page index. */
static void fill_page(char *buf, long index)
{
	for (long i = 0; i < PG; i++)
		buf[i] = (char)(index * 7 + i * 13 + 1);
}

/* Writes the pages given, leaving the others holes; the file is then size bytes long. */
static int make_sparse(const char *path, const long *pages, int n, long size)
{
	char buf[PG];
	int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
	if (fd < 0)
		return -1;
	for (int i = 0; i < n; i++) {
		fill_page(buf, pages[i]);
		if (pwrite(fd, buf, PG, pages[i] * PG) != PG) {
			close(fd);
			return -1;
		}
	}
	if (ftruncate(fd, size)) {
		close(fd);
		return -1;
	}
	return fd;
}

/* Data at pages 0 and 3 of a 6-page file: holes at pages 1-2 and 4-5 (the end). */
static void seek_data_hole_tmpfs(void)
{
	static const long pages[] = { 0, 3 };
	static const struct {
		int whence;
		long from, want;
	} cases[] = {
		{ SEEK_DATA, 0, 0 },
		{ SEEK_DATA, 100, 100 },
		{ SEEK_HOLE, 0, PG },
		{ SEEK_HOLE, PG + 5, PG + 5 },
		{ SEEK_DATA, PG, 3 * PG },
		{ SEEK_DATA, 3 * PG - 1, 3 * PG },
		{ SEEK_HOLE, 3 * PG, 4 * PG },
		{ SEEK_DATA, 4 * PG, -ENXIO }, /* in the hole at the end */
		{ SEEK_DATA, 6 * PG - 1, -ENXIO },
		{ SEEK_HOLE, 5 * PG, 5 * PG },
		{ SEEK_DATA, 6 * PG, -ENXIO }, /* at the end */
		{ SEEK_HOLE, 6 * PG, -ENXIO },
		{ SEEK_DATA, -1, -ENXIO },
	};
	int fd = make_sparse(TMP "/sparse", pages, 2, 6 * PG);
	UTEST_CHECK("seek_data_hole_tmpfs", fd >= 0);
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		long got = res(lseek(fd, cases[i].from, cases[i].whence));
		if (got != cases[i].want) {
			utest_fail("seek_data_hole_tmpfs", "whence %d from %ld: %ld, expected %ld",
				   cases[i].whence, cases[i].from, got, cases[i].want);
			close(fd);
			return;
		}
		/* A found offset is the new position. */
		if (got >= 0 && lseek(fd, 0, SEEK_CUR) != got) {
			utest_fail("seek_data_hole_tmpfs", "position not moved to %ld", got);
			close(fd);
			return;
		}
	}
	/* The holes read as zeros, the data as written. */
	char buf[PG], want[PG];
	memset(want, 0, sizeof(want));
	UTEST_CHECK("seek_data_hole_tmpfs", pread(fd, buf, PG, 4 * PG) == PG && !memcmp(buf, want, PG));
	fill_page(want, 3);
	UTEST_CHECK("seek_data_hole_tmpfs", pread(fd, buf, PG, 3 * PG) == PG && !memcmp(buf, want, PG));
	close(fd);
	utest_ok("seek_data_hole_tmpfs");
}

/* ramfs keeps no holes apart: the whole file is data, its end the only hole. */
static void seek_data_hole_ramfs(void)
{
	static const long pages[] = { 0, 3 };
	static const struct {
		int whence;
		long from, want;
	} cases[] = {
		{ SEEK_DATA, 0, 0 },	   { SEEK_DATA, 4 * PG, 4 * PG }, { SEEK_HOLE, 0, 6 * PG },
		{ SEEK_HOLE, PG, 6 * PG }, { SEEK_DATA, 6 * PG, -ENXIO }, { SEEK_HOLE, 6 * PG, -ENXIO },
		{ SEEK_DATA, -1, -ENXIO },
	};
	int fd = make_sparse(RAM "/sparse", pages, 2, 6 * PG);
	UTEST_CHECK("seek_data_hole_ramfs", fd >= 0);
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		long got = res(lseek(fd, cases[i].from, cases[i].whence));
		if (got != cases[i].want) {
			utest_fail("seek_data_hole_ramfs", "whence %d from %ld: %ld, expected %ld",
				   cases[i].whence, cases[i].from, got, cases[i].want);
			close(fd);
			return;
		}
	}
	close(fd);
	utest_ok("seek_data_hole_ramfs");
}

/* Pages 0-9 and 20 written: cachestat counts what each range holds. */
static void cachestat_counts(const char *tcase, const char *path)
{
	long pages[11];
	for (int i = 0; i < 10; i++)
		pages[i] = i;
	pages[10] = 20;
	int fd = make_sparse(path, pages, 11, 24 * PG);
	UTEST_CHECK(tcase, fd >= 0);
	static const struct {
		uint64_t off, len, cached;
	} cases[] = {
		{ 0, 0, 11 },		    /* length 0: to the end of the file */
		{ 0, 5 * PG, 5 },
		{ 1, 1, 1 },		    /* a byte inside page 0 */
		{ PG - 1, 2, 2 },	    /* two bytes straddling pages 0 and 1 */
		{ 10 * PG, 10 * PG, 0 },    /* the hole */
		{ 9 * PG, 12 * PG, 2 },	    /* pages 9 and 20 */
		{ 20 * PG, 0, 1 },
		{ 100 * PG, 0, 0 },	    /* past the end */
		{ ~0ULL - PG, PG, 0 },
	};
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		struct cs_range r = { cases[i].off, cases[i].len };
		struct cs_out o;
		memset(&o, 0xff, sizeof(o));
		long rc = res(sys_cachestat(fd, &r, &o, 0));
		if (rc || o.nr_cache != cases[i].cached || o.nr_writeback || o.nr_evicted ||
		    o.nr_recently_evicted) {
			utest_fail(tcase, "range %llu+%llu: rc %ld cache %llu writeback %llu evicted %llu",
				   (unsigned long long)r.off, (unsigned long long)r.len, rc,
				   (unsigned long long)o.nr_cache, (unsigned long long)o.nr_writeback,
				   (unsigned long long)o.nr_evicted);
			close(fd);
			return;
		}
	}
	/* Truncation takes the counted pages away. */
	UTEST_CHECK(tcase, ftruncate(fd, 3 * PG) == 0);
	struct cs_range all = { 0, 0 };
	struct cs_out o;
	UTEST_CHECK(tcase, sys_cachestat(fd, &all, &o, 0) == 0 && o.nr_cache == 3);
	close(fd);
	utest_ok(tcase);
}

static int cachestat_user_fd = -1;

/* Run as another user on a root file opened for reading. */
static int cachestat_as_user(void)
{
	struct cs_range r = { 0, 0 };
	struct cs_out o;
	int fd = open(TMP "/shared", O_RDONLY);
	int fd_private = open(TMP "/private", O_RDONLY);
	if (fd < 0 || fd_private < 0)
		return 10;
	/* Writable by all: allowed. */
	if (sys_cachestat(fd, &r, &o, 0) || o.nr_cache != 1)
		return 11;
	/* Neither writable nor owned: refused. */
	if (res(sys_cachestat(fd_private, &r, &o, 0)) != -EPERM)
		return 12;
	/* A descriptor for writing was opened by root and inherited: allowed. */
	if (sys_cachestat(cachestat_user_fd, &r, &o, 0) || o.nr_cache != 1)
		return 13;
	return 0;
}

static void cachestat_errors(void)
{
	struct cs_range r = { 0, 0 };
	struct cs_out o;
	int fd = open(TMP "/private", O_RDWR | O_CREAT | O_TRUNC, 0644);
	int shared = open(TMP "/shared", O_RDWR | O_CREAT | O_TRUNC, 0666);
	UTEST_CHECK("cachestat_errors", fd >= 0 && shared >= 0);
	UTEST_CHECK("cachestat_errors", fchmod(shared, 0666) == 0);
	UTEST_CHECK("cachestat_errors", write(fd, "x", 1) == 1 && write(shared, "y", 1) == 1);

	UTEST_CHECK("cachestat_errors", res(sys_cachestat(-1, &r, &o, 0)) == -EBADF);
	UTEST_CHECK("cachestat_errors", res(sys_cachestat(1000, &r, &o, 0)) == -EBADF);
	UTEST_CHECK("cachestat_errors", res(sys_cachestat(fd, NULL, &o, 0)) == -EFAULT);
	UTEST_CHECK("cachestat_errors", res(sys_cachestat(fd, &r, NULL, 0)) == -EFAULT);
	UTEST_CHECK("cachestat_errors", res(sys_cachestat(fd, &r, &o, 1)) == -EINVAL);
	UTEST_CHECK("cachestat_errors", res(sys_cachestat(fd, &r, &o, 0x80000000u)) == -EINVAL);

	cachestat_user_fd = open(TMP "/private", O_WRONLY);
	UTEST_CHECK("cachestat_errors", cachestat_user_fd >= 0);
	int status = utest_as_user(cachestat_as_user);
	close(cachestat_user_fd);
	close(fd);
	close(shared);
	if (status) {
		utest_fail("cachestat_errors", "as another user: status %d", status);
		return;
	}
	utest_ok("cachestat_errors");
}

/* readahead and fadvise64: what they refuse, and that advice on files of memory-only
 * filesystems changes nothing (their pages are the only copy of the data). */
static void advice_errors(void)
{
	int p[2];
	UTEST_CHECK("advice_errors", pipe(p) == 0);
	UTEST_CHECK("advice_errors", mkfifo(TMP "/fifo", 0600) == 0);
	int fifo = open(TMP "/fifo", O_RDWR);
	int fd = open(TMP "/adv", O_RDWR | O_CREAT | O_TRUNC, 0644);
	int wonly = open(TMP "/adv", O_WRONLY);
	int dir = open(TMP, O_RDONLY | O_DIRECTORY);
	UTEST_CHECK("advice_errors", fifo >= 0 && fd >= 0 && wonly >= 0 && dir >= 0);

	static const struct {
		const char *what;
		int which; /* 0 pipe read end, 1 fifo, 2 file, 3 write-only file, 4 dir, 5 closed */
		int call;  /* 0 readahead, 1 fadvise64 */
		long off, len;
		int advice;
		long want;
	} cases[] = {
		{ "readahead pipe", 0, 0, 0, 4096, 0, -EINVAL },
		{ "readahead fifo", 1, 0, 0, 4096, 0, -EINVAL },
		{ "readahead dir", 4, 0, 0, 4096, 0, -EINVAL },
		{ "readahead write-only", 3, 0, 0, 4096, 0, -EBADF },
		{ "readahead closed", 5, 0, 0, 4096, 0, -EBADF },
		{ "readahead file", 2, 0, 0, 1 << 20, 0, 0 },
		{ "fadvise fifo", 1, 1, 0, 0, 4, -ESPIPE },
		{ "fadvise pipe", 0, 1, 0, 0, 0, -ESPIPE },
		{ "fadvise closed", 5, 1, 0, 0, 0, -EBADF },
		{ "fadvise negative length", 2, 1, 0, -1, 0, -EINVAL },
		{ "fadvise bad advice", 2, 1, 0, 0, 6, -EINVAL },
		{ "fadvise advice -1", 2, 1, 0, 0, -1, -EINVAL },
		{ "fadvise normal", 2, 1, 0, 0, 0, 0 },
		{ "fadvise random", 2, 1, 0, 0, 1, 0 },
		{ "fadvise sequential", 2, 1, 0, 0, 2, 0 },
		{ "fadvise willneed", 2, 1, 0, 1 << 20, 3, 0 },
		{ "fadvise noreuse", 2, 1, 0, 0, 5, 0 },
		{ "fadvise write-only", 3, 1, 0, 0, 4, 0 },
	};
	int fds[] = { p[0], fifo, fd, wonly, dir, 1000 };
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int f = fds[cases[i].which];
		long got = cases[i].call ? res(sys_fadvise(f, cases[i].off, cases[i].len, cases[i].advice))
					 : res(sys_readahead(f, cases[i].off, (size_t)cases[i].len));
		if (got != cases[i].want) {
			utest_fail("advice_errors", "%s: %ld, expected %ld", cases[i].what, got,
				   cases[i].want);
			return;
		}
	}
	close(p[0]);
	close(p[1]);
	close(fifo);
	close(fd);
	close(wonly);
	close(dir);
	utest_ok("advice_errors");
}

/* DONTNEED over a memory-only file keeps every page and every byte. */
static void dontneed_keeps_memory_files(const char *tcase, const char *path)
{
	long pages[8];
	for (int i = 0; i < 8; i++)
		pages[i] = i;
	int fd = make_sparse(path, pages, 8, 8 * PG);
	UTEST_CHECK(tcase, fd >= 0);
	UTEST_CHECK(tcase, sys_fadvise(fd, 0, 0, 4) == 0);
	UTEST_CHECK(tcase, sys_fadvise(fd, 0, 4095, 4) == 0);
	UTEST_CHECK(tcase, sys_readahead(fd, 0, 8 * PG) == 0);
	struct cs_range r = { 0, 0 };
	struct cs_out o;
	UTEST_CHECK(tcase, sys_cachestat(fd, &r, &o, 0) == 0 && o.nr_cache == 8);
	char buf[PG], want[PG];
	for (long i = 0; i < 8; i++) {
		fill_page(want, i);
		UTEST_CHECK(tcase, pread(fd, buf, PG, i * PG) == PG && !memcmp(buf, want, PG));
	}
	close(fd);
	utest_ok(tcase);
}

/* The generic write on ramfs: appends at the end, stops at the file-size limit, clears the
 * set-user-ID bit for another writer and sets the modification time; reads set the access
 * time unless the file was opened without it. */
static int write_privs_as_user(void)
{
	int fd = open(RAM "/suid", O_WRONLY);
	if (fd < 0)
		return 20;
	if (write(fd, "zz", 2) != 2)
		return 21;
	close(fd);
	return 0;
}

static void generic_write_ramfs(void)
{
	struct stat st;
	int fd = open(RAM "/app", O_RDWR | O_CREAT | O_TRUNC, 0644);
	UTEST_CHECK("generic_write_ramfs", fd >= 0);
	UTEST_CHECK("generic_write_ramfs", write(fd, "0123456789", 10) == 10);
	close(fd);
	fd = open(RAM "/app", O_WRONLY | O_APPEND);
	UTEST_CHECK("generic_write_ramfs", fd >= 0);
	UTEST_CHECK("generic_write_ramfs", lseek(fd, 2, SEEK_SET) == 2);
	UTEST_CHECK("generic_write_ramfs", write(fd, "ab", 2) == 2);
	UTEST_CHECK("generic_write_ramfs", lseek(fd, 0, SEEK_CUR) == 12);
	close(fd);
	char buf[32];
	UTEST_CHECK("generic_write_ramfs", utest_read_text(RAM "/app", buf, sizeof(buf)) == 12 &&
						   !strcmp(buf, "0123456789ab"));

	/* The size limit: a write across it is cut short, one at it fails with EFBIG and the
	 * signal, ignored here. */
	pid_t pid = fork();
	if (pid == 0) {
		struct rlimit rl = { 3 * PG, 3 * PG };
		signal(SIGXFSZ, SIG_IGN);
		if (setrlimit(RLIMIT_FSIZE, &rl))
			_exit(30);
		int f = open(RAM "/limit", O_RDWR | O_CREAT | O_TRUNC, 0644);
		static char big[4 * PG];
		if (f < 0)
			_exit(31);
		if (write(f, big, sizeof(big)) != 3 * PG)
			_exit(32);
		if (write(f, big, 1) != -1 || errno != EFBIG)
			_exit(33);
		_exit(0);
	}
	int status;
	UTEST_CHECK("generic_write_ramfs", waitpid(pid, &status, 0) == pid);
	UTEST_CHECK("generic_write_ramfs", WIFEXITED(status) && WEXITSTATUS(status) == 0);
	UTEST_CHECK("generic_write_ramfs", stat(RAM "/limit", &st) == 0 && st.st_size == 3 * PG);

	/* Another user's write takes the set-user-ID bit away. */
	fd = open(RAM "/suid", O_RDWR | O_CREAT | O_TRUNC, 0644);
	UTEST_CHECK("generic_write_ramfs", fd >= 0 && fchmod(fd, 04777) == 0);
	close(fd);
	status = utest_as_user(write_privs_as_user);
	UTEST_CHECK("generic_write_ramfs", status == 0);
	UTEST_CHECK("generic_write_ramfs", stat(RAM "/suid", &st) == 0);
	UTEST_CHECK("generic_write_ramfs", (st.st_mode & 07777) == 0777 && st.st_size == 2);

	/* Times: set to fixed old values, then a write moves the modification time and a read
	 * the access time. */
	struct timespec old[2] = { { 100, 0 }, { 200, 0 } };
	UTEST_CHECK("generic_write_ramfs", utimensat(AT_FDCWD, RAM "/app", old, 0) == 0);
	fd = open(RAM "/app", O_RDWR);
	UTEST_CHECK("generic_write_ramfs", fd >= 0 && pwrite(fd, "Q", 1, 0) == 1);
	UTEST_CHECK("generic_write_ramfs", fstat(fd, &st) == 0 && st.st_mtime > 200 && st.st_atime == 100);
	close(fd);
	fd = open(RAM "/app", O_RDONLY | O_NOATIME);
	UTEST_CHECK("generic_write_ramfs", fd >= 0 && read(fd, buf, 4) == 4);
	UTEST_CHECK("generic_write_ramfs", fstat(fd, &st) == 0 && st.st_atime == 100);
	close(fd);
	fd = open(RAM "/app", O_RDONLY);
	UTEST_CHECK("generic_write_ramfs", fd >= 0 && read(fd, buf, 4) == 4);
	UTEST_CHECK("generic_write_ramfs", fstat(fd, &st) == 0 && st.st_atime > 100);
	close(fd);

	/* A synchronous write is still a write. */
	fd = open(RAM "/sync", O_RDWR | O_CREAT | O_TRUNC | O_SYNC, 0644);
	UTEST_CHECK("generic_write_ramfs", fd >= 0 && write(fd, "sync", 4) == 4);
	close(fd);
	UTEST_CHECK("generic_write_ramfs", utest_read_text(RAM "/sync", buf, sizeof(buf)) == 4 &&
						   !strcmp(buf, "sync"));
	utest_ok("generic_write_ramfs");
}


/* Splicing a ramfs file into a pipe hands over its cached pages: the bytes at the offset,
 * no more than the pipe holds, nothing at or past the end. */
static void splice_ramfs(void)
{
	long pages[20];
	for (int i = 0; i < 20; i++)
		pages[i] = i;
	int fd = make_sparse(RAM "/spl", pages, 20, 20 * PG + 10);
	int p[2];
	UTEST_CHECK("splice_ramfs", fd >= 0 && pipe(p) == 0);
	static char buf[20 * PG + 10], want[20 * PG + 10];
	for (long i = 0; i < 20; i++)
		fill_page(want + i * PG, i);
	memset(want + 20 * PG, 0, 10);

	static const struct {
		loff_t off;
		size_t len;
		long want;
	} cases[] = {
		{ 100, 3 * PG, 3 * PG },
		{ 0, 200 * PG, 16 * PG },	  /* the pipe's 16 slots */
		{ 20 * PG, PG, 10 },		  /* the partial last page */
		{ 19 * PG + 5, 2 * PG, PG + 5 },
		{ 20 * PG + 10, PG, 0 },	  /* at the end */
		{ 30 * PG, PG, 0 },
	};
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		loff_t off = cases[i].off;
		long got = res(splice(fd, &off, p[1], NULL, cases[i].len, 0));
		if (got != cases[i].want || off != cases[i].off + (got > 0 ? got : 0)) {
			utest_fail("splice_ramfs", "offset %ld: %ld, expected %ld (offset now %ld)",
				   (long)cases[i].off, got, cases[i].want, (long)off);
			return;
		}
		if (got > 0 && (read(p[0], buf, got) != got || memcmp(buf, want + cases[i].off, got))) {
			utest_fail("splice_ramfs", "offset %ld: wrong bytes", (long)cases[i].off);
			return;
		}
	}
	/* Without an offset the file position moves. */
	UTEST_CHECK("splice_ramfs", lseek(fd, 2 * PG, SEEK_SET) == 2 * PG);
	UTEST_CHECK("splice_ramfs", splice(fd, NULL, p[1], NULL, PG, 0) == PG);
	UTEST_CHECK("splice_ramfs", lseek(fd, 0, SEEK_CUR) == 3 * PG);
	UTEST_CHECK("splice_ramfs", read(p[0], buf, PG) == PG && !memcmp(buf, want + 2 * PG, PG));
	close(p[0]);
	close(p[1]);
	close(fd);
	utest_ok("splice_ramfs");
}

int main(void)
{
	utest_start("pagecache");
	mkdir(TMP, 0755);
	mkdir(RAM, 0755);
	if (mount("none", TMP, "tmpfs", 0, NULL) || mount("none", RAM, "ramfs", 0, NULL)) {
		utest_fail("mounts", "errno %d", errno);
		return utest_end();
	}
	seek_data_hole_tmpfs();
	seek_data_hole_ramfs();
	cachestat_counts("cachestat_tmpfs", TMP "/counted");
	cachestat_counts("cachestat_ramfs", RAM "/counted");
	cachestat_errors();
	advice_errors();
	dontneed_keeps_memory_files("dontneed_tmpfs", TMP "/kept");
	dontneed_keeps_memory_files("dontneed_ramfs", RAM "/kept");
	generic_write_ramfs();
	splice_ramfs();
	umount(TMP);
	umount(RAM);
	return utest_end();
}
