/* Filesystem statistics from user space: the flags a read-only bind mount adds, a
 * path-only descriptor, the old device-number call, and the errors of bad names, bad
 * descriptors and bad buffers. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include "../utest.h"

/* The old call's record. */
struct ustat_rec {
	int f_tfree;
	uint64_t f_tinode;
	char f_fname[6];
	char f_fpack[6];
};

static void mount_flags(void)
{
	struct statfs st;
	struct statvfs sv;

	mkdir("/sfs", 0755);
	mkdir("/sfs_ro", 0755);
	UTEST_CHECK("mount_flags", mount("none", "/sfs", "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") == 0);
	UTEST_CHECK("mount_flags", mount("/sfs", "/sfs_ro", NULL, MS_BIND, NULL) == 0);
	UTEST_CHECK("mount_flags",
		    mount(NULL, "/sfs_ro", NULL, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOEXEC, NULL) == 0);
	UTEST_CHECK("mount_flags", statfs("/sfs", &st) == 0);
	/* The flags are meaningful (ST_VALID, 0x20). */
	UTEST_CHECK("mount_flags", (st.f_flags & 0x20) && !(st.f_flags & ST_RDONLY));
	UTEST_CHECK("mount_flags", (st.f_flags & (ST_NOSUID | ST_NODEV)) == (ST_NOSUID | ST_NODEV));
	UTEST_CHECK("mount_flags", st.f_frsize == st.f_bsize && st.f_blocks == 16);
	UTEST_CHECK("mount_flags", statfs("/sfs_ro", &st) == 0);
	UTEST_CHECK("mount_flags", (st.f_flags & (ST_RDONLY | ST_NOEXEC)) == (ST_RDONLY | ST_NOEXEC));
	/* The C library's statvfs reads the same flags. */
	UTEST_CHECK("mount_flags", statvfs("/sfs_ro", &sv) == 0 && (sv.f_flag & ST_RDONLY));
	UTEST_CHECK("mount_flags", umount("/sfs_ro") == 0);
	utest_ok("mount_flags");
}

static void by_descriptor_and_device(void)
{
	struct statfs a, b;
	struct stat s;
	struct ustat_rec u;

	int fd = open("/sfs", O_PATH);
	UTEST_CHECK("by_descriptor_and_device", fd >= 0);
	UTEST_CHECK("by_descriptor_and_device", fstatfs(fd, &a) == 0 && statfs("/sfs", &b) == 0);
	UTEST_CHECK("by_descriptor_and_device", a.f_type == b.f_type && a.f_blocks == b.f_blocks);
	close(fd);
	errno = 0;
	UTEST_CHECK("by_descriptor_and_device", fstatfs(fd, &a) == -1 && errno == EBADF);

	UTEST_CHECK("by_descriptor_and_device", stat("/sfs", &s) == 0);
	memset(&u, 0xa5, sizeof(u));
	UTEST_CHECK("by_descriptor_and_device", syscall(SYS_ustat, (unsigned int)s.st_dev, &u) == 0);
	UTEST_CHECK("by_descriptor_and_device", u.f_tfree == 16 && u.f_tinode == b.f_ffree);
	UTEST_CHECK("by_descriptor_and_device", u.f_fname[0] == 0 && u.f_fpack[5] == 0);
	errno = 0;
	UTEST_CHECK("by_descriptor_and_device",
		    syscall(SYS_ustat, 0xfffff0ffu, &u) == -1 && errno == EINVAL);
	UTEST_CHECK("by_descriptor_and_device", umount("/sfs") == 0);
	utest_ok("by_descriptor_and_device");
}

static void errors(void)
{
	struct statfs st;

	errno = 0;
	UTEST_CHECK("errors", statfs("/no/such/dir", &st) == -1 && errno == ENOENT);
	errno = 0;
	UTEST_CHECK("errors", syscall(SYS_statfs, "/", (void *)8) == -1 && errno == EFAULT);
	errno = 0;
	UTEST_CHECK("errors", fstatfs(-1, &st) == -1 && errno == EBADF);
	/* Another filesystem type answers with its own magic. */
	mkdir("/proc", 0555);
	UTEST_CHECK("errors", mount("proc", "/proc", "proc", 0, NULL) == 0 || errno == EBUSY);
	UTEST_CHECK("errors", statfs("/proc", &st) == 0 && st.f_type == 0x9fa0);
	utest_ok("errors");
}

int main(void)
{
	utest_start("statfs");
	mount_flags();
	by_descriptor_and_device();
	errors();
	return utest_end();
}
