/* mremap through the C library: the flag rules, shrinking and growing in place, growth
 * blocked by a neighbour with and without leave to move, a second view of shared memory
 * with an old length of 0 (refused for a private mapping), the old range of a move that
 * keeps it reading zeroes, and a 4 MiB move that leaves the mapped total and its peak
 * (VmSize, VmPeak) where they were. */
#define _GNU_SOURCE
#include <stdint.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include "../utest.h"

enum { PAGE = 4096 };

#ifndef MREMAP_DONTUNMAP
#define MREMAP_DONTUNMAP 4
#endif

static char *map(size_t len, int flags)
{
	char *p = mmap(NULL, len, PROT_READ | PROT_WRITE, flags | MAP_ANONYMOUS, -1, 0);
	return p == MAP_FAILED ? NULL : p;
}

/* A field of /proc/self/status in kB, or -1. */
static long status_kb(const char *field)
{
	FILE *f = fopen("/proc/self/status", "r");
	char line[256];
	long kb = -1;
	size_t n = strlen(field);
	if (!f)
		return -1;
	while (fgets(line, sizeof(line), f))
		if (!strncmp(line, field, n) && line[n] == ':') {
			sscanf(line + n + 1, "%ld", &kb);
			break;
		}
	fclose(f);
	return kb;
}

static void rules(void)
{
	char *a = map(2 * PAGE, MAP_PRIVATE);
	UTEST_CHECK("rules", a != NULL);
	static const struct {
		const char *what;
		size_t old_len, new_len;
		int flags;
	} rows[] = {
		{ "fixed without may-move", PAGE, PAGE, MREMAP_FIXED },
		{ "keep-old with other lengths", PAGE, 2 * PAGE, MREMAP_MAYMOVE | MREMAP_DONTUNMAP },
		{ "keep-old without may-move", PAGE, PAGE, MREMAP_DONTUNMAP },
		{ "unknown flag", PAGE, PAGE, 0x10 },
		{ "new length 0", PAGE, 0, MREMAP_MAYMOVE },
		{ "old length 0 of a private mapping", 0, PAGE, MREMAP_MAYMOVE },
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		errno = 0;
		void *r = mremap(a, rows[i].old_len, rows[i].new_len, rows[i].flags, a + PAGE);
		if (r != MAP_FAILED || errno != EINVAL) {
			utest_fail("rules", "%s: %p (errno %d), wanted EINVAL", rows[i].what, r, errno);
			return;
		}
	}
	errno = 0;
	UTEST_CHECK("rules", mremap(a + 1, PAGE, PAGE, 0) == MAP_FAILED && errno == EINVAL);
	munmap(a, 2 * PAGE);
	utest_ok("rules");
}

static void in_place_and_moves(void)
{
	/* Three pages reserved, the last one unmapped: room to grow by one. */
	char *a = map(4 * PAGE, MAP_PRIVATE);
	UTEST_CHECK("in_place_and_moves", a != NULL);
	UTEST_CHECK("in_place_and_moves", munmap(a + 2 * PAGE, 2 * PAGE) == 0);
	memset(a, 'x', 2 * PAGE);
	UTEST_CHECK("in_place_and_moves", mremap(a, 2 * PAGE, PAGE, 0) == a);
	UTEST_CHECK("in_place_and_moves", mremap(a, PAGE, 3 * PAGE, 0) == a);
	UTEST_CHECK("in_place_and_moves", a[0] == 'x' && a[PAGE] == 0 && a[2 * PAGE] == 0);
	/* The page after it is taken: growing needs leave to move. */
	char *wall = mmap(a + 3 * PAGE, PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS |
			  MAP_FIXED_NOREPLACE, -1, 0);
	UTEST_CHECK("in_place_and_moves", wall == a + 3 * PAGE);
	errno = 0;
	UTEST_CHECK("in_place_and_moves", mremap(a, 3 * PAGE, 4 * PAGE, 0) == MAP_FAILED &&
		    errno == ENOMEM);
	a[2 * PAGE] = 'z';
	char *b = mremap(a, 3 * PAGE, 4 * PAGE, MREMAP_MAYMOVE);
	UTEST_CHECK("in_place_and_moves", b != MAP_FAILED && b != a);
	UTEST_CHECK("in_place_and_moves", b[0] == 'x' && b[2 * PAGE] == 'z' && b[3 * PAGE] == 0);
	unsigned char vec;
	/* The old place is gone. */
	errno = 0;
	UTEST_CHECK("in_place_and_moves", mincore(a, PAGE, &vec) == -1 && errno == ENOMEM);
	munmap(b, 4 * PAGE);
	munmap(wall, PAGE);
	utest_ok("in_place_and_moves");
}

static void second_view(void)
{
	char *a = map(2 * PAGE, MAP_SHARED);
	UTEST_CHECK("second_view", a != NULL);
	a[PAGE] = 's';
	char *b = mremap(a, 0, 2 * PAGE, MREMAP_MAYMOVE);
	UTEST_CHECK("second_view", b != MAP_FAILED && b != a);
	UTEST_CHECK("second_view", b[PAGE] == 's');
	b[0] = 't';
	UTEST_CHECK("second_view", a[0] == 't');
	munmap(a, 2 * PAGE);
	munmap(b, 2 * PAGE);
	utest_ok("second_view");
}

static void keep_old(void)
{
	char *a = map(2 * PAGE, MAP_PRIVATE);
	UTEST_CHECK("keep_old", a != NULL);
	memset(a, 'k', 2 * PAGE);
	/* (Through the system call: the C library passes no new address for this flag.) */
	char *b = (char *)syscall(SYS_mremap, a, 2 * PAGE, 2 * PAGE,
				  MREMAP_MAYMOVE | MREMAP_DONTUNMAP, 0);
	UTEST_CHECK("keep_old", b != MAP_FAILED && b != a);
	UTEST_CHECK("keep_old", b[0] == 'k' && b[2 * PAGE - 1] == 'k');
	/* The old range stays mapped and reads zeroes. */
	UTEST_CHECK("keep_old", a[0] == 0 && a[PAGE] == 0);
	munmap(a, 2 * PAGE);
	munmap(b, 2 * PAGE);
	utest_ok("keep_old");
}

static void big_move(void)
{
	enum { BIG = 4 << 20, ALIGN = 2 << 20 };
	/* Two places 2 MiB-aligned: the source and, further on, the target. */
	char *area = map(3 * BIG + ALIGN, MAP_PRIVATE);
	UTEST_CHECK("big_move", area != NULL);
	char *src = (char *)(((uintptr_t)area + ALIGN - 1) & ~(uintptr_t)(ALIGN - 1));
	char *dst = src + 2 * BIG;
	UTEST_CHECK("big_move", munmap(area, 3 * BIG + ALIGN) == 0);
	UTEST_CHECK("big_move", mmap(src, BIG, PROT_READ | PROT_WRITE,
				     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == src);
	for (int i = 0; i < BIG; i += PAGE)
		src[i] = (char)(i / PAGE);
	long size = status_kb("VmSize"), peak = status_kb("VmPeak");
	UTEST_CHECK("big_move", size > 0 && peak > 0);
	char *r = mremap(src, BIG, BIG, MREMAP_MAYMOVE | MREMAP_FIXED, dst);
	UTEST_CHECK("big_move", r == dst);
	UTEST_CHECK("big_move", status_kb("VmSize") == size && status_kb("VmPeak") == peak);
	for (int i = 0; i < BIG; i += PAGE)
		UTEST_CHECK("big_move", dst[i] == (char)(i / PAGE));
	munmap(dst, BIG);
	utest_ok("big_move");
}

int main(void)
{
	utest_start("mremap");
	mount("proc", "/proc", "proc", 0, NULL);
	rules();
	in_place_and_moves();
	second_view();
	keep_old();
	big_move();
	return utest_end();
}
