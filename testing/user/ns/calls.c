/* Pid namespaces, reapers and names seen from a program: a restart or power-off asked by
 * a pid namespace's first process ends it with SIGHUP or SIGINT, an orphan inside goes to
 * that first process, whose death takes the whole namespace with it; a subreaper receives
 * an orphaned grandchild; the 2.6 personality gives the old release string. */
#define _GNU_SOURCE
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/personality.h>
#include <sys/reboot.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include "../utest.h"

/* The prctl call and its subreaper option, numbered here: the C library's header for them
 * brings in the kernel's. */
enum { NR_PRCTL = 157, OPT_SET_CHILD_SUBREAPER = 36 };

/* The C library's mount, declared here: its header brings in the kernel's ioctl headers. */
int mount(const char *source, const char *target, const char *type, unsigned long flags,
	  const void *data);

/* Runs fn as the first process of a new pid namespace and returns its wait status, or -1.
 * The status is passed out through the exit code of the process that made the namespace. */
static int in_new_pid_ns(void (*fn)(void))
{
	int status;
	pid_t maker = fork();
	if (maker < 0)
		return -1;
	if (maker == 0) {
		if (unshare(CLONE_NEWPID))
			_exit(200);
		pid_t init = fork();
		if (init < 0)
			_exit(201);
		if (init == 0) {
			/* Never ask for a restart outside a namespace of our own. */
			if (getpid() != 1)
				_exit(202);
			fn();
			_exit(0);
		}
		if (waitpid(init, &status, 0) != init)
			_exit(203);
		_exit(WIFSIGNALED(status) ? 100 + WTERMSIG(status) : WEXITSTATUS(status));
	}
	if (waitpid(maker, &status, 0) != maker || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

static void ask_restart(void)
{
	reboot(RB_AUTOBOOT);
	_exit(50);
}

static void ask_power_off(void)
{
	reboot(RB_POWER_OFF);
	_exit(51);
}

static void reboot_in_namespace(void)
{
	int got = in_new_pid_ns(ask_restart);
	if (got != 100 + SIGHUP) {
		utest_fail("reboot_in_ns", "restart gave %d, want %d", got, 100 + SIGHUP);
		return;
	}
	got = in_new_pid_ns(ask_power_off);
	if (got != 100 + SIGINT) {
		utest_fail("reboot_in_ns", "power-off gave %d, want %d", got, 100 + SIGINT);
		return;
	}
	utest_ok("reboot_in_ns");
}

/* Inside: a child forks a grandchild and leaves; the grandchild's parent becomes 1, which
 * reaps it. Exit 0 when all of that held. */
static void orphan_inside(void)
{
	int report[2], status;
	pid_t parent_seen = 0;

	if (pipe(report))
		_exit(60);
	pid_t mid = fork();
	if (mid == 0) {
		pid_t orphan = fork();
		if (orphan == 0) {
			while (getppid() != 1)
				sched_yield();
			pid_t p = getppid();
			if (write(report[1], &p, sizeof(p)) != sizeof(p))
				_exit(1);
			_exit(7);
		}
		_exit(0);
	}
	if (mid != 2 || waitpid(mid, &status, 0) != mid)
		_exit(61);
	if (read(report[0], &parent_seen, sizeof(parent_seen)) != sizeof(parent_seen) ||
	    parent_seen != 1)
		_exit(62);
	if (wait(&status) != 3 || !WIFEXITED(status) || WEXITSTATUS(status) != 7)
		_exit(63);
	_exit(0);
}

static void orphan_reaper(void)
{
	int got = in_new_pid_ns(orphan_inside);
	if (got != 0) {
		utest_fail("orphan_to_ns_init", "namespace init reported %d", got);
		return;
	}
	utest_ok("orphan_to_ns_init");
}

/* The first process of a new namespace with three sleeping children is killed; once it is
 * reaped, none of them is left. Their numbers outside come from its children file. */
static void kill_ns_init(void)
{
	int ready[2], status;
	char c;

	UTEST_CHECK("kill_ns_init", pipe(ready) == 0);
	UTEST_CHECK("kill_ns_init", unshare(CLONE_NEWPID) == 0);
	pid_t init = fork();
	UTEST_CHECK("kill_ns_init", init >= 0);
	if (init == 0) {
		for (int i = 0; i < 3; i++)
			if (fork() == 0) {
				for (;;)
					pause();
			}
		if (write(ready[1], "r", 1) != 1)
			_exit(1);
		for (;;)
			pause();
	}
	UTEST_CHECK("kill_ns_init", read(ready[0], &c, 1) == 1);
	char path[64], buf[256] = "";
	snprintf(path, sizeof(path), "/proc/%d/task/%d/children", init, init);
	FILE *f = fopen(path, "r");
	UTEST_CHECK("kill_ns_init", f != NULL);
	size_t n = fread(buf, 1, sizeof(buf) - 1, f);
	fclose(f);
	buf[n] = 0;
	pid_t kids[3];
	int nkids = 0;
	for (char *p = strtok(buf, " \n"); p && nkids < 3; p = strtok(NULL, " \n"))
		kids[nkids++] = atoi(p);
	UTEST_CHECK("kill_ns_init", nkids == 3);
	UTEST_CHECK("kill_ns_init", kill(init, SIGKILL) == 0);
	UTEST_CHECK("kill_ns_init", waitpid(init, &status, 0) == init && status == SIGKILL);
	for (int i = 0; i < 3; i++) {
		errno = 0;
		if (kill(kids[i], 0) != -1 || errno != ESRCH) {
			utest_fail("kill_ns_init", "process %d of the namespace outlived its init",
				   kids[i]);
			return;
		}
	}
	close(ready[0]);
	close(ready[1]);
	utest_ok("kill_ns_init");
}

static void subreaper(void)
{
	int report[2], status;
	pid_t seen;

	UTEST_CHECK("subreaper", syscall(NR_PRCTL, OPT_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0);
	UTEST_CHECK("subreaper", pipe(report) == 0);
	pid_t me = getpid();
	pid_t mid = fork();
	UTEST_CHECK("subreaper", mid >= 0);
	if (mid == 0) {
		pid_t orphan = fork();
		if (orphan == 0) {
			while (getppid() != me)
				sched_yield();
			seen = getppid();
			if (write(report[1], &seen, sizeof(seen)) != sizeof(seen))
				_exit(1);
			_exit(9);
		}
		if (write(report[1], &orphan, sizeof(orphan)) != sizeof(orphan))
			_exit(2);
		_exit(0);
	}
	pid_t orphan = 0;
	UTEST_CHECK("subreaper", read(report[0], &orphan, sizeof(orphan)) == sizeof(orphan));
	UTEST_CHECK("subreaper", waitpid(mid, &status, 0) == mid && status == 0);
	UTEST_CHECK("subreaper", read(report[0], &seen, sizeof(seen)) == sizeof(seen));
	UTEST_CHECK("subreaper", seen == me);
	struct rusage ru;
	UTEST_CHECK("subreaper", wait4(orphan, &status, 0, &ru) == orphan);
	UTEST_CHECK("subreaper", WIFEXITED(status) && WEXITSTATUS(status) == 9);
	syscall(NR_PRCTL, OPT_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
	close(report[0]);
	close(report[1]);
	utest_ok("subreaper");
}

static void old_release(void)
{
	struct utsname u;
	int old = personality(0xffffffff);

	UTEST_CHECK("uname26", old != -1);
	UTEST_CHECK("uname26", personality(0xffffffff) == old);
	UTEST_CHECK("uname26", personality(old | UNAME26) == old);
	UTEST_CHECK("uname26", uname(&u) == 0);
	int ok = strcmp(u.release, "2.6.72-5.lm5-qzx") == 0;
	personality(old);
	UTEST_CHECK("uname26", ok);
	UTEST_CHECK("uname26", uname(&u) == 0 && strcmp(u.release, "6.12.69-5.lm5-qzx") == 0);
	utest_ok("uname26");
}

int main(void)
{
	utest_start("calls");
	mount("proc", "/proc", "proc", 0, NULL); /* EBUSY when already there */
	reboot_in_namespace();
	orphan_reaper();
	subreaper();
	old_release();
	/* Last: it leaves this process's children in a pid namespace of their own. */
	kill_ns_init();
	return utest_end();
}
