/* File capabilities end to end: "security.capability" values written with setxattr on a
 * tmpfs file are checked and stored, read back in the caller's form, dropped by a write,
 * and give a program run by uid 1000 exactly the sets the exec rule names (read back with
 * capget); a set-user-id-root program with file capabilities gets only those and the kernel
 * log warns once. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <grp.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include "../utest.h"

#define PROG "/tmp/fcap_prog"
#define PLAIN "/tmp/fcap_plain"
#define CAPS_NAME "security.capability"
#define USER 1000

struct cap_header {
	uint32_t version;
	int pid;
};
struct cap_data {
	uint32_t effective, permitted, inheritable;
};

/* A raw attribute value: magic_etc, then permitted/inheritable word pairs, then rootid. */
struct caps_value {
	uint32_t w[6];
	size_t size;
};

static const uint64_t FILE_PERMITTED = (1ULL << 7) | (1ULL << 13) | (1ULL << 33);

static struct caps_value rev2(int effective, uint64_t permitted, uint64_t inheritable)
{
	struct caps_value v = { { 0x02000000u | (effective ? 1u : 0u), (uint32_t)permitted,
				  (uint32_t)inheritable, (uint32_t)(permitted >> 32),
				  (uint32_t)(inheritable >> 32), 0 },
				20 };
	return v;
}

static struct caps_value rev3(int effective, uint64_t permitted, uint32_t rootid)
{
	struct caps_value v = rev2(effective, permitted, 0);
	v.w[0] = 0x03000000u | (effective ? 1u : 0u);
	v.w[5] = rootid;
	v.size = 24;
	return v;
}

/* The report mode of the copied program: its ids and capability sets on stdout. */
static int report(void)
{
	struct cap_header h = { 0x20080522, 0 };
	struct cap_data d[2];
	if (syscall(SYS_capget, &h, d) != 0)
		return 2;
	printf("%u %u %llx %llx %llx\n", getuid(), geteuid(),
	       (unsigned long long)d[0].effective | (unsigned long long)d[1].effective << 32,
	       (unsigned long long)d[0].permitted | (unsigned long long)d[1].permitted << 32,
	       (unsigned long long)d[0].inheritable | (unsigned long long)d[1].inheritable << 32);
	return 0;
}

static int copy_file(const char *from, const char *to)
{
	char buf[65536];
	int in = open(from, O_RDONLY), out = open(to, O_WRONLY | O_CREAT | O_TRUNC, 0755);
	ssize_t n = 0;
	if (in >= 0 && out >= 0)
		while ((n = read(in, buf, sizeof(buf))) > 0)
			if (write(out, buf, (size_t)n) != n) {
				n = -1;
				break;
			}
	if (in >= 0)
		close(in);
	if (out >= 0)
		close(out);
	return in < 0 || out < 0 || n < 0 ? -1 : 0;
}

static void become_user(void)
{
	if (setgroups(0, NULL) || setresgid(USER, USER, USER) || setresuid(USER, USER, USER))
		_exit(120);
}

/* setxattr as root (uid 0) or as the plain user in a child: 0 or the errno. */
static int set_caps(uid_t as, const char *path, const struct caps_value *v)
{
	if (as == 0)
		return setxattr(path, CAPS_NAME, v->w, v->size, 0) ? errno : 0;
	pid_t pid = fork();
	if (pid == 0) {
		become_user();
		_exit(setxattr(path, CAPS_NAME, v->w, v->size, 0) ? errno : 0);
	}
	int status;
	if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

struct report {
	unsigned int uid, euid;
	unsigned long long eff, perm, inh;
};

/* Runs the copied program as the plain user; 0 with its report, -1 when it did not run. */
static int run_as_user(struct report *r)
{
	int fds[2];
	if (pipe(fds))
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		close(fds[0]);
		dup2(fds[1], 1);
		become_user();
		execl(PROG, PROG, "report", (char *)NULL);
		_exit(127);
	}
	close(fds[1]);
	char buf[256] = "";
	ssize_t n = read(fds[0], buf, sizeof(buf) - 1);
	close(fds[0]);
	int status;
	if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status))
		return -1;
	if (n <= 0 || sscanf(buf, "%u %u %llx %llx %llx", &r->uid, &r->euid, &r->eff, &r->perm,
			     &r->inh) != 5)
		return -1;
	return 0;
}

/* What a write of each value gives: malformed headers -EINVAL, a plain user -EPERM even on
 * its own file. */
static void write_rules(void)
{
	struct caps_value rev1 = { { 0x01000000u, 0x81, 0, 0, 0, 0 }, 12 };
	struct caps_value rev3_short = rev2(1, 1, 0);
	rev3_short.w[0] = 0x03000000u;
	struct caps_value odd_flag = rev2(0, 1, 0);
	odd_flag.w[0] |= 0x2;
	struct caps_value rev2_long = rev2(1, 1, 0);
	rev2_long.size = 24;
	struct caps_value good = rev2(1, FILE_PERMITTED, 0);
	static const char *const what[] = { "revision 1", "revision 3 in 20 bytes", "unknown flag",
					    "revision 2 in 24 bytes", "revision 2 as root",
					    "revision 2 as the owner" };
	const struct caps_value *values[] = { &rev1, &rev3_short, &odd_flag, &rev2_long, &good, &good };
	const uid_t as[] = { 0, 0, 0, 0, 0, USER };
	const int expected[] = { EINVAL, EINVAL, EINVAL, EINVAL, 0, EPERM };

	UTEST_CHECK("write_rules", copy_file("/t/file_caps", PLAIN) == 0);
	UTEST_CHECK("write_rules", chown(PLAIN, USER, USER) == 0);
	for (unsigned int i = 0; i < sizeof(expected) / sizeof(expected[0]); i++) {
		removexattr(PLAIN, CAPS_NAME);
		int got = set_caps(as[i], PLAIN, values[i]);
		if (got != expected[i]) {
			utest_fail("write_rules", "%s: %d, expected %d", what[i], got, expected[i]);
			return;
		}
		/* A refused value leaves nothing behind. */
		if (expected[i] && getxattr(PLAIN, CAPS_NAME, NULL, 0) != -1) {
			utest_fail("write_rules", "%s: a value was stored", what[i]);
			return;
		}
	}
	utest_ok("write_rules");
}

/* Reads give the caller's form: a revision-3 value whose root is the caller's own root reads
 * as revision 2, one owned by another root keeps its 24 bytes. */
static void read_back(void)
{
	static const struct {
		const char *what;
		int rootid; /* -1: revision 2 */
		size_t size;
		uint32_t magic, rootid_read;
	} rows[] = {
		{ "revision 2", -1, 20, 0x02000001, 0 },
		{ "revision 3 of root", 0, 20, 0x02000001, 0 },
		{ "revision 3 of another root", 1000, 24, 0x03000001, 1000 },
	};
	for (unsigned int i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		struct caps_value v = rows[i].rootid < 0 ? rev2(1, FILE_PERMITTED, 0)
							 : rev3(1, FILE_PERMITTED, (uint32_t)rows[i].rootid);
		UTEST_CHECK("read_back", setxattr(PLAIN, CAPS_NAME, v.w, v.size, 0) == 0);
		uint32_t got[8] = { 0 };
		ssize_t n = getxattr(PLAIN, CAPS_NAME, got, sizeof(got));
		ssize_t len = getxattr(PLAIN, CAPS_NAME, NULL, 0);
		if (n != (ssize_t)rows[i].size || len != n || got[0] != rows[i].magic ||
		    got[1] != v.w[1] || got[3] != v.w[3] ||
		    (n == 24 && got[5] != rows[i].rootid_read)) {
			utest_fail("read_back", "%s: %zd bytes (length %zd), magic %#x rootid %u", rows[i].what,
				   n, len, got[0], got[5]);
			return;
		}
	}
	utest_ok("read_back");
}

/* A write to the file, or a new owner, drops its capabilities. */
static void write_drops_caps(void)
{
	struct caps_value v = rev2(1, FILE_PERMITTED, 0);
	UTEST_CHECK("write_drops_caps", setxattr(PLAIN, CAPS_NAME, v.w, v.size, 0) == 0);
	int fd = open(PLAIN, O_WRONLY | O_APPEND);
	UTEST_CHECK("write_drops_caps", fd >= 0);
	UTEST_CHECK("write_drops_caps", write(fd, "x", 1) == 1);
	close(fd);
	errno = 0;
	UTEST_CHECK("write_drops_caps", getxattr(PLAIN, CAPS_NAME, NULL, 0) == -1 && errno == ENODATA);
	/* So does a change of owner. */
	UTEST_CHECK("write_drops_caps", setxattr(PLAIN, CAPS_NAME, v.w, v.size, 0) == 0);
	UTEST_CHECK("write_drops_caps", chown(PLAIN, 0, 0) == 0);
	errno = 0;
	UTEST_CHECK("write_drops_caps", getxattr(PLAIN, CAPS_NAME, NULL, 0) == -1 && errno == ENODATA);
	utest_ok("write_drops_caps");
}

/* The sets the plain user's exec of the copy holds, by the file's value. */
static void exec_sets(void)
{
	static const struct {
		const char *what;
		int kind; /* 0 none, 1 revision 2, 2 revision 3 of another root */
		int effective;
		unsigned long long eff, perm;
	} rows[] = {
		{ "no value", 0, 0, 0, 0 },
		{ "revision 2, effective", 1, 1, FILE_PERMITTED, FILE_PERMITTED },
		{ "revision 2, not effective", 1, 0, 0, FILE_PERMITTED },
		{ "another root's value", 2, 1, 0, 0 },
	};
	UTEST_CHECK("exec_sets", copy_file("/t/file_caps", PROG) == 0);
	for (unsigned int i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		removexattr(PROG, CAPS_NAME);
		struct caps_value v = rows[i].kind == 1 ? rev2(rows[i].effective, FILE_PERMITTED, 0)
							: rev3(rows[i].effective, FILE_PERMITTED, 1000);
		if (rows[i].kind)
			UTEST_CHECK("exec_sets", setxattr(PROG, CAPS_NAME, v.w, v.size, 0) == 0);
		struct report r;
		if (run_as_user(&r) != 0) {
			utest_fail("exec_sets", "%s: the program did not report", rows[i].what);
			return;
		}
		if (r.uid != USER || r.euid != USER || r.eff != rows[i].eff || r.perm != rows[i].perm ||
		    r.inh != 0) {
			utest_fail("exec_sets", "%s: uid %u euid %u effective %llx permitted %llx inheritable %llx",
				   rows[i].what, r.uid, r.euid, r.eff, r.perm, r.inh);
			return;
		}
	}
	utest_ok("exec_sets");
}

/* A set-user-id-root program with file capabilities: root's ids, only the file's sets, and
 * one warning however often it runs. */
static void setuid_root_with_caps(void)
{
	static const char warning[] = "warning: `" PROG "' has both setuid-root and effective "
				      "capabilities. Therefore not raising all capabilities.";
	UTEST_CHECK("setuid_root_with_caps", utest_log_count(warning) == 0);
	UTEST_CHECK("setuid_root_with_caps", chown(PROG, 0, 0) == 0);
	UTEST_CHECK("setuid_root_with_caps", chmod(PROG, 04755) == 0);
	struct caps_value v = rev2(1, FILE_PERMITTED, 0);
	UTEST_CHECK("setuid_root_with_caps", setxattr(PROG, CAPS_NAME, v.w, v.size, 0) == 0);
	for (int round = 0; round < 2; round++) {
		struct report r;
		UTEST_CHECK("setuid_root_with_caps", run_as_user(&r) == 0);
		if (r.uid != USER || r.euid != 0 || r.perm != FILE_PERMITTED || r.eff != FILE_PERMITTED) {
			utest_fail("setuid_root_with_caps", "uid %u euid %u effective %llx permitted %llx",
				   r.uid, r.euid, r.eff, r.perm);
			return;
		}
	}
	int count = utest_log_count(warning);
	if (count != 1) {
		utest_fail("setuid_root_with_caps", "the warning was logged %d times", count);
		return;
	}
	utest_ok("setuid_root_with_caps");
}

int main(int argc, char **argv)
{
	if (argc > 1 && !strcmp(argv[1], "report"))
		return report();
	utest_start("file_caps");
	write_rules();
	read_back();
	write_drops_caps();
	exec_sets();
	setuid_root_with_caps();
	unlink(PROG);
	unlink(PLAIN);
	return utest_end();
}
