/* tmpfs from user space: the root is a tmpfs; a mount limited to 64 KiB fills up to
 * ENOSPC and gives its blocks back on unlink; a shared file mapping and shared anonymous
 * memory are written from both sides of a fork; a private mapping keeps its copy and the
 * page past the end of the file faults with SIGBUS. */
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <time.h>
#include "../utest.h"

static void root_is_tmpfs(void)
{
	struct statfs st;
	UTEST_CHECK("root_is_tmpfs", statfs("/", &st) == 0);
	UTEST_CHECK("root_is_tmpfs", (unsigned long)st.f_type == 0x01021994UL);
	UTEST_CHECK("root_is_tmpfs", st.f_bsize == 4096 && st.f_namelen == 255);
	utest_ok("root_is_tmpfs");
}

static void fill_to_enospc(void)
{
	static char chunk[4096];
	struct statfs st;
	mkdir("/small", 0755);
	UTEST_CHECK("fill_to_enospc", mount("none", "/small", "tmpfs", 0, "size=64k") == 0);
	UTEST_CHECK("fill_to_enospc", (statfs("/small", &st) == 0 && st.f_blocks == 16));
	int fd = open("/small/f", O_RDWR | O_CREAT, 0644);
	UTEST_CHECK("fill_to_enospc", fd >= 0);
	memset(chunk, 'x', sizeof(chunk));
	long total = 0;
	ssize_t n;
	while ((n = write(fd, chunk, sizeof(chunk))) > 0)
		total += n;
	UTEST_CHECK("fill_to_enospc", n == -1 && errno == ENOSPC);
	UTEST_CHECK("fill_to_enospc", total == 65536);
	UTEST_CHECK("fill_to_enospc", (statfs("/small", &st) == 0 && st.f_bfree == 0));
	close(fd);
	UTEST_CHECK("fill_to_enospc", unlink("/small/f") == 0);
	UTEST_CHECK("fill_to_enospc", (statfs("/small", &st) == 0 && st.f_bfree == 16));
	/* The blocks are back: the whole size can be written again. */
	fd = open("/small/g", O_RDWR | O_CREAT, 0644);
	UTEST_CHECK("fill_to_enospc", fd >= 0);
	for (total = 0; total < 65536; total += n)
		UTEST_CHECK("fill_to_enospc", (n = write(fd, chunk, sizeof(chunk))) == sizeof(chunk));
	close(fd);
	UTEST_CHECK("fill_to_enospc", unlink("/small/g") == 0);
	UTEST_CHECK("fill_to_enospc", umount("/small") == 0);
	utest_ok("fill_to_enospc");
}

/* Waits up to 20 s for *word to become want. */
static int wait_for(volatile uint32_t *word, uint32_t want)
{
	for (int i = 0; i < 20000 && *word != want; i++) {
		struct timespec nap = { 0, 1000000 };
		nanosleep(&nap, NULL);
	}
	return *word == want;
}

/* The child writes its word, the parent sees it, answers, and the child sees the answer. */
static int both_sides(volatile uint32_t *word)
{
	*word = 1;
	pid_t pid = fork();
	if (pid < 0)
		return 0;
	if (pid == 0) {
		word[1] = 0xc0ffee;
		_exit(wait_for(word, 2) ? 0 : 1);
	}
	int seen = wait_for(word + 1, 0xc0ffee);
	*word = 2;
	int status;
	if (waitpid(pid, &status, 0) != pid)
		return 0;
	return seen && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

static void shared_across_fork(void)
{
	int fd = open("/shared-map", O_RDWR | O_CREAT | O_TRUNC, 0600);
	UTEST_CHECK("shared_across_fork", fd >= 0);
	UTEST_CHECK("shared_across_fork", ftruncate(fd, 4096) == 0);
	uint32_t *file_word = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	UTEST_CHECK("shared_across_fork", file_word != MAP_FAILED);
	UTEST_CHECK("shared_across_fork", both_sides(file_word));
	/* What the mapping wrote is the file's data. */
	uint32_t back[2];
	UTEST_CHECK("shared_across_fork", pread(fd, back, sizeof(back), 0) == sizeof(back));
	UTEST_CHECK("shared_across_fork", back[0] == 2 && back[1] == 0xc0ffee);
	munmap(file_word, 4096);
	close(fd);
	unlink("/shared-map");

	uint32_t *anon = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	UTEST_CHECK("shared_across_fork", anon != MAP_FAILED);
	UTEST_CHECK("shared_across_fork", both_sides(anon + 1024));
	munmap(anon, 8192);
	utest_ok("shared_across_fork");
}

static sigjmp_buf bus_jump;

static void on_bus(int sig)
{
	siglongjmp(bus_jump, sig);
}

/* A private mapping keeps its own copy; the page after the end of the file gives SIGBUS. */
static void private_copy_and_end(void)
{
	int fd = open("/private-map", O_RDWR | O_CREAT | O_TRUNC, 0600);
	UTEST_CHECK("private_copy_and_end", fd >= 0);
	UTEST_CHECK("private_copy_and_end", pwrite(fd, "file", 4, 0) == 4);
	char *p = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
	UTEST_CHECK("private_copy_and_end", p != MAP_FAILED);
	UTEST_CHECK("private_copy_and_end", memcmp(p, "file", 4) == 0);
	memcpy(p, "mine", 4);
	char back[4];
	UTEST_CHECK("private_copy_and_end", pread(fd, back, 4, 0) == 4 && memcmp(back, "file", 4) == 0);
	/* The last byte's page is there, zero past the data; the next page is not. */
	UTEST_CHECK("private_copy_and_end", p[4095] == 0);
	struct sigaction sa, old;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_bus;
	UTEST_CHECK("private_copy_and_end", sigaction(SIGBUS, &sa, &old) == 0);
	volatile int got = 0;
	if (sigsetjmp(bus_jump, 1) == 0) {
		volatile char c = p[4096];
		(void)c;
	} else {
		got = 1;
	}
	sigaction(SIGBUS, &old, NULL);
	UTEST_CHECK("private_copy_and_end", got == 1);
	munmap(p, 8192);
	close(fd);
	unlink("/private-map");
	utest_ok("private_copy_and_end");
}

int main(void)
{
	utest_start("tmpfs");
	root_is_tmpfs();
	fill_to_enospc();
	shared_across_fork();
	private_copy_and_end();
	return utest_end();
}
