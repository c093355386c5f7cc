/* The signal calls through the C library: queued real-time signals keep their values and
 * their order while a standard signal sent twice arrives once; timed waits give up with
 * EAGAIN or return a signal sent while they sleep; a handler on the alternate stack runs
 * there, sees SS_ONSTACK and may not change the stack; stacks below the minimum are refused;
 * a fault's handler reads the faulting address and instruction and skips it; a process
 * directory of /proc names the target of pidfd_send_signal. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>
#include <sys/wait.h>
#include <ucontext.h>
#include "../utest.h"

/* The C library's mount, declared here: its header brings in the kernel's ioctl headers. */
int mount(const char *source, const char *target, const char *type, unsigned long flags,
	  const void *data);

static void queued_values(void)
{
	sigset_t set;
	siginfo_t si;
	struct timespec zero = { 0, 0 };
	int rt = SIGRTMIN + 1;

	sigemptyset(&set);
	sigaddset(&set, rt);
	sigaddset(&set, SIGUSR1);
	UTEST_CHECK("queued_values", sigprocmask(SIG_BLOCK, &set, NULL) == 0);
	for (int v = 1; v <= 3; v++)
		UTEST_CHECK("queued_values", sigqueue(getpid(), rt, (union sigval){ .sival_int = v * 11 }) == 0);
	UTEST_CHECK("queued_values", kill(getpid(), SIGUSR1) == 0 && kill(getpid(), SIGUSR1) == 0);
	/* The lower number first, once; then the three values in the order sent. */
	UTEST_CHECK("queued_values", sigtimedwait(&set, &si, &zero) == SIGUSR1);
	UTEST_CHECK("queued_values", si.si_code == SI_USER && si.si_pid == getpid());
	for (int v = 1; v <= 3; v++) {
		UTEST_CHECK("queued_values", sigtimedwait(&set, &si, &zero) == rt);
		UTEST_CHECK("queued_values", si.si_code == SI_QUEUE && si.si_value.sival_int == v * 11 &&
						     si.si_pid == getpid() && si.si_uid == getuid());
	}
	errno = 0;
	UTEST_CHECK("queued_values", sigtimedwait(&set, &si, &zero) == -1 && errno == EAGAIN);
	sigprocmask(SIG_UNBLOCK, &set, NULL);
	utest_ok("queued_values");
}

static pthread_t waiter;
static volatile int sent;

static void *send_when_asleep(void *arg)
{
	pid_t tid = *(pid_t *)arg;
	char path[64], buf[256];
	struct timespec pause = { 0, 1000000 };
	snprintf(path, sizeof(path), "/proc/self/task/%d/stat", tid);
	for (int i = 0; i < 20000; i++) {
		FILE *f = fopen(path, "r");
		size_t n = f ? fread(buf, 1, sizeof(buf) - 1, f) : 0;
		if (f)
			fclose(f);
		buf[n] = 0;
		char *p = strrchr(buf, ')');
		if (p && p[2] == 'S')
			break;
		nanosleep(&pause, NULL);
	}
	sent = 1;
	pthread_kill(waiter, SIGUSR2);
	return NULL;
}

static void timed_waits(void)
{
	sigset_t set;
	siginfo_t si;
	struct timespec short_wait = { 0, 20000000 }, long_wait = { 600, 0 };
	pthread_t sender;

	sigemptyset(&set);
	sigaddset(&set, SIGUSR2);
	UTEST_CHECK("timed_waits", sigprocmask(SIG_BLOCK, &set, NULL) == 0);
	errno = 0;
	UTEST_CHECK("timed_waits", sigtimedwait(&set, &si, &short_wait) == -1 && errno == EAGAIN);
	/* A bad timeout. */
	struct timespec bad = { 0, 1000000000 };
	errno = 0;
	UTEST_CHECK("timed_waits", sigtimedwait(&set, &si, &bad) == -1 && errno == EINVAL);
	/* Another thread sends SIGUSR2 once this one sleeps in the long wait. */
	pid_t me = gettid();
	waiter = pthread_self();
	UTEST_CHECK("timed_waits", pthread_create(&sender, NULL, send_when_asleep, &me) == 0);
	errno = 0;
	int got = sigtimedwait(&set, &si, &long_wait);
	pthread_join(sender, NULL);
	sigprocmask(SIG_UNBLOCK, &set, NULL);
	/* (The C library reports tgkill's code as SI_USER.) */
	if (got != SIGUSR2 || !sent || si.si_pid != getpid()) {
		utest_fail("timed_waits", "the long wait gave %d (errno %d), sender %d, sent %d", got,
			   errno, si.si_pid, sent);
		return;
	}
	utest_ok("timed_waits");
}

static char *alt_base;
static size_t alt_size = 65536;
static volatile int alt_on_stack, alt_flags, alt_change;

static void on_alt(int sig)
{
	char here;
	stack_t cur, other = { .ss_sp = alt_base, .ss_size = alt_size, .ss_flags = 0 };
	(void)sig;
	alt_on_stack = &here >= alt_base && &here < alt_base + alt_size;
	sigaltstack(NULL, &cur);
	alt_flags = cur.ss_flags;
	errno = 0;
	alt_change = sigaltstack(&other, NULL) == -1 ? errno : 0;
}

static void alternate_stack(void)
{
	stack_t ss = { 0 }, old;
	struct sigaction sa = { 0 };

	alt_base = malloc(alt_size);
	UTEST_CHECK("altstack", alt_base != NULL);
	ss.ss_sp = alt_base;
	ss.ss_size = 2047;
	errno = 0;
	UTEST_CHECK("altstack", sigaltstack(&ss, NULL) == -1 && errno == ENOMEM);
	ss.ss_size = alt_size;
	UTEST_CHECK("altstack", sigaltstack(&ss, NULL) == 0);
	UTEST_CHECK("altstack", sigaltstack(NULL, &old) == 0 && old.ss_flags == 0 &&
					old.ss_sp == alt_base && old.ss_size == alt_size);
	sa.sa_handler = on_alt;
	sa.sa_flags = SA_ONSTACK;
	UTEST_CHECK("altstack", sigaction(SIGUSR1, &sa, NULL) == 0);
	UTEST_CHECK("altstack", raise(SIGUSR1) == 0);
	signal(SIGUSR1, SIG_DFL);
	UTEST_CHECK("altstack", alt_on_stack && alt_flags == SS_ONSTACK && alt_change == EPERM);
	/* Off it again: disabled without complaint. */
	ss.ss_flags = SS_DISABLE;
	UTEST_CHECK("altstack", sigaltstack(&ss, NULL) == 0);
	UTEST_CHECK("altstack", sigaltstack(NULL, &old) == 0 && old.ss_flags == SS_DISABLE);
	free(alt_base);
	utest_ok("altstack");
}

extern char fault_site[], fault_after[];
static volatile int fault_code;
static void *volatile fault_addr;
static volatile uintptr_t fault_rip;

static void on_segv(int sig, siginfo_t *si, void *ctx)
{
	ucontext_t *uc = ctx;
	(void)sig;
	fault_code = si->si_code;
	fault_addr = si->si_addr;
	fault_rip = (uintptr_t)uc->uc_mcontext.gregs[REG_RIP];
	uc->uc_mcontext.gregs[REG_RIP] = (greg_t)(uintptr_t)fault_after;
	uc->uc_mcontext.gregs[REG_RAX] = 1234;
}

static void __attribute__((noinline)) fault_and_skip(void)
{
	struct sigaction sa = { 0 };
	long rax = 0;

	sa.sa_sigaction = on_segv;
	sa.sa_flags = SA_SIGINFO;
	UTEST_CHECK("segv_skip", sigaction(SIGSEGV, &sa, NULL) == 0);
	/* A read of address 16; the handler moves RIP past it and sets RAX. */
	__asm__ volatile("xor %%eax, %%eax\n\t"
			 ".globl fault_site\nfault_site:\n\t"
			 "movq 16, %%rax\n\t"
			 ".globl fault_after\nfault_after:\n\t"
			 : "=a"(rax)
			 :
			 : "memory");
	signal(SIGSEGV, SIG_DFL);
	UTEST_CHECK("segv_skip", fault_code == SEGV_MAPERR && fault_addr == (void *)16);
	UTEST_CHECK("segv_skip", fault_rip == (uintptr_t)fault_site && rax == 1234);
	utest_ok("segv_skip");
}

/* pidfd_send_signal through a process directory of /proc: a queued value reaches a child
 * that waits for it, and a plain SIGTERM ends it; two scopes or another file are refused. */
enum { NR_PIDFD_SEND_SIGNAL = 424 };

static void proc_dir_send(void)
{
	char path[64];
	int status, ready[2];
	char c;
	sigset_t set;

	sigemptyset(&set);
	sigaddset(&set, SIGUSR1);
	UTEST_CHECK("proc_dir_send", pipe(ready) == 0);
	pid_t child = fork();
	UTEST_CHECK("proc_dir_send", child >= 0);
	if (child == 0) {
		siginfo_t si;
		sigprocmask(SIG_BLOCK, &set, NULL);
		if (write(ready[1], "r", 1) != 1)
			_exit(1);
		if (sigwaitinfo(&set, &si) != SIGUSR1 || si.si_code != SI_QUEUE ||
		    si.si_value.sival_int != 4242 || si.si_pid != getppid())
			_exit(2);
		if (write(ready[1], "v", 1) != 1)
			_exit(3);
		for (;;)
			pause();
	}
	close(ready[1]);
	UTEST_CHECK("proc_dir_send", read(ready[0], &c, 1) == 1);
	snprintf(path, sizeof(path), "/proc/%d", child);
	int dir = open(path, O_RDONLY | O_DIRECTORY);
	int file = open("/proc/self/stat", O_RDONLY);
	UTEST_CHECK("proc_dir_send", dir >= 0 && file >= 0);
	siginfo_t info;
	memset(&info, 0, sizeof(info));
	info.si_signo = SIGUSR1;
	info.si_code = SI_QUEUE;
	info.si_pid = getpid();
	info.si_uid = getuid();
	info.si_value.sival_int = 4242;
	errno = 0;
	UTEST_CHECK("proc_dir_send", syscall(NR_PIDFD_SEND_SIGNAL, dir, SIGUSR1, &info, 3) == -1 &&
					     errno == EINVAL);
	errno = 0;
	UTEST_CHECK("proc_dir_send", syscall(NR_PIDFD_SEND_SIGNAL, file, SIGUSR1, NULL, 0) == -1 &&
					     errno == EBADF);
	UTEST_CHECK("proc_dir_send", syscall(NR_PIDFD_SEND_SIGNAL, dir, SIGUSR1, &info, 0) == 0);
	/* The child saw the value (or ended, closing the pipe). */
	UTEST_CHECK("proc_dir_send", read(ready[0], &c, 1) == 1 && c == 'v');
	UTEST_CHECK("proc_dir_send", syscall(NR_PIDFD_SEND_SIGNAL, dir, SIGTERM, NULL, 0) == 0);
	UTEST_CHECK("proc_dir_send", waitpid(child, &status, 0) == child);
	close(dir);
	close(file);
	close(ready[0]);
	if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGTERM) {
		utest_fail("proc_dir_send", "child status 0x%x", status);
		return;
	}
	utest_ok("proc_dir_send");
}

int main(void)
{
	utest_start("calls");
	mount("proc", "/proc", "proc", 0, NULL); /* EBUSY when already there */
	queued_values();
	timed_waits();
	alternate_stack();
	fault_and_skip();
	proc_dir_send();
	return utest_end();
}
