// The registry of filesystem types: a singly linked list in registration order, searched by
// name, with module loading on a miss, and its views for user space (the sysfs call and the
// "filesystems" text).
#include <orvex/syscalls.h>
#include <orvex/fs.h>
#include <orvex/fs_parser.h>
#include <orvex/bug.h>
#include <orvex/err.h>
#include <orvex/init.h>
#include <orvex/module.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/rwlock.h>
#include <orvex/seq_file.h>
#include <orvex/spinlock.h>
#include <orvex/string.h>

extern "C" {
struct file_system_type *file_systems;
DEFINE_RWLOCK(file_systems_lock);
unsigned long copy_to_user(void *to, const void *from, unsigned long n);
}

namespace {

using read_guard = lock_guard_t<rwlock_t, read_lock, read_unlock>;

__no_lock_analysis void write_lock_fn(rwlock_t *l) { write_lock(l); }
__no_lock_analysis void write_unlock_fn(rwlock_t *l) { write_unlock(l); }
using write_guard = lock_guard_t<rwlock_t, write_lock_fn, write_unlock_fn>;

// The slot that holds the type of that name (exactly len bytes, then the end of the name),
// or the empty slot after the last type.
struct file_system_type **find_filesystem(const char *name, size_t len)
{
	struct file_system_type **p;

	for (p = &file_systems; *p; p = &(*p)->next)
		if (strncmp((*p)->name, name, len) == 0 && !(*p)->name[len])
			break;
	return p;
}

struct file_system_type *lookup_type_get(const char *name, size_t len)
{
	read_guard guard(&file_systems_lock);
	struct file_system_type *fs = *find_filesystem(name, len);
	if (fs && !try_module_get(fs->owner))
		fs = nullptr;
	return fs;
}

} // namespace

extern "C" {

struct file_system_type *get_filesystem(struct file_system_type *fs)
{
	__module_get(fs->owner);
	return fs;
}

void put_filesystem(struct file_system_type *fs)
{
	module_put(fs->owner);
}

int register_filesystem(struct file_system_type *fs)
{
	if (fs->parameters && !fs_validate_description(fs->name, fs->parameters))
		return -EINVAL;
	BUG_ON(strchr(fs->name, '.'));
	if (fs->next)
		return -EBUSY;

	write_guard guard(&file_systems_lock);
	struct file_system_type **p = find_filesystem(fs->name, strlen(fs->name));
	if (*p)
		return -EBUSY;
	*p = fs;
	return 0;
}

int unregister_filesystem(struct file_system_type *fs)
{
	{
		write_guard guard(&file_systems_lock);
		struct file_system_type **p;
		for (p = &file_systems; *p && *p != fs; p = &(*p)->next)
			;
		if (!*p)
			return -EINVAL;
		*p = fs->next;
		fs->next = nullptr;
	}
	synchronize_rcu();
	return 0;
}

struct file_system_type *__get_fs_type(const char *name, int len)
{
	return lookup_type_get(name, (size_t)len);
}

struct file_system_type *get_fs_type(const char *name)
{
	const char *dot = strchr(name, '.');
	int len = dot ? (int)(dot - name) : (int)strlen(name);
	struct file_system_type *fs = __get_fs_type(name, len);

	if (!fs && request_module("fs-%.*s", len, name) == 0) {
		fs = __get_fs_type(name, len);
		if (!fs)
			pr_warn_once("request_module fs-%.*s succeeded, but still no fs?\n", len, name);
	}
	if (dot && fs && !(fs->fs_flags & FS_HAS_SUBTYPE)) {
		put_filesystem(fs);
		fs = nullptr;
	}
	return fs;
}

int list_bdev_fs_names(char *buf, size_t size)
{
	int count = 0;

	read_guard guard(&file_systems_lock);
	for (struct file_system_type *p = file_systems; p; p = p->next) {
		if (!(p->fs_flags & FS_REQUIRES_DEV))
			continue;
		size_t len = strlen(p->name) + 1;
		if (len > size) {
			pr_warn("%s: truncating file system list\n", __func__);
			break;
		}
		memcpy(buf, p->name, len);
		buf += len;
		size -= len;
		count++;
	}
	return count;
}

int filesystems_proc_show(struct seq_file *m, void *)
{
	read_guard guard(&file_systems_lock);
	for (struct file_system_type *p = file_systems; p; p = p->next)
		seq_printf(m, "%s\t%s\n", (p->fs_flags & FS_REQUIRES_DEV) ? "" : "nodev", p->name);
	return 0;
}

} // extern "C"

namespace {

int fs_index(const char *uname)
{
	struct filename *name = getname(uname);
	int index = 0, err = -EINVAL;

	if (IS_ERR(name))
		return (int)PTR_ERR(name);
	{
		read_guard guard(&file_systems_lock);
		for (struct file_system_type *p = file_systems; p; p = p->next, index++) {
			if (strcmp(p->name, name->name) == 0) {
				err = index;
				break;
			}
		}
	}
	putname(name);
	return err;
}

int fs_name(unsigned int index, char *buf)
{
	struct file_system_type *p;

	{
		read_guard guard(&file_systems_lock);
		for (p = file_systems; p && index; p = p->next, index--)
			;
		if (p && !try_module_get(p->owner))
			p = nullptr;
	}
	if (!p)
		return -EINVAL;

	// The module reference keeps the name alive now that the lock is dropped.
	int res = copy_to_user(buf, p->name, strlen(p->name) + 1) ? -EFAULT : 0;
	put_filesystem(p);
	return res;
}

int fs_maxindex(void)
{
	int index = 0;

	read_guard guard(&file_systems_lock);
	for (struct file_system_type *p = file_systems; p; p = p->next)
		index++;
	return index;
}

} // namespace

extern "C" {
struct proc_dir_entry;
struct proc_dir_entry *proc_create_single_data(const char *name, umode_t mode,
					       struct proc_dir_entry *parent,
					       int (*show)(struct seq_file *, void *), void *data);

int __init proc_filesystems_init(void)
{
	proc_create_single_data("filesystems", 0, nullptr, filesystems_proc_show, nullptr);
	return 0;
}
}
device_initcall(proc_filesystems_init);

SYSCALL_DEFINE3(sysfs, int, option, unsigned long, arg1, unsigned long, arg2)
{
	switch (option) {
	case 1:
		return fs_index(reinterpret_cast<const char *>(arg1));
	case 2:
		return fs_name((unsigned int)arg1, reinterpret_cast<char *>(arg2));
	case 3:
		return fs_maxindex();
	default:
		return -EINVAL;
	}
}
