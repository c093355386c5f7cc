// tmpfs files: holes and their reads, seeking to data and holes, preallocation and hole
// punching, truncation, symbolic links in memory and in a page, rename flags and whiteouts,
// file attributes and file handles; every row leaves no inode and no commit charge behind.
#include "tmpfs_fixture.h"
#include "../../fs/internal.h"
#include "../../fs/attr.h"
#include <orvex/delay.h>
#include <orvex/exportfs.h>
#include <orvex/fiemap.h>
#include <orvex/libfs.h>
#include <orvex/mman.h>
#include <orvex/mnt_idmapping.h>
#include <orvex/pagemap.h>
#include <orvex/stat.h>

KTEST_SUITE(tmpfs_file, KTEST_LATE);

extern "C" unsigned long vm_memory_committed(void);

using namespace tmpfs_fixture;

namespace {

constexpr int FALLOC_FL_KEEP_SIZE = 0x1;
constexpr int FALLOC_FL_PUNCH_HOLE = 0x2;

// Whether len bytes at pos read back as c.
bool reads_as(struct file *f, loff_t pos, size_t len, char c)
{
	static char buf[4096];
	while (len) {
		size_t n = len < sizeof(buf) ? len : sizeof(buf);
		if (kernel_read(f, buf, n, &pos) != (ssize_t)n)
			return false;
		for (size_t i = 0; i < n; i++)
			if (buf[i] != c)
				return false;
		len -= n;
	}
	return true;
}

// What a row must give back once its mount is gone: the inodes and the commit charge. The
// last references of an unmounted tree go from deferred work, so the check waits for them a
// bounded while.
struct baseline {
	struct ktest *t;
	int made = init_mkdir("/tmpfs_file", 0755); // the mount point stays: made before counting
	long inodes = get_nr_inodes();
	unsigned long committed = vm_memory_committed();

	explicit baseline(struct ktest *test) : t(test) {}
	~baseline()
	{
		for (int i = 0; i < 100 && (get_nr_inodes() != inodes ||
					    vm_memory_committed() != committed); i++) {
			flush_delayed_fput();
			msleep(10);
		}
		KTEST_EXPECT_EQ(t, get_nr_inodes(), inodes);
		KTEST_EXPECT_EQ(t, vm_memory_committed(), committed);
	}
};

// A mount for one row; members go in reverse, so the mount is gone before the check.
struct row_mount {
	baseline base;
	mounted m;
	explicit row_mount(struct ktest *test) : base(test), m("/tmpfs_file", "size=1m") {}
};

unsigned long cached(struct file *f) { return file_inode(f)->i_mapping->nrpages; }

} // namespace

KTEST(tmpfs_file, holes_read_as_zeroes)
{
	row_mount r(t);
	mounted &m = r.m;
	KTEST_ASSERT_EQ(t, m.err, 0);
	struct file *f = m.open("h");
	KTEST_ASSERT_TRUE(t, !IS_ERR(f));
	loff_t pos = 8192;
	KTEST_EXPECT_EQ(t, kernel_write(f, "z", 1, &pos), 1);
	KTEST_EXPECT_EQ(t, m.statfs().f_bfree, 255u);

	// A hole reads as zeroes and charges nothing.
	KTEST_EXPECT_TRUE(t, reads_as(f, 0, 8192, 0));
	KTEST_EXPECT_EQ(t, cached(f), 1u);
	KTEST_EXPECT_EQ(t, m.statfs().f_bfree, 255u);
	// At the size: nothing.
	char c;
	pos = 8193;
	KTEST_EXPECT_EQ(t, kernel_read(f, &c, 1, &pos), 0);
	pos = 100000;
	KTEST_EXPECT_EQ(t, kernel_read(f, &c, 1, &pos), 0);

	// Data and holes: page 0 and 1 a hole, page 2 data.
	KTEST_EXPECT_EQ(t, vfs_llseek(f, 0, SEEK_DATA), 8192);
	KTEST_EXPECT_EQ(t, vfs_llseek(f, 0, SEEK_HOLE), 0);
	KTEST_EXPECT_EQ(t, vfs_llseek(f, 8192, SEEK_HOLE), 8193);
	KTEST_EXPECT_EQ(t, vfs_llseek(f, 8193, SEEK_DATA), -ENXIO);
	KTEST_EXPECT_EQ(t, vfs_llseek(f, -1, SEEK_DATA), -ENXIO);
	KTEST_EXPECT_EQ(t, vfs_llseek(f, -1, SEEK_HOLE), -ENXIO);
	__fput_sync(f);
	KTEST_EXPECT_EQ(t, m.unlink("h"), 0);
	KTEST_EXPECT_EQ(t, m.statfs().f_bfree, 256u);
}

KTEST(tmpfs_file, fallocate_modes)
{
	row_mount r(t);
	mounted &m = r.m;
	KTEST_ASSERT_EQ(t, m.err, 0);
	struct file *f = m.open("p");
	KTEST_ASSERT_TRUE(t, !IS_ERR(f));

	KTEST_EXPECT_EQ(t, vfs_fallocate(f, 4, 0, 4096), -EOPNOTSUPP);
	KTEST_EXPECT_EQ(t, fill(f, 0, 100, 'a'), 100);
	// Keep-size beyond the size: pages are there, the size stays, they read as zeroes.
	KTEST_EXPECT_EQ(t, vfs_fallocate(f, FALLOC_FL_KEEP_SIZE, 0, 3 * 4096), 0);
	KTEST_EXPECT_EQ(t, file_inode(f)->i_size, 100);
	KTEST_EXPECT_EQ(t, cached(f), 3u);
	KTEST_EXPECT_EQ(t, m.statfs().f_bfree, 253u);
	KTEST_EXPECT_TRUE(t, reads_as(f, 0, 100, 'a'));
	KTEST_EXPECT_EQ(t, file_inode(f)->i_size, 100);
	// Growing the file over them: the preallocated pages read as zeroes.
	KTEST_EXPECT_EQ(t, vfs_fallocate(f, 0, 0, 3 * 4096), 0);
	KTEST_EXPECT_EQ(t, file_inode(f)->i_size, 3 * 4096);
	KTEST_EXPECT_TRUE(t, reads_as(f, 100, 3 * 4096 - 100, 0));
	KTEST_EXPECT_EQ(t, m.statfs().f_bfree, 253u);
	__fput_sync(f);
	KTEST_EXPECT_EQ(t, m.unlink("p"), 0);
}

KTEST(tmpfs_file, punch_and_truncate)
{
	row_mount r(t);
	mounted &m = r.m;
	KTEST_ASSERT_EQ(t, m.err, 0);
	struct file *f = m.open("q");
	KTEST_ASSERT_TRUE(t, !IS_ERR(f));
	KTEST_EXPECT_EQ(t, fill(f, 0, 4 * 4096, 'a'), 4 * 4096);

	// Bytes 100 to 8291: the partial pages are zeroed, page 1 leaves the cache.
	KTEST_EXPECT_EQ(t, vfs_fallocate(f, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 100, 8192), 0);
	KTEST_EXPECT_EQ(t, file_inode(f)->i_size, 4 * 4096);
	KTEST_EXPECT_TRUE(t, reads_as(f, 0, 100, 'a'));
	KTEST_EXPECT_TRUE(t, reads_as(f, 100, 8192, 0));
	KTEST_EXPECT_TRUE(t, reads_as(f, 8292, 4 * 4096 - 8292, 'a'));
	KTEST_EXPECT_EQ(t, cached(f), 3u);
	KTEST_EXPECT_TRUE(t, filemap_get_entry(f->f_mapping, 1) == nullptr);
	KTEST_EXPECT_EQ(t, m.statfs().f_bfree, 253u);

	// Truncation to 1000 zeroes the rest of its page; growing back shows the zeroes.
	KTEST_EXPECT_EQ(t, do_truncate(&nop_mnt_idmap, f->f_path.dentry, 1000, 0, f), 0);
	KTEST_EXPECT_EQ(t, cached(f), 1u);
	KTEST_EXPECT_EQ(t, m.statfs().f_bfree, 255u);
	KTEST_EXPECT_EQ(t, do_truncate(&nop_mnt_idmap, f->f_path.dentry, 4096, 0, f), 0);
	KTEST_EXPECT_TRUE(t, reads_as(f, 0, 100, 'a'));
	KTEST_EXPECT_TRUE(t, reads_as(f, 1000, 4096 - 1000, 0));
	__fput_sync(f);
	KTEST_EXPECT_EQ(t, m.unlink("q"), 0);
}

namespace {

// The target of the link at path, read through its inode.
bool link_reads(const char *path, const char *want, bool *in_memory)
{
	struct path p;
	if (kern_path(path, 0, &p))
		return false;
	struct inode *inode = d_inode(p.dentry);
	struct delayed_call done = {};
	const char *body = inode->i_op->get_link(p.dentry, inode, &done);
	bool ok = !IS_ERR(body) && !strcmp(body, want) && inode->i_size == (loff_t)strlen(want);
	*in_memory = inode->i_link != nullptr;
	do_delayed_call(&done);
	path_put(&p);
	return ok;
}

} // namespace

KTEST(tmpfs_file, symlink_targets)
{
	row_mount r(t);
	mounted &m = r.m;
	KTEST_ASSERT_EQ(t, m.err, 0);
	static char target[4097];
	char path[64];

	static const struct {
		size_t len;
		int err;
		bool in_memory;
	} rows[] = {
		{ 1, 0, true },
		{ 127, 0, true },
		{ 128, 0, false },
		{ 4095, 0, false },
		{ 4096, -ENAMETOOLONG, false },
	};
	for (const auto &row : rows) {
		for (size_t i = 0; i < row.len; i++)
			target[i] = (char)('a' + (i * 7 + row.len) % 26);
		target[row.len] = '\0';
		int err = init_symlink(target, m.at("l", path, sizeof(path)));
		if (err != row.err) {
			ktest_fail(t, __FILE__, __LINE__, "%zu bytes: %d, expected %d", row.len, err, row.err);
			continue;
		}
		if (err)
			continue;
		bool in_memory = false;
		if (!link_reads(path, target, &in_memory) || in_memory != row.in_memory)
			ktest_fail(t, __FILE__, __LINE__, "%zu bytes: read back wrong or in memory %d",
				   row.len, in_memory);
		KTEST_EXPECT_EQ(t, m.unlink("l"), 0);
	}
	KTEST_EXPECT_EQ(t, m.statfs().f_bfree, 256u);
}

KTEST(tmpfs_file, rename_flags_and_whiteout)
{
	row_mount r(t);
	mounted &m = r.m;
	KTEST_ASSERT_EQ(t, m.err, 0);
	struct file *f = m.open("old");
	KTEST_ASSERT_TRUE(t, !IS_ERR(f));
	__fput_sync(f);

	struct dentry *root = m.root.dentry;
	struct inode *dir = d_inode(root);
	inode_lock(dir);
	struct dentry *old = lookup_one_len("old", root, 3);
	struct dentry *nd = lookup_one_len("new", root, 3);
	int bad = dir->i_op->rename(&nop_mnt_idmap, dir, old, dir, nd, 8);
	int ok = dir->i_op->rename(&nop_mnt_idmap, dir, old, dir, nd, 4);
	if (!ok)
		d_move(old, nd);
	inode_unlock(dir);
	KTEST_EXPECT_EQ(t, bad, -EINVAL);
	KTEST_EXPECT_EQ(t, ok, 0);
	dput(old);
	dput(nd);

	char path[64];
	struct kstat st = {};
	KTEST_EXPECT_EQ(t, init_stat(m.at("old", path, sizeof(path)), &st, 0), 0);
	KTEST_EXPECT_EQ(t, st.mode, (umode_t)S_IFCHR);
	KTEST_EXPECT_EQ(t, st.rdev, 0u);
	KTEST_EXPECT_EQ(t, init_stat(m.at("new", path, sizeof(path)), &st, 0), 0);
	KTEST_EXPECT_TRUE(t, S_ISREG(st.mode));
	// The root: its two entries and two of its own.
	KTEST_EXPECT_EQ(t, d_inode(root)->i_size, 80);
	KTEST_EXPECT_EQ(t, m.unlink("old"), 0);
	KTEST_EXPECT_EQ(t, m.unlink("new"), 0);
}

KTEST(tmpfs_file, attributes_and_handles)
{
	row_mount r(t);
	mounted &m = r.m;
	KTEST_ASSERT_EQ(t, m.err, 0);
	struct file *f = m.open("a");
	KTEST_ASSERT_TRUE(t, !IS_ERR(f));
	struct dentry *d = f->f_path.dentry;
	struct inode *inode = file_inode(f);

	struct fileattr fa = {};
	fileattr_fill_flags(&fa, 0x100);
	KTEST_EXPECT_EQ(t, vfs_fileattr_set(&nop_mnt_idmap, d, &fa), -EOPNOTSUPP);
	fileattr_fill_flags(&fa, FS_IMMUTABLE_FL | FS_NODUMP_FL);
	KTEST_EXPECT_EQ(t, vfs_fileattr_set(&nop_mnt_idmap, d, &fa), 0);
	KTEST_EXPECT_TRUE(t, (inode->i_flags & S_IMMUTABLE) != 0);
	struct fileattr got = {};
	KTEST_EXPECT_EQ(t, vfs_fileattr_get(d, &got), 0);
	KTEST_EXPECT_EQ(t, got.flags, FS_IMMUTABLE_FL | FS_NODUMP_FL);
	// Immutable: no writing.
	KTEST_EXPECT_EQ(t, inode_permission(&nop_mnt_idmap, inode, MAY_WRITE), -EPERM);
	fileattr_fill_flags(&fa, 0);
	KTEST_EXPECT_EQ(t, vfs_fileattr_set(&nop_mnt_idmap, d, &fa), 0);
	KTEST_EXPECT_EQ(t, inode->i_flags & S_IMMUTABLE, 0u);
	__fput_sync(f);
	KTEST_EXPECT_EQ(t, m.unlink("a"), 0);
}

KTEST(tmpfs_file, file_handles)
{
	row_mount r(t);
	mounted &m = r.m;
	KTEST_ASSERT_EQ(t, m.err, 0);
	struct file *f = m.open("a");
	KTEST_ASSERT_TRUE(t, !IS_ERR(f));
	struct dentry *d = f->f_path.dentry;
	struct inode *inode = file_inode(f);

	// A handle: too small a buffer asks for three words.
	const struct export_operations *ops = m.sb()->s_export_op;
	u32 fh[3];
	int len = 2;
	KTEST_EXPECT_EQ(t, ops->encode_fh(inode, fh, &len, nullptr), 255);
	KTEST_EXPECT_EQ(t, len, 3);
	len = 3;
	KTEST_EXPECT_EQ(t, ops->encode_fh(inode, fh, &len, nullptr), 1);
	KTEST_EXPECT_EQ(t, fh[0], inode->i_generation);
	KTEST_EXPECT_EQ(t, fh[1], (u32)inode->i_ino);
	struct dentry *found = ops->fh_to_dentry(m.sb(), (struct fid *)fh, 3, 1);
	KTEST_EXPECT_TRUE(t, found == d);
	if (found && !IS_ERR(found))
		dput(found);
	fh[0]++;
	KTEST_EXPECT_TRUE(t, ops->fh_to_dentry(m.sb(), (struct fid *)fh, 3, 1) == nullptr);
	KTEST_EXPECT_TRUE(t, ops->fh_to_dentry(m.sb(), (struct fid *)fh, 2, 1) == nullptr);
	KTEST_EXPECT_EQ(t, PTR_ERR(ops->get_parent(d)), (long)-ESTALE);
	__fput_sync(f);
	KTEST_EXPECT_EQ(t, m.unlink("a"), 0);
}
