/* Booted with "proc_mem.force_override=never" on one online processor of four the machine
 * can hold: "mem" no longer writes through the text's protection, "stat" has one processor
 * line and "softirqs" a column for each possible processor, four. The machine gives each
 * processor a package of its own: on an unrecognised hypervisor the set-up counts as on bare
 * metal, where a hot-pluggable processor inside a package already present is ignored. */
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include "../utest.h"

static char buf[65536];

static ssize_t read_text(const char *path)
{
	int fd = open(path, O_RDONLY);
	ssize_t n, total = 0;

	if (fd < 0)
		return -1;
	while ((n = read(fd, buf + total, sizeof(buf) - 1 - total)) > 0)
		total += n;
	close(fd);
	buf[total] = '\0';
	return total;
}

static int text_byte(void) { return 7; }

static void mem_never(void)
{
	int fd = open("/proc/self/mem", O_RDWR);
	unsigned char *code = (unsigned char *)(unsigned long)text_byte;
	unsigned char c = *code;

	UTEST_CHECK("mem_never", fd >= 0);
	errno = 0;
	UTEST_CHECK("mem_never", pwrite(fd, &c, 1, (off_t)(unsigned long)code) == -1 && errno == EIO);
	/* Reading is not affected. */
	UTEST_CHECK("mem_never", pread(fd, &c, 1, (off_t)(unsigned long)code) == 1 && c == *code);
	close(fd);
	utest_ok("mem_never");
}

static void processors(void)
{
	UTEST_CHECK("one_of_four", read_text("/proc/stat") > 0);
	UTEST_CHECK("one_of_four", !strncmp(buf, "cpu  ", 5) && strstr(buf, "\ncpu0 "));
	UTEST_CHECK("one_of_four", !strstr(buf, "\ncpu1 "));
	UTEST_CHECK("one_of_four", read_text("/proc/softirqs") > 0);
	char *nl = strchr(buf, '\n');
	UTEST_CHECK("one_of_four", nl);
	*nl = '\0';
	UTEST_CHECK("one_of_four", strstr(buf, "CPU0") && strstr(buf, "CPU3") && !strstr(buf, "CPU4"));
	utest_ok("one_of_four");
}

int main(void)
{
	utest_start("proc_boot");
	mkdir("/proc", 0555);
	mount("proc", "/proc", "proc", 0, NULL);
	mem_never();
	processors();
	return utest_end();
}
