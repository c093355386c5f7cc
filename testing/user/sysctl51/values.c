/* Entries of the base tables read and written by a static program, each checked against
 * what it governs: the highest capability number against the bounding set, the group limit
 * against setgroups, and the commit policy against a large private mapping. */
#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include "../utest.h"

#define SYS "/proc/sys/"

static long read_num(const char *name)
{
	char path[128], buf[64];
	snprintf(path, sizeof(path), SYS "%s", name);
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1000000;
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	if (n <= 0)
		return -1000000;
	buf[n] = '\0';
	return strtol(buf, NULL, 10);
}

/* 0, or the errno of the write. */
static int write_num(const char *name, const char *text)
{
	char path[128];
	snprintf(path, sizeof(path), SYS "%s", name);
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return errno;
	ssize_t n = write(fd, text, strlen(text));
	int err = n == (ssize_t)strlen(text) ? 0 : errno;
	close(fd);
	return err;
}

static void fixed_values(void)
{
	struct stat st;
	long last = read_num("kernel/cap_last_cap");

	UTEST_CHECK("fixed_values", last > 30);
	UTEST_CHECK("fixed_values", prctl(PR_CAPBSET_READ, last, 0, 0, 0) == 1);
	errno = 0;
	UTEST_CHECK("fixed_values", prctl(PR_CAPBSET_READ, last + 1, 0, 0, 0) == -1 && errno == EINVAL);
	long ngroups = read_num("kernel/ngroups_max");
	UTEST_CHECK("fixed_values", ngroups == 65536);
	static gid_t groups[65537];
	errno = 0;
	UTEST_CHECK("fixed_values", setgroups((size_t)ngroups + 1, groups) == -1 && errno == EINVAL);
	UTEST_CHECK("fixed_values", stat(SYS "kernel/cap_last_cap", &st) == 0 && (st.st_mode & 0777) == 0444);
	UTEST_CHECK("fixed_values", stat(SYS "kernel/ngroups_max", &st) == 0 && (st.st_mode & 0777) == 0444);
	UTEST_CHECK("fixed_values", read_num("kernel/randomize_va_space") == 2);
	utest_ok("fixed_values");
}

static void overcommit(void)
{
	size_t size = 64 << 20;

	UTEST_CHECK("overcommit", read_num("vm/overcommit_memory") == 0);
	UTEST_CHECK("overcommit", read_num("vm/overcommit_ratio") == 50);
	UTEST_CHECK("overcommit", read_num("vm/overcommit_kbytes") == 0);
	UTEST_CHECK("overcommit", write_num("vm/overcommit_memory", "3") == EINVAL);
	UTEST_CHECK("overcommit", read_num("vm/overcommit_memory") == 0);
	/* The limit is a ratio or a size: setting one clears the other. */
	UTEST_CHECK("overcommit", write_num("vm/overcommit_kbytes", "4") == 0);
	UTEST_CHECK("overcommit", read_num("vm/overcommit_ratio") == 0 && read_num("vm/overcommit_kbytes") == 4);

	/* Strict with a one-page limit: a large private writable mapping cannot be promised. */
	UTEST_CHECK("overcommit", write_num("vm/overcommit_memory", "2") == 0);
	void *p = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	int err = errno;
	/* Anything else first goes back to what it was. */
	int back = write_num("vm/overcommit_memory", "1");
	if (p != MAP_FAILED || err != ENOMEM) {
		utest_fail("overcommit", "strict mapping %p errno %d", p, err);
		return;
	}
	UTEST_CHECK("overcommit", back == 0);
	/* Always: the same mapping is taken. */
	p = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	UTEST_CHECK("overcommit", p != MAP_FAILED && munmap(p, size) == 0);
	UTEST_CHECK("overcommit", write_num("vm/overcommit_ratio", "50") == 0);
	UTEST_CHECK("overcommit", read_num("vm/overcommit_kbytes") == 0);
	UTEST_CHECK("overcommit", write_num("vm/overcommit_memory", "0") == 0);
	UTEST_CHECK("overcommit", read_num("vm/overcommit_memory") == 0 && read_num("vm/overcommit_ratio") == 50);
	utest_ok("overcommit");
}

int main(void)
{
	utest_start("values");
	mkdir("/proc", 0555);
	mount("proc", "/proc", "proc", 0, NULL); /* EBUSY when already there */
	fixed_values();
	overcommit();
	return utest_end();
}
