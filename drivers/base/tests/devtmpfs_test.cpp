// devtmpfs: a class device's node and the directories of its name appear in a second mount of
// "devtmpfs" (the same instance), with the node's number, mode and owner; deleting the device
// removes them, but leaves a node that something else put in its place.
#include "drivers/base/base.h"
#include "fs/attr.h"
#include "fs/namei.h"
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fcntl.h>
#include <orvex/file.h>
#include <orvex/fs.h>
#include <orvex/kobj_map.h>
#include <orvex/mnt_idmapping.h>
#include <orvex/mount.h>
#include <orvex/stat.h>
#include <orvex/string.h>
#include <uapi/stat.h>
#include "testing/ktest/ktest.h"

KTEST_SUITE(devtmpfs, KTEST_LATE);

namespace {

// A major that no driver of this image takes.
constexpr unsigned int TEST_MAJOR = 242;

struct dev_mount {
	struct file_system_type *type = get_fs_type("devtmpfs");
	struct vfsmount *mnt = type ? vfs_kern_mount(type, 0, "devtmpfs", nullptr)
				    : static_cast<struct vfsmount *>(ERR_PTR(-ENODEV));
	~dev_mount()
	{
		if (!IS_ERR(mnt))
			kern_unmount(mnt);
		if (type)
			put_filesystem(type);
	}
	bool ok() const { return !IS_ERR(mnt); }

	// 0 with the entry's status, or the lookup's error.
	int stat(const char *name, struct kstat *st) const
	{
		struct path path;
		int err = vfs_path_lookup(mnt->mnt_root, mnt, name, 0, &path);
		if (err)
			return err;
		err = vfs_getattr(&path, st, STATX_BASIC_STATS, 0);
		path_put(&path);
		return err;
	}

	int unlink(const char *name) const
	{
		struct inode *dir = d_inode(mnt->mnt_root);
		inode_lock(dir);
		struct dentry *d = lookup_one_len(name, mnt->mnt_root, (int)strlen(name));
		int err = IS_ERR(d) ? (int)PTR_ERR(d) : vfs_unlink(&nop_mnt_idmap, dir, d, nullptr);
		if (!IS_ERR(d))
			dput(d);
		inode_unlock(dir);
		return err;
	}

	int create_file(const char *name) const
	{
		struct path root = { mnt, mnt->mnt_root };
		struct file *f = file_open_root(&root, name, O_CREAT | O_WRONLY, 0644);
		if (IS_ERR(f))
			return (int)PTR_ERR(f);
		fput(f);
		return 0;
	}
};

struct test_class {
	struct class_ *cls = class_create("devtmpfs_test");
	~test_class()
	{
		if (!IS_ERR_OR_NULL(cls))
			class_destroy(cls);
	}
	bool ok() const { return !IS_ERR_OR_NULL(cls); }
};

} // namespace

KTEST(devtmpfs, nested_name_makes_directory_and_node)
{
	test_class c;
	dev_mount m;
	KTEST_ASSERT_TRUE(t, c.ok() && m.ok());
	// The public mount is the internal instance itself.
	KTEST_EXPECT_STREQ(t, m.mnt->mnt_sb->s_type->name, "devtmpfs");

	dev_t devt = MKDEV(TEST_MAJOR, 7);
	struct device *dev = device_create(c.cls, nullptr, devt, nullptr, "a!b");
	KTEST_ASSERT_TRUE(t, !IS_ERR(dev));
	struct kstat st = {};
	KTEST_ASSERT_EQ(t, m.stat("a", &st), 0);
	KTEST_EXPECT_TRUE(t, S_ISDIR(st.mode));
	KTEST_EXPECT_EQ(t, st.mode & 07777, 0755);
	KTEST_ASSERT_EQ(t, m.stat("a/b", &st), 0);
	KTEST_EXPECT_TRUE(t, S_ISCHR(st.mode));
	KTEST_EXPECT_EQ(t, st.mode & 07777, 0600);
	KTEST_EXPECT_EQ(t, st.rdev, devt);
	KTEST_EXPECT_EQ(t, st.uid.val, 0u);
	KTEST_EXPECT_EQ(t, st.gid.val, 0u);

	device_destroy(c.cls, devt);
	KTEST_EXPECT_EQ(t, m.stat("a/b", &st), -ENOENT);
	KTEST_EXPECT_EQ(t, m.stat("a", &st), -ENOENT);
}

KTEST(devtmpfs, a_replaced_node_stays)
{
	test_class c;
	dev_mount m;
	KTEST_ASSERT_TRUE(t, c.ok() && m.ok());
	dev_t devt = MKDEV(TEST_MAJOR, 8);
	struct device *dev = device_create(c.cls, nullptr, devt, nullptr, "dtrepl");
	KTEST_ASSERT_TRUE(t, !IS_ERR(dev));
	struct kstat st = {};
	KTEST_ASSERT_EQ(t, m.stat("dtrepl", &st), 0);
	KTEST_EXPECT_TRUE(t, S_ISCHR(st.mode));

	// Something else puts a file of its own under the node's name.
	KTEST_ASSERT_EQ(t, m.unlink("dtrepl"), 0);
	KTEST_ASSERT_EQ(t, m.create_file("dtrepl"), 0);
	device_destroy(c.cls, devt);
	KTEST_ASSERT_EQ(t, m.stat("dtrepl", &st), 0);
	KTEST_EXPECT_TRUE(t, S_ISREG(st.mode));
	KTEST_EXPECT_EQ(t, m.unlink("dtrepl"), 0);
}
