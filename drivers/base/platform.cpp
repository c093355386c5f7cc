// The platform bus: devices that no probing bus finds (fixed controllers, legacy devices made
// by board code, software-only devices) and their drivers. A device is named after its name
// and instance id, claims its memory and port ranges in the resource trees when added, and
// binds to the driver its override names, else to one whose id table or name matches.
#include "drivers/base/base.h"
#include <orvex/errno.h>
#include <orvex/idr.h>
#include <orvex/irq.h>
#include <orvex/irqdomain.h>
#include <orvex/platform_device.h>
#include <orvex/property.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/sysfs.h>

#undef pr_fmt
#define pr_fmt(fmt) "platform: " fmt

namespace {

DEFINE_IDA(platform_devid_ida);

// The device and the bytes of its name, in one block, so that the name lives as long as the
// device.
struct platform_object {
	struct platform_device pdev;
	char name[];
};

struct platform_object *to_platform_object(struct platform_device *pdev)
{
	return container_of(pdev, struct platform_object, pdev);
}

// A coherent mask of 0 becomes 32 bits; a device without a streaming mask gets its own.
void setup_pdev_dma_masks(struct platform_device *pdev)
{
	pdev->dev.dma_parms = &pdev->dma_parms;
	if (!pdev->dev.coherent_dma_mask)
		pdev->dev.coherent_dma_mask = 0xffffffffULL;
	if (!pdev->dev.dma_mask) {
		pdev->platform_dma_mask = 0xffffffffULL;
		pdev->dev.dma_mask = &pdev->platform_dma_mask;
	}
}

void platform_device_release(struct device *dev)
{
	struct platform_device *pdev = to_platform_device(dev);
	struct platform_object *pa = to_platform_object(pdev);

	kfree(pdev->dev.platform_data);
	kfree(pdev->mfd_cell);
	kfree(pdev->resource);
	kfree(pdev->driver_override);
	kfree(pa);
}

// Gives an automatic id back; the device asks for a new one when it is added again.
void platform_devid_put(struct platform_device *pdev)
{
	if (pdev->id_auto) {
		ida_free(&platform_devid_ida, pdev->id);
		pdev->id = PLATFORM_DEVID_AUTO;
	}
}

// Releases, from the last to the first, the first n resources that were inserted.
void platform_release_resources(struct platform_device *pdev, u32 n)
{
	while (n--) {
		struct resource *r = &pdev->resource[n];
		if (r->parent)
			release_resource(r);
	}
}

const struct platform_device_id *platform_match_id(const struct platform_device_id *id,
						   struct platform_device *pdev)
{
	for (; id->name[0]; id++) {
		if (!strcmp(pdev->name, id->name)) {
			pdev->id_entry = id;
			return id;
		}
	}
	return nullptr;
}

int platform_match(struct device *dev, const struct device_driver *drv)
{
	struct platform_device *pdev = to_platform_device(dev);
	struct platform_driver *pdrv = to_platform_driver(drv);

	// An override decides alone.
	if (pdev->driver_override)
		return !strcmp(pdev->driver_override, drv->name);
	if (pdrv->id_table)
		return platform_match_id(pdrv->id_table, pdev) != nullptr;
	return !strcmp(pdev->name, drv->name);
}

int platform_uevent(const struct device *dev, struct kobj_uevent_env *env)
{
	const struct platform_device *pdev = container_of(dev, struct platform_device, dev);
	return add_uevent_var(env, "MODALIAS=%s%s", "platform:", pdev->name);
}

int platform_probe_fail(struct platform_device *) { return -ENXIO; }

int platform_probe(struct device *dev)
{
	struct platform_driver *drv = to_platform_driver(dev->driver);
	struct platform_device *pdev = to_platform_device(dev);

	// A one-shot driver binds only at its registration.
	if (drv->probe == platform_probe_fail)
		return -ENXIO;
	if (!drv->probe)
		return 0;
	int ret = drv->probe(pdev);
	if (drv->prevent_deferred_probe && ret == -EPROBE_DEFER) {
		dev_warn(dev, "probe deferral not supported\n");
		ret = -ENXIO;
	}
	return ret;
}

void platform_remove(struct device *dev)
{
	struct platform_driver *drv = to_platform_driver(dev->driver);
	if (drv->remove)
		drv->remove(to_platform_device(dev));
}

void platform_shutdown(struct device *dev)
{
	struct platform_driver *drv;
	if (!dev->driver)
		return;
	drv = to_platform_driver(dev->driver);
	if (drv->shutdown)
		drv->shutdown(to_platform_device(dev));
}

// No node is an ACPI device node and IOMMU detection finds none, so there is no DMA attribute
// to apply and no default domain to claim.
int platform_dma_configure(struct device *) { return 0; }
void platform_dma_cleanup(struct device *) {}

ssize_t modalias_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "platform:%s\n", to_platform_device(dev)->name);
}

ssize_t driver_override_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct platform_device *pdev = to_platform_device(dev);
	device_lock(dev);
	const char *s = pdev->driver_override;
	ssize_t len = sysfs_emit(buf, "%s\n", s ? s : "(null)");
	device_unlock(dev);
	return len;
}

ssize_t driver_override_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	int ret = driver_set_override(dev, &to_platform_device(dev)->driver_override, buf, count);
	return ret ? ret : (ssize_t)count;
}

ssize_t numa_node_show(struct device *, struct device_attribute *, char *buf) { return sysfs_emit(buf, "%d\n", 0); }

DEVICE_ATTR_RO(modalias);
DEVICE_ATTR_RW(driver_override);
DEVICE_ATTR_RO(numa_node);

struct attribute *platform_dev_attrs[] = {
	&dev_attr_modalias.attr,
	&dev_attr_numa_node.attr,
	&dev_attr_driver_override.attr,
	nullptr,
};

// One memory node: no device has a node to show.
umode_t platform_dev_attrs_visible(struct kobject *, struct attribute *a, int)
{
	return a == &dev_attr_numa_node.attr ? 0 : a->mode;
}

const struct attribute_group platform_dev_group = {
	.is_visible = platform_dev_attrs_visible,
	.attrs = platform_dev_attrs,
};
const struct attribute_group *platform_dev_groups[] = { &platform_dev_group, nullptr };

int platform_probe_one_bound(struct device *dev, void *) { return dev->driver != nullptr; }

int __platform_match(struct device *dev, const void *drv)
{
	return platform_match(dev, static_cast<const struct device_driver *>(drv));
}

} // namespace

extern "C" {

struct device platform_bus = {
	.init_name = "platform",
};

const struct bus_type platform_bus_type = {
	.name = "platform",
	.dev_groups = platform_dev_groups,
	.match = platform_match,
	.uevent = platform_uevent,
	.probe = platform_probe,
	.remove = platform_remove,
	.shutdown = platform_shutdown,
	.dma_configure = platform_dma_configure,
	.dma_cleanup = platform_dma_cleanup,
};

struct platform_device *platform_device_alloc(const char *name, int id)
{
	size_t len = strlen(name);
	auto *pa = static_cast<struct platform_object *>(kzalloc(sizeof(struct platform_object) + len + 1, GFP_KERNEL));
	if (!pa)
		return nullptr;
	memcpy(pa->name, name, len + 1);
	pa->pdev.name = pa->name;
	pa->pdev.id = id;
	device_initialize(&pa->pdev.dev);
	pa->pdev.dev.release = platform_device_release;
	setup_pdev_dma_masks(&pa->pdev);
	return &pa->pdev;
}

int platform_device_add_resources(struct platform_device *pdev, const struct resource *res, unsigned int num)
{
	struct resource *r = nullptr;

	if (res) {
		r = static_cast<struct resource *>(kmemdup(res, sizeof(*res) * num, GFP_KERNEL));
		if (!r)
			return -ENOMEM;
	}
	kfree(pdev->resource);
	pdev->resource = r;
	pdev->num_resources = num;
	return 0;
}

int platform_device_add_data(struct platform_device *pdev, const void *data, size_t size)
{
	void *d = nullptr;

	if (data) {
		d = kmemdup(data, size, GFP_KERNEL);
		if (!d)
			return -ENOMEM;
	}
	kfree(pdev->dev.platform_data);
	pdev->dev.platform_data = d;
	return 0;
}

int platform_device_add(struct platform_device *pdev)
{
	struct device *dev = &pdev->dev;
	u32 i;
	int ret;

	if (!dev->parent)
		dev->parent = &platform_bus;
	dev->bus = &platform_bus_type;

	switch (pdev->id) {
	default:
		dev_set_name(dev, "%s.%d", pdev->name, pdev->id);
		break;
	case PLATFORM_DEVID_NONE:
		dev_set_name(dev, "%s", pdev->name);
		break;
	case PLATFORM_DEVID_AUTO:
		ret = ida_alloc(&platform_devid_ida, GFP_KERNEL);
		if (ret < 0)
			return ret;
		pdev->id = ret;
		pdev->id_auto = true;
		dev_set_name(dev, "%s.%d.auto", pdev->name, pdev->id);
		break;
	}

	for (i = 0; i < pdev->num_resources; i++) {
		struct resource *p, *r = &pdev->resource[i];

		if (!r->name)
			r->name = dev_name(dev);
		p = r->parent;
		if (!p) {
			if (resource_type(r) == IORESOURCE_MEM)
				p = &iomem_resource;
			else if (resource_type(r) == IORESOURCE_IO)
				p = &ioport_resource;
		}
		if (p) {
			ret = insert_resource(p, r);
			if (ret) {
				dev_err(dev, "failed to claim resource %d: %pR\n", i, r);
				goto failed;
			}
		}
	}

	pr_debug("Registering platform device '%s'. Parent at %s\n", dev_name(dev), dev_name(dev->parent));
	ret = device_add(dev);
	if (!ret)
		return 0;

failed:
	platform_devid_put(pdev);
	platform_release_resources(pdev, i);
	return ret;
}

int platform_device_register(struct platform_device *pdev)
{
	device_initialize(&pdev->dev);
	setup_pdev_dma_masks(pdev);
	return platform_device_add(pdev);
}

void platform_device_del(struct platform_device *pdev)
{
	if (IS_ERR_OR_NULL(pdev))
		return;
	device_del(&pdev->dev);
	platform_devid_put(pdev);
	for (u32 i = 0; i < pdev->num_resources; i++) {
		struct resource *r = &pdev->resource[i];
		if (r->parent)
			release_resource(r);
	}
}

void platform_device_put(struct platform_device *pdev)
{
	if (!IS_ERR_OR_NULL(pdev))
		put_device(&pdev->dev);
}

void platform_device_unregister(struct platform_device *pdev)
{
	platform_device_del(pdev);
	platform_device_put(pdev);
}

int platform_add_devices(struct platform_device **devs, int num)
{
	for (int i = 0; i < num; i++) {
		int ret = platform_device_register(devs[i]);
		if (ret) {
			while (--i >= 0)
				platform_device_unregister(devs[i]);
			return ret;
		}
	}
	return 0;
}

struct platform_device *platform_device_register_full(const struct platform_device_info *pdevinfo)
{
	int ret;
	struct platform_device *pdev = platform_device_alloc(pdevinfo->name, pdevinfo->id);

	if (!pdev)
		return static_cast<struct platform_device *>(ERR_PTR(-ENOMEM));
	pdev->dev.parent = pdevinfo->parent;
	device_set_node(&pdev->dev, pdevinfo->fwnode);
	pdev->dev.of_node_reused = pdevinfo->of_node_reused;
	if (pdevinfo->dma_mask) {
		pdev->platform_dma_mask = pdevinfo->dma_mask;
		pdev->dev.dma_mask = &pdev->platform_dma_mask;
		pdev->dev.coherent_dma_mask = pdevinfo->dma_mask;
	}
	ret = platform_device_add_resources(pdev, pdevinfo->res, pdevinfo->num_res);
	if (ret)
		goto err;
	ret = platform_device_add_data(pdev, pdevinfo->data, pdevinfo->size_data);
	if (ret)
		goto err;
	if (pdevinfo->properties) {
		ret = device_create_managed_software_node(&pdev->dev, pdevinfo->properties, nullptr);
		if (ret)
			goto err;
	}
	ret = platform_device_add(pdev);
	if (ret) {
err:
		set_primary_fwnode(&pdev->dev, nullptr);
		platform_device_put(pdev);
		return static_cast<struct platform_device *>(ERR_PTR(ret));
	}
	return pdev;
}

struct device *platform_find_device_by_driver(struct device *start, const struct device_driver *drv)
{
	return bus_find_device(&platform_bus_type, start, drv, __platform_match);
}

int __platform_driver_register(struct platform_driver *drv, struct module *owner)
{
	drv->driver.owner = owner;
	drv->driver.bus = &platform_bus_type;
	return driver_register(&drv->driver);
}

void platform_driver_unregister(struct platform_driver *drv) { driver_unregister(&drv->driver); }

int __platform_register_drivers(struct platform_driver *const *drivers, unsigned int count, struct module *owner)
{
	unsigned int i;
	int err;

	for (i = 0; i < count; i++) {
		pr_debug("registering platform driver %ps\n", drivers[i]);
		err = __platform_driver_register(drivers[i], owner);
		if (err < 0) {
			pr_err("failed to register platform driver %ps: %d\n", drivers[i], err);
			while (i--) {
				pr_debug("unregistering platform driver %ps\n", drivers[i]);
				platform_driver_unregister(drivers[i]);
			}
			return err;
		}
	}
	return 0;
}

void platform_unregister_drivers(struct platform_driver *const *drivers, unsigned int count)
{
	while (count--) {
		pr_debug("unregistering platform driver %ps\n", drivers[count]);
		platform_driver_unregister(drivers[count]);
	}
}

int __platform_driver_probe(struct platform_driver *drv, int (*probe)(struct platform_device *),
			    struct module *module)
{
	int retval;

	if (drv->driver.probe_type == PROBE_PREFER_ASYNCHRONOUS) {
		pr_err("%s: drivers registered with %s can not be probed asynchronously\n", drv->driver.name,
		       __func__);
		return -EINVAL;
	}
	// The probe code may be discarded after start-up: bind now or never.
	drv->driver.probe_type = PROBE_FORCE_SYNCHRONOUS;
	drv->prevent_deferred_probe = true;
	drv->driver.suppress_bind_attrs = true;
	drv->probe = probe;
	retval = __platform_driver_register(drv, module);
	if (retval)
		return retval;
	drv->probe = platform_probe_fail;
	if (!driver_for_each_device(&drv->driver, nullptr, nullptr, platform_probe_one_bound)) {
		platform_driver_unregister(drv);
		return -ENODEV;
	}
	return 0;
}

struct platform_device *__platform_create_bundle(struct platform_driver *driver,
						 int (*probe)(struct platform_device *), struct resource *res,
						 unsigned int n_res, const void *data, size_t size,
						 struct module *module)
{
	struct platform_device *pdev = platform_device_alloc(driver->driver.name, PLATFORM_DEVID_NONE);
	int error;

	if (!pdev)
		return static_cast<struct platform_device *>(ERR_PTR(-ENOMEM));
	error = platform_device_add_resources(pdev, res, n_res);
	if (error)
		goto err_put;
	error = platform_device_add_data(pdev, data, size);
	if (error)
		goto err_put;
	error = platform_device_add(pdev);
	if (error)
		goto err_put;
	error = __platform_driver_probe(driver, probe, module);
	if (error)
		goto err_del;
	return pdev;

err_del:
	platform_device_del(pdev);
err_put:
	platform_device_put(pdev);
	return static_cast<struct platform_device *>(ERR_PTR(error));
}

struct resource *platform_get_resource(struct platform_device *pdev, unsigned int type, unsigned int num)
{
	for (u32 i = 0; i < pdev->num_resources; i++) {
		struct resource *r = &pdev->resource[i];
		if (type == resource_type(r) && num-- == 0)
			return r;
	}
	return nullptr;
}

struct resource *platform_get_mem_or_io(struct platform_device *pdev, unsigned int num)
{
	for (u32 i = 0; i < pdev->num_resources; i++) {
		struct resource *r = &pdev->resource[i];
		if ((resource_type(r) & (IORESOURCE_MEM | IORESOURCE_IO)) && num-- == 0)
			return r;
	}
	return nullptr;
}

struct resource *platform_get_resource_byname(struct platform_device *pdev, unsigned int type, const char *name)
{
	for (u32 i = 0; i < pdev->num_resources; i++) {
		struct resource *r = &pdev->resource[i];
		if (unlikely(!r->name))
			continue;
		if (type == resource_type(r) && !strcmp(r->name, name))
			return r;
	}
	return nullptr;
}

void *devm_platform_get_and_ioremap_resource(struct platform_device *pdev, unsigned int index,
					     struct resource **res)
{
	struct resource *r = platform_get_resource(pdev, IORESOURCE_MEM, index);
	if (res)
		*res = r;
	return __devm_ioremap_resource(&pdev->dev, r);
}

void *devm_platform_ioremap_resource(struct platform_device *pdev, unsigned int index)
{
	return devm_platform_get_and_ioremap_resource(pdev, index, nullptr);
}

void *devm_platform_ioremap_resource_byname(struct platform_device *pdev, const char *name)
{
	return __devm_ioremap_resource(&pdev->dev, platform_get_resource_byname(pdev, IORESOURCE_MEM, name));
}

int platform_get_irq_optional(struct platform_device *pdev, unsigned int num)
{
	struct resource *r = platform_get_resource(pdev, IORESOURCE_IRQ, num);

	if (!r)
		return -ENXIO;
	// Trigger bits in the resource set the interrupt's trigger type.
	if (r->flags & 0xff) {
		struct irq_data *irqd = irq_get_irq_data(r->start);
		if (!irqd)
			return -ENXIO;
		irqd_clear(irqd, IRQD_TRIGGER_MASK);
		irqd_set(irqd, (r->flags & IRQ_TYPE_SENSE_MASK) | IRQD_DEFAULT_TRIGGER_SET);
	}
	if (WARN(r->start == 0, "0 is an invalid IRQ number\n"))
		return -EINVAL;
	return (int)r->start;
}

int platform_get_irq(struct platform_device *pdev, unsigned int num)
{
	int ret = platform_get_irq_optional(pdev, num);
	if (ret < 0)
		return dev_err_probe(&pdev->dev, ret, "IRQ index %u not found\n", num);
	return ret;
}

int platform_irq_count(struct platform_device *pdev)
{
	int ret, nr = 0;

	while ((ret = platform_get_irq_optional(pdev, nr)) >= 0)
		nr++;
	if (ret == -EPROBE_DEFER)
		return ret;
	return nr;
}

} // extern "C"

namespace {

// The interrupts a device took with spread affinity, given back with the device.
struct irq_affinity_devres {
	unsigned int count;
	unsigned int irq[];
};

void platform_disable_acpi_irq(struct platform_device *, unsigned int)
{
	// Devices described by the ACPI namespace would have their interrupt resource marked
	// disabled here; there are none.
}

void devm_platform_get_irqs_affinity_release(struct device *dev, void *res)
{
	auto *ptr = static_cast<struct irq_affinity_devres *>(res);

	for (unsigned int i = 0; i < ptr->count; i++) {
		irq_dispose_mapping(ptr->irq[i]);
		platform_disable_acpi_irq(to_platform_device(dev), i);
	}
}

} // namespace

extern "C" {

int devm_platform_get_irqs_affinity(struct platform_device *dev, struct irq_affinity *affd,
				    unsigned int minvec, unsigned int maxvec, int **irqs)
{
	if (!affd)
		return -EPERM;
	if (maxvec < minvec)
		return -ERANGE;

	int nvec = platform_irq_count(dev);
	if (nvec == -EPROBE_DEFER)
		return nvec;
	if ((unsigned int)nvec < minvec)
		return -ENOSPC;
	nvec = (int)irq_calc_affinity_vectors(minvec, (unsigned int)nvec, affd);
	if ((unsigned int)nvec < minvec)
		return -ENOSPC;
	if ((unsigned int)nvec > maxvec)
		nvec = (int)maxvec;

	auto *ptr = static_cast<struct irq_affinity_devres *>(
		devres_alloc(devm_platform_get_irqs_affinity_release,
			     sizeof(struct irq_affinity_devres) + sizeof(unsigned int) * (size_t)nvec,
			     GFP_KERNEL));
	if (!ptr)
		return -ENOMEM;
	ptr->count = (unsigned int)nvec;
	int ret;
	for (int i = 0; i < nvec; i++) {
		int irq = platform_get_irq(dev, (unsigned int)i);
		if (irq < 0) {
			ret = irq;
			goto err_free_devres;
		}
		ptr->irq[i] = (unsigned int)irq;
	}

	{
		struct irq_affinity_desc *desc = irq_create_affinity_masks((unsigned int)nvec, affd);
		if (!desc) {
			ret = -ENOMEM;
			goto err_free_devres;
		}
		for (int i = 0; i < nvec; i++) {
			ret = irq_update_affinity_desc(ptr->irq[i], &desc[i]);
			if (ret) {
				dev_err(&dev->dev, "failed to update irq%d affinity descriptor (%d)\n",
					ptr->irq[i], ret);
				kfree(desc);
				goto err_free_devres;
			}
		}
		devres_add(&dev->dev, ptr);
		kfree(desc);
	}
	*irqs = reinterpret_cast<int *>(ptr->irq);
	return nvec;

err_free_devres:
	devres_free(ptr);
	return ret;
}

int platform_get_irq_byname_optional(struct platform_device *pdev, const char *name)
{
	int ret = fwnode_irq_get_byname(dev_fwnode(&pdev->dev), name);
	if (ret > 0 || ret == -EPROBE_DEFER)
		return ret;

	struct resource *r = platform_get_resource_byname(pdev, IORESOURCE_IRQ, name);
	if (!r)
		return -ENXIO;
	if (WARN(r->start == 0, "0 is an invalid IRQ number\n"))
		return -EINVAL;
	return (int)r->start;
}

int platform_get_irq_byname(struct platform_device *pdev, const char *name)
{
	int ret = platform_get_irq_byname_optional(pdev, name);
	if (ret < 0)
		return dev_err_probe(&pdev->dev, ret, "IRQ %s not found\n", name);
	return ret;
}

int platform_bus_init(void)
{
	int error = device_register(&platform_bus);
	if (error) {
		put_device(&platform_bus);
		return error;
	}
	error = bus_register(&platform_bus_type);
	if (error)
		device_unregister(&platform_bus);
	return error;
}

} // extern "C"
