// The root interrupt domain of the processor vectors and what its children pass down.
#pragma once
#include <asm/apic.h>
#include <orvex/irqdomain.h>
#include <orvex/list.h>

enum irq_alloc_type {
	X86_IRQ_ALLOC_TYPE_IOAPIC = 1,
	X86_IRQ_ALLOC_TYPE_HPET,
	X86_IRQ_ALLOC_TYPE_PCI_MSI,
	X86_IRQ_ALLOC_TYPE_PCI_MSIX,
	X86_IRQ_ALLOC_TYPE_DMAR,
	X86_IRQ_ALLOC_TYPE_AMDVI,
	X86_IRQ_ALLOC_TYPE_UV,
};

constexpr u32 X86_IRQ_ALLOC_LEGACY = 0x1;

struct ioapic_alloc_info {
	int pin;
	int node;
	u32 is_level : 1;
	u32 active_low : 1;
	u32 valid : 1;
};

struct uv_alloc_info {
	int limit;
	int blade;
	unsigned long offset;
	char *name;
};

struct irq_alloc_info {
	enum irq_alloc_type type;
	u32 flags;
	u32 devid;
	unsigned long hwirq;
	const struct cpumask *mask;
	struct msi_desc *desc;
	void *data;
	union {
		struct ioapic_alloc_info ioapic;
		struct uv_alloc_info uv;
	};
};

// The vector-domain level of one interrupt.
struct apic_chip_data {
	struct irq_cfg hw_irq_cfg;
	unsigned int vector;
	unsigned int prev_vector;
	unsigned int cpu;
	unsigned int prev_cpu;
	unsigned int irq;
	struct hlist_node clist;
	unsigned int move_in_progress : 1, is_managed : 1, can_reserve : 1, has_reserved : 1;
};

__BEGIN_DECLS
extern struct irq_domain *x86_vector_domain;
extern struct irq_chip lapic_controller;
extern int show_lapic;

void init_irq_alloc_info(struct irq_alloc_info *info, const struct cpumask *mask);
void copy_irq_alloc_info(struct irq_alloc_info *dst, struct irq_alloc_info *src);
struct irq_cfg *irqd_cfg(struct irq_data *irqd);
struct irq_cfg *irq_cfg(unsigned int irq);
void lapic_update_legacy_vectors(void);
void lapic_online(void);
void lapic_offline(void);
int lapic_can_unplug_cpu(void);
void irq_force_complete_move(struct irq_desc *desc);
void irq_complete_move(struct irq_cfg *cfg);
void vector_schedule_cleanup(struct irq_cfg *cfg);
void apic_ack_irq(struct irq_data *irqd);
void apic_ack_edge(struct irq_data *irqd);
bool x86_fwspec_is_ioapic(struct irq_fwspec *fwspec);
bool x86_fwspec_is_hpet(struct irq_fwspec *fwspec);
void x86_vector_msi_compose_msg(struct irq_data *data, struct msi_msg *msg);
int arch_early_irq_init(void);
int arch_probe_nr_irqs(void);
void print_local_APIC(void *dummy);
struct msi_domain_info;
extern struct irq_domain *x86_pci_msi_default_domain;
int msi_set_affinity(struct irq_data *irqd, const struct cpumask *mask, bool force);
bool x86_init_dev_msi_info(struct device *dev, struct irq_domain *domain,
			   struct irq_domain *real_parent, struct msi_domain_info *info);
void x86_create_pci_msi_domain(void);
bool arch_restore_msi_irqs(struct device *dev);
int print_ICs(void);
__END_DECLS
