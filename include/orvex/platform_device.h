// The platform bus: devices that no probing bus discovers (fixed controllers, legacy devices
// made by board or architecture code, software-only devices), named by a name and an instance
// id, with their resources, and the drivers that bind them by name or id table.
#pragma once
#include <orvex/device.h>
#include <orvex/ioport.h>

struct property_entry;
struct mfd_cell;
struct irq_affinity;

constexpr int PLATFORM_DEVID_NONE = -1;
constexpr int PLATFORM_DEVID_AUTO = -2;
constexpr unsigned int PLATFORM_NAME_SIZE = 20;

struct platform_device_id {
	char name[PLATFORM_NAME_SIZE];
	unsigned long driver_data;
};

struct platform_device {
	const char *name;
	int id;
	bool id_auto;
	struct device dev;
	u64 platform_dma_mask;
	struct device_dma_parameters dma_parms;
	u32 num_resources;
	struct resource *resource;
	const struct platform_device_id *id_entry;
	const char *driver_override;
	struct mfd_cell *mfd_cell;
};

struct platform_device_info {
	struct device *parent;
	struct fwnode_handle *fwnode;
	bool of_node_reused;
	const char *name;
	int id;
	const struct resource *res;
	unsigned int num_res;
	const void *data;
	size_t size_data;
	u64 dma_mask;
	const struct property_entry *properties;
};

struct platform_driver {
	int (*probe)(struct platform_device *pdev);
	void (*remove)(struct platform_device *pdev);
	void (*shutdown)(struct platform_device *pdev);
	int (*suspend)(struct platform_device *pdev, pm_message_t state);
	int (*resume)(struct platform_device *pdev);
	struct device_driver driver;
	const struct platform_device_id *id_table;
	bool prevent_deferred_probe;
	bool driver_managed_dma;
};

static inline struct platform_device *to_platform_device(struct device *dev)
{
	return container_of(dev, struct platform_device, dev);
}
static inline struct platform_driver *to_platform_driver(const struct device_driver *drv)
{
	return container_of(const_cast<struct device_driver *>(drv), struct platform_driver, driver);
}
static inline void *platform_get_drvdata(const struct platform_device *pdev) { return dev_get_drvdata(&pdev->dev); }
static inline void platform_set_drvdata(struct platform_device *pdev, void *data) { dev_set_drvdata(&pdev->dev, data); }
static inline const struct platform_device_id *platform_get_device_id(const struct platform_device *pdev)
{
	return pdev->id_entry;
}

__BEGIN_DECLS
extern struct device platform_bus;
extern const struct bus_type platform_bus_type;

// Devices.
struct platform_device *platform_device_alloc(const char *name, int id);
int platform_device_add_resources(struct platform_device *pdev, const struct resource *res, unsigned int num);
int platform_device_add_data(struct platform_device *pdev, const void *data, size_t size);
int platform_device_add(struct platform_device *pdev);
int platform_device_register(struct platform_device *pdev);
void platform_device_del(struct platform_device *pdev);
void platform_device_put(struct platform_device *pdev);
void platform_device_unregister(struct platform_device *pdev);
int platform_add_devices(struct platform_device **devs, int num);
struct platform_device *platform_device_register_full(const struct platform_device_info *pdevinfo);
struct device *platform_find_device_by_driver(struct device *start, const struct device_driver *drv);

// Drivers.
int __platform_driver_register(struct platform_driver *drv, struct module *owner);
void platform_driver_unregister(struct platform_driver *drv);
int __platform_register_drivers(struct platform_driver *const *drivers, unsigned int count, struct module *owner);
void platform_unregister_drivers(struct platform_driver *const *drivers, unsigned int count);
int __platform_driver_probe(struct platform_driver *drv, int (*probe)(struct platform_device *),
			    struct module *module);
struct platform_device *__platform_create_bundle(struct platform_driver *driver,
						 int (*probe)(struct platform_device *), struct resource *res,
						 unsigned int n_res, const void *data, size_t size,
						 struct module *module);

// Resources and interrupts.
struct resource *platform_get_resource(struct platform_device *pdev, unsigned int type, unsigned int num);
struct resource *platform_get_mem_or_io(struct platform_device *pdev, unsigned int num);
struct resource *platform_get_resource_byname(struct platform_device *pdev, unsigned int type, const char *name);
void *devm_platform_ioremap_resource(struct platform_device *pdev, unsigned int index);
void *devm_platform_ioremap_resource_byname(struct platform_device *pdev, const char *name);
void *devm_platform_get_and_ioremap_resource(struct platform_device *pdev, unsigned int index,
					     struct resource **res);
int platform_get_irq_optional(struct platform_device *pdev, unsigned int num);
int platform_get_irq(struct platform_device *pdev, unsigned int num);
int platform_irq_count(struct platform_device *pdev);
struct irq_affinity;
// Between minvec and maxvec of the device's interrupts with their affinity spread as affd
// asks, handed back through irqs (owned by the device); the count, or a negative error.
int devm_platform_get_irqs_affinity(struct platform_device *dev, struct irq_affinity *affd,
				    unsigned int minvec, unsigned int maxvec, int **irqs);
int platform_get_irq_byname_optional(struct platform_device *pdev, const char *name);
int platform_get_irq_byname(struct platform_device *pdev, const char *name);
__END_DECLS

#define platform_driver_register(drv) __platform_driver_register(drv, nullptr)
#define platform_register_drivers(drivers, count) __platform_register_drivers(drivers, count, nullptr)
#define platform_driver_probe(drv, probe) __platform_driver_probe(drv, probe, nullptr)
#define platform_create_bundle(driver, probe, res, n_res, data, size) \
	__platform_create_bundle(driver, probe, res, n_res, data, size, nullptr)

static inline struct platform_device *platform_device_register_resndata(struct device *parent, const char *name,
									 int id, const struct resource *res,
									 unsigned int num, const void *data,
									 size_t size)
{
	struct platform_device_info pdevinfo = {};
	pdevinfo.parent = parent;
	pdevinfo.name = name;
	pdevinfo.id = id;
	pdevinfo.res = res;
	pdevinfo.num_res = num;
	pdevinfo.data = data;
	pdevinfo.size_data = size;
	return platform_device_register_full(&pdevinfo);
}
static inline struct platform_device *platform_device_register_simple(const char *name, int id,
								       const struct resource *res,
								       unsigned int num)
{
	return platform_device_register_resndata(nullptr, name, id, res, num, nullptr, 0);
}
static inline struct platform_device *platform_device_register_data(struct device *parent, const char *name,
								     int id, const void *data, size_t size)
{
	return platform_device_register_resndata(parent, name, id, nullptr, 0, data, size);
}
