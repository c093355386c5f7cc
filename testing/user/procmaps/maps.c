/* /proc/self/maps against what the program mapped: the line format, mprotect splits and
 * merges, munmap splits, a file mapping with its device, inode and offset, the named
 * mappings, reads resumed after the mappings changed, a kernel thread's empty file, the
 * access check, and the binary mapping query with its size, flag and name rules. */
#define _GNU_SOURCE
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <dirent.h>
#include <elf.h>
#include <link.h>
#include <sys/prctl.h>
#include "procmaps.h"

#define FILE_PATH "/tmp/procmaps_file.dat"

static char text[1 << 17];
static struct map_line lines[512];

static int read_maps(void)
{
	if (utest_read_text("/proc/self/maps", text, sizeof(text)) < 0)
		return -1;
	return map_lines(text, lines, 512);
}

/* The line whose range holds addr, or NULL. */
static struct map_line *line_at(int n, unsigned long addr)
{
	for (int i = 0; i < n; i++)
		if (lines[i].start <= addr && addr < lines[i].end)
			return &lines[i];
	return NULL;
}

/* Whether the lines between lo and hi are exactly the given ranges and permissions. */
struct want {
	unsigned long start, end;
	const char *perms;
};
static int ranges_are(int n, unsigned long lo, unsigned long hi, const struct want *w, int nw)
{
	int k = 0;
	for (int i = 0; i < n; i++) {
		if (lines[i].end <= lo || lines[i].start >= hi)
			continue;
		if (k >= nw || lines[i].start != w[k].start || lines[i].end != w[k].end ||
		    strcmp(lines[i].perms, w[k].perms)) {
			printf("maps: unexpected line %s\n", lines[i].text);
			return 0;
		}
		k++;
	}
	return k == nw;
}

static void line_format(void)
{
	char *p = mmap(NULL, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	UTEST_CHECK("line_format", p != MAP_FAILED);
	int n = read_maps();
	UTEST_CHECK("line_format", n > 3);
	struct map_line *l = line_at(n, (unsigned long)p);
	UTEST_CHECK("line_format", l && l->start <= (unsigned long)p);
	/* An anonymous mapping has offset, device and inode 0 and no name; the prefix ends
	 * with a blank and nothing pads it. */
	char want[128];
	snprintf(want, sizeof(want), "%08lx-%08lx rw-p 00000000 00:00 0 ", l->start, l->end);
	UTEST_CHECK("line_format", !strcmp(l->text, want));
	/* Lines are sorted and do not overlap. */
	for (int i = 1; i < n; i++)
		UTEST_CHECK("line_format", lines[i - 1].end <= lines[i].start);
	munmap(p, 3 * PAGE);
	utest_ok("line_format");
}

static void splits_merges(void)
{
	/* Eight pages with free pages around them, so that no neighbour merges in. */
	char *r = mmap(NULL, 10 * PAGE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	UTEST_CHECK("splits_merges", r != MAP_FAILED);
	munmap(r, PAGE);
	munmap(r + 9 * PAGE, PAGE);
	unsigned long a = (unsigned long)r + PAGE, e = a + 8 * PAGE;
	UTEST_CHECK("splits_merges", mprotect((void *)a, 8 * PAGE, PROT_READ | PROT_WRITE) == 0);
	struct want one[] = { { a, e, "rw-p" } };
	UTEST_CHECK("splits_merges", ranges_are(read_maps(), a - PAGE, e + PAGE, one, 1));

	/* mprotect of the middle splits it in three. */
	UTEST_CHECK("splits_merges", mprotect((void *)(a + 2 * PAGE), 3 * PAGE, PROT_READ) == 0);
	struct want three[] = { { a, a + 2 * PAGE, "rw-p" },
				{ a + 2 * PAGE, a + 5 * PAGE, "r--p" },
				{ a + 5 * PAGE, e, "rw-p" } };
	UTEST_CHECK("splits_merges", ranges_are(read_maps(), a - PAGE, e + PAGE, three, 3));

	/* Giving the middle its old protection merges the three again. */
	UTEST_CHECK("splits_merges",
		    mprotect((void *)(a + 2 * PAGE), 3 * PAGE, PROT_READ | PROT_WRITE) == 0);
	UTEST_CHECK("splits_merges", ranges_are(read_maps(), a - PAGE, e + PAGE, one, 1));

	/* An executable tail splits off; munmap of a page in the front leaves two pieces. */
	UTEST_CHECK("splits_merges", mprotect((void *)(e - PAGE), PAGE, PROT_READ | PROT_EXEC) == 0);
	UTEST_CHECK("splits_merges", munmap((void *)(a + PAGE), PAGE) == 0);
	struct want holes[] = { { a, a + PAGE, "rw-p" },
				{ a + 2 * PAGE, e - PAGE, "rw-p" },
				{ e - PAGE, e, "r-xp" } };
	UTEST_CHECK("splits_merges", ranges_are(read_maps(), a - PAGE, e + PAGE, holes, 3));

	/* Mapping the hole again with the same protection merges all three rw pieces. */
	UTEST_CHECK("splits_merges", mmap((void *)(a + PAGE), PAGE, PROT_READ | PROT_WRITE,
					  MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) ==
					     (void *)(a + PAGE));
	struct want merged[] = { { a, e - PAGE, "rw-p" }, { e - PAGE, e, "r-xp" } };
	UTEST_CHECK("splits_merges", ranges_are(read_maps(), a - PAGE, e + PAGE, merged, 2));
	munmap((void *)a, 8 * PAGE);
	UTEST_CHECK("splits_merges", ranges_are(read_maps(), a - PAGE, e + PAGE, NULL, 0));
	utest_ok("splits_merges");
}

static void file_mapping(void)
{
	int fd = open(FILE_PATH, O_RDWR | O_CREAT | O_TRUNC, 0644);
	UTEST_CHECK("file_mapping", fd >= 0);
	static char page[PAGE];
	for (int i = 0; i < 4; i++)
		UTEST_CHECK("file_mapping", write(fd, page, PAGE) == (ssize_t)PAGE);
	struct stat st;
	UTEST_CHECK("file_mapping", fstat(fd, &st) == 0);
	char *p = mmap(NULL, 2 * PAGE, PROT_READ, MAP_PRIVATE, fd, 2 * PAGE);
	char *s = mmap(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	UTEST_CHECK("file_mapping", p != MAP_FAILED && s != MAP_FAILED);
	int n = read_maps();
	struct map_line *l = line_at(n, (unsigned long)p);
	UTEST_CHECK("file_mapping", l && l->start == (unsigned long)p);
	UTEST_CHECK("file_mapping", l->end == (unsigned long)p + 2 * PAGE);
	UTEST_CHECK("file_mapping", !strcmp(l->perms, "r--p") && l->offset == 2 * PAGE);
	UTEST_CHECK("file_mapping", l->major == major(st.st_dev) && l->minor == minor(st.st_dev));
	UTEST_CHECK("file_mapping", l->inode == st.st_ino);
	/* The path starts at column 73 (0-based), after the padding. */
	UTEST_CHECK("file_mapping", l->name_col == 73 && !strcmp(l->name, FILE_PATH));
	char want[160];
	snprintf(want, sizeof(want), "%08lx-%08lx r--p 00002000 %02x:%02x %lu", l->start, l->end,
		 major(st.st_dev), minor(st.st_dev), (unsigned long)st.st_ino);
	UTEST_CHECK("file_mapping", !strncmp(l->text, want, strlen(want)));
	l = line_at(n, (unsigned long)s);
	UTEST_CHECK("file_mapping", l && !strcmp(l->perms, "rw-s") && l->offset == 0);
	UTEST_CHECK("file_mapping", !strcmp(l->name, FILE_PATH));
	munmap(p, 2 * PAGE);
	munmap(s, PAGE);
	close(fd);
	utest_ok("file_mapping");
}

static void names(void)
{
	int stack_var = 0;
	/* The heap after a break increase. */
	char *brk0 = sbrk(0);
	UTEST_CHECK("names", sbrk(4 * PAGE) != (void *)-1);
	brk0[0] = 1;
	int n = read_maps();
	struct map_line *l = line_at(n, (unsigned long)brk0);
	UTEST_CHECK("names", l && !strcmp(l->name, "[heap]") && l->name_col == 73);
	l = line_at(n, (unsigned long)&stack_var);
	UTEST_CHECK("names", l && !strcmp(l->name, "[stack]") && !strcmp(l->perms, "rw-p"));
	int vdso = 0, vvar = 0, exe = 0;
	char self[256] = "";
	readlink("/proc/self/exe", self, sizeof(self) - 1);
	for (int i = 0; i < n; i++) {
		vdso += !strcmp(lines[i].name, "[vdso]");
		vvar += !strcmp(lines[i].name, "[vvar]");
		exe += !strcmp(lines[i].name, self) && !strcmp(lines[i].perms, "r-xp");
		/* The gate page, when there is one, is the last line. */
		if (!strcmp(lines[i].name, "[vsyscall]"))
			UTEST_CHECK("names", i == n - 1 && lines[i].start == 0xffffffffff600000UL);
	}
	UTEST_CHECK("names", vdso == 1 && vvar == 1 && exe == 1);
	sbrk(-4 * PAGE);
	utest_ok("names");
}

/* A read resumed after mappings changed goes on from the mapping it stopped at. */
static void resumed_read(void)
{
	char *keep = mmap(NULL, 4 * PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	UTEST_CHECK("resumed_read", keep != MAP_FAILED);
	int fd = open("/proc/self/maps", O_RDONLY);
	UTEST_CHECK("resumed_read", fd >= 0);
	size_t total = 0;
	ssize_t got;
	int changed = 0;
	while ((got = read(fd, text + total, 100)) > 0) {
		total += (size_t)got;
		if (!changed++) {
			/* Unmap a mapping the listing has passed and add one. */
			munmap(keep, 4 * PAGE);
			keep = mmap(NULL, 2 * PAGE, PROT_READ | PROT_WRITE,
				    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		}
		UTEST_CHECK("resumed_read", total + 100 < sizeof(text));
	}
	close(fd);
	text[total] = '\0';
	int n = map_lines(text, lines, 512);
	UTEST_CHECK("resumed_read", n > 3);
	for (int i = 1; i < n; i++)
		UTEST_CHECK("resumed_read", lines[i - 1].end <= lines[i].start);
	UTEST_CHECK("resumed_read", text[total - 1] == '\n');
	munmap(keep, 2 * PAGE);
	utest_ok("resumed_read");
}

static void kernel_thread(void)
{
	DIR *d = opendir("/proc");
	struct dirent *e;
	char path[300], status[4096];
	int seen = 0;
	while (d && (e = readdir(d)) && !seen) {
		if (atoi(e->d_name) <= 0)
			continue;
		snprintf(path, sizeof(path), "/proc/%s/status", e->d_name);
		if (utest_read_text(path, status, sizeof(status)) <= 0 || !strstr(status, "Kthread:\t1\n"))
			continue;
		snprintf(path, sizeof(path), "/proc/%s/maps", e->d_name);
		UTEST_CHECK("kernel_thread", utest_read_text(path, text, sizeof(text)) == 0);
		snprintf(path, sizeof(path), "/proc/%s/smaps", e->d_name);
		UTEST_CHECK("kernel_thread", utest_read_text(path, text, sizeof(text)) == 0);
		snprintf(path, sizeof(path), "/proc/%s/smaps_rollup", e->d_name);
		errno = 0;
		UTEST_CHECK("kernel_thread", open(path, O_RDONLY) < 0 && errno == ESRCH);
		snprintf(path, sizeof(path), "/proc/%s/pagemap", e->d_name);
		errno = 0;
		UTEST_CHECK("kernel_thread", open(path, O_RDONLY) < 0 && errno == ESRCH);
		seen = 1;
	}
	if (d)
		closedir(d);
	UTEST_CHECK("kernel_thread", seen);
	utest_ok("kernel_thread");
}

/* Files opened while the child lived: once it has exited (a zombie, not yet reaped), the
 * listings are empty, the rollup fails with ESRCH and pagemap reads nothing; a thread's
 * own directory has the same files. */
static void gone_after_open(void)
{
	int go[2], ready[2];
	UTEST_CHECK("gone_after_open", pipe(go) == 0 && pipe(ready) == 0);
	pid_t pid = fork();
	if (pid == 0) {
		char c;
		write(ready[1], "r", 1);
		read(go[0], &c, 1);
		_exit(0);
	}
	char c, path[64];
	UTEST_CHECK("gone_after_open", pid > 0 && read(ready[0], &c, 1) == 1);
	static const char *const files[] = { "maps", "smaps", "smaps_rollup", "pagemap" };
	int fds[4];
	for (int i = 0; i < 4; i++) {
		snprintf(path, sizeof(path), "/proc/%d/%s", pid, files[i]);
		fds[i] = open(path, O_RDONLY);
	}
	snprintf(path, sizeof(path), "/proc/%d/task/%d/maps", pid, pid);
	int tfd = open(path, O_RDONLY);
	ssize_t live = read(tfd, text, sizeof(text));
	write(go[1], "g", 1);
	/* The exit is seen once the child is a zombie: wait for it without reaping. */
	siginfo_t si;
	UTEST_CHECK("gone_after_open", waitid(P_PID, pid, &si, WEXITED | WNOWAIT) == 0);
	for (int i = 0; i < 4; i++)
		UTEST_CHECK("gone_after_open", fds[i] >= 0);
	UTEST_CHECK("gone_after_open", tfd >= 0 && live > 0);
	UTEST_CHECK("gone_after_open", read(fds[0], text, sizeof(text)) == 0);
	UTEST_CHECK("gone_after_open", read(fds[1], text, sizeof(text)) == 0);
	errno = 0;
	UTEST_CHECK("gone_after_open", read(fds[2], text, sizeof(text)) == -1 && errno == ESRCH);
	UTEST_CHECK("gone_after_open", pread(fds[3], text, 8, 0x400000 / PAGE * 8) == 0);
	for (int i = 0; i < 4; i++)
		close(fds[i]);
	close(tfd);
	waitpid(pid, NULL, 0);
	close(go[0]);
	close(go[1]);
	close(ready[0]);
	close(ready[1]);
	utest_ok("gone_after_open");
}

/* As uid 1000: the own files open, those of init (root) do not. */
static int unprivileged_access(void)
{
	static const char *const files[] = { "maps", "smaps", "smaps_rollup", "pagemap" };
	char path[64];
	/* A change of user made the process undumpable: its files turned to root. */
	prctl(PR_SET_DUMPABLE, 1);
	for (unsigned i = 0; i < sizeof(files) / sizeof(files[0]); i++) {
		snprintf(path, sizeof(path), "/proc/self/%s", files[i]);
		int fd = open(path, O_RDONLY);
		if (fd < 0)
			return 10 + (int)i;
		close(fd);
		snprintf(path, sizeof(path), "/proc/1/%s", files[i]);
		errno = 0;
		if (open(path, O_RDONLY) >= 0 || (errno != EACCES && errno != EPERM))
			return 20 + (int)i;
	}
	return 0;
}

static void access_check(void)
{
	int rc = utest_as_user(unprivileged_access);
	if (rc)
		utest_fail("access_check", "case %d", rc);
	else
		utest_ok("access_check");
}

/* The mapping query record. */
struct procmap_query {
	uint64_t size, query_flags, query_addr, vma_start, vma_end, vma_flags, vma_page_size;
	uint64_t vma_offset, inode;
	uint32_t dev_major, dev_minor, vma_name_size, build_id_size;
	uint64_t vma_name_addr, build_id_addr;
};
#define PROCMAP_QUERY 0xC0686611UL
#define Q_READ 0x1
#define Q_WRITE 0x2
#define Q_EXEC 0x4
#define Q_SHARED 0x8
#define Q_NEXT 0x10
#define Q_FILE 0x20

static void query_errors(void)
{
	int fd = open("/proc/self/maps", O_RDONLY);
	UTEST_CHECK("query_errors", fd >= 0);
	static union {
		struct procmap_query q;
		char bytes[4200];
	} u;
	char name[8];
	struct {
		const char *what;
		uint64_t size, flags, name_addr;
		uint32_t name_size;
		int extra_byte; /* a non-zero byte at offset 104 */
		int err;
	} rows[] = {
		{ "size 16", 16, 0, 0, 0, 0, EINVAL },
		{ "size 4097", 4097, 0, 0, 0, 0, E2BIG },
		{ "size 112, non-zero tail", 112, 0, 0, 0, 1, E2BIG },
		{ "name address without size", 104, 0, (uint64_t)(uintptr_t)name, 0, 0, EINVAL },
		{ "name size without address", 104, 0, 0, 8, 0, EINVAL },
		{ "flag 0x40", 104, 0x40, 0, 0, 0, EINVAL },
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		memset(&u, 0, sizeof(u));
		u.q.size = rows[i].size;
		u.q.query_flags = rows[i].flags;
		u.q.query_addr = (uint64_t)(uintptr_t)&u;
		u.q.vma_name_addr = rows[i].name_addr;
		u.q.vma_name_size = rows[i].name_size;
		if (rows[i].extra_byte)
			u.bytes[105] = 1;
		errno = 0;
		if (ioctl(fd, PROCMAP_QUERY, &u) != -1 || errno != rows[i].err) {
			utest_fail("query_errors", "%s: errno %d, expected %d", rows[i].what, errno,
				   rows[i].err);
			close(fd);
			return;
		}
	}
	/* A zero tail and the smallest size are accepted. */
	memset(&u, 0, sizeof(u));
	u.q.size = 112;
	u.q.query_addr = (uint64_t)(uintptr_t)&u;
	UTEST_CHECK("query_errors", ioctl(fd, PROCMAP_QUERY, &u) == 0);
	memset(&u, 0, sizeof(u));
	u.q.size = 24;
	u.q.query_addr = (uint64_t)(uintptr_t)&u;
	UTEST_CHECK("query_errors", ioctl(fd, PROCMAP_QUERY, &u) == 0 && u.q.vma_start == 0);
	/* Another command is not this file's. */
	errno = 0;
	UTEST_CHECK("query_errors", ioctl(fd, 0xC0686612UL, &u) == -1 && errno == ENOTTY);
	close(fd);
	utest_ok("query_errors");
}

static void query_results(void)
{
	int mfd = open("/proc/self/maps", O_RDONLY);
	int fd = open(FILE_PATH, O_RDWR | O_CREAT | O_TRUNC, 0644);
	UTEST_CHECK("query_results", mfd >= 0 && fd >= 0);
	UTEST_CHECK("query_results", ftruncate(fd, 4 * PAGE) == 0);
	struct stat st;
	UTEST_CHECK("query_results", fstat(fd, &st) == 0);
	/* anon rw, gap, file r-- at offset 1 page, gap. */
	char *r = mmap(NULL, 6 * PAGE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	UTEST_CHECK("query_results", r != MAP_FAILED);
	munmap(r, 6 * PAGE);
	char *anon = mmap(r + PAGE, PAGE, PROT_READ | PROT_WRITE,
			  MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
	char *file = mmap(r + 3 * PAGE, 2 * PAGE, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, PAGE);
	UTEST_CHECK("query_results", anon == r + PAGE && file == r + 3 * PAGE);

	struct procmap_query q;
	char name[256];
	memset(&q, 0, sizeof(q));
	q.size = sizeof(q);
	q.query_addr = (uint64_t)(uintptr_t)(r + 2 * PAGE); /* the gap */
	errno = 0;
	UTEST_CHECK("query_results", ioctl(mfd, PROCMAP_QUERY, &q) == -1 && errno == ENOENT);
	q.query_flags = Q_NEXT;
	q.vma_name_addr = (uint64_t)(uintptr_t)name;
	q.vma_name_size = sizeof(name);
	UTEST_CHECK("query_results", ioctl(mfd, PROCMAP_QUERY, &q) == 0);
	UTEST_CHECK("query_results", q.vma_start == (uint64_t)(uintptr_t)file);
	UTEST_CHECK("query_results", q.vma_end == (uint64_t)(uintptr_t)file + 2 * PAGE);
	UTEST_CHECK("query_results", q.vma_flags == Q_READ && q.vma_page_size == PAGE);
	UTEST_CHECK("query_results", q.vma_offset == PAGE && q.inode == st.st_ino);
	UTEST_CHECK("query_results", q.dev_major == major(st.st_dev) && q.dev_minor == minor(st.st_dev));
	UTEST_CHECK("query_results", !strcmp(name, FILE_PATH) && q.vma_name_size == strlen(FILE_PATH) + 1);
	UTEST_CHECK("query_results", q.build_id_size == 0);

	/* The anonymous mapping: covering, no name, zeros for the file fields. */
	memset(&q, 0, sizeof(q));
	q.size = sizeof(q);
	q.query_addr = (uint64_t)(uintptr_t)anon + 100;
	q.vma_name_addr = (uint64_t)(uintptr_t)name;
	q.vma_name_size = sizeof(name);
	q.inode = 77;
	UTEST_CHECK("query_results", ioctl(mfd, PROCMAP_QUERY, &q) == 0);
	UTEST_CHECK("query_results", q.vma_start == (uint64_t)(uintptr_t)anon && q.vma_name_size == 0);
	UTEST_CHECK("query_results", q.vma_flags == (Q_READ | Q_WRITE) && q.inode == 0 && q.vma_offset == 0);

	/* Required flags skip what lacks them: from the anonymous mapping, the next file
	 * mapping; the next writable mapping is not the read-only file. */
	q.query_flags = Q_NEXT | Q_FILE;
	q.vma_name_size = sizeof(name); /* the last answer stored 0: no name */
	UTEST_CHECK("query_results", ioctl(mfd, PROCMAP_QUERY, &q) == 0);
	UTEST_CHECK("query_results", q.vma_start == (uint64_t)(uintptr_t)file);
	q.query_addr = (uint64_t)(uintptr_t)file;
	q.query_flags = Q_WRITE;
	errno = 0;
	UTEST_CHECK("query_results", ioctl(mfd, PROCMAP_QUERY, &q) == -1 && errno == ENOENT);
	q.query_flags = Q_NEXT | Q_WRITE;
	q.vma_name_size = sizeof(name);
	UTEST_CHECK("query_results", ioctl(mfd, PROCMAP_QUERY, &q) == 0);
	UTEST_CHECK("query_results", q.vma_start >= (uint64_t)(uintptr_t)file + 2 * PAGE);
	UTEST_CHECK("query_results", q.vma_flags & Q_WRITE);

	/* A name that does not fit. */
	memset(&q, 0, sizeof(q));
	q.size = sizeof(q);
	q.query_addr = (uint64_t)(uintptr_t)file;
	q.vma_name_addr = (uint64_t)(uintptr_t)name;
	q.vma_name_size = 4;
	errno = 0;
	UTEST_CHECK("query_results", ioctl(mfd, PROCMAP_QUERY, &q) == -1 && errno == ENAMETOOLONG);

	/* The vDSO by its name. */
	memset(&q, 0, sizeof(q));
	q.size = sizeof(q);
	extern unsigned long getauxval(unsigned long);
	q.query_addr = getauxval(33 /* AT_SYSINFO_EHDR */);
	q.vma_name_addr = (uint64_t)(uintptr_t)name;
	q.vma_name_size = sizeof(name);
	UTEST_CHECK("query_results", ioctl(mfd, PROCMAP_QUERY, &q) == 0);
	UTEST_CHECK("query_results", !strcmp(name, "[vdso]") && q.vma_name_size == 7);
	UTEST_CHECK("query_results", q.vma_flags == (Q_READ | Q_EXEC));
	munmap(anon, PAGE);
	munmap(file, 2 * PAGE);
	close(fd);
	close(mfd);
	utest_ok("query_results");
}

/* The build id the C library finds in the program's own note segments. */
static unsigned char own_id[64];
static size_t own_id_len;

static int find_note(struct dl_phdr_info *info, size_t, void *)
{
	for (int i = 0; i < info->dlpi_phnum && !own_id_len; i++) {
		const ElfW(Phdr) *ph = &info->dlpi_phdr[i];
		if (ph->p_type != PT_NOTE)
			continue;
		const char *p = (const char *)(info->dlpi_addr + ph->p_vaddr), *end = p + ph->p_memsz;
		size_t align = ph->p_align == 8 ? 8 : 4;
		while (p + sizeof(ElfW(Nhdr)) <= end) {
			const ElfW(Nhdr) *n = (const ElfW(Nhdr) *)p;
			const char *name = p + sizeof(*n);
			const char *desc = name + ((n->n_namesz + align - 1) & ~(align - 1));
			if (n->n_type == NT_GNU_BUILD_ID && n->n_namesz == 4 && !memcmp(name, "GNU", 4) &&
			    n->n_descsz <= sizeof(own_id)) {
				memcpy(own_id, desc, n->n_descsz);
				own_id_len = n->n_descsz;
				break;
			}
			p = desc + ((n->n_descsz + align - 1) & ~(align - 1));
		}
	}
	return 0;
}

static void query_build_id(void)
{
	dl_iterate_phdr(find_note, NULL);
	UTEST_CHECK("query_build_id", own_id_len > 0 && own_id_len <= 20);
	int mfd = open("/proc/self/maps", O_RDONLY);
	UTEST_CHECK("query_build_id", mfd >= 0);
	unsigned char id[32];
	struct procmap_query q;
	struct {
		uintptr_t addr;
		uint32_t cap;
		int err;
		uint32_t size;
	} rows[] = {
		{ (uintptr_t)query_build_id, sizeof(id), 0, (uint32_t)own_id_len }, /* program text */
		{ (uintptr_t)query_build_id, (uint32_t)own_id_len, 0, (uint32_t)own_id_len },
		{ (uintptr_t)query_build_id, 4, ENAMETOOLONG, 0 },
		{ (uintptr_t)&q, sizeof(id), 0, 0 }, /* the stack: no file, no id, no error */
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		memset(&q, 0, sizeof(q));
		memset(id, 0xee, sizeof(id));
		q.size = sizeof(q);
		q.query_addr = rows[i].addr;
		q.build_id_addr = (uint64_t)(uintptr_t)id;
		q.build_id_size = rows[i].cap;
		errno = 0;
		long rc = ioctl(mfd, PROCMAP_QUERY, &q);
		int ok = rows[i].err ? rc == -1 && errno == rows[i].err
				     : rc == 0 && q.build_id_size == rows[i].size &&
					       !memcmp(id, own_id, rows[i].size) &&
					       id[rows[i].size] == 0xee;
		if (!ok) {
			utest_fail("query_build_id", "row %u: rc %ld errno %d size %u", i, rc, errno,
				   q.build_id_size);
			close(mfd);
			return;
		}
	}
	/* An address without a size is refused like a name's. */
	memset(&q, 0, sizeof(q));
	q.size = sizeof(q);
	q.query_addr = (uintptr_t)query_build_id;
	q.build_id_addr = (uint64_t)(uintptr_t)id;
	errno = 0;
	UTEST_CHECK("query_build_id", ioctl(mfd, PROCMAP_QUERY, &q) == -1 && errno == EINVAL);
	close(mfd);
	utest_ok("query_build_id");
}

int main(void)
{
	utest_start("maps");
	maps_mount_proc();
	line_format();
	splits_merges();
	file_mapping();
	names();
	resumed_read();
	kernel_thread();
	gone_after_open();
	access_check();
	query_errors();
	query_results();
	query_build_id();
	unlink(FILE_PATH);
	return utest_end();
}
