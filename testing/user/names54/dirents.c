/* Directory reading from a program: raw getdents64 and getdents records parsed by their
 * documented offsets give the names and types that readdir(3) gives, for every buffer size
 * from one record up; the record sizes, the d_off of the last record, and the refusals. */
#define _GNU_SOURCE
#include <dirent.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <fcntl.h>
#include "../utest.h"

/* System call numbers of the raw calls. */
enum { SYS_getdents = 78, SYS_getdents64 = 217 };

#define DIR54 "/tmp/dents"
#define COUNT 310

static unsigned char buf[8192];

struct entry {
	char name[64];
	unsigned char type;
	uint64_t ino;
	int seen;
};
static struct entry want[COUNT + 2];
static int nwant;

static struct entry *find(const char *name)
{
	for (int i = 0; i < nwant; i++)
		if (!strcmp(want[i].name, name))
			return &want[i];
	return NULL;
}

static int populate(void)
{
	mkdir(DIR54, 0755);
	for (int i = 0; i < COUNT; i++) {
		char path[128];
		/* Names of every length from 1 to 40 characters, and a few kinds of file. */
		int len = 1 + i % 40;
		char name[48];
		int digits = snprintf(name, sizeof(name), "%d", i);
		if (len > digits) {
			memset(name + digits, 'n', len - digits);
			name[len] = '\0';
		}
		snprintf(path, sizeof(path), DIR54 "/%s", name);
		int ret;
		switch (i % 5) {
		case 0:
			ret = mkdir(path, 0755);
			break;
		case 1:
			ret = symlink("target", path);
			break;
		case 2:
			ret = mkfifo(path, 0600);
			break;
		case 3:
			ret = mknod(path, S_IFCHR | 0600, makedev(1, 3));
			break;
		default:
			ret = close(open(path, O_CREAT | O_WRONLY, 0600));
		}
		if (ret)
			return -1;
	}
	/* What readdir(3) reports is the reference. */
	DIR *d = opendir(DIR54);
	struct dirent *de;
	if (!d)
		return -1;
	while ((de = readdir(d)) && nwant < COUNT + 2) {
		snprintf(want[nwant].name, sizeof(want[nwant].name), "%.63s", de->d_name);
		want[nwant].type = de->d_type;
		want[nwant].ino = de->d_ino;
		nwant++;
	}
	closedir(d);
	return nwant == COUNT + 2 ? 0 : -1;
}

static const char *check_types(void)
{
	static char why[160];
	for (int i = 0; i < nwant; i++) {
		struct stat st;
		char path[128];
		snprintf(path, sizeof(path), DIR54 "/%.63s", want[i].name);
		if (lstat(path, &st))
			return "lstat failed";
		if (want[i].type != (st.st_mode & S_IFMT) >> 12 || want[i].ino != st.st_ino) {
			snprintf(why, sizeof(why), "%.63s: type %d inode %llu, lstat says %o %llu",
				 want[i].name, want[i].type, (unsigned long long)want[i].ino,
				 st.st_mode & S_IFMT, (unsigned long long)st.st_ino);
			return why;
		}
	}
	return NULL;
}

/* Lists the directory with records of the given layout through a buffer of `size` bytes:
 * NULL when every name is seen once with readdir(3)'s type and inode, the record lengths are
 * right and the last d_off is the position. */
static const char *list(int legacy, size_t size)
{
	static char why[200];
	int fd = open(DIR54, O_RDONLY | O_DIRECTORY);
	long n;

	if (fd < 0)
		return "open failed";
	for (int i = 0; i < nwant; i++)
		want[i].seen = 0;
	int total = 0;
	while ((n = syscall(legacy ? SYS_getdents : SYS_getdents64, fd, buf, size)) > 0) {
		int64_t last_off = 0;
		for (long off = 0; off < n;) {
			unsigned char *r = buf + off;
			uint64_t ino;
			int64_t d_off;
			uint16_t reclen;
			memcpy(&ino, r, 8);
			memcpy(&d_off, r + 8, 8);
			memcpy(&reclen, r + 16, 2);
			const char *name = (const char *)r + (legacy ? 18 : 19);
			unsigned char type = legacy ? r[reclen - 1] : r[18];
			size_t base = legacy ? 18 + 2 : 19 + 1;
			size_t expect_len = (base + strlen(name) + 7) & ~(size_t)7;
			if (reclen != expect_len) {
				snprintf(why, sizeof(why), "'%.64s': record of %u bytes, expected %zu", name,
					 reclen, expect_len);
				close(fd);
				return why;
			}
			struct entry *e = find(name);
			if (!e || e->type != type || e->ino != ino) {
				snprintf(why, sizeof(why), "'%.64s' (type %d inode %llu) not as readdir said",
					 name, type, (unsigned long long)ino);
				close(fd);
				return why;
			}
			e->seen++;
			total++;
			last_off = d_off;
			off += reclen;
		}
		if (last_off != lseek(fd, 0, SEEK_CUR)) {
			close(fd);
			return "the last d_off is not the position";
		}
	}
	close(fd);
	if (n < 0) {
		snprintf(why, sizeof(why), "getdents (%s) through %zu bytes failed with errno %d",
			 legacy ? "getdents" : "getdents64", size, errno);
		return why;
	}
	for (int i = 0; i < nwant; i++)
		if (want[i].seen != 1) {
			snprintf(why, sizeof(why), "'%.64s' seen %d times (%d records)", want[i].name,
				 want[i].seen, total);
			return why;
		}
	return NULL;
}

static void against_readdir(void)
{
	UTEST_CHECK("against_readdir", populate() == 0);
	const char *why = check_types();
	for (size_t size = 64; !why && size <= 600; size++)
		why = list(0, size);
	if (!why)
		why = list(0, sizeof(buf));
	for (size_t size = 64; !why && size <= 600; size += 7)
		why = list(1, size);
	if (why) {
		utest_fail("against_readdir", "%s", why);
		return;
	}
	utest_ok("against_readdir");
}

/* A seek back to a record's d_off continues after that record. */
static void resume(void)
{
	int fd = open(DIR54, O_RDONLY | O_DIRECTORY);
	UTEST_CHECK("resume", fd >= 0);
	long n = syscall(SYS_getdents64, fd, buf, sizeof(buf));
	UTEST_CHECK("resume", n > 200);
	/* The third record's offset and the fourth record's name. */
	long off = 0;
	int64_t d_off = 0;
	for (int i = 0; i < 3; i++) {
		uint16_t reclen;
		memcpy(&reclen, buf + off + 16, 2);
		memcpy(&d_off, buf + off + 8, 8);
		off += reclen;
	}
	char fourth[64];
	snprintf(fourth, sizeof(fourth), "%.63s", (char *)buf + off + 19);
	UTEST_CHECK("resume", lseek(fd, d_off, SEEK_SET) == d_off);
	UTEST_CHECK("resume", syscall(SYS_getdents64, fd, buf, 64) > 0);
	UTEST_CHECK("resume", !strcmp((char *)buf + 19, fourth));
	close(fd);
	utest_ok("resume");
}

static void sizes_and_errors(void)
{
	mkdir("/tmp/one", 0755);
	close(open("/tmp/one/a", O_CREAT | O_WRONLY, 0600));
	int fd = open("/tmp/one", O_RDONLY | O_DIRECTORY);
	UTEST_CHECK("sizes", fd >= 0);
	/* "." is 24 bytes in both layouts: one byte less holds nothing. */
	errno = 0;
	UTEST_CHECK("sizes", syscall(SYS_getdents64, fd, buf, 23) == -1 && errno == EINVAL);
	UTEST_CHECK("sizes", syscall(SYS_getdents64, fd, buf, 24) == 24);
	uint16_t reclen;
	memcpy(&reclen, buf + 16, 2);
	UTEST_CHECK("sizes", reclen == 24 && buf[19] != 0 && buf[20] == 0);
	UTEST_CHECK("sizes", syscall(SYS_getdents64, fd, buf, sizeof(buf)) == 48);
	UTEST_CHECK("sizes", syscall(SYS_getdents64, fd, buf, sizeof(buf)) == 0);
	UTEST_CHECK("sizes", lseek(fd, 0, SEEK_SET) == 0);
	errno = 0;
	UTEST_CHECK("sizes", syscall(SYS_getdents, fd, buf, 23) == -1 && errno == EINVAL);
	UTEST_CHECK("sizes", syscall(SYS_getdents, fd, buf, 24) == 24);
	UTEST_CHECK("sizes", buf[23] == DT_DIR);
	close(fd);
	/* Not a directory; a directory removed while open. */
	fd = open("/tmp/one/a", O_RDONLY);
	errno = 0;
	UTEST_CHECK("sizes", syscall(SYS_getdents64, fd, buf, sizeof(buf)) == -1 && errno == ENOTDIR);
	close(fd);
	errno = 0;
	UTEST_CHECK("sizes", syscall(SYS_getdents64, 999, buf, sizeof(buf)) == -1 && errno == EBADF);
	fd = open("/tmp/one", O_RDONLY | O_DIRECTORY);
	UTEST_CHECK("sizes", unlink("/tmp/one/a") == 0 && rmdir("/tmp/one") == 0);
	errno = 0;
	UTEST_CHECK("sizes", syscall(SYS_getdents64, fd, buf, sizeof(buf)) == -1 && errno == ENOENT);
	close(fd);
	/* A bad buffer. */
	fd = open("/", O_RDONLY | O_DIRECTORY);
	errno = 0;
	UTEST_CHECK("sizes", syscall(SYS_getdents64, fd, (void *)16, 4096) == -1 && errno == EFAULT);
	close(fd);
	utest_ok("sizes");
}

/* busybox ls and find see what readdir(3) sees. */
static void programs(void)
{
	FILE *p = popen("ls -a " DIR54 " | wc -l; find " DIR54 " -type p | wc -l", "r");
	char out[64] = "";
	size_t n = p ? fread(out, 1, sizeof(out) - 1, p) : 0;
	out[n] = '\0';
	UTEST_CHECK("programs", p && pclose(p) == 0);
	char expect[64];
	snprintf(expect, sizeof(expect), "%d\n%d\n", COUNT + 2, COUNT / 5);
	if (strcmp(out, expect)) {
		utest_fail("programs", "printed '%s', expected '%s'", out, expect);
		return;
	}
	UTEST_CHECK("programs", system("rm -r " DIR54) == 0);
	struct stat st;
	UTEST_CHECK("programs", stat(DIR54, &st) == -1 && errno == ENOENT);
	utest_ok("programs");
}

int main(void)
{
	utest_start("dirents");
	against_readdir();
	resume();
	sizes_and_errors();
	programs();
	return utest_end();
}
