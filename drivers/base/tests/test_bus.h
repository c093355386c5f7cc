// Test helpers for the driver core: a bus whose drivers fit the devices of their own group
// (or the one a device's override names), test devices and drivers with scripted probes, a
// sysfs mount to read the layout back, and a uevent recorder.
#pragma once
#include "fs/kernfs/tests/kernfs_fixture.h"
#include "drivers/base/base.h"
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/kobj_map.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

namespace dc_test {

struct tdev {
	struct device dev;
	int group;
	const char *override;
	int shutdown_seq;
};

struct tdrv {
	struct device_driver drv;
	int group;
	int (*behave)(struct tdrv *d, struct tdev *t); // the probe's result
	int probes;
	int removes;
	void *data;
};

inline struct tdev *to_tdev(struct device *dev) { return container_of(dev, struct tdev, dev); }
inline struct tdrv *to_tdrv(const struct device_driver *drv) { return container_of(drv, struct tdrv, drv); }

inline int tbus_match(struct device *dev, const struct device_driver *drv)
{
	struct tdev *t = to_tdev(dev);
	if (t->override)
		return !strcmp(t->override, drv->name);
	return t->group == to_tdrv(drv)->group;
}

inline int tbus_uevent(const struct device *, struct kobj_uevent_env *) { return 0; }

// Both buses offer offlining: their devices all get an "online" file.
inline int tbus_online(struct device *) { return 0; }
inline int tbus_offline(struct device *) { return 0; }

inline const struct bus_type tbus = {
	.name = "dcore",
	.dev_name = "dcn",
	.match = tbus_match,
	.uevent = tbus_uevent,
	.online = tbus_online,
	.offline = tbus_offline,
};

inline const struct bus_type tbus_other = {
	.name = "dcore_other",
	.match = tbus_match,
};

inline int tdrv_probe(struct device *dev)
{
	struct tdrv *d = to_tdrv(dev->driver);
	d->probes++;
	return d->behave ? d->behave(d, to_tdev(dev)) : 0;
}

inline int tdrv_remove(struct device *dev)
{
	to_tdrv(dev->driver)->removes++;
	return 0;
}

inline void tdrv_init(struct tdrv *d, const char *name, int group, int (*behave)(struct tdrv *, struct tdev *),
		      const struct bus_type *bus = &tbus)
{
	memset(d, 0, sizeof(*d));
	d->drv.name = name;
	d->drv.bus = bus;
	d->drv.probe = tdrv_probe;
	d->drv.remove = tdrv_remove;
	d->group = group;
	d->behave = behave;
}

inline void tdev_release(struct device *dev) { kfree(to_tdev(dev)); }

// An initialised, unregistered test device (drop it with put_device).
inline struct tdev *tdev_new(const char *name, int group, struct device *parent = nullptr, dev_t devt = 0,
			     const struct bus_type *bus = &tbus)
{
	auto *t = static_cast<struct tdev *>(kzalloc(sizeof(struct tdev), GFP_KERNEL));
	if (!t)
		return nullptr;
	device_initialize(&t->dev);
	t->dev.bus = bus;
	t->dev.parent = parent;
	t->dev.devt = devt;
	t->dev.release = tdev_release;
	t->group = group;
	if (name && dev_set_name(&t->dev, "%s", name)) {
		put_device(&t->dev);
		return nullptr;
	}
	return t;
}

// A registered test device, or NULL.
inline struct tdev *tdev_add(const char *name, int group, struct device *parent = nullptr, dev_t devt = 0,
			     const struct bus_type *bus = &tbus)
{
	struct tdev *t = tdev_new(name, group, parent, devt, bus);
	if (t && device_add(&t->dev)) {
		put_device(&t->dev);
		return nullptr;
	}
	return t;
}

inline void tdev_del(struct tdev *t)
{
	if (t)
		device_unregister(&t->dev);
}

// The test buses registered for one case.
struct buses {
	int err = bus_register(&tbus);
	int err_other = bus_register(&tbus_other);
	bool ok() const { return !err && !err_other; }
	~buses()
	{
		if (!err_other)
			bus_unregister(&tbus_other);
		if (!err)
			bus_unregister(&tbus);
		// Deferred retries may still hold a device of the case.
		wait_for_device_probe();
	}
};

// sysfs mounted for reading the layout back; paths are relative to its root.
struct sysfs_view {
	struct file_system_type *type = get_fs_type("sysfs");
	kernfs_fixture::mounted m{ type };

	~sysfs_view()
	{
		m.unmount();
		put_filesystem(type);
	}
	bool ok() const { return m.mnt; }

	// The entry's kernfs type, 0 when it does not exist.
	int kind(const char *path) const
	{
		struct kernfs_node *kn = kernfs_walk_and_get_ns(sysfs_root_kn, path, nullptr);
		if (!kn)
			return 0;
		int type = kernfs_type(kn);
		kernfs_put(kn);
		return type;
	}
	bool is_dir(const char *path) const { return kind(path) == KERNFS_DIR; }
	bool is_file(const char *path) const { return kind(path) == KERNFS_FILE; }
	bool is_link(const char *path) const { return kind(path) == KERNFS_LINK; }
	bool exists(const char *path) const { return kind(path) != 0; }

	struct file *open(const char *path, int flags) const
	{
		struct kernfs_node *kn = kernfs_walk_and_get_ns(sysfs_root_kn, path, nullptr);
		if (!kn)
			return (struct file *)ERR_PTR(-ENOENT);
		struct file *f = m.open(kn, flags);
		kernfs_put(kn);
		return f;
	}
	// The file's text (terminated), or a negative error.
	ssize_t read(const char *path, char *buf, size_t size) const
	{
		struct file *f = open(path, O_RDONLY);
		if (IS_ERR(f))
			return PTR_ERR(f);
		loff_t pos = 0;
		ssize_t n = kernel_read(f, buf, size - 1, &pos);
		__fput_sync(f);
		buf[n > 0 ? n : 0] = 0;
		return n;
	}
	ssize_t write(const char *path, const char *text) const
	{
		struct file *f = open(path, O_WRONLY);
		if (IS_ERR(f))
			return PTR_ERR(f);
		loff_t pos = 0;
		ssize_t n = kernel_write(f, text, strlen(text), &pos);
		__fput_sync(f);
		return n;
	}
};

// Records the uevents of the objects it watches while it lives.
struct uevent_recorder {
	static constexpr int MAX = 16;
	struct record {
		struct kobject *kobj;
		enum kobject_action action;
		char env[512]; // the variables, one per line
	};
	inline static uevent_recorder *active;
	inline static DEFINE_SPINLOCK(lock);
	struct kobject *watched[4] = {};
	record recs[MAX];
	int n = 0;
	int (*saved)(struct kobject *, enum kobject_action, struct kobj_uevent_env *);

	uevent_recorder()
	{
		saved = kobject_uevent_hook;
		active = this;
		kobject_uevent_hook = hook;
	}
	~uevent_recorder()
	{
		kobject_uevent_hook = saved;
		spin_guard guard(&lock);
		active = nullptr;
	}
	void watch(struct kobject *k)
	{
		for (auto &w : watched)
			if (!w) {
				w = k;
				return;
			}
	}
	static int hook(struct kobject *kobj, enum kobject_action action, struct kobj_uevent_env *env)
	{
		spin_guard guard(&lock);
		uevent_recorder *r = active;
		if (!r || r->n >= MAX)
			return 0;
		bool seen = false;
		for (auto *w : r->watched)
			seen |= w == kobj;
		if (!seen)
			return 0;
		record &rec = r->recs[r->n++];
		rec.kobj = kobj;
		rec.action = action;
		int len = 0;
		rec.env[0] = 0;
		for (int i = 0; i < env->envp_idx; i++)
			len += scnprintf(rec.env + len, sizeof(rec.env) - (size_t)len, "%s\n", env->envp[i]);
		return 0;
	}
	int count(enum kobject_action action) const
	{
		int c = 0;
		for (int i = 0; i < n; i++)
			c += recs[i].action == action;
		return c;
	}
	// The variables of the first event of that action, or "".
	const char *env_of(enum kobject_action action) const
	{
		for (int i = 0; i < n; i++)
			if (recs[i].action == action)
				return recs[i].env;
		return "";
	}
};

// True when the line "var\n" is among the variables.
inline bool has_var(const char *env, const char *var)
{
	size_t len = strlen(var);
	for (const char *p = env; (p = strstr(p, var)); p++)
		if ((p == env || p[-1] == '\n') && p[len] == '\n')
			return true;
	return false;
}

} // namespace dc_test
