/* A binary sysfs file that can be mapped (the test image's /sys/kernel/utest_map, two
 * pages): a shared mapping shows the pages the file reads, writes through either way are
 * seen through the other, the owner's limit on the range holds, and once the file is
 * removed its mappings fault with SIGBUS and its open descriptor reads -ENODEV. */
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include "../utest.h"

#define MAP_FILE_PATH "/sys/kernel/utest_map"
#define PAGE 4096

static int write_text(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	ssize_t n;

	if (fd < 0)
		return -1;
	n = write(fd, text, strlen(text));
	close(fd);
	return n == (ssize_t)strlen(text) ? 0 : -1;
}

/* How a child ended that touched the byte: 0 for a normal exit, else its signal. */
static int touch_in_child(volatile char *p)
{
	pid_t pid = fork();
	int status;

	if (pid == 0) {
		(void)*p;
		_exit(0);
	}
	if (pid < 0 || waitpid(pid, &status, 0) != pid)
		return -1;
	return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

static void shared_map(int fd)
{
	struct stat st;
	char buf[32];

	UTEST_CHECK("shared_map", fstat(fd, &st) == 0 && st.st_size == 2 * PAGE);
	UTEST_CHECK("shared_map", pread(fd, buf, 16, 0) == 16 && memcmp(buf, "utest page 00000", 16) == 0);
	UTEST_CHECK("shared_map", pread(fd, buf, 16, PAGE) == 16 && memcmp(buf, "utest page 11111", 16) == 0);
	char *p = mmap(NULL, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	UTEST_CHECK("shared_map", p != MAP_FAILED);
	UTEST_CHECK("shared_map", memcmp(p, "utest page 0", 12) == 0 && p[PAGE - 1] == '0');
	UTEST_CHECK("shared_map", memcmp(p + PAGE, "utest page 1", 12) == 0);
	/* A store through the mapping is what the file reads, and the other way round. */
	p[100] = 'X';
	UTEST_CHECK("shared_map", pread(fd, buf, 1, 100) == 1 && buf[0] == 'X');
	UTEST_CHECK("shared_map", pwrite(fd, "Y", 1, PAGE + 200) == 1 && p[PAGE + 200] == 'Y');
	/* A child shares the pages. */
	UTEST_CHECK("shared_map", touch_in_child(p + PAGE) == 0);
	UTEST_CHECK("shared_map", munmap(p, 2 * PAGE) == 0);

	/* The second page alone, at its offset. */
	p = mmap(NULL, PAGE, PROT_READ, MAP_SHARED, fd, PAGE);
	UTEST_CHECK("shared_map", p != MAP_FAILED && memcmp(p, "utest page 1", 12) == 0 && p[200] == 'Y');
	UTEST_CHECK("shared_map", munmap(p, PAGE) == 0);
	/* Past the two pages: the owner refuses. */
	errno = 0;
	UTEST_CHECK("shared_map", mmap(NULL, 3 * PAGE, PROT_READ, MAP_SHARED, fd, 0) == MAP_FAILED &&
					  errno == EINVAL);
	/* An attribute without a mapping refuses one. */
	int plain = open("/sys/kernel/warn_count", O_RDONLY);
	errno = 0;
	UTEST_CHECK("shared_map", plain >= 0 && mmap(NULL, PAGE, PROT_READ, MAP_SHARED, plain, 0) == MAP_FAILED &&
					  errno == ENODEV);
	close(plain);
	utest_ok("shared_map");
}

static void removed(int fd)
{
	char buf[16];
	char *p = mmap(NULL, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);

	UTEST_CHECK("removed", p != MAP_FAILED && p[0] == 'u');
	UTEST_CHECK("removed", write_text("/sys/kernel/utest_map_remove", "1") == 0);
	/* The pages are gone from the mapping and cannot come back. */
	int sig = touch_in_child(p);
	if (sig != SIGBUS) {
		utest_fail("removed", "touching the mapping after removal ended with %d", sig);
		return;
	}
	UTEST_CHECK("removed", touch_in_child(p + PAGE) == SIGBUS);
	errno = 0;
	UTEST_CHECK("removed", pread(fd, buf, 1, 0) == -1 && errno == ENODEV);
	errno = 0;
	UTEST_CHECK("removed", mmap(NULL, PAGE, PROT_READ, MAP_SHARED, fd, 0) == MAP_FAILED && errno == ENODEV);
	errno = 0;
	UTEST_CHECK("removed", access(MAP_FILE_PATH, F_OK) == -1 && errno == ENOENT);
	UTEST_CHECK("removed", munmap(p, 2 * PAGE) == 0);
	UTEST_CHECK("removed", close(fd) == 0);
	utest_ok("removed");
}

int main(void)
{
	utest_start("mapfile");
	mkdir("/sys", 0555);
	mount("sysfs", "/sys", "sysfs", 0, NULL); /* EBUSY when already there */
	int fd = open(MAP_FILE_PATH, O_RDWR);
	if (fd < 0) {
		utest_fail("shared_map", "open %s: errno %d", MAP_FILE_PATH, errno);
		return utest_end();
	}
	shared_map(fd);
	removed(fd);
	return utest_end();
}
