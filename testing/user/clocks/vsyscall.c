/* The legacy fixed-address entries from a program, in the default mode: time,
 * gettimeofday and getcpu called at their addresses return as the calls would; a call off
 * the entries and a read of the page end the caller with SIGSEGV and a log line naming it. */
#define _GNU_SOURCE
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include "../utest.h"

#define VSYSCALL_GETTIMEOFDAY 0xffffffffff600000UL
#define VSYSCALL_TIME 0xffffffffff600400UL
#define VSYSCALL_GETCPU 0xffffffffff600800UL

typedef long (*gettimeofday_entry)(struct timeval *, void *);
typedef long (*time_entry)(long *);
typedef long (*getcpu_entry)(unsigned *, unsigned *, void *);

static void entry_rows(void)
{
	long stored = 0;
	time_t before = time(NULL);
	long r = ((time_entry)VSYSCALL_TIME)(&stored);
	time_t after = time(NULL);
	UTEST_CHECK("entries", r >= before && r <= after && stored == r);
	UTEST_CHECK("entries", ((time_entry)VSYSCALL_TIME)(NULL) >= r);

	struct timeval tv, lo, hi;
	gettimeofday(&lo, NULL);
	UTEST_CHECK("entries", ((gettimeofday_entry)VSYSCALL_GETTIMEOFDAY)(&tv, NULL) == 0);
	gettimeofday(&hi, NULL);
	long long us = tv.tv_sec * 1000000LL + tv.tv_usec;
	UTEST_CHECK("entries", us >= lo.tv_sec * 1000000LL + lo.tv_usec &&
				       us <= hi.tv_sec * 1000000LL + hi.tv_usec);

	for (int cpu = 0; cpu < 2; cpu++) {
		cpu_set_t set;
		CPU_ZERO(&set);
		CPU_SET(cpu, &set);
		UTEST_CHECK("entries", sched_setaffinity(0, sizeof(set), &set) == 0);
		unsigned got = ~0u, node = ~0u;
		UTEST_CHECK("entries", ((getcpu_entry)VSYSCALL_GETCPU)(&got, &node, NULL) == 0);
		UTEST_CHECK("entries", got == (unsigned)cpu && node == 0);
	}
	utest_ok("entries");
}

/* Runs fn in a child; true when the child was ended by SIGSEGV. */
static int dies_by_segv(void (*fn)(void), pid_t *child)
{
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0) {
		fn();
		_exit(0);
	}
	int status;
	*child = pid;
	return pid > 0 && waitpid(pid, &status, 0) == pid && WIFSIGNALED(status) &&
	       WTERMSIG(status) == SIGSEGV;
}

static void call_c00(void) { ((void (*)(void))0xffffffffff600c00UL)(); }
static void call_010(void) { ((void (*)(void))0xffffffffff600010UL)(); }
static void read_page(void) { (void)*(volatile unsigned long *)VSYSCALL_GETTIMEOFDAY; }

/* Whether the kernel log holds "<name>[<pid>] <message>". */
static int logged(pid_t pid, const char *message)
{
	char want[256];
	snprintf(want, sizeof(want), "vsyscall[%d] %s", (int)pid, message);
	return utest_log_count(want) > 0;
}

static void misuse_rows(void)
{
	static const struct {
		const char *name;
		void (*fn)(void);
		const char *message;
	} cases[] = {
		{ "call 0xffffffffff600c00", call_c00,
		  "misaligned vsyscall (exploit attempt or buggy program) -- look up the vsyscall "
		  "kernel parameter if you need a workaround" },
		{ "call 0xffffffffff600010", call_010,
		  "misaligned vsyscall (exploit attempt or buggy program) -- look up the vsyscall "
		  "kernel parameter if you need a workaround" },
		{ "read 0xffffffffff600000", read_page,
		  "vsyscall read attempt denied -- look up the vsyscall kernel parameter if you "
		  "need a workaround" },
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		pid_t child = 0;
		if (!dies_by_segv(cases[i].fn, &child)) {
			utest_fail("misuse", "%s: not ended by SIGSEGV", cases[i].name);
			return;
		}
		if (!logged(child, cases[i].message)) {
			utest_fail("misuse", "%s: no log line for process %d", cases[i].name, (int)child);
			return;
		}
	}
	utest_ok("misuse");
}

int main(void)
{
	utest_start("vsyscall");
	entry_rows();
	misuse_rows();
	return utest_end();
}
