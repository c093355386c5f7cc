/* The mount listings: an escaped mount point, the root field of a bind mount, poll after a
 * mount, and the shared tag. A ramfs stands where a tmpfs would be until tmpfs exists. */
#include <poll.h>
#include "proc_util.h"

static char buf[16384];

/* The mountinfo line whose mount point is path. */
static char *mountinfo_line(const char *path)
{
	static char line[512];
	char key[128];

	if (utest_read_text("/proc/self/mountinfo", buf, sizeof(buf)) <= 0)
		return NULL;
	snprintf(key, sizeof(key), " %s ", path);
	for (char *l = strtok(buf, "\n"); l; l = strtok(NULL, "\n")) {
		/* fields: id parent dev root mountpoint ... */
		char *p = l;
		for (int i = 0; i < 4 && p; i++)
			p = strchr(p + 1, ' ');
		if (p && !strncmp(p, key, strlen(key))) {
			snprintf(line, sizeof(line), "%s", l);
			return line;
		}
	}
	return NULL;
}

static void escaped(void)
{
	mkdir("/tmp/a b", 0755);
	UTEST_CHECK("escaped_path", mount("ramfs", "/tmp/a b", "ramfs", 0, NULL) == 0);
	UTEST_CHECK("escaped_path", utest_read_text("/proc/self/mounts", buf, sizeof(buf)) > 0);
	UTEST_CHECK("escaped_path", strstr(buf, "ramfs /tmp/a\\040b ramfs rw,relatime 0 0\n"));
	UTEST_CHECK("escaped_path", umount("/tmp/a b") == 0);
	utest_ok("escaped_path");
}

static void bind_root_and_shared(void)
{
	mkdir("/tmp/m", 0755);
	mkdir("/tmp/dst", 0755);
	UTEST_CHECK("bind_root", mount("ramfs", "/tmp/m", "ramfs", 0, NULL) == 0);
	UTEST_CHECK("bind_root", mkdir("/tmp/m/sub", 0755) == 0);
	UTEST_CHECK("bind_root", mount("/tmp/m/sub", "/tmp/dst", NULL, MS_BIND, NULL) == 0);
	char *l = mountinfo_line("/tmp/dst");
	UTEST_CHECK("bind_root", l != NULL);
	char root[64];
	UTEST_CHECK("bind_root", sscanf(l, "%*d %*d %*u:%*u %63s", root) == 1);
	UTEST_CHECK("bind_root", !strcmp(root, "/sub"));
	UTEST_CHECK("bind_root", umount("/tmp/dst") == 0);
	utest_ok("bind_root");

	UTEST_CHECK("shared", mount(NULL, "/tmp/m", NULL, MS_SHARED, NULL) == 0);
	l = mountinfo_line("/tmp/m");
	UTEST_CHECK("shared", l && strstr(l, " shared:"));
	int id = 0;
	UTEST_CHECK("shared", sscanf(strstr(l, " shared:"), " shared:%d", &id) == 1 && id > 0);
	UTEST_CHECK("shared", umount("/tmp/m") == 0);
	utest_ok("shared");
}

static void poll_after_mount(void)
{
	int fd = open("/proc/self/mountinfo", O_RDONLY);
	struct pollfd p = { fd, POLLIN | POLLPRI, 0 };

	UTEST_CHECK("poll", fd >= 0);
	UTEST_CHECK("poll", poll(&p, 1, 0) == 1 && !(p.revents & (POLLERR | POLLPRI)));
	mkdir("/tmp/pm", 0755);
	UTEST_CHECK("poll", mount("ramfs", "/tmp/pm", "ramfs", 0, NULL) == 0);
	p.revents = 0;
	UTEST_CHECK("poll", poll(&p, 1, 1000) == 1);
	UTEST_CHECK("poll", (p.revents & (POLLERR | POLLPRI)) == (POLLERR | POLLPRI));
	p.revents = 0;
	UTEST_CHECK("poll", poll(&p, 1, 0) == 1 && !(p.revents & (POLLERR | POLLPRI)));
	UTEST_CHECK("poll", umount("/tmp/pm") == 0);
	close(fd);
	utest_ok("poll");
}

int main(void)
{
	utest_start("proc_mounts");
	proc_mount();
	escaped();
	bind_root_and_shared();
	poll_after_mount();
	return utest_end();
}
