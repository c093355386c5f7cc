// The misc device registry on major 10: drivers register a miscdevice with a fixed minor or
// ask for a dynamic one; opening a major-10 node finds the device by minor (asking for its
// module once when a fixed minor is missing) and hands the file to the device's operations.
// /proc/misc lists the registered devices, newest first.
#include <orvex/cdev.h>
#include <orvex/device.h>
#include <orvex/errno.h>
#include <orvex/file.h>
#include <orvex/fs.h>
#include <orvex/idr.h>
#include <orvex/init.h>
#include <orvex/miscdevice.h>
#include <orvex/module.h>
#include <orvex/mutex.h>
#include <orvex/printk.h>
#include <orvex/proc_fs.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/string.h>

namespace
{

// Every minor in use, fixed and dynamic; dynamic ones come from 256 up to the largest minor.
constexpr unsigned int MISC_DYNAMIC_FIRST = 256;
constexpr unsigned int MISC_MINOR_LAST = MINORMASK;
constexpr unsigned int MISC_MINORS = MINORMASK + 1;

DEFINE_MUTEX(misc_mtx);
LIST_HEAD(misc_list);
DEFINE_IDA(misc_minors_ida);

void *misc_seq_start(struct seq_file *, loff_t *pos) __no_lock_analysis
{
	mutex_lock(&misc_mtx);
	return seq_list_start(&misc_list, *pos);
}

void *misc_seq_next(struct seq_file *, void *v, loff_t *pos) { return seq_list_next(v, &misc_list, pos); }

void misc_seq_stop(struct seq_file *, void *) __no_lock_analysis { mutex_unlock(&misc_mtx); }

int misc_seq_show(struct seq_file *seq, void *v)
{
	const struct miscdevice *p = list_entry((struct list_head *)v, struct miscdevice, list);

	seq_printf(seq, "%3i %s\n", p->minor, p->name ? p->name : "");
	return 0;
}

const struct seq_operations misc_seq_ops = {
	.start = misc_seq_start,
	.stop = misc_seq_stop,
	.next = misc_seq_next,
	.show = misc_seq_show,
};

// The registered device with this minor, its operations' module held; misc_mtx held.
struct miscdevice *misc_find(unsigned int minor)
{
	struct miscdevice *c;

	list_for_each_entry(c, &misc_list, list) {
		if ((unsigned int)c->minor != minor)
			continue;
		if (c->fops && c->fops->owner && !try_module_get(c->fops->owner))
			return nullptr;
		return c;
	}
	return nullptr;
}

} // namespace

extern "C" {

int misc_open(struct inode *inode, struct file *file)
{
	unsigned int minor = MINOR(inode->i_rdev);
	struct miscdevice *c;
	const struct file_operations *new_fops;
	int err;

	mutex_lock(&misc_mtx);
	c = misc_find(minor);
	if (!c && minor < MISC_DYNAMIC_MINOR) {
		mutex_unlock(&misc_mtx);
		request_module("char-major-%d-%d", MISC_MAJOR, minor);
		mutex_lock(&misc_mtx);
		c = misc_find(minor);
	}
	if (!c || !c->fops) {
		if (c && c->fops)
			module_put(c->fops->owner);
		mutex_unlock(&misc_mtx);
		return -ENODEV;
	}
	new_fops = c->fops;
	// The device's own open sees the miscdevice in private_data.
	file->private_data = c;
	module_put(file->f_op->owner);
	file->f_op = new_fops;
	err = 0;
	if (file->f_op->open)
		err = file->f_op->open(inode, file);
	mutex_unlock(&misc_mtx);
	return err;
}

char *misc_devnode(const struct device *dev, umode_t *mode)
{
	const struct miscdevice *c = (const struct miscdevice *)dev_get_drvdata(dev);

	if (mode && c->mode)
		*mode = c->mode;
	if (c->nodename)
		return kstrdup(c->nodename, GFP_KERNEL);
	return nullptr;
}

const struct class_ misc_class = {
	.name = "misc",
	.devnode = misc_devnode,
};

const struct file_operations misc_fops = [] {
	struct file_operations o = {};
	o.owner = THIS_MODULE;
	o.open = misc_open;
	o.llseek = noop_llseek;
	return o;
}();

int misc_register(struct miscdevice *misc)
{
	bool dynamic = misc->minor == MISC_DYNAMIC_MINOR;
	dev_t dev;
	int err;

	INIT_LIST_HEAD(&misc->list);
	mutex_guard guard(&misc_mtx);

	if (dynamic) {
		int i = ida_alloc_range(&misc_minors_ida, MISC_DYNAMIC_FIRST, MISC_MINOR_LAST, GFP_KERNEL);
		if (i < 0)
			return -EBUSY;
		misc->minor = i;
	} else {
		struct miscdevice *c;

		if (misc->minor < 0 || (unsigned int)misc->minor > MISC_MINOR_LAST)
			return -EBUSY;
		list_for_each_entry(c, &misc_list, list) {
			if (c->minor == misc->minor)
				return -EBUSY;
		}
		if (ida_alloc_range(&misc_minors_ida, misc->minor, misc->minor, GFP_KERNEL) < 0)
			return -EBUSY;
	}

	dev = MKDEV(MISC_MAJOR, misc->minor);
	misc->this_device = device_create_with_groups(&misc_class, misc->parent, dev, misc,
						      misc->groups, "%s", misc->name);
	if (IS_ERR(misc->this_device)) {
		err = PTR_ERR(misc->this_device);
		ida_free(&misc_minors_ida, misc->minor);
		if (dynamic)
			misc->minor = MISC_DYNAMIC_MINOR;
		return err;
	}

	// Newest first: /proc/misc and lookups see the latest registration first.
	list_add(&misc->list, &misc_list);
	return 0;
}

void misc_deregister(struct miscdevice *misc)
{
	if (WARN_ON(list_empty(&misc->list)))
		return;

	mutex_guard guard(&misc_mtx);
	list_del_init(&misc->list);
	device_destroy(&misc_class, MKDEV(MISC_MAJOR, misc->minor));
	ida_free(&misc_minors_ida, misc->minor);
	// A dynamic minor goes back to "dynamic", so the structure can register again.
	if (misc->minor > MISC_DYNAMIC_MINOR)
		misc->minor = MISC_DYNAMIC_MINOR;
}

int misc_init(void)
{
	int err;
	struct proc_dir_entry *ret = proc_create_seq("misc", 0, nullptr, &misc_seq_ops);

	err = class_register(&misc_class);
	if (err)
		goto fail_remove;

	err = __register_chrdev(MISC_MAJOR, 0, MISC_MINORS, "misc", &misc_fops);
	if (err < 0) {
		pr_err("unable to get major %d for misc devices\n", MISC_MAJOR);
		class_unregister(&misc_class);
		goto fail_remove;
	}
	return 0;

fail_remove:
	if (ret)
		remove_proc_entry("misc", nullptr);
	return err;
}

} // extern "C"

subsys_initcall(misc_init);
