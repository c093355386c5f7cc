/* Booted with "printk.devkmsg=bogus printk.devkmsg=off": the bad value is logged and
 * ignored, "off" closes /dev/kmsg and fixes the control, which the sysctl can no longer
 * change; the log is still read through the syslog call. */
#include <fcntl.h>
#include <sys/klog.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include "../utest.h"

static char buf[1 << 20];

static ssize_t read_text(const char *path, char *out, size_t size)
{
	int fd = open(path, O_RDONLY);
	ssize_t n, total = 0;

	if (fd < 0)
		return -1;
	while (total < (ssize_t)size - 1 && (n = read(fd, out + total, size - 1 - total)) > 0)
		total += n;
	close(fd);
	out[total] = '\0';
	return total;
}

static void device_closed(void)
{
	int modes[] = { O_RDONLY, O_WRONLY, O_RDWR };

	for (size_t i = 0; i < sizeof(modes) / sizeof(modes[0]); i++) {
		int fd;

		errno = 0;
		fd = open("/dev/kmsg", modes[i]);
		if (fd >= 0 || errno != EPERM) {
			utest_fail("device_closed", "open mode %d: %d, errno %d", modes[i], fd, errno);
			if (fd >= 0)
				close(fd);
			return;
		}
	}
	utest_ok("device_closed");
}

static void control_fixed(void)
{
	const char *path = "/proc/sys/kernel/printk_devkmsg";
	char text[32];
	int fd;
	ssize_t n;

	UTEST_CHECK("control_fixed", read_text(path, text, sizeof(text)) > 0);
	UTEST_CHECK("control_fixed", !strcmp(text, "off\n"));
	fd = open(path, O_WRONLY);
	UTEST_CHECK("control_fixed", fd >= 0);
	errno = 0;
	n = write(fd, "on\n", 3);
	close(fd);
	UTEST_CHECK("control_fixed", n == -1 && errno == EINVAL);
	UTEST_CHECK("control_fixed", read_text(path, text, sizeof(text)) > 0 && !strcmp(text, "off\n"));
	utest_ok("control_fixed");
}

static void bad_value_logged(void)
{
	int size = klogctl(10, NULL, 0);
	int n;

	UTEST_CHECK("bad_value_logged", size > 0 && (size_t)size <= sizeof(buf) - 1);
	n = klogctl(3, buf, size);
	UTEST_CHECK("bad_value_logged", n > 0);
	buf[n] = '\0';
	UTEST_CHECK("bad_value_logged", strstr(buf, "] printk: printk.devkmsg: bad option string 'bogus'\n"));
	/* Handled by its own code: not passed on as an unknown parameter. */
	char *unknown = strstr(buf, "Unknown kernel command line parameters");
	UTEST_CHECK("bad_value_logged", !unknown || !strstr(unknown, "devkmsg"));
	/* Busybox dmesg reads the same log. */
	UTEST_CHECK("bad_value_logged", system("dmesg | grep -q \"printk.devkmsg: bad option string 'bogus'\"") == 0);
	utest_ok("bad_value_logged");
}

int main(void)
{
	utest_start("devkmsg_off");
	mkdir("/proc", 0555);
	mount("proc", "/proc", "proc", 0, NULL);
	mkdir("/dev", 0755);
	mount("devtmpfs", "/dev", "devtmpfs", 0, NULL);
	device_closed();
	control_fixed();
	bad_value_logged();
	return utest_end();
}
