/* Page faults as a program sees them: getrusage's minor-fault count rises by one per page on
 * the first read of untouched anonymous memory (the zero page) and again on the first write
 * (a private page), and not at all once the pages are mapped; an access with no mapping and
 * a write into a read-only one end the program with SIGSEGV, and a handler is told which
 * (SEGV_MAPERR, SEGV_ACCERR) and where; a write through a shared mapping of a tmpfs file
 * reaches the file and moves its modification time, a write through a private one does
 * neither. */
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include "../utest.h"

enum { PAGE = 4096, PAGES = 64 };

static long minflt(void)
{
	struct rusage ru;
	if (getrusage(RUSAGE_SELF, &ru) != 0)
		return -1;
	return ru.ru_minflt;
}

static void __attribute__((noinline)) read_pages(volatile unsigned char *p)
{
	for (int i = 0; i < PAGES; i++)
		(void)p[i * PAGE];
}

static void __attribute__((noinline)) write_pages(volatile unsigned char *p)
{
	for (int i = 0; i < PAGES; i++)
		p[i * PAGE + 1] = (unsigned char)i;
}

/* The minor faults of one pass over the pages: read or write. */
static long faults_of(volatile unsigned char *p, int write)
{
	long before = minflt();
	if (write)
		write_pages(p);
	else
		read_pages(p);
	return minflt() - before;
}

static void minor_faults(void)
{
	const char *name = "minor_faults";
	unsigned char *warm = mmap(NULL, PAGES * PAGE, PROT_READ | PROT_WRITE,
				   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	unsigned char *p = mmap(NULL, PAGES * PAGE, PROT_READ | PROT_WRITE,
				MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	UTEST_CHECK(name, warm != MAP_FAILED && p != MAP_FAILED);
	/* The same code over other pages first: its own text, stack and the library's pages
	 * are all mapped before the counted passes. */
	faults_of(warm, 0);
	faults_of(warm, 1);
	long r = faults_of(p, 0), w = faults_of(p, 1), again = faults_of(p, 1) + faults_of(p, 0);
	if (r != PAGES || w != PAGES || again != 0)
		utest_fail(name, "first reads %ld, first writes %ld, later passes %ld faults", r, w,
			   again);
	else
		utest_ok(name);
	for (int i = 0; i < PAGES; i++)
		if (p[i * PAGE] != 0 || p[i * PAGE + 1] != (unsigned char)i) {
			utest_fail("minor_faults_data", "page %d reads %d %d", i, p[i * PAGE],
				   p[i * PAGE + 1]);
			break;
		}
	munmap(warm, PAGES * PAGE);
	munmap(p, PAGES * PAGE);
}

/* ---- SIGSEGV ---- */

static volatile unsigned char *ro_page;
static sigjmp_buf segv_jump;
static volatile int segv_code;
static void *volatile segv_addr;

static void on_segv(int sig, siginfo_t *si, void *ctx)
{
	(void)sig, (void)ctx;
	segv_code = si->si_code;
	segv_addr = si->si_addr;
	siglongjmp(segv_jump, 1);
}

/* Through a variable: the compiler must not see a constant address. */
static volatile uintptr_t nothing_there = 0x10;
static void touch_nothing(void) { *(volatile int *)nothing_there = 1; }
static void write_read_only(void) { ro_page[8] = 1; }

static const struct {
	const char *name;
	void (*access)(void);
	int code;
	int ro_offset; /* the fault address: 0x10, or ro_page + 8 */
} segv_rows[] = {
	{ "segv_maperr", touch_nothing, SEGV_MAPERR, 0 },
	{ "segv_accerr", write_read_only, SEGV_ACCERR, 8 },
};

static void segv(void)
{
	ro_page = mmap(NULL, PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (ro_page == MAP_FAILED) {
		utest_fail("segv", "mmap (errno %d)", errno);
		return;
	}
	for (size_t i = 0; i < sizeof(segv_rows) / sizeof(segv_rows[0]); i++) {
		const char *name = segv_rows[i].name;
		void *want = segv_rows[i].ro_offset ? (void *)(ro_page + segv_rows[i].ro_offset)
						    : (void *)0x10;
		/* Without a handler the program dies of the signal. */
		pid_t pid = fork();
		if (pid == 0) {
			segv_rows[i].access();
			_exit(0);
		}
		int status;
		if (pid < 0 || waitpid(pid, &status, 0) != pid) {
			utest_fail(name, "fork or wait (errno %d)", errno);
			continue;
		}
		if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGSEGV) {
			utest_fail(name, "child status %#x, not killed by SIGSEGV", status);
			continue;
		}
		/* With one, it learns the kind of fault and the address. */
		struct sigaction sa = { 0 }, old;
		sa.sa_sigaction = on_segv;
		sa.sa_flags = SA_SIGINFO;
		sigaction(SIGSEGV, &sa, &old);
		segv_code = 0;
		segv_addr = NULL;
		if (sigsetjmp(segv_jump, 1) == 0) {
			segv_rows[i].access();
			sigaction(SIGSEGV, &old, NULL);
			utest_fail(name, "the access went through");
			continue;
		}
		sigaction(SIGSEGV, &old, NULL);
		if (segv_code != segv_rows[i].code || segv_addr != want)
			utest_fail(name, "si_code %d at %p, want %d at %p", segv_code, segv_addr,
				   segv_rows[i].code, want);
		else
			utest_ok(name);
	}
	munmap((void *)ro_page, PAGE);
}

/* ---- Times of a file written through a mapping ---- */

static void mapped_write_times(void)
{
	static const struct {
		const char *name;
		int flags;
		int moves;
	} rows[] = {
		{ "shared_write_moves_times", MAP_SHARED, 1 },
		{ "private_write_keeps_times", MAP_PRIVATE, 0 },
	};
	for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		const char *name = rows[i].name;
		int fd = open("/tmp/mm56-times", O_RDWR | O_CREAT | O_TRUNC, 0600);
		UTEST_CHECK(name, fd >= 0);
		UTEST_CHECK(name, ftruncate(fd, 2 * PAGE) == 0);
		unsigned char *p = mmap(NULL, 2 * PAGE, PROT_READ | PROT_WRITE, rows[i].flags, fd, 0);
		UTEST_CHECK(name, p != MAP_FAILED);
		(void)*(volatile unsigned char *)(p + PAGE); /* mapped, read only so far */
		/* Times far in the past: any update is seen, however coarse the clock. */
		struct timespec old[2] = { { 1, 0 }, { 1, 0 } };
		UTEST_CHECK(name, futimens(fd, old) == 0);
		struct stat before, after;
		UTEST_CHECK(name, fstat(fd, &before) == 0);
		p[10] = 'x';	    /* a first write fault */
		p[PAGE + 10] = 'y'; /* a write to a page mapped by a read */
		UTEST_CHECK(name, fstat(fd, &after) == 0);
		/* The change time was set to now by futimens; it may only stay or move on. */
		int moved = after.st_mtim.tv_sec > before.st_mtim.tv_sec;
		UTEST_CHECK(name, after.st_ctim.tv_sec >= before.st_ctim.tv_sec);
		unsigned char back[2] = { 0, 0 };
		UTEST_CHECK(name, pread(fd, &back[0], 1, 10) == 1);
		UTEST_CHECK(name, pread(fd, &back[1], 1, PAGE + 10) == 1);
		int reached = back[0] == 'x' && back[1] == 'y';
		if (moved != rows[i].moves || reached != rows[i].moves)
			utest_fail(name, "mtime %ld -> %ld, file bytes %d %d",
				   (long)before.st_mtim.tv_sec, (long)after.st_mtim.tv_sec, back[0],
				   back[1]);
		else
			utest_ok(name);
		munmap(p, 2 * PAGE);
		close(fd);
		unlink("/tmp/mm56-times");
	}
}

int main(void)
{
	utest_start("faults");
	minor_faults();
	segv();
	mapped_write_times();
	return utest_end();
}
