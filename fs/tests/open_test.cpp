// The open calls through the system-call table: the openat2 record and its size rules, the
// flag checks of every open call, creation and exclusivity, read-only mounts, what f_flags
// keeps, descriptor-relative names, creat, and close with its flush.
#include "file_fixture.h"
#include <orvex/errno.h>
#include <orvex/file.h>
#include <orvex/libfs.h>
#include <orvex/pagemap.h>

KTEST_SUITE(open, KTEST_LATE);

using namespace file_fixture;

namespace {

constexpr long OPENED = 1000; // any descriptor

enum call { OPEN, OPENAT2 };

struct open_row {
	call how;
	const char *path;
	unsigned long long flags, mode, resolve;
	unsigned long size; // of the openat2 record
	unsigned char byte24; // the record's byte at offset 24
	long want;
};

long do_open(world &w, const open_row &r)
{
	if (r.how == OPEN)
		return w.open(r.path, (unsigned int)r.flags, (unsigned int)r.mode);
	struct open_how how = { r.flags, r.mode, r.resolve };
	// The record may span both buffer pages, which are not adjacent in the kernel's view.
	memset(w.kbuf(0), 0, PAGE_SIZE);
	memset(w.kbuf(PAGE_SIZE), 0, PAGE_SIZE);
	memcpy(w.kbuf(0), &how, sizeof(how));
	w.kbuf(0)[24] = r.byte24;
	return sys(NR_openat2, (unsigned long)AT_FDCWD, w.name(r.path), w.buf(0), r.size);
}

} // namespace

KTEST(open, table)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	static const open_row rows[] = {
		{ OPENAT2, "data", O_RDONLY, 0, 0, 24, 0, OPENED },
		{ OPENAT2, "data", O_RDONLY, 0, 0, 23, 0, -EINVAL },
		{ OPENAT2, "data", O_RDONLY, 0, 0, 32, 0, OPENED },
		{ OPENAT2, "data", O_RDONLY, 0, 0, 32, 1, -E2BIG },
		{ OPENAT2, "data", O_RDONLY, 0, 0, 4096, 0, OPENED },
		{ OPENAT2, "data", O_RDONLY, 0, 0, 4097, 0, -E2BIG },
		{ OPENAT2, "new1", O_CREAT | O_RDWR, 0x1000, 0, 24, 0, -EINVAL },
		{ OPENAT2, "data", O_RDONLY, 0644, 0, 24, 0, -EINVAL },
		{ OPEN, "data", O_RDONLY, 0644, 0, 0, 0, OPENED }, // the older calls drop the mode
		{ OPENAT2, "data", O_RDONLY, 0, 0, 24, 0, OPENED },
		{ OPEN, "a", O_DIRECTORY | O_CREAT, 0644, 0, 0, 0, -EINVAL },
		{ OPEN, "a", O_TMPFILE | O_RDONLY, 0600, 0, 0, 0, -EINVAL },
		{ OPENAT2, "a", O_PATH | O_RDWR, 0, 0, 24, 0, -EINVAL },
		{ OPEN, "a", O_PATH | O_RDWR, 0, 0, 0, 0, OPENED }, // the extra flags are dropped
		{ OPENAT2, "new2", O_CREAT | O_RDWR, 0644, RESOLVE_CACHED_ONLY, 24, 0, -EAGAIN },
		{ OPENAT2, "data", O_RDONLY | O_TRUNC, 0, RESOLVE_CACHED_ONLY, 24, 0, -EAGAIN },
		{ OPENAT2, "data", O_RDONLY, 0, 0x40, 24, 0, -EINVAL },
		{ OPENAT2, "data", O_RDONLY, 0, RESOLVE_STAY_BENEATH | RESOLVE_DIRFD_IS_ROOT, 24, 0, -EINVAL },
		{ OPENAT2, "data", O_RDONLY, 0, RESOLVE_CACHED_ONLY, 24, 0, OPENED },
		{ OPENAT2, "data", 1ULL << 32, 0, 0, 24, 0, -EINVAL },
		{ OPEN, "a/b/file", O_CREAT | O_EXCL | O_RDWR, 0644, 0, 0, 0, -EEXIST },
		{ OPEN, "dangling", O_CREAT | O_EXCL | O_RDWR, 0644, 0, 0, 0, -EEXIST },
		{ OPEN, "a/fresh/", O_CREAT | O_RDWR, 0644, 0, 0, 0, -EISDIR },
		{ OPEN, "a/made", O_CREAT | O_EXCL | O_WRONLY, 0644, 0, 0, 0, OPENED },
		{ OPEN, "mnt/sub/ro", O_WRONLY, 0, 0, 0, 0, -EROFS },
		{ OPEN, "mnt/sub/ro", O_RDONLY, 0, 0, 0, 0, OPENED },
		{ OPEN, "mnt/sub/ro", O_RDONLY | O_CREAT, 0644, 0, 0, 0, OPENED },
		{ OPEN, "mnt/sub/new", O_RDWR | O_CREAT, 0644, 0, 0, 0, -EROFS },
		{ OPEN, "a/missing", O_RDONLY, 0, 0, 0, 0, -ENOENT },
	};
	for (const auto &r : rows) {
		long fd = do_open(w, r);
		bool good = r.want == OPENED ? fd >= 0 : fd == r.want;
		if (!good)
			ktest_fail(t, __FILE__, __LINE__, "%s \"%s\" %#llx mode %#llx resolve %#llx size %lu: %ld, want %ld",
				   r.how == OPEN ? "open" : "openat2", r.path, r.flags, r.mode, r.resolve,
				   r.size, fd, r.want);
		if (fd >= 0) {
			KTEST_EXPECT_EQ(t, fd, 0);
			KTEST_EXPECT_EQ(t, sys(NR_close, (unsigned long)fd), 0);
		}
		// A failed open never leaves its descriptor reserved.
		KTEST_EXPECT_EQ(t, w.open_mask(), 0ul);
	}
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}

// What an open keeps in f_flags and f_mode.
KTEST(open, kept_flags)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	static const struct {
		unsigned int flags;
		unsigned int set, clear;
		fmode_t mode_set, mode_clear;
	} rows[] = {
		{ O_RDWR | O_SYNC, O_SYNC | O_DSYNC | O_LARGEFILE, 0, FMODE_LSEEK | FMODE_PREAD | FMODE_ATOMIC_POS, 0 },
		{ O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY, O_LARGEFILE, O_CREAT | O_TRUNC | O_NOCTTY, FMODE_WRITER, 0 },
		{ O_WRONLY | O_CREAT | O_EXCL, 0, O_CREAT | O_EXCL, FMODE_CREATED, 0 },
		{ O_RDONLY | O_CLOEXEC | O_APPEND, O_APPEND, O_CLOEXEC, FMODE_READ, FMODE_WRITER },
		{ O_PATH | O_CLOEXEC, O_PATH, O_LARGEFILE | O_CLOEXEC, FMODE_PATH, FMODE_READ },
	};
	int made = 0;
	for (const auto &r : rows) {
		char name[16];
		snprintf(name, sizeof(name), "f%d", made++);
		long fd = w.open((r.flags & O_EXCL) ? name : "data", r.flags, 0644);
		KTEST_ASSERT_TRUE(t, fd >= 0);
		struct file *f = w.file_of(fd);
		if ((f->f_flags & (r.set | r.clear)) != r.set || (f->f_mode & (r.mode_set | r.mode_clear)) != r.mode_set)
			ktest_fail(t, __FILE__, __LINE__, "flags %#x: f_flags %#x f_mode %#x", r.flags, f->f_flags, f->f_mode);
		KTEST_EXPECT_EQ(t, get_close_on_exec((unsigned int)fd), (bool)(r.flags & O_CLOEXEC));
		if (r.flags & O_APPEND)
			KTEST_EXPECT_TRUE(t, f->f_iocb_flags & KIOCB_APPEND);
		if (r.flags & O_SYNC)
			KTEST_EXPECT_EQ(t, f->f_iocb_flags & (KIOCB_DSYNC | KIOCB_SYNC), (unsigned)(KIOCB_DSYNC | KIOCB_SYNC));
		sys(NR_close, (unsigned long)fd);
	}
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}

// Names relative to a descriptor: a directory's, refused for other files and for none.
KTEST(open, relative_to_descriptor)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	long dir = w.open("a", O_RDONLY | O_DIRECTORY);
	long pathdir = w.open("a/b", O_PATH);
	long file = w.open("data", O_RDONLY);
	KTEST_ASSERT_TRUE(t, dir == 0 && pathdir == 1 && file == 2);
	long fd = sys(NR_openat, (unsigned long)dir, w.name("b/file"), O_RDONLY, 0);
	KTEST_EXPECT_EQ(t, fd, 3);
	KTEST_EXPECT_TRUE(t, fd == 3 && w.file_of(3)->f_path.dentry == w.tr.file);
	sys(NR_close, 3);
	fd = sys(NR_openat, (unsigned long)pathdir, w.name("file"), O_RDONLY, 0);
	KTEST_EXPECT_EQ(t, fd, 3);
	sys(NR_close, 3);
	KTEST_EXPECT_EQ(t, sys(NR_openat, (unsigned long)file, w.name("x"), O_RDONLY, 0), -ENOTDIR);
	KTEST_EXPECT_EQ(t, sys(NR_openat, 77, w.name("x"), O_RDONLY, 0), -EBADF);
	// An absolute name does not look at the descriptor.
	KTEST_EXPECT_EQ(t, sys(NR_openat, 77, w.name("/data"), O_RDONLY, 0), 3);
	sys(NR_close_range, 0, ~0U, 0);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}

// creat makes a write-only, truncated file; close flushes, releases at once, and turns a
// restart code of the flush into -EINTR with the descriptor closed.
KTEST(open, creat_and_close)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	long fd = sys(NR_creat, w.name("a/c1"), 0170644);
	KTEST_ASSERT_EQ(t, fd, 0);
	struct file *f = w.file_of(fd);
	KTEST_EXPECT_EQ(t, f->f_mode & (FMODE_READ | FMODE_WRITE | FMODE_CREATED), FMODE_WRITE | FMODE_CREATED);
	KTEST_EXPECT_EQ(t, f->f_inode->i_mode, (umode_t)(S_IFREG | 0644));
	sys(NR_close, 0);

	fd = w.open("data", O_RDONLY);
	KTEST_ASSERT_EQ(t, fd, 0);
	fc.flush_ret = -ERESTARTSYS;
	KTEST_EXPECT_EQ(t, sys(NR_close, 0), -EINTR);
	fc.flush_ret = 0;
	KTEST_EXPECT_EQ(t, fc.flushes, 1);
	KTEST_EXPECT_EQ(t, fc.releases, 1); // before close returned
	KTEST_EXPECT_EQ(t, w.open_mask(), 0ul);
	KTEST_EXPECT_EQ(t, sys(NR_close, 0), -EBADF);
	KTEST_EXPECT_EQ(t, sys(NR_close, 5000), -EBADF);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}

// Refusals after the filesystem's open ran: the file was opened, so its release runs.
KTEST(open, refused_after_open)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	KTEST_EXPECT_EQ(t, w.open("data", O_RDONLY | O_DIRECT), -EINVAL);
	KTEST_EXPECT_EQ(t, fc.opens, 1);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
	KTEST_EXPECT_EQ(t, fc.releases, 1);
	// A page cache that does direct I/O lets the same open through.
	static const struct address_space_operations direct_aops = { .direct_IO = noop_direct_IO };
	static struct address_space direct_cache;
	address_space_init_once(&direct_cache);
	direct_cache.host = w.data->d_inode;
	direct_cache.a_ops = &direct_aops;
	struct address_space *saved = w.data->d_inode->i_mapping;
	w.data->d_inode->i_mapping = &direct_cache;
	long fd = w.open("data", O_RDONLY | O_DIRECT);
	KTEST_EXPECT_EQ(t, fd, 0);
	if (fd >= 0) {
		struct file *f = fget((unsigned int)fd);
		KTEST_EXPECT_TRUE(t, f && (f->f_mode & FMODE_CAN_ODIRECT) && (f->f_flags & O_DIRECT));
		if (f)
			fput(f);
		sys(NR_close, fd);
	}
	w.data->d_inode->i_mapping = saved;
	KTEST_EXPECT_EQ(t, fc.opens, 2);
	KTEST_EXPECT_EQ(t, fc.releases, 2);
	// Writers are denied while the file runs as a program.
	atomic_set(&w.data->d_inode->i_writecount, -1);
	KTEST_EXPECT_EQ(t, w.open("data", O_WRONLY), -ETXTBSY);
	KTEST_EXPECT_EQ(t, w.open("data", O_RDONLY), 0);
	atomic_set(&w.data->d_inode->i_writecount, 0);
	KTEST_EXPECT_EQ(t, fc.opens, 3);
	KTEST_EXPECT_EQ(t, atomic_read(&w.data->d_inode->i_readcount), 1);
	sys(NR_close, 0);
	KTEST_EXPECT_EQ(t, atomic_read(&w.data->d_inode->i_readcount), 0);
	KTEST_EXPECT_EQ(t, w.open_mask(), 0ul);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}
