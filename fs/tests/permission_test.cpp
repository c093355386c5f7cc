// Permission checks with test credentials: the mode bits of owner, group and others, the
// capability overrides, deletion from sticky directories, the shared-directory protections
// and opens on a read-only filesystem.
#include "mount_fixture.h"
#include <orvex/cred.h>
#include <orvex/errno.h>

KTEST_SUITE(permission, KTEST_LATE);

namespace {

using namespace mount_fixture;

constexpr int CAP_DAC_OVERRIDE = 1;
constexpr int CAP_DAC_READ_SEARCH = 2;
constexpr int CAP_FOWNER = 3;
constexpr unsigned int OVR = 1u << CAP_DAC_OVERRIDE;
constexpr unsigned int RS = 1u << CAP_DAC_READ_SEARCH;
constexpr unsigned int FOWN = 1u << CAP_FOWNER;

// The capabilities the current case holds, answered for every inode alike.
unsigned int held_caps;
bool held_capable(struct mnt_idmap *, const struct inode *, int cap) { return held_caps & (1u << cap); }

// The current task acts as (fsuid, fsgid) with the given capabilities while it lives. The
// filesystem ids are the ones the checks read; the task's other ids are left alone.
struct acting_as {
	struct cred *cred;
	kuid_t saved_uid;
	kgid_t saved_gid;
	bool (*saved_capable)(struct mnt_idmap *, const struct inode *, int);
	acting_as(uid_t uid, gid_t gid, unsigned int caps)
		: cred(const_cast<struct cred *>(current_cred())), saved_uid(cred->fsuid),
		  saved_gid(cred->fsgid), saved_capable(vfs_capable_wrt_inode)
	{
		cred->fsuid.val = uid;
		cred->fsgid.val = gid;
		held_caps = caps;
		vfs_capable_wrt_inode = held_capable;
	}
	~acting_as()
	{
		cred->fsuid = saved_uid;
		cred->fsgid = saved_gid;
		vfs_capable_wrt_inode = saved_capable;
	}
};

struct protected_settings {
	int fifos, regular;
	protected_settings(int f, int r) : fifos(sysctl_protected_fifos), regular(sysctl_protected_regular)
	{
		sysctl_protected_fifos = f;
		sysctl_protected_regular = r;
	}
	~protected_settings()
	{
		sysctl_protected_fifos = fifos;
		sysctl_protected_regular = regular;
	}
};

struct inode *owned(struct super_block *sb, umode_t mode, uid_t uid, gid_t gid)
{
	struct inode *inode = make_inode(sb, mode);
	if (inode) {
		inode->i_uid.val = uid;
		inode->i_gid.val = gid;
	}
	return inode;
}

} // namespace

// (mode, owner, group, caller, caller's group, capabilities, mask) -> result.
KTEST(permission, mode_bits_and_overrides)
{
	tree tr;
	KTEST_ASSERT_TRUE(t, tr.ok);
	static const struct {
		umode_t mode;
		uid_t uid;
		gid_t gid;
		uid_t fsuid;
		gid_t fsgid;
		unsigned int caps;
		int mask;
		int want;
	} rows[] = {
		// The owner class decides for the owner.
		{ S_IFREG | 0644, 1000, 100, 1000, 100, 0, MAY_READ | MAY_WRITE, 0 },
		{ S_IFREG | 0644, 1000, 100, 1000, 100, 0, MAY_EXEC, -EACCES },
		// An owner without owner-write is refused although group and others may write.
		{ S_IFREG | 0466, 1000, 100, 1000, 100, 0, MAY_WRITE, -EACCES },
		{ S_IFREG | 0466, 1000, 100, 2000, 100, 0, MAY_WRITE, 0 },
		// The group class decides for members where it differs from the other class.
		{ S_IFREG | 0640, 0, 100, 1000, 100, 0, MAY_READ, 0 },
		{ S_IFREG | 0640, 0, 100, 1000, 100, 0, MAY_WRITE, -EACCES },
		{ S_IFREG | 0604, 0, 100, 1000, 100, 0, MAY_READ, -EACCES },
		{ S_IFREG | 0604, 0, 100, 1000, 200, 0, MAY_READ, 0 },
		{ S_IFREG | 0600, 0, 100, 1000, 200, 0, MAY_READ, -EACCES },
		// Overriding never executes a file that has no execute bit at all.
		{ S_IFREG | 0600, 0, 0, 1000, 100, OVR, MAY_EXEC, -EACCES },
		{ S_IFREG | 0601, 0, 0, 1000, 100, OVR, MAY_EXEC, 0 },
		{ S_IFREG | 0600, 0, 0, 1000, 100, OVR, MAY_READ | MAY_WRITE, 0 },
		// Read-search grants reading files and searching directories only.
		{ S_IFREG | 0600, 0, 0, 1000, 100, RS, MAY_READ, 0 },
		{ S_IFREG | 0600, 0, 0, 1000, 100, RS, MAY_WRITE, -EACCES },
		{ S_IFREG | 0600, 0, 0, 1000, 100, RS, MAY_READ | MAY_EXEC, -EACCES },
		{ S_IFDIR | 0700, 0, 0, 1000, 100, RS, MAY_EXEC | MAY_READ, 0 },
		{ S_IFDIR | 0700, 0, 0, 1000, 100, RS, MAY_WRITE | MAY_EXEC, -EACCES },
		{ S_IFDIR | 0700, 0, 0, 1000, 100, OVR, MAY_WRITE | MAY_EXEC, 0 },
		{ S_IFDIR | 0700, 0, 0, 1000, 100, 0, MAY_EXEC, -EACCES },
	};
	for (const auto &row : rows) {
		struct inode *inode = owned(tr.root->mnt.mnt_sb, row.mode, row.uid, row.gid);
		KTEST_ASSERT_TRUE(t, inode != nullptr);
		{
			acting_as who(row.fsuid, row.fsgid, row.caps);
			KTEST_EXPECT_EQ(t, generic_permission(&nop_mnt_idmap, inode, row.mask), row.want);
			KTEST_EXPECT_EQ(t, inode_permission(&nop_mnt_idmap, inode, row.mask), row.want);
		}
		iput(inode);
	}
}

// Writes on a read-only filesystem, immutable inodes, and opens of device nodes.
KTEST(permission, read_only_and_devices)
{
	tree tr;
	KTEST_ASSERT_TRUE(t, tr.ok);
	struct super_block *sb = tr.root->mnt.mnt_sb;
	struct dentry *dev = add(tr.r, "dev", S_IFCHR | 0666);
	struct dentry *reg = add(tr.r, "reg", S_IFREG | 0666);
	struct dentry *fifo = add(tr.r, "fifo", S_IFIFO | 0666);
	KTEST_ASSERT_TRUE(t, dev && reg && fifo);
	acting_as who(1000, 100, 0);
	static const struct {
		int which; // 0 device, 1 regular file, 2 fifo
		bool rdonly_sb;
		int mnt_flags;
		int acc;
		int want;
	} rows[] = {
		{ 0, true, 0, MAY_WRITE, 0 },
		{ 1, true, 0, MAY_WRITE, -EROFS },
		{ 2, true, 0, MAY_WRITE, 0 },
		{ 1, true, 0, MAY_READ, 0 },
		{ 0, false, MNT_NODEV, MAY_READ, -EACCES },
		{ 0, false, 0, MAY_EXEC, -EACCES },
		{ 1, false, MNT_NOEXEC, MAY_EXEC, -EACCES },
	};
	struct dentry *targets[] = { dev, reg, fifo };
	for (const auto &row : rows) {
		if (row.rdonly_sb)
			sb->s_flags |= SB_RDONLY;
		tr.root->mnt.mnt_flags = row.mnt_flags;
		struct path p = { &tr.root->mnt, targets[row.which] };
		KTEST_EXPECT_EQ(t, may_open(&nop_mnt_idmap, &p, row.acc, (int)O_RDWR), row.want);
		sb->s_flags &= ~SB_RDONLY;
		tr.root->mnt.mnt_flags = 0;
	}
	reg->d_inode->i_flags |= S_IMMUTABLE;
	KTEST_EXPECT_EQ(t, inode_permission(&nop_mnt_idmap, reg->d_inode, MAY_WRITE), -EPERM);
	reg->d_inode->i_flags &= ~S_IMMUTABLE;
	reg->d_inode->i_flags |= S_APPEND;
	struct path rp = { &tr.root->mnt, reg };
	KTEST_EXPECT_EQ(t, may_open(&nop_mnt_idmap, &rp, MAY_WRITE, (int)O_WRONLY), -EPERM);
	KTEST_EXPECT_EQ(t, may_open(&nop_mnt_idmap, &rp, MAY_WRITE, (int)(O_WRONLY | O_APPEND)), 0);
	reg->d_inode->i_flags &= ~S_APPEND;
}

// Deleting from a sticky, world-writable directory: the file's owner, the directory's owner
// and CAP_FOWNER may; anybody else may not.
KTEST(permission, sticky_delete)
{
	tree tr;
	KTEST_ASSERT_TRUE(t, tr.ok);
	struct dentry *dir = add(tr.r, "shared", S_IFDIR | 01777);
	KTEST_ASSERT_TRUE(t, dir != nullptr);
	dir->d_inode->i_uid.val = 2000;
	struct dentry *victim = add(dir, "victim", S_IFREG | 0644);
	KTEST_ASSERT_TRUE(t, victim != nullptr);
	victim->d_inode->i_uid.val = 1000;
	static const struct {
		umode_t dir_mode;
		uid_t fsuid;
		unsigned int caps;
		int want;
	} rows[] = {
		{ 01777, 1000, 0, 0 },
		{ 01777, 2000, 0, 0 },
		{ 01777, 3000, 0, -EPERM },
		{ 01777, 3000, FOWN, 0 },
		{ 00777, 3000, 0, 0 },
		{ 01755, 3000, 0, -EACCES },
	};
	for (const auto &row : rows) {
		dir->d_inode->i_mode = S_IFDIR | row.dir_mode;
		acting_as who(row.fsuid, 100, row.caps);
		KTEST_EXPECT_EQ(t, may_delete(&nop_mnt_idmap, dir->d_inode, victim, false), row.want);
	}
	dir->d_inode->i_mode = S_IFDIR | 01777;
	acting_as who(1000, 100, 0);
	KTEST_EXPECT_EQ(t, may_delete(&nop_mnt_idmap, dir->d_inode, victim, true), -ENOTDIR);
}

// Opening an existing file with O_CREAT in a sticky directory, under both settings of the
// FIFO and regular-file protections; other file types are protected regardless.
KTEST(permission, protected_create)
{
	tree tr;
	KTEST_ASSERT_TRUE(t, tr.ok);
	struct super_block *sb = tr.root->mnt.mnt_sb;
	static const struct {
		umode_t type;
		umode_t dir_mode;
		uid_t file_owner;
		int fifos, regular;
		int want;
	} rows[] = {
		{ S_IFIFO, 01777, 1000, 0, 0, 0 },
		{ S_IFIFO, 01777, 1000, 1, 0, -EACCES },
		{ S_IFIFO, 01770, 1000, 1, 0, 0 },
		{ S_IFIFO, 01770, 1000, 2, 0, -EACCES },
		{ S_IFIFO, 01777, 2000, 2, 0, 0 },   // owned by the directory's owner
		{ S_IFIFO, 01777, 3000, 2, 0, 0 },   // owned by the caller
		{ S_IFIFO, 00777, 1000, 2, 0, 0 },   // not sticky
		{ S_IFREG, 01777, 1000, 0, 0, 0 },
		{ S_IFREG, 01777, 1000, 0, 1, -EACCES },
		{ S_IFREG, 01770, 1000, 0, 1, 0 },
		{ S_IFREG, 01770, 1000, 0, 2, -EACCES },
		{ S_IFSOCK, 01777, 1000, 0, 0, -EACCES },
		{ S_IFCHR, 01777, 1000, 0, 0, -EACCES },
		{ S_IFSOCK, 01770, 1000, 0, 0, 0 },
	};
	for (const auto &row : rows) {
		struct inode *inode = owned(sb, row.type | 0666, row.file_owner, 100);
		KTEST_ASSERT_TRUE(t, inode != nullptr);
		struct nameidata nd = {};
		nd.dir_mode = S_IFDIR | row.dir_mode;
		nd.dir_vfsuid.val = 2000;
		{
			protected_settings set(row.fifos, row.regular);
			acting_as who(3000, 100, 0);
			KTEST_EXPECT_EQ(t, may_create_in_sticky(&nop_mnt_idmap, &nd, inode), row.want);
		}
		iput(inode);
	}
	KTEST_EXPECT_EQ(t, sysctl_protected_fifos, 0);
	KTEST_EXPECT_EQ(t, sysctl_protected_regular, 0);
	KTEST_EXPECT_EQ(t, sysctl_protected_symlinks, 0);
	KTEST_EXPECT_EQ(t, sysctl_protected_hardlinks, 0);
}

// Following a link that sits in a sticky, world-writable directory, and hard-linking files
// one does not own, with the two protections off and on.
KTEST(permission, protected_links)
{
	tree tr;
	KTEST_ASSERT_TRUE(t, tr.ok);
	struct dentry *tmp = add(tr.r, "tmp", S_IFDIR | 01777);
	KTEST_ASSERT_TRUE(t, tmp != nullptr);
	tmp->d_inode->i_uid.val = 0;
	struct dentry *link = add(tmp, "link", S_IFLNK | 0777, "/a");
	KTEST_ASSERT_TRUE(t, link != nullptr);
	struct path root = tr.root_path(), p;
	static const struct {
		int setting;
		uid_t link_owner;
		umode_t dir_mode;
		uid_t fsuid;
		const char *name;
		int want;
	} rows[] = {
		{ 0, 1000, 01777, 3000, "tmp/link", 0 },
		{ 1, 1000, 01777, 3000, "tmp/link", -EACCES },
		{ 1, 1000, 01777, 1000, "tmp/link", 0 },	// the link's owner
		{ 1, 0, 01777, 3000, "tmp/link", 0 },		// owned by the directory's owner
		{ 1, 1000, 00777, 3000, "tmp/link", 0 },	// not sticky
		{ 1, 1000, 01775, 3000, "tmp/link", 0 },	// not world-writable
		{ 1, 1000, 01777, 3000, "tmp/link/b", 0 },	// only the last component is checked
	};
	int saved = sysctl_protected_symlinks;
	for (const auto &row : rows) {
		sysctl_protected_symlinks = row.setting;
		link->d_inode->i_uid.val = row.link_owner;
		tmp->d_inode->i_mode = S_IFDIR | row.dir_mode;
		acting_as who(row.fsuid, 100, 0);
		int err = vfs_path_lookup(root.dentry, root.mnt, row.name, LOOKUP_FOLLOW_TRAILING, &p);
		KTEST_EXPECT_EQ(t, err, row.want);
		if (!err)
			path_put(&p);
	}
	sysctl_protected_symlinks = saved;

	struct dentry *file = add(tmp, "file", S_IFREG | 0600);
	KTEST_ASSERT_TRUE(t, file != nullptr);
	file->d_inode->i_uid.val = 1000;
	struct path fp = { &tr.root->mnt, file };
	static const struct {
		int setting;
		umode_t mode;
		uid_t fsuid;
		unsigned int caps;
		int want;
	} links[] = {
		{ 0, S_IFREG | 0600, 3000, 0, 0 },
		{ 1, S_IFREG | 0600, 3000, 0, -EPERM },
		{ 1, S_IFREG | 0600, 1000, 0, 0 },	  // the owner
		{ 1, S_IFREG | 0666, 3000, 0, 0 },	  // readable and writable: safe
		{ 1, S_IFREG | 04666, 3000, 0, -EPERM }, // set-user-ID is never safe
		{ 1, S_IFREG | 0600, 3000, FOWN, 0 },	  // the owner override
	};
	saved = sysctl_protected_hardlinks;
	for (const auto &row : links) {
		sysctl_protected_hardlinks = row.setting;
		file->d_inode->i_mode = row.mode;
		acting_as who(row.fsuid, 100, row.caps);
		KTEST_EXPECT_EQ(t, may_linkat(&nop_mnt_idmap, &fp), row.want);
	}
	sysctl_protected_hardlinks = saved;
}
