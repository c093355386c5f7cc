// The memory devices on major 1: the open dispatch by minor with its table of operations and
// file modes, the node modes, and the behaviour of null, zero, full and port through their
// file operations, on nodes made on a scratch ramfs and on hand-mapped user pages.
#include "drivers/char/tests/chardev_fixture.h"
#include "fs/tests/ns_fixture.h"
#include <orvex/device.h>
#include <orvex/errno.h>
#include <orvex/file.h>
#include <orvex/fs.h>
#include <orvex/kobj_map.h>
#include <orvex/random.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/uio.h>

KTEST_SUITE(memdev, KTEST_LATE);

extern "C" {
extern const struct file_operations kmsg_fops;
char *mem_devnode(const struct device *dev, umode_t *mode);
int memory_open(struct inode *inode, struct file *filp);
}

namespace {

using namespace ns_fixture;
using namespace chardev_fixture;

struct minor_row {
	unsigned int minor;
	const char *name;
	long err;
	bool nowait;
	umode_t mode; // 0: the class default stays
};
const minor_row minor_rows[] = {
	{ 0, "m0", -ENXIO, false, 0 },
	{ 3, "null", 0, true, 0666 },
	{ 4, "port", 0, false, 0 },
	{ 5, "zero", 0, true, 0666 },
	{ 6, "m6", -ENXIO, false, 0 },
	{ 7, "full", 0, false, 0666 },
	{ 8, "random", 0, true, 0666 },
	{ 9, "urandom", 0, true, 0666 },
	{ 10, "m10", -ENXIO, false, 0 },
	{ 11, "kmsg", 0, false, 0644 },
	{ 12, "m12", -ENXIO, false, 0 },
	{ 255, "m255", -ENXIO, false, 0 },
};

void open_body(struct ktest *t, struct world &w)
{
	char path[32];

	for (const auto &r : minor_rows) {
		if (!make(w.r(), r.name, S_IFCHR | 0600, nullptr, MKDEV(1, r.minor))) {
			ktest_fail(t, __FILE__, __LINE__, "mknod %s", r.name);
			continue;
		}
		snprintf(path, sizeof(path), "/%s", r.name);
		long err;
		struct file *f = open_node(path, O_RDWR, &err);
		if (err != r.err) {
			ktest_fail(t, __FILE__, __LINE__, "minor %u: open %ld, expected %ld", r.minor, err, r.err);
			if (f)
				fput(f);
			continue;
		}
		if (!f)
			continue;
		bool nowait = f->f_mode & FMODE_NOWAIT;
		if (nowait != r.nowait)
			ktest_fail(t, __FILE__, __LINE__, "minor %u: no-wait %d", r.minor, nowait);
		if (r.minor == 8 && f->f_op != &random_fops)
			ktest_fail(t, __FILE__, __LINE__, "random: wrong operations");
		if (r.minor == 9 && f->f_op != &urandom_fops)
			ktest_fail(t, __FILE__, __LINE__, "urandom: wrong operations");
		if (r.minor == 11 && f->f_op != &kmsg_fops)
			ktest_fail(t, __FILE__, __LINE__, "kmsg: wrong operations");
		fput(f);
	}
}

KTEST(memdev, open_dispatches_by_minor) { run(t, open_body); }

KTEST(memdev, node_modes)
{
	for (const auto &r : minor_rows) {
		struct device dev = {};
		dev.devt = MKDEV(1, r.minor);
		umode_t mode = 0;
		KTEST_EXPECT_TRUE(t, mem_devnode(&dev, &mode) == nullptr);
		if (mode != r.mode)
			ktest_fail(t, __FILE__, __LINE__, "minor %u: mode %o, expected %o", r.minor, mode, r.mode);
	}
}

// The file of a node made for the body, opened read-write.
struct file *open_mem(struct ktest *t, struct world &w, const char *name, unsigned int minor)
{
	char path[32];
	long err;

	if (!make(w.r(), name, S_IFCHR | 0600, nullptr, MKDEV(1, minor)))
		return nullptr;
	snprintf(path, sizeof(path), "/%s", name);
	struct file *f = open_node(path, O_RDWR, &err);
	if (!f)
		ktest_fail(t, __FILE__, __LINE__, "%s: open %ld", name, err);
	return f;
}

bool all_zero(const u8 *p, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (p[i])
			return false;
	return true;
}

// Reads and writes through the iterator operations, as a kernel caller sees them.
long iter_rw(struct file *f, void *buf, size_t n, bool write, int flags = 0)
{
	struct kvec kv = { buf, n };
	struct iov_iter it;
	struct kiocb kiocb = {};
	kiocb.ki_filp = f;
	kiocb.ki_flags = flags;
	iov_iter_kvec(&it, write ? ITER_SOURCE : ITER_DEST, &kv, 1, n);
	return write ? f->f_op->write_iter(&kiocb, &it) : f->f_op->read_iter(&kiocb, &it);
}

void null_zero_full_body(struct ktest *t, struct world &w)
{
	static u8 buf[10000];
	struct file *null = open_mem(t, w, "null", 3);
	struct file *zero = open_mem(t, w, "zero", 5);
	struct file *full = open_mem(t, w, "full", 7);
	KTEST_ASSERT_TRUE(t, null && zero && full);
	user_area up;
	KTEST_ASSERT_TRUE(t, up.create(1, ~0U));
	loff_t pos = 0;

	// null: end of file at once, any write taken whole, every seek lands on 0.
	KTEST_EXPECT_EQ(t, iter_rw(null, buf, sizeof(buf), false), 0L);
	KTEST_EXPECT_EQ(t, iter_rw(null, buf, sizeof(buf), true), (long)sizeof(buf));
	KTEST_EXPECT_EQ(t, null->f_op->read(null, (char *)up.uaddr(0), 10, &pos), 0L);
	KTEST_EXPECT_EQ(t, null->f_op->write(null, (const char *)up.uaddr(0), 1u << 30, &pos), 1L << 30);
	null->f_pos = 99;
	KTEST_EXPECT_EQ(t, vfs_llseek(null, 12345, SEEK_SET), 0L);
	KTEST_EXPECT_EQ(t, vfs_llseek(null, 7, SEEK_END), 0L);
	KTEST_EXPECT_EQ(t, null->f_pos, 0L);

	// zero: reads give zeros of any length, writes vanish.
	memset(buf, 0xa5, sizeof(buf));
	KTEST_EXPECT_EQ(t, iter_rw(zero, buf, sizeof(buf), false), (long)sizeof(buf));
	KTEST_EXPECT_TRUE(t, all_zero(buf, sizeof(buf)));
	KTEST_EXPECT_EQ(t, iter_rw(zero, buf, 333, true), 333L);

	// full: no space for writes, zeros for reads.
	memset(buf, 0xa5, 100);
	KTEST_EXPECT_EQ(t, full->f_op->write(full, (const char *)up.uaddr(0), 2, &pos), (long)-ENOSPC);
	KTEST_EXPECT_EQ(t, iter_rw(full, buf, 100, false), 100L);
	KTEST_EXPECT_TRUE(t, all_zero(buf, 100));

	fput(null);
	fput(zero);
	fput(full);
}

KTEST(memdev, null_zero_full) { run(t, null_zero_full_body); }

// The plain read of /dev/zero into user memory clears in 4096-byte steps and stops at a fault.
KTEST(memdev, zero_read_user)
{
	user_area up;
	KTEST_ASSERT_TRUE(t, up.create(4, 1));
	const struct file_operations *ops = nullptr;
	struct inode inode = {};
	inode.i_rdev = MKDEV(1, 5);
	struct file file = {};
	// The open dispatch installs zero's operations on the file.
	KTEST_ASSERT_EQ(t, memory_open(&inode, &file), 0);
	ops = file.f_op;
	KTEST_ASSERT_TRUE(t, ops && ops->read);

	memset(up.kaddr(0), 0xee, PAGE_SIZE);
	loff_t pos = 0;
	// 10000 bytes from page 0: the hole at page 1 leaves the first 4096.
	KTEST_EXPECT_EQ(t, ops->read(&file, (char *)up.uaddr(0), 10000, &pos), 4096L);
	KTEST_EXPECT_TRUE(t, all_zero(up.kaddr(0), PAGE_SIZE));
	// Starting in the hole nothing is cleared.
	KTEST_EXPECT_EQ(t, ops->read(&file, (char *)up.uaddr(PAGE_SIZE), 10, &pos), (long)-EFAULT);
	// Pages 2 and 3 are whole: 4096 + 1808 bytes.
	// Each page has its own kernel view.
	memset(up.kaddr(2 * PAGE_SIZE), 0xee, PAGE_SIZE);
	memset(up.kaddr(3 * PAGE_SIZE), 0xee, PAGE_SIZE);
	KTEST_EXPECT_EQ(t, ops->read(&file, (char *)up.uaddr(2 * PAGE_SIZE), 5904, &pos), 5904L);
	KTEST_EXPECT_TRUE(t, all_zero(up.kaddr(2 * PAGE_SIZE), PAGE_SIZE));
	KTEST_EXPECT_TRUE(t, all_zero(up.kaddr(3 * PAGE_SIZE), 5904 - PAGE_SIZE));
	KTEST_EXPECT_EQ(t, *up.kaddr(2 * PAGE_SIZE + 5904), (u8)0xee);
}

void port_body(struct ktest *t, struct world &w)
{
	struct file *port = open_mem(t, w, "port", 4);
	KTEST_ASSERT_TRUE(t, port != nullptr);

	static const struct {
		loff_t start, offset;
		int whence;
		loff_t ret;
	} seeks[] = {
		{ 0, 65535, SEEK_SET, 65535 },
		{ 65535, 1, SEEK_CUR, 65536 },
		{ 100, -1, SEEK_SET, -EOVERFLOW },
		{ 100, -4095, SEEK_SET, -EOVERFLOW },
		{ 100, -4096, SEEK_SET, -4096 }, // the first position not read as an error
		{ 100, -101, SEEK_CUR, -EOVERFLOW },
		{ 100, 0, SEEK_END, -EINVAL },
	};
	for (const auto &s : seeks) {
		port->f_pos = s.start;
		loff_t r = vfs_llseek(port, s.offset, s.whence);
		if (r != s.ret)
			ktest_fail(t, __FILE__, __LINE__, "from %lld seek %lld/%d: %lld, expected %lld",
				   (long long)s.start, (long long)s.offset, s.whence, (long long)r,
				   (long long)s.ret);
	}

	user_area up;
	KTEST_ASSERT_TRUE(t, up.create(1, ~0U));
	loff_t pos = 65535;
	KTEST_EXPECT_EQ(t, port->f_op->read(port, (char *)up.uaddr(0), 4, &pos), 1L);
	KTEST_EXPECT_EQ(t, pos, 65536L);
	KTEST_EXPECT_EQ(t, port->f_op->read(port, (char *)up.uaddr(0), 4, &pos), 0L);
	KTEST_EXPECT_EQ(t, pos, 65536L);
	fput(port);

	// Without the raw-I/O capability the port cannot be opened.
	long err = 0;
	KTEST_EXPECT_TRUE(t, unprivileged([&] {
		struct file *f = open_node("/port", O_RDONLY, &err);
		if (f)
			fput(f);
	}));
	KTEST_EXPECT_EQ(t, err, (long)-EPERM);
}

KTEST(memdev, port_positions) { run(t, port_body); }

} // namespace
