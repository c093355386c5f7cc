// The mount listings of a process: "mounts", "mountinfo" and "mountstats" under /proc/<pid>,
// one line per mount of its namespace seen from its root, with poll telling a reader that the
// tree changed.
#include "mount.h"
#include "namei.h"
#include "proc/internal.h"
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/eventpoll.h>
#include <orvex/fs_struct.h>
#include <orvex/kobj_map.h>
#include <orvex/mnt_idmapping.h>
#include <orvex/nsproxy.h>
#include <orvex/poll.h>
#include <orvex/seq_file.h>
#include <orvex/string_helpers.h>
#include <orvex/sched/task.h>

namespace {

struct proc_mounts {
	struct mnt_namespace *ns;
	struct path root;
	int (*show)(struct seq_file *, struct vfsmount *);
};

inline struct proc_mounts *proc_mounts_of(struct seq_file *m)
{
	return (struct proc_mounts *)m->private_;
}

__poll_t mounts_poll(struct file *file, poll_table *wait)
{
	struct seq_file *m = (struct seq_file *)file->private_data;
	struct proc_mounts *p = proc_mounts_of(m);
	struct mnt_namespace *ns = p->ns;
	__poll_t res = EPOLLIN | EPOLLRDNORM;

	poll_wait(file, &ns->poll, wait);
	int event = (int)READ_ONCE(ns->event);
	if (m->poll_event != event) {
		m->poll_event = event;
		res |= EPOLLERR | EPOLLPRI;
	}
	return res;
}

// The mount of ns with the smallest unique id at least id, or NULL.
struct mount *mnt_find_id_at(struct mnt_namespace *ns, u64 id)
{
	struct rb_node *node = ns->mounts.rb_node;
	struct mount *ret = nullptr;

	while (node) {
		struct mount *m = rb_entry(node, struct mount, mnt_node);
		if (id <= m->mnt_id_unique) {
			ret = m;
			if (id == m->mnt_id_unique)
				break;
			node = node->rb_left;
		} else {
			node = node->rb_right;
		}
	}
	return ret;
}

void *m_start(struct seq_file *m, loff_t *pos)
{
	struct proc_mounts *p = proc_mounts_of(m);
	down_read(&namespace_sem);
	return mnt_find_id_at(p->ns, (u64)*pos);
}

void *m_next(struct seq_file *, void *v, loff_t *pos)
{
	struct mount *mnt = (struct mount *)v;
	struct rb_node *node = rb_next(&mnt->mnt_node);

	*pos = (loff_t)(mnt->mnt_id_unique + 1);
	if (!node)
		return nullptr;
	mnt = rb_entry(node, struct mount, mnt_node);
	*pos = (loff_t)mnt->mnt_id_unique;
	return mnt;
}

void m_stop(struct seq_file *, void *) { up_read(&namespace_sem); }

int m_show(struct seq_file *m, void *v)
{
	struct proc_mounts *p = proc_mounts_of(m);
	struct mount *r = (struct mount *)v;
	return p->show(m, &r->mnt);
}

constexpr struct seq_operations mounts_op = {
	.start = m_start,
	.stop = m_stop,
	.next = m_next,
	.show = m_show,
};

void mangle(struct seq_file *m, const char *s)
{
	seq_escape_mem(m, s, strlen(s), ESCAPE_OCTAL, " \t\n\\#");
}

void show_type(struct seq_file *m, struct super_block *sb)
{
	mangle(m, sb->s_type->name);
	if (sb->s_subtype) {
		seq_putc(m, '.');
		mangle(m, sb->s_subtype);
	}
}

int show_sb_opts(struct seq_file *m, struct super_block *sb)
{
	static constexpr struct {
		unsigned long flag;
		const char *str;
	} fs_opts[] = {
		{ SB_SYNCHRONOUS, ",sync" },
		{ SB_DIRSYNC, ",dirsync" },
		{ SB_MANDLOCK, ",mand" },
		{ SB_LAZYTIME, ",lazytime" },
	};
	for (const auto &fs_infop : fs_opts) {
		if (sb->s_flags & fs_infop.flag)
			seq_puts(m, fs_infop.str);
	}
	// No security module shows mount options yet.
	return 0;
}

void show_vfsmnt_opts(struct seq_file *m, struct vfsmount *mnt)
{
	static constexpr struct {
		int flag;
		const char *str;
	} mnt_opts[] = {
		{ MNT_NOSUID, ",nosuid" },   { MNT_NODEV, ",nodev" },
		{ MNT_NOEXEC, ",noexec" },   { MNT_NOATIME, ",noatime" },
		{ MNT_NODIRATIME, ",nodiratime" }, { MNT_RELATIME, ",relatime" },
		{ MNT_NOSYMFOLLOW, ",nosymfollow" },
	};
	for (const auto &fs_infop : mnt_opts) {
		if (mnt->mnt_flags & fs_infop.flag)
			seq_puts(m, fs_infop.str);
	}
	if (mnt->mnt_idmap != &nop_mnt_idmap)
		seq_puts(m, ",idmapped");
}

// The device field: the filesystem's own text, the mangled device name, or none.
int show_devname_field(struct seq_file *m, struct vfsmount *mnt, const char *none)
{
	struct mount *r = real_mount(mnt);
	struct super_block *sb = mnt->mnt_sb;

	if (sb->s_op->show_devname)
		return sb->s_op->show_devname(m, mnt->mnt_root);
	if (r->mnt_devname)
		mangle(m, r->mnt_devname);
	else
		seq_puts(m, none);
	return 0;
}

int show_vfsmnt(struct seq_file *m, struct vfsmount *mnt)
{
	struct proc_mounts *p = proc_mounts_of(m);
	struct path mnt_path = { mnt, mnt->mnt_root };
	struct super_block *sb = mnt_path.dentry->d_sb;
	int err;

	err = show_devname_field(m, mnt, "none");
	if (err)
		return err;
	seq_putc(m, ' ');
	// A mount point out of the reader's reach is skipped: 1 drops the line.
	err = seq_path_root(m, &mnt_path, &p->root, " \t\n\\");
	if (err)
		return err;
	seq_putc(m, ' ');
	show_type(m, sb);
	seq_puts(m, __mnt_is_readonly(mnt) ? " ro" : " rw");
	err = show_sb_opts(m, sb);
	if (err)
		return err;
	show_vfsmnt_opts(m, mnt);
	if (sb->s_op->show_options)
		err = sb->s_op->show_options(m, mnt_path.dentry);
	seq_puts(m, " 0 0\n");
	return err;
}

int show_mountinfo(struct seq_file *m, struct vfsmount *mnt)
{
	struct proc_mounts *p = proc_mounts_of(m);
	struct mount *r = real_mount(mnt);
	struct super_block *sb = mnt->mnt_sb;
	struct path mnt_path = { mnt, mnt->mnt_root };
	int err;

	seq_printf(m, "%i %i %u:%u ", r->mnt_id, r->mnt_parent->mnt_id, MAJOR(sb->s_dev),
		   MINOR(sb->s_dev));
	err = show_path(m, mnt->mnt_root);
	if (err)
		return err;
	seq_putc(m, ' ');
	err = seq_path_root(m, &mnt_path, &p->root, " \t\n\\");
	if (err)
		return err;
	seq_puts(m, mnt->mnt_flags & MNT_READONLY ? " ro" : " rw");
	show_vfsmnt_opts(m, mnt);

	if (IS_MNT_SHARED(r))
		seq_printf(m, " shared:%i", r->mnt_group_id);
	if (IS_MNT_SLAVE(r)) {
		int master = r->mnt_master->mnt_group_id;
		int dom = get_dominating_id(r, &p->root);
		seq_printf(m, " master:%i", master);
		if (dom && dom != master)
			seq_printf(m, " propagate_from:%i", dom);
	}
	if (IS_MNT_UNBINDABLE(r))
		seq_puts(m, " unbindable");

	seq_puts(m, " - ");
	show_type(m, sb);
	seq_putc(m, ' ');
	err = show_devname_field(m, mnt, "none");
	if (err)
		return err;
	seq_puts(m, sb_rdonly(sb) ? " ro" : " rw");
	err = show_sb_opts(m, sb);
	if (err)
		return err;
	if (sb->s_op->show_options)
		err = sb->s_op->show_options(m, mnt->mnt_root);
	seq_putc(m, '\n');
	return err;
}

int show_vfsstat(struct seq_file *m, struct vfsmount *mnt)
{
	struct proc_mounts *p = proc_mounts_of(m);
	struct path mnt_path = { mnt, mnt->mnt_root };
	struct super_block *sb = mnt_path.dentry->d_sb;
	int err;

	seq_puts(m, "device ");
	err = show_devname_field(m, mnt, "no device");
	if (err)
		return err;
	seq_puts(m, " mounted on ");
	err = seq_path_root(m, &mnt_path, &p->root, " \t\n\\");
	if (err)
		return err;
	seq_putc(m, ' ');
	seq_puts(m, "with fstype ");
	show_type(m, sb);
	if (sb->s_op->show_stats) {
		seq_putc(m, ' ');
		err = sb->s_op->show_stats(m, mnt_path.dentry);
	}
	seq_putc(m, '\n');
	return err;
}

int mounts_open_common(struct inode *inode, struct file *file,
		       int (*show)(struct seq_file *, struct vfsmount *))
{
	struct task_struct *task = get_proc_task(inode);
	struct mnt_namespace *ns = nullptr;
	struct path root;
	int ret = -EINVAL;

	if (!task)
		return ret;
	task_lock(task);
	struct nsproxy *nsp = task->nsproxy;
	if (!nsp || !nsp->mnt_ns) {
		task_unlock(task);
		put_task_struct(task);
		return ret;
	}
	ns = nsp->mnt_ns;
	get_mnt_ns(ns);
	if (!task->fs) {
		task_unlock(task);
		put_task_struct(task);
		put_mnt_ns(ns);
		return -ENOENT;
	}
	get_fs_root(task->fs, &root);
	task_unlock(task);
	put_task_struct(task);

	ret = seq_open_private(file, &mounts_op, sizeof(struct proc_mounts));
	if (ret) {
		path_put(&root);
		put_mnt_ns(ns);
		return ret;
	}
	struct seq_file *m = (struct seq_file *)file->private_data;
	m->poll_event = (int)READ_ONCE(ns->event);
	struct proc_mounts *p = proc_mounts_of(m);
	p->ns = ns;
	p->root = root;
	p->show = show;
	return 0;
}

int mounts_release(struct inode *inode, struct file *file)
{
	struct seq_file *m = (struct seq_file *)file->private_data;
	struct proc_mounts *p = proc_mounts_of(m);
	path_put(&p->root);
	put_mnt_ns(p->ns);
	return seq_release_private(inode, file);
}

int mounts_open(struct inode *inode, struct file *file)
{
	return mounts_open_common(inode, file, show_vfsmnt);
}

int mountinfo_open(struct inode *inode, struct file *file)
{
	return mounts_open_common(inode, file, show_mountinfo);
}

int mountstats_open(struct inode *inode, struct file *file)
{
	return mounts_open_common(inode, file, show_vfsstat);
}

} // namespace

int show_path(struct seq_file *m, struct dentry *root)
{
	if (root->d_sb->s_op->show_path)
		return root->d_sb->s_op->show_path(m, root);
	seq_dentry(m, root, " \t\n\\");
	return 0;
}

extern "C" {

constexpr struct file_operations proc_mounts_operations = [] {
	struct file_operations o = {};
	o.open = mounts_open;
	o.read_iter = seq_read_iter;
	o.llseek = seq_lseek;
	o.release = mounts_release;
	o.poll = mounts_poll;
	return o;
}();

constexpr struct file_operations proc_mountinfo_operations = [] {
	struct file_operations o = {};
	o.open = mountinfo_open;
	o.read_iter = seq_read_iter;
	o.llseek = seq_lseek;
	o.release = mounts_release;
	o.poll = mounts_poll;
	return o;
}();

constexpr struct file_operations proc_mountstats_operations = [] {
	struct file_operations o = {};
	o.open = mountstats_open;
	o.read_iter = seq_read_iter;
	o.llseek = seq_lseek;
	o.release = mounts_release;
	return o;
}();

} // extern "C"
