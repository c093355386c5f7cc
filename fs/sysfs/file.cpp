// sysfs attribute files: the kernfs operations chosen from what the object's kind and the
// attribute offer, one page of text per show, stores that always see a terminated string,
// binary files, and the formatting helpers.
#include "sysfs.h"
#include <orvex/bug.h>
#include <orvex/err.h>
#include <orvex/file.h>
#include <orvex/errno.h>
#include <orvex/iattr.h>
#include <orvex/kernel.h>
#include <orvex/printk.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

extern "C" {

static const struct sysfs_ops *sysfs_file_ops(struct kernfs_node *kn)
{
	struct kobject *kobj = static_cast<struct kobject *>(kn->parent->priv);
	return kobj->ktype ? kobj->ktype->sysfs_ops : nullptr;
}

static struct kobject *of_kobj(struct kernfs_open_file *of) { return static_cast<struct kobject *>(of->kn->parent->priv); }

static int sysfs_kf_seq_show(struct seq_file *sf, void *)
{
	struct kernfs_open_file *of = static_cast<struct kernfs_open_file *>(sf->private_);
	const struct sysfs_ops *ops = sysfs_file_ops(of->kn);
	char *buf;

	if (WARN_ON_ONCE(!ops->show))
		return -EINVAL;
	// Less than a page free: overflow so that seq_file retries with a larger buffer.
	size_t count = seq_get_buf(sf, &buf);
	if (count < PAGE_SIZE) {
		seq_commit(sf, -1);
		return 0;
	}
	memset(buf, 0, PAGE_SIZE);
	ssize_t n = ops->show(of_kobj(of), static_cast<struct attribute *>(of->kn->priv), buf);
	if (n < 0)
		return (int)n;
	if ((size_t)n >= PAGE_SIZE) {
		printk("fill_read_buffer: %pS returned bad count\n", ops->show);
		n = PAGE_SIZE - 1;
	}
	seq_commit(sf, (int)n);
	return 0;
}

static ssize_t sysfs_kf_bin_read(struct kernfs_open_file *of, char *buf, size_t count, loff_t pos)
{
	auto *battr = static_cast<const struct bin_attribute *>(of->kn->priv);
	loff_t size = file_inode(of->file)->i_size;

	if (!count)
		return 0;
	if (size) {
		if (pos >= size)
			return 0;
		if (pos + (loff_t)count > size)
			count = (size_t)(size - pos);
	}
	if (!battr->read)
		return -EIO;
	return battr->read(of->file, of_kobj(of), battr, buf, pos, count);
}

static ssize_t sysfs_kf_read(struct kernfs_open_file *of, char *buf, size_t count, loff_t pos)
{
	const struct sysfs_ops *ops = sysfs_file_ops(of->kn);

	if (WARN_ON_ONCE(buf != of->prealloc_buf))
		return 0;
	ssize_t len = ops->show(of_kobj(of), static_cast<struct attribute *>(of->kn->priv), buf);
	if (len < 0)
		return len;
	if (pos) {
		if (len <= pos)
			return 0;
		len -= pos;
		memmove(buf, buf + pos, (size_t)len);
	}
	return min((ssize_t)count, len);
}

static ssize_t sysfs_kf_write(struct kernfs_open_file *of, char *buf, size_t count, loff_t)
{
	const struct sysfs_ops *ops = sysfs_file_ops(of->kn);
	if (!count)
		return 0;
	return ops->store(of_kobj(of), static_cast<struct attribute *>(of->kn->priv), buf, count);
}

static ssize_t sysfs_kf_bin_write(struct kernfs_open_file *of, char *buf, size_t count, loff_t pos)
{
	auto *battr = static_cast<const struct bin_attribute *>(of->kn->priv);
	loff_t size = file_inode(of->file)->i_size;

	if (size) {
		if (size <= pos)
			return -EFBIG;
		count = min(count, (size_t)(size - pos));
	}
	if (!count)
		return 0;
	if (!battr->write)
		return -EIO;
	return battr->write(of->file, of_kobj(of), battr, buf, pos, count);
}

static int sysfs_kf_bin_mmap(struct kernfs_open_file *of, struct vm_area_struct *vma)
{
	auto *battr = static_cast<const struct bin_attribute *>(of->kn->priv);
	return battr->mmap(of->file, of_kobj(of), battr, vma);
}

static loff_t sysfs_kf_bin_llseek(struct kernfs_open_file *of, loff_t offset, int whence)
{
	auto *battr = static_cast<const struct bin_attribute *>(of->kn->priv);
	if (battr->llseek)
		return battr->llseek(of->file, of_kobj(of), battr, offset, whence);
	return generic_file_llseek(of->file, offset, whence);
}

// An attribute that names its own address space has the file's mappings in it.
static int sysfs_kf_bin_open(struct kernfs_open_file *of)
{
	auto *battr = static_cast<const struct bin_attribute *>(of->kn->priv);
	if (battr->f_mapping)
		of->file->f_mapping = battr->f_mapping();
	return 0;
}

constexpr struct kernfs_ops sysfs_file_kfops_empty = {};

constexpr struct kernfs_ops sysfs_file_kfops_ro = [] {
	struct kernfs_ops o = {};
	o.seq_show = sysfs_kf_seq_show;
	return o;
}();

constexpr struct kernfs_ops sysfs_file_kfops_wo = [] {
	struct kernfs_ops o = {};
	o.write = sysfs_kf_write;
	return o;
}();

constexpr struct kernfs_ops sysfs_file_kfops_rw = [] {
	struct kernfs_ops o = {};
	o.seq_show = sysfs_kf_seq_show;
	o.write = sysfs_kf_write;
	return o;
}();

constexpr struct kernfs_ops sysfs_prealloc_kfops_ro = [] {
	struct kernfs_ops o = {};
	o.read = sysfs_kf_read;
	o.prealloc = true;
	return o;
}();

constexpr struct kernfs_ops sysfs_prealloc_kfops_wo = [] {
	struct kernfs_ops o = {};
	o.prealloc = true;
	o.write = sysfs_kf_write;
	return o;
}();

constexpr struct kernfs_ops sysfs_prealloc_kfops_rw = [] {
	struct kernfs_ops o = {};
	o.read = sysfs_kf_read;
	o.prealloc = true;
	o.write = sysfs_kf_write;
	return o;
}();

constexpr struct kernfs_ops sysfs_bin_kfops_ro = [] {
	struct kernfs_ops o = {};
	o.read = sysfs_kf_bin_read;
	return o;
}();

constexpr struct kernfs_ops sysfs_bin_kfops_wo = [] {
	struct kernfs_ops o = {};
	o.write = sysfs_kf_bin_write;
	return o;
}();

constexpr struct kernfs_ops sysfs_bin_kfops_rw = [] {
	struct kernfs_ops o = {};
	o.read = sysfs_kf_bin_read;
	o.write = sysfs_kf_bin_write;
	return o;
}();

constexpr struct kernfs_ops sysfs_bin_kfops_mmap = [] {
	struct kernfs_ops o = {};
	o.open = sysfs_kf_bin_open;
	o.read = sysfs_kf_bin_read;
	o.write = sysfs_kf_bin_write;
	o.mmap = sysfs_kf_bin_mmap;
	o.llseek = sysfs_kf_bin_llseek;
	return o;
}();

// The owner's set: the kobject's ownership, through its kind.
static void owner_of(struct kobject *kobj, kuid_t *uid, kgid_t *gid) { kobject_get_ownership(kobj, uid, gid); }

} // extern "C"

extern "C" {

int sysfs_add_file_mode_ns(struct kernfs_node *parent, const struct attribute *attr, umode_t mode,
			   kuid_t uid, kgid_t gid, const void *ns)
{
	struct kobject *kobj = static_cast<struct kobject *>(parent->priv);
	const struct sysfs_ops *sysfs_ops = kobj->ktype ? kobj->ktype->sysfs_ops : nullptr;
	const struct kernfs_ops *ops;

	if (WARN(!sysfs_ops, KERN_ERR "missing sysfs attribute operations for kobject: %s\n",
		 kobject_name(kobj)))
		return -EINVAL;
	if (mode & SYSFS_MODE_PREALLOC) {
		if (sysfs_ops->show && sysfs_ops->store)
			ops = &sysfs_prealloc_kfops_rw;
		else if (sysfs_ops->show)
			ops = &sysfs_prealloc_kfops_ro;
		else if (sysfs_ops->store)
			ops = &sysfs_prealloc_kfops_wo;
		else
			ops = &sysfs_file_kfops_empty;
	} else {
		if (sysfs_ops->show && sysfs_ops->store)
			ops = &sysfs_file_kfops_rw;
		else if (sysfs_ops->show)
			ops = &sysfs_file_kfops_ro;
		else if (sysfs_ops->store)
			ops = &sysfs_file_kfops_wo;
		else
			ops = &sysfs_file_kfops_empty;
	}
	struct kernfs_node *kn = __kernfs_create_file(parent, attr->name, mode & 0777, uid, gid, PAGE_SIZE,
						      ops, (void *)attr, ns, nullptr);
	if (IS_ERR(kn)) {
		if (PTR_ERR(kn) == -EEXIST)
			sysfs_warn_dup(parent, attr->name);
		return (int)PTR_ERR(kn);
	}
	return 0;
}

int sysfs_add_bin_file_mode_ns(struct kernfs_node *parent, const struct bin_attribute *battr,
			       umode_t mode, kuid_t uid, kgid_t gid, const void *ns)
{
	const struct attribute *attr = &battr->attr;
	const struct kernfs_ops *ops;

	if (battr->mmap)
		ops = &sysfs_bin_kfops_mmap;
	else if (battr->read && battr->write)
		ops = &sysfs_bin_kfops_rw;
	else if (battr->read)
		ops = &sysfs_bin_kfops_ro;
	else if (battr->write)
		ops = &sysfs_bin_kfops_wo;
	else
		ops = &sysfs_file_kfops_empty;
	struct kernfs_node *kn = __kernfs_create_file(parent, attr->name, mode & 0777, uid, gid,
						      (loff_t)battr->size, ops, (void *)attr, ns, nullptr);
	if (IS_ERR(kn)) {
		if (PTR_ERR(kn) == -EEXIST)
			sysfs_warn_dup(parent, attr->name);
		return (int)PTR_ERR(kn);
	}
	return 0;
}

int sysfs_create_file_ns(struct kobject *kobj, const struct attribute *attr, const void *ns)
{
	kuid_t uid;
	kgid_t gid;

	if (WARN_ON(!kobj || !kobj->sd || !attr))
		return -EINVAL;
	owner_of(kobj, &uid, &gid);
	return sysfs_add_file_mode_ns(kobj->sd, attr, attr->mode, uid, gid, ns);
}

int sysfs_create_files(struct kobject *kobj, const struct attribute *const *ptr)
{
	int err = 0;
	int i;

	for (i = 0; ptr[i] && !err; i++)
		err = sysfs_create_file(kobj, ptr[i]);
	if (err)
		while (--i >= 0)
			sysfs_remove_file(kobj, ptr[i]);
	return err;
}

int sysfs_add_file_to_group(struct kobject *kobj, const struct attribute *attr, const char *group)
{
	struct kernfs_node *parent;
	kuid_t uid;
	kgid_t gid;

	if (group) {
		parent = kernfs_find_and_get(kobj->sd, group);
	} else {
		parent = kobj->sd;
		kernfs_get(parent);
	}
	if (!parent)
		return -ENOENT;
	owner_of(kobj, &uid, &gid);
	int error = sysfs_add_file_mode_ns(parent, attr, attr->mode, uid, gid, nullptr);
	kernfs_put(parent);
	return error;
}

int sysfs_chmod_file(struct kobject *kobj, const struct attribute *attr, umode_t mode)
{
	struct kernfs_node *kn = kernfs_find_and_get(kobj->sd, attr->name);
	if (!kn)
		return -ENOENT;
	struct iattr newattrs = {};
	newattrs.ia_mode = (umode_t)((mode & 07777) | (kn->mode & S_IFMT));
	newattrs.ia_valid = ATTR_MODE;
	int rc = kernfs_setattr(kn, &newattrs);
	kernfs_put(kn);
	return rc;
}

struct kernfs_node *sysfs_break_active_protection(struct kobject *kobj, const struct attribute *attr)
{
	kobject_get(kobj);
	struct kernfs_node *kn = kernfs_find_and_get(kobj->sd, attr->name);
	if (kn)
		kernfs_break_active_protection(kn);
	else
		kobject_put(kobj);
	return kn;
}

void sysfs_unbreak_active_protection(struct kernfs_node *kn)
{
	struct kobject *kobj = static_cast<struct kobject *>(kn->parent->priv);
	kernfs_unbreak_active_protection(kn);
	kernfs_put(kn);
	kobject_put(kobj);
}

void sysfs_remove_file_ns(struct kobject *kobj, const struct attribute *attr, const void *ns)
{
	kernfs_remove_by_name_ns(kobj->sd, attr->name, ns);
}

bool sysfs_remove_file_self(struct kobject *kobj, const struct attribute *attr)
{
	struct kernfs_node *kn = kernfs_find_and_get(kobj->sd, attr->name);
	if (WARN_ON_ONCE(!kn))
		return false;
	bool ret = kernfs_remove_self(kn);
	kernfs_put(kn);
	return ret;
}

void sysfs_remove_files(struct kobject *kobj, const struct attribute *const *ptr)
{
	for (int i = 0; ptr[i]; i++)
		sysfs_remove_file(kobj, ptr[i]);
}

void sysfs_remove_file_from_group(struct kobject *kobj, const struct attribute *attr, const char *group)
{
	struct kernfs_node *parent;
	if (group) {
		parent = kernfs_find_and_get(kobj->sd, group);
	} else {
		parent = kobj->sd;
		kernfs_get(parent);
	}
	if (parent) {
		kernfs_remove_by_name(parent, attr->name);
		kernfs_put(parent);
	}
}

int sysfs_create_bin_file(struct kobject *kobj, const struct bin_attribute *attr)
{
	kuid_t uid;
	kgid_t gid;

	if (WARN_ON(!kobj || !kobj->sd || !attr))
		return -EINVAL;
	owner_of(kobj, &uid, &gid);
	return sysfs_add_bin_file_mode_ns(kobj->sd, attr, attr->attr.mode, uid, gid, nullptr);
}

void sysfs_remove_bin_file(struct kobject *kobj, const struct bin_attribute *attr)
{
	kernfs_remove_by_name(kobj->sd, attr->attr.name);
}

void sysfs_notify(struct kobject *kobj, const char *dir, const char *attr)
{
	struct kernfs_node *kn = kobj->sd, *tmp;

	if (kn && dir)
		kn = kernfs_find_and_get(kn, dir);
	else
		kernfs_get(kn);
	if (kn && attr) {
		tmp = kernfs_find_and_get(kn, attr);
		kernfs_put(kn);
		kn = tmp;
	}
	if (kn) {
		kernfs_notify(kn);
		kernfs_put(kn);
	}
}

ssize_t sysfs_bin_attr_simple_read(struct file *, struct kobject *, const struct bin_attribute *attr,
				   char *buf, loff_t off, size_t count)
{
	memcpy(buf, static_cast<const char *>(attr->private_) + off, count);
	return (ssize_t)count;
}

int sysfs_emit(char *buf, const char *fmt, ...)
{
	if (WARN(!buf || ((unsigned long)buf & (PAGE_SIZE - 1)), "invalid sysfs_emit: buf:%p\n", buf))
		return 0;
	va_list args;
	va_start(args, fmt);
	int len = vscnprintf(buf, PAGE_SIZE, fmt, args);
	va_end(args);
	return len;
}

int sysfs_emit_at(char *buf, int at, const char *fmt, ...)
{
	if (WARN(!buf || ((unsigned long)buf & (PAGE_SIZE - 1)) || at < 0 || at >= (int)PAGE_SIZE,
		 "invalid sysfs_emit_at: buf:%p at:%d\n", buf, at))
		return 0;
	va_list args;
	va_start(args, fmt);
	int len = vscnprintf(buf + at, PAGE_SIZE - (size_t)at, fmt, args);
	va_end(args);
	return len;
}

} // extern "C"

// ---- Owner changes ----

extern "C" {

static int internal_change_owner(struct kernfs_node *kn, kuid_t kuid, kgid_t kgid)
{
	struct iattr newattrs = {};
	newattrs.ia_valid = ATTR_UID | ATTR_GID;
	newattrs.ia_uid = kuid;
	newattrs.ia_gid = kgid;
	return kernfs_setattr(kn, &newattrs);
}

// The named entry of parent changed to kuid/kgid; -ENOENT when it is missing.
static int change_owner_by_name(struct kernfs_node *parent, const char *name, const void *ns, kuid_t kuid,
				kgid_t kgid)
{
	struct kernfs_node *kn = kernfs_find_and_get_ns(parent, name, ns);
	if (!kn)
		return -ENOENT;
	int error = internal_change_owner(kn, kuid, kgid);
	kernfs_put(kn);
	return error;
}

int sysfs_link_change_owner(struct kobject *kobj, struct kobject *targ, const char *name, kuid_t kuid,
			    kgid_t kgid)
{
	if (!name || !kobj->state_in_sysfs || !targ->state_in_sysfs)
		return -EINVAL;
	struct kernfs_node *kn = kernfs_find_and_get_ns(kobj->sd, name, targ->sd->ns);
	if (!kn)
		return -ENOENT;
	int error = -EINVAL;
	if (kernfs_type(kn) == KERNFS_LINK && kn->symlink.target_kn->priv == targ)
		error = internal_change_owner(kn, kuid, kgid);
	kernfs_put(kn);
	return error;
}

int sysfs_file_change_owner(struct kobject *kobj, const char *name, kuid_t kuid, kgid_t kgid)
{
	if (!name || !kobj->state_in_sysfs)
		return -EINVAL;
	return change_owner_by_name(kobj->sd, name, nullptr, kuid, kgid);
}

int sysfs_group_change_owner(struct kobject *kobj, const struct attribute_group *grp, kuid_t kuid,
			     kgid_t kgid)
{
	if (!kobj->state_in_sysfs)
		return -EINVAL;
	struct kernfs_node *grp_kn;
	if (grp->name) {
		grp_kn = kernfs_find_and_get(kobj->sd, grp->name);
	} else {
		kernfs_get(kobj->sd);
		grp_kn = kobj->sd;
	}
	if (!grp_kn)
		return -ENOENT;
	int error = internal_change_owner(grp_kn, kuid, kgid);
	if (!error && grp->attrs)
		for (struct attribute *const *attr = grp->attrs; *attr && !error; attr++)
			error = change_owner_by_name(grp_kn, (*attr)->name, nullptr, kuid, kgid);
	if (!error && grp->bin_attrs)
		for (const struct bin_attribute *const *battr = grp->bin_attrs; *battr && !error; battr++)
			error = change_owner_by_name(grp_kn, (*battr)->attr.name, nullptr, kuid, kgid);
	kernfs_put(grp_kn);
	return error;
}

int sysfs_groups_change_owner(struct kobject *kobj, const struct attribute_group *const *groups,
			      kuid_t kuid, kgid_t kgid)
{
	if (!kobj->state_in_sysfs)
		return -EINVAL;
	if (!groups)
		return 0;
	int error = 0;
	for (int i = 0; groups[i] && !error; i++)
		error = sysfs_group_change_owner(kobj, groups[i], kuid, kgid);
	return error;
}

int sysfs_change_owner(struct kobject *kobj, kuid_t kuid, kgid_t kgid)
{
	if (!kobj->state_in_sysfs)
		return -EINVAL;
	int error = internal_change_owner(kobj->sd, kuid, kgid);
	if (error)
		return error;
	const struct kobj_type *ktype = get_ktype(kobj);
	if (ktype)
		error = sysfs_groups_change_owner(kobj, ktype->default_groups, kuid, kgid);
	return error;
}

} // extern "C"
