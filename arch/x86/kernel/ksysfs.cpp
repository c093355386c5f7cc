// /sys/kernel/boot_params: the boot-parameter record the loader handed over, and each node
// of its setup_data list, as read-only files. The list comes from outside the kernel: every
// walk is bounded and touches only nodes that lie in RAM, read through the direct map.
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/kobject.h>
#include <orvex/kstrtox.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <asm/bootparam.h>
#include <asm/page.h>
#include <asm/setup_data.h>

extern "C" {

static ssize_t version_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sysfs_emit(buf, "0x%04x\n", boot_params.hdr.version);
}

static ssize_t boot_params_data_read(struct file *, struct kobject *, const struct bin_attribute *, char *buf,
			      loff_t off, size_t count)
{
	memcpy(buf, reinterpret_cast<const char *>(&boot_params) + off, count);
	return (ssize_t)count;
}

static constinit struct kobj_attribute boot_params_version_attr = { { "version", 0444 }, version_show, nullptr };
static constinit struct bin_attribute boot_params_data_attr = {
	{ "data", 0444 }, sizeof(struct boot_params), nullptr, nullptr, boot_params_data_read, nullptr, nullptr, nullptr,
};
static constinit struct attribute *boot_params_version_attrs[] = { &boot_params_version_attr.attr, nullptr };
static constinit const struct bin_attribute *boot_params_data_attrs[] = { &boot_params_data_attr, nullptr };
static constinit struct attribute_group boot_params_attr_group = {
	nullptr, nullptr, nullptr, boot_params_version_attrs, boot_params_data_attrs,
};

// The header of node nr: its physical address and a view of it; -EINVAL when the list is
// shorter, -ENOMEM when a node is not RAM.
static int get_setup_data_node(int nr, u64 *paddr, const struct setup_data **node)
{
	u64 pa = boot_params.hdr.setup_data;
	for (int i = 0; pa && i < (int)SETUP_DATA_MAX_NODES; i++) {
		if (!setup_data_in_ram(pa, sizeof(struct setup_data)))
			return -ENOMEM;
		auto *data = static_cast<const struct setup_data *>(__va(pa));
		if (i == nr) {
			*paddr = pa;
			*node = data;
			return 0;
		}
		pa = data->next;
	}
	return -EINVAL;
}

// What node nr stands for: an indirect node names the data it points to.
static int get_setup_data_effective(int nr, u32 *type, u64 *len, u64 *payload)
{
	u64 pa;
	const struct setup_data *data;
	int ret = get_setup_data_node(nr, &pa, &data);
	if (ret)
		return ret;
	if (!setup_data_in_ram(pa, sizeof(*data) + (u64)data->len))
		return -ENOMEM;
	*type = data->type;
	*len = data->len;
	*payload = pa + sizeof(*data);
	if (data->type == (u32)SETUP_INDIRECT && data->len >= sizeof(struct setup_indirect)) {
		auto *indirect = reinterpret_cast<const struct setup_indirect *>(data->data);
		if (indirect->type != (u32)SETUP_INDIRECT) {
			*type = indirect->type;
			*len = indirect->len;
			*payload = indirect->addr;
		}
	}
	return 0;
}

static int get_setup_data_total_num(int *nr)
{
	u64 pa = boot_params.hdr.setup_data;
	*nr = 0;
	while (pa) {
		if (*nr >= (int)SETUP_DATA_MAX_NODES) {
			setup_data_too_long();
			return 0;
		}
		if (!setup_data_in_ram(pa, sizeof(struct setup_data)))
			return -ENOMEM;
		*nr += 1;
		pa = static_cast<const struct setup_data *>(__va(pa))->next;
	}
	return 0;
}

// The node a setup_data directory stands for, named by its position.
static int kobj_setup_data(struct kobject *kobj, u32 *type, u64 *len, u64 *payload)
{
	int nr;
	int ret = kstrtoint(kobject_name(kobj), 10, &nr);
	if (ret)
		return ret;
	return get_setup_data_effective(nr, type, len, payload);
}

static ssize_t type_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
	u32 type;
	u64 len, payload;
	int ret = kobj_setup_data(kobj, &type, &len, &payload);
	if (ret)
		return ret;
	return sysfs_emit(buf, "0x%x\n", type);
}

static ssize_t setup_data_data_read(struct file *, struct kobject *kobj, const struct bin_attribute *, char *buf,
			     loff_t off, size_t count)
{
	u32 type;
	u64 len, payload;
	int ret = kobj_setup_data(kobj, &type, &len, &payload);
	if (ret)
		return ret;
	if ((u64)off > len)
		return -EINVAL;
	if (count > len - (u64)off)
		count = (size_t)(len - (u64)off);
	if (!count)
		return 0;
	// An indirect node's data may lie anywhere: only RAM is read.
	if (!setup_data_in_ram(payload, len))
		return -ENOMEM;
	memcpy(buf, static_cast<const char *>(__va(payload)) + off, count);
	return (ssize_t)count;
}

static constinit struct kobj_attribute setup_data_type_attr = { { "type", 0444 }, type_show, nullptr };
// One record for every node: its size is set just before each node's group is made.
static constinit struct bin_attribute setup_data_data_attr = {
	{ "data", 0444 }, 0, nullptr, nullptr, setup_data_data_read, nullptr, nullptr, nullptr,
};
static constinit struct attribute *setup_data_type_attrs[] = { &setup_data_type_attr.attr, nullptr };
static constinit const struct bin_attribute *setup_data_data_attrs[] = { &setup_data_data_attr, nullptr };
static constinit struct attribute_group setup_data_attr_group = {
	nullptr, nullptr, nullptr, setup_data_type_attrs, setup_data_data_attrs,
};

static int create_setup_data_node(struct kobject *parent, struct kobject **kobjp, int nr)
{
	char name[16];
	u32 type;
	u64 len, payload;

	snprintf(name, sizeof(name), "%d", nr);
	*kobjp = kobject_create_and_add(name, parent);
	if (!*kobjp)
		return -ENOMEM;
	int ret = get_setup_data_effective(nr, &type, &len, &payload);
	if (!ret) {
		setup_data_data_attr.size = (size_t)len;
		ret = sysfs_create_group(*kobjp, &setup_data_attr_group);
	}
	if (ret) {
		kobject_put(*kobjp);
		*kobjp = nullptr;
	}
	return ret;
}

static int create_setup_data_nodes(struct kobject *parent)
{
	int nr, ret;

	if (!boot_params.hdr.setup_data)
		return 0;
	struct kobject *d = kobject_create_and_add("setup_data", parent);
	if (!d)
		return -ENOMEM;
	ret = get_setup_data_total_num(&nr);
	if (ret)
		goto out_setup_data_kobj;
	{
		auto **kobjp = static_cast<struct kobject **>(kmalloc_array((size_t)nr, sizeof(struct kobject *), GFP_KERNEL));
		if (!kobjp) {
			ret = -ENOMEM;
			goto out_setup_data_kobj;
		}
		int i;
		for (i = 0; i < nr; i++) {
			ret = create_setup_data_node(d, kobjp + i, i);
			if (ret)
				break;
		}
		if (ret) {
			while (--i >= 0) {
				sysfs_remove_group(kobjp[i], &setup_data_attr_group);
				kobject_put(kobjp[i]);
			}
		}
		kfree(kobjp);
		if (!ret)
			return 0;
	}
out_setup_data_kobj:
	kobject_put(d);
	return ret;
}

} // extern "C"

extern "C" int boot_params_ksysfs_init(void)
{
	struct kobject *boot_params_kobj = kobject_create_and_add("boot_params", kernel_kobj);
	if (!boot_params_kobj)
		return -ENOMEM;
	int ret = sysfs_create_group(boot_params_kobj, &boot_params_attr_group);
	if (ret)
		goto out_boot_params_kobj;
	ret = create_setup_data_nodes(boot_params_kobj);
	if (ret)
		goto out_create_group;
	return 0;
out_create_group:
	sysfs_remove_group(boot_params_kobj, &boot_params_attr_group);
out_boot_params_kobj:
	kobject_put(boot_params_kobj);
	return ret;
}

arch_initcall(boot_params_ksysfs_init);
