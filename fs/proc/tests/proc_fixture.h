// An internal mount of the proc filesystem for the proc and sysctl suites, with open, read
// and write helpers on paths inside it.
#pragma once
#include "../../../testing/ktest/ktest.h"
#include "../internal.h"
#include <orvex/err.h>
#include <orvex/file.h>
#include <orvex/fs_context.h>
#include <orvex/mount.h>
#include <orvex/string.h>

namespace proc_fixture {

// A fresh proc instance with the given parameters, each "key=value" and separated by ";"
// ("hidepid=2;subset=pid"), or an error pointer.
inline struct vfsmount *mount(const char *options = nullptr)
{
	struct fs_context *fc = fs_context_for_mount(&proc_fs_type, SB_KERNMOUNT);
	if (IS_ERR(fc))
		return (struct vfsmount *)fc;
	int err = 0;
	char buf[128];
	strscpy(buf, options ? options : "", sizeof(buf));
	for (char *p = buf, *next; !err && p && *p; p = next) {
		next = strchr(p, ';');
		if (next)
			*next++ = '\0';
		char *value = strchr(p, '=');
		if (value)
			*value++ = '\0';
		err = vfs_parse_fs_string(fc, p, value, value ? strlen(value) : 0);
	}
	struct vfsmount *mnt = err ? (struct vfsmount *)ERR_PTR(err) : fc_mount(fc);
	put_fs_context(fc);
	return mnt;
}

inline struct file *open(struct vfsmount *mnt, const char *path, int flags)
{
	struct path root = { mnt, mnt->mnt_root };
	return file_open_root(&root, path, flags, 0);
}

// The text read from path at position 0 (NUL-terminated in buf), or a negative error.
inline ssize_t read_file(struct vfsmount *mnt, const char *path, char *buf, size_t len)
{
	struct file *f = open(mnt, path, O_RDONLY);
	if (IS_ERR(f))
		return PTR_ERR(f);
	loff_t pos = 0;
	ssize_t n = kernel_read(f, buf, len - 1, &pos);
	buf[n > 0 ? n : 0] = '\0';
	fput(f);
	return n;
}

// The result of writing text to path in one call at position 0.
inline ssize_t write_file(struct vfsmount *mnt, const char *path, const char *text)
{
	struct file *f = open(mnt, path, O_WRONLY);
	if (IS_ERR(f))
		return PTR_ERR(f);
	loff_t pos = 0;
	ssize_t n = kernel_write(f, text, strlen(text), &pos);
	fput(f);
	return n;
}

} // namespace proc_fixture
