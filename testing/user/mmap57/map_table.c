/* mmap through the C library, booted with "norandmaps": the first anonymous mapping sits
 * just below the layout's base, then one row per case of the mapping table: lengths,
 * offsets, the replace rules, flag validation, protections against the file's open mode,
 * MAP_32BIT, and the data limit. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include "../utest.h"

#define PAGE 4096UL
#define FILE_PATH "/tmp/map_table.dat"

static unsigned long first_map;

/* Whether the page at addr is mapped (mincore refuses unmapped ranges). */
static int mapped(unsigned long addr)
{
	unsigned char vec;
	return mincore((void *)addr, PAGE, &vec) == 0;
}

/* A free range of pages: reserved, then given back. */
static unsigned long free_range(unsigned long pages)
{
	void *p = mmap(NULL, pages * PAGE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (p == MAP_FAILED)
		return 0;
	munmap(p, pages * PAGE);
	return (unsigned long)p;
}

static void first_mapping(void)
{
	struct rlimit stack;
	UTEST_CHECK("first_mapping", getrlimit(RLIMIT_STACK, &stack) == 0);
	UTEST_CHECK("first_mapping", stack.rlim_cur == 8UL << 20);
	/* The base is 128 MiB below the top of the address space, for an 8 MiB stack limit; the
	 * vDSO's two text pages end there, its data pages below them, and then the mapping. */
	const unsigned long base = 0x7ffff7fff000UL;
	unsigned long vdso = getauxval(AT_SYSINFO_EHDR);
	unsigned char vec[16];
	unsigned long below = base - first_map;
	if (vdso + 2 * PAGE != base || first_map >= vdso || below > sizeof(vec) * PAGE ||
	    mincore((void *)first_map, below, vec) != 0 || mapped(base)) {
		utest_fail("first_mapping", "the first mapping is at %#lx, the vDSO at %#lx", first_map, vdso);
		return;
	}
	utest_ok("first_mapping");
}

static int make_file(void)
{
	int fd = open(FILE_PATH, O_RDWR | O_CREAT | O_TRUNC, 0644);
	if (fd < 0)
		return -1;
	for (int i = 0; i < 4; i++) {
		char page[PAGE];
		memset(page, 'a' + i, sizeof(page));
		if (write(fd, page, sizeof(page)) != (ssize_t)sizeof(page))
			return -1;
	}
	close(fd);
	return 0;
}

struct row {
	const char *what;
	size_t len;
	int prot, flags, file; /* file: 0 none, 1 read-write, 2 read-only */
	off_t off;
	int err; /* 0: success */
};

static void failure_table(void)
{
	static const struct row rows[] = {
		{ "length 0", 0, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, 0, 0, EINVAL },
		{ "length past 2^64", (size_t)-4095, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, 0, 0, ENOMEM },
		{ "length 1", 1, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, 0, 0, 0 },
		{ "offset 4095", PAGE, PROT_READ, MAP_PRIVATE, 1, 4095, EINVAL },
		{ "offset 8192", PAGE, PROT_READ, MAP_PRIVATE, 1, 8192, 0 },
		{ "unknown bit, shared", PAGE, PROT_READ, MAP_SHARED | 0x800000, 1, 0, 0 },
		{ "unknown bit, validated", PAGE, PROT_READ, MAP_SHARED_VALIDATE | 0x800000, 1, 0, EOPNOTSUPP },
		{ "validated, known bits", PAGE, PROT_READ, MAP_SHARED_VALIDATE | MAP_POPULATE, 1, 0, 0 },
		{ "shared write, read-only file", PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, 2, 0, EACCES },
		{ "shared read, read-only file", PAGE, PROT_READ, MAP_SHARED, 2, 0, 0 },
		{ "private write, read-only file", PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE, 2, 0, 0 },
		{ "shared grows-down", PAGE, PROT_READ, MAP_SHARED | MAP_ANONYMOUS | MAP_GROWSDOWN, 0, 0, EINVAL },
		{ "no type", PAGE, PROT_READ, MAP_ANONYMOUS, 0, 0, EINVAL },
	};
	UTEST_CHECK("failure_table", make_file() == 0);
	int rw = open(FILE_PATH, O_RDWR), ro = open(FILE_PATH, O_RDONLY);
	UTEST_CHECK("failure_table", rw >= 0 && ro >= 0);
	int bad = 0;
	for (unsigned int i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		const struct row *r = &rows[i];
		int fd = r->file == 1 ? rw : r->file == 2 ? ro : -1;
		/* Each try gets a free range with free pages around it. */
		unsigned long hint = free_range(4) + PAGE;
		errno = 0;
		void *p = mmap((void *)hint, r->len, r->prot, r->flags, fd, r->off);
		int err = p == MAP_FAILED ? errno : 0;
		if (err != r->err) {
			utest_fail("failure_table", "%s: errno %d, expected %d", r->what, err, r->err);
			bad++;
			continue;
		}
		if (p == MAP_FAILED)
			continue;
		unsigned long a = (unsigned long)p;
		if (!strcmp(r->what, "length 1") && (a != hint || !mapped(a) || mapped(a + PAGE) ||
						     munmap(p, 1) != 0 || mapped(a))) {
			utest_fail("failure_table", "length 1 did not map exactly one page");
			bad++;
			continue;
		}
		if (!strcmp(r->what, "offset 8192") && *(const char *)p != 'c') {
			utest_fail("failure_table", "offset 8192 shows '%c', not file page 2", *(const char *)p);
			bad++;
		}
		/* A read-only file's shared mapping can never become writable. */
		if (!strcmp(r->what, "shared read, read-only file") &&
		    (mprotect(p, PAGE, PROT_READ | PROT_WRITE) != -1 || errno != EACCES)) {
			utest_fail("failure_table", "mprotect made a read-only file's shared mapping writable");
			bad++;
		}
		munmap(p, r->len);
	}
	close(rw);
	close(ro);
	unlink(FILE_PATH);
	if (!bad)
		utest_ok("failure_table");
}

/* MAP_FIXED_NOREPLACE: -EEXIST over any overlap with the old contents kept, as MAP_FIXED over
 * a free range. */
static void fixed_noreplace(void)
{
	unsigned long base = free_range(8);
	UTEST_CHECK("fixed_noreplace", base != 0);
	char *p = mmap((void *)(base + 2 * PAGE), 2 * PAGE, PROT_READ | PROT_WRITE,
		       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
	UTEST_CHECK("fixed_noreplace", p == (char *)(base + 2 * PAGE));
	p[0] = 'x';
	p[PAGE] = 'y';
	static const unsigned long starts[] = { 0, 1, 2, 3 }; /* three pages from each */
	for (unsigned int i = 0; i < 4; i++) {
		errno = 0;
		void *q = mmap((void *)(base + starts[i] * PAGE), 3 * PAGE, PROT_READ,
			       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
		UTEST_CHECK("fixed_noreplace", q == MAP_FAILED && errno == EEXIST);
	}
	UTEST_CHECK("fixed_noreplace", p[0] == 'x' && p[PAGE] == 'y' && !mapped(base + PAGE) &&
					       !mapped(base + 4 * PAGE));
	void *q = mmap((void *)(base + 5 * PAGE), PAGE, PROT_READ,
		       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
	UTEST_CHECK("fixed_noreplace", q == (void *)(base + 5 * PAGE));
	munmap((void *)base, 8 * PAGE);
	utest_ok("fixed_noreplace");
}

static void map_32bit(void)
{
	for (int i = 0; i < 3; i++) {
		void *p = mmap(NULL, 16 * PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
		unsigned long a = (unsigned long)p;
		if (p == MAP_FAILED || a < (1UL << 30) || a + 16 * PAGE > (2UL << 30)) {
			utest_fail("map_32bit", "mapped at %#lx", a);
			return;
		}
	}
	utest_ok("map_32bit");
}

/* Private writable memory counts against RLIMIT_DATA: refused past it, with one log line
 * however often; read-only or shared memory does not count. */
static void data_limit(void)
{
	static const char line[] = "): VmData ";
	UTEST_CHECK("data_limit", utest_log_count(line) == 0);
	pid_t pid = fork();
	if (pid == 0) {
		struct rlimit lim = { 64UL << 20, 64UL << 20 };
		if (setrlimit(RLIMIT_DATA, &lim))
			_exit(1);
		for (int i = 0; i < 2; i++) {
			void *p = mmap(NULL, 128UL << 20, PROT_READ | PROT_WRITE,
				       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
			if (p != MAP_FAILED || errno != ENOMEM)
				_exit(2 + i);
		}
		if (mmap(NULL, 128UL << 20, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) == MAP_FAILED)
			_exit(4);
		if (mmap(NULL, 128UL << 20, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0) ==
		    MAP_FAILED)
			_exit(5);
		if (mmap(NULL, 32UL << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) ==
		    MAP_FAILED)
			_exit(6);
		_exit(0);
	}
	int status = -1;
	waitpid(pid, &status, 0);
	if (!WIFEXITED(status) || WEXITSTATUS(status)) {
		utest_fail("data_limit", "the child ended with status %#x", status);
		return;
	}
	int count = utest_log_count(line);
	if (count != 1) {
		utest_fail("data_limit", "the data-limit line was logged %d times", count);
		return;
	}
	utest_ok("data_limit");
}

int main(void)
{
	/* Before anything else maps. */
	void *p = mmap(NULL, PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	first_map = p == MAP_FAILED ? 0 : (unsigned long)p;
	utest_start("map_table");
	first_mapping();
	munmap(p, PAGE);
	failure_table();
	fixed_noreplace();
	map_32bit();
	data_limit();
	return utest_end();
}
