/* Residency, advice and cross-process copies through the C library: the mincore and
 * madvise argument rules and results, process_vm_readv and process_vm_writev between a
 * parent and its child, and the refusal for a process of another user. */
#define _GNU_SOURCE
#include <signal.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include "../utest.h"

static const long PAGE = 4096;

static void mincore_rows(void)
{
	unsigned char vec[64];
	char *a = mmap(NULL, 64 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	UTEST_CHECK("mincore", a != MAP_FAILED);
	errno = 0;
	UTEST_CHECK("mincore", mincore(a + 1, PAGE, vec) == -1 && errno == EINVAL);
	for (int i = 0; i < 64; i += 2)
		a[i * PAGE] = 1;
	memset(vec, 0xaa, sizeof(vec));
	UTEST_CHECK("mincore", mincore(a, 1, vec) == 0 && vec[0] == 1 && vec[1] == 0xaa);
	UTEST_CHECK("mincore", mincore(a, 64 * PAGE, vec) == 0);
	for (int i = 0; i < 64; i++)
		UTEST_CHECK("mincore", (vec[i] & 1) == !(i & 1));
	UTEST_CHECK("mincore", munmap(a + 32 * PAGE, 32 * PAGE) == 0);
	errno = 0;
	UTEST_CHECK("mincore", mincore(a, 64 * PAGE, vec) == -1 && errno == ENOMEM);
	munmap(a, 32 * PAGE);
	utest_ok("mincore");
}

static void madvise_rows(void)
{
	char *a = mmap(NULL, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	UTEST_CHECK("madvise", a != MAP_FAILED);
	static const int invalid[] = { 5, 6, 7, 26 };
	for (unsigned i = 0; i < sizeof(invalid) / sizeof(invalid[0]); i++) {
		errno = 0;
		UTEST_CHECK("madvise", madvise(a, PAGE, invalid[i]) == -1 && errno == EINVAL);
	}
	UTEST_CHECK("madvise", madvise(a, 0, MADV_DONTNEED) == 0);
	errno = 0;
	UTEST_CHECK("madvise", madvise(a + 1, PAGE, MADV_DONTNEED) == -1 && errno == EINVAL);
	a[0] = 1;
	a[2 * PAGE] = 3;
	UTEST_CHECK("madvise", munmap(a + PAGE, PAGE) == 0);
	errno = 0;
	UTEST_CHECK("madvise", madvise(a, 3 * PAGE, MADV_DONTNEED) == -1 && errno == ENOMEM);
	UTEST_CHECK("madvise", a[0] == 0 && a[2 * PAGE] == 0);

	a[0] = 0x11;
	UTEST_CHECK("madvise", madvise(a, PAGE, MADV_FREE) == 0);
	UTEST_CHECK("madvise", a[0] == 0x11);
	a[0] = 0x12;
	UTEST_CHECK("madvise", a[0] == 0x12);

	a[2 * PAGE] = 5;
	UTEST_CHECK("madvise", madvise(a + 2 * PAGE, PAGE, MADV_WIPEONFORK) == 0);
	pid_t pid = fork();
	if (pid == 0)
		_exit(a[2 * PAGE] == 0 && a[0] == 0x12 ? 0 : 1);
	int status;
	UTEST_CHECK("madvise", pid > 0 && waitpid(pid, &status, 0) == pid);
	UTEST_CHECK("madvise", WIFEXITED(status) && WEXITSTATUS(status) == 0);
	UTEST_CHECK("madvise", a[2 * PAGE] == 5);
	munmap(a, 3 * PAGE);
	utest_ok("madvise");
}

static void process_vm_rows(void)
{
	static char target[64] = "child's bytes";
	int to_child[2];
	UTEST_CHECK("process_vm", pipe(to_child) == 0);
	pid_t pid = fork();
	if (pid == 0) {
		char c;
		/* Wait while the parent writes, then report what was written. */
		if (read(to_child[0], &c, 1) != 1)
			_exit(2);
		_exit(memcmp(target, "written", 8) == 0 ? 0 : 1);
	}
	UTEST_CHECK("process_vm", pid > 0);
	char buf[64] = { 0 };
	struct iovec local = { buf, sizeof(buf) }, remote = { target, 14 };
	UTEST_CHECK("process_vm", process_vm_readv(pid, &local, 1, &remote, 1, 0) == 14);
	UTEST_CHECK("process_vm", strcmp(buf, "child's bytes") == 0);
	errno = 0;
	UTEST_CHECK("process_vm",
		    process_vm_readv(pid, &local, 1, &remote, 1, 1) == -1 && errno == EINVAL);
	struct iovec out = { (void *)"written", 8 }, dst = { target, 8 };
	UTEST_CHECK("process_vm", process_vm_writev(pid, &out, 1, &dst, 1, 0) == 8);
	UTEST_CHECK("process_vm", strcmp(target, "child's bytes") == 0);
	UTEST_CHECK("process_vm", write(to_child[1], "x", 1) == 1);
	int status;
	UTEST_CHECK("process_vm", waitpid(pid, &status, 0) == pid);
	UTEST_CHECK("process_vm", WIFEXITED(status) && WEXITSTATUS(status) == 0);

	/* A process of another user may not read this one. */
	pid = fork();
	if (pid == 0) {
		if (setuid(1000) != 0)
			_exit(3);
		char b[8];
		struct iovec l = { b, 8 }, r = { target, 8 };
		errno = 0;
		ssize_t n = process_vm_readv(getppid(), &l, 1, &r, 1, 0);
		_exit(n == -1 && errno == EPERM ? 0 : 1);
	}
	UTEST_CHECK("process_vm", pid > 0 && waitpid(pid, &status, 0) == pid);
	UTEST_CHECK("process_vm", WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(to_child[0]);
	close(to_child[1]);
	utest_ok("process_vm");
}

int main(void)
{
	utest_start("memory_advice");
	mincore_rows();
	madvise_rows();
	process_vm_rows();
	return utest_end();
}
