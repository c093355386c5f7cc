/* The page-level files against touched pages: smaps sizes and sharing, the rollup, pagemap
 * present, exclusive and file bits with frames hidden from the unprivileged, the page scan
 * command, and clear_refs resetting referenced state and the peak resident size. */
#define _GNU_SOURCE
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include "procmaps.h"

#define FILE_PATH "/tmp/procmaps_pages.dat"

static char text[1 << 18];
static char rec[8192];

static char *record_of(void *addr)
{
	if (utest_read_text("/proc/self/smaps", text, sizeof(text)) < 0)
		return NULL;
	return smaps_record(text, (unsigned long)addr, rec, sizeof(rec));
}

/* A fresh private anonymous mapping between two free pages, so that nothing merges in. */
static char *isolated(unsigned long pages)
{
	char *r = mmap(NULL, (pages + 2) * PAGE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (r == MAP_FAILED)
		return NULL;
	munmap(r, PAGE);
	munmap(r + (pages + 1) * PAGE, PAGE);
	if (mprotect(r + PAGE, pages * PAGE, PROT_READ | PROT_WRITE))
		return NULL;
	return r + PAGE;
}

static void smaps_touched(void)
{
	char *p = isolated(16);
	UTEST_CHECK("smaps_touched", p);
	for (int i = 0; i < 5; i++)
		p[i * 2 * PAGE] = 1;
	char *r = record_of(p);
	UTEST_CHECK("smaps_touched", r);
	struct {
		const char *label;
		long kb;
	} rows[] = {
		{ "Size:", 64 },	  { "KernelPageSize:", 4 }, { "MMUPageSize:", 4 },
		{ "Rss:", 20 },		  { "Pss:", 20 },	    { "Pss_Dirty:", 20 },
		{ "Shared_Clean:", 0 },	  { "Shared_Dirty:", 0 },   { "Private_Clean:", 0 },
		{ "Private_Dirty:", 20 }, { "Referenced:", 20 },    { "Anonymous:", 20 },
		{ "KSM:", 0 },		  { "LazyFree:", 0 },	    { "AnonHugePages:", 0 },
		{ "ShmemPmdMapped:", 0 }, { "FilePmdMapped:", 0 },  { "Shared_Hugetlb:", 0 },
		{ "Private_Hugetlb:", 0 }, { "Swap:", 0 },	    { "SwapPss:", 0 },
		{ "Locked:", 0 },
	};
	/* Every line in its place, with the label padded to 16 columns and the value in 8. */
	const char *at = strchr(r, '\n') + 1;
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		char want[64];
		snprintf(want, sizeof(want), "%-16s%8ld kB\n", rows[i].label, rows[i].kb);
		if (!strcmp(rows[i].label, "Private_Hugetlb:"))
			snprintf(want, sizeof(want), "%s %7ld kB\n", rows[i].label, rows[i].kb);
		if (strncmp(at, want, strlen(want))) {
			utest_fail("smaps_touched", "expected '%.*s' at '%.40s'",
				   (int)strlen(want) - 1, want, at);
			return;
		}
		at += strlen(want);
	}
	UTEST_CHECK("smaps_touched", !strncmp(at, "THPeligible:           0\nVmFlags: rd wr mr mw me ", 49));
	UTEST_CHECK("smaps_touched", strstr(at, " ac \n") || strstr(at, "me ac"));
	/* The locked flag shows in VmFlags and in Locked. */
	UTEST_CHECK("smaps_touched", mlock(p, 16 * PAGE) == 0);
	r = record_of(p);
	UTEST_CHECK("smaps_touched", r && smaps_kb(r, "Locked:") == 64 && smaps_kb(r, "Rss:") == 64);
	UTEST_CHECK("smaps_touched", strstr(r, " lo "));
	munlock(p, 16 * PAGE);
	munmap(p, 16 * PAGE);
	utest_ok("smaps_touched");
}

/* File pages count as resident but not anonymous; a written private copy is anonymous. */
static void smaps_file(void)
{
	int fd = open(FILE_PATH, O_RDWR | O_CREAT | O_TRUNC, 0644);
	UTEST_CHECK("smaps_file", fd >= 0 && ftruncate(fd, 4 * PAGE) == 0);
	char *sh = mmap(NULL, 4 * PAGE, PROT_READ, MAP_SHARED, fd, 0);
	char *pr = mmap(NULL, 4 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
	UTEST_CHECK("smaps_file", sh != MAP_FAILED && pr != MAP_FAILED);
	/* Reads of the shared mapping first: a read fault may map cached neighbours too. A
	 * write fault of the private one copies just that page. */
	volatile char c = sh[0];
	c += sh[2 * PAGE];
	pr[PAGE] = c;
	struct {
		char *at;
		long rss, anon;
	} rows[] = { { sh, 8, 0 }, { pr, 4, 4 } };
	for (unsigned i = 0; i < 2; i++) {
		char *r = record_of(rows[i].at);
		if (!r || smaps_kb(r, "Size:") != 16 || smaps_kb(r, "Rss:") != rows[i].rss ||
		    smaps_kb(r, "Anonymous:") != rows[i].anon || smaps_kb(r, "LazyFree:") != 0) {
			utest_fail("smaps_file", "row %u: %s", i, r ? r : "(none)");
			return;
		}
	}
	munmap(sh, 4 * PAGE);
	munmap(pr, 4 * PAGE);
	close(fd);
	utest_ok("smaps_file");
}

/* Three pages shared by three processes: 12 kB of Rss in each, a third of each page of Pss,
 * shown truncated. */
static void smaps_shared(void)
{
	char *p = isolated(3);
	UTEST_CHECK("smaps_shared", p);
	for (int i = 0; i < 3; i++)
		p[i * PAGE] = 1;
	int go[2];
	UTEST_CHECK("smaps_shared", pipe(go) == 0);
	pid_t kids[2];
	for (int k = 0; k < 2; k++) {
		kids[k] = fork();
		if (kids[k] == 0) {
			char c;
			read(go[0], &c, 1);
			_exit(0);
		}
	}
	char *r = record_of(p);
	int ok = r && smaps_kb(r, "Rss:") == 12 && smaps_kb(r, "Pss:") == 3 &&
		 smaps_kb(r, "Shared_Dirty:") == 12 && smaps_kb(r, "Private_Dirty:") == 0 &&
		 smaps_kb(r, "Anonymous:") == 12;
	/* The pagemap entries lose their exclusive bit. */
	int pm = open("/proc/self/pagemap", O_RDONLY);
	uint64_t e = 0;
	int excl = pm >= 0 && pread(pm, &e, 8, (long)((unsigned long)p / PAGE * 8)) == 8 &&
		   (e >> 63) && !((e >> 56) & 1);
	close(pm);
	write(go[1], "xx", 2);
	for (int k = 0; k < 2; k++)
		waitpid(kids[k], NULL, 0);
	close(go[0]);
	close(go[1]);
	if (!ok)
		utest_fail("smaps_shared", "record: %s", r ? r : "(none)");
	else if (!excl)
		utest_fail("smaps_shared", "pagemap entry %#llx", (unsigned long long)e);
	else
		utest_ok("smaps_shared");
	munmap(p, 3 * PAGE);
}

static void rollup(void)
{
	char head[128];
	UTEST_CHECK("rollup", utest_read_text("/proc/self/maps", text, sizeof(text)) > 0);
	unsigned long first, last = 0, s, e;
	UTEST_CHECK("rollup", sscanf(text, "%lx-", &first) == 1);
	/* The last mapping of the address space proper (the gate page is not one). */
	for (char *l = text; l && *l; l = strchr(l, '\n'), l = l ? l + 1 : NULL)
		if (sscanf(l, "%lx-%lx", &s, &e) == 2 && s < 0x800000000000UL)
			last = e;
	static char roll[4096];
	UTEST_CHECK("rollup", utest_read_text("/proc/self/smaps_rollup", roll, sizeof(roll)) > 0);
	snprintf(head, sizeof(head), "%08lx-%08lx ---p 00000000 00:00 0", first, last);
	int n = (int)strlen(head);
	UTEST_CHECK("rollup", !strncmp(roll, head, strlen(head)));
	/* Padded so that the name starts at column 73. */
	UTEST_CHECK("rollup", !strncmp(roll + 73, "[rollup]\n", 9) && roll[n] == ' ');
	const char *labels[] = { "Rss:", "Pss:", "Pss_Dirty:", "Pss_Anon:", "Pss_File:",
				 "Pss_Shmem:", "Shared_Clean:", "Shared_Dirty:", "Private_Clean:",
				 "Private_Dirty:", "Referenced:", "Anonymous:", "KSM:", "LazyFree:",
				 "AnonHugePages:", "ShmemPmdMapped:", "FilePmdMapped:",
				 "Shared_Hugetlb:", "Private_Hugetlb:", "Swap:", "SwapPss:", "Locked:" };
	const char *at = strchr(roll, '\n') + 1;
	for (unsigned i = 0; i < sizeof(labels) / sizeof(labels[0]); i++) {
		UTEST_CHECK("rollup", !strncmp(at, labels[i], strlen(labels[i])));
		at = strchr(at, '\n') + 1;
	}
	UTEST_CHECK("rollup", *at == '\0');
	/* Rss is the sum of the mappings' Rss; Pss splits into its kinds. */
	char *sm = text;
	UTEST_CHECK("rollup", utest_read_text("/proc/self/smaps", sm, sizeof(text)) > 0);
	long rss = 0;
	for (char *p = strstr(sm, "\nRss:"); p; p = strstr(p + 1, "\nRss:"))
		rss += strtol(p + 5, NULL, 10);
	UTEST_CHECK("rollup", utest_read_text("/proc/self/smaps_rollup", roll, sizeof(roll)) > 0);
	long rrss = smaps_kb(roll, "Rss:"), pss = smaps_kb(roll, "Pss:");
	long kinds = smaps_kb(roll, "Pss_Anon:") + smaps_kb(roll, "Pss_File:") + smaps_kb(roll, "Pss_Shmem:");
	if (rrss != rss || kinds > pss || kinds + 2 < pss) {
		utest_fail("rollup", "Rss %ld against %ld, Pss %ld against kinds %ld", rrss, rss, pss, kinds);
		return;
	}
	utest_ok("rollup");
}

static uint64_t entry_of(int fd, const void *addr)
{
	uint64_t e = ~0ULL;
	if (pread(fd, &e, 8, (off_t)((uintptr_t)addr / PAGE * 8)) != 8)
		return ~0ULL;
	return e;
}

#define PM_PRESENT (1ULL << 63)
#define PM_SWAP (1ULL << 62)
#define PM_FILE (1ULL << 61)
#define PM_EXCL (1ULL << 56)
#define PM_PFN ((1ULL << 55) - 1)

static char *pm_anon;

/* As uid 1000: present and exclusive bits, but no frame number. */
static int pagemap_unprivileged(void)
{
	prctl(PR_SET_DUMPABLE, 1); /* undumpable since the change of user */
	pm_anon[0] = 3;		   /* the child's own copy, no longer shared with the parent */
	int fd = open("/proc/self/pagemap", O_RDONLY);
	if (fd < 0)
		return 2;
	uint64_t e = entry_of(fd, pm_anon);
	close(fd);
	if (e != (PM_PRESENT | PM_EXCL))
		return 3;
	return 0;
}

static void pagemap_entries(void)
{
	pm_anon = isolated(4);
	UTEST_CHECK("pagemap_entries", pm_anon);
	pm_anon[0] = 1;
	pm_anon[PAGE] = 2;
	int fd = open("/proc/self/pagemap", O_RDONLY);
	UTEST_CHECK("pagemap_entries", fd >= 0);
	uint64_t e0 = entry_of(fd, pm_anon), e1 = entry_of(fd, pm_anon + PAGE);
	uint64_t e2 = entry_of(fd, pm_anon + 2 * PAGE);
	/* Root sees the frames: two different pages, each the same on a second read. */
	UTEST_CHECK("pagemap_entries", (e0 & ~PM_PFN) == (PM_PRESENT | PM_EXCL) && (e0 & PM_PFN));
	UTEST_CHECK("pagemap_entries", (e1 & ~PM_PFN) == (PM_PRESENT | PM_EXCL) && (e1 & PM_PFN));
	UTEST_CHECK("pagemap_entries", (e0 & PM_PFN) != (e1 & PM_PFN) && entry_of(fd, pm_anon) == e0);
	UTEST_CHECK("pagemap_entries", e2 == 0);
	/* A page only read maps the shared zero page: present, but neither exclusive nor a
	 * file page, and counted by no smaps figure. */
	volatile char z = pm_anon[3 * PAGE];
	(void)z;
	uint64_t ez = entry_of(fd, pm_anon + 3 * PAGE);
	UTEST_CHECK("pagemap_entries", (ez & ~PM_PFN) == PM_PRESENT && (ez & PM_PFN));
	char *r = record_of(pm_anon);
	UTEST_CHECK("pagemap_entries", r && smaps_kb(r, "Rss:") == 8);
	/* Outside any mapping: 0. */
	UTEST_CHECK("pagemap_entries", entry_of(fd, pm_anon - PAGE) == 0);
	/* A file page is not anonymous. */
	int ffd = open(FILE_PATH, O_RDWR | O_CREAT | O_TRUNC, 0644);
	UTEST_CHECK("pagemap_entries", ffd >= 0 && ftruncate(ffd, PAGE) == 0);
	volatile char *f = mmap(NULL, PAGE, PROT_READ, MAP_SHARED, ffd, 0);
	UTEST_CHECK("pagemap_entries", f != MAP_FAILED);
	(void)f[0];
	uint64_t fe = entry_of(fd, (const void *)f);
	UTEST_CHECK("pagemap_entries", (fe & PM_PRESENT) && (fe & PM_FILE));
	munmap((void *)f, PAGE);
	close(ffd);
	int rc = utest_as_user(pagemap_unprivileged);
	if (rc) {
		utest_fail("pagemap_entries", "unprivileged case %d", rc);
		return;
	}
	close(fd);
	munmap(pm_anon, 4 * PAGE);
	utest_ok("pagemap_entries");
}

static void pagemap_reads(void)
{
	int fd = open("/proc/self/pagemap", O_RDONLY);
	UTEST_CHECK("pagemap_reads", fd >= 0);
	char *p = isolated(1);
	UTEST_CHECK("pagemap_reads", p);
	off_t at = (off_t)((uintptr_t)p / PAGE * 8);
	static uint64_t big[10000];
	errno = 0;
	UTEST_CHECK("pagemap_reads", pread(fd, big, 7, at) == -1 && errno == EINVAL);
	errno = 0;
	UTEST_CHECK("pagemap_reads", pread(fd, big, 8, at + 4) == -1 && errno == EINVAL);
	UTEST_CHECK("pagemap_reads", pread(fd, big, 0, at) == 0);
	/* Beyond the address space: nothing. */
	UTEST_CHECK("pagemap_reads", pread(fd, big, 8, (off_t)((1UL << 47) / PAGE * 8)) == 0);
	/* 10,000 entries cross several 2 MiB chunks and advance the position by all. */
	UTEST_CHECK("pagemap_reads", lseek(fd, at - 5000 * 8, SEEK_SET) == at - 5000 * 8);
	UTEST_CHECK("pagemap_reads", read(fd, big, sizeof(big)) == (ssize_t)sizeof(big));
	UTEST_CHECK("pagemap_reads", lseek(fd, 0, SEEK_CUR) == at - 5000 * 8 + (off_t)sizeof(big));
	UTEST_CHECK("pagemap_reads", big[5000] == 0);
	p[0] = 1;
	UTEST_CHECK("pagemap_reads", pread(fd, big, sizeof(big), at - 5000 * 8) == (ssize_t)sizeof(big));
	UTEST_CHECK("pagemap_reads", (big[5000] & PM_PRESENT) && !(big[4999] & PM_PRESENT));
	errno = 0;
	UTEST_CHECK("pagemap_reads", lseek(fd, 0, SEEK_END) == -1 && errno == EINVAL);
	close(fd);
	munmap(p, PAGE);
	utest_ok("pagemap_reads");
}

struct page_region {
	uint64_t start, end, categories;
};
struct pm_scan_arg {
	uint64_t size, flags, start, end, walk_end, vec, vec_len, max_pages;
	uint64_t category_inverted, category_mask, category_anyof_mask, return_mask;
};
#define PAGEMAP_SCAN 0xC0606610UL
#define CAT_WRITTEN 0x02
#define CAT_FILE 0x04
#define CAT_PRESENT 0x08
#define CAT_ZERO 0x20

static long scan(int fd, struct pm_scan_arg *a) { return ioctl(fd, PAGEMAP_SCAN, a); }

static void page_scan(void)
{
	int fd = open("/proc/self/pagemap", O_RDONLY);
	UTEST_CHECK("page_scan", fd >= 0);
	char *p = isolated(12);
	UTEST_CHECK("page_scan", p);
	uint64_t s = (uintptr_t)p, e = s + 12 * PAGE;
	struct page_region v[4];
	struct {
		const char *what;
		uint64_t size, flags, start, vec, vec_len;
		int err;
	} rows[] = {
		{ "size 88", 88, 0, s, 0, 0, EINVAL },
		{ "start not aligned", 96, 0, s + 1, 0, 0, EINVAL },
		{ "no vector with a length", 96, 0, s, 0, 1, EINVAL },
		{ "unknown flag", 96, 0x4, s, 0, 0, EINVAL },
		{ "asynchronous write protection", 96, 0x2, s, (uintptr_t)v, 4, EPERM },
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		struct pm_scan_arg a = { .size = rows[i].size, .flags = rows[i].flags,
					 .start = rows[i].start, .end = e, .vec = rows[i].vec,
					 .vec_len = rows[i].vec_len, .category_mask = CAT_PRESENT,
					 .return_mask = CAT_PRESENT };
		errno = 0;
		if (scan(fd, &a) != -1 || errno != rows[i].err) {
			utest_fail("page_scan", "%s: errno %d", rows[i].what, errno);
			return;
		}
	}
	/* Write protection: every mapping is skipped. */
	struct pm_scan_arg a = { .size = 96, .flags = 0x1, .start = s, .end = e, .vec = (uintptr_t)v,
				 .vec_len = 4, .return_mask = CAT_PRESENT };
	UTEST_CHECK("page_scan", scan(fd, &a) == 0 && a.walk_end == e);

	/* Two resident runs, pages 0-1 and 4-5; one region at a time. */
	p[0] = p[PAGE] = p[4 * PAGE] = p[5 * PAGE] = 1;
	struct pm_scan_arg b = { .size = 96, .start = s, .end = e, .vec = (uintptr_t)v, .vec_len = 1,
				 .category_mask = CAT_PRESENT, .return_mask = CAT_PRESENT };
	UTEST_CHECK("page_scan", scan(fd, &b) == 1);
	UTEST_CHECK("page_scan", v[0].start == s && v[0].end == s + 2 * PAGE && v[0].categories == CAT_PRESENT);
	UTEST_CHECK("page_scan", b.walk_end == s + 4 * PAGE);
	b.start = b.walk_end;
	UTEST_CHECK("page_scan", scan(fd, &b) == 1 && v[0].start == s + 4 * PAGE && v[0].end == s + 6 * PAGE);
	UTEST_CHECK("page_scan", b.walk_end == e);
	/* Both at once, with room. */
	b.start = s;
	b.vec_len = 4;
	UTEST_CHECK("page_scan", scan(fd, &b) == 2 && v[1].start == s + 4 * PAGE && b.walk_end == e);
	/* Not present, inverted: the holes between. */
	b.category_inverted = CAT_PRESENT;
	b.return_mask = CAT_PRESENT | CAT_WRITTEN;
	UTEST_CHECK("page_scan", scan(fd, &b) == 2);
	UTEST_CHECK("page_scan", v[0].start == s + 2 * PAGE && v[0].end == s + 4 * PAGE && v[0].categories == 0);
	UTEST_CHECK("page_scan", v[1].start == s + 6 * PAGE && v[1].end == e);

	/* A mapping whose pages must support write protection is skipped; with that
	 * category inverted every page of it matches, holes included. */
	b.category_inverted = 0;
	b.category_mask = 0x01;
	b.return_mask = CAT_PRESENT;
	UTEST_CHECK("page_scan", scan(fd, &b) == 0 && b.walk_end == e);
	b.category_inverted = 0x01;
	UTEST_CHECK("page_scan", scan(fd, &b) == 4 && v[0].start == s && v[0].end == s + 2 * PAGE);
	UTEST_CHECK("page_scan", v[0].categories == CAT_PRESENT && v[1].categories == 0);
	UTEST_CHECK("page_scan", v[2].start == s + 4 * PAGE && v[3].end == e);
	/* The zero page behind a page only read. */
	volatile char zr = p[7 * PAGE];
	(void)zr;
	b.category_inverted = 0;
	b.category_mask = CAT_ZERO;
	b.return_mask = CAT_ZERO | CAT_PRESENT | CAT_FILE;
	UTEST_CHECK("page_scan", scan(fd, &b) == 1 && v[0].start == s + 7 * PAGE);
	UTEST_CHECK("page_scan", v[0].end == s + 8 * PAGE && v[0].categories == (CAT_ZERO | CAT_PRESENT));

	/* max_pages 3 over 10 resident pages. */
	for (int i = 0; i < 10; i++)
		p[i * PAGE] = 1;
	struct pm_scan_arg c = { .size = 96, .start = s, .end = e, .vec = (uintptr_t)v, .vec_len = 4,
				 .max_pages = 3, .category_mask = CAT_PRESENT, .return_mask = CAT_PRESENT };
	UTEST_CHECK("page_scan", scan(fd, &c) == 1 && v[0].start == s && v[0].end == s + 3 * PAGE);
	UTEST_CHECK("page_scan", c.walk_end == s + 3 * PAGE);
	/* The written-pages query reports the whole mapping, untouched pages too. */
	struct pm_scan_arg d = { .size = 96, .start = s, .end = e, .vec = (uintptr_t)v, .vec_len = 4,
				 .category_mask = CAT_WRITTEN, .return_mask = CAT_WRITTEN };
	UTEST_CHECK("page_scan", scan(fd, &d) == 1 && v[0].start == s && v[0].end == e);
	/* Without a vector nothing is reported and the whole range is walked. */
	struct pm_scan_arg z = { .size = 96, .start = s, .end = e, .category_mask = CAT_PRESENT };
	UTEST_CHECK("page_scan", scan(fd, &z) == 0 && z.walk_end == e);
	close(fd);
	munmap(p, 12 * PAGE);
	utest_ok("page_scan");
}

static long status_kb(const char *label)
{
	static char st[4096];
	if (utest_read_text("/proc/self/status", st, sizeof(st)) < 0)
		return -1;
	char *p = strstr(st, label);
	return p ? strtol(p + strlen(label), NULL, 10) : -1;
}

static void clear_refs(void)
{
	char *p = isolated(8);
	UTEST_CHECK("clear_refs", p);
	for (int i = 0; i < 4; i++)
		p[i * PAGE] = 1;
	char *r = record_of(p);
	UTEST_CHECK("clear_refs", r && smaps_kb(r, "Referenced:") == 16);
	struct {
		const char *text;
		int err;
	} rows[] = { { "0", EINVAL }, { "6", EINVAL }, { "-1", EINVAL }, { "abc", EINVAL },
		     { "1 ", 0 }, { "4", 0 }, { "2\n", 0 }, { "3", 0 } };
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		errno = 0;
		int rc = utest_write_text("/proc/self/clear_refs", rows[i].text);
		if ((rows[i].err && (rc == 0 || errno != rows[i].err)) || (!rows[i].err && rc)) {
			utest_fail("clear_refs", "'%s': errno %d", rows[i].text, errno);
			return;
		}
	}
	/* "1 " cleared every referenced bit; newly touched pages count again. */
	r = record_of(p);
	UTEST_CHECK("clear_refs", r && smaps_kb(r, "Referenced:") == 0 && smaps_kb(r, "Rss:") == 16);
	p[5 * PAGE] = 1;
	r = record_of(p);
	UTEST_CHECK("clear_refs", r && smaps_kb(r, "Referenced:") == 4);
	/* "3" (mapped files only) leaves anonymous pages alone. */
	UTEST_CHECK("clear_refs", utest_write_text("/proc/self/clear_refs", "3") == 0);
	r = record_of(p);
	UTEST_CHECK("clear_refs", r && smaps_kb(r, "Referenced:") == 4);
	UTEST_CHECK("clear_refs", utest_write_text("/proc/self/clear_refs", "2") == 0);
	r = record_of(p);
	UTEST_CHECK("clear_refs", r && smaps_kb(r, "Referenced:") == 0);

	/* "5": the peak resident size drops to the current one. */
	char *big = mmap(NULL, 512 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	UTEST_CHECK("clear_refs", big != MAP_FAILED);
	for (int i = 0; i < 512; i++)
		big[i * PAGE] = 1;
	munmap(big, 512 * PAGE);
	UTEST_CHECK("clear_refs", status_kb("VmHWM:") >= status_kb("VmRSS:") + 2048);
	UTEST_CHECK("clear_refs", utest_write_text("/proc/self/clear_refs", "5") == 0);
	static char st[4096];
	UTEST_CHECK("clear_refs", utest_read_text("/proc/self/status", st, sizeof(st)) > 0);
	long hwm = strtol(strstr(st, "VmHWM:") + 6, NULL, 10);
	long rss = strtol(strstr(st, "VmRSS:") + 6, NULL, 10);
	UTEST_CHECK("clear_refs", hwm == rss);
	munmap(p, 8 * PAGE);
	utest_ok("clear_refs");
}

int main(void)
{
	utest_start("pages");
	maps_mount_proc();
	smaps_touched();
	smaps_file();
	smaps_shared();
	rollup();
	pagemap_entries();
	pagemap_reads();
	page_scan();
	clear_refs();
	unlink(FILE_PATH);
	return utest_end();
}
