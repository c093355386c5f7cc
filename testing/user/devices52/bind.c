/* Binding from user space: the test device "utest-bind" on the platform bus is unbound and
 * bound again through its driver's "unbind" and "bind" files, the links follow and the
 * driver's counts show one removal and one probe per write; the names of missing or
 * unbound devices and a second bind are refused. */
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include "../utest.h"

#define DRV "/sys/bus/platform/drivers/utest-bind"
#define DEV "/sys/bus/platform/devices/utest-bind"

static ssize_t read_text(const char *path, char *buf, size_t size)
{
	int fd = open(path, O_RDONLY);
	ssize_t n;

	if (fd < 0)
		return -1;
	n = read(fd, buf, size - 1);
	close(fd);
	if (n >= 0)
		buf[n] = '\0';
	return n;
}

/* Whether the device's "driver" link and the driver's link to the device are both there
 * (1), both gone (0), or only one of them (-1). */
static int bound(void)
{
	struct stat st;
	int dev_link = lstat(DEV "/driver", &st) == 0 && S_ISLNK(st.st_mode);
	int drv_link = lstat(DRV "/utest-bind", &st) == 0 && S_ISLNK(st.st_mode);
	return dev_link == drv_link ? dev_link : -1;
}

static int counts_are(int probes, int removes)
{
	char text[32], want[32];

	snprintf(want, sizeof(want), "%d %d\n", probes, removes);
	return read_text(DRV "/counts", text, sizeof(text)) > 0 && strcmp(text, want) == 0;
}

static void unbind_bind(void)
{
	char target[256];
	ssize_t n;

	UTEST_CHECK("unbind_bind", bound() == 1 && counts_are(1, 0));
	n = readlink(DEV "/driver", target, sizeof(target) - 1);
	UTEST_CHECK("unbind_bind", n > 0);
	target[n] = '\0';
	UTEST_CHECK("unbind_bind", strcmp(target, "../../../bus/platform/drivers/utest-bind") == 0);

	UTEST_CHECK("unbind_bind", utest_write_text(DRV "/unbind", "utest-bind\n") == 0);
	UTEST_CHECK("unbind_bind", bound() == 0 && counts_are(1, 1));
	UTEST_CHECK("unbind_bind", utest_write_text(DRV "/bind", "utest-bind") == 0);
	UTEST_CHECK("unbind_bind", bound() == 1 && counts_are(2, 1));
	utest_ok("unbind_bind");
}

static void refused(void)
{
	/* Bound already: a second bind reaches no probe. */
	errno = 0;
	UTEST_CHECK("refused", utest_write_text(DRV "/bind", "utest-bind\n") == -1 && errno == EBUSY);
	errno = 0;
	UTEST_CHECK("refused", utest_write_text(DRV "/bind", "no-such-device\n") == -1 && errno == ENODEV);
	errno = 0;
	UTEST_CHECK("refused", utest_write_text(DRV "/unbind", "no-such-device\n") == -1 && errno == ENODEV);
	UTEST_CHECK("refused", utest_write_text(DRV "/unbind", "utest-bind\n") == 0);
	/* Not bound now: unbinding it again finds nothing to do. */
	errno = 0;
	UTEST_CHECK("refused", utest_write_text(DRV "/unbind", "utest-bind\n") == -1 && errno == ENODEV);
	UTEST_CHECK("refused", counts_are(2, 2));
	UTEST_CHECK("refused", utest_write_text(DRV "/bind", "utest-bind\n") == 0);
	UTEST_CHECK("refused", bound() == 1 && counts_are(3, 2));
	/* The files are root's and write-only. */
	struct stat st;
	UTEST_CHECK("refused", stat(DRV "/bind", &st) == 0 && (st.st_mode & 07777) == 0200);
	UTEST_CHECK("refused", stat(DRV "/unbind", &st) == 0 && (st.st_mode & 07777) == 0200);
	utest_ok("refused");
}

int main(void)
{
	utest_start("bind");
	mkdir("/sys", 0555);
	mount("sysfs", "/sys", "sysfs", 0, NULL); /* EBUSY when already there */
	unbind_bind();
	refused();
	return utest_end();
}
