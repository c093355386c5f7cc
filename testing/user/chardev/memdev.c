/* The memory devices as a program sees them: minors without a device, null, zero, full
 * and the I/O port device's positions. */
#include "chardev.h"

static char buf[65536];

/* Minors 6, 10 and 12 of major 1 have no device: nodes made for them open with ENXIO. */
static void missing_minors(void)
{
	static const unsigned int minors[] = { 6, 10, 12 };

	for (size_t i = 0; i < sizeof(minors) / sizeof(minors[0]); i++) {
		char path[32];
		int fd;

		snprintf(path, sizeof(path), "/tmp/mem%u", minors[i]);
		unlink(path);
		UTEST_CHECK("missing_minors", mknod(path, S_IFCHR | 0666, makedev(1, minors[i])) == 0);
		errno = 0;
		fd = open(path, O_RDWR);
		if (fd >= 0 || errno != ENXIO) {
			utest_fail("missing_minors", "minor %u: open gave %d, errno %d", minors[i], fd,
				   errno);
			if (fd >= 0)
				close(fd);
			return;
		}
		unlink(path);
	}
	utest_ok("missing_minors");
}

static void null_device(void)
{
	int fd = open("/dev/null", O_RDWR);
	static const struct {
		off_t offset;
		int whence;
	} seeks[] = { { 12345, SEEK_SET }, { -7, SEEK_CUR }, { 99, SEEK_END }, { 1L << 40, SEEK_SET } };

	UTEST_CHECK("null", fd >= 0);
	memset(buf, 'n', sizeof(buf));
	UTEST_CHECK("null", read(fd, buf, sizeof(buf)) == 0);
	UTEST_CHECK("null", write(fd, buf, sizeof(buf)) == (ssize_t)sizeof(buf));
	UTEST_CHECK("null", write(fd, buf, 1) == 1);
	for (size_t i = 0; i < sizeof(seeks) / sizeof(seeks[0]); i++) {
		UTEST_CHECK("null", lseek(fd, seeks[i].offset, seeks[i].whence) == 0);
		UTEST_CHECK("null", lseek(fd, 0, SEEK_CUR) == 0);
	}
	UTEST_CHECK("null", pwrite(fd, buf, 100, 5000) == 100);
	UTEST_CHECK("null", lseek(fd, 0, SEEK_CUR) == 0);
	close(fd);
	utest_ok("null");
}

static int all_zero(const char *p, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (p[i])
			return 0;
	return 1;
}

static void zero_device(void)
{
	int fd = open("/dev/zero", O_RDWR);

	UTEST_CHECK("zero", fd >= 0);
	memset(buf, 0xa5, sizeof(buf));
	UTEST_CHECK("zero", read(fd, buf, sizeof(buf)) == (ssize_t)sizeof(buf));
	UTEST_CHECK("zero", all_zero(buf, sizeof(buf)));
	UTEST_CHECK("zero", write(fd, "abc", 3) == 3);
	close(fd);
	utest_ok("zero");
}

static void full_device(void)
{
	int fd = open("/dev/full", O_RDWR);

	UTEST_CHECK("full", fd >= 0);
	errno = 0;
	UTEST_CHECK("full", write(fd, "x\n", 2) == -1 && errno == ENOSPC);
	memset(buf, 0x5a, 8192);
	UTEST_CHECK("full", read(fd, buf, 8192) == 8192);
	UTEST_CHECK("full", all_zero(buf, 8192));
	UTEST_CHECK("full", lseek(fd, 4096, SEEK_SET) == 0);
	close(fd);
	utest_ok("full");
}

/* The I/O ports are positions 0 to 65535: a read across the last one stops there. */
static void port_positions(void)
{
	int fd = open("/dev/port", O_RDWR);

	UTEST_CHECK("port", fd >= 0);
	UTEST_CHECK("port", lseek(fd, 65535, SEEK_SET) == 65535);
	UTEST_CHECK("port", read(fd, buf, 4) == 1);
	UTEST_CHECK("port", lseek(fd, 0, SEEK_CUR) == 65536);
	UTEST_CHECK("port", read(fd, buf, 4) == 0);
	UTEST_CHECK("port", lseek(fd, 0, SEEK_CUR) == 65536);
	UTEST_CHECK("port", write(fd, buf, 4) == 0);
	errno = 0;
	UTEST_CHECK("port", lseek(fd, -1, SEEK_SET) == -1 && errno == EOVERFLOW);
	errno = 0;
	UTEST_CHECK("port", lseek(fd, -65537, SEEK_CUR) == -1 && errno == EOVERFLOW);
	errno = 0;
	UTEST_CHECK("port", lseek(fd, 0, SEEK_END) == -1 && errno == EINVAL);
	UTEST_CHECK("port", lseek(fd, 0, SEEK_CUR) == 65536);
	UTEST_CHECK("port", lseek(fd, -16, SEEK_CUR) == 65520);
	close(fd);
	utest_ok("port");
}

static int open_port_unprivileged(void)
{
	int fd = open("/dev/port", O_RDONLY);

	return fd < 0 ? errno : 0;
}

/* The node is 0600 root's: another user cannot open it. */
static void port_owner_only(void)
{
	UTEST_CHECK("port_owner_only", as_unprivileged(open_port_unprivileged) == EACCES);
	utest_ok("port_owner_only");
}

int main(void)
{
	utest_start("memdev");
	chardev_setup();
	missing_minors();
	null_device();
	zero_device();
	full_device();
	port_positions();
	port_owner_only();
	return utest_end();
}
