/* Namespace links and pid descriptors seen from a program: the /proc/<pid>/ns directory
 * (its ten links, their "kind:[inode]" texts and the access rule), setns by such a link and
 * by a pid descriptor (entering all the asked namespaces or none), a user namespace made by
 * an unprivileged user and the refused way back, pidfd_open's flags and errors, polling a
 * pid descriptor for the exit and reaping through it, pidfd_getfd and kcmp. */
#define _GNU_SOURCE
#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/types.h>
#include <sys/wait.h>
#include "../utest.h"

/* The call numbers and flags, defined here: the C library's headers for them bring in the
 * kernel's. */
enum { NR_KCMP = 312, NR_PIDFD_OPEN = 434, NR_PIDFD_GETFD = 438, NR_GETTID = 186,
       NR_CLONE = 56 };
enum { KCMP_FILE = 0, KCMP_VM = 1, KCMP_FILES = 2, KCMP_EPOLL_TFD = 7 };
#define PIDFD_THREAD_FLAG 0x80 /* a descriptor for one thread */
#define NEW_PIDFD_FLAG 0x1000 /* clone hands back a pid descriptor */
#ifndef P_PIDFD
#define P_PIDFD 3
#endif
long syscall(long number, ...);
/* The C library's mount, declared here: its header brings in the kernel's ioctl headers. */
int mount(const char *source, const char *target, const char *type, unsigned long flags,
	  const void *data);

static int pidfd_open(pid_t pid, unsigned int flags)
{
	return (int)syscall(NR_PIDFD_OPEN, pid, flags);
}

static long kcmp(pid_t a, pid_t b, int type, unsigned long i1, unsigned long i2)
{
	return syscall(NR_KCMP, a, b, type, i1, i2);
}

/* A child that waits until a byte arrives on *release (write end returned there), then
 * runs fn (if any) and exits with status 7. If ready is set, the child writes one byte to
 * it once fn_before has run. */
static pid_t waiting_child(int *release, void (*fn_before)(void))
{
	int go[2], ready[2];
	if (pipe(go) || pipe(ready))
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		char c;
		close(go[1]);
		close(ready[0]);
		if (fn_before)
			fn_before();
		if (write(ready[1], "r", 1) != 1)
			_exit(90);
		if (read(go[0], &c, 1) < 0)
			_exit(91);
		_exit(7);
	}
	close(go[0]);
	close(ready[1]);
	char c;
	if (pid < 0 || read(ready[0], &c, 1) != 1)
		pid = -1;
	close(ready[0]);
	*release = go[1];
	return pid;
}

static int reap(pid_t pid, int release)
{
	int status;
	close(release);
	if (waitpid(pid, &status, 0) != pid)
		return -1;
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

static unsigned long link_inum(const char *path, char *kind, size_t size)
{
	char text[64];
	ssize_t n = readlink(path, text, sizeof(text) - 1);
	if (n <= 0)
		return 0;
	text[n] = '\0';
	char *colon = strchr(text, ':');
	if (!colon || colon[1] != '[' || text[n - 1] != ']')
		return 0;
	*colon = '\0';
	if (strlen(text) >= size)
		return 0;
	memcpy(kind, text, strlen(text) + 1);
	return strtoul(colon + 2, NULL, 10);
}

/* ---- The directory ---- */

static const char *const kinds[] = { "net", "uts", "ipc", "pid", "pid_for_children", "user",
				     "mnt", "cgroup", "time", "time_for_children" };
static const char *const shown_as[] = { "net", "uts", "ipc", "pid", "pid", "user",
					"mnt", "cgroup", "time", "time" };

static void test_links(void)
{
	for (unsigned int i = 0; i < sizeof(kinds) / sizeof(kinds[0]); i++) {
		char path[64], kind[32], tcase[48];
		struct stat st;
		snprintf(tcase, sizeof(tcase), "link_%s", kinds[i]);
		snprintf(path, sizeof(path), "/proc/self/ns/%s", kinds[i]);
		unsigned long inum = link_inum(path, kind, sizeof(kind));
		if (!inum) {
			utest_fail(tcase, "readlink %s: errno %d", path, errno);
			continue;
		}
		if (strcmp(kind, shown_as[i])) {
			utest_fail(tcase, "kind '%s', expected '%s'", kind, shown_as[i]);
			continue;
		}
		/* Following the link opens the namespace's own file: same inode number. */
		if (stat(path, &st) || st.st_ino != inum) {
			utest_fail(tcase, "stat gives inode %lu, text %lu", (unsigned long)st.st_ino,
				   inum);
			continue;
		}
		if (lstat(path, &st) || !S_ISLNK(st.st_mode) || (st.st_mode & 07777) != 0777) {
			utest_fail(tcase, "lstat mode %o", st.st_mode);
			continue;
		}
		utest_ok(tcase);
	}
}

/* The initial namespaces carry fixed inode numbers. */
static void test_initial_numbers(void)
{
	static const struct {
		const char *kind;
		unsigned long inum;
	} rows[] = { { "uts", 0xEFFFFFFEUL }, { "ipc", 0xEFFFFFFFUL }, { "user", 0xEFFFFFFDUL },
		     { "pid", 0xEFFFFFFCUL }, { "cgroup", 0xEFFFFFFBUL }, { "time", 0xEFFFFFFAUL } };
	for (unsigned int i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		char path[64], kind[32];
		snprintf(path, sizeof(path), "/proc/1/ns/%s", rows[i].kind);
		unsigned long inum = link_inum(path, kind, sizeof(kind));
		if (inum != rows[i].inum) {
			utest_fail("initial_numbers", "%s: %lu, expected %lu", rows[i].kind, inum,
				   rows[i].inum);
			return;
		}
	}
	utest_ok("initial_numbers");
}

static void test_listing(void)
{
	char buf[4096];
	int fd = open("/proc/self/ns", O_RDONLY | O_DIRECTORY);
	UTEST_CHECK("listing", fd >= 0);
	ssize_t n = getdents64(fd, buf, sizeof(buf));
	UTEST_CHECK("listing", n > 0);
	unsigned int seen = 0;
	for (ssize_t off = 0; off < n;) {
		struct dirent64 *d = (struct dirent64 *)(buf + off);
		off += d->d_reclen;
		if (seen < 2) {
			UTEST_CHECK("listing", !strcmp(d->d_name, seen ? ".." : "."));
		} else {
			UTEST_CHECK("listing", seen - 2 < 10 && !strcmp(d->d_name, kinds[seen - 2]));
			UTEST_CHECK("listing", d->d_type == DT_LNK);
		}
		seen++;
	}
	UTEST_CHECK("listing", seen == 12);
	/* Past the last link there is nothing more. */
	UTEST_CHECK("listing", lseek(fd, 12, SEEK_SET) == 12);
	UTEST_CHECK("listing", getdents64(fd, buf, sizeof(buf)) == 0);
	UTEST_CHECK("listing", lseek(fd, 8, SEEK_SET) == 8);
	n = getdents64(fd, buf, sizeof(buf));
	UTEST_CHECK("listing", n > 0 && !strcmp(((struct dirent64 *)buf)->d_name, "mnt"));
	close(fd);
	struct stat st;
	UTEST_CHECK("listing", stat("/proc/self/ns", &st) == 0 && (st.st_mode & 07777) == 0511);
	errno = 0;
	UTEST_CHECK("listing", open("/proc/self/ns/bogus", O_RDONLY) < 0 && errno == ENOENT);
	utest_ok("listing");
}

/* Another user may neither read nor follow root's links. */
static int foreign_links(void)
{
	char buf[64];
	if (readlink("/proc/1/ns/uts", buf, sizeof(buf)) >= 0 || errno != EACCES)
		return 1;
	if (open("/proc/1/ns/uts", O_RDONLY) >= 0 || errno != EACCES)
		return 2;
	/* Its own links stay readable. */
	if (readlink("/proc/self/ns/uts", buf, sizeof(buf)) <= 0)
		return 3;
	return 0;
}

static void test_access(void)
{
	int r = utest_as_user(foreign_links);
	if (r)
		utest_fail("access", "step %d failed", r);
	else
		utest_ok("access");
}

/* ---- setns ---- */

static void new_uts(void)
{
	if (unshare(CLONE_NEWUTS) || sethostname("inner", 5))
		_exit(80);
}

static unsigned long own_inum(const char *kind)
{
	char path[64], k[32];
	snprintf(path, sizeof(path), "/proc/self/ns/%s", kind);
	return link_inum(path, k, sizeof(k));
}

static unsigned long pid_inum(pid_t pid, const char *kind)
{
	char path[64], k[32];
	snprintf(path, sizeof(path), "/proc/%d/ns/%s", (int)pid, kind);
	return link_inum(path, k, sizeof(k));
}

/* Runs fn in a child so that namespace changes stay there; its exit code (0 for success). */
static int in_child(int (*fn)(void *), void *arg)
{
	int status;
	pid_t pid = fork();
	if (pid == 0)
		_exit(fn(arg));
	if (pid < 0 || waitpid(pid, &status, 0) != pid)
		return -1;
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

/* A new pid namespace has nothing to name for children until its first process exists;
 * then the link names that process's namespace. */
static int pid_for_children_steps(void *arg)
{
	char buf[64], kind[32];
	(void)arg;
	unsigned long outer = own_inum("pid");
	if (unshare(CLONE_NEWPID))
		return 1;
	errno = 0;
	if (readlink("/proc/self/ns/pid_for_children", buf, sizeof(buf)) >= 0 || errno != ENOENT)
		return 2;
	if (own_inum("pid") != outer)
		return 3;
	int release;
	pid_t child = waiting_child(&release, NULL);
	if (child < 0)
		return 4;
	unsigned long inner = link_inum("/proc/self/ns/pid_for_children", kind, sizeof(kind));
	int ok = inner && inner != outer && !strcmp(kind, "pid") && pid_inum(child, "pid") == inner;
	return reap(child, release) == 7 && ok ? 0 : 5;
}

static void test_pid_for_children(void)
{
	int r = in_child(pid_for_children_steps, NULL);
	if (r)
		utest_fail("pid_for_children", "step %d failed", r);
	else
		utest_ok("pid_for_children");
}

struct target {
	pid_t pid;
	int pidfd;
};

static int enter_by_link(void *arg)
{
	struct target *t = arg;
	char path[64], name[16] = "";
	snprintf(path, sizeof(path), "/proc/%d/ns/uts", (int)t->pid);
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return 1;
	/* The flag, when given, must name the file's kind. */
	if (setns(fd, CLONE_NEWNET) == 0 || errno != EINVAL)
		return 2;
	if (own_inum("uts") == pid_inum(t->pid, "uts"))
		return 3;
	if (setns(fd, 0))
		return 4;
	if (own_inum("uts") != pid_inum(t->pid, "uts"))
		return 5;
	if (gethostname(name, sizeof(name)) || strcmp(name, "inner"))
		return 6;
	return 0;
}

static int enter_by_pidfd(void *arg)
{
	struct target *t = arg;
	char name[16] = "";
	if (setns(t->pidfd, CLONE_NEWUTS))
		return 1;
	if (own_inum("uts") != pid_inum(t->pid, "uts"))
		return 2;
	if (gethostname(name, sizeof(name)) || strcmp(name, "inner"))
		return 3;
	return 0;
}

/* Inside a new pid namespace the target's (the parent namespace's) pid namespace cannot be
 * entered: asked together with its UTS namespace, neither is entered. */
static int all_or_nothing(void *arg)
{
	struct target *t = arg;
	if (unshare(CLONE_NEWPID))
		return 1;
	pid_t pid = fork();
	if (pid == 0) {
		unsigned long before = own_inum("uts");
		char name[16] = "";
		if (setns(t->pidfd, CLONE_NEWUTS | CLONE_NEWPID) == 0 || errno != EINVAL)
			_exit(2);
		if (own_inum("uts") != before || before == pid_inum(t->pid, "uts"))
			_exit(3);
		if (gethostname(name, sizeof(name)) || !strcmp(name, "inner"))
			_exit(4);
		/* The UTS namespace alone is fine. */
		if (setns(t->pidfd, CLONE_NEWUTS) || own_inum("uts") != pid_inum(t->pid, "uts"))
			_exit(5);
		_exit(0);
	}
	int status;
	if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
		return 6;
	return WEXITSTATUS(status);
}

static void test_setns(void)
{
	struct target t;
	int release;
	t.pid = waiting_child(&release, new_uts);
	UTEST_CHECK("setns_link", t.pid > 0);
	t.pidfd = pidfd_open(t.pid, 0);
	UTEST_CHECK("setns_link", t.pidfd >= 0);

	int r = in_child(enter_by_link, &t);
	if (r)
		utest_fail("setns_link", "step %d failed", r);
	else
		utest_ok("setns_link");
	r = in_child(enter_by_pidfd, &t);
	if (r)
		utest_fail("setns_pidfd", "step %d failed", r);
	else
		utest_ok("setns_pidfd");
	r = in_child(all_or_nothing, &t);
	if (r)
		utest_fail("setns_all_or_nothing", "step %d failed", r);
	else
		utest_ok("setns_all_or_nothing");

	/* Refusals: a pid descriptor without a kind or with a flag that is no kind, a file of
	 * neither sort, a closed descriptor. */
	static const struct {
		const char *what;
		int fd_sel;
		int flags;
		int err;
	} rows[] = {
		{ "pidfd_no_kind", 0, 0, EINVAL },
		{ "pidfd_not_a_kind", 0, CLONE_VM, EINVAL },
		{ "regular_file", 1, 0, EINVAL },
		{ "regular_file_kind", 1, CLONE_NEWUTS, EINVAL },
		{ "closed", 2, 0, EBADF },
	};
	int file = open("/init", O_RDONLY);
	UTEST_CHECK("setns_refusals", file >= 0);
	for (unsigned int i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		int fd = rows[i].fd_sel == 0 ? t.pidfd : rows[i].fd_sel == 1 ? file : 999;
		errno = 0;
		if (setns(fd, rows[i].flags) == 0 || errno != rows[i].err) {
			utest_fail("setns_refusals", "%s: errno %d, expected %d", rows[i].what, errno,
				   rows[i].err);
			close(file);
			reap(t.pid, release);
			return;
		}
	}
	close(file);
	utest_ok("setns_refusals");

	/* Two processes in one namespace see one inode; the child's own is another. */
	UTEST_CHECK("same_uts_inode", pid_inum(getpid(), "uts") == own_inum("uts"));
	UTEST_CHECK("same_uts_inode", pid_inum(1, "uts") == own_inum("uts"));
	UTEST_CHECK("same_uts_inode", pid_inum(t.pid, "uts") != own_inum("uts"));
	UTEST_CHECK("same_uts_inode", pid_inum(t.pid, "mnt") == own_inum("mnt"));
	utest_ok("same_uts_inode");
	close(t.pidfd);
	UTEST_CHECK("setns_target_exit", reap(t.pid, release) == 7);
	utest_ok("setns_target_exit");
}

/* ---- User namespaces ---- */

/* As uid 1000: a new user namespace, where the user is the unmapped overflow id with every
 * capability, and the refused way back into the initial one. */
static int unprivileged_userns(void)
{
	int initial = open("/proc/self/ns/user", O_RDONLY);
	unsigned long before = own_inum("user");
	if (initial < 0 || !before)
		return 1;
	if (unshare(CLONE_NEWUSER))
		return 100 + errno;
	unsigned long after = own_inum("user");
	if (!after || after == before)
		return 3;
	if (getuid() != 65534 || geteuid() != 65534)
		return 4;
	/* Back into the initial namespace needs the administrator capability there. */
	if (setns(initial, CLONE_NEWUSER) == 0 || errno != EPERM)
		return 5;
	/* The namespace one is in cannot be entered again. */
	int own = open("/proc/self/ns/user", O_RDONLY);
	if (own < 0 || setns(own, CLONE_NEWUSER) == 0 || errno != EINVAL)
		return 6;
	if (own_inum("user") != after)
		return 7;
	/* Its creator may write its maps. */
	if (utest_write_text("/proc/self/setgroups", "deny") == 0 &&
	    utest_write_text("/proc/self/uid_map", "0 1000 1") == 0 && getuid() != 0)
		return 8;
	return 0;
}

/* While the distribution's switch is off, only the administrator makes user namespaces. */
static int unprivileged_userns_refused(void)
{
	if (unshare(CLONE_NEWUSER) == 0)
		return 1;
	return errno == EPERM ? 0 : 100 + errno;
}

static void test_userns(void)
{
	const char *sw = "/proc/sys/kernel/unprivileged_userns_clone";
	char old[16];
	UTEST_CHECK("unprivileged_userns", utest_read_text(sw, old, sizeof(old)) > 0);
	UTEST_CHECK("unprivileged_userns", utest_write_text(sw, "0") == 0);
	int refused = utest_as_user(unprivileged_userns_refused);
	UTEST_CHECK("unprivileged_userns", utest_write_text(sw, "1") == 0);
	int r = utest_as_user(unprivileged_userns);
	utest_write_text(sw, old);
	if (refused)
		utest_fail("unprivileged_userns", "with the switch off: step %d failed", refused);
	else if (r)
		utest_fail("unprivileged_userns", "step %d failed", r);
	else
		utest_ok("unprivileged_userns");
}

static void new_user(void)
{
	if (unshare(CLONE_NEWUSER))
		_exit(81);
}

/* Root enters a child's user namespace by its link. */
static int enter_user(void *arg)
{
	struct target *t = arg;
	char path[64];
	snprintf(path, sizeof(path), "/proc/%d/ns/user", (int)t->pid);
	unsigned long target_inum = pid_inum(t->pid, "user");
	int fd = open(path, O_RDONLY);
	if (fd < 0 || !target_inum || target_inum == own_inum("user"))
		return 1;
	if (setns(fd, CLONE_NEWUTS) == 0 || errno != EINVAL)
		return 2;
	if (setns(fd, CLONE_NEWUSER))
		return 3;
	if (own_inum("user") != target_inum)
		return 4;
	if (getuid() != 65534)
		return 5;
	return 0;
}

static void test_setns_user(void)
{
	struct target t;
	int release;
	t.pid = waiting_child(&release, new_user);
	UTEST_CHECK("setns_user", t.pid > 0);
	int r = in_child(enter_user, &t);
	int status = reap(t.pid, release);
	if (r)
		utest_fail("setns_user", "step %d failed", r);
	else if (status != 7)
		utest_fail("setns_user", "target status %d", status);
	else
		utest_ok("setns_user");
}

/* ---- Pid descriptors ---- */

static pid_t thread_tid;
static int thread_up[2], thread_go[2];

/* Tells its thread id, then waits until it may end. */
static void *thread_main(void *arg)
{
	char c;
	(void)arg;
	thread_tid = (pid_t)syscall(NR_GETTID);
	if (write(thread_up[1], "t", 1) != 1 || read(thread_go[0], &c, 1) < 0)
		return NULL;
	return NULL;
}

static void test_pidfd_open(void)
{
	static const struct {
		const char *what;
		int pid_sel; /* 0 self, 1 value in pid, 2 a reaped child */
		pid_t pid;
		unsigned int flags;
		int err;
	} rows[] = {
		{ "bad_flag", 0, 0, 1, EINVAL },
		{ "cloexec_flag", 0, 0, O_CLOEXEC, EINVAL },
		{ "pid_zero", 1, 0, 0, EINVAL },
		{ "pid_negative", 1, -1, 0, EINVAL },
		{ "no_such_pid", 2, 0, 0, ESRCH },
	};
	pid_t gone = fork();
	if (gone == 0)
		_exit(0);
	UTEST_CHECK("pidfd_open_errors", gone > 0 && waitpid(gone, NULL, 0) == gone);
	for (unsigned int i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		pid_t pid = rows[i].pid_sel == 0 ? getpid() : rows[i].pid_sel == 1 ? rows[i].pid : gone;
		errno = 0;
		int fd = pidfd_open(pid, rows[i].flags);
		if (fd >= 0 || errno != rows[i].err) {
			utest_fail("pidfd_open_errors", "%s: %d errno %d, expected %d", rows[i].what, fd,
				   errno, rows[i].err);
			return;
		}
	}
	utest_ok("pidfd_open_errors");

	int fd = pidfd_open(getpid(), 0);
	UTEST_CHECK("pidfd_open_flags", fd >= 0);
	UTEST_CHECK("pidfd_open_flags", fcntl(fd, F_GETFD) == FD_CLOEXEC);
	UTEST_CHECK("pidfd_open_flags", (fcntl(fd, F_GETFL) & (O_NONBLOCK | O_ACCMODE)) == O_RDWR);
	close(fd);
	fd = pidfd_open(getpid(), O_NONBLOCK);
	UTEST_CHECK("pidfd_open_flags", fd >= 0 && (fcntl(fd, F_GETFL) & O_NONBLOCK));
	close(fd);
	utest_ok("pidfd_open_flags");

	/* A thread that is not the group's leader needs the single-thread flag. */
	pthread_t th;
	UTEST_CHECK("pidfd_open_thread", pipe(thread_up) == 0 && pipe(thread_go) == 0);
	UTEST_CHECK("pidfd_open_thread", pthread_create(&th, NULL, thread_main, NULL) == 0);
	char c;
	UTEST_CHECK("pidfd_open_thread", read(thread_up[0], &c, 1) == 1);
	errno = 0;
	int bad = pidfd_open(thread_tid, 0);
	int bad_errno = errno;
	int good = pidfd_open(thread_tid, PIDFD_THREAD_FLAG);
	int leader = pidfd_open(getpid(), PIDFD_THREAD_FLAG);
	UTEST_CHECK("pidfd_open_thread", write(thread_go[1], "x", 1) == 1);
	pthread_join(th, NULL);
	close(thread_up[0]);
	close(thread_up[1]);
	close(thread_go[0]);
	close(thread_go[1]);
	UTEST_CHECK("pidfd_open_thread", bad < 0 && bad_errno == EINVAL);
	UTEST_CHECK("pidfd_open_thread", good >= 0 && leader >= 0);
	close(good);
	close(leader);
	utest_ok("pidfd_open_thread");
}

static void test_pidfd_wait(void)
{
	int release;
	pid_t pid = waiting_child(&release, NULL);
	UTEST_CHECK("pidfd_poll_exit", pid > 0);
	int fd = pidfd_open(pid, 0);
	int nb = pidfd_open(pid, O_NONBLOCK);
	UTEST_CHECK("pidfd_poll_exit", fd >= 0 && nb >= 0);
	struct pollfd p = { .fd = fd, .events = POLLIN };
	UTEST_CHECK("pidfd_poll_exit", poll(&p, 1, 0) == 0);
	/* A non-blocking descriptor does not wait for a live child. */
	siginfo_t info;
	memset(&info, 0, sizeof(info));
	errno = 0;
	UTEST_CHECK("pidfd_poll_exit", waitid(P_PIDFD, nb, &info, WEXITED) < 0 && errno == EAGAIN);
	close(release);
	p.revents = 0;
	UTEST_CHECK("pidfd_poll_exit", poll(&p, 1, -1) == 1 && (p.revents & POLLIN));
	utest_ok("pidfd_poll_exit");

	memset(&info, 0, sizeof(info));
	UTEST_CHECK("pidfd_waitid", waitid(P_PIDFD, fd, &info, WEXITED) == 0);
	UTEST_CHECK("pidfd_waitid", info.si_pid == pid && info.si_code == CLD_EXITED &&
					    info.si_status == 7);
	errno = 0;
	UTEST_CHECK("pidfd_waitid", waitid(P_PIDFD, fd, &info, WEXITED) < 0 && errno == ECHILD);
	/* Once reaped, the descriptor stays readable and hung up. */
	p.revents = 0;
	UTEST_CHECK("pidfd_waitid", poll(&p, 1, 0) == 1 && (p.revents & POLLHUP));
	close(fd);
	close(nb);
	utest_ok("pidfd_waitid");
}

/* clone hands a pid descriptor back through the parent's word. */
static void test_clone_pidfd(void)
{
	int pidfd = -1;
	long pid = syscall(NR_CLONE, (unsigned long)(NEW_PIDFD_FLAG | SIGCHLD), 0UL, &pidfd, 0UL,
			   0UL);
	if (pid == 0)
		_exit(9);
	UTEST_CHECK("clone_pidfd", pid > 0);
	UTEST_CHECK("clone_pidfd", pidfd >= 0 && fcntl(pidfd, F_GETFD) == FD_CLOEXEC);
	siginfo_t info;
	memset(&info, 0, sizeof(info));
	UTEST_CHECK("clone_pidfd", waitid(P_PIDFD, pidfd, &info, WEXITED) == 0);
	UTEST_CHECK("clone_pidfd", info.si_pid == pid && info.si_status == 9);
	close(pidfd);
	utest_ok("clone_pidfd");
}

static int getfd_target_fd;

static void open_target_file(void)
{
	getfd_target_fd = open("/init", O_RDONLY);
	if (getfd_target_fd < 0 || dup2(getfd_target_fd, 40) != 40)
		_exit(82);
}

static int getfd_as_user(void)
{
	/* The pid descriptor was inherited: descriptor 50 names root's child. */
	if (syscall(NR_PIDFD_GETFD, 50, 40, 0) >= 0 || errno != EPERM)
		return 1;
	return 0;
}

static void test_pidfd_getfd(void)
{
	int release;
	pid_t pid = waiting_child(&release, open_target_file);
	UTEST_CHECK("pidfd_getfd", pid > 0);
	int pidfd = pidfd_open(pid, 0);
	UTEST_CHECK("pidfd_getfd", pidfd >= 0);
	int fd = (int)syscall(NR_PIDFD_GETFD, pidfd, 40, 0);
	UTEST_CHECK("pidfd_getfd", fd >= 0 && fcntl(fd, F_GETFD) == FD_CLOEXEC);
	/* The very same open file. */
	UTEST_CHECK("pidfd_getfd", kcmp(getpid(), pid, KCMP_FILE, (unsigned long)fd, 40) == 0);
	UTEST_CHECK("pidfd_getfd", kcmp(getpid(), pid, KCMP_FILE, 0, 40) != 0);
	char head[4];
	UTEST_CHECK("pidfd_getfd", read(fd, head, 2) == 2 && !memcmp(head, "#!", 2));
	close(fd);
	static const struct {
		const char *what;
		int target_fd;
		unsigned int flags;
		int err;
	} rows[] = {
		{ "flags", 40, 1, EINVAL },
		{ "no_file", 300, 0, EBADF },
	};
	for (unsigned int i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		errno = 0;
		if (syscall(NR_PIDFD_GETFD, pidfd, rows[i].target_fd, rows[i].flags) >= 0 ||
		    errno != rows[i].err) {
			utest_fail("pidfd_getfd", "%s: errno %d, expected %d", rows[i].what, errno,
				   rows[i].err);
			reap(pid, release);
			return;
		}
	}
	errno = 0;
	UTEST_CHECK("pidfd_getfd", syscall(NR_PIDFD_GETFD, 0, 40, 0) < 0 && errno == EBADF);
	UTEST_CHECK("pidfd_getfd", dup2(pidfd, 50) == 50);
	int r = utest_as_user(getfd_as_user);
	close(50);
	UTEST_CHECK("pidfd_getfd", r == 0);
	close(pidfd);
	UTEST_CHECK("pidfd_getfd", reap(pid, release) == 7);
	utest_ok("pidfd_getfd");
}

static void test_kcmp(void)
{
	int release;
	pid_t pid = waiting_child(&release, NULL);
	UTEST_CHECK("kcmp", pid > 0);
	pid_t me = getpid();
	UTEST_CHECK("kcmp", kcmp(me, me, KCMP_VM, 0, 0) == 0);
	UTEST_CHECK("kcmp", kcmp(me, me, KCMP_FILES, 0, 0) == 0);
	long a = kcmp(me, pid, KCMP_VM, 0, 0), b = kcmp(pid, me, KCMP_VM, 0, 0);
	/* Different objects compare unequal, and consistently both ways round. */
	UTEST_CHECK("kcmp", (a == 1 && b == 2) || (a == 2 && b == 1));
	UTEST_CHECK("kcmp", kcmp(me, pid, KCMP_VM, 0, 0) == a);
	UTEST_CHECK("kcmp", kcmp(me, pid, KCMP_FILES, 0, 0) != 0);
	/* Inherited descriptors share their open file. */
	UTEST_CHECK("kcmp", kcmp(me, pid, KCMP_FILE, 1, 1) == 0);
	errno = 0;
	UTEST_CHECK("kcmp", kcmp(me, pid, 8, 0, 0) < 0 && errno == EINVAL);
	errno = 0;
	UTEST_CHECK("kcmp", kcmp(me, pid, KCMP_FILE, 0, 900) < 0 && errno == EBADF);
	/* The file an epoll instance watches, named by (instance, descriptor, offset). */
	int ep = epoll_create1(0), pfd[2];
	UTEST_CHECK("kcmp", ep >= 0 && pipe(pfd) == 0);
	struct epoll_event ev = { .events = EPOLLIN };
	UTEST_CHECK("kcmp", epoll_ctl(ep, EPOLL_CTL_ADD, pfd[0], &ev) == 0);
	uint32_t slot[3] = { (uint32_t)ep, (uint32_t)pfd[0], 0 };
	UTEST_CHECK("kcmp", kcmp(me, me, KCMP_EPOLL_TFD, (unsigned long)pfd[0],
				 (unsigned long)slot) == 0);
	UTEST_CHECK("kcmp", kcmp(me, me, KCMP_EPOLL_TFD, (unsigned long)pfd[1],
				 (unsigned long)slot) > 0);
	slot[2] = 1;
	errno = 0;
	UTEST_CHECK("kcmp", kcmp(me, me, KCMP_EPOLL_TFD, (unsigned long)pfd[0],
				 (unsigned long)slot) < 0 && errno == ENOENT);
	slot[0] = (uint32_t)pfd[1];
	slot[2] = 0;
	errno = 0;
	UTEST_CHECK("kcmp", kcmp(me, me, KCMP_EPOLL_TFD, (unsigned long)pfd[0],
				 (unsigned long)slot) < 0 && errno == EINVAL);
	close(ep);
	close(pfd[0]);
	close(pfd[1]);
	UTEST_CHECK("kcmp", reap(pid, release) == 7);
	errno = 0;
	UTEST_CHECK("kcmp", kcmp(me, pid, KCMP_VM, 0, 0) < 0 && errno == ESRCH);
	utest_ok("kcmp");
}

/* ---- The page-frame files ---- */

static void test_kpage_rules(void)
{
	static const char *const files[] = { "/proc/kpagecount", "/proc/kpageflags",
					     "/proc/kpagecgroup" };
	static const struct {
		off_t pos;
		size_t size;
		ssize_t result; /* bytes, or -errno */
	} rows[] = {
		{ 0, 8, 8 },     { 4, 8, -EINVAL }, { 0, 12, -EINVAL }, { 8, 16, 16 },
		{ 0, 0, 0 },     { (off_t)1 << 50, 8, 0 },
	};
	for (unsigned int f = 0; f < 3; f++) {
		struct stat st;
		int fd = open(files[f], O_RDONLY);
		if (fd < 0 || fstat(fd, &st) || (st.st_mode & 07777) != 0400) {
			utest_fail("kpage_rules", "%s: open or mode", files[f]);
			return;
		}
		for (unsigned int i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
			uint64_t words[4];
			errno = 0;
			ssize_t n = pread(fd, words, rows[i].size, rows[i].pos);
			ssize_t got = n < 0 ? -errno : n;
			if (got != rows[i].result) {
				utest_fail("kpage_rules", "%s row %u: %zd, expected %zd", files[f], i, got,
					   rows[i].result);
				close(fd);
				return;
			}
		}
		/* Only the set and add origins move the position. */
		errno = 0;
		if (lseek(fd, 0, SEEK_END) >= 0 || errno != EINVAL || lseek(fd, 16, SEEK_SET) != 16 ||
		    lseek(fd, 8, SEEK_CUR) != 24) {
			utest_fail("kpage_rules", "%s: lseek", files[f]);
			close(fd);
			return;
		}
		close(fd);
	}
	utest_ok("kpage_rules");
}

static int kpage_as_user(void)
{
	return open("/proc/kpageflags", O_RDONLY) >= 0 || errno != EACCES;
}

/* A whole pass over the flags: the file ends at a multiple of 32768 frames that covers the
 * memory; exactly one frame is the zero page; no frame is both a head and a tail; some
 * frames are free and some mapped. (Frames change while they are read: a tail may be read
 * after its head was read as a lone page, so the order of heads and tails is not checked.) */
static void test_kpageflags_pass(void)
{
	static uint64_t words[8192];
	int fd = open("/proc/kpageflags", O_RDONLY);
	UTEST_CHECK("kpageflags_pass", fd >= 0);
	unsigned long frames = 0, zero = 0, free_frames = 0, mapped = 0, both = 0;
	ssize_t n;
	while ((n = read(fd, words, sizeof(words))) > 0) {
		for (ssize_t i = 0; i < n / 8; i++) {
			uint64_t w = words[i];
			zero += !!(w & (1ULL << 24));
			free_frames += !!(w & (1ULL << 10));
			mapped += !!(w & (1ULL << 11));
			both += (w & (1ULL << 15)) && (w & (1ULL << 16));
			/* Bits no frame ever has. */
			if (w & ((1ULL << 1) | (1ULL << 19) | (1ULL << 25) | (0x1fULL << 27) |
				 (3ULL << 39))) {
				utest_fail("kpageflags_pass", "frame %lu: word %#llx", frames,
					   (unsigned long long)w);
				close(fd);
				return;
			}
			frames++;
		}
	}
	close(fd);
	struct sysinfo si;
	UTEST_CHECK("kpageflags_pass", n == 0 && sysinfo(&si) == 0);
	UTEST_CHECK("kpageflags_pass", frames % 32768 == 0);
	UTEST_CHECK("kpageflags_pass", frames * 4096 >= (unsigned long)si.totalram * si.mem_unit);
	UTEST_CHECK("kpageflags_pass", zero == 1 && both == 0);
	UTEST_CHECK("kpageflags_pass", free_frames > 0 && mapped > 0);
	/* The count file has as many words. */
	fd = open("/proc/kpagecount", O_RDONLY);
	UTEST_CHECK("kpageflags_pass", fd >= 0);
	unsigned long counted = 0, in_use = 0;
	while ((n = read(fd, words, sizeof(words))) > 0) {
		for (ssize_t i = 0; i < n / 8; i++)
			in_use += words[i] > 0;
		counted += (unsigned long)n / 8;
	}
	close(fd);
	UTEST_CHECK("kpageflags_pass", counted == frames && in_use > 0);
	UTEST_CHECK("kpageflags_pass", utest_as_user(kpage_as_user) == 0);
	utest_ok("kpageflags_pass");
}

/* The word of one frame in a page-frame file; ~0 when it cannot be read. */
static uint64_t kpage_word(const char *file, uint64_t pfn)
{
	uint64_t w = ~0ULL;
	int fd = open(file, O_RDONLY);
	if (fd < 0 || pread(fd, &w, 8, (off_t)(pfn * 8)) != 8)
		w = ~0ULL;
	if (fd >= 0)
		close(fd);
	return w;
}

/* The frame behind a page of ours, through pagemap; 0 when it is not present. */
static uint64_t frame_of(const void *addr)
{
	uint64_t e = 0;
	int fd = open("/proc/self/pagemap", O_RDONLY);
	if (fd < 0 || pread(fd, &e, 8, (off_t)((uintptr_t)addr / 4096 * 8)) != 8)
		e = 0;
	if (fd >= 0)
		close(fd);
	return (e >> 63) ? (e & ((1ULL << 55) - 1)) : 0;
}

/* The words of frames we know: an anonymous page of ours (mapped, anonymous, one mapping,
 * then two while a forked child shares it), a locked one, and the zero page behind a page
 * only read. */
static void test_kpage_own_pages(void)
{
	char *p = mmap(NULL, 3 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	UTEST_CHECK("kpage_own_pages", p != MAP_FAILED);
	p[0] = 1;
	uint64_t pfn = frame_of(p);
	UTEST_CHECK("kpage_own_pages", pfn != 0);
	uint64_t flags = kpage_word("/proc/kpageflags", pfn);
	uint64_t want = (1ULL << 11) | (1ULL << 12) | (1ULL << 21);
	UTEST_CHECK("kpage_own_pages", (flags & want) == want);
	UTEST_CHECK("kpage_own_pages", !(flags & ((1ULL << 10) | (1ULL << 20) | (1ULL << 24) |
						  (1ULL << 16))));
	UTEST_CHECK("kpage_own_pages", kpage_word("/proc/kpagecount", pfn) == 1);
	UTEST_CHECK("kpage_own_pages", kpage_word("/proc/kpagecgroup", pfn) == 0);

	int release;
	pid_t child = waiting_child(&release, NULL);
	UTEST_CHECK("kpage_own_pages", child > 0);
	uint64_t shared = kpage_word("/proc/kpagecount", pfn);
	UTEST_CHECK("kpage_own_pages", reap(child, release) == 7);
	UTEST_CHECK("kpage_own_pages", shared == 2);

	p[4096] = 1;
	UTEST_CHECK("kpage_own_pages", mlock(p + 4096, 4096) == 0);
	uint64_t locked = kpage_word("/proc/kpageflags", frame_of(p + 4096));
	UTEST_CHECK("kpage_own_pages", (locked & (1ULL << 33)) && (locked & (1ULL << 18)));
	UTEST_CHECK("kpage_own_pages", !(kpage_word("/proc/kpageflags", pfn) & (1ULL << 33)));

	volatile char z = p[2 * 4096];
	(void)z;
	uint64_t zpfn = frame_of(p + 2 * 4096);
	UTEST_CHECK("kpage_own_pages", zpfn != 0 && zpfn != pfn);
	UTEST_CHECK("kpage_own_pages", kpage_word("/proc/kpageflags", zpfn) & (1ULL << 24));
	munmap(p, 3 * 4096);
	utest_ok("kpage_own_pages");
}

int main(void)
{
	utest_start("nsx");
	if (access("/proc/self", F_OK))
		mount("proc", "/proc", "proc", 0, NULL);
	test_links();
	test_initial_numbers();
	test_listing();
	test_access();
	test_pid_for_children();
	test_setns();
	test_userns();
	test_setns_user();
	test_pidfd_open();
	test_pidfd_wait();
	test_clone_pidfd();
	test_pidfd_getfd();
	test_kcmp();
	test_kpage_rules();
	test_kpageflags_pass();
	test_kpage_own_pages();
	return utest_end();
}
