/* The identity calls through the C library, each row in a child of root: the uid calls'
 * transitions with their effect on the capability sets, the filesystem uid, supplementary
 * groups, capget's version handshake and capset's refusals, and the secure-bit and ambient
 * options of prctl. */
#define _GNU_SOURCE
#include <grp.h>
#include <stdint.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include "../utest.h"

struct cap_header {
	uint32_t version;
	int pid;
};
struct cap_data {
	uint32_t effective, permitted, inheritable;
};

static int sets(uint64_t *eff, uint64_t *perm)
{
	struct cap_header h = { 0x20080522, 0 };
	struct cap_data d[2];
	if (syscall(SYS_capget, &h, d))
		return -1;
	*eff = d[0].effective | (uint64_t)d[1].effective << 32;
	*perm = d[0].permitted | (uint64_t)d[1].permitted << 32;
	return 0;
}

/* Each row runs in its own child and returns 0 or the line that failed. */
#define CHECK(cond)                      \
	do {                             \
		if (!(cond))             \
			return __LINE__; \
	} while (0)

static const uint64_t FULL = 0x1ffffffffffULL;

static int ids(uid_t r, uid_t e, uid_t s, uid_t fs)
{
	uid_t a, b, c;
	return getresuid(&a, &b, &c) == 0 && a == r && b == e && c == s &&
	       (uid_t)setfsuid((uid_t)-1) == fs;
}

static int root_setuid_drops_caps(void)
{
	uint64_t eff, perm;
	CHECK(setuid(1000) == 0);
	CHECK(ids(1000, 1000, 1000, 1000));
	CHECK(sets(&eff, &perm) == 0 && eff == 0 && perm == 0);
	/* No way back. */
	CHECK(setuid(0) == -1 && errno == EPERM);
	return 0;
}

static int no_setuid_fixup_keeps_caps(void)
{
	uint64_t eff, perm;
	CHECK(prctl(PR_SET_SECUREBITS, 0x04, 0, 0, 0) == 0);
	CHECK(setuid(1000) == 0);
	CHECK(sets(&eff, &perm) == 0 && eff == FULL && perm == FULL);
	return 0;
}

static int setuid_to_saved(void)
{
	CHECK(setresuid(1000, 1000, 0) == 0);
	/* Unprivileged now: setuid may go to the saved id, moving the effective and fs ids. */
	CHECK(setuid(0) == 0);
	CHECK(ids(1000, 0, 0, 0));
	CHECK(setresuid(1000, 1000, 1000) == 0);
	CHECK(setresuid(2000, -1, -1) == -1 && errno == EPERM);
	CHECK(setresuid(-1, -1, -1) == 0);
	CHECK(ids(1000, 1000, 1000, 1000));
	return 0;
}

static int fsuid_follows(void)
{
	CHECK((uid_t)setfsuid(1000) == 0);
	CHECK((uid_t)setfsuid((uid_t)-1) == 1000);
	/* setreuid(-1, -1) commits afresh, the fs id back at the effective one. */
	CHECK(setreuid(-1, -1) == 0);
	CHECK(ids(0, 0, 0, 0));
	return 0;
}

static int groups(void)
{
	static gid_t many[65537];
	gid_t three[3] = { 10, 20, 30 }, got[4];
	CHECK(setgroups(3, three) == 0);
	CHECK(getgroups(0, NULL) == 3);
	CHECK(getgroups(2, got) == -1 && errno == EINVAL);
	CHECK(getgroups(4, got) == 3 && got[0] == 10 && got[2] == 30);
	CHECK(setgroups(65537, many) == -1 && errno == EINVAL);
	CHECK(setgroups(0, NULL) == 0 && getgroups(0, NULL) == 0);
	CHECK(setuid(1000) == 0);
	CHECK(setgroups(0, NULL) == -1 && errno == EPERM);
	return 0;
}

static int capget_versions(void)
{
	struct cap_header h = { 0, 0 };
	struct cap_data d[2];
	CHECK(syscall(SYS_capget, &h, NULL) == 0 && h.version == 0x20080522);
	h.version = 0;
	CHECK(syscall(SYS_capget, &h, d) == -1 && errno == EINVAL && h.version == 0x20080522);
	/* The first version fills one record and warns once. */
	for (int i = 0; i < 2; i++) {
		memset(d, 0xaa, sizeof(d));
		h.version = 0x19980330;
		CHECK(syscall(SYS_capget, &h, d) == 0 && d[0].permitted == 0xffffffff &&
		      d[1].permitted == 0xaaaaaaaa);
	}
	CHECK(utest_log_count("capability: warning: `id_calls' uses 32-bit capabilities (legacy support in use)") == 1);
	h.version = 0x20080522;
	h.pid = getppid();
	CHECK(syscall(SYS_capget, &h, d) == 0 && d[0].permitted == 0xffffffff);
	/* Another task's sets cannot be set, even by root. */
	CHECK(syscall(SYS_capset, &h, d) == -1 && errno == EPERM);
	h.pid = 0;
	CHECK(syscall(SYS_capget, &h, d) == 0);
	d[0].effective = d[0].permitted = 0x7f;
	d[1].effective = d[1].permitted = 0;
	CHECK(syscall(SYS_capset, &h, d) == 0);
	/* A permitted set grown beyond the old one. */
	d[0].permitted = 0xff;
	CHECK(syscall(SYS_capset, &h, d) == -1 && errno == EPERM);
	return 0;
}

static int prctl_options(void)
{
	CHECK(prctl(PR_SET_SECUREBITS, 0x100, 0, 0, 0) == -1 && errno == EPERM);
	CHECK(prctl(PR_SET_SECUREBITS, 0x03, 0, 0, 0) == 0);
	CHECK(prctl(PR_GET_SECUREBITS, 0, 0, 0, 0) == 0x03);
	/* A set lock stays. */
	CHECK(prctl(PR_SET_SECUREBITS, 0x01, 0, 0, 0) == -1 && errno == EPERM);
	CHECK(prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, 41, 0, 0) == -1 && errno == EINVAL);
	/* Capability 7 is permitted but not inheritable. */
	CHECK(prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, 7, 0, 0) == -1 && errno == EPERM);
	CHECK(prctl(PR_CAPBSET_READ, 40, 0, 0, 0) == 1);
	CHECK(prctl(PR_CAPBSET_READ, 41, 0, 0, 0) == -1 && errno == EINVAL);
	CHECK(prctl(PR_CAPBSET_DROP, 40, 0, 0, 0) == 0 && prctl(PR_CAPBSET_READ, 40, 0, 0, 0) == 0);
	return 0;
}

static const struct {
	const char *name;
	int (*run)(void);
} rows[] = {
	{ "root_setuid_drops_caps", root_setuid_drops_caps },
	{ "no_setuid_fixup_keeps_caps", no_setuid_fixup_keeps_caps },
	{ "setuid_to_saved", setuid_to_saved },
	{ "fsuid_follows", fsuid_follows },
	{ "groups", groups },
	{ "capget_versions", capget_versions },
	{ "prctl_options", prctl_options },
};

int main(void)
{
	utest_start("id_calls");
	for (unsigned int i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		pid_t pid = fork();
		if (pid == 0) {
			int line = rows[i].run();
			if (line)
				utest_fail(rows[i].name, "%s:%d (errno %d)", __FILE__, line, errno);
			_exit(line ? 1 : 0);
		}
		int status = 0;
		waitpid(pid, &status, 0);
		if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
			utest_ok(rows[i].name);
		else if (WIFEXITED(status) && WEXITSTATUS(status) == 1)
			utest_failures++; /* the child said why */
		else
			utest_fail(rows[i].name, "status %#x", status);
	}
	return utest_end();
}
