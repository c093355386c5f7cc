/* The random devices as a program sees them: getrandom's flags and counts, writes to
 * /dev/urandom that add no credit, the entropy ioctls for root and for another user, and
 * the "kernel/random" sysctls. */
#include <sys/syscall.h>
#include "chardev.h"

int ioctl(int fd, unsigned long request, ...);

/* The entropy ioctls (group 'R'). */
#define RNDGETENTCNT 0x80045200UL
#define RNDADDTOENTCNT 0x40045201UL
#define RNDADDENTROPY 0x40085203UL
#define RNDZAPENTCNT 0x5204UL
#define RNDCLEARPOOL 0x5206UL
#define RNDRESEEDCRNG 0x5207UL

#define GRND_NONBLOCK 0x1
#define GRND_RANDOM 0x2
#define GRND_INSECURE 0x4

static long sys_getrandom(void *buf, size_t len, unsigned int flags)
{
	return syscall(SYS_getrandom, buf, len, flags);
}

static void getrandom_flags(void)
{
	static const struct {
		unsigned int flags;
		size_t len;
		long ret;
		int err;
	} rows[] = {
		{ 0x8, 16, -1, EINVAL },
		{ 0x80000000u, 16, -1, EINVAL },
		{ GRND_RANDOM | GRND_INSECURE, 16, -1, EINVAL },
		{ GRND_RANDOM | GRND_INSECURE | GRND_NONBLOCK, 16, -1, EINVAL },
		{ 0, 0, 0, 0 },
		{ GRND_NONBLOCK, 0, 0, 0 },
		{ GRND_NONBLOCK, 16, 16, 0 },
		{ GRND_RANDOM, 16, 16, 0 },
		{ GRND_INSECURE, 16, 16, 0 },
		{ 0, 4096, 4096, 0 },
	};
	static unsigned char buf[4096];

	for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		long ret;

		errno = 0;
		ret = sys_getrandom(buf, rows[i].len, rows[i].flags);
		if (ret != rows[i].ret || (ret < 0 && errno != rows[i].err)) {
			utest_fail("getrandom_flags", "flags %#x count %zu: %ld, errno %d", rows[i].flags,
				   rows[i].len, ret, errno);
			return;
		}
	}
	errno = 0;
	UTEST_CHECK("getrandom_flags", sys_getrandom((void *)16, 16, 0) == -1 && errno == EFAULT);
	utest_ok("getrandom_flags");
}

static void getrandom_differs(void)
{
	unsigned char a[16], b[16], zero[16] = { 0 };

	UTEST_CHECK("getrandom_differs", sys_getrandom(a, sizeof(a), 0) == 16);
	UTEST_CHECK("getrandom_differs", sys_getrandom(b, sizeof(b), GRND_NONBLOCK) == 16);
	UTEST_CHECK("getrandom_differs", memcmp(a, b, sizeof(a)) != 0);
	UTEST_CHECK("getrandom_differs", memcmp(a, zero, sizeof(a)) && memcmp(b, zero, sizeof(b)));
	utest_ok("getrandom_differs");
}

static long entropy_avail(void)
{
	char text[32];

	if (read_text("/proc/sys/kernel/random/entropy_avail", text, sizeof(text)) <= 0)
		return -1;
	return strtol(text, NULL, 10);
}

/* Written data is mixed in but credits nothing; reads go on giving distinct blocks. */
static void urandom_write(void)
{
	unsigned char data[100], a[32], b[32];
	int fd = open("/dev/urandom", O_RDWR);
	long before, after;
	int count = -1;

	UTEST_CHECK("urandom_write", fd >= 0);
	memset(data, 0x42, sizeof(data));
	before = entropy_avail();
	UTEST_CHECK("urandom_write", before >= 0);
	UTEST_CHECK("urandom_write", write(fd, data, sizeof(data)) == 100);
	after = entropy_avail();
	UTEST_CHECK("urandom_write", after == before);
	UTEST_CHECK("urandom_write", ioctl(fd, RNDGETENTCNT, &count) == 0 && count == after);
	UTEST_CHECK("urandom_write", read(fd, a, sizeof(a)) == 32 && read(fd, b, sizeof(b)) == 32);
	UTEST_CHECK("urandom_write", memcmp(a, b, sizeof(a)) != 0);
	close(fd);
	/* /dev/random takes writes the same way. */
	fd = open("/dev/random", O_WRONLY);
	UTEST_CHECK("urandom_write", fd >= 0 && write(fd, data, sizeof(data)) == 100);
	close(fd);
	utest_ok("urandom_write");
}

static const unsigned long privileged_ioctls[] = { RNDADDTOENTCNT, RNDADDENTROPY, RNDZAPENTCNT,
						   RNDCLEARPOOL, RNDRESEEDCRNG };

/* In the child: 0 when the count reads and every other ioctl is refused with EPERM. */
static int ioctls_unprivileged(void)
{
	int fd = open("/dev/urandom", O_RDONLY);
	int args[4] = { 8, 4, 0x11223344, 0 };
	int count = -1;

	if (fd < 0)
		return 1;
	if (ioctl(fd, RNDGETENTCNT, &count) != 0 || count < 0)
		return 2;
	for (size_t i = 0; i < sizeof(privileged_ioctls) / sizeof(privileged_ioctls[0]); i++) {
		errno = 0;
		if (ioctl(fd, privileged_ioctls[i], args) != -1 || errno != EPERM)
			return 10 + (int)i;
	}
	return 0;
}

static void ioctl_permissions(void)
{
	int status = as_unprivileged(ioctls_unprivileged);

	if (status != 0) {
		utest_fail("ioctl_permissions", "unprivileged child ended with %d", status);
		return;
	}
	utest_ok("ioctl_permissions");
}

static void ioctl_counts(void)
{
	int fd = open("/dev/urandom", O_RDONLY);
	struct {
		int entropy_count;
		int buf_size;
		unsigned int buf[2];
	} pool = { 16, 8, { 0x01020304, 0x05060708 } };
	int count;

	UTEST_CHECK("ioctl_counts", fd >= 0);
	count = -1;
	errno = 0;
	UTEST_CHECK("ioctl_counts", ioctl(fd, RNDADDTOENTCNT, &count) == -1 && errno == EINVAL);
	pool.entropy_count = -8;
	errno = 0;
	UTEST_CHECK("ioctl_counts", ioctl(fd, RNDADDENTROPY, &pool) == -1 && errno == EINVAL);
	pool.entropy_count = 0;
	UTEST_CHECK("ioctl_counts", ioctl(fd, RNDADDENTROPY, &pool) == 0);
	count = 0;
	UTEST_CHECK("ioctl_counts", ioctl(fd, RNDADDTOENTCNT, &count) == 0);
	UTEST_CHECK("ioctl_counts", ioctl(fd, RNDRESEEDCRNG) == 0);
	errno = 0;
	UTEST_CHECK("ioctl_counts", ioctl(fd, 0x5299UL, &count) == -1);
	close(fd);
	utest_ok("ioctl_counts");
}

static void sysctls(void)
{
	char a[64], b[64], id[64];

	UTEST_CHECK("sysctls", read_text("/proc/sys/kernel/random/boot_id", id, sizeof(id)) == 37);
	UTEST_CHECK("sysctls", read_text("/proc/sys/kernel/random/boot_id", b, sizeof(b)) == 37);
	UTEST_CHECK("sysctls", strcmp(id, b) == 0);
	UTEST_CHECK("sysctls", read_text("/proc/sys/kernel/random/uuid", a, sizeof(a)) == 37);
	UTEST_CHECK("sysctls", read_text("/proc/sys/kernel/random/uuid", b, sizeof(b)) == 37);
	UTEST_CHECK("sysctls", strcmp(a, b) != 0);
	/* Version 4, the variant in the top bits of the ninth byte. */
	UTEST_CHECK("sysctls", a[8] == '-' && a[14] == '4' && strchr("89ab", a[19]) && a[36] == '\n');
	/* The file is read-only, even for root; the id stays. */
	errno = 0;
	UTEST_CHECK("sysctls", write_text("/proc/sys/kernel/random/boot_id", "x\n") == -1);
	UTEST_CHECK("sysctls", errno == EACCES);
	UTEST_CHECK("sysctls", read_text("/proc/sys/kernel/random/boot_id", a, sizeof(a)) == 37);
	UTEST_CHECK("sysctls", strcmp(a, id) == 0);
	UTEST_CHECK("sysctls", read_text("/proc/sys/kernel/random/poolsize", a, sizeof(a)) > 0);
	UTEST_CHECK("sysctls", strcmp(a, "256\n") == 0);
	utest_ok("sysctls");
}

int main(void)
{
	utest_start("random");
	chardev_setup();
	getrandom_flags();
	getrandom_differs();
	urandom_write();
	ioctl_permissions();
	ioctl_counts();
	sysctls();
	return utest_end();
}
