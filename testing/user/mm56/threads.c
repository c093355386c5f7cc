/* Page faults and unmaps with several processors in one address space (run on four):
 * - a thread reading a page that another thread unmaps, or writing a page that another
 *   thread makes read-only, meets SIGSEGV once munmap or mprotect has returned, never the
 *   old page (so every processor's translation was flushed before the call returned);
 * - threads writing their own byte of the same untouched pages at once all find their
 *   bytes afterwards (concurrent first faults on a page install one page);
 * - a thread reading a range while another drops its pages (MADV_DONTNEED) and writes them
 *   again sees only the range's own bytes or zeroes, never bytes of the pages' next user. */
#define _GNU_SOURCE
#include <pthread.h>
#include <sched.h>
#include <setjmp.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <sys/mman.h>
#include "../utest.h"

enum { PAGE = 4096 };

/* Keeps the calling thread on one processor when there is one of that number. */
static void pin_to(int cpu)
{
	cpu_set_t set;
	CPU_ZERO(&set);
	CPU_SET(cpu, &set);
	(void)sched_setaffinity(0, sizeof(set), &set);
}

static __thread sigjmp_buf segv_jump;
static __thread int segv_armed;
static __thread volatile int segv_code;

static void on_segv(int sig, siginfo_t *si, void *ctx)
{
	(void)ctx;
	if (!segv_armed) {
		signal(sig, SIG_DFL);
		return; /* not expected here: the access faults again and the program dies */
	}
	segv_code = si->si_code;
	siglongjmp(segv_jump, 1);
}

/* ---- Unmap and write-protect against a thread using the page ---- */

enum race { UNMAP, PROTECT };
enum { ROUNDS = 300 };
static const uint64_t PATTERN = 0x5a5a5a5a00c0ffeeULL;

static struct {
	enum race kind;
	_Atomic(uint64_t *) page;
	atomic_int round;    /* set by the changer: a new page to use */
	atomic_int using;    /* set by the user: it has used this round's page */
	atomic_int changed;  /* set by the changer once munmap or mprotect returned */
	atomic_int faulted;  /* set by the user once it met SIGSEGV */
	atomic_int stop;
	int stale, foreign, wrong_code;
} race;

/* Uses round r's page until the access faults: 1 then, or 0 when accesses kept going
 * through long after the change (a translation never flushed). */
static int __attribute__((noinline)) use_until_fault(int r, volatile uint64_t *p)
{
	segv_armed = 1;
	if (sigsetjmp(segv_jump, 1)) {
		segv_armed = 0;
		return 1;
	}
	for (;;) {
		int after = atomic_load(&race.changed) == r;
		if (race.kind == UNMAP) {
			if (*p != PATTERN)
				race.foreign++;
		} else {
			*p = PATTERN;
		}
		if (after && ++race.stale > 100000) {
			segv_armed = 0;
			return 0;
		}
		atomic_store(&race.using, r);
	}
}

static void *race_user(void *arg)
{
	(void)arg;
	pin_to(2);
	int seen = 0;
	while (!atomic_load(&race.stop)) {
		int r = atomic_load(&race.round);
		if (r == seen)
			continue;
		seen = r;
		segv_code = 0;
		int want = race.kind == UNMAP ? SEGV_MAPERR : SEGV_ACCERR;
		if (use_until_fault(r, atomic_load(&race.page)) && segv_code != want)
			race.wrong_code++;
		atomic_store(&race.faulted, r);
	}
	return NULL;
}

static void change_race(enum race kind, const char *name)
{
	pthread_t user;
	memset(&race, 0, sizeof(race));
	race.kind = kind;
	pin_to(1);
	UTEST_CHECK(name, pthread_create(&user, NULL, race_user, NULL) == 0);
	for (int r = 1; r <= ROUNDS; r++) {
		uint64_t *p = mmap(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
				   -1, 0);
		if (p == MAP_FAILED) {
			utest_fail(name, "mmap (errno %d)", errno);
			break;
		}
		for (int i = 0; i < PAGE / 8; i++)
			p[i] = PATTERN;
		atomic_store(&race.page, p);
		atomic_store(&race.round, r);
		/* The other processor holds the page's translation now. */
		while (atomic_load(&race.using) != r)
			;
		int err = kind == UNMAP ? munmap(p, PAGE) : mprotect(p, PAGE, PROT_READ);
		atomic_store(&race.changed, r);
		if (err) {
			utest_fail(name, "the change failed (errno %d)", errno);
			break;
		}
		while (atomic_load(&race.faulted) != r)
			;
		if (kind == PROTECT)
			munmap(p, PAGE);
	}
	atomic_store(&race.stop, 1);
	pthread_join(user, NULL);
	if (race.stale || race.foreign || race.wrong_code)
		utest_fail(name, "%d accesses after the call returned, %d foreign reads, %d faults "
			   "of the wrong kind, in %d rounds", race.stale, race.foreign,
			   race.wrong_code, ROUNDS);
	else
		utest_ok(name);
	pin_to(0);
}

/* ---- First writes of several threads to the same pages ---- */

enum { WRITERS = 4, TOUCH_PAGES = 256, TOUCH_ROUNDS = 8 };
static pthread_barrier_t touch_gate;
static unsigned char *volatile touch_area;

static void *toucher(void *arg)
{
	int id = (int)(intptr_t)arg;
	pin_to(id);
	for (int r = 0; r < TOUCH_ROUNDS; r++) {
		pthread_barrier_wait(&touch_gate);
		volatile unsigned char *p = touch_area;
		for (int i = 0; i < TOUCH_PAGES; i++)
			p[i * PAGE + id] = (unsigned char)(id + 1 + r);
		pthread_barrier_wait(&touch_gate);
		pthread_barrier_wait(&touch_gate);
	}
	return NULL;
}

static void first_touch(void)
{
	const char *name = "concurrent_first_writes";
	pthread_t th[WRITERS];
	int lost = 0;
	UTEST_CHECK(name, pthread_barrier_init(&touch_gate, NULL, WRITERS + 1) == 0);
	for (int i = 0; i < WRITERS; i++)
		UTEST_CHECK(name, pthread_create(&th[i], NULL, toucher, (void *)(intptr_t)i) == 0);
	for (int r = 0; r < TOUCH_ROUNDS; r++) {
		unsigned char *p = mmap(NULL, TOUCH_PAGES * PAGE, PROT_READ | PROT_WRITE,
					MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (p == MAP_FAILED)
			abort();
		touch_area = p;
		pthread_barrier_wait(&touch_gate); /* go */
		pthread_barrier_wait(&touch_gate); /* all written */
		for (int i = 0; i < TOUCH_PAGES; i++)
			for (int id = 0; id < WRITERS; id++)
				if (p[i * PAGE + id] != (unsigned char)(id + 1 + r))
					lost++;
		munmap(p, TOUCH_PAGES * PAGE);
		pthread_barrier_wait(&touch_gate); /* next round */
	}
	for (int i = 0; i < WRITERS; i++)
		pthread_join(th[i], NULL);
	pthread_barrier_destroy(&touch_gate);
	if (lost)
		utest_fail(name, "%d of %d writes lost", lost, TOUCH_PAGES * WRITERS * TOUCH_ROUNDS);
	else
		utest_ok(name);
}

/* ---- Reading a range whose pages are dropped and written again ---- */

enum { ZAP_PAGES = 16, ZAP_ROUNDS = 400 };
static const uint64_t FOREIGN = 0xeeeeeeeeeeeeeeeeULL;
static uint64_t *zap_area;
static atomic_int zap_stop;
static long zap_zero_reads, zap_own_reads, zap_other_reads;
static uint64_t zap_other_value;

static uint64_t own_value(int page) { return 0x1111000000000000ULL | (uint64_t)page; }

static void *zap_reader(void *arg)
{
	(void)arg;
	pin_to(2);
	volatile uint64_t *p = zap_area;
	while (!atomic_load(&zap_stop))
		for (int i = 0; i < ZAP_PAGES * PAGE / 8; i += 61) {
			uint64_t v = p[i];
			if (v == 0)
				zap_zero_reads++;
			else if (v == own_value(i / (PAGE / 8)))
				zap_own_reads++;
			else {
				zap_other_reads++;
				zap_other_value = v;
			}
		}
	return NULL;
}

static void fill_own(void)
{
	for (int i = 0; i < ZAP_PAGES * PAGE / 8; i++)
		zap_area[i] = own_value(i / (PAGE / 8));
}

static void zap_while_reading(void)
{
	const char *name = "read_while_dropped";
	pthread_t reader;
	pin_to(1);
	zap_area = mmap(NULL, ZAP_PAGES * PAGE, PROT_READ | PROT_WRITE,
			MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	UTEST_CHECK(name, zap_area != MAP_FAILED);
	fill_own();
	UTEST_CHECK(name, pthread_create(&reader, NULL, zap_reader, NULL) == 0);
	for (int r = 0; r < ZAP_ROUNDS; r++) {
		UTEST_CHECK(name, madvise(zap_area, ZAP_PAGES * PAGE, MADV_DONTNEED) == 0);
		/* The freed pages go first to this processor's next allocations: here they
		 * are filled with bytes the reader must never see. */
		uint64_t *other = mmap(NULL, ZAP_PAGES * PAGE, PROT_READ | PROT_WRITE,
				       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		UTEST_CHECK(name, other != MAP_FAILED);
		for (int i = 0; i < ZAP_PAGES * PAGE / 8; i++)
			other[i] = FOREIGN;
		munmap(other, ZAP_PAGES * PAGE);
		fill_own();
	}
	atomic_store(&zap_stop, 1);
	pthread_join(reader, NULL);
	munmap(zap_area, ZAP_PAGES * PAGE);
	if (zap_other_reads)
		utest_fail(name, "%ld reads of other bytes (last %#llx) beside %ld own and %ld zero",
			   zap_other_reads, (unsigned long long)zap_other_value, zap_own_reads,
			   zap_zero_reads);
	else
		utest_ok(name);
	pin_to(0);
}

int main(void)
{
	utest_start("threads");
	struct sigaction sa = { 0 };
	sa.sa_sigaction = on_segv;
	sa.sa_flags = SA_SIGINFO;
	sigaction(SIGSEGV, &sa, NULL);
	change_race(UNMAP, "unmap_under_reader");
	change_race(PROTECT, "protect_under_writer");
	first_touch();
	zap_while_reading();
	return utest_end();
}
