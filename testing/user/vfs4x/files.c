/* Files as programs see them: the system-wide file limit refuses an unprivileged open with
 * ENFILE while root still opens; a write at the file-size limit raises SIGXFSZ and fails with
 * EFBIG, one that straddles it is shortened; ramfs mounted by hand keeps its options, its
 * data, its mappings, links and unnamed files. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include "../utest.h"

#define RAMFS "/vfs4x_ramfs"

/* ---- The file limit ---- */

static long file_nr(void)
{
	char text[128];
	if (utest_read_text("/proc/sys/fs/file-nr", text, sizeof(text)) < 0)
		return -1;
	return strtol(text, NULL, 10);
}

/* Opens until the first refusal: 0 when it was ENFILE after at least one open. */
static int open_until_enfile(void)
{
	int opened = 0;
	for (int i = 0; i < 200; i++) {
		if (open("/", O_RDONLY | O_DIRECTORY) < 0)
			return errno == ENFILE ? 0 : 10 + (errno == EMFILE);
		opened++;
	}
	return 20;
}

static void enfile_unprivileged(void)
{
	const char *tc = "enfile_unprivileged";
	char saved[64], limit[64];
	UTEST_CHECK(tc, utest_read_text("/proc/sys/fs/file-max", saved, sizeof(saved)) > 0);
	UTEST_CHECK(tc, strtoul(saved, NULL, 10) >= 8192);
	/* The first value of file-nr may lag behind the exact count. */
	long nr = file_nr();
	UTEST_CHECK(tc, nr >= 0);
	int logged = utest_log_count("VFS: file-max limit ");
	snprintf(limit, sizeof(limit), "%ld", nr + 40);
	UTEST_CHECK(tc, utest_write_text("/proc/sys/fs/file-max", limit) == 0);
	/* Two runs into the limit: the message comes at most once. */
	int first = utest_as_user(open_until_enfile);
	int second = utest_as_user(open_until_enfile);
	/* Root is not held to the limit. */
	int fds[60], held = 0, root_ok = 1;
	for (; held < 60; held++) {
		fds[held] = open("/", O_RDONLY | O_DIRECTORY);
		if (fds[held] < 0) {
			root_ok = 0;
			break;
		}
	}
	while (held > 0)
		close(fds[--held]);
	int after = utest_log_count("VFS: file-max limit ");
	UTEST_CHECK(tc, utest_write_text("/proc/sys/fs/file-max", saved) == 0);
	if (first || second) {
		utest_fail(tc, "unprivileged runs ended %d and %d", first, second);
		return;
	}
	UTEST_CHECK(tc, root_ok);
	UTEST_CHECK(tc, logged >= 0 && after >= 1 && after - logged <= 1);
	utest_ok(tc);
}

/* ---- The file-size limit ---- */

static volatile sig_atomic_t xfsz_seen;
static void on_xfsz(int sig) { xfsz_seen += sig == SIGXFSZ; }

static int fsize_rows(void)
{
	struct rlimit rl = { 4096, 4096 };
	static char buf[8192];
	if (setrlimit(RLIMIT_FSIZE, &rl))
		return 1;
	signal(SIGXFSZ, on_xfsz);
	int fd = open(RAMFS "/fsize", O_RDWR | O_CREAT | O_TRUNC, 0644);
	if (fd < 0)
		return 2;
	memset(buf, 'f', sizeof(buf));
	/* Straddling the limit: shortened to it, no signal. */
	ssize_t n = write(fd, buf, sizeof(buf));
	if (n != 4096 || xfsz_seen) {
		printf("straddling write: %zd (errno %d), %d signals\n", n, errno, (int)xfsz_seen);
		return 3;
	}
	/* At the limit: the signal and EFBIG, the file unchanged. */
	errno = 0;
	if (write(fd, buf, 1) != -1 || errno != EFBIG || xfsz_seen != 1)
		return 4;
	if (pwrite(fd, buf, 10, 4095) != 1 || xfsz_seen != 1)
		return 5;
	errno = 0;
	if (pwrite(fd, buf, 1, 5000) != -1 || errno != EFBIG || xfsz_seen != 2)
		return 6;
	struct stat st;
	if (fstat(fd, &st) || st.st_size != 4096)
		return 7;
	close(fd);
	/* With the default action the signal ends the writer. */
	pid_t pid = fork();
	if (pid == 0) {
		signal(SIGXFSZ, SIG_DFL);
		int f = open(RAMFS "/fsize", O_WRONLY | O_APPEND);
		write(f, buf, 1);
		_exit(0);
	}
	int status;
	if (pid < 0 || waitpid(pid, &status, 0) != pid)
		return 8;
	if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGXFSZ)
		return 9;
	return 0;
}

static void write_past_fsize(void)
{
	const char *tc = "write_past_fsize";
	pid_t pid = fork();
	if (pid == 0)
		_exit(fsize_rows());
	int status;
	UTEST_CHECK(tc, pid > 0 && waitpid(pid, &status, 0) == pid);
	if (!WIFEXITED(status) || WEXITSTATUS(status)) {
		utest_fail(tc, "status %#x", status);
		return;
	}
	unlink(RAMFS "/fsize");
	utest_ok(tc);
}

/* ---- ramfs ---- */

static void ramfs_mount_options(void)
{
	const char *tc = "ramfs_mount_options";
	static char mounts[16384];
	struct statfs sf;
	struct stat st;
	mkdir(RAMFS, 0755);
	/* An option ramfs does not know is ignored. */
	UTEST_CHECK(tc, mount("none", RAMFS, "ramfs", 0, "mode=1777,bogus=1") == 0);
	UTEST_CHECK(tc, statfs(RAMFS, &sf) == 0 && (unsigned long)sf.f_type == 0x858458f6UL);
	UTEST_CHECK(tc, stat(RAMFS, &st) == 0 && st.st_mode == (S_IFDIR | 01777));
	UTEST_CHECK(tc, utest_read_text("/proc/mounts", mounts, sizeof(mounts)) > 0);
	char *line = strstr(mounts, " " RAMFS " ramfs ");
	UTEST_CHECK(tc, line != NULL);
	char *eol = strchr(line, '\n');
	if (eol)
		*eol = '\0';
	UTEST_CHECK(tc, strstr(line, ",mode=1777") != NULL && strstr(line, "bogus") == NULL);
	utest_ok(tc);
}

static void ramfs_data_and_sizes(void)
{
	const char *tc = "ramfs_data_and_sizes";
	static char out[10000], in[10000];
	struct stat st;
	for (size_t i = 0; i < sizeof(out); i++)
		out[i] = (char)(i * 31 + 7);
	int fd = open(RAMFS "/data", O_RDWR | O_CREAT | O_TRUNC, 0600);
	UTEST_CHECK(tc, fd >= 0);
	UTEST_CHECK(tc, write(fd, out, sizeof(out)) == (ssize_t)sizeof(out));
	UTEST_CHECK(tc, fsync(fd) == 0 && fdatasync(fd) == 0);
	UTEST_CHECK(tc, pread(fd, in, sizeof(in), 0) == (ssize_t)sizeof(in));
	UTEST_CHECK(tc, memcmp(in, out, sizeof(in)) == 0);
	/* Three cached pages are 24 blocks of 512 bytes. */
	UTEST_CHECK(tc, fstat(fd, &st) == 0 && st.st_size == 10000 && st.st_blocks == 24);
	UTEST_CHECK(tc, ftruncate(fd, 100) == 0);
	UTEST_CHECK(tc, fstat(fd, &st) == 0 && st.st_size == 100 && st.st_blocks == 8);
	UTEST_CHECK(tc, pread(fd, in, sizeof(in), 0) == 100 && memcmp(in, out, 100) == 0);
	/* Growing again reads zeros past the old end. */
	UTEST_CHECK(tc, ftruncate(fd, 5000) == 0);
	UTEST_CHECK(tc, pread(fd, in, sizeof(in), 0) == 5000);
	int zeros = 1;
	for (int i = 100; i < 5000; i++)
		zeros &= in[i] == 0;
	UTEST_CHECK(tc, zeros);
	/* Appending writes land at the end whatever the position. */
	int afd = open(RAMFS "/data", O_WRONLY | O_APPEND);
	UTEST_CHECK(tc, afd >= 0 && lseek(afd, 0, SEEK_SET) == 0 && write(afd, "xy", 2) == 2);
	close(afd);
	UTEST_CHECK(tc, fstat(fd, &st) == 0 && st.st_size == 5002);
	UTEST_CHECK(tc, pread(fd, in, 2, 5000) == 2 && memcmp(in, "xy", 2) == 0);
	UTEST_CHECK(tc, chmod(RAMFS "/data", 0640) == 0);
	UTEST_CHECK(tc, stat(RAMFS "/data", &st) == 0 && (st.st_mode & 07777) == 0640);
	close(fd);
	UTEST_CHECK(tc, unlink(RAMFS "/data") == 0);
	utest_ok(tc);
}

static void ramfs_mmap(void)
{
	const char *tc = "ramfs_mmap";
	static char buf[8192];
	int fd = open(RAMFS "/mapped", O_RDWR | O_CREAT | O_TRUNC, 0600);
	UTEST_CHECK(tc, fd >= 0);
	memset(buf, 'a', sizeof(buf));
	UTEST_CHECK(tc, write(fd, buf, sizeof(buf)) == (ssize_t)sizeof(buf));
	char *p = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	UTEST_CHECK(tc, p != MAP_FAILED);
	UTEST_CHECK(tc, p[0] == 'a' && p[8191] == 'a');
	/* Stores through the shared mapping are what read returns, and the reverse. */
	memcpy(p + 4000, "through-the-map", 15);
	UTEST_CHECK(tc, pread(fd, buf, 15, 4000) == 15 && memcmp(buf, "through-the-map", 15) == 0);
	UTEST_CHECK(tc, pwrite(fd, "by-write", 8, 100) == 8);
	UTEST_CHECK(tc, memcmp(p + 100, "by-write", 8) == 0);
	/* A child's stores land in the same pages. */
	pid_t pid = fork();
	if (pid == 0) {
		p[8000] = 'Z';
		_exit(0);
	}
	int status;
	UTEST_CHECK(tc, pid > 0 && waitpid(pid, &status, 0) == pid);
	UTEST_CHECK(tc, pread(fd, buf, 1, 8000) == 1 && buf[0] == 'Z');
	UTEST_CHECK(tc, munmap(p, 8192) == 0);
	close(fd);
	UTEST_CHECK(tc, unlink(RAMFS "/mapped") == 0);
	utest_ok(tc);
}

static void ramfs_links_and_splice(void)
{
	const char *tc = "ramfs_links_and_splice";
	char target[64], buf[64];
	int pfd[2];
	int fd = open(RAMFS "/plain", O_RDWR | O_CREAT, 0644);
	UTEST_CHECK(tc, fd >= 0 && write(fd, "spliced text", 12) == 12);
	UTEST_CHECK(tc, symlink("plain", RAMFS "/sym") == 0);
	ssize_t n = readlink(RAMFS "/sym", target, sizeof(target));
	UTEST_CHECK(tc, n == 5 && memcmp(target, "plain", 5) == 0);
	UTEST_CHECK(tc, utest_read_text(RAMFS "/sym", buf, sizeof(buf)) == 12);
	UTEST_CHECK(tc, link(RAMFS "/plain", RAMFS "/hard") == 0);
	struct stat st;
	UTEST_CHECK(tc, stat(RAMFS "/hard", &st) == 0 && st.st_nlink == 2);
	UTEST_CHECK(tc, rename(RAMFS "/hard", RAMFS "/moved") == 0);
	/* The file's pages go into a pipe and come out unchanged. */
	UTEST_CHECK(tc, pipe(pfd) == 0);
	loff_t off = 0;
	UTEST_CHECK(tc, splice(fd, &off, pfd[1], NULL, 12, 0) == 12 && off == 12);
	UTEST_CHECK(tc, read(pfd[0], buf, sizeof(buf)) == 12 && memcmp(buf, "spliced text", 12) == 0);
	close(pfd[0]);
	close(pfd[1]);
	close(fd);
	UTEST_CHECK(tc, unlink(RAMFS "/sym") == 0 && unlink(RAMFS "/moved") == 0);
	UTEST_CHECK(tc, unlink(RAMFS "/plain") == 0);
	utest_ok(tc);
}

static void ramfs_tmpfile(void)
{
	const char *tc = "ramfs_tmpfile";
	char path[64], buf[16];
	struct stat st;
	int fd = open(RAMFS, O_TMPFILE | O_RDWR, 0600);
	UTEST_CHECK(tc, fd >= 0);
	UTEST_CHECK(tc, fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 0);
	UTEST_CHECK(tc, write(fd, "unnamed", 7) == 7);
	/* The unnamed file takes a name through its descriptor. */
	snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
	UTEST_CHECK(tc, linkat(AT_FDCWD, path, AT_FDCWD, RAMFS "/named", AT_SYMLINK_FOLLOW) == 0);
	UTEST_CHECK(tc, fstat(fd, &st) == 0 && st.st_nlink == 1);
	UTEST_CHECK(tc, utest_read_text(RAMFS "/named", buf, sizeof(buf)) == 7);
	UTEST_CHECK(tc, strcmp(buf, "unnamed") == 0);
	close(fd);
	/* With O_EXCL it may never be given a name. */
	fd = open(RAMFS, O_TMPFILE | O_RDWR | O_EXCL, 0600);
	UTEST_CHECK(tc, fd >= 0);
	snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
	errno = 0;
	UTEST_CHECK(tc, linkat(AT_FDCWD, path, AT_FDCWD, RAMFS "/never", AT_SYMLINK_FOLLOW) == -1);
	UTEST_CHECK(tc, errno == ENOENT);
	close(fd);
	UTEST_CHECK(tc, unlink(RAMFS "/named") == 0);
	utest_ok(tc);
}

static void ramfs_unmount(void)
{
	const char *tc = "ramfs_unmount";
	struct statfs sf;
	UTEST_CHECK(tc, umount(RAMFS) == 0);
	UTEST_CHECK(tc, statfs(RAMFS, &sf) == 0 && (unsigned long)sf.f_type != 0x858458f6UL);
	rmdir(RAMFS);
	utest_ok(tc);
}

/* ---- The filesystem core's sysctl files ---- */

/* The numbers of a statistics file; their count. */
static int numbers(const char *path, unsigned long *v, int max)
{
	char text[256];
	if (utest_read_text(path, text, sizeof(text)) < 0)
		return -1;
	int n = 0;
	for (char *p = text; n < max;) {
		char *end;
		unsigned long x = strtoul(p, &end, 10);
		if (end == p)
			break;
		v[n++] = x;
		p = end;
	}
	return n;
}

static void state_files(void)
{
	const char *tc = "state_files";
	unsigned long v[10];
	UTEST_CHECK(tc, numbers("/proc/sys/fs/inode-nr", v, 10) == 2 && v[0] > 0);
	UTEST_CHECK(tc, numbers("/proc/sys/fs/inode-state", v, 10) == 7);
	UTEST_CHECK(tc, v[2] == 0 && v[3] == 0 && v[4] == 0 && v[5] == 0 && v[6] == 0);
	UTEST_CHECK(tc, numbers("/proc/sys/fs/dentry-state", v, 10) == 6 && v[0] > 0);
	UTEST_CHECK(tc, v[2] == 45 && v[3] == 0 && v[5] == 0);
	/* Statistics are read-only. */
	errno = 0;
	UTEST_CHECK(tc, utest_write_text("/proc/sys/fs/dentry-state", "1") == -1);
	utest_ok(tc);
}

static void bounded_settings(void)
{
	const char *tc = "bounded_settings";
	static const struct {
		const char *file, *value;
		int ok;
	} rows[] = {
		{ "/proc/sys/fs/protected_symlinks", "1", 1 },
		{ "/proc/sys/fs/protected_symlinks", "2", 0 },
		{ "/proc/sys/fs/protected_hardlinks", "1", 1 },
		{ "/proc/sys/fs/protected_hardlinks", "-1", 0 },
		{ "/proc/sys/fs/protected_fifos", "2", 1 },
		{ "/proc/sys/fs/protected_fifos", "3", 0 },
		{ "/proc/sys/fs/protected_regular", "2", 1 },
		{ "/proc/sys/fs/protected_regular", "3", 0 },
		{ "/proc/sys/fs/mount-max", "0", 0 },
		{ "/proc/sys/fs/mount-max", "1", 1 },
		{ "/proc/sys/vm/drop_caches", "3", 1 },
		{ "/proc/sys/vm/drop_caches", "0", 0 },
		{ "/proc/sys/vm/drop_caches", "5", 0 },
	};
	static const char *const restore[][2] = {
		{ "/proc/sys/fs/protected_symlinks", "0" }, { "/proc/sys/fs/protected_hardlinks", "0" },
		{ "/proc/sys/fs/protected_fifos", "0" },    { "/proc/sys/fs/protected_regular", "0" },
		{ "/proc/sys/fs/mount-max", "100000" },
	};
	char text[32], want[32];
	int failed = 0;
	for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]) && !failed; i++) {
		char before[32] = "";
		int readable = strstr(rows[i].file, "drop_caches") == NULL;
		if (readable)
			utest_read_text(rows[i].file, before, sizeof(before));
		errno = 0;
		int rc = utest_write_text(rows[i].file, rows[i].value);
		int saved = errno;
		if (readable)
			utest_read_text(rows[i].file, text, sizeof(text));
		snprintf(want, sizeof(want), "%s\n", rows[i].value);
		int good = rows[i].ok ? rc == 0 && (!readable || !strcmp(text, want))
				      : rc == -1 && saved == EINVAL && (!readable || !strcmp(text, before));
		if (!good) {
			utest_fail(tc, "%s <- %s: %d (errno %d), reads '%s'", rows[i].file, rows[i].value,
				   rc, saved, readable ? text : "");
			failed = 1;
		}
	}
	for (size_t i = 0; i < sizeof(restore) / sizeof(restore[0]); i++)
		utest_write_text(restore[i][0], restore[i][1]);
	if (!failed)
		utest_ok(tc);
}

/* Lines of /proc/self/mounts. */
static int mount_count(void)
{
	static char text[32768];
	if (utest_read_text("/proc/self/mounts", text, sizeof(text)) < 0)
		return -1;
	int n = 0;
	for (char *p = text; *p; p++)
		n += *p == '\n';
	return n;
}

static void mount_max_limits_mounts(void)
{
	const char *tc = "mount_max_limits_mounts";
	char limit[32];
	int n = mount_count();
	UTEST_CHECK(tc, n > 0);
	mkdir("/vfs4x_m1", 0755);
	mkdir("/vfs4x_m2", 0755);
	snprintf(limit, sizeof(limit), "%d", n + 1);
	UTEST_CHECK(tc, utest_write_text("/proc/sys/fs/mount-max", limit) == 0);
	int first = mount("none", "/vfs4x_m1", "ramfs", 0, NULL);
	errno = 0;
	int second = mount("none", "/vfs4x_m2", "ramfs", 0, NULL);
	int saved = errno;
	utest_write_text("/proc/sys/fs/mount-max", "100000");
	if (second == 0)
		umount("/vfs4x_m2");
	if (first == 0)
		umount("/vfs4x_m1");
	rmdir("/vfs4x_m1");
	rmdir("/vfs4x_m2");
	UTEST_CHECK(tc, first == 0);
	errno = saved;
	UTEST_CHECK(tc, second == -1 && saved == ENOSPC);
	UTEST_CHECK(tc, mount_count() == n);
	utest_ok(tc);
}

/* Opens the FIFO as uid 1000 with O_CREAT; 0 when it opened. */
static int open_fifo_creating(void)
{
	int fd = open(RAMFS "/fifo", O_RDONLY | O_NONBLOCK | O_CREAT, 0644);
	if (fd < 0)
		return errno == EACCES ? 1 : 2;
	close(fd);
	return 0;
}

static void protected_fifos_rule(void)
{
	const char *tc = "protected_fifos_rule";
	/* A FIFO of a third user's in root's sticky, world-writable directory. */
	UTEST_CHECK(tc, mkfifo(RAMFS "/fifo", 0666) == 0);
	UTEST_CHECK(tc, chown(RAMFS "/fifo", 2000, 2000) == 0);
	int off = utest_as_user(open_fifo_creating);
	UTEST_CHECK(tc, utest_write_text("/proc/sys/fs/protected_fifos", "1") == 0);
	int on = utest_as_user(open_fifo_creating);
	utest_write_text("/proc/sys/fs/protected_fifos", "0");
	unlink(RAMFS "/fifo");
	if (off != 0 || on != 1) {
		utest_fail(tc, "protected_fifos 0: %d, 1: %d", off, on);
		return;
	}
	utest_ok(tc);
}

/* ---- Filesystem types ---- */

static void filesystem_types(void)
{
	const char *tc = "filesystem_types";
	static char text[4096];
	char name[64];
	UTEST_CHECK(tc, utest_read_text("/proc/filesystems", text, sizeof(text)) > 0);
	UTEST_CHECK(tc, strstr(text, "nodev\tramfs\n") && strstr(text, "nodev\tproc\n"));
	/* The system call counts, indexes and names the same list, in its order. */
	long count = syscall(SYS_sysfs, 3);
	UTEST_CHECK(tc, count > 0);
	char *line = text;
	for (long i = 0; i < count; i++) {
		UTEST_CHECK(tc, syscall(SYS_sysfs, 2, i, name) == 0);
		char *tab = strchr(line, '\t');
		char *eol = tab ? strchr(tab, '\n') : NULL;
		UTEST_CHECK(tc, tab && eol);
		if ((size_t)(eol - tab - 1) != strlen(name) || strncmp(tab + 1, name, strlen(name))) {
			utest_fail(tc, "type %ld is '%s', the file's line is '%.*s'", i, name,
				   (int)(eol - tab - 1), tab + 1);
			return;
		}
		UTEST_CHECK(tc, syscall(SYS_sysfs, 1, name) == i);
		line = eol + 1;
	}
	UTEST_CHECK(tc, *line == '\0');
	errno = 0;
	UTEST_CHECK(tc, syscall(SYS_sysfs, 2, count, name) == -1 && errno == EINVAL);
	errno = 0;
	UTEST_CHECK(tc, syscall(SYS_sysfs, 1, "no-such-type") == -1 && errno == EINVAL);
	errno = 0;
	UTEST_CHECK(tc, syscall(SYS_sysfs, 4) == -1 && errno == EINVAL);
	utest_ok(tc);
}

int main(void)
{
	utest_start("vfs4x");
	mkdir("/proc", 0555);
	mount("proc", "/proc", "proc", 0, NULL);
	enfile_unprivileged();
	ramfs_mount_options();
	write_past_fsize();
	ramfs_data_and_sizes();
	ramfs_mmap();
	ramfs_links_and_splice();
	ramfs_tmpfile();
	protected_fifos_rule();
	ramfs_unmount();
	state_files();
	filesystem_types();
	bounded_settings();
	mount_max_limits_mounts();
	return utest_end();
}
