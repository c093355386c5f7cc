/* The stat records from a program: the C library's struct stat and struct statx agree with
 * the raw statx bytes read at their documented offsets, for every kind of file; the statx
 * argument checks; readlink's buffer rules. */
#define _GNU_SOURCE
#include <stdint.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <fcntl.h>
#include "../utest.h"

/* System call numbers of the raw calls. */
enum { SYS_readlink = 89, SYS_statx = 332 };

static unsigned char raw[256];

static uint64_t u64(int off)
{
	uint64_t v;
	memcpy(&v, raw + off, 8);
	return v;
}
static uint32_t u32(int off)
{
	uint32_t v;
	memcpy(&v, raw + off, 4);
	return v;
}
static uint16_t u16(int off)
{
	uint16_t v;
	memcpy(&v, raw + off, 2);
	return v;
}

static long raw_statx(int dfd, const char *path, int flags, unsigned int mask)
{
	memset(raw, 0xa5, sizeof(raw));
	return syscall(SYS_statx, dfd, path, flags, mask, raw);
}

struct kind {
	const char *path;
	int flags;
	mode_t type;
};

/* One file: NULL or what disagrees. */
static const char *compare(const struct kind *k)
{
	static char why[256];
	struct stat st;
	struct statx sx;

	if (raw_statx(AT_FDCWD, k->path, k->flags, STATX_BASIC_STATS | STATX_MNT_ID))
		return "raw statx failed";
	if (fstatat(AT_FDCWD, k->path, &st, k->flags))
		return "fstatat failed";
	if (statx(AT_FDCWD, k->path, k->flags, STATX_BASIC_STATS | STATX_MNT_ID, &sx))
		return "statx failed";
#define AGREE(what, a, b)                                                                 \
	do {                                                                              \
		if ((uint64_t)(a) != (uint64_t)(b)) {                                     \
			snprintf(why, sizeof(why), "%s: %s %#llx, raw %#llx", k->path, what,  \
				 (unsigned long long)(a), (unsigned long long)(b));           \
			return why;                                                       \
		}                                                                         \
	} while (0)
	AGREE("mask", u32(0) & 0x7ff, 0x7ff);
	AGREE("mnt_id mask", u32(0) & 0x1000, 0x1000);
	AGREE("change cookie", u32(0) & 0x40000000, 0);
	AGREE("statx mask", sx.stx_mask, u32(0));
	AGREE("blksize", st.st_blksize, u32(4));
	AGREE("statx blksize", sx.stx_blksize, u32(4));
	AGREE("attributes", sx.stx_attributes, u64(8));
	AGREE("attribute bit 63", u64(8) >> 63, 0);
	AGREE("nlink", st.st_nlink, u32(16));
	AGREE("uid", st.st_uid, u32(20));
	AGREE("gid", st.st_gid, u32(24));
	AGREE("mode", st.st_mode, u16(28));
	AGREE("type", u16(28) & S_IFMT, k->type);
	AGREE("spare0", u16(30), 0);
	AGREE("ino", st.st_ino, u64(32));
	AGREE("size", st.st_size, u64(40));
	AGREE("blocks", st.st_blocks, u64(48));
	AGREE("attributes mask", sx.stx_attributes_mask, u64(56));
	/* The automount, DAX and mount-root bits are always known. */
	AGREE("attributes mask bits", u64(56) & 0x203000, 0x203000);
	AGREE("atime", st.st_atim.tv_sec, u64(64));
	AGREE("atime ns", st.st_atim.tv_nsec, u32(72));
	AGREE("atime reserved", u32(76), 0);
	AGREE("btime", sx.stx_btime.tv_sec, u64(80));
	AGREE("ctime", st.st_ctim.tv_sec, u64(96));
	AGREE("ctime ns", st.st_ctim.tv_nsec, u32(104));
	AGREE("mtime", st.st_mtim.tv_sec, u64(112));
	AGREE("mtime ns", st.st_mtim.tv_nsec, u32(120));
	AGREE("rdev major", major(st.st_rdev), u32(128));
	AGREE("rdev minor", minor(st.st_rdev), u32(132));
	AGREE("dev major", major(st.st_dev), u32(136));
	AGREE("dev minor", minor(st.st_dev), u32(140));
	AGREE("statx mnt_id", sx.stx_mnt_id, u64(144));
	for (int off = 180; off < 256; off += 4)
		AGREE("spare", u32(off), 0);
	/* The nanoseconds are a nanosecond count. */
	AGREE("mtime ns range", u32(120) < 1000000000, 1);
	return NULL;
#undef AGREE
}

static void records(void)
{
	int fd = open("/tmp/st.file", O_CREAT | O_RDWR | O_TRUNC, 0640);
	UTEST_CHECK("records", fd >= 0 && write(fd, "0123456789", 10) == 10);
	close(fd);
	mkdir("/tmp/st.dir", 0750);
	symlink("st.file", "/tmp/st.link");
	mkfifo("/tmp/st.fifo", 0600);
	mknod("/tmp/st.chr", S_IFCHR | 0600, makedev(4, 300));
	mknod("/tmp/st.blk", S_IFBLK | 0600, makedev(259, 70000));
	link("/tmp/st.file", "/tmp/st.hard");
	static const struct kind kinds[] = {
		{ "/tmp/st.file", 0, S_IFREG },
		{ "/tmp/st.hard", 0, S_IFREG },
		{ "/tmp/st.dir", 0, S_IFDIR },
		{ "/tmp/st.link", AT_SYMLINK_NOFOLLOW, S_IFLNK },
		{ "/tmp/st.link", 0, S_IFREG },
		{ "/tmp/st.fifo", 0, S_IFIFO },
		{ "/tmp/st.chr", 0, S_IFCHR },
		{ "/tmp/st.blk", 0, S_IFBLK },
		{ "/", 0, S_IFDIR },
	};
	for (size_t i = 0; i < sizeof(kinds) / sizeof(kinds[0]); i++) {
		const char *why = compare(&kinds[i]);
		if (why) {
			utest_fail("records", "%s", why);
			return;
		}
	}
	/* Spot values the raw bytes must carry. */
	UTEST_CHECK("records", raw_statx(AT_FDCWD, "/tmp/st.file", 0, STATX_BASIC_STATS) == 0);
	UTEST_CHECK("records", u64(40) == 10 && u32(16) == 2 && (u16(28) & 07777) == 0640);
	UTEST_CHECK("records", raw_statx(AT_FDCWD, "/tmp/st.blk", 0, STATX_BASIC_STATS) == 0);
	UTEST_CHECK("records", u32(128) == 259 && u32(132) == 70000);
	UTEST_CHECK("records", raw_statx(AT_FDCWD, "/tmp/st.link", AT_SYMLINK_NOFOLLOW,
					 STATX_BASIC_STATS) == 0);
	UTEST_CHECK("records", u64(40) == strlen("st.file"));
	utest_ok("records");
}

/* The root of a mount says so; a file below it does not. */
static void mount_root(void)
{
	mkdir("/tmp/st.mnt", 0755);
	UTEST_CHECK("mount_root", mount("none", "/tmp/st.mnt", "tmpfs", 0, NULL) == 0);
	UTEST_CHECK("mount_root", raw_statx(AT_FDCWD, "/tmp/st.mnt", 0, STATX_BASIC_STATS) == 0);
	UTEST_CHECK("mount_root", u64(8) & 0x2000);
	uint32_t minor_dev = u32(140);
	struct stat st;
	UTEST_CHECK("mount_root", stat("/tmp/st.mnt", &st) == 0 && minor(st.st_dev) == minor_dev);
	UTEST_CHECK("mount_root", raw_statx(AT_FDCWD, "/tmp/st.dir", 0, STATX_BASIC_STATS) == 0);
	UTEST_CHECK("mount_root", !(u64(8) & 0x2000) && u32(140) != minor_dev);
	/* noatime: the access time is not reported. */
	UTEST_CHECK("mount_root", mount("none", "/tmp/st.mnt", NULL, MS_REMOUNT | MS_NOATIME, NULL) == 0);
	UTEST_CHECK("mount_root", raw_statx(AT_FDCWD, "/tmp/st.mnt", 0, STATX_BASIC_STATS) == 0);
	UTEST_CHECK("mount_root", (u32(0) & 0x7ff) == 0x7ff);
	UTEST_CHECK("mount_root", umount("/tmp/st.mnt") == 0);
	utest_ok("mount_root");
}

static void arguments(void)
{
	errno = 0;
	UTEST_CHECK("arguments", raw_statx(AT_FDCWD, "/tmp/st.file", 0, 0x80000000u) == -1 &&
					 errno == EINVAL);
	errno = 0;
	UTEST_CHECK("arguments", raw_statx(AT_FDCWD, "/tmp/st.file", 0x6000, STATX_BASIC_STATS) == -1 &&
					 errno == EINVAL);
	errno = 0;
	UTEST_CHECK("arguments", raw_statx(AT_FDCWD, "/tmp/st.file", 0x1, STATX_BASIC_STATS) == -1 &&
					 errno == EINVAL);
	UTEST_CHECK("arguments", raw_statx(AT_FDCWD, "/tmp/st.file", 0, 0x40000000u | 0x7ff) == 0);
	UTEST_CHECK("arguments", !(u32(0) & 0x40000000u));
	/* An empty name with AT_EMPTY_PATH is the descriptor itself, a path-only one too. */
	int fd = open("/tmp/st.file", O_PATH);
	UTEST_CHECK("arguments", fd >= 0);
	UTEST_CHECK("arguments", raw_statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS) == 0);
	UTEST_CHECK("arguments", u64(40) == 10);
	struct stat st;
	UTEST_CHECK("arguments", fstat(fd, &st) == 0 && st.st_size == 10);
	errno = 0;
	UTEST_CHECK("arguments", raw_statx(fd, "", 0, STATX_BASIC_STATS) == -1 && errno == ENOENT);
	close(fd);
	errno = 0;
	UTEST_CHECK("arguments", raw_statx(AT_FDCWD, "/tmp/st.file/x", 0, STATX_BASIC_STATS) == -1 &&
					 errno == ENOTDIR);
	errno = 0;
	UTEST_CHECK("arguments", stat("/tmp/none/x", &st) == -1 && errno == ENOENT);
	utest_ok("arguments");
}

static void links(void)
{
	char buf[32];

	memset(buf, 'x', sizeof(buf));
	errno = 0;
	UTEST_CHECK("readlink", syscall(SYS_readlink, "/tmp/st.link", buf, 0) == -1 && errno == EINVAL);
	/* A short buffer gets what fits and no NUL. */
	UTEST_CHECK("readlink", readlink("/tmp/st.link", buf, 4) == 4);
	UTEST_CHECK("readlink", !memcmp(buf, "st.fxxx", 7));
	UTEST_CHECK("readlink", readlink("/tmp/st.link", buf, sizeof(buf)) == 7);
	UTEST_CHECK("readlink", !memcmp(buf, "st.filex", 8));
	errno = 0;
	UTEST_CHECK("readlink", readlink("/tmp/st.file", buf, sizeof(buf)) == -1 && errno == EINVAL);
	errno = 0;
	UTEST_CHECK("readlink", readlinkat(AT_FDCWD, "", buf, sizeof(buf)) == -1 && errno == ENOENT);
	/* A path-only descriptor of the link itself, with an empty name. */
	int fd = open("/tmp/st.link", O_PATH | O_NOFOLLOW);
	UTEST_CHECK("readlink", fd >= 0 && readlinkat(fd, "", buf, sizeof(buf)) == 7);
	close(fd);
	/* busybox agrees. */
	FILE *p = popen("readlink /tmp/st.link; stat -c '%s %h %a %F' /tmp/st.file /tmp/st.dir", "r");
	char out[256] = "";
	size_t n = p ? fread(out, 1, sizeof(out) - 1, p) : 0;
	out[n] = '\0';
	UTEST_CHECK("readlink", p && pclose(p) == 0);
	struct stat st;
	UTEST_CHECK("readlink", stat("/tmp/st.dir", &st) == 0);
	char want[256];
	snprintf(want, sizeof(want), "st.file\n10 2 640 regular file\n%ld %ld 750 directory\n",
		 (long)st.st_size, (long)st.st_nlink);
	if (strcmp(out, want)) {
		utest_fail("readlink", "busybox printed '%s', expected '%s'", out, want);
		return;
	}
	utest_ok("readlink");
}

int main(void)
{
	utest_start("stat");
	records();
	mount_root();
	arguments();
	links();
	const char *names[] = { "/tmp/st.file", "/tmp/st.hard", "/tmp/st.link", "/tmp/st.fifo",
				"/tmp/st.chr", "/tmp/st.blk" };
	for (size_t i = 0; i < sizeof(names) / sizeof(names[0]); i++)
		unlink(names[i]);
	rmdir("/tmp/st.dir");
	rmdir("/tmp/st.mnt");
	return utest_end();
}
