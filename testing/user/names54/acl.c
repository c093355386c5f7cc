/* POSIX ACLs through their extended-attribute values on tmpfs: a value set is read back byte
 * for byte, the mode follows the ACL, the checks of the value, access decided by named user
 * and group entries under the mask, inheritance of a default ACL, and chmod's rewrite. */
#define _GNU_SOURCE
#include <grp.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <fcntl.h>
#include "../utest.h"

#define ACCESS "system.posix_acl_access"
#define DEFAULT "system.posix_acl_default"
#define F "/tmp/acl.file"
#define D "/tmp/acl.dir"

enum { USER_OBJ = 1, USER = 2, GROUP_OBJ = 4, GROUP = 8, MASK = 0x10, OTHER = 0x20 };
#define NOID 0xffffffffu

struct ace {
	uint16_t tag, perm;
	uint32_t id;
};

/* The value of an ACL: version 2, then the entries, little-endian. */
static size_t encode(unsigned char *out, const struct ace *e, int n)
{
	uint32_t version = 2;
	memcpy(out, &version, 4);
	for (int i = 0; i < n; i++) {
		memcpy(out + 4 + 8 * i, &e[i].tag, 2);
		memcpy(out + 6 + 8 * i, &e[i].perm, 2);
		memcpy(out + 8 + 8 * i, &e[i].id, 4);
	}
	return 4 + 8 * (size_t)n;
}

static mode_t mode_of(const char *path)
{
	struct stat st;
	return stat(path, &st) ? (mode_t)-1 : st.st_mode & 07777;
}

static unsigned char val[256], back[256];

static void round_trip(void)
{
	close(open(F, O_CREAT | O_WRONLY | O_TRUNC, 0644));
	static const struct ace acl[] = {
		{ USER_OBJ, 6, NOID }, { USER, 4, 1000 },   { USER, 7, 1001 }, { GROUP_OBJ, 4, NOID },
		{ GROUP, 2, 1002 },    { MASK, 6, NOID },   { OTHER, 0, NOID },
	};
	size_t len = encode(val, acl, 7);
	UTEST_CHECK("round_trip", setxattr(F, ACCESS, val, len, 0) == 0);
	UTEST_CHECK("round_trip", getxattr(F, ACCESS, NULL, 0) == (ssize_t)len);
	UTEST_CHECK("round_trip", getxattr(F, ACCESS, back, sizeof(back)) == (ssize_t)len);
	UTEST_CHECK("round_trip", !memcmp(back, val, len));
	errno = 0;
	UTEST_CHECK("round_trip", getxattr(F, ACCESS, back, len - 1) == -1 && errno == ERANGE);
	/* The group bits of the mode show the mask. */
	UTEST_CHECK("round_trip", mode_of(F) == 0660);
	char list[256];
	ssize_t n = listxattr(F, list, sizeof(list));
	UTEST_CHECK("round_trip", n == sizeof(ACCESS) && !strcmp(list, ACCESS));
	/* chmod rewrites the owner, mask and other entries, not the named ones. */
	UTEST_CHECK("round_trip", chmod(F, 0751) == 0);
	static const struct ace after[] = {
		{ USER_OBJ, 7, NOID }, { USER, 4, 1000 },   { USER, 7, 1001 }, { GROUP_OBJ, 4, NOID },
		{ GROUP, 2, 1002 },    { MASK, 5, NOID },   { OTHER, 1, NOID },
	};
	len = encode(val, after, 7);
	UTEST_CHECK("round_trip", getxattr(F, ACCESS, back, sizeof(back)) == (ssize_t)len);
	UTEST_CHECK("round_trip", !memcmp(back, val, len));
	/* The header alone removes the ACL; there is none to read after. */
	UTEST_CHECK("round_trip", setxattr(F, ACCESS, val, 4, 0) == 0);
	errno = 0;
	UTEST_CHECK("round_trip", getxattr(F, ACCESS, back, sizeof(back)) == -1 && errno == ENODATA);
	UTEST_CHECK("round_trip", mode_of(F) == 0751);
	utest_ok("round_trip");
}

static void checks(void)
{
	/* Three base entries are the mode: no ACL is kept. */
	static const struct ace base[] = { { USER_OBJ, 7, NOID }, { GROUP_OBJ, 5, NOID },
					   { OTHER, 4, NOID } };
	size_t len = encode(val, base, 3);
	UTEST_CHECK("checks", setxattr(F, ACCESS, val, len, 0) == 0);
	UTEST_CHECK("checks", mode_of(F) == 0754);
	errno = 0;
	UTEST_CHECK("checks", getxattr(F, ACCESS, back, sizeof(back)) == -1 && errno == ENODATA);
	/* A named user needs a mask. */
	static const struct ace nomask[] = { { USER_OBJ, 7, NOID }, { USER, 7, 1000 },
					     { GROUP_OBJ, 5, NOID }, { OTHER, 4, NOID } };
	len = encode(val, nomask, 4);
	errno = 0;
	UTEST_CHECK("checks", setxattr(F, ACCESS, val, len, 0) == -1 && errno == EINVAL);
	/* A version other than 2, a length not 4 + 8n, entries out of order. */
	uint32_t v1 = 1;
	memcpy(val, &v1, 4);
	errno = 0;
	UTEST_CHECK("checks", setxattr(F, ACCESS, val, len, 0) == -1 && errno == EOPNOTSUPP);
	len = encode(val, base, 3);
	errno = 0;
	UTEST_CHECK("checks", setxattr(F, ACCESS, val, len - 1, 0) == -1 && errno == EINVAL);
	static const struct ace order[] = { { GROUP_OBJ, 5, NOID }, { USER_OBJ, 7, NOID },
					    { OTHER, 4, NOID } };
	len = encode(val, order, 3);
	errno = 0;
	UTEST_CHECK("checks", setxattr(F, ACCESS, val, len, 0) == -1 && errno == EINVAL);
	/* A default ACL belongs to directories. */
	len = encode(val, base, 3);
	errno = 0;
	UTEST_CHECK("checks", setxattr(F, DEFAULT, val, len, 0) == -1 && errno == EACCES);
	/* Refusals changed nothing. */
	UTEST_CHECK("checks", mode_of(F) == 0754);
	utest_ok("checks");
}

/* Runs in a child as uid 1000 with the given groups: 0 when opening F for reading succeeds,
 * 1 when it is refused with EACCES, else 2. */
static int try_read(gid_t gid, gid_t extra)
{
	pid_t pid = fork();
	if (pid == 0) {
		gid_t groups[1] = { extra };
		if (setgroups(extra ? 1 : 0, groups) || setgid(gid) || setuid(1000))
			_exit(3);
		int fd = open(F, O_RDONLY);
		_exit(fd >= 0 ? 0 : errno == EACCES ? 1 : 2);
	}
	int status;
	if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

static void access_rules(void)
{
	/* The file belongs to root: uid 1000 reaches it only through the ACL. */
	UTEST_CHECK("access", chown(F, 0, 0) == 0);
	static const struct ace named[] = { { USER_OBJ, 6, NOID }, { USER, 4, 1000 },
					    { GROUP_OBJ, 0, NOID }, { MASK, 4, NOID },
					    { OTHER, 0, NOID } };
	size_t len = encode(val, named, 5);
	UTEST_CHECK("access", setxattr(F, ACCESS, val, len, 0) == 0);
	UTEST_CHECK("access", try_read(1000, 0) == 0);
	/* The mask cuts the named entry. */
	UTEST_CHECK("access", chmod(F, 0600) == 0);
	UTEST_CHECK("access", try_read(1000, 0) == 1);
	/* Two named groups: one that grants is enough, whatever the order. */
	static const struct ace groups[] = { { USER_OBJ, 6, NOID }, { GROUP_OBJ, 0, NOID },
					     { GROUP, 0, 2000 },    { GROUP, 4, 2001 },
					     { MASK, 4, NOID },     { OTHER, 4, NOID } };
	len = encode(val, groups, 6);
	UTEST_CHECK("access", setxattr(F, ACCESS, val, len, 0) == 0);
	UTEST_CHECK("access", try_read(2000, 2001) == 0);
	/* A matching group that denies wins over ACL_OTHER, which would grant. */
	UTEST_CHECK("access", try_read(2000, 0) == 1);
	UTEST_CHECK("access", try_read(3000, 0) == 0);
	UTEST_CHECK("access", setxattr(F, ACCESS, val, 4, 0) == 0);
	utest_ok("access");
}

static void inheritance(void)
{
	mkdir(D, 0755);
	static const struct ace def[] = { { USER_OBJ, 7, NOID }, { USER, 5, 1000 },
					  { GROUP_OBJ, 5, NOID }, { MASK, 7, NOID },
					  { OTHER, 5, NOID } };
	size_t len = encode(val, def, 5);
	UTEST_CHECK("inheritance", setxattr(D, DEFAULT, val, len, 0) == 0);
	/* The umask is not applied under a default ACL; the requested mode masks the ACL. */
	mode_t old = umask(077);
	int fd = open(D "/f", O_CREAT | O_WRONLY, 0664);
	int dir = mkdir(D "/sub", 0777);
	umask(old);
	UTEST_CHECK("inheritance", fd >= 0 && dir == 0);
	close(fd);
	UTEST_CHECK("inheritance", mode_of(D "/f") == 0664);
	static const struct ace file[] = { { USER_OBJ, 6, NOID }, { USER, 5, 1000 },
					   { GROUP_OBJ, 5, NOID }, { MASK, 6, NOID },
					   { OTHER, 4, NOID } };
	len = encode(val, file, 5);
	UTEST_CHECK("inheritance", getxattr(D "/f", ACCESS, back, sizeof(back)) == (ssize_t)len);
	UTEST_CHECK("inheritance", !memcmp(back, val, len));
	errno = 0;
	UTEST_CHECK("inheritance", getxattr(D "/f", DEFAULT, back, sizeof(back)) == -1 &&
					   errno == ENODATA);
	/* A directory inherits the default ACL itself; ACL_OTHER masks the mode. */
	UTEST_CHECK("inheritance", mode_of(D "/sub") == 0775);
	len = encode(val, def, 5);
	UTEST_CHECK("inheritance", getxattr(D "/sub", DEFAULT, back, sizeof(back)) == (ssize_t)len);
	UTEST_CHECK("inheritance", !memcmp(back, val, len));
	/* Without a default ACL the umask applies again. */
	UTEST_CHECK("inheritance", removexattr(D, DEFAULT) == 0);
	old = umask(027);
	fd = open(D "/g", O_CREAT | O_WRONLY, 0666);
	umask(old);
	close(fd);
	UTEST_CHECK("inheritance", mode_of(D "/g") == 0640);
	UTEST_CHECK("inheritance", system("rm -r " D) == 0);
	unlink(F);
	utest_ok("inheritance");
}

int main(void)
{
	utest_start("acl");
	round_trip();
	checks();
	access_rules();
	inheritance();
	return utest_end();
}
