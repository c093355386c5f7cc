// Plug and Play drivers: the identifier table a driver matches devices by and its
// registration with the PnP bus.
#pragma once
#include <orvex/types.h>
#include <orvex/device.h>

struct pnp_dev;

// One identifier a driver takes ('X' matches any character) and its driver data; the table
// ends with an entry whose id is empty.
struct pnp_device_id {
	char id[8];
	unsigned long driver_data;
};

struct pnp_driver {
	const char *name;
	const struct pnp_device_id *id_table;
	unsigned int flags;
	int (*probe)(struct pnp_dev *dev, const struct pnp_device_id *dev_id);
	void (*remove)(struct pnp_dev *dev);
	void (*shutdown)(struct pnp_dev *dev);
	int (*suspend)(struct pnp_dev *dev, pm_message_t state);
	int (*resume)(struct pnp_dev *dev);
	struct device_driver driver;
};

__BEGIN_DECLS
// 0 or the driver core's error.
int pnp_register_driver(struct pnp_driver *drv);
// Whether an enumerated PnP device carries the id (e.g. "PNP0b00").
bool pnp_device_with_id(const char *id);
void pnp_unregister_driver(struct pnp_driver *drv);
__END_DECLS
