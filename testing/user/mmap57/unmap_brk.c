/* munmap and brk from a program: munmap's argument rules, a hole punched in the middle of a
 * mapping, neighbours with the same flags merging into one mapping (one mremap covers them)
 * while different ones stay apart, the map-count limit refusing a split but not a trim, and
 * the heap break growing, shrinking and stopping short of a stack's guard gap. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include "../utest.h"

#define PAGE 4096UL

static int mapped(unsigned long addr)
{
	unsigned char vec;
	return mincore((void *)addr, PAGE, &vec) == 0;
}

static unsigned long free_range(unsigned long pages)
{
	void *p = mmap(NULL, pages * PAGE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (p == MAP_FAILED)
		return 0;
	munmap(p, pages * PAGE);
	return (unsigned long)p;
}

static char *map_at(unsigned long addr, unsigned long pages, int prot)
{
	void *p = mmap((void *)addr, pages * PAGE, prot,
		       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
	return p == MAP_FAILED ? NULL : (char *)p;
}

static void munmap_rules(void)
{
	unsigned long base = free_range(4);
	UTEST_CHECK("munmap_rules", base != 0);
	UTEST_CHECK("munmap_rules", munmap((void *)(base + 1), PAGE) == -1 && errno == EINVAL);
	UTEST_CHECK("munmap_rules", munmap((void *)base, 0) == -1 && errno == EINVAL);
	/* Nothing mapped there: nothing to do. */
	UTEST_CHECK("munmap_rules", munmap((void *)base, 4 * PAGE) == 0);
	/* An unaligned length covers its last page. */
	UTEST_CHECK("munmap_rules", map_at(base, 2, PROT_READ) != NULL);
	UTEST_CHECK("munmap_rules", munmap((void *)base, PAGE + 1) == 0);
	UTEST_CHECK("munmap_rules", !mapped(base) && !mapped(base + PAGE));
	utest_ok("munmap_rules");
}

/* Whether [addr, addr + pages) is one mapping: mremap grows one mapping into the free page
 * after it (and is shrunk back), but refuses a range that spans two with EFAULT. 1, 0, or -1
 * for any other answer. */
static int one_mapping(unsigned long addr, unsigned long pages)
{
	void *q = mremap((void *)addr, pages * PAGE, (pages + 1) * PAGE, 0);
	if (q == (void *)addr)
		return mremap(q, (pages + 1) * PAGE, pages * PAGE, 0) == q ? 1 : -1;
	return q == MAP_FAILED && errno == EFAULT ? 0 : -1;
}

static void middle_hole(void)
{
	unsigned long base = free_range(6);
	char *p = map_at(base, 5, PROT_READ | PROT_WRITE);
	UTEST_CHECK("middle_hole", p != NULL);
	for (int i = 0; i < 5; i++)
		p[i * PAGE] = (char)('a' + i);
	UTEST_CHECK("middle_hole", munmap(p + PAGE, 3 * PAGE) == 0);
	UTEST_CHECK("middle_hole", mapped(base) && !mapped(base + PAGE) && !mapped(base + 3 * PAGE) &&
					   mapped(base + 4 * PAGE));
	UTEST_CHECK("middle_hole", p[0] == 'a' && p[4 * PAGE] == 'e');
	/* Two mappings now. */
	UTEST_CHECK("middle_hole", one_mapping(base, 5) == 0);
	UTEST_CHECK("middle_hole", one_mapping(base + 4 * PAGE, 1) == 1);
	munmap(p, 5 * PAGE);
	utest_ok("middle_hole");
}

static void merges(void)
{
	unsigned long base = free_range(6);
	UTEST_CHECK("merges", base != 0);
	/* Left neighbour, then right neighbour, then the page between them: one mapping. */
	UTEST_CHECK("merges", map_at(base, 1, PROT_READ | PROT_WRITE) != NULL);
	UTEST_CHECK("merges", map_at(base + 2 * PAGE, 1, PROT_READ | PROT_WRITE) != NULL);
	UTEST_CHECK("merges", one_mapping(base, 3) == 0);
	UTEST_CHECK("merges", map_at(base + PAGE, 1, PROT_READ | PROT_WRITE) != NULL);
	UTEST_CHECK("merges", one_mapping(base, 3) == 1);
	/* A neighbour with other protections stays apart, until it matches again. */
	UTEST_CHECK("merges", map_at(base + 3 * PAGE, 1, PROT_READ) != NULL);
	UTEST_CHECK("merges", one_mapping(base, 4) == 0);
	UTEST_CHECK("merges", mprotect((void *)(base + 3 * PAGE), PAGE, PROT_READ | PROT_WRITE) == 0);
	UTEST_CHECK("merges", one_mapping(base, 4) == 1);
	/* A protection change in the middle splits it in three. */
	UTEST_CHECK("merges", mprotect((void *)(base + PAGE), PAGE, PROT_READ) == 0);
	UTEST_CHECK("merges", one_mapping(base, 2) == 0);
	UTEST_CHECK("merges", one_mapping(base + 2 * PAGE, 2) == 1);
	munmap((void *)base, 6 * PAGE);
	utest_ok("merges");
}

static int read_int(const char *path)
{
	char buf[32] = "";
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	return n > 0 ? atoi(buf) : -1;
}

static int write_int(const char *path, int value)
{
	char buf[32];
	int len = snprintf(buf, sizeof(buf), "%d\n", value);
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -1;
	int ok = write(fd, buf, (size_t)len) == len;
	close(fd);
	return ok ? 0 : -1;
}

/* At the map-count limit new mappings fail and a hole in the middle of one is refused, but
 * its head and tail can still go. */
static void map_count_limit(void)
{
	static const char setting[] = "/proc/sys/vm/max_map_count";
	const unsigned long slots = 400;
	int old = read_int(setting);
	UTEST_CHECK("map_count_limit", old > 0);
	unsigned long base = free_range(2 * slots + 3);
	UTEST_CHECK("map_count_limit", base != 0);
	char *three = map_at(base, 3, PROT_READ);
	UTEST_CHECK("map_count_limit", three != NULL);
	UTEST_CHECK("map_count_limit", write_int(setting, 200) == 0);
	/* Single pages with gaps between them: each its own mapping. */
	unsigned long made = 0;
	while (made < slots && map_at(base + (4 + 2 * made) * PAGE, 1, PROT_READ))
		made++;
	int err = errno;
	int middle = munmap(three + PAGE, PAGE) == 0 ? 0 : errno;
	int head = munmap(three, PAGE);
	int tail = munmap(three + 2 * PAGE, PAGE);
	write_int(setting, old);
	munmap((void *)base, (2 * slots + 3) * PAGE);
	UTEST_CHECK("map_count_limit", made < slots && err == ENOMEM);
	UTEST_CHECK("map_count_limit", middle == ENOMEM && head == 0 && tail == 0);
	UTEST_CHECK("map_count_limit", mapped(base + PAGE) == 0);
	utest_ok("map_count_limit");
}

static unsigned long sys_brk(unsigned long addr) { return (unsigned long)syscall(SYS_brk, addr); }

static void heap_break(void)
{
	unsigned long cur = sys_brk(0);
	UTEST_CHECK("heap_break", cur != 0 && cur == (unsigned long)sbrk(0));
	/* Below the heap's start: the old break. */
	UTEST_CHECK("heap_break", sys_brk(PAGE) == cur);
	unsigned long top = (cur + PAGE - 1) & ~(PAGE - 1);
	/* Within the break's own page only the value moves. */
	if (top - cur > 16)
		UTEST_CHECK("heap_break", sys_brk(cur + 16) == cur + 16 && sys_brk(cur) == cur);
	UTEST_CHECK("heap_break", sys_brk(top + 4 * PAGE) == top + 4 * PAGE);
	memset((void *)top, 0x5a, 4 * PAGE);
	UTEST_CHECK("heap_break", mapped(top + 3 * PAGE));
	UTEST_CHECK("heap_break", sys_brk(top + PAGE) == top + PAGE);
	UTEST_CHECK("heap_break", mapped(top) && !mapped(top + PAGE) && !mapped(top + 3 * PAGE));
	/* Growing again gives fresh zeroed pages. */
	UTEST_CHECK("heap_break", sys_brk(top + 2 * PAGE) == top + 2 * PAGE);
	UTEST_CHECK("heap_break", *(volatile char *)(top + PAGE) == 0);
	UTEST_CHECK("heap_break", sys_brk(cur) == cur);
	utest_ok("heap_break");
}

/* A stack mapping above the heap keeps the break a guard gap (1 MiB) away. */
static void break_guard_gap(void)
{
	unsigned long cur = sys_brk(0);
	unsigned long top = (cur + PAGE - 1) & ~(PAGE - 1);
	unsigned long stack = top + 64 * PAGE;
	void *s = mmap((void *)stack, 4 * PAGE, PROT_READ | PROT_WRITE,
		       MAP_PRIVATE | MAP_ANONYMOUS | MAP_GROWSDOWN | MAP_FIXED_NOREPLACE, -1, 0);
	UTEST_CHECK("break_guard_gap", s == (void *)stack);
	UTEST_CHECK("break_guard_gap", sys_brk(top + 8 * PAGE) == cur);
	munmap(s, 4 * PAGE);
	/* A plain mapping there only has to stay clear of the break's next page. */
	void *m = mmap((void *)stack, 4 * PAGE, PROT_READ | PROT_WRITE,
		       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
	UTEST_CHECK("break_guard_gap", m == (void *)stack);
	UTEST_CHECK("break_guard_gap", sys_brk(top + 8 * PAGE) == top + 8 * PAGE);
	UTEST_CHECK("break_guard_gap", sys_brk(stack) == top + 8 * PAGE);
	UTEST_CHECK("break_guard_gap", sys_brk(cur) == cur);
	munmap(m, 4 * PAGE);
	utest_ok("break_guard_gap");
}

int main(void)
{
	utest_start("unmap_brk");
	mount("proc", "/proc", "proc", 0, NULL); /* EBUSY when already there */
	munmap_rules();
	middle_hole();
	merges();
	map_count_limit();
	heap_break();
	break_guard_gap();
	return utest_end();
}
