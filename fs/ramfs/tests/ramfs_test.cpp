// Tests of ramfs mounted in-kernel: its one option, statistics, a file written and read
// back through the page cache, and the pages given back at unmount.
#include "testing/ktest/ktest.h"
#include <orvex/err.h>
#include <orvex/fs_context.h>
#include <orvex/libfs.h>
#include <orvex/mount.h>
#include <orvex/pagemap.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/uio.h>
#include "fs/ramfs/internal.h"

KTEST_SUITE(ramfs, KTEST_LATE);

namespace {

struct vfsmount *mount_ramfs(const char *mode)
{
	struct fs_context *fc = fs_context_for_mount(&ramfs_fs_type, 0);
	if (IS_ERR(fc))
		return (struct vfsmount *)fc;
	int ret = vfs_parse_fs_string(fc, "source", "ramfs", 5);
	if (!ret && mode)
		ret = vfs_parse_fs_string(fc, "mode", mode, strlen(mode));
	// Unknown options are accepted and ignored.
	if (!ret)
		ret = vfs_parse_fs_string(fc, "no_such_option", "1", 1);
	struct vfsmount *mnt = ret ? (struct vfsmount *)ERR_PTR(ret) : fc_mount(fc);
	put_fs_context(fc);
	return mnt;
}

ssize_t file_io(struct file *file, bool write, char *buf, size_t len, loff_t pos)
{
	struct kvec kv = { buf, len };
	struct iov_iter iter;
	struct kiocb kiocb;

	init_sync_kiocb(&kiocb, file);
	kiocb.ki_pos = pos;
	iov_iter_kvec(&iter, write ? ITER_SOURCE : ITER_DEST, &kv, 1, len);
	return write ? file->f_op->write_iter(&kiocb, &iter) : file->f_op->read_iter(&kiocb, &iter);
}

} // namespace

KTEST(ramfs, mount_options_and_statfs)
{
	static const struct {
		const char *mode;
		umode_t root_mode;
		const char *shown;
	} cases[] = {
		{ nullptr, 0755, "" },
		{ "1777", 01777, ",mode=1777" },
		{ "755", 0755, "" },
		{ "17777", 07777, ",mode=7777" }, // stored masked to the permission bits
	};
	for (const auto &c : cases) {
		struct vfsmount *mnt = mount_ramfs(c.mode);
		if (IS_ERR(mnt)) {
			ktest_fail(t, __FILE__, __LINE__, "mode %s: mount %ld", c.mode, PTR_ERR(mnt));
			continue;
		}
		struct super_block *sb = mnt->mnt_sb;
		char text[64] = {};
		struct seq_file m = { .buf = text, .size = sizeof(text) };
		sb->s_op->show_options(&m, sb->s_root);
		umode_t mode = d_inode(sb->s_root)->i_mode;
		if (mode != (S_IFDIR | c.root_mode) || strcmp(text, c.shown))
			ktest_fail(t, __FILE__, __LINE__, "mode %s: root %o, shown \"%s\"", c.mode,
				   mode, text);
		struct kstatfs st;
		KTEST_EXPECT_EQ(t, sb->s_op->statfs(sb->s_root, &st), 0);
		KTEST_EXPECT_EQ(t, (unsigned long)st.f_type, RAMFS_MAGIC);
		mntput(mnt);
	}
}

KTEST(ramfs, file_through_the_page_cache)
{
	struct vfsmount *mnt = mount_ramfs("1777");
	KTEST_ASSERT_TRUE(t, !IS_ERR(mnt));
	struct dentry *root = mnt->mnt_root;
	struct inode *dir = d_inode(root);

	struct dentry *dentry = d_alloc_name(root, "data");
	down_write(&dir->i_rwsem);
	// As a path walk would: the lookup finds nothing and hashes the name, then create.
	KTEST_EXPECT_EQ(t, dir->i_op->lookup(dir, dentry, 0), nullptr);
	KTEST_EXPECT_EQ(t, dir->i_op->create(nullptr, dir, dentry, 0644, true), 0);
	up_write(&dir->i_rwsem);
	struct inode *inode = d_inode(dentry);
	KTEST_ASSERT_TRUE(t, inode && S_ISREG(inode->i_mode));
	KTEST_EXPECT_TRUE(t, mapping_unevictable(inode->i_mapping));

	struct file *file = (struct file *)kzalloc(sizeof(*file), GFP_KERNEL);
	file->f_path.mnt = mnt;
	file->f_path.dentry = dentry;
	file->f_inode = inode;
	file->f_mapping = inode->i_mapping;
	file->f_op = inode->i_fop;
	file->f_mode = FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;

	// Three pages and a bit, written from an offset inside the first page.
	constexpr size_t len = 3 * 4096 + 123;
	char *out = (char *)kmalloc(len, GFP_KERNEL);
	char *in = (char *)kzalloc(len + 100, GFP_KERNEL);
	for (size_t i = 0; i < len; i++)
		out[i] = (char)(i * 7 + 1);
	KTEST_EXPECT_EQ(t, file_io(file, true, out, len, 100), (ssize_t)len);
	KTEST_EXPECT_EQ(t, inode->i_size, (loff_t)(len + 100));
	KTEST_EXPECT_EQ(t, inode->i_mapping->nrpages, 4UL);
	KTEST_EXPECT_EQ(t, file_io(file, false, in, len + 100, 0), (ssize_t)(len + 100));
	// The bytes before the write read as zeros.
	bool zeros = true;
	for (size_t i = 0; i < 100; i++)
		zeros &= in[i] == 0;
	KTEST_EXPECT_TRUE(t, zeros);
	KTEST_EXPECT_TRUE(t, !memcmp(in + 100, out, len));
	// Hold the folios, so that the unmount can be seen letting go of them.
	struct folio *folios[4];
	for (unsigned long i = 0; i < 4; i++)
		folios[i] = filemap_get_folio(inode->i_mapping, i);
	kfree(in);
	kfree(out);
	kfree(file);
	dput(dentry);

	// The unmount takes every page out of the page cache: only our references are left.
	mntput(mnt);
	for (struct folio *folio : folios) {
		if (IS_ERR_OR_NULL(folio)) {
			ktest_fail(t, __FILE__, __LINE__, "a written page was not cached");
			continue;
		}
		KTEST_EXPECT_EQ(t, folio->mapping, nullptr);
		KTEST_EXPECT_EQ(t, folio_ref_count(folio), 1);
		folio_put(folio);
	}
}
