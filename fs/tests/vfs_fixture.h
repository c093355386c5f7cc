// A mounted ktestfs instance for the inode and dentry suites: its superblock, root and
// helpers that make file inodes by number and dentries under a parent.
#pragma once
#include "ktestfs.h"
#include "../internal.h"
#include <orvex/dcache.h>
#include <orvex/shrinker.h>

namespace vfs_fixture {

struct mounted {
	ktestfs::registered reg;
	struct fs_context *fc = nullptr;
	struct super_block *sb = nullptr;
	struct dentry *root = nullptr;

	mounted()
	{
		int err;
		if (!reg.ok)
			return;
		fc = ktestfs::mount("", &err);
		if (fc) {
			root = fc->root;
			sb = root->d_sb;
		}
	}
	// Unmounts (the context holds the last active reference).
	void unmount()
	{
		if (fc)
			put_fs_context(fc);
		fc = nullptr;
	}
	~mounted() { unmount(); }
};

// A regular file inode numbered ino, filled and unlocked (one reference).
inline struct inode *file_inode_nr(struct super_block *sb, unsigned long ino, umode_t mode = S_IFREG | 0644)
{
	struct inode *inode = iget_locked(sb, ino);
	if (inode && (inode->i_state & I_NEW)) {
		inode->i_mode = mode;
		unlock_new_inode(inode);
	}
	return inode;
}

inline struct qstr qname(const struct dentry *parent, const char *s)
{
	struct qstr q;
	q.name = reinterpret_cast<const unsigned char *>(s);
	q.hash_len = hashlen_string(parent, s);
	return q;
}

// A hashed positive dentry name under parent, bound to a new inode ino.
inline struct dentry *make_entry(struct dentry *parent, const char *name, unsigned long ino,
				 umode_t mode = S_IFREG | 0644)
{
	struct dentry *d = d_alloc_name(parent, name);
	if (!d)
		return nullptr;
	d_add(d, file_inode_nr(parent->d_sb, ino, mode));
	return d;
}

// One pass of the superblock shrinker over everything it counts.
inline unsigned long shrink_pass(struct super_block *sb)
{
	struct shrink_control sc = { GFP_KERNEL, 0, 1UL << 20, 0, nullptr };
	sc.nr_to_scan = 1UL << 20;
	long d = prune_dcache_sb(sb, &sc);
	sc.nr_to_scan = 1UL << 20;
	long i = prune_icache_sb(sb, &sc);
	return (unsigned long)(d + i);
}

// The answer of the inode capability checks (owner-or-capable, set-id keeping, chown) for
// one scope.
inline bool capable_answer;
inline bool fixed_capable(struct mnt_idmap *, const struct inode *, int) { return capable_answer; }
struct capable_as {
	bool (*saved)(struct mnt_idmap *, const struct inode *, int);
	explicit capable_as(bool answer) : saved(vfs_capable_wrt_inode)
	{
		capable_answer = answer;
		vfs_capable_wrt_inode = fixed_capable;
	}
	~capable_as() { vfs_capable_wrt_inode = saved; }
};

} // namespace vfs_fixture
