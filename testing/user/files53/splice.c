/* Moving data without a user copy: splice between a file and a pipe, tee, sendfile and
 * copy_file_range, each copy compared byte for byte with its source (a file with a hole and a
 * partial last page), the refusals of each call, and busybox cp checked by cmp. */
#define _GNU_SOURCE
#include <sys/sendfile.h>
#include <sys/sysmacros.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/uio.h>
#include "../proc/proc_util.h"

#define SRC "/tmp/splice.src"
#define DST "/tmp/splice.dst"
/* A page of pattern, a hole of two pages, then a partial page. */
#define SRC_SIZE (3 * 4096 + 4096 + 1234)

static unsigned char expect[SRC_SIZE], got[SRC_SIZE + 16];

static int make_source(void)
{
	for (int i = 0; i < SRC_SIZE; i++)
		expect[i] = (i >= 4096 && i < 3 * 4096) ? 0 : (unsigned char)(i * 7 + i / 4096);
	int fd = open(SRC, O_CREAT | O_RDWR | O_TRUNC, 0644);
	if (fd < 0)
		return -1;
	if (pwrite(fd, expect, 4096, 0) != 4096 ||
	    pwrite(fd, expect + 3 * 4096, SRC_SIZE - 3 * 4096, 3 * 4096) != SRC_SIZE - 3 * 4096) {
		close(fd);
		return -1;
	}
	return fd;
}

/* 0 when the file holds exactly the source's bytes. */
static int same_as_source(const char *path)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	ssize_t n, total = 0;
	while ((n = read(fd, got + total, sizeof(got) - total)) > 0)
		total += n;
	close(fd);
	return total == SRC_SIZE && !memcmp(got, expect, SRC_SIZE) ? 0 : 1;
}

static void file_pipe_file(void)
{
	int p[2];
	int in = make_source();
	UTEST_CHECK("splice", in >= 0);
	int out = open(DST, O_CREAT | O_WRONLY | O_TRUNC, 0644);
	UTEST_CHECK("splice", out >= 0 && pipe(p) == 0);
	loff_t off_in = 0;
	ssize_t n;
	/* The pipe holds 16 slots: one splice moves at most 16 pages. */
	UTEST_CHECK("splice", fcntl(p[1], F_SETPIPE_SZ, 8192) == 8192);
	n = splice(in, &off_in, p[1], NULL, SRC_SIZE, 0);
	UTEST_CHECK("splice", n == 8192 && off_in == 8192);
	UTEST_CHECK("splice", splice(p[0], NULL, out, NULL, n, 0) == n);
	while (off_in < SRC_SIZE) {
		n = splice(in, &off_in, p[1], NULL, SRC_SIZE, 0);
		UTEST_CHECK("splice", n > 0);
		UTEST_CHECK("splice", splice(p[0], NULL, out, NULL, n, 0) == n);
	}
	UTEST_CHECK("splice", splice(in, &off_in, p[1], NULL, 100, 0) == 0);
	/* The input's own position never moved. */
	UTEST_CHECK("splice", lseek(in, 0, SEEK_CUR) == 0);
	close(out);
	UTEST_CHECK("splice", same_as_source(DST) == 0);

	/* Refusals. */
	loff_t off = 0;
	errno = 0;
	UTEST_CHECK("splice", splice(p[0], NULL, p[1], NULL, 10, 0) == -1 && errno == EINVAL);
	errno = 0;
	UTEST_CHECK("splice", splice(in, NULL, p[1], &off, 10, 0) == -1 && errno == ESPIPE);
	UTEST_CHECK("splice", splice(in, NULL, p[1], NULL, 0, 0) == 0);
	int app = open(DST, O_WRONLY | O_APPEND);
	UTEST_CHECK("splice", app >= 0 && write(p[1], "abc", 3) == 3);
	errno = 0;
	UTEST_CHECK("splice", splice(p[0], NULL, app, NULL, 3, 0) == -1 && errno == EINVAL);
	/* Two files, neither a pipe; a closed descriptor. */
	errno = 0;
	UTEST_CHECK("splice", splice(in, NULL, app, NULL, 10, 0) == -1 && errno == EINVAL);
	close(app);
	errno = 0;
	UTEST_CHECK("splice", splice(in, NULL, out, NULL, 10, 0) == -1 && errno == EBADF);
	close(p[0]);
	errno = 0;
	signal(SIGPIPE, SIG_IGN);
	UTEST_CHECK("splice", splice(in, &off, p[1], NULL, 4096, 0) == -1 && errno == EPIPE);
	signal(SIGPIPE, SIG_DFL);
	close(p[1]);
	close(in);
	utest_ok("splice");
}

static void tee_copy(void)
{
	int a[2], b[2];
	char buf[32];

	UTEST_CHECK("tee", pipe(a) == 0 && pipe(b) == 0);
	UTEST_CHECK("tee", write(a[1], "duplicated", 10) == 10);
	UTEST_CHECK("tee", tee(a[0], b[1], 100, 0) == 10);
	/* Both pipes hold the bytes: the input was not consumed. */
	UTEST_CHECK("tee", read(b[0], buf, sizeof(buf)) == 10 && !memcmp(buf, "duplicated", 10));
	UTEST_CHECK("tee", read(a[0], buf, sizeof(buf)) == 10 && !memcmp(buf, "duplicated", 10));
	errno = 0;
	UTEST_CHECK("tee", tee(a[0], a[1], 10, 0) == -1 && errno == EINVAL);
	int fd = open(SRC, O_RDONLY);
	errno = 0;
	UTEST_CHECK("tee", fd >= 0 && tee(fd, b[1], 10, 0) == -1 && errno == EINVAL);
	close(fd);
	for (int i = 0; i < 2; i++) {
		close(a[i]);
		close(b[i]);
	}
	utest_ok("tee");
}

static void send_file(void)
{
	int in = open(SRC, O_RDONLY);
	int out = open(DST, O_CREAT | O_WRONLY | O_TRUNC, 0644);
	UTEST_CHECK("sendfile", in >= 0 && out >= 0);
	/* With an offset the input's position stays; without one it advances. */
	off_t off = 0;
	UTEST_CHECK("sendfile", sendfile(out, in, &off, 5000) == 5000 && off == 5000);
	UTEST_CHECK("sendfile", lseek(in, 0, SEEK_CUR) == 0);
	UTEST_CHECK("sendfile", lseek(in, 5000, SEEK_SET) == 5000);
	UTEST_CHECK("sendfile", sendfile(out, in, NULL, SRC_SIZE) == SRC_SIZE - 5000);
	UTEST_CHECK("sendfile", lseek(in, 0, SEEK_CUR) == SRC_SIZE);
	UTEST_CHECK("sendfile", sendfile(out, in, NULL, 100) == 0);
	close(out);
	UTEST_CHECK("sendfile", same_as_source(DST) == 0);
	/* Into a pipe. */
	int p[2];
	UTEST_CHECK("sendfile", pipe(p) == 0);
	off = 4090;
	UTEST_CHECK("sendfile", sendfile(p[1], in, &off, 12) == 12);
	unsigned char buf[12];
	UTEST_CHECK("sendfile", read(p[0], buf, 12) == 12 && !memcmp(buf, expect + 4090, 12));
	off = -1;
	errno = 0;
	UTEST_CHECK("sendfile", sendfile(p[1], in, &off, 1) == -1 && errno == EINVAL);
	close(p[0]);
	close(p[1]);
	close(in);
	utest_ok("sendfile");
}

/* One call never moves more than 2 GiB less a page: a sparse source past 2 GiB sent to
 * /dev/null stops there. */
static void sendfile_cap(void)
{
	mknod("/tmp/null53", S_IFCHR | 0666, makedev(1, 3));
	int null = open("/tmp/null53", O_WRONLY);
	int in = open("/tmp/sparse53", O_CREAT | O_RDWR | O_TRUNC, 0600);
	UTEST_CHECK("sendfile_cap", null >= 0 && in >= 0);
	UTEST_CHECK("sendfile_cap", ftruncate(in, 0x80000000L + 8192) == 0);
	off_t off = 0;
	ssize_t n = sendfile(null, in, &off, 0x80000000UL);
	close(in);
	close(null);
	unlink("/tmp/sparse53");
	unlink("/tmp/null53");
	UTEST_CHECK("sendfile_cap", n == 0x7ffff000 && off == 0x7ffff000);
	utest_ok("sendfile_cap");
}

static void copy_range(void)
{
	int in = open(SRC, O_RDONLY);
	int out = open(DST, O_CREAT | O_RDWR | O_TRUNC, 0644);
	UTEST_CHECK("copy_file_range", in >= 0 && out >= 0);
	loff_t off_in = 0, off_out = 0;
	ssize_t n, total = 0;
	while ((n = copy_file_range(in, &off_in, out, &off_out, SRC_SIZE, 0)) > 0)
		total += n;
	UTEST_CHECK("copy_file_range", n == 0 && total == SRC_SIZE && off_in == SRC_SIZE);
	UTEST_CHECK("copy_file_range", same_as_source(DST) == 0);
	/* At or past the input's end nothing is copied. */
	off_in = SRC_SIZE + 10;
	UTEST_CHECK("copy_file_range", copy_file_range(in, &off_in, out, NULL, 10, 0) == 0);
	errno = 0;
	UTEST_CHECK("copy_file_range", copy_file_range(in, NULL, out, NULL, 10, 1) == -1 &&
					       errno == EINVAL);
	/* Overlapping ranges of one file. */
	loff_t a = 0, b = 100;
	errno = 0;
	UTEST_CHECK("copy_file_range", copy_file_range(out, &a, out, &b, 200, 0) == -1 &&
					       errno == EINVAL);
	/* Disjoint ranges of one file are copied. */
	a = 0;
	b = SRC_SIZE;
	UTEST_CHECK("copy_file_range", copy_file_range(out, &a, out, &b, 100, 0) == 100);
	UTEST_CHECK("copy_file_range", pread(out, got, 100, SRC_SIZE) == 100);
	UTEST_CHECK("copy_file_range", !memcmp(got, expect, 100));
	close(out);
	out = open(DST, O_WRONLY | O_APPEND);
	errno = 0;
	UTEST_CHECK("copy_file_range", copy_file_range(in, NULL, out, NULL, 10, 0) == -1 &&
					       errno == EBADF);
	close(out);
	int p[2];
	UTEST_CHECK("copy_file_range", pipe(p) == 0);
	errno = 0;
	UTEST_CHECK("copy_file_range", copy_file_range(in, NULL, p[1], NULL, 10, 0) == -1 &&
					       errno == EINVAL);
	close(p[0]);
	close(p[1]);
	close(in);
	utest_ok("copy_file_range");
}

/* vmsplice: user memory into a pipe one page per slot, and a pipe out to user memory. */
static void vm_splice(void)
{
	static unsigned char mem[100000] __attribute__((aligned(4096)));
	static unsigned char out[100000];
	int p[2];
	UTEST_CHECK("vmsplice", pipe(p) == 0);
	for (size_t i = 0; i < sizeof(mem); i++)
		mem[i] = (unsigned char)(i * 31 + 7);
	/* One slot per page of each segment: page 0, page 1 split in two where the
	 * segments meet, then 13 whole pages fill the sixteen slots. */
	struct iovec iov[2] = { { mem, 5000 }, { mem + 5000, sizeof(mem) - 5000 } };
	ssize_t n = vmsplice(p[1], iov, 2, 0);
	UTEST_CHECK("vmsplice", n == 15 * 4096);
	/* The rest of the pipe is gone: a non-blocking call cannot wait. */
	errno = 0;
	UTEST_CHECK("vmsplice", vmsplice(p[1], iov, 1, SPLICE_F_NONBLOCK) == -1 && errno == EAGAIN);
	/* Read back through vmsplice from the read end, into two uneven segments. */
	struct iovec back[2] = { { out, 3 }, { out + 3, 40000 } };
	UTEST_CHECK("vmsplice", vmsplice(p[0], back, 2, 0) == 40003);
	UTEST_CHECK("vmsplice", read(p[0], out + 40003, sizeof(out) - 40003) == n - 40003);
	UTEST_CHECK("vmsplice", !memcmp(out, mem, (size_t)n));
	/* Into a file through splice: the bytes arrive intact. */
	struct iovec mid = { mem + 123, 9000 };
	UTEST_CHECK("vmsplice", vmsplice(p[1], &mid, 1, SPLICE_F_GIFT) == 9000);
	int fd = open(DST, O_CREAT | O_RDWR | O_TRUNC, 0644);
	UTEST_CHECK("vmsplice", fd >= 0 && splice(p[0], NULL, fd, NULL, 9000, 0) == 9000);
	UTEST_CHECK("vmsplice", pread(fd, out, sizeof(out), 0) == 9000 && !memcmp(out, mem + 123, 9000));
	/* Refusals: a file that is not a pipe, bad flags, an empty vector does nothing. */
	errno = 0;
	UTEST_CHECK("vmsplice", vmsplice(fd, &mid, 1, 0) == -1 && errno == EBADF);
	errno = 0;
	UTEST_CHECK("vmsplice", vmsplice(p[1], &mid, 1, 0x10) == -1 && errno == EINVAL);
	UTEST_CHECK("vmsplice", vmsplice(p[1], &mid, 0, 0) == 0);
	errno = 0;
	UTEST_CHECK("vmsplice", vmsplice(p[1], iov, 1025, 0) == -1 && errno == EINVAL);
	close(fd);
	/* No reader: EPIPE. */
	close(p[0]);
	signal(SIGPIPE, SIG_IGN);
	errno = 0;
	UTEST_CHECK("vmsplice", vmsplice(p[1], &mid, 1, 0) == -1 && errno == EPIPE);
	signal(SIGPIPE, SIG_DFL);
	close(p[1]);
	utest_ok("vmsplice");
}

/* Clone and dedupe ask the filesystem to share storage; tmpfs cannot, and says so. */
static void clone_dedupe(void)
{
	enum { FICLONE = 0x40049409, FIDEDUPERANGE = 0xc0189436 };
	int in = open(SRC, O_RDONLY), out = open(DST, O_CREAT | O_RDWR | O_TRUNC, 0644);
	UTEST_CHECK("clone_dedupe", in >= 0 && out >= 0);
	errno = 0;
	UTEST_CHECK("clone_dedupe", ioctl(out, FICLONE, in) == -1 && errno == EOPNOTSUPP);
	errno = 0;
	UTEST_CHECK("clone_dedupe", ioctl(out, FICLONE, 999) == -1 && errno == EBADF);
	/* Another filesystem: refused before the filesystem is asked. */
	mkdir("/tmp/other53", 0755);
	UTEST_CHECK("clone_dedupe", mount("none", "/tmp/other53", "tmpfs", 0, NULL) == 0);
	int far = open("/tmp/other53/f", O_CREAT | O_RDWR, 0644);
	errno = 0;
	UTEST_CHECK("clone_dedupe", far >= 0 && ioctl(far, FICLONE, in) == -1 && errno == EXDEV);
	/* copy_file_range between two filesystems without a copy of their own is refused too;
	 * cp copies by reading and writing. */
	errno = 0;
	UTEST_CHECK("clone_dedupe", copy_file_range(in, NULL, far, NULL, 100, 0) == -1 && errno == EXDEV);
	close(far);
	UTEST_CHECK("clone_dedupe", system("cp " SRC " /tmp/other53/copy && cmp -s " SRC " /tmp/other53/copy") == 0);
	UTEST_CHECK("clone_dedupe", umount("/tmp/other53") == 0);
	rmdir("/tmp/other53");
	/* A dedupe request: its layout is 24 bytes and 32 per destination. */
	static union {
		uint64_t words[4 + 4 * 128];
		unsigned char bytes[8 * (4 + 4 * 128)];
	} req;
	memset(&req, 0, sizeof(req));
	req.words[1] = 4096;
	uint16_t count = 1;
	memcpy(req.bytes + 16, &count, 2);
	req.words[3] = (uint64_t)out;
	errno = 0;
	UTEST_CHECK("clone_dedupe", ioctl(in, FIDEDUPERANGE, &req) == -1 && errno == EOPNOTSUPP);
	/* At most 127 destinations fit the request's page. */
	count = 128;
	memcpy(req.bytes + 16, &count, 2);
	errno = 0;
	UTEST_CHECK("clone_dedupe", ioctl(in, FIDEDUPERANGE, &req) == -1 && errno == ENOMEM);
	close(in);
	close(out);
	utest_ok("clone_dedupe");
}

/* busybox cp and cmp, and a shell pipeline through cat and dd. */
static void programs(void)
{
	unlink(DST);
	UTEST_CHECK("programs", system("cp " SRC " " DST) == 0);
	UTEST_CHECK("programs", same_as_source(DST) == 0);
	UTEST_CHECK("programs", system("cmp -s " SRC " " DST) == 0);
	UTEST_CHECK("programs", system("cat " SRC " | dd bs=1000 of=" DST "") == 0);
	UTEST_CHECK("programs", same_as_source(DST) == 0);
	UTEST_CHECK("programs", system("echo x >> " DST "; cmp -s " SRC " " DST) != 0);
	unlink(DST);
	unlink(SRC);
	utest_ok("programs");
}

int main(void)
{
	utest_start("splice");
	proc_mount();
	file_pipe_file();
	tee_copy();
	send_file();
	copy_range();
	vm_splice();
	clone_dedupe();
	programs();
	sendfile_cap();
	return utest_end();
}
