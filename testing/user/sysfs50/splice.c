/* sysfs files as the source of splice and sendfile: the text a pipe or a file gets is the
 * text read() gives, for a one-page attribute and for the 4096-byte boot-parameter page. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include "../utest.h"

static void to_pipe(void)
{
	char direct[64], piped[64];
	int fds[2];
	int fd = open("/sys/kernel/boot_params/version", O_RDONLY);

	UTEST_CHECK("to_pipe", fd >= 0 && pipe(fds) == 0);
	ssize_t n = read(fd, direct, sizeof(direct));
	UTEST_CHECK("to_pipe", n > 0);
	loff_t off = 0;
	UTEST_CHECK("to_pipe", splice(fd, &off, fds[1], NULL, sizeof(piped), 0) == n && off == n);
	UTEST_CHECK("to_pipe", read(fds[0], piped, sizeof(piped)) == n && memcmp(direct, piped, (size_t)n) == 0);
	/* From the end: nothing more. */
	UTEST_CHECK("to_pipe", splice(fd, &off, fds[1], NULL, sizeof(piped), 0) == 0);
	close(fd);
	close(fds[0]);
	close(fds[1]);
	utest_ok("to_pipe");
}

static void to_file(void)
{
	static char direct[8192], copied[8192];
	int in = open("/sys/kernel/boot_params/data", O_RDONLY);
	int out = open("/tmp/bp.copy", O_RDWR | O_CREAT | O_TRUNC, 0600);
	ssize_t n, total = 0;

	UTEST_CHECK("to_file", in >= 0 && out >= 0);
	while ((n = sendfile(out, in, NULL, sizeof(direct) - (size_t)total)) > 0)
		total += n;
	UTEST_CHECK("to_file", n == 0 && total == 4096);
	UTEST_CHECK("to_file", pread(in, direct, sizeof(direct), 0) == 4096);
	UTEST_CHECK("to_file", pread(out, copied, sizeof(copied), 0) == 4096);
	UTEST_CHECK("to_file", memcmp(direct, copied, 4096) == 0);
	close(in);
	close(out);
	unlink("/tmp/bp.copy");
	utest_ok("to_file");
}

int main(void)
{
	utest_start("splice");
	mkdir("/sys", 0555);
	mount("sysfs", "/sys", "sysfs", 0, NULL); /* EBUSY when already there */
	to_pipe();
	to_file();
	return utest_end();
}
