// A tmpfs instance mounted on a directory of the test's namespace, with its options, and the
// helpers the tmpfs suites use on it: files opened by path, statfs, the option listing.
#pragma once
#include "../../testing/ktest/ktest.h"
#include "../../kernel/tests/console_capture.h"
#include "../../fs/namei.h"
#include <orvex/dcache.h>
#include <orvex/err.h>
#include <orvex/fcntl.h>
#include <orvex/file.h>
#include <orvex/init_syscalls.h>
#include <orvex/seq_file.h>
#include <orvex/shmem_fs.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/statfs.h>
#include <orvex/string.h>

extern "C" int vfs_fallocate(struct file *file, int mode, loff_t offset, loff_t len);

namespace tmpfs_fixture {

inline console_capture cap;

// tmpfs on dir (made if missing) with the option string opts; err is the mount's result.
struct mounted {
	char dir[64];
	int err = 0;
	struct path root = {};

	mounted(const char *where, const char *opts)
	{
		strscpy(dir, where, sizeof(dir));
		init_mkdir(dir, 0755);
		err = mount_opts(0, opts);
		if (!err)
			err = kern_path(dir, LOOKUP_FOLLOW_TRAILING, &root);
	}
	~mounted()
	{
		if (err)
			return;
		path_put(&root);
		init_umount(dir, 0);
	}
	// A mount or remount of dir; the option data is a whole page, as for the mount call.
	int mount_opts(unsigned long flags, const char *opts) const
	{
		char *data = (char *)kzalloc(PAGE_SIZE, GFP_KERNEL);
		if (!data)
			return -ENOMEM;
		strscpy(data, opts, PAGE_SIZE);
		int ret = init_mount("tmpfs", dir, "tmpfs", flags, data);
		kfree(data);
		return ret;
	}
	struct super_block *sb() const { return root.dentry->d_sb; }
	struct shmem_sb_info *sbinfo() const { return SHMEM_SB(sb()); }

	// The full path of name under the mount.
	const char *at(const char *name, char *buf, size_t size) const
	{
		snprintf(buf, size, "%s/%s", dir, name);
		return buf;
	}
	struct kstatfs statfs() const
	{
		struct kstatfs st = {};
		sb()->s_op->statfs(root.dentry, &st);
		return st;
	}
	// What the mount lists as its options.
	const char *options(char *buf, size_t size) const
	{
		struct seq_file m = {};
		m.buf = buf;
		m.size = size;
		sb()->s_op->show_options(&m, root.dentry);
		buf[m.count < size ? m.count : size - 1] = '\0';
		return buf;
	}
	// A file under the mount opened with flags (O_CREAT makes it), or an error pointer.
	struct file *open(const char *name, int flags = O_RDWR | O_CREAT) const
	{
		char p[128];
		return filp_open(at(name, p, sizeof(p)), flags, 0644);
	}
	int unlink(const char *name) const
	{
		char p[128];
		return init_unlink(at(name, p, sizeof(p)));
	}
};

// Writes len bytes of c at pos; the bytes written or an error.
inline ssize_t fill(struct file *f, loff_t pos, size_t len, char c)
{
	static char chunk[4096];
	ssize_t total = 0;
	memset(chunk, c, sizeof(chunk));
	while (len) {
		size_t n = len < sizeof(chunk) ? len : sizeof(chunk);
		ssize_t r = kernel_write(f, chunk, n, &pos);
		if (r <= 0)
			return total ? total : r;
		total += r;
		len -= (size_t)r;
	}
	return total;
}

} // namespace tmpfs_fixture
