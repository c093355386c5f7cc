/* Locking memory through the C library: a table of (locked-memory limit, the lock
 * capability, call) rows, each run in a child of its own so that its limit and
 * capabilities go with it; then the locked size in /proc/self/status for a range locked
 * twice, a range with a hole, mlockall(MCL_FUTURE) with a later mapping, and munlockall. */
#include <stdint.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include "../utest.h"

enum { PAGE = 4096, CAP_IPC_LOCK = 14 };

/* The capability records of capget and capset, version 3. */
struct cap_header {
	uint32_t version;
	int pid;
};
struct cap_data {
	uint32_t effective, permitted, inheritable;
};

/* Takes the lock capability out of every set of this process. */
static int drop_ipc_lock(void)
{
	struct cap_header h = { 0x20080522, 0 };
	struct cap_data d[2];
	if (syscall(SYS_capget, &h, d) != 0)
		return -1;
	d[0].effective &= ~(1u << CAP_IPC_LOCK);
	d[0].permitted &= ~(1u << CAP_IPC_LOCK);
	d[0].inheritable &= ~(1u << CAP_IPC_LOCK);
	return (int)syscall(SYS_capset, &h, d);
}

/* The process's locked size in kB, from its status file. */
static long vmlck_kb(void)
{
	FILE *f = fopen("/proc/self/status", "r");
	char line[256];
	long kb = -1;
	if (!f)
		return -1;
	while (fgets(line, sizeof(line), f))
		if (sscanf(line, "VmLck: %ld kB", &kb) == 1)
			break;
	fclose(f);
	return kb;
}

enum call { MLOCK_1, MLOCK_16, MLOCK_17, MLOCKALL_CURRENT, MLOCK2_FLAG2, MLOCKALL_ONFAULT,
	    MLOCKALL_NONE, MLOCK2_ONFAULT };

static int do_call(enum call c, char *area)
{
	switch (c) {
	case MLOCK_1:
		return mlock(area, PAGE);
	case MLOCK_16:
		return mlock(area, 16 * PAGE);
	case MLOCK_17:
		return mlock(area, 17 * PAGE);
	case MLOCKALL_CURRENT:
		return mlockall(MCL_CURRENT);
	case MLOCK2_FLAG2:
		return (int)syscall(SYS_mlock2, area, PAGE, 2);
	case MLOCKALL_ONFAULT:
		return mlockall(MCL_ONFAULT);
	case MLOCKALL_NONE:
		return mlockall(0);
	case MLOCK2_ONFAULT:
		return (int)syscall(SYS_mlock2, area, 16 * PAGE, 1);
	}
	return -1;
}

static void limits(void)
{
	static const struct {
		long limit; /* bytes; -1 for no limit */
		int cap;
		enum call call;
		int err; /* 0: success */
		const char *what;
	} rows[] = {
		{ 0, 0, MLOCK_1, EPERM, "limit 0 without the capability" },
		{ 0, 0, MLOCKALL_CURRENT, EPERM, "mlockall, limit 0 without the capability" },
		{ 0, 1, MLOCK_1, 0, "limit 0 with the capability" },
		{ 64 << 10, 0, MLOCK_16, 0, "64 KiB within a 64 KiB limit" },
		{ 64 << 10, 0, MLOCK_17, ENOMEM, "68 KiB over a 64 KiB limit" },
		{ 64 << 10, 1, MLOCK_17, 0, "68 KiB over the limit with the capability" },
		{ 64 << 10, 0, MLOCK2_ONFAULT, 0, "mlock2 on fault within the limit" },
		{ 64 << 10, 0, MLOCKALL_CURRENT, ENOMEM, "mlockall over the limit" },
		{ -1, 1, MLOCK2_FLAG2, EINVAL, "mlock2 flag 2" },
		{ -1, 1, MLOCKALL_ONFAULT, EINVAL, "mlockall(MCL_ONFAULT) alone" },
		{ -1, 1, MLOCKALL_NONE, EINVAL, "mlockall(0)" },
	};
	int failed = 0;
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		pid_t pid = fork();
		if (pid < 0) {
			utest_fail("limits", "fork: errno %d", errno);
			return;
		}
		if (pid == 0) {
			char *area = mmap(NULL, 32 * PAGE, PROT_READ | PROT_WRITE,
					  MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
			if (area == MAP_FAILED)
				_exit(100);
			struct rlimit rl = { RLIM_INFINITY, RLIM_INFINITY };
			if (rows[i].limit >= 0)
				rl.rlim_cur = rl.rlim_max = (rlim_t)rows[i].limit;
			if (setrlimit(RLIMIT_MEMLOCK, &rl) != 0)
				_exit(101);
			if (!rows[i].cap && drop_ipc_lock() != 0)
				_exit(102);
			errno = 0;
			int r = do_call(rows[i].call, area);
			_exit(r == 0 ? 0 : errno ? errno : 103);
		}
		int status;
		if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
			utest_fail("limits", "%s: the child ended with status %#x", rows[i].what,
				   status);
			failed = 1;
			continue;
		}
		if (WEXITSTATUS(status) != rows[i].err) {
			utest_fail("limits", "%s: %d, wanted %d", rows[i].what, WEXITSTATUS(status),
				   rows[i].err);
			failed = 1;
		}
	}
	if (!failed)
		utest_ok("limits");
}

static void counted_once(void)
{
	char *a = mmap(NULL, 8 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	UTEST_CHECK("counted_once", a != MAP_FAILED);
	long base = vmlck_kb();
	UTEST_CHECK("counted_once", base >= 0);
	UTEST_CHECK("counted_once", mlock(a, 4 * PAGE) == 0);
	UTEST_CHECK("counted_once", mlock(a, 4 * PAGE) == 0);
	UTEST_CHECK("counted_once", vmlck_kb() == base + 16);
	/* An overlapping range adds only its new pages. */
	UTEST_CHECK("counted_once", mlock(a + 2 * PAGE, 4 * PAGE) == 0);
	UTEST_CHECK("counted_once", vmlck_kb() == base + 24);
	/* Locked pages are resident. */
	unsigned char vec[8];
	UTEST_CHECK("counted_once", mincore(a, 8 * PAGE, vec) == 0);
	for (int i = 0; i < 6; i++)
		UTEST_CHECK("counted_once", vec[i] & 1);
	UTEST_CHECK("counted_once", munlock(a + PAGE, PAGE) == 0);
	UTEST_CHECK("counted_once", vmlck_kb() == base + 20);
	UTEST_CHECK("counted_once", munlock(a, 8 * PAGE) == 0);
	UTEST_CHECK("counted_once", vmlck_kb() == base);
	munmap(a, 8 * PAGE);
	utest_ok("counted_once");
}

static void hole(void)
{
	char *a = mmap(NULL, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	UTEST_CHECK("hole", a != MAP_FAILED);
	UTEST_CHECK("hole", munmap(a + PAGE, PAGE) == 0);
	long base = vmlck_kb();
	errno = 0;
	UTEST_CHECK("hole", mlock(a, 3 * PAGE) == -1 && errno == ENOMEM);
	/* What precedes the hole is locked. */
	UTEST_CHECK("hole", vmlck_kb() == base + 4);
	UTEST_CHECK("hole", munlock(a, PAGE) == 0);
	UTEST_CHECK("hole", vmlck_kb() == base);
	munmap(a, 3 * PAGE);
	utest_ok("hole");
}

/* In a child: after mlockall(MCL_FUTURE) a new mapping is locked and populated at once;
 * munlockall unlocks everything. */
static void future(void)
{
	pid_t pid = fork();
	UTEST_CHECK("future", pid >= 0);
	if (pid == 0) {
		long base = vmlck_kb();
		if (base != 0)
			_exit(10);
		if (mlockall(MCL_FUTURE) != 0)
			_exit(11);
		if (vmlck_kb() != 0)
			_exit(12);
		char *a = mmap(NULL, 8 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
			       -1, 0);
		if (a == MAP_FAILED)
			_exit(13);
		unsigned char vec[8];
		if (mincore(a, 8 * PAGE, vec) != 0)
			_exit(14);
		for (int i = 0; i < 8; i++)
			if (!(vec[i] & 1))
				_exit(15);
		if (vmlck_kb() != 32)
			_exit(16);
		if (munlockall() != 0 || vmlck_kb() != 0)
			_exit(17);
		/* After munlockall a new mapping is no longer locked. */
		char *b = mmap(NULL, 4 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
			       -1, 0);
		if (b == MAP_FAILED || vmlck_kb() != 0)
			_exit(18);
		_exit(0);
	}
	int status;
	UTEST_CHECK("future", waitpid(pid, &status, 0) == pid);
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
		utest_fail("future", "the child's step %d failed (status %#x)",
			   WIFEXITED(status) ? WEXITSTATUS(status) : -1, status);
		return;
	}
	utest_ok("future");
}

int main(void)
{
	utest_start("mlock");
	mount("proc", "/proc", "proc", 0, NULL);
	limits();
	counted_once();
	hole();
	future();
	return utest_end();
}
