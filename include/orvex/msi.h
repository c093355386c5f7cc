// Message-signalled interrupts: the descriptors of a device's MSI vectors and their store,
// the MSI domains that allocate, activate and retarget them, the per-device domains made
// from a template below an MSI parent, and what such a parent offers its children.
#pragma once
#include <asm/irqdomain.h>
#include <orvex/irq.h>
#include <orvex/irqdomain.h>
#include <orvex/mutex.h>
#include <orvex/types.h>
#include <orvex/xarray.h>

struct device;
struct device_attribute;
struct irq_chip;
struct irq_domain;
struct msi_desc;
struct msi_domain_info;

// The allocation argument is the platform's.
typedef struct irq_alloc_info msi_alloc_info_t;

// Generic MSI feature flags of a domain (low half), then the domain-specific ones.
enum {
	MSI_FLAG_USE_DEF_DOM_OPS = 1U << 0,
	MSI_FLAG_USE_DEF_CHIP_OPS = 1U << 1,
	MSI_FLAG_ACTIVATE_EARLY = 1U << 2,
	MSI_FLAG_MUST_REACTIVATE = 1U << 3,
	MSI_FLAG_DEV_SYSFS = 1U << 4,
	MSI_FLAG_ALLOC_SIMPLE_MSI_DESCS = 1U << 5,
	MSI_FLAG_FREE_MSI_DESCS = 1U << 6,
	MSI_FLAG_USE_DEV_FWNODE = 1U << 7,
	MSI_FLAG_PARENT_PM_DEV = 1U << 8,
	MSI_FLAG_PCI_MSI_MASK_PARENT = 1U << 9,
	MSI_GENERIC_FLAGS_MASK = 0xffff,
	MSI_DOMAIN_FLAGS_MASK = 0xffff0000,
	MSI_FLAG_MULTI_PCI_MSI = 1U << 16,
	MSI_FLAG_PCI_MSIX = 1U << 17,
	MSI_FLAG_LEVEL_CAPABLE = 1U << 18,
	MSI_FLAG_MSIX_CONTIGUOUS = 1U << 19,
	MSI_FLAG_PCI_MSIX_ALLOC_DYN = 1U << 20,
	MSI_FLAG_NO_AFFINITY = 1U << 21,
	MSI_FLAG_NO_MASK = 1U << 22,
};
static_assert(MSI_FLAG_PCI_MSI_MASK_PARENT == 0x200 && MSI_FLAG_NO_MASK == 0x400000);

// Indices of a device's descriptor store.
constexpr unsigned int MSI_MAX_INDEX = 0xffff;
constexpr unsigned int MSI_XA_DOMAIN_SIZE = MSI_MAX_INDEX + 1;
// Asks for the lowest free index.
constexpr unsigned int MSI_ANY_INDEX = 0xffffffffU;
// The descriptor iterator's position when it stands nowhere.
constexpr unsigned long MSI_XA_MAX_INDEX = ~0UL - 1;

// The domains a device may have; 0 is the default one.
enum {
	MSI_DEFAULT_DOMAIN = 0,
	MSI_MAX_DEVICE_IRQDOMAINS = 1,
};

// Which descriptors an iteration visits.
enum msi_desc_filter {
	MSI_DESC_ALL = 0,
	MSI_DESC_NOTASSOCIATED = 1,
	MSI_DESC_ASSOCIATED = 2,
};

// What PCI MSI keeps in a descriptor.
struct pci_msi_desc {
	union {
		u32 msi_mask;
		u32 msix_ctrl;
	};
	struct {
		u8 is_msix : 1;
		u8 multiple : 3;
		u8 multi_cap : 3;
		u8 can_mask : 1;
		u8 is_64 : 1;
		u8 is_virtual : 1;
		unsigned int default_irq;
	} msi_attrib;
	union {
		u8 mask_pos;
		void *mask_base;
	};
};

union msi_domain_cookie {
	u64 value;
	void *ptr;
	void *iobase;
};

union msi_instance_cookie {
	u64 value;
	void *ptr;
};

// What other message-writing devices keep in a descriptor.
struct msi_desc_data {
	union msi_domain_cookie dcookie;
	union msi_instance_cookie icookie;
};

struct msi_desc {
	unsigned int irq;
	unsigned int nvec_used;
	struct device *dev;
	struct msi_msg msg;
	struct irq_affinity_desc *affinity;
	u64 iommu_msi_iova : 58;
	u64 iommu_msi_shift : 6;
	struct device_attribute *sysfs_attrs;
	void (*write_msi_msg)(struct msi_desc *entry, void *data);
	void *write_msi_msg_data;
	u16 msi_index;
	union {
		struct pci_msi_desc pci;
		struct msi_desc_data data;
	};
};

// One domain of a device: its descriptors by index and the per-device domain.
struct msi_dev_domain {
	struct xarray store;
	struct irq_domain *domain;
};

// A device's MSI state, released with the device.
struct msi_device_data {
	unsigned long properties;
	struct mutex mutex;
	struct msi_dev_domain __domains[MSI_MAX_DEVICE_IRQDOMAINS];
	unsigned long __iter_idx;
};

// One allocation or free request: an inclusive index range.
struct msi_ctrl {
	unsigned int domid;
	unsigned int first;
	unsigned int last;
	unsigned int nirqs;
};

// The result of a single allocation; index is a negative errno on failure.
struct msi_map {
	int index;
	int virq;
};

struct msi_domain_ops {
	unsigned long (*get_hwirq)(struct msi_domain_info *info, msi_alloc_info_t *arg);
	int (*msi_init)(struct irq_domain *domain, struct msi_domain_info *info, unsigned int virq,
			unsigned long hwirq, msi_alloc_info_t *arg);
	void (*msi_free)(struct irq_domain *domain, struct msi_domain_info *info,
			 unsigned int virq);
	int (*msi_prepare)(struct irq_domain *domain, struct device *dev, int nvec,
			   msi_alloc_info_t *arg);
	void (*prepare_desc)(struct irq_domain *domain, msi_alloc_info_t *arg,
			     struct msi_desc *desc);
	void (*set_desc)(msi_alloc_info_t *arg, struct msi_desc *desc);
	int (*domain_alloc_irqs)(struct irq_domain *domain, struct device *dev, int nvec);
	void (*domain_free_irqs)(struct irq_domain *domain, struct device *dev);
	void (*msi_post_free)(struct irq_domain *domain, struct device *dev);
	int (*msi_translate)(struct irq_domain *domain, struct irq_fwspec *fwspec,
			     unsigned long *hwirq, unsigned int *type);
};

// The host data of an MSI domain.
struct msi_domain_info {
	u32 flags;
	enum irq_domain_bus_token bus_token;
	unsigned int hwsize;
	struct msi_domain_ops *ops;
	struct irq_chip *chip;
	void *chip_data;
	irq_flow_handler_t handler;
	void *handler_data;
	const char *handler_name;
	void *data;
};

// What a per-device domain is made from; the domain owns a copy.
struct msi_domain_template {
	char name[48];
	struct irq_chip chip;
	struct msi_domain_ops ops;
	struct msi_domain_info info;
};

// What a parent domain supports for the MSI domains of devices below it.
struct msi_parent_ops {
	u32 supported_flags;
	u32 required_flags;
	u32 bus_select_token;
	u32 bus_select_mask;
	const char *prefix;
	bool (*init_dev_msi_info)(struct device *dev, struct irq_domain *domain,
				  struct irq_domain *msi_parent_domain,
				  struct msi_domain_info *msi_child_info);
};

__BEGIN_DECLS
extern struct msi_domain_ops msi_domain_ops_default;

// What the PCI layer says of a device: on the PCI bus, with MSI or with MSI-X enabled.
bool dev_is_pci(const struct device *dev);
bool pci_dev_msi_enabled(const struct device *dev);
bool pci_dev_msix_enabled(const struct device *dev);

// Device data and descriptors; all but the set-up expect msi_lock_descs held.
int msi_setup_device_data(struct device *dev);
void msi_lock_descs(struct device *dev);
void msi_unlock_descs(struct device *dev);
int msi_domain_insert_msi_desc(struct device *dev, unsigned int domid, struct msi_desc *init_desc);
void msi_domain_free_msi_descs_range(struct device *dev, unsigned int domid, unsigned int first,
				     unsigned int last);
struct msi_desc *msi_domain_first_desc(struct device *dev, unsigned int domid,
				       enum msi_desc_filter filter);
struct msi_desc *msi_next_desc(struct device *dev, unsigned int domid, enum msi_desc_filter filter);
// Takes the descriptor lock itself; 0 when the index has no interrupt.
unsigned int msi_domain_get_virq(struct device *dev, unsigned int domid, unsigned int index);
struct irq_domain *msi_get_device_domain(struct device *dev, unsigned int domid);
struct msi_domain_info *msi_get_domain_info(struct irq_domain *domain);
bool msi_device_has_isolated_msi(struct device *dev);
void __get_cached_msi_msg(struct msi_desc *entry, struct msi_msg *msg);
void get_cached_msi_msg(unsigned int irq, struct msi_msg *msg);

// Domains.
struct irq_domain *msi_create_irq_domain(struct fwnode_handle *fwnode, struct msi_domain_info *info,
					 struct irq_domain *parent);
bool msi_create_device_irq_domain(struct device *dev, unsigned int domid,
				  const struct msi_domain_template *template_, unsigned int hwsize,
				  void *domain_data, void *chip_data);
void msi_remove_device_irq_domain(struct device *dev, unsigned int domid);
bool msi_match_device_irq_domain(struct device *dev, unsigned int domid,
				 enum irq_domain_bus_token bus_token);
bool msi_parent_init_dev_msi_info(struct device *dev, struct irq_domain *domain,
				  struct irq_domain *msi_parent_domain,
				  struct msi_domain_info *msi_child_info);
int msi_domain_set_affinity(struct irq_data *data, const struct cpumask *mask, bool force);

// Allocation and freeing; the _locked forms expect msi_lock_descs held.
int msi_domain_alloc_irqs_range_locked(struct device *dev, unsigned int domid, unsigned int first,
				       unsigned int last);
int msi_domain_alloc_irqs_range(struct device *dev, unsigned int domid, unsigned int first,
				unsigned int last);
int msi_domain_alloc_irqs_all_locked(struct device *dev, unsigned int domid, int nirqs);
struct msi_map msi_domain_alloc_irq_at(struct device *dev, unsigned int domid, unsigned int index,
				       const struct irq_affinity_desc *affdesc,
				       union msi_instance_cookie *icookie);
void msi_domain_free_irqs_range_locked(struct device *dev, unsigned int domid, unsigned int first,
				       unsigned int last);
void msi_domain_free_irqs_range(struct device *dev, unsigned int domid, unsigned int first,
				unsigned int last);
void msi_domain_free_irqs_all_locked(struct device *dev, unsigned int domid);
void msi_domain_free_irqs_all(struct device *dev, unsigned int domid);

// A wired line backed by an MSI descriptor of a per-device domain.
int msi_device_domain_alloc_wired(struct irq_domain *domain, unsigned int hwirq, unsigned int type);
void msi_device_domain_free_wired(struct irq_domain *domain, unsigned int virq);
__END_DECLS

static inline struct msi_desc *irq_data_get_msi_desc(struct irq_data *d)
{
	return d->common->msi_desc;
}
static inline struct msi_desc *irq_get_msi_desc(unsigned int irq)
{
	struct irq_data *d = irq_get_irq_data(irq);
	return d ? irq_data_get_msi_desc(d) : nullptr;
}
static inline struct device *msi_desc_to_dev(struct msi_desc *desc)
{
	return desc->dev;
}
static inline bool irq_domain_is_msi(const struct irq_domain *d)
{
	return d->flags & IRQ_DOMAIN_FLAG_MSI;
}
static inline bool irq_domain_is_msi_parent(const struct irq_domain *d)
{
	return d->flags & IRQ_DOMAIN_FLAG_MSI_PARENT;
}
static inline bool irq_domain_is_msi_device(const struct irq_domain *d)
{
	return d->flags & IRQ_DOMAIN_FLAG_MSI_DEVICE;
}
static inline struct msi_desc *msi_first_desc(struct device *dev, enum msi_desc_filter filter)
{
	return msi_domain_first_desc(dev, MSI_DEFAULT_DOMAIN, filter);
}
static inline unsigned int msi_get_virq(struct device *dev, unsigned int index)
{
	return msi_domain_get_virq(dev, MSI_DEFAULT_DOMAIN, index);
}

// Every descriptor of a domain that the filter lets through, in index order, with the
// descriptor lock held.
#define msi_domain_for_each_desc(desc, dev, domid, filter)                                         \
	for ((desc) = msi_domain_first_desc((dev), (domid), (filter)); (desc);                     \
	     (desc) = msi_next_desc((dev), (domid), (filter)))
#define msi_for_each_desc(desc, dev, filter)                                                       \
	msi_domain_for_each_desc((desc), (dev), MSI_DEFAULT_DOMAIN, (filter))

#ifdef __cplusplus
// The device's descriptor lock held for one scope.
class msi_descs_guard
{
      public:
	explicit msi_descs_guard(struct device *dev) : dev_(dev)
	{
		msi_lock_descs(dev_);
	}
	~msi_descs_guard()
	{
		msi_unlock_descs(dev_);
	}
	msi_descs_guard(const msi_descs_guard &) = delete;
	msi_descs_guard &operator=(const msi_descs_guard &) = delete;

      private:
	struct device *dev_;
};
#endif

// Platform devices whose interrupts are messages the driver writes itself.
typedef void (*irq_write_msi_msg_t)(struct msi_desc *desc, struct msi_msg *msg);
__BEGIN_DECLS
int platform_device_msi_init_and_alloc_irqs(struct device *dev, unsigned int nvec,
					    irq_write_msi_msg_t write_msi_msg);
void platform_device_msi_free_irqs_all(struct device *dev);
__END_DECLS
