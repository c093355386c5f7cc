/* The lowest 64 KiB: uid 1000 cannot map 0x1000 and its hint there is raised to the limit,
 * root can, root without capability 17 cannot; vm.mmap_min_addr writes need capability 17,
 * and 0 leaves the hint floor at 65536. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <grp.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include "../utest.h"

#define SETTING "/proc/sys/vm/mmap_min_addr"
#define CAP_SYS_RAWIO 17

struct cap_header {
	uint32_t version;
	int pid;
};
struct cap_data {
	uint32_t effective, permitted, inheritable;
};

/* Drops one capability from the effective and permitted sets. */
static int drop_cap(int cap)
{
	struct cap_header h = { 0x20080522, 0 };
	struct cap_data d[2];
	if (syscall(SYS_capget, &h, d))
		return -1;
	d[cap / 32].effective &= ~(1u << (cap % 32));
	d[cap / 32].permitted &= ~(1u << (cap % 32));
	return (int)syscall(SYS_capset, &h, d);
}

enum who { ROOT, ROOT_NO_RAWIO, USER };

static int become(enum who w)
{
	if (w == ROOT_NO_RAWIO)
		return drop_cap(CAP_SYS_RAWIO);
	if (w == USER)
		return setgroups(0, NULL) || setresgid(1000, 1000, 1000) || setresuid(1000, 1000, 1000);
	return 0;
}

/* In a child of the given identity: maps one page at addr (fixed or as a hint); the address
 * or -1 with *err set, -2 when the child did not report. */
static long map_as(enum who w, unsigned long addr, int fixed, int *err)
{
	int fds[2];
	if (pipe(fds))
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		long res[2] = { 0, 0 };
		if (become(w))
			_exit(2);
		void *p = mmap((void *)addr, 4096, PROT_READ | PROT_WRITE,
			       MAP_PRIVATE | MAP_ANONYMOUS | (fixed ? MAP_FIXED : 0), -1, 0);
		res[0] = p == MAP_FAILED ? -1 : (long)p;
		res[1] = p == MAP_FAILED ? errno : 0;
		if (write(fds[1], res, sizeof(res)) != sizeof(res))
			_exit(3);
		_exit(0);
	}
	close(fds[1]);
	long res[2] = { -1, -1 };
	ssize_t n = read(fds[0], res, sizeof(res));
	close(fds[0]);
	int status;
	waitpid(pid, &status, 0);
	if (n != sizeof(res) || !WIFEXITED(status) || WEXITSTATUS(status))
		return -2;
	*err = (int)res[1];
	return res[0];
}

static const char *const who_name[] = { "root", "root without rawio", "uid 1000" };

/* Rows: who, address, fixed, expected address (1: any at or above 65536), errno. */
static int map_rows(const char *tcase, const long rows[][5], unsigned int count)
{
	for (unsigned int i = 0; i < count; i++) {
		int err = 0;
		long got = map_as((enum who)rows[i][0], (unsigned long)rows[i][1], (int)rows[i][2], &err);
		int ok = rows[i][3] == 1 ? got >= 65536 : got == rows[i][3] && err == rows[i][4];
		if (!ok) {
			utest_fail(tcase, "%s, %#lx%s: %#lx (errno %d)", who_name[rows[i][0]],
				   (unsigned long)rows[i][1], rows[i][2] ? " fixed" : "", (unsigned long)got,
				   err);
			return -1;
		}
	}
	return 0;
}

static void low_mappings(void)
{
	static const long rows[][5] = {
		{ USER, 0x1000, 1, -1, EPERM },
		{ USER, 0xf000, 1, -1, EPERM },
		{ USER, 0x10000, 1, 0x10000, 0 },
		{ USER, 0x1000, 0, 1, 0 },
		{ ROOT, 0x1000, 1, 0x1000, 0 },
		{ ROOT_NO_RAWIO, 0x1000, 1, -1, EPERM },
		{ ROOT, 0x1000, 0, 1, 0 },
	};
	if (map_rows("low_mappings", rows, sizeof(rows) / sizeof(rows[0])) == 0)
		utest_ok("low_mappings");
}

static long read_setting(void)
{
	char buf[32] = "";
	int fd = open(SETTING, O_RDONLY);
	if (fd < 0)
		return -1;
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	return n > 0 ? strtol(buf, NULL, 10) : -1;
}

/* Writes the setting as who; 0 or the errno of the write. */
static int write_setting(enum who w, const char *value)
{
	pid_t pid = fork();
	if (pid == 0) {
		if (become(w))
			_exit(100);
		int fd = open(SETTING, O_WRONLY);
		if (fd < 0)
			_exit(101);
		_exit(write(fd, value, strlen(value)) == (ssize_t)strlen(value) ? 0 : errno);
	}
	int status;
	if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

static void setting(void)
{
	UTEST_CHECK("setting", read_setting() == 65536);
	UTEST_CHECK("setting", write_setting(ROOT_NO_RAWIO, "4096") == EPERM);
	UTEST_CHECK("setting", read_setting() == 65536);
	UTEST_CHECK("setting", write_setting(ROOT, "1048576") == 0);
	UTEST_CHECK("setting", read_setting() == 1048576);
	static const long above[][5] = {
		{ USER, 0x80000, 1, -1, EPERM },
		{ USER, 0x80000, 0, 1, 0 },
	};
	int bad = map_rows("setting", above, 2);
	/* Hints are raised to the limit the setting made. */
	int err = 0;
	long hinted = bad ? 0 : map_as(USER, 0x80000, 0, &err);
	if (!bad && hinted < 1048576) {
		utest_fail("setting", "a hint of 0x80000 gave %#lx under a limit of 1 MiB", hinted);
		bad = 1;
	}
	/* 0 lifts the module's check but not the floor of the hints. */
	static const long zero[][5] = {
		{ USER, 0x1000, 0, 1, 0 },
		{ USER, 0x2000, 1, 0x2000, 0 },
	};
	UTEST_CHECK("setting", write_setting(ROOT, "0") == 0);
	UTEST_CHECK("setting", read_setting() == 0);
	if (!bad)
		bad = map_rows("setting", zero, 2);
	UTEST_CHECK("setting", write_setting(ROOT, "65536") == 0);
	UTEST_CHECK("setting", read_setting() == 65536);
	if (!bad)
		utest_ok("setting");
}

int main(void)
{
	utest_start("low_maps");
	mount("proc", "/proc", "proc", 0, NULL); /* EBUSY when already there */
	low_mappings();
	setting();
	return utest_end();
}
