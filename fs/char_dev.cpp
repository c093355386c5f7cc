// Character devices: the table of claimed number ranges by major (what /proc/devices lists)
// and the number map from device numbers to the cdev attachments that carry the drivers'
// operations; opening a character special file finds its driver through the map.
#include <orvex/bug.h>
#include <orvex/cdev.h>
#include <orvex/device.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/file.h>
#include <orvex/fs.h>
#include <orvex/kobj_map.h>
#include <orvex/module.h>
#include <orvex/mutex.h>
#include <orvex/printk.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include <orvex/string.h>

#undef pr_fmt
#define pr_fmt(fmt) fmt

namespace {

struct char_device_struct {
	struct char_device_struct *next;
	unsigned int major;
	unsigned int baseminor;
	int minorct;
	char name[64];
	struct cdev *cdev; // made by __register_chrdev
};

constinit struct char_device_struct *chrdevs[CHRDEV_MAJOR_HASH_SIZE] = {};
constinit DEFINE_MUTEX(chrdevs_lock);
constinit DEFINE_SPINLOCK(cdev_lock);
constinit struct kobj_map *cdev_map = nullptr;

unsigned int major_to_index(unsigned int major) { return major % CHRDEV_MAJOR_HASH_SIZE; }

// The first free dynamic major, or -EBUSY: 254 down to 234 where the whole bucket is
// empty, then 511 down to 384 where no range of the bucket uses it.
int find_dynamic_major(void)
{
	struct char_device_struct *cd;

	for (unsigned int i = CHRDEV_MAJOR_HASH_SIZE - 1; i >= CHRDEV_MAJOR_DYN_END; i--) {
		if (chrdevs[i] == nullptr)
			return (int)i;
	}
	for (unsigned int i = CHRDEV_MAJOR_DYN_EXT_START; i >= CHRDEV_MAJOR_DYN_EXT_END; i--) {
		for (cd = chrdevs[major_to_index(i)]; cd; cd = cd->next)
			if (cd->major == i)
				break;
		if (cd == nullptr)
			return (int)i;
	}
	return -EBUSY;
}

struct char_device_struct *__register_chrdev_region(unsigned int major, unsigned int baseminor,
						    int minorct, const char *name)
{
	struct char_device_struct *cd, *curr, *prev = nullptr;
	int ret;
	unsigned int i;

	if (major >= CHRDEV_MAJOR_MAX) {
		pr_err("CHRDEV \"%s\" major requested (%u) is greater than the maximum (%u)\n", name,
		       major, CHRDEV_MAJOR_MAX - 1);
		return (struct char_device_struct *)ERR_PTR(-EINVAL);
	}
	if ((unsigned int)minorct > MINORMASK + 1 - baseminor) {
		pr_err("CHRDEV \"%s\" minor range requested (%u-%u) is out of range of maximum range (%u-%u) for a single major\n",
		       name, baseminor, baseminor + (unsigned int)minorct - 1, 0, MINORMASK);
		return (struct char_device_struct *)ERR_PTR(-EINVAL);
	}
	cd = static_cast<struct char_device_struct *>(kzalloc(sizeof(*cd), GFP_KERNEL));
	if (cd == nullptr)
		return (struct char_device_struct *)ERR_PTR(-ENOMEM);

	mutex_lock(&chrdevs_lock);
	if (major == 0) {
		ret = find_dynamic_major();
		if (ret < 0) {
			pr_err("CHRDEV \"%s\" dynamic allocation region is full\n", name);
			goto out;
		}
		major = (unsigned int)ret;
	}
	ret = -EBUSY;
	i = major_to_index(major);
	for (curr = chrdevs[i]; curr; prev = curr, curr = curr->next) {
		if (curr->major < major)
			continue;
		if (curr->major > major)
			break;
		if (curr->baseminor + (unsigned int)curr->minorct <= baseminor)
			continue;
		if (curr->baseminor >= baseminor + (unsigned int)minorct)
			break;
		goto out;
	}
	cd->major = major;
	cd->baseminor = baseminor;
	cd->minorct = minorct;
	strscpy(cd->name, name, sizeof(cd->name));
	if (!prev) {
		cd->next = curr;
		chrdevs[i] = cd;
	} else {
		cd->next = prev->next;
		prev->next = cd;
	}
	mutex_unlock(&chrdevs_lock);
	return cd;
out:
	mutex_unlock(&chrdevs_lock);
	kfree(cd);
	return (struct char_device_struct *)ERR_PTR(ret);
}

struct char_device_struct *__unregister_chrdev_region(unsigned int major, unsigned int baseminor,
						      int minorct)
{
	struct char_device_struct *cd = nullptr, **cp;
	unsigned int i = major_to_index(major);

	mutex_lock(&chrdevs_lock);
	for (cp = &chrdevs[i]; *cp; cp = &(*cp)->next)
		if ((*cp)->major == major && (*cp)->baseminor == baseminor && (*cp)->minorct == minorct)
			break;
	if (*cp) {
		cd = *cp;
		*cp = cd->next;
	}
	mutex_unlock(&chrdevs_lock);
	return cd;
}

// The end of the piece of [n, to) that starts at n: the next major boundary or to.
dev_t piece_end(dev_t n, dev_t to)
{
	dev_t next = MKDEV(MAJOR(n) + 1, 0);
	return next > to ? to : next;
}

void cdev_purge(struct cdev *cdev)
{
	spin_lock(&cdev_lock);
	while (!list_empty(&cdev->list)) {
		struct inode *inode = list_entry(cdev->list.next, struct inode, i_devices);
		list_del_init(&inode->i_devices);
		inode->i_cdev = nullptr;
	}
	spin_unlock(&cdev_lock);
}

// The object is never added, so the kernel-object core holds no parent reference for
// it: the one cdev_add took goes here. The name is the core's to free.
void cdev_default_release(struct kobject *kobj)
{
	struct cdev *p = container_of(kobj, struct cdev, kobj);
	struct kobject *parent = kobj->parent;

	cdev_purge(p);
	kobject_put(parent);
}

void cdev_dynamic_release(struct kobject *kobj)
{
	struct cdev *p = container_of(kobj, struct cdev, kobj);
	struct kobject *parent = kobj->parent;

	cdev_purge(p);
	kfree(p);
	kobject_put(parent);
}

constexpr struct kobj_type ktype_cdev_default = { .release = cdev_default_release };
constexpr struct kobj_type ktype_cdev_dynamic = { .release = cdev_dynamic_release };

struct cdev *cdev_get(struct cdev *p)
{
	struct module *owner = p->owner;

	if (owner && !try_module_get(owner))
		return nullptr;
	if (!kobject_get_unless_zero(&p->kobj)) {
		module_put(owner);
		return nullptr;
	}
	return p;
}

void *exact_match(dev_t, int *, void *data) { return data; }

int exact_lock(dev_t, void *data) { return cdev_get((struct cdev *)data) ? 0 : -1; }

void *base_probe(dev_t dev, int *, void *)
{
	if (__request_module(true, "char-major-%d-%d", MAJOR(dev), MINOR(dev)) > 0)
		// Make old-style 2.4 aliases work.
		__request_module(true, "char-major-%d", MAJOR(dev));
	return nullptr;
}

} // namespace

extern "C" {

void chrdev_show(struct seq_file *f, unsigned int major)
{
	struct char_device_struct *cd;

	mutex_lock(&chrdevs_lock);
	for (cd = chrdevs[major_to_index(major)]; cd; cd = cd->next) {
		if (cd->major == major)
			seq_printf(f, "%3d %s\n", cd->major, cd->name);
	}
	mutex_unlock(&chrdevs_lock);
}

int register_chrdev_region(dev_t from, unsigned int count, const char *name)
{
	struct char_device_struct *cd;
	dev_t to = from + count;
	dev_t n, next;

	for (n = from; n < to; n = next) {
		next = piece_end(n, to);
		cd = __register_chrdev_region(MAJOR(n), MINOR(n), (int)(next - n), name);
		if (IS_ERR(cd))
			goto fail;
	}
	return 0;
fail:
	to = n;
	for (n = from; n < to; n = next) {
		next = piece_end(n, to);
		kfree(__unregister_chrdev_region(MAJOR(n), MINOR(n), (int)(next - n)));
	}
	return (int)PTR_ERR(cd);
}

int alloc_chrdev_region(dev_t *dev, unsigned int baseminor, unsigned int count, const char *name)
{
	struct char_device_struct *cd = __register_chrdev_region(0, baseminor, (int)count, name);

	if (IS_ERR(cd))
		return (int)PTR_ERR(cd);
	*dev = MKDEV(cd->major, cd->baseminor);
	return 0;
}

void unregister_chrdev_region(dev_t from, unsigned int count)
{
	dev_t to = from + count;
	dev_t n, next;

	for (n = from; n < to; n = next) {
		next = piece_end(n, to);
		kfree(__unregister_chrdev_region(MAJOR(n), MINOR(n), (int)(next - n)));
	}
}

int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
		      const char *name, const struct file_operations *fops)
{
	struct char_device_struct *cd;
	struct cdev *cdev;
	int err = -ENOMEM;

	cd = __register_chrdev_region(major, baseminor, (int)count, name);
	if (IS_ERR(cd))
		return (int)PTR_ERR(cd);
	cdev = cdev_alloc();
	if (!cdev)
		goto out2;
	cdev->owner = fops->owner;
	cdev->ops = fops;
	kobject_set_name(&cdev->kobj, "%s", name);
	err = cdev_add(cdev, MKDEV(cd->major, baseminor), count);
	if (err)
		goto out;
	cd->cdev = cdev;
	return major ? 0 : (int)cd->major;
out:
	kobject_put(&cdev->kobj);
out2:
	kfree(__unregister_chrdev_region(cd->major, baseminor, (int)count));
	return err;
}

void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
			 const char *)
{
	struct char_device_struct *cd = __unregister_chrdev_region(major, baseminor, (int)count);

	if (cd && cd->cdev)
		cdev_del(cd->cdev);
	kfree(cd);
}

struct cdev *cdev_alloc(void)
{
	struct cdev *p = static_cast<struct cdev *>(kzalloc(sizeof(struct cdev), GFP_KERNEL));

	if (p) {
		INIT_LIST_HEAD(&p->list);
		kobject_init(&p->kobj, &ktype_cdev_dynamic);
	}
	return p;
}

void cdev_init(struct cdev *cdev, const struct file_operations *fops)
{
	memset(cdev, 0, sizeof(*cdev));
	INIT_LIST_HEAD(&cdev->list);
	kobject_init(&cdev->kobj, &ktype_cdev_default);
	cdev->ops = fops;
}

int cdev_add(struct cdev *p, dev_t dev, unsigned int count)
{
	int error;

	p->dev = dev;
	p->count = count;
	if (WARN_ON(dev == 0)) {
		error = -EBUSY;
		goto err;
	}
	error = kobj_map(cdev_map, dev, count, nullptr, exact_match, exact_lock, p);
	if (error)
		goto err;
	kobject_get(p->kobj.parent);
	return 0;
err:
	kfree_const(p->kobj.name);
	p->kobj.name = nullptr;
	return error;
}

void cdev_set_parent(struct cdev *p, struct kobject *kobj)
{
	WARN_ON(!kobj->state_initialized);
	p->kobj.parent = kobj;
}

int cdev_device_add(struct cdev *cdev, struct device *dev)
{
	int rc = 0;

	if (dev->devt) {
		cdev_set_parent(cdev, &dev->kobj);
		rc = cdev_add(cdev, dev->devt, 1);
		if (rc)
			return rc;
	}
	rc = device_add(dev);
	if (rc && dev->devt)
		cdev_del(cdev);
	return rc;
}

void cdev_device_del(struct cdev *cdev, struct device *dev)
{
	device_del(dev);
	if (dev->devt)
		cdev_del(cdev);
}

void cdev_del(struct cdev *p)
{
	kobj_unmap(cdev_map, p->dev, p->count);
	kobject_put(&p->kobj);
}

void cdev_put(struct cdev *p)
{
	if (p) {
		struct module *owner = p->owner;
		kobject_put(&p->kobj);
		module_put(owner);
	}
}

void cd_forget(struct inode *inode)
{
	spin_lock(&cdev_lock);
	list_del_init(&inode->i_devices);
	inode->i_cdev = nullptr;
	spin_unlock(&cdev_lock);
}

int chrdev_open(struct inode *inode, struct file *filp)
{
	const struct file_operations *fops;
	struct cdev *p;
	struct cdev *fresh = nullptr;
	int ret = 0;

	spin_lock(&cdev_lock);
	p = (struct cdev *)inode->i_cdev;
	if (!p) {
		int idx;
		spin_unlock(&cdev_lock);
		fresh = (struct cdev *)kobj_lookup(cdev_map, inode->i_rdev, &idx);
		if (!fresh)
			return -ENXIO;
		spin_lock(&cdev_lock);
		// Another opener may have installed one meanwhile.
		p = (struct cdev *)inode->i_cdev;
		if (!p) {
			inode->i_cdev = p = fresh;
			list_add(&inode->i_devices, &p->list);
			fresh = nullptr;
		} else if (!cdev_get(p)) {
			ret = -ENXIO;
		}
	} else if (!cdev_get(p)) {
		ret = -ENXIO;
	}
	spin_unlock(&cdev_lock);
	cdev_put(fresh);
	if (ret)
		return ret;

	ret = -ENXIO;
	fops = p->ops;
	if (!fops || (fops->owner && !try_module_get(fops->owner)))
		goto out_cdev_put;
	// The file switches over to the driver's operations.
	module_put(filp->f_op->owner);
	filp->f_op = fops;
	if (filp->f_op->open) {
		ret = filp->f_op->open(inode, filp);
		if (ret)
			goto out_cdev_put;
	}
	return 0;
out_cdev_put:
	cdev_put(p);
	return ret;
}

const struct file_operations def_chr_fops = [] {
	struct file_operations o = {};
	o.open = chrdev_open;
	o.llseek = noop_llseek;
	return o;
}();

void chrdev_init(void) { cdev_map = kobj_map_init(base_probe, &chrdevs_lock); }

} // extern "C"
