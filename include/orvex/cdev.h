// Character devices: the registry of claimed number ranges and the driver attachments
// (cdev) that opening a character special file reaches.
#pragma once
#include <orvex/types.h>
#include <orvex/compiler.h>
#include <orvex/kobject.h>
#include <orvex/list.h>
#include <orvex/kobj_map.h>

struct file_operations;
struct inode;
struct file;
struct module;
struct seq_file;
struct device;

// One driver attachment. Its kernel object counts the references (the map's, each open
// file's) and carries the optional name and parent; the object is never added to sysfs.
struct cdev {
	struct kobject kobj;
	struct module *owner;
	const struct file_operations *ops;
	struct list_head list; // inodes whose i_cdev points here, through i_devices
	dev_t dev;
	unsigned int count;
};

constexpr unsigned int CHRDEV_MAJOR_MAX = 512;
constexpr unsigned int CHRDEV_MAJOR_DYN_END = 234;
constexpr unsigned int CHRDEV_MAJOR_DYN_EXT_START = 511;
constexpr unsigned int CHRDEV_MAJOR_DYN_EXT_END = 384;
constexpr unsigned int CHRDEV_MAJOR_HASH_SIZE = 255;

__BEGIN_DECLS
extern const struct file_operations def_chr_fops;

int register_chrdev_region(dev_t from, unsigned int count, const char *name);
int alloc_chrdev_region(dev_t *dev, unsigned int baseminor, unsigned int count, const char *name);
void unregister_chrdev_region(dev_t from, unsigned int count);
int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
		      const char *name, const struct file_operations *fops);
void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
			 const char *name);

struct cdev *cdev_alloc(void);
void cdev_init(struct cdev *cdev, const struct file_operations *fops);
int cdev_add(struct cdev *p, dev_t dev, unsigned int count);
void cdev_del(struct cdev *p);
void cdev_set_parent(struct cdev *p, struct kobject *kobj);
int cdev_device_add(struct cdev *cdev, struct device *dev);
void cdev_device_del(struct cdev *cdev, struct device *dev);
void cdev_put(struct cdev *p);
void cd_forget(struct inode *inode);
int chrdev_open(struct inode *inode, struct file *filp);
void chrdev_show(struct seq_file *f, unsigned int major);
void chrdev_init(void);
__END_DECLS

static inline int register_chrdev(unsigned int major, const char *name,
				  const struct file_operations *fops)
{
	return __register_chrdev(major, 0, 256, name, fops);
}
static inline void unregister_chrdev(unsigned int major, const char *name)
{
	__unregister_chrdev(major, 0, 256, name);
}
