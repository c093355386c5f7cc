/* A user GS base that looks like a kernel address must stay the program's own while NMIs
 * arrive: the NMI entry must not take a negative base for the kernel's per-CPU base, and
 * must hand the program its own base back. The program sets such a base with WRGSBASE,
 * announces itself on the console (the runner's monitor then injects an NMI) and spins, in
 * user mode and through system calls, until /proc/interrupts shows the NMI taken, checking
 * its base all the while; three times over. */
#define _GNU_SOURCE
#include "../utest.h"
#include <sched.h>
#include <cpuid.h>
#include <stdint.h>
#include <sys/mount.h>
#include <sys/syscall.h>

#define ARCH_GET_FS 0x1003
#define ARCH_GET_GS 0x1004
#define NMI_WAVES 3

/* Bases that would pass for kernel addresses: the direct map, the image, the top page. */
static const uint64_t bases[] = {
	0xffff888000000000ULL,
	0xffffffff81000000ULL,
	0xfffffffffffff000ULL,
};

static inline void wrgsbase(uint64_t v) { __asm__ volatile("wrgsbase %0" ::"r"(v) : "memory"); }
static inline uint64_t rdgsbase(void)
{
	uint64_t v;
	__asm__ volatile("rdgsbase %0" : "=r"(v));
	return v;
}

/* The NMIs all processors have taken, from the "NMI:" row of /proc/interrupts. */
static long nmi_total(void)
{
	static char buf[65536];
	if (utest_read_text("/proc/interrupts", buf, sizeof(buf)) < 0)
		return -1;
	char *row = strstr(buf, "NMI:");
	if (!row)
		return -1;
	char *p = row + 4, *end;
	long total = 0;
	for (;;) {
		long n = strtol(p, &end, 10);
		if (end == p)
			break;
		total += n;
		p = end;
	}
	return total;
}

static void announce(const char *line)
{
	int fd = open("/dev/utest", O_WRONLY);
	if (fd < 0)
		fd = open("/dev/kmsg", O_WRONLY);
	if (fd >= 0) {
		ssize_t r = write(fd, line, strlen(line));
		(void)r;
		close(fd);
	}
}

int main(void)
{
	utest_start("gsbase_nmi");
	unsigned int a, b, c, d;
	if (!__get_cpuid_count(7, 0, &a, &b, &c, &d) || !(b & 1)) {
		utest_fail("negative_base_survives_nmis", "the processor has no FSGSBASE");
		return utest_end();
	}
	/* The monitor's NMI goes to the first processor: the program runs there. */
	cpu_set_t one;
	CPU_ZERO(&one);
	CPU_SET(0, &one);
	if (sched_setaffinity(0, sizeof(one), &one) != 0) {
		utest_fail("negative_base_survives_nmis", "cannot run on CPU 0: errno %d", errno);
		return utest_end();
	}
	if (access("/proc/self", F_OK) != 0)
		mount("proc", "/proc", "proc", 0, NULL);
	long before = nmi_total();
	if (before < 0) {
		utest_fail("negative_base_survives_nmis", "no NMI row in /proc/interrupts");
		return utest_end();
	}
	/* Three NMI rounds, each asked for on the console once the last one has been seen. */
	unsigned long rounds = 0, bad = 0;
	uint64_t seen = 0;
	long now = before;
	for (int wave = 1; wave <= NMI_WAVES; wave++) {
		char line[96];
		long start = now;
		wrgsbase(bases[rounds % 3]);
		snprintf(line, sizeof(line),
			 "gsbase_nmi: spinning with a negative GS base, send NMI %d\n", wave);
		announce(line);
		/* Until the NMIs have arrived, and a while after, cycling through the bases. */
		for (unsigned long after = 0; after < 16; rounds++) {
			uint64_t want = bases[rounds % 3];
			wrgsbase(want);
			for (volatile unsigned int i = 0; i < 50000; i++)
				if ((i & 0xfff) == 0 && rdgsbase() != want)
					bad++, seen = rdgsbase();
			/* A burst of system calls: an NMI may then arrive on the entry or exit
			 * path, while the base in use is still (or again) the program's. */
			for (int i = 0; i < 500; i++) {
				syscall(SYS_getppid);
				if (rdgsbase() != want)
					bad++, seen = rdgsbase();
			}
			if ((rounds & 3) == 0) {
				now = nmi_total();
				if (rdgsbase() != want)
					bad++, seen = rdgsbase();
			}
			if (now > start)
				after++;
		}
	}
	uint64_t via_call = 0;
	syscall(SYS_arch_prctl, ARCH_GET_GS, &via_call);
	uint64_t last = bases[(rounds - 1) % 3];
	if (bad)
		utest_fail("negative_base_survives_nmis", "base changed %lu times (once to %#llx)",
			   bad, (unsigned long long)seen);
	else if (via_call != last)
		utest_fail("negative_base_survives_nmis", "ARCH_GET_GS gives %#llx, set %#llx",
			   (unsigned long long)via_call, (unsigned long long)last);
	else {
		printf("gsbase_nmi: %ld NMIs over %lu rounds\n", now - before, rounds);
		utest_ok("negative_base_survives_nmis");
	}
	wrgsbase(0);

	/* The base is written to the caller's memory only: a kernel or missing address is
	 * refused, and the kernel's memory stays as it was. */
	static const struct {
		const char *what;
		unsigned long addr;
	} bad_dest[] = {
		{"null", 0},
		{"direct_map", 0xffff888000001000UL},
		{"image", 0xffffffff81000000UL},
		{"non_canonical", 0x8000000000000000UL},
	};
	for (unsigned int i = 0; i < sizeof(bad_dest) / sizeof(bad_dest[0]); i++) {
		errno = 0;
		long r = syscall(SYS_arch_prctl, ARCH_GET_GS, bad_dest[i].addr);
		if (r != -1 || errno != EFAULT)
			utest_fail("get_gs_refuses_bad_destination", "%s: %ld errno %d",
				   bad_dest[i].what, r, errno);
	}
	uint64_t fs = 0, fs_now;
	__asm__ volatile("rdfsbase %0" : "=r"(fs_now));
	if (syscall(SYS_arch_prctl, ARCH_GET_FS, &fs) != 0 || fs != fs_now)
		utest_fail("get_gs_refuses_bad_destination", "ARCH_GET_FS gives %#llx, RDFSBASE %#llx",
			   (unsigned long long)fs, (unsigned long long)fs_now);
	if (!utest_failures)
		utest_ok("get_gs_refuses_bad_destination");
	return utest_end();
}
