// Path names of dentries: a path as seen from the task's root (d_path), from a given root
// (__d_path) or from the top of the mount tree (d_absolute_path), a dentry's path within its
// filesystem (dentry_path), names of dentries that are never looked up, and getcwd.
//
// Names are built backwards from the end of the caller's buffer. The first pass reads the
// tree lock-free under RCU and checks each dentry's sequence count and the mount-lock
// sequence; when either moved, a second pass runs with the mount lock's exclusive-read side
// and dcache_lock held, under which neither mounts nor renames can change what it reads.
#include <orvex/dcache.h>
#include <orvex/fs.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fs_struct.h>
#include <orvex/path.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/spinlock.h>
#include <orvex/string.h>
#include <orvex/syscalls.h>
#include <orvex/uaccess.h>
#include "internal.h"
#include "mount.h"

namespace {

constexpr int NAME_BUF = 4096;

struct prepend_buffer {
	char *buf;
	int len; // space left; -1 once it overflowed
};

// Adds str in front; a string longer than the space left keeps only its last part.
bool prepend(struct prepend_buffer *p, const char *str, int namelen)
{
	if (p->len < 0)
		return false;
	if (namelen > p->len) {
		int fit = p->len;
		p->buf -= fit;
		memcpy(p->buf, str + namelen - fit, (size_t)fit);
		p->len = -1;
		return false;
	}
	p->len -= namelen;
	p->buf -= namelen;
	memcpy(p->buf, str, (size_t)namelen);
	return true;
}

bool prepend_char(struct prepend_buffer *p, char c) { return prepend(p, &c, 1); }

bool prepend_name(struct prepend_buffer *p, const char *name, unsigned int len)
{
	return prepend(p, name, (int)len) && prepend_char(p, '/');
}

unsigned int dentry_seq_begin(const struct dentry *d)
{
	unsigned int seq;

	while ((seq = __atomic_load_n(&d->d_seq, __ATOMIC_ACQUIRE)) & 1)
		cpu_relax();
	return seq;
}

bool dentry_seq_retry(const struct dentry *d, unsigned int seq)
{
	__atomic_thread_fence(__ATOMIC_ACQUIRE);
	return __atomic_load_n(&d->d_seq, __ATOMIC_RELAXED) != seq;
}

constexpr int WALK_RETRY = -1;

// Prepends dentry's name; in the lock-free pass WALK_RETRY when it changed meanwhile.
int prepend_dentry(struct prepend_buffer *p, const struct dentry *dentry, bool locked,
		   const struct dentry **parent)
{
	unsigned int seq = locked ? 0 : dentry_seq_begin(dentry);
	const unsigned char *name = __atomic_load_n(&dentry->d_name.name, __ATOMIC_ACQUIRE);
	unsigned int len = __atomic_load_n(&dentry->d_name.len, __ATOMIC_RELAXED);

	*parent = __atomic_load_n(&dentry->d_parent, __ATOMIC_RELAXED);
	prepend_name(p, (const char *)name, len);
	if (!locked && dentry_seq_retry(dentry, seq))
		return WALK_RETRY;
	return 0;
}

// 0: reached root; 1: reached the root of a mounted tree that is not root; 2: the root of
// a detached tree; 3: escaped its mount (a dentry that is its own parent before a mount
// root); WALK_RETRY: the lock-free pass saw a change.
int walk_path(const struct path *path, const struct path *root, struct prepend_buffer *p,
	      bool locked)
{
	const struct dentry *dentry = path->dentry;
	struct mount *mnt = real_mount(path->mnt);

	while (dentry != root->dentry || &mnt->mnt != root->mnt) {
		const struct dentry *parent;

		if (dentry == mnt->mnt.mnt_root) {
			struct mount *m = __atomic_load_n(&mnt->mnt_parent, __ATOMIC_ACQUIRE);
			if (mnt != m) {
				dentry = __atomic_load_n(&mnt->mnt_mountpoint, __ATOMIC_RELAXED);
				mnt = m;
				continue;
			}
			struct mnt_namespace *ns = __atomic_load_n(&mnt->mnt_ns, __ATOMIC_RELAXED);
			if (ns && ns != MNT_NS_INTERNAL && !is_anon_ns(ns))
				return 1;
			return 2;
		}
		if (dentry == dentry->d_parent)
			return 3;
		int r = prepend_dentry(p, dentry, locked, &parent);
		if (r)
			return r;
		dentry = parent;
	}
	return 0;
}

int prepend_path(const struct path *path, const struct path *root, struct prepend_buffer *p)
	__no_lock_analysis
{
	struct prepend_buffer saved = *p;
	int error;

	rcu_read_lock();
	unsigned int mseq = mount_lock_read_begin();
	error = walk_path(path, root, p, false);
	if (error == WALK_RETRY || mount_lock_read_retry(mseq)) {
		*p = saved;
		read_seqlock_mount();
		spin_lock(&dcache_lock);
		error = walk_path(path, root, p, true);
		spin_unlock(&dcache_lock);
		read_sequnlock_mount();
	}
	rcu_read_unlock();

	if (error == 3)
		*p = saved;
	if (p->len == saved.len)
		prepend_char(p, '/');
	return error;
}

char *extract_string(struct prepend_buffer *p)
{
	if (likely(p->len >= 0))
		return p->buf;
	return (char *)ERR_PTR(-ENAMETOOLONG);
}

bool d_unlinked(const struct dentry *dentry) { return d_unhashed(dentry) && !IS_ROOT(dentry); }

// The current task's root and working directory as one consistent pair, unreferenced; the
// caller is inside an RCU read section.
void get_fs_root_and_pwd_rcu(struct fs_struct *fs, struct path *root, struct path *pwd)
{
	unsigned int seq;

	do {
		seq = read_seqcount_begin(&fs->seq);
		*root = fs->root;
		if (pwd)
			*pwd = fs->pwd;
	} while (read_seqcount_retry(&fs->seq, seq));
}

int walk_dentry(const struct dentry *d, struct prepend_buffer *p, bool locked)
{
	while (!IS_ROOT(d)) {
		const struct dentry *parent;
		int r = prepend_dentry(p, d, locked, &parent);
		if (r)
			return r;
		d = parent;
	}
	return 0;
}

char *__dentry_path(const struct dentry *d, struct prepend_buffer *p) __no_lock_analysis
{
	struct prepend_buffer saved = *p;

	rcu_read_lock();
	if (walk_dentry(d, p, false) == WALK_RETRY) {
		*p = saved;
		spin_lock(&dcache_lock);
		walk_dentry(d, p, true);
		spin_unlock(&dcache_lock);
	}
	rcu_read_unlock();
	if (p->len == saved.len)
		prepend_char(p, '/');
	return extract_string(p);
}

} // namespace

extern "C" {

char *__d_path(const struct path *path, const struct path *root, char *buf, int buflen)
{
	struct prepend_buffer b = { buf + buflen, buflen };

	prepend_char(&b, '\0');
	if (prepend_path(path, root, &b) > 0)
		return nullptr;
	return extract_string(&b);
}

char *d_absolute_path(const struct path *path, char *buf, int buflen)
{
	struct path root = {};
	struct prepend_buffer b = { buf + buflen, buflen };

	prepend_char(&b, '\0');
	if (prepend_path(path, &root, &b) > 1)
		return (char *)ERR_PTR(-EINVAL);
	return extract_string(&b);
}

char *file_path(struct file *file, char *buf, int buflen)
{
	return d_path(&file->f_path, buf, buflen);
}

char *d_path(const struct path *path, char *buf, int buflen)
{
	struct prepend_buffer b = { buf + buflen, buflen };
	struct path root;

	// A pseudo filesystem names its own dentries, unless one is the root of the mount
	// the path goes through: then the mounted place is the name.
	if (path->dentry->d_op && path->dentry->d_op->d_dname &&
	    (!IS_ROOT(path->dentry) || path->dentry != path->mnt->mnt_root))
		return path->dentry->d_op->d_dname(path->dentry, buf, buflen);

	rcu_read_lock();
	struct fs_struct *fs = get_current()->fs;
	if (fs)
		get_fs_root_and_pwd_rcu(fs, &root, nullptr);
	else
		root = {};
	if (d_unlinked(path->dentry))
		prepend(&b, " (deleted)", 11);
	else
		prepend_char(&b, '\0');
	prepend_path(path, &root, &b);
	rcu_read_unlock();
	return extract_string(&b);
}

char *dynamic_dname(char *buffer, int buflen, const char *fmt, ...)
{
	va_list args;
	char temp[64];
	int sz;

	va_start(args, fmt);
	sz = vsnprintf(temp, sizeof(temp), fmt, args) + 1;
	va_end(args);
	if (sz > (int)sizeof(temp) || sz > buflen)
		return (char *)ERR_PTR(-ENAMETOOLONG);
	buffer += buflen - sz;
	return (char *)memcpy(buffer, temp, (size_t)sz);
}

char *simple_dname(struct dentry *dentry, char *buffer, int buflen)
{
	struct prepend_buffer b = { buffer + buflen, buflen };

	prepend(&b, " (deleted)", 11);
	prepend(&b, (const char *)dentry->d_name.name, (int)dentry->d_name.len);
	prepend_char(&b, '/');
	return extract_string(&b);
}

char *dentry_path_raw(const struct dentry *dentry, char *buf, int buflen)
{
	struct prepend_buffer b = { buf + buflen, buflen };

	prepend_char(&b, '\0');
	return __dentry_path(dentry, &b);
}

char *dentry_path(const struct dentry *dentry, char *buf, int buflen)
{
	struct prepend_buffer b = { buf + buflen, buflen };

	if (unlikely(d_unlinked(dentry)))
		prepend(&b, "//deleted", 10);
	else
		prepend_char(&b, '\0');
	return __dentry_path(dentry, &b);
}

} // extern "C"

SYSCALL_DEFINE2(getcwd, char *, buf, unsigned long, size)
{
	char *page = (char *)kmem_cache_alloc(names_cachep, GFP_KERNEL);
	struct fs_struct *fs = get_current()->fs;
	struct path pwd, root;
	long error;

	if (!page)
		return -ENOMEM;
	if (!fs) {
		kmem_cache_free(names_cachep, page);
		return -ENOENT;
	}
	rcu_read_lock();
	get_fs_root_and_pwd_rcu(fs, &root, &pwd);
	if (!pwd.dentry || d_unlinked(pwd.dentry)) {
		rcu_read_unlock();
		error = -ENOENT;
	} else {
		struct prepend_buffer b = { page + NAME_BUF, NAME_BUF };
		prepend_char(&b, '\0');
		if (prepend_path(&pwd, &root, &b) > 0)
			prepend(&b, "(unreachable)", 13);
		rcu_read_unlock();

		unsigned long len = (unsigned long)(NAME_BUF - b.len);
		if (b.len < 0)
			error = -ENAMETOOLONG;
		else if (len > size)
			error = -ERANGE;
		else if (copy_to_user(buf, b.buf, len))
			error = -EFAULT;
		else
			error = (long)len;
	}
	kmem_cache_free(names_cachep, page);
	return error;
}
