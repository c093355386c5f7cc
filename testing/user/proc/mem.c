/* The memory files: the argument strings, a kernel thread's empty command line, the saved
 * auxiliary vector, reads and writes of "mem" and the names of "map_files". */
#include <dirent.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include "proc_util.h"

static char buf[65536];

static void cmdline(int argc, char **argv)
{
	char want[4096];
	size_t len = 0;

	for (int i = 0; i < argc; i++) {
		size_t l = strlen(argv[i]) + 1;
		memcpy(want + len, argv[i], l);
		len += l;
	}
	UTEST_CHECK("cmdline", utest_read_text("/proc/self/cmdline", buf, sizeof(buf)) == (ssize_t)len);
	UTEST_CHECK("cmdline", !memcmp(buf, want, len));

	/* A kernel thread's is empty. */
	DIR *d = opendir("/proc");
	struct dirent *e;
	int kthreads = 0;
	char path[300], status[4096];
	while (d && (e = readdir(d))) {
		if (atoi(e->d_name) <= 0)
			continue;
		snprintf(path, sizeof(path), "/proc/%s/status", e->d_name);
		if (utest_read_text(path, status, sizeof(status)) <= 0 || !strstr(status, "Kthread:\t1\n"))
			continue;
		snprintf(path, sizeof(path), "/proc/%s/cmdline", e->d_name);
		UTEST_CHECK("cmdline", utest_read_text(path, buf, sizeof(buf)) == 0);
		kthreads++;
	}
	if (d)
		closedir(d);
	UTEST_CHECK("cmdline", kthreads > 0);
	utest_ok("cmdline");
}

static void auxv(void)
{
	ssize_t n = utest_read_text("/proc/self/auxv", buf, sizeof(buf));
	unsigned long *v = (unsigned long *)buf;
	int pagesz = 0, entry = 0;

	UTEST_CHECK("auxv", n >= 16 && n % 16 == 0);
	UTEST_CHECK("auxv", v[n / 8 - 2] == 0 && v[n / 8 - 1] == 0);
	for (ssize_t i = 0; i + 1 < n / 8; i += 2) {
		if (v[i] == AT_PAGESZ)
			pagesz = v[i + 1] == getauxval(AT_PAGESZ);
		if (v[i] == AT_ENTRY)
			entry = v[i + 1] == getauxval(AT_ENTRY);
	}
	UTEST_CHECK("auxv", pagesz && entry);
	utest_ok("auxv");
}

static int text_byte(void) { return 42; }

static void mem(void)
{
	int fd = open("/proc/self/mem", O_RDWR);
	char *two = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);

	UTEST_CHECK("mem", fd >= 0 && two != MAP_FAILED);
	memset(two, 'm', 8192);
	UTEST_CHECK("mem", munmap(two + 4096, 4096) == 0);
	errno = 0;
	UTEST_CHECK("mem", pread(fd, buf, 16, (off_t)(unsigned long)(two + 4096)) == -1 && errno == EIO);
	UTEST_CHECK("mem", pread(fd, buf, 8192, (off_t)(unsigned long)two) == 4096);
	UTEST_CHECK("mem", buf[0] == 'm' && buf[4095] == 'm');
	errno = 0;
	UTEST_CHECK("mem", lseek(fd, 0, SEEK_END) == -1 && errno == EINVAL);

	/* The own read-only text: a write of the same byte passes the protection. */
	unsigned char *code = (unsigned char *)(unsigned long)text_byte;
	unsigned char c = *code;
	UTEST_CHECK("mem", pwrite(fd, &c, 1, (off_t)(unsigned long)code) == 1);
	UTEST_CHECK("mem", text_byte() == 42);
	close(fd);
	munmap(two, 4096);
	utest_ok("mem");
}

static void map_files(void)
{
	char name[128];
	struct stat st;
	int fd = open("/tmp/mem.map", O_CREAT | O_RDWR | O_TRUNC, 0600);

	UTEST_CHECK("map_files", fd >= 0 && ftruncate(fd, 4096) == 0);
	char *p = mmap(NULL, 4096, PROT_READ, MAP_SHARED, fd, 0);
	UTEST_CHECK("map_files", p != MAP_FAILED);
	unsigned long start = (unsigned long)p, end = start + 4096;
	snprintf(name, sizeof(name), "/proc/self/map_files/%lx-%lx", start, end);
	UTEST_CHECK("map_files", lstat(name, &st) == 0 && S_ISLNK(st.st_mode));
	/* The link's bits follow the mapped file's open mode: read and write. */
	UTEST_CHECK("map_files", (st.st_mode & 0777) == 0600);
	snprintf(name, sizeof(name), "/proc/self/map_files/0%lx-%lx", start, end);
	errno = 0;
	UTEST_CHECK("map_files", lstat(name, &st) == -1 && errno == ENOENT);
	snprintf(name, sizeof(name), "/proc/self/map_files/%lx-0%lx", start, end);
	errno = 0;
	UTEST_CHECK("map_files", lstat(name, &st) == -1 && errno == ENOENT);
	munmap(p, 4096);
	close(fd);
	utest_ok("map_files");
}

int main(int argc, char **argv)
{
	utest_start("proc_mem");
	proc_mount();
	cmdline(argc, argv);
	auxv();
	mem();
	map_files();
	return utest_end();
}
