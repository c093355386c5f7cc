/* Sealing through the system call: a range with a hole seals nothing, sealing twice
 * succeeds, and a sealed range refuses munmap, mprotect, mremap and, for a read-only private
 * anonymous mapping, discarding its pages; a writable one may discard them. */
#define _GNU_SOURCE
#include <sys/mman.h>
#include <sys/syscall.h>
#include "../utest.h"

#ifndef SYS_mseal
#define SYS_mseal 462
#endif

enum { PAGE = 4096 };

static long mseal(void *addr, size_t len, unsigned long flags)
{
	return syscall(SYS_mseal, addr, len, flags);
}

static void hole(void)
{
	char *a = mmap(NULL, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	UTEST_CHECK("hole", a != MAP_FAILED);
	UTEST_CHECK("hole", munmap(a + PAGE, PAGE) == 0);
	errno = 0;
	UTEST_CHECK("hole", mseal(a, 3 * PAGE, 0) == -1 && errno == ENOMEM);
	/* Nothing was sealed: the first page still unmaps. */
	UTEST_CHECK("hole", munmap(a, PAGE) == 0);
	UTEST_CHECK("hole", munmap(a + 2 * PAGE, PAGE) == 0);
	errno = 0;
	UTEST_CHECK("hole", mseal(a, PAGE, 1) == -1 && errno == EINVAL);
	utest_ok("hole");
}

static void sealed(void)
{
	char *ro = mmap(NULL, PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	char *rw = mmap(NULL, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	UTEST_CHECK("sealed", ro != MAP_FAILED && rw != MAP_FAILED);
	rw[0] = 0x5a;
	UTEST_CHECK("sealed", mseal(ro, PAGE, 0) == 0);
	UTEST_CHECK("sealed", mseal(ro, PAGE, 0) == 0);
	UTEST_CHECK("sealed", mseal(rw, 2 * PAGE, 0) == 0);
	static const struct {
		const char *what;
		int which; /* 0 the read-only mapping, 1 the writable one */
		int call;
	} rows[] = {
		{ "munmap", 0, 0 }, { "munmap", 1, 0 },
		{ "mprotect", 0, 1 }, { "mprotect", 1, 1 },
		{ "mremap to grow", 0, 2 }, { "mremap to shrink", 1, 3 },
		{ "MADV_DONTNEED", 0, 4 },
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		char *p = rows[i].which ? rw : ro;
		size_t len = rows[i].which ? 2 * PAGE : PAGE;
		long r = 0;
		errno = 0;
		switch (rows[i].call) {
		case 0: r = munmap(p, len); break;
		case 1: r = mprotect(p, len, PROT_READ | PROT_WRITE | PROT_EXEC); break;
		case 2: r = (long)mremap(p, len, 4 * PAGE, MREMAP_MAYMOVE); break;
		case 3: r = (long)mremap(p, len, PAGE, 0); break;
		case 4: r = madvise(p, len, MADV_DONTNEED); break;
		}
		if (r != -1 || errno != EPERM) {
			utest_fail("sealed", "%s of the %s mapping: %ld (errno %d), wanted EPERM",
				   rows[i].what, rows[i].which ? "writable" : "read-only", r, errno);
			return;
		}
	}
	/* A writable sealed mapping may drop its pages: they read zeroes afterwards. */
	UTEST_CHECK("sealed", madvise(rw, 2 * PAGE, MADV_DONTNEED) == 0);
	UTEST_CHECK("sealed", rw[0] == 0);
	UTEST_CHECK("sealed", madvise(ro, PAGE, MADV_WILLNEED) == 0);
	/* Still mapped, still writable. */
	rw[PAGE] = 1;
	UTEST_CHECK("sealed", rw[PAGE] == 1);
	utest_ok("sealed");
}

int main(void)
{
	utest_start("seal");
	hole();
	sealed();
	return utest_end();
}
