// The world of the name, attribute, stat and directory suites: the open-file world of
// file_fixture with a ktestfs instance on "k", a second mount of the same superblock on
// "k2", an instance limited to three links on "kl" and a ramfs on "ram", all reached
// through the 64-bit system calls with names and buffers in the test's user pages.
#pragma once
#include "file_fixture.h"
#include "ktestfs.h"
#include "vfs_fixture.h"
#include <orvex/stat.h>

namespace names_fixture {

using namespace file_fixture;

enum : unsigned int {
	NR_newstat = 4,
	NR_readv = 19,
	NR_writev = 20,
	NR_access = 21,
	NR_truncate = 76,
	NR_ftruncate = 77,
	NR_getdents = 78,
	NR_chdir = 80,
	NR_rename = 82,
	NR_mkdir = 83,
	NR_rmdir = 84,
	NR_link = 86,
	NR_unlink = 87,
	NR_symlink = 88,
	NR_readlink = 89,
	NR_chmod = 90,
	NR_chown = 92,
	NR_mknod = 133,
	NR_setxattr = 188,
	NR_lsetxattr = 189,
	NR_getxattr = 191,
	NR_lgetxattr = 192,
	NR_listxattr = 194,
	NR_removexattr = 197,
	NR_getdents64 = 217,
	NR_utimensat = 280,
	NR_fallocate = 285,
	NR_preadv = 295,
	NR_renameat2 = 316,
	NR_preadv2 = 327,
	NR_pwritev2 = 328,
	NR_statx = 332,
	NR_faccessat2 = 439,
};

inline long sys6(unsigned int nr, unsigned long a, unsigned long b, unsigned long c,
		 unsigned long d, unsigned long e, unsigned long f = 0)
{
	struct pt_regs regs = {};
	regs.di = a;
	regs.si = b;
	regs.dx = c;
	regs.r10 = d;
	regs.r8 = e;
	regs.r9 = f;
	regs.orig_ax = nr;
	return x64_sys_call(&regs, nr);
}

// A mount of a new instance of type attached on the walk tree's directory name.
inline struct mount *mount_new(world &w, const char *name, struct file_system_type *type)
{
	struct dentry *d = add(w.tr.r, name, S_IFDIR | 0755);
	if (!d)
		return nullptr;
	struct fs_context *fc = fs_context_for_mount(type, 0);
	if (IS_ERR(fc))
		return nullptr;
	struct vfsmount *m = fc_mount(fc);
	put_fs_context(fc);
	if (IS_ERR(m))
		return nullptr;
	struct path p = { &w.tr.root->mnt, d };
	if (mount_on(&p, real_mount(m))) {
		mntput(m);
		return nullptr;
	}
	return real_mount(m);
}

struct names_world {
	ktestfs::registered reg;
	world w;
	struct mount *k = nullptr, *k2 = nullptr, *kl = nullptr, *ka = nullptr, *ram = nullptr;
	bool ok = false;

	names_world()
	{
		if (!reg.ok || !w.ok)
			return;
		ktestfs::st.max_links = 0;
		k = mount_new(w, "k", &ktestfs::type);
		ktestfs::st.max_links = 3;
		kl = k ? mount_new(w, "kl", &ktestfs::type) : nullptr;
		ktestfs::st.max_links = 0;
		ktestfs::st.posix_acl = true;
		ka = kl ? mount_new(w, "ka", &ktestfs::type) : nullptr;
		ktestfs::st.posix_acl = false;
		struct file_system_type *rt = get_fs_type("ramfs");
		ram = rt ? mount_new(w, "ram", rt) : nullptr;
		if (rt)
			put_filesystem(rt);
		struct dentry *d2 = add(w.tr.r, "k2", S_IFDIR | 0755);
		if (!k || !kl || !ka || !ram || !d2)
			return;
		struct path kroot = { &k->mnt, k->mnt.mnt_root };
		struct vfsmount *clone = mnt_clone_internal(&kroot);
		if (IS_ERR(clone))
			return;
		struct path p = { &w.tr.root->mnt, d2 };
		if (mount_on(&p, real_mount(clone))) {
			mntput(clone);
			return;
		}
		k2 = real_mount(clone);
		ok = true;
	}

	long call(unsigned int nr, unsigned long a = 0, unsigned long b = 0, unsigned long c = 0,
		  unsigned long d = 0, unsigned long e = 0, unsigned long f = 0)
	{
		return sys6(nr, a, b, c, d, e, f);
	}
	unsigned long name(const char *s) { return w.name(s); }
	// The inode a name leads to (no reference kept), or null.
	struct inode *inode_of(const char *path, unsigned int flags = 0)
	{
		struct path p;
		if (kern_path(path, flags, &p))
			return nullptr;
		struct inode *i = p.dentry->d_inode;
		path_put(&p);
		return i;
	}
	// The kernel status of a name, or its error.
	int stat_of(const char *path, struct kstat *st, int flags = 0x100)
	{
		struct path p;
		int err = kern_path(path, (flags & 0x100) ? 0 : LOOKUP_FOLLOW_TRAILING, &p);
		if (err)
			return err;
		err = vfs_getattr(&p, st, STATX_BASIC_STATS, 0);
		path_put(&p);
		return err;
	}
	long mkdir(const char *p, unsigned int mode = 0755) { return call(NR_mkdir, name(p), mode); }
	long mknod(const char *p, unsigned int mode, unsigned int dev = 0)
	{
		return call(NR_mknod, name(p), mode, dev);
	}
	long touch(const char *p) { return mknod(p, S_IFREG | 0644); }
	// A new ramfs file holding text, open read-write at position 0.
	long ram_file(const char *p, const char *text)
	{
		long fd = w.open(p, 02 | 0100, 0644);
		if (fd < 0)
			return fd;
		size_t n = strlen(text);
		memcpy(w.kbuf(3 * PAGE_SIZE), text, n);
		if (n && sys(NR_pwrite64, (unsigned long)fd, w.buf(3 * PAGE_SIZE), n, 0) != (long)n)
			return -EIO;
		return fd;
	}
	// User memory for a record: page 2 on.
	unsigned long ubuf(unsigned long off = 0) const { return w.buf(PAGE_SIZE + off); }
	u8 *kubuf(unsigned long off = 0) const { return w.kbuf(PAGE_SIZE + off); }
};

} // namespace names_fixture
