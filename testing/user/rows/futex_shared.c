/* Futexes without the private flag: a waiter and a waker in two processes meet on a word
 * of a shared file mapping, each with its own address for it; a word on a page that can
 * never change (a read-only anonymous page) is refused; a wake with nobody waiting wakes
 * none. */
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include "../utest.h"

enum { OP_WAIT = 0, OP_WAKE = 1 };

static long futex(uint32_t *word, int op, uint32_t val, const struct timespec *timeout)
{
	return syscall(SYS_futex, word, op, val, timeout, NULL, 0);
}

static void across_processes(void)
{
	int fd = open("/futex-word", O_RDWR | O_CREAT | O_TRUNC, 0600);
	UTEST_CHECK("across_processes", fd >= 0);
	UTEST_CHECK("across_processes", ftruncate(fd, 4096) == 0);
	uint32_t *parent_word = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	UTEST_CHECK("across_processes", parent_word != MAP_FAILED);
	/* A second mapping of the same page at another address: the key is the page, not
	 * the address. */
	uint32_t *child_word = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	UTEST_CHECK("across_processes", child_word != MAP_FAILED && child_word != parent_word);
	*parent_word = 0;

	pid_t pid = fork();
	UTEST_CHECK("across_processes", pid >= 0);
	if (pid == 0) {
		struct timespec limit = { 20, 0 };
		long r = futex(child_word, OP_WAIT, 0, &limit);
		_exit(r == 0 ? 0 : (errno == ETIMEDOUT ? 2 : 3));
	}
	/* Wake until the child is found waiting. */
	long woken = 0;
	for (int i = 0; i < 2000 && woken == 0; i++) {
		woken = futex(parent_word, OP_WAKE, 1, NULL);
		if (woken == 0) {
			struct timespec nap = { 0, 1000000 };
			nanosleep(&nap, NULL);
		}
	}
	int status;
	UTEST_CHECK("across_processes", waitpid(pid, &status, 0) == pid);
	UTEST_CHECK("across_processes", woken == 1);
	UTEST_CHECK("across_processes", WIFEXITED(status) && WEXITSTATUS(status) == 0);
	munmap(parent_word, 4096);
	munmap(child_word, 4096);
	close(fd);
	unlink("/futex-word");
	utest_ok("across_processes");
}

static void read_only_anonymous(void)
{
	uint32_t *word = mmap(NULL, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	UTEST_CHECK("read_only_anonymous", word != MAP_FAILED);
	struct timespec limit = { 0, 1000000 };
	errno = 0;
	UTEST_CHECK("read_only_anonymous", futex(word, OP_WAIT, 0, &limit) == -1 && errno == EFAULT);
	munmap(word, 4096);
	utest_ok("read_only_anonymous");
}

static void wake_nobody(void)
{
	static uint32_t word;
	word = 1;
	UTEST_CHECK("wake_nobody", futex(&word, OP_WAKE, 1, NULL) == 0);
	/* A waiter whose word no longer holds the expected value returns at once. */
	errno = 0;
	UTEST_CHECK("wake_nobody", futex(&word, OP_WAIT, 0, NULL) == -1 && errno == EAGAIN);
	utest_ok("wake_nobody");
}

int main(void)
{
	utest_start("futex_shared");
	across_processes();
	read_only_anonymous();
	wake_nobody();
	return utest_end();
}
