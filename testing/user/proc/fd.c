/* The descriptor directories: the listing and size of "fd", link modes by open mode, names
 * that are not descriptors, pipe links, the fdinfo text, and reopening an unlinked file. */
#include <dirent.h>
#include <signal.h>
#include "proc_util.h"

static char buf[4096];

/* A child holding exactly 0, 1, 2 and 7: its directory lists them and counts four. */
static void listing(void)
{
	int ready[2];
	UTEST_CHECK("fd_listing", pipe(ready) == 0);
	pid_t pid = fork();
	if (pid == 0) {
		close(ready[0]);
		int fd = open("/tmp/fd.seven", O_CREAT | O_RDWR, 0600);
		if (fd < 0 || dup2(fd, 7) != 7)
			_exit(1);
		/* The pipe end becomes descriptor 7's neighbour no more: close all but 0-2, 7. */
		int w = ready[1];
		char c = 'r';
		for (int i = 3; i < 64; i++)
			if (i != 7 && i != w)
				close(i);
		write(w, &c, 1);
		close(w);
		for (;;)
			pause();
	}
	close(ready[1]);
	char c;
	UTEST_CHECK("fd_listing", read(ready[0], &c, 1) == 1);
	close(ready[0]);
	/* Give the child time to close the pipe after its write. */
	usleep(100000);
	char path[64];
	snprintf(path, sizeof(path), "/proc/%d/fd", pid);
	DIR *d = opendir(path);
	char seen[64] = "";
	struct dirent *e;
	while (d && (e = readdir(d))) {
		if (e->d_name[0] == '.')
			continue;
		strcat(seen, e->d_name);
		strcat(seen, " ");
	}
	if (d)
		closedir(d);
	struct stat st;
	int size_ok = stat(path, &st) == 0 && st.st_size == 4;
	kill(pid, SIGKILL);
	waitpid(pid, NULL, 0);
	UTEST_CHECK("fd_listing", !strcmp(seen, "0 1 2 7 "));
	UTEST_CHECK("fd_listing", size_ok);
	utest_ok("fd_listing");
}

static void modes_and_names(void)
{
	struct stat st;
	char path[64];
	int r = open("/tmp/fd.seven", O_RDONLY), w = open("/tmp/fd.seven", O_WRONLY);

	UTEST_CHECK("link_modes", r >= 0 && w >= 0);
	snprintf(path, sizeof(path), "/proc/self/fd/%d", r);
	UTEST_CHECK("link_modes", lstat(path, &st) == 0 && S_ISLNK(st.st_mode));
	UTEST_CHECK("link_modes", (st.st_mode & 07777) == 0500);
	snprintf(path, sizeof(path), "/proc/self/fd/%d", w);
	UTEST_CHECK("link_modes", lstat(path, &st) == 0 && (st.st_mode & 07777) == 0300);
	close(r);
	close(w);
	utest_ok("link_modes");

	static const char *const bad[] = { "/proc/self/fd/007", "/proc/self/fd/-1",
					   "/proc/self/fd/00", "/proc/self/fdinfo/01" };
	for (unsigned int i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		errno = 0;
		UTEST_CHECK("bad_names", lstat(bad[i], &st) == -1 && errno == ENOENT);
	}
	utest_ok("bad_names");

	int p[2];
	char link[64], want[64];
	UTEST_CHECK("pipe_link", pipe(p) == 0 && fstat(p[0], &st) == 0);
	snprintf(path, sizeof(path), "/proc/self/fd/%d", p[0]);
	ssize_t n = readlink(path, link, sizeof(link) - 1);
	UTEST_CHECK("pipe_link", n > 0);
	link[n] = '\0';
	snprintf(want, sizeof(want), "pipe:[%lu]", (unsigned long)st.st_ino);
	UTEST_CHECK("pipe_link", !strcmp(link, want));
	close(p[0]);
	close(p[1]);
	utest_ok("pipe_link");
}

static void fdinfo(void)
{
	struct stat st;
	char path[64];
	long long pos;
	unsigned int flags, mnt_id;
	unsigned long ino;
	int fd = open("/tmp/fd.seven", O_RDWR | O_CLOEXEC);

	UTEST_CHECK("fdinfo", fd >= 0 && lseek(fd, 5, SEEK_SET) == 5 && fstat(fd, &st) == 0);
	snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", fd);
	UTEST_CHECK("fdinfo", utest_read_text(path, buf, sizeof(buf)) > 0);
	UTEST_CHECK("fdinfo", sscanf(buf, "pos:\t%lli\nflags:\t0%o\nmnt_id:\t%u\nino:\t%lu\n", &pos,
				     &flags, &mnt_id, &ino) == 4);
	UTEST_CHECK("fdinfo", pos == 5 && ino == (unsigned long)st.st_ino);
	UTEST_CHECK("fdinfo", (flags & 02000000) && (flags & O_ACCMODE) == O_RDWR);
	close(fd);
	fd = open("/tmp/fd.seven", O_RDONLY);
	snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", fd);
	UTEST_CHECK("fdinfo", utest_read_text(path, buf, sizeof(buf)) > 0);
	UTEST_CHECK("fdinfo", sscanf(buf, "pos:\t%lli\nflags:\t0%o\n", &pos, &flags) == 2);
	UTEST_CHECK("fdinfo", !(flags & 02000000));
	close(fd);
	utest_ok("fdinfo");
}

static void unlinked(void)
{
	char path[64], text[16] = "";
	struct stat a, b;
	int fd = open("/tmp/fd.gone", O_CREAT | O_RDWR | O_TRUNC, 0600);

	UTEST_CHECK("unlinked", fd >= 0 && write(fd, "still here", 10) == 10);
	UTEST_CHECK("unlinked", unlink("/tmp/fd.gone") == 0 && fstat(fd, &a) == 0);
	snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
	int again = open(path, O_RDONLY);
	UTEST_CHECK("unlinked", again >= 0 && fstat(again, &b) == 0);
	UTEST_CHECK("unlinked", a.st_ino == b.st_ino && a.st_dev == b.st_dev);
	UTEST_CHECK("unlinked", read(again, text, sizeof(text) - 1) == 10);
	UTEST_CHECK("unlinked", !strcmp(text, "still here"));
	close(again);
	close(fd);
	utest_ok("unlinked");
}

int main(void)
{
	utest_start("proc_fd");
	proc_mount();
	listing();
	modes_and_names();
	fdinfo();
	unlinked();
	return utest_end();
}
