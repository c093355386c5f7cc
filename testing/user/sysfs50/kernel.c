/* /sys/kernel from user space: the filesystem's magic number, the boot-parameter page
 * (its setup header goes to the log for the host to compare with the image it booted),
 * the warning count rising by one for one warning, and the restart type's text. */
#include <fcntl.h>
#include <stdint.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include "../utest.h"

#define SYSFS_MAGIC 0x62656572
#define HDR_START 0x1f1
#define HDR_END 0x268

static void sys_mount(void)
{
	mkdir("/sys", 0555);
	mount("sysfs", "/sys", "sysfs", 0, NULL); /* EBUSY when already there */
}

static void magic(void)
{
	struct statfs st;

	UTEST_CHECK("magic", statfs("/sys", &st) == 0);
	UTEST_CHECK("magic", st.f_type == SYSFS_MAGIC);
	utest_ok("magic");
}

static void boot_params(void)
{
	static unsigned char page[8192];
	char text[32], want[32];
	int fd = open("/sys/kernel/boot_params/data", O_RDONLY);
	ssize_t n, total = 0;

	UTEST_CHECK("boot_params", fd >= 0);
	while ((n = read(fd, page + total, sizeof(page) - total)) > 0)
		total += n;
	UTEST_CHECK("boot_params", n == 0 && total == 4096);
	/* At and past the end: nothing. */
	UTEST_CHECK("boot_params", pread(fd, text, sizeof(text), 4096) == 0);
	UTEST_CHECK("boot_params", pread(fd, text, sizeof(text), 8192) == 0);
	close(fd);
	UTEST_CHECK("boot_params", memcmp(page + 0x202, "HdrS", 4) == 0);
	UTEST_CHECK("boot_params", utest_read_text("/sys/kernel/boot_params/version", text, sizeof(text)) > 0);
	snprintf(want, sizeof(want), "0x%04x\n", page[0x206] | page[0x207] << 8);
	UTEST_CHECK("boot_params", strcmp(text, want) == 0);
	/* The header as the kernel holds it, for the host to compare with the image. */
	printf("sysfs50-setup-header: ");
	for (int i = HDR_START; i < HDR_END; i++)
		printf("%02x", page[i]);
	printf("\n");
	utest_ok("boot_params");
}

static void warn_count(void)
{
	char before[32], after[32];

	UTEST_CHECK("warn_count", utest_read_text("/sys/kernel/warn_count", before, sizeof(before)) > 0);
	UTEST_CHECK("warn_count", utest_write_text("/sys/kernel/utest_warn", "1\n") == 0);
	UTEST_CHECK("warn_count", utest_read_text("/sys/kernel/warn_count", after, sizeof(after)) > 0);
	if (atoi(after) != atoi(before) + 1) {
		utest_fail("warn_count", "'%s' before one warning, '%s' after", before, after);
		return;
	}
	/* The file itself is read-only, even for root. */
	errno = 0;
	UTEST_CHECK("warn_count", utest_write_text("/sys/kernel/warn_count", "0\n") == -1 && errno == EACCES);
	utest_ok("warn_count");
}

static void reboot_type(void)
{
	char old[32], text[32];

	UTEST_CHECK("reboot_type", utest_read_text("/sys/kernel/reboot/type", old, sizeof(old)) > 0);
	UTEST_CHECK("reboot_type", utest_write_text("/sys/kernel/reboot/type", "triple") == 0);
	UTEST_CHECK("reboot_type", utest_read_text("/sys/kernel/reboot/type", text, sizeof(text)) > 0);
	UTEST_CHECK("reboot_type", strcmp(text, "triple\n") == 0);
	errno = 0;
	UTEST_CHECK("reboot_type", utest_write_text("/sys/kernel/reboot/type", "foo") == -1 && errno == EINVAL);
	/* The refused text changed nothing. */
	UTEST_CHECK("reboot_type", utest_read_text("/sys/kernel/reboot/type", text, sizeof(text)) > 0);
	UTEST_CHECK("reboot_type", strcmp(text, "triple\n") == 0);
	UTEST_CHECK("reboot_type", utest_write_text("/sys/kernel/reboot/type", old) == 0);
	UTEST_CHECK("reboot_type", utest_read_text("/sys/kernel/reboot/type", text, sizeof(text)) > 0);
	UTEST_CHECK("reboot_type", strcmp(text, old) == 0);
	utest_ok("reboot_type");
}

int main(void)
{
	utest_start("kernel");
	sys_mount();
	magic();
	boot_params();
	warn_count();
	reboot_type();
	return utest_end();
}
