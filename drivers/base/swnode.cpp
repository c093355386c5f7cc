// Software nodes: descriptions with a name, a parent and a table of typed properties that
// drivers and platform code register, answering the firmware-node queries like any firmware
// node, usually as the secondary behind a device's firmware node. Each registration is an
// object under /sys/kernel/software_nodes, nested below its parent's; a device with a
// software node links to it ("software_node") and the node links back under the device's name.
#include "drivers/base/base.h"
#include <orvex/errno.h>
#include <orvex/idr.h>
#include <orvex/init.h>
#include <orvex/kstrtox.h>
#include <orvex/property.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/sysfs.h>

namespace {

struct swnode {
	struct kobject kobj;
	struct fwnode_handle fwnode;
	const struct software_node *node;
	int id;
	struct ida child_ids;
	struct list_head entry;
	struct list_head children;
	struct swnode *parent;
	unsigned int allocated : 1;
	unsigned int managed : 1;
};

DEFINE_IDA(swnode_root_ids);

struct swnode *kobj_to_swnode(struct kobject *kobj) { return container_of(kobj, struct swnode, kobj); }

struct swnode *to_swnode(const struct fwnode_handle *fwnode)
{
	if (!is_software_node(fwnode))
		return nullptr;
	return container_of(const_cast<struct fwnode_handle *>(fwnode), struct swnode, fwnode);
}

struct swnode *dev_to_swnode(struct device *dev)
{
	struct fwnode_handle *fwnode = dev->fwnode;
	if (!fwnode)
		return nullptr;
	if (!is_software_node(fwnode))
		fwnode = fwnode->secondary;
	return to_swnode(fwnode);
}

struct swnode *software_node_to_swnode(const struct software_node *node)
{
	struct swnode *swnode = nullptr;
	struct kobject *k;

	if (!node || !swnode_kset)
		return nullptr;
	spin_guard guard(&swnode_kset->list_lock);
	list_for_each_entry(k, &swnode_kset->list, entry) {
		if (kobj_to_swnode(k)->node == node) {
			swnode = kobj_to_swnode(k);
			break;
		}
	}
	return swnode;
}

// Property tables.

const struct property_entry *property_entry_get(const struct property_entry *prop, const char *name)
{
	if (!prop)
		return nullptr;
	for (; prop->name; prop++)
		if (!strcmp(name, prop->name))
			return prop;
	return nullptr;
}

const void *property_get_pointer(const struct property_entry *prop)
{
	if (!prop->length)
		return nullptr;
	return prop->is_inline ? &prop->value : prop->pointer;
}

int property_entry_read_int_array(const struct property_entry *props, const char *name, unsigned int elem_size,
				  void *val, size_t nval)
{
	const struct property_entry *prop = property_entry_get(props, name);

	if (!val)
		return prop ? (int)(prop->length / elem_size) : -EINVAL;
	if (elem_size != 1 && elem_size != 2 && elem_size != 4 && elem_size != 8)
		return -ENXIO;
	if (!prop)
		return -EINVAL;
	const void *pointer = property_get_pointer(prop);
	if (!pointer)
		return -ENODATA;
	size_t length = nval * elem_size;
	if (length > prop->length)
		return -EOVERFLOW;
	memcpy(val, pointer, length);
	return 0;
}

int property_entry_read_string_array(const struct property_entry *props, const char *name, const char **strings,
				     size_t nval)
{
	const struct property_entry *prop = property_entry_get(props, name);

	if (!prop)
		return -EINVAL;
	size_t count = prop->length / sizeof(const char *);
	if (!strings)
		return (int)count;
	const void *pointer = property_get_pointer(prop);
	if (!pointer)
		return -ENODATA;
	size_t n = min(nval, count);
	memcpy(strings, pointer, n * sizeof(const char *));
	return (int)n;
}

void property_entry_free_data(const struct property_entry *p)
{
	const void *pointer = property_get_pointer(p);

	if (p->type == DEV_PROP_STRING && pointer) {
		auto *src_str = static_cast<const char *const *>(pointer);
		size_t nval = p->length / sizeof(const char *);
		for (size_t i = 0; i < nval; i++)
			kfree(src_str[i]);
	}
	if (!p->is_inline)
		kfree(p->pointer);
	kfree(p->name);
}

bool property_copy_string_array(const char **dst_ptr, const char *const *src_ptr, size_t nval)
{
	for (size_t i = 0; i < nval; i++) {
		if (!src_ptr[i]) {
			dst_ptr[i] = nullptr;
			continue;
		}
		dst_ptr[i] = kstrdup(src_ptr[i], GFP_KERNEL);
		if (!dst_ptr[i]) {
			while (i--)
				kfree(dst_ptr[i]);
			return false;
		}
	}
	return true;
}

int property_entry_copy_data(struct property_entry *dst, const struct property_entry *src)
{
	const void *pointer = property_get_pointer(src);
	void *dst_ptr;

	// Only boolean properties hold no data, and those are inline.
	if (!src->is_inline && !src->length)
		return -ENODATA;
	// References are never inline.
	if (src->type == DEV_PROP_REF && src->is_inline)
		return -EINVAL;

	if (src->length <= sizeof(dst->value)) {
		dst_ptr = &dst->value;
		dst->is_inline = true;
	} else {
		dst_ptr = kmalloc(src->length, GFP_KERNEL);
		if (!dst_ptr)
			return -ENOMEM;
		dst->pointer = dst_ptr;
	}

	if (src->type == DEV_PROP_STRING) {
		if (!property_copy_string_array(static_cast<const char **>(dst_ptr),
						static_cast<const char *const *>(pointer),
						src->length / sizeof(const char *))) {
			if (!dst->is_inline)
				kfree(dst->pointer);
			return -ENOMEM;
		}
	} else if (pointer) {
		memcpy(dst_ptr, pointer, src->length);
	}

	dst->length = src->length;
	dst->type = src->type;
	dst->name = kstrdup(src->name, GFP_KERNEL);
	if (!dst->name) {
		property_entry_free_data(dst);
		return -ENOMEM;
	}
	return 0;
}

void software_node_free(const struct software_node *node)
{
	property_entries_free(node->properties);
	kfree(node);
}

// The node's object and its firmware-node operations.

void software_node_release(struct kobject *kobj)
{
	struct swnode *swnode = kobj_to_swnode(kobj);

	if (swnode->parent) {
		ida_free(&swnode->parent->child_ids, swnode->id);
		list_del(&swnode->entry);
	} else {
		ida_free(&swnode_root_ids, swnode->id);
	}
	if (swnode->allocated)
		software_node_free(swnode->node);
	ida_destroy(&swnode->child_ids);
	kfree(swnode);
}

const struct kobj_type software_node_type = {
	.release = software_node_release,
	.sysfs_ops = &kobj_sysfs_ops,
};

struct fwnode_handle *software_node_get(struct fwnode_handle *fwnode)
{
	struct swnode *swnode = to_swnode(fwnode);
	return swnode ? &kobj_to_swnode(kobject_get(&swnode->kobj))->fwnode : nullptr;
}

void software_node_put(struct fwnode_handle *fwnode) { kobject_put(&to_swnode(fwnode)->kobj); }

bool software_node_property_present(const struct fwnode_handle *fwnode, const char *propname)
{
	return property_entry_get(to_swnode(fwnode)->node->properties, propname) != nullptr;
}

int software_node_read_int_array(const struct fwnode_handle *fwnode, const char *propname, unsigned int elem_size,
				 void *val, size_t nval)
{
	return property_entry_read_int_array(to_swnode(fwnode)->node->properties, propname, elem_size, val, nval);
}

int software_node_read_string_array(const struct fwnode_handle *fwnode, const char *propname, const char **val,
				    size_t nval)
{
	return property_entry_read_string_array(to_swnode(fwnode)->node->properties, propname, val, nval);
}

const char *software_node_get_name(const struct fwnode_handle *fwnode)
{
	return kobject_name(&to_swnode(fwnode)->kobj);
}

struct fwnode_handle *software_node_get_parent(const struct fwnode_handle *fwnode)
{
	struct swnode *swnode = to_swnode(fwnode);
	if (!swnode || !swnode->parent)
		return nullptr;
	return fwnode_handle_get(&swnode->parent->fwnode);
}

const char *software_node_get_name_prefix(const struct fwnode_handle *fwnode)
{
	struct fwnode_handle *parent = software_node_get_parent(fwnode);
	const char *prefix;

	if (!parent)
		return "";
	// Past the software-node ancestors, to the first of another kind.
	while (is_software_node(parent))
		parent = fwnode_get_next_parent(parent);
	prefix = fwnode_get_name_prefix(parent);
	fwnode_handle_put(parent);
	return prefix ? prefix : "/";
}

struct fwnode_handle *software_node_get_next_child(const struct fwnode_handle *fwnode, struct fwnode_handle *child)
{
	struct swnode *p = to_swnode(fwnode);
	struct swnode *c = to_swnode(child);

	if (!p || list_empty(&p->children) || (c && list_is_last(&c->entry, &p->children))) {
		fwnode_handle_put(child);
		return nullptr;
	}
	c = c ? list_next_entry(c, entry) : list_first_entry(&p->children, struct swnode, entry);
	fwnode_handle_put(child);
	return fwnode_handle_get(&c->fwnode);
}

struct fwnode_handle *software_node_get_named_child_node(const struct fwnode_handle *fwnode, const char *childname)
{
	struct swnode *swnode = to_swnode(fwnode);
	struct swnode *child;

	if (!swnode || list_empty(&swnode->children))
		return nullptr;
	list_for_each_entry(child, &swnode->children, entry) {
		if (!strcmp(childname, kobject_name(&child->kobj)))
			return fwnode_handle_get(&child->fwnode);
	}
	return nullptr;
}

int software_node_get_reference_args(const struct fwnode_handle *fwnode, const char *propname,
				     const char *nargs_prop, unsigned int nargs, unsigned int index,
				     struct fwnode_reference_args *args)
{
	struct swnode *swnode = to_swnode(fwnode);
	const struct property_entry *prop = property_entry_get(swnode->node->properties, propname);
	u32 nargs_prop_val;

	if (!prop)
		return -ENOENT;
	if (prop->type != DEV_PROP_REF || prop->is_inline)
		return -EINVAL;
	if (index * sizeof(struct software_node_ref_args) >= prop->length)
		return -ENOENT;
	auto *ref_array = static_cast<const struct software_node_ref_args *>(prop->pointer);
	const struct software_node_ref_args *ref = &ref_array[index];
	struct swnode *refnode = software_node_to_swnode(ref->node);
	if (!refnode)
		return -ENOENT;
	if (nargs_prop) {
		int error = property_entry_read_int_array(ref->node->properties, nargs_prop, sizeof(u32),
							  &nargs_prop_val, 1);
		if (error)
			return error;
		nargs = nargs_prop_val;
	}
	if (nargs > NR_FWNODE_REFERENCE_ARGS)
		return -EINVAL;
	if (!args)
		return 0;
	args->fwnode = software_node_get(&refnode->fwnode);
	args->nargs = nargs;
	for (unsigned int i = 0; i < nargs; i++)
		args->args[i] = ref->args[i];
	return 0;
}

// The graph: ports are children named "port@N" (below "ports" when there is one), endpoints
// the ports' children.

struct fwnode_handle *swnode_graph_find_next_port(const struct fwnode_handle *parent, struct fwnode_handle *port)
{
	struct fwnode_handle *old = port;

	while ((port = software_node_get_next_child(parent, old))) {
		if (!strncmp(kobject_name(&to_swnode(port)->kobj), "port@", 5))
			return port;
		old = port;
	}
	return nullptr;
}

struct fwnode_handle *software_node_graph_get_next_endpoint(const struct fwnode_handle *fwnode,
							    struct fwnode_handle *endpoint)
{
	struct swnode *swnode = to_swnode(fwnode);
	struct fwnode_handle *parent, *port, *old = endpoint;

	if (!swnode)
		return nullptr;
	if (endpoint) {
		port = software_node_get_parent(endpoint);
		parent = software_node_get_parent(port);
	} else {
		parent = software_node_get_named_child_node(fwnode, "ports");
		if (!parent)
			parent = software_node_get(&swnode->fwnode);
		port = swnode_graph_find_next_port(parent, nullptr);
	}
	for (; port; port = swnode_graph_find_next_port(parent, port)) {
		old = software_node_get_next_child(port, old);
		if (old) {
			fwnode_handle_put(port);
			break;
		}
	}
	fwnode_handle_put(parent);
	return old;
}

struct fwnode_handle *software_node_graph_get_remote_endpoint(const struct fwnode_handle *fwnode)
{
	struct swnode *swnode = to_swnode(fwnode);
	const struct property_entry *prop = property_entry_get(swnode->node->properties, "remote-endpoint");

	if (!prop || prop->type != DEV_PROP_REF || prop->is_inline || !prop->length)
		return nullptr;
	auto *ref = static_cast<const struct software_node_ref_args *>(prop->pointer);
	return software_node_get(software_node_fwnode(ref[0].node));
}

struct fwnode_handle *software_node_graph_get_port_parent(struct fwnode_handle *fwnode)
{
	struct swnode *swnode = to_swnode(fwnode)->parent;

	if (swnode && !strcmp(kobject_name(&swnode->kobj), "ports"))
		swnode = swnode->parent;
	return swnode ? software_node_get(&swnode->fwnode) : nullptr;
}

int software_node_graph_parse_endpoint(const struct fwnode_handle *fwnode, struct fwnode_endpoint *endpoint)
{
	struct swnode *swnode = to_swnode(fwnode);
	const char *parent_name = swnode->parent ? kobject_name(&swnode->parent->kobj) : "";

	if (strlen("port@") >= strlen(parent_name) || strncmp(parent_name, "port@", strlen("port@")))
		return -EINVAL;
	int ret = kstrtouint(parent_name + strlen("port@"), 10, &endpoint->port);
	if (ret)
		return ret;
	endpoint->id = swnode->id;
	endpoint->local_fwnode = fwnode;
	return 0;
}

struct fwnode_handle *swnode_register(const struct software_node *node, struct swnode *parent,
				      unsigned int allocated)
{
	int ret;
	auto *swnode = static_cast<struct swnode *>(kzalloc(sizeof(struct swnode), GFP_KERNEL));
	if (!swnode)
		return static_cast<struct fwnode_handle *>(ERR_PTR(-ENOMEM));

	ret = ida_alloc(parent ? &parent->child_ids : &swnode_root_ids, GFP_KERNEL);
	if (ret < 0) {
		kfree(swnode);
		return static_cast<struct fwnode_handle *>(ERR_PTR(ret));
	}
	swnode->id = ret;
	swnode->node = node;
	swnode->parent = parent;
	swnode->kobj.kset = swnode_kset;
	swnode->fwnode.ops = &software_node_ops;
	ida_init(&swnode->child_ids);
	INIT_LIST_HEAD(&swnode->entry);
	INIT_LIST_HEAD(&swnode->children);

	if (node->name)
		ret = kobject_init_and_add(&swnode->kobj, &software_node_type, parent ? &parent->kobj : nullptr,
					   "%s", node->name);
	else
		ret = kobject_init_and_add(&swnode->kobj, &software_node_type, parent ? &parent->kobj : nullptr,
					   "node%d", swnode->id);
	if (ret) {
		kobject_put(&swnode->kobj);
		return static_cast<struct fwnode_handle *>(ERR_PTR(ret));
	}
	// Only a registration that exists owns an allocated description.
	swnode->allocated = allocated;
	if (parent)
		list_add_tail(&swnode->entry, &parent->children);
	kobject_uevent(&swnode->kobj, KOBJ_ADD);
	return &swnode->fwnode;
}

} // namespace

extern "C" {

struct kset *swnode_kset;

int software_node_init(void)
{
	swnode_kset = kset_create_and_add("software_nodes", nullptr, kernel_kobj);
	return swnode_kset ? 0 : -ENOMEM;
}
postcore_initcall(software_node_init);

const struct fwnode_operations software_node_ops = {
	.get = software_node_get,
	.put = software_node_put,
	.property_present = software_node_property_present,
	.property_read_int_array = software_node_read_int_array,
	.property_read_string_array = software_node_read_string_array,
	.get_name = software_node_get_name,
	.get_name_prefix = software_node_get_name_prefix,
	.get_parent = software_node_get_parent,
	.get_next_child_node = software_node_get_next_child,
	.get_named_child_node = software_node_get_named_child_node,
	.get_reference_args = software_node_get_reference_args,
	.graph_get_next_endpoint = software_node_graph_get_next_endpoint,
	.graph_get_remote_endpoint = software_node_graph_get_remote_endpoint,
	.graph_get_port_parent = software_node_graph_get_port_parent,
	.graph_parse_endpoint = software_node_graph_parse_endpoint,
};

struct property_entry *property_entries_dup(const struct property_entry *properties)
{
	int n = 0;

	if (!properties)
		return nullptr;
	while (properties[n].name)
		n++;
	auto *p = static_cast<struct property_entry *>(kcalloc(n + 1, sizeof(struct property_entry), GFP_KERNEL));
	if (!p)
		return static_cast<struct property_entry *>(ERR_PTR(-ENOMEM));
	for (int i = 0; i < n; i++) {
		int ret = property_entry_copy_data(&p[i], &properties[i]);
		if (ret) {
			while (--i >= 0)
				property_entry_free_data(&p[i]);
			kfree(p);
			return static_cast<struct property_entry *>(ERR_PTR(ret));
		}
	}
	return p;
}

void property_entries_free(const struct property_entry *properties)
{
	if (!properties)
		return;
	for (const struct property_entry *p = properties; p->name; p++)
		property_entry_free_data(p);
	kfree(properties);
}

struct fwnode_handle *software_node_fwnode(const struct software_node *node)
{
	struct swnode *swnode = software_node_to_swnode(node);
	return swnode ? &swnode->fwnode : nullptr;
}

const struct software_node *to_software_node(const struct fwnode_handle *fwnode)
{
	const struct swnode *swnode = to_swnode(fwnode);
	return swnode ? swnode->node : nullptr;
}

const struct software_node *software_node_find_by_name(const struct software_node *parent, const char *name)
{
	struct swnode *swnode = nullptr;
	struct kobject *k;

	if (!name || !swnode_kset)
		return nullptr;
	spin_guard guard(&swnode_kset->list_lock);
	list_for_each_entry(k, &swnode_kset->list, entry) {
		struct swnode *s = kobj_to_swnode(k);
		if (s->node->parent == parent && s->node->name && !strcmp(s->node->name, name)) {
			swnode = s;
			kobject_get(&swnode->kobj);
			break;
		}
	}
	return swnode ? swnode->node : nullptr;
}

int software_node_register(const struct software_node *node)
{
	struct swnode *parent = software_node_to_swnode(node->parent);

	if (software_node_to_swnode(node))
		return -EEXIST;
	if (node->parent && !parent)
		return -EINVAL;
	return PTR_ERR_OR_ZERO(swnode_register(node, parent, 0));
}

void software_node_unregister(const struct software_node *node)
{
	struct swnode *swnode = software_node_to_swnode(node);
	if (swnode)
		fwnode_remove_software_node(&swnode->fwnode);
}

int software_node_register_node_group(const struct software_node *const *node_group)
{
	if (!node_group)
		return 0;
	for (unsigned int i = 0; node_group[i]; i++) {
		int ret = software_node_register(node_group[i]);
		if (ret) {
			software_node_unregister_node_group(node_group);
			return ret;
		}
	}
	return 0;
}

void software_node_unregister_node_group(const struct software_node *const *node_group)
{
	unsigned int i = 0;

	if (!node_group)
		return;
	while (node_group[i])
		i++;
	while (i--)
		software_node_unregister(node_group[i]);
}

struct fwnode_handle *fwnode_create_software_node(const struct property_entry *properties,
						  const struct fwnode_handle *parent)
{
	struct fwnode_handle *fwnode;
	struct property_entry *props = nullptr;
	struct swnode *p = nullptr;

	if (IS_ERR(parent))
		return const_cast<struct fwnode_handle *>(parent);
	if (parent) {
		p = to_swnode(parent);
		if (!p)
			return static_cast<struct fwnode_handle *>(ERR_PTR(-EINVAL));
	}
	if (properties) {
		props = property_entries_dup(properties);
		if (IS_ERR(props))
			return reinterpret_cast<struct fwnode_handle *>(props);
	}
	auto *node = static_cast<struct software_node *>(kzalloc(sizeof(struct software_node), GFP_KERNEL));
	if (!node) {
		property_entries_free(props);
		return static_cast<struct fwnode_handle *>(ERR_PTR(-ENOMEM));
	}
	node->properties = props;
	node->parent = p ? p->node : nullptr;
	fwnode = swnode_register(node, p, 1);
	if (IS_ERR(fwnode))
		software_node_free(node);
	return fwnode;
}

void fwnode_remove_software_node(struct fwnode_handle *fwnode)
{
	struct swnode *swnode = to_swnode(fwnode);
	if (swnode)
		kobject_put(&swnode->kobj);
}

int device_add_software_node(struct device *dev, const struct software_node *node)
{
	struct swnode *swnode;
	int ret;

	// One software node per device.
	if (dev_to_swnode(dev))
		return -EBUSY;
	swnode = software_node_to_swnode(node);
	if (swnode) {
		kobject_get(&swnode->kobj);
	} else {
		ret = software_node_register(node);
		if (ret)
			return ret;
		swnode = software_node_to_swnode(node);
	}
	set_secondary_fwnode(dev, &swnode->fwnode);
	if (device_is_registered(dev))
		software_node_notify(dev);
	return 0;
}

void device_remove_software_node(struct device *dev)
{
	struct swnode *swnode = dev_to_swnode(dev);

	if (!swnode)
		return;
	if (device_is_registered(dev))
		software_node_notify_remove(dev);
	set_secondary_fwnode(dev, nullptr);
	kobject_put(&swnode->kobj);
}

int device_create_managed_software_node(struct device *dev, const struct property_entry *properties,
					const struct software_node *parent)
{
	struct swnode *p = software_node_to_swnode(parent);

	if (parent && !p)
		return -EINVAL;
	struct fwnode_handle *fwnode = fwnode_create_software_node(properties, p ? &p->fwnode : nullptr);
	if (IS_ERR(fwnode))
		return PTR_ERR(fwnode);
	to_swnode(fwnode)->managed = true;
	set_secondary_fwnode(dev, fwnode);
	if (device_is_registered(dev))
		software_node_notify(dev);
	return 0;
}

void software_node_notify(struct device *dev)
{
	struct swnode *swnode = dev_to_swnode(dev);

	if (!swnode)
		return;
	if (sysfs_create_link(&dev->kobj, &swnode->kobj, "software_node"))
		return;
	if (sysfs_create_link(&swnode->kobj, &dev->kobj, dev_name(dev))) {
		sysfs_remove_link(&dev->kobj, "software_node");
		return;
	}
	kobject_get(&swnode->kobj);
}

void software_node_notify_remove(struct device *dev)
{
	struct swnode *swnode = dev_to_swnode(dev);

	if (!swnode)
		return;
	sysfs_remove_link(&swnode->kobj, dev_name(dev));
	sysfs_remove_link(&dev->kobj, "software_node");
	kobject_put(&swnode->kobj);
	if (swnode->managed) {
		set_secondary_fwnode(dev, nullptr);
		kobject_put(&swnode->kobj);
	}
}

} // extern "C"
