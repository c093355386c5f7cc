/* The clocks a program reads without entering the kernel: the C library finds the vDSO
 * through the auxiliary vector and takes its clock_gettime, gettimeofday, time,
 * clock_getres and getcpu from the image's own symbols; the resolutions and the refused
 * ids; four threads pinned to four processors whose readings, through the C library and
 * through the system calls, never go backwards against each other; and the mappings by
 * name in /proc/self/maps where that file is. */
#define _GNU_SOURCE
#include <elf.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <sys/auxv.h>
#include <sys/time.h>
#include <time.h>
#include "../utest.h"

int mount(const char *source, const char *target, const char *type, unsigned long flags,
	  const void *data);

/* System-call numbers, so that the raw calls bypass the C library's vDSO path. */
#define NR_gettimeofday 96
#define NR_time 201
#define NR_clock_gettime 228

#define CLOCK_TAI_ID 11

/* The vDSO's loaded extent, from its program headers, to the end of its last page. */
static uintptr_t vdso_lo, vdso_hi;

static int find_vdso(void)
{
	const Elf64_Ehdr *eh = (const Elf64_Ehdr *)getauxval(AT_SYSINFO_EHDR);
	if (!eh || memcmp(eh->e_ident, ELFMAG, SELFMAG))
		return 0;
	const Elf64_Phdr *ph = (const Elf64_Phdr *)((const char *)eh + eh->e_phoff);
	uintptr_t base = (uintptr_t)eh, lo = UINTPTR_MAX, hi = 0;
	for (int i = 0; i < eh->e_phnum; i++) {
		if (ph[i].p_type != PT_LOAD)
			continue;
		if (base + ph[i].p_vaddr < lo)
			lo = base + ph[i].p_vaddr;
		if (base + ph[i].p_vaddr + ph[i].p_memsz > hi)
			hi = base + ph[i].p_vaddr + ph[i].p_memsz;
	}
	vdso_lo = lo;
	vdso_hi = (hi + 4095) & ~(uintptr_t)4095;
	return lo < hi;
}

/* --- The C library's entry points ------------------------------------------------- */

/* The address of a dynamic symbol of the mapped vDSO, by its own tables; 0 when absent. */
static uintptr_t vdso_symbol(const char *name)
{
	const Elf64_Ehdr *eh = (const Elf64_Ehdr *)vdso_lo;
	const Elf64_Phdr *ph = (const Elf64_Phdr *)(vdso_lo + eh->e_phoff);
	const Elf64_Dyn *dyn = NULL;
	for (int i = 0; i < eh->e_phnum; i++)
		if (ph[i].p_type == PT_DYNAMIC)
			dyn = (const Elf64_Dyn *)(vdso_lo + ph[i].p_vaddr);
	if (!dyn)
		return 0;
	const Elf64_Sym *sym = NULL;
	const char *str = NULL;
	const Elf32_Word *hash = NULL;
	for (; dyn->d_tag != DT_NULL; dyn++) {
		if (dyn->d_tag == DT_SYMTAB)
			sym = (const Elf64_Sym *)(vdso_lo + dyn->d_un.d_ptr);
		else if (dyn->d_tag == DT_STRTAB)
			str = (const char *)(vdso_lo + dyn->d_un.d_ptr);
		else if (dyn->d_tag == DT_HASH)
			hash = (const Elf32_Word *)(vdso_lo + dyn->d_un.d_ptr);
	}
	if (!sym || !str || !hash)
		return 0;
	for (Elf32_Word i = 1; i < hash[1]; i++)
		if (sym[i].st_shndx != SHN_UNDEF && !strcmp(str + sym[i].st_name, name))
			return vdso_lo + sym[i].st_value;
	return 0;
}

/* The C library keeps the vDSO's entry points it resolved at start-up and calls through
 * them: each must be the image's own symbol. */
extern void *_dl_vdso_clock_gettime64 __attribute__((weak));
extern void *_dl_vdso_gettimeofday __attribute__((weak));
extern void *_dl_vdso_time __attribute__((weak));
extern void *_dl_vdso_clock_getres_time64 __attribute__((weak));
extern void *_dl_vdso_getcpu __attribute__((weak));

static void entry_rows(void)
{
	UTEST_CHECK("auxv_vdso", find_vdso());
	UTEST_CHECK("auxv_vdso", vdso_lo == getauxval(AT_SYSINFO_EHDR) && vdso_hi - vdso_lo == 8192);
	utest_ok("auxv_vdso");

	struct {
		const char *name;
		void **kept;
	} entries[] = {
		{ "__vdso_clock_gettime", &_dl_vdso_clock_gettime64 },
		{ "__vdso_gettimeofday", &_dl_vdso_gettimeofday },
		{ "__vdso_time", &_dl_vdso_time },
		{ "__vdso_clock_getres", &_dl_vdso_clock_getres_time64 },
		{ "__vdso_getcpu", &_dl_vdso_getcpu },
	};
	for (size_t i = 0; i < sizeof(entries) / sizeof(entries[0]); i++) {
		uintptr_t own = vdso_symbol(entries[i].name);
		if (!entries[i].kept) {
			utest_fail("library_entries", "the C library keeps no pointer for %s",
				   entries[i].name);
			return;
		}
		if (!own || (uintptr_t)*entries[i].kept != own) {
			utest_fail("library_entries", "%s: the image has %#lx, the C library %p",
				   entries[i].name, (unsigned long)own, *entries[i].kept);
			return;
		}
	}
	utest_ok("library_entries");
}

/* --- Resolutions and refused ids ---------------------------------------------------- */

static void getres_rows(void)
{
	static const struct { clockid_t id; long nsec; } res[] = {
		{ CLOCK_REALTIME, 1 },		{ CLOCK_MONOTONIC, 1 },
		{ CLOCK_MONOTONIC_RAW, 1 },	{ CLOCK_BOOTTIME, 1 },
		{ CLOCK_TAI_ID, 1 },		{ CLOCK_REALTIME_COARSE, 4000000 },
		{ CLOCK_MONOTONIC_COARSE, 4000000 },
	};
	for (size_t i = 0; i < sizeof(res) / sizeof(res[0]); i++) {
		struct timespec ts = { -1, -1 };
		UTEST_CHECK("getres", clock_getres(res[i].id, &ts) == 0);
		if (ts.tv_sec != 0 || ts.tv_nsec != res[i].nsec) {
			utest_fail("getres", "id %d: %lld.%09ld", (int)res[i].id, (long long)ts.tv_sec,
				   ts.tv_nsec);
			return;
		}
		UTEST_CHECK("getres", clock_getres(res[i].id, NULL) == 0);
	}
	static const clockid_t refused[] = { 10, 12, 16 };
	for (size_t i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
		struct timespec ts;
		errno = 0;
		UTEST_CHECK("getres", clock_gettime(refused[i], &ts) == -1 && errno == EINVAL);
		errno = 0;
		UTEST_CHECK("getres", clock_getres(refused[i], &ts) == -1 && errno == EINVAL);
	}
	utest_ok("getres");
}

/* --- Four threads on four processors ------------------------------------------------ */

/* Readings that must never go backwards, each in its own chain: a reader of a chain reads
 * through the C library or through the system call, in the chain's unit. */
enum chain { C_REALTIME_US, C_MONOTONIC, C_RAW, C_BOOTTIME, C_TAI, C_MONO_COARSE,
	     C_REAL_COARSE, C_SECONDS, C_KERNEL_SECONDS, NCHAINS };
static const char *const chain_names[NCHAINS] = {
	"realtime in microseconds", "monotonic", "monotonic raw", "boottime", "tai",
	"monotonic coarse", "realtime coarse", "seconds", "seconds in the kernel",
};

static long long ns_of(const struct timespec *ts)
{
	return ts->tv_sec * 1000000000LL + ts->tv_nsec;
}

static long long read_clock(clockid_t id, int raw)
{
	struct timespec ts;
	if (raw ? syscall(NR_clock_gettime, id, &ts) : clock_gettime(id, &ts))
		return -1;
	return ns_of(&ts);
}

struct reader {
	enum chain chain;
	const char *name;
	long long (*read)(void);
};

#define CLOCK_READERS(fn, id)                                                       \
	static long long fn(void) { return read_clock(id, 0); }                     \
	static long long fn##_sys(void) { return read_clock(id, 1); }
CLOCK_READERS(mono, CLOCK_MONOTONIC)
CLOCK_READERS(mono_raw, CLOCK_MONOTONIC_RAW)
CLOCK_READERS(boot, CLOCK_BOOTTIME)
CLOCK_READERS(tai, CLOCK_TAI_ID)
CLOCK_READERS(mono_coarse, CLOCK_MONOTONIC_COARSE)
CLOCK_READERS(real_coarse, CLOCK_REALTIME_COARSE)

/* A reading in a coarser unit, truncated; negative when the reading failed. */
static long long in_unit(long long ns, long long unit)
{
	return ns < 0 ? ns : ns / unit;
}

static long long real_us(void) { return in_unit(read_clock(CLOCK_REALTIME, 0), 1000); }
static long long real_us_sys(void) { return in_unit(read_clock(CLOCK_REALTIME, 1), 1000); }
static long long coarse_s(void) { return in_unit(real_coarse(), 1000000000LL); }
static long long coarse_s_sys(void) { return in_unit(real_coarse_sys(), 1000000000LL); }
static long long tod_us(void)
{
	struct timeval tv;
	return gettimeofday(&tv, NULL) ? -1 : tv.tv_sec * 1000000LL + tv.tv_usec;
}
static long long tod_us_sys(void)
{
	struct timeval tv;
	return syscall(NR_gettimeofday, &tv, NULL) ? -1 : tv.tv_sec * 1000000LL + tv.tv_usec;
}
static long long time_s(void) { return time(NULL); }
static long long time_s_sys(void) { return syscall(NR_time, NULL); }

static const struct reader readers[] = {
	{ C_REALTIME_US, "clock_gettime(REALTIME)", real_us },
	{ C_REALTIME_US, "syscall clock_gettime(REALTIME)", real_us_sys },
	{ C_REALTIME_US, "gettimeofday", tod_us },
	{ C_REALTIME_US, "syscall gettimeofday", tod_us_sys },
	{ C_MONOTONIC, "clock_gettime(MONOTONIC)", mono },
	{ C_MONOTONIC, "syscall clock_gettime(MONOTONIC)", mono_sys },
	{ C_RAW, "clock_gettime(MONOTONIC_RAW)", mono_raw },
	{ C_RAW, "syscall clock_gettime(MONOTONIC_RAW)", mono_raw_sys },
	{ C_BOOTTIME, "clock_gettime(BOOTTIME)", boot },
	{ C_BOOTTIME, "syscall clock_gettime(BOOTTIME)", boot_sys },
	{ C_TAI, "clock_gettime(TAI)", tai },
	{ C_TAI, "syscall clock_gettime(TAI)", tai_sys },
	{ C_MONO_COARSE, "clock_gettime(MONOTONIC_COARSE)", mono_coarse },
	{ C_MONO_COARSE, "syscall clock_gettime(MONOTONIC_COARSE)", mono_coarse_sys },
	{ C_REAL_COARSE, "clock_gettime(REALTIME_COARSE)", real_coarse },
	{ C_REAL_COARSE, "syscall clock_gettime(REALTIME_COARSE)", real_coarse_sys },
	{ C_SECONDS, "clock_gettime(REALTIME_COARSE) seconds", coarse_s },
	{ C_SECONDS, "syscall clock_gettime(REALTIME_COARSE) seconds", coarse_s_sys },
	{ C_SECONDS, "time", time_s },
	/* The time call reads the seconds without waiting for an update under way, which
	 * publishes the page first: it keeps to the kernel's own readings. */
	{ C_KERNEL_SECONDS, "syscall clock_gettime(REALTIME_COARSE) seconds", coarse_s_sys },
	{ C_KERNEL_SECONDS, "syscall time", time_s_sys },
};
#define NREADERS (sizeof(readers) / sizeof(readers[0]))

#define NTHREADS 4
#define ROUNDS 20000

/* One lock orders every reading: a reading taken under it comes after every earlier one. */
static volatile int chain_lock;
static long long chain_last[NCHAINS];
static const char *chain_last_by[NCHAINS];
static char backwards[256];

static void lock(void)
{
	while (__atomic_exchange_n(&chain_lock, 1, __ATOMIC_ACQUIRE))
		while (__atomic_load_n(&chain_lock, __ATOMIC_RELAXED))
			sched_yield();
}

static void unlock(void)
{
	__atomic_store_n(&chain_lock, 0, __ATOMIC_RELEASE);
}

struct worker {
	pthread_t thread;
	int cpu;
	int cpu_before, cpu_after;
	int failed_read;
};

static void *work(void *arg)
{
	struct worker *w = arg;
	cpu_set_t set;
	CPU_ZERO(&set);
	CPU_SET(w->cpu, &set);
	if (sched_setaffinity(0, sizeof(set), &set))
		return NULL;
	w->cpu_before = sched_getcpu();
	for (int round = 0; round < ROUNDS; round++) {
		const struct reader *r = &readers[(round + w->cpu * 5) % NREADERS];
		lock();
		long long v = r->read();
		if (v < 0)
			w->failed_read = 1;
		else if (v < chain_last[r->chain] && !backwards[0])
			snprintf(backwards, sizeof(backwards), "%s: %s gave %lld after %s gave %lld "
				 "(processor %d)", chain_names[r->chain], r->name, v,
				 chain_last_by[r->chain], chain_last[r->chain], w->cpu);
		if (v > chain_last[r->chain]) {
			chain_last[r->chain] = v;
			chain_last_by[r->chain] = r->name;
		}
		unlock();
	}
	w->cpu_after = sched_getcpu();
	return NULL;
}

static void four_cpu_rows(void)
{
	UTEST_CHECK("four_cpus", sysconf(_SC_NPROCESSORS_ONLN) == NTHREADS);
	struct worker workers[NTHREADS] = { 0 };
	for (int i = 0; i < NTHREADS; i++) {
		workers[i].cpu = i;
		workers[i].cpu_before = workers[i].cpu_after = -1;
		UTEST_CHECK("four_cpus", pthread_create(&workers[i].thread, NULL, work, &workers[i]) == 0);
	}
	for (int i = 0; i < NTHREADS; i++)
		UTEST_CHECK("four_cpus", pthread_join(workers[i].thread, NULL) == 0);
	for (int i = 0; i < NTHREADS; i++) {
		if (workers[i].cpu_before != i || workers[i].cpu_after != i) {
			utest_fail("four_cpus", "thread pinned to %d ran on %d and %d", i,
				   workers[i].cpu_before, workers[i].cpu_after);
			return;
		}
		UTEST_CHECK("four_cpus", !workers[i].failed_read);
	}
	if (backwards[0]) {
		utest_fail("four_cpus", "went backwards: %s", backwards);
		return;
	}
	for (int c = 0; c < NCHAINS; c++)
		UTEST_CHECK("four_cpus", chain_last[c] > 0);
	utest_ok("four_cpus");
}

/* --- The mappings by name ----------------------------------------------------------- */

/* "[vvar]" ends where "[vdso]" starts, each named once; only where /proc/self/maps is. */
static void maps_rows(void)
{
	static char text[65536];
	mount("proc", "/proc", "proc", 0, NULL);
	int fd = open("/proc/self/maps", O_RDONLY);
	if (fd < 0) {
		printf("vdso_clocks: no /proc/self/maps (errno %d), its row not run\n", errno);
		return;
	}
	size_t n = 0;
	ssize_t r;
	while (n + 1 < sizeof(text) && (r = read(fd, text + n, sizeof(text) - 1 - n)) > 0)
		n += (size_t)r;
	close(fd);
	text[n] = 0;
	unsigned long vvar_lo = 0, vvar_hi = 0, vdso_map_lo = 0, vdso_map_hi = 0;
	int vvars = 0, vdsos = 0;
	for (char *line = strtok(text, "\n"); line; line = strtok(NULL, "\n")) {
		unsigned long lo, hi;
		if (sscanf(line, "%lx-%lx", &lo, &hi) != 2)
			continue;
		if (strstr(line, "[vvar]")) {
			vvars++;
			vvar_lo = lo;
			vvar_hi = hi;
		} else if (strstr(line, "[vdso]")) {
			vdsos++;
			vdso_map_lo = lo;
			vdso_map_hi = hi;
		}
	}
	UTEST_CHECK("maps", vvars == 1 && vdsos == 1);
	UTEST_CHECK("maps", vdso_map_lo == vdso_lo && vdso_map_hi == vdso_hi);
	UTEST_CHECK("maps", vvar_hi == vdso_map_lo && vvar_hi - vvar_lo == 16384);
	utest_ok("maps");
}

int main(void)
{
	utest_start("vdso_clocks");
	entry_rows();
	getres_rows();
	four_cpu_rows();
	maps_rows();
	return utest_end();
}
