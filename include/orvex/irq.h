// The generic interrupt layer: interrupt descriptors, chip levels, chips and flow handlers,
// and the actions that drivers request on a line.
#pragma once
#include <orvex/types.h>
#include <orvex/atomic.h>
#include <orvex/cpumask.h>
#include <orvex/list.h>
#include <orvex/mutex.h>
#include <orvex/rcupdate.h>
#include <orvex/spinlock.h>

struct irq_desc;
struct irq_data;
struct irq_domain;
struct irqaction;
struct msi_desc;
struct msi_msg;
struct module;
struct task_struct;
struct seq_file;

constexpr unsigned int NR_IRQS = 8448;
// The number that stands for an interrupt that is not connected.
constexpr unsigned int IRQ_NOTCONNECTED = 0x80000000U;

// Trigger types (bits 0-3 of the settings word) and the other settings.
constexpr unsigned int IRQ_TYPE_NONE = 0;
constexpr unsigned int IRQ_TYPE_EDGE_RISING = 0x1;
constexpr unsigned int IRQ_TYPE_EDGE_FALLING = 0x2;
constexpr unsigned int IRQ_TYPE_EDGE_BOTH = 0x3;
constexpr unsigned int IRQ_TYPE_LEVEL_HIGH = 0x4;
constexpr unsigned int IRQ_TYPE_LEVEL_LOW = 0x8;
constexpr unsigned int IRQ_TYPE_LEVEL_MASK = 0xc;
constexpr unsigned int IRQ_TYPE_SENSE_MASK = 0xf;
constexpr unsigned int IRQ_TYPE_DEFAULT = 0xf;
constexpr unsigned int IRQ_TYPE_PROBE = 0x10;

constexpr unsigned int IRQ_LEVEL = 0x100;
constexpr unsigned int IRQ_PER_CPU = 0x200;
constexpr unsigned int IRQ_NOPROBE = 0x400;
constexpr unsigned int IRQ_NOREQUEST = 0x800;
constexpr unsigned int IRQ_NOAUTOEN = 0x1000;
constexpr unsigned int IRQ_NO_BALANCING = 0x2000;
constexpr unsigned int IRQ_MOVE_PCNTXT = 0x4000;
constexpr unsigned int IRQ_NESTED_THREAD = 0x8000;
constexpr unsigned int IRQ_NOTHREAD = 0x10000;
constexpr unsigned int IRQ_PER_CPU_DEVID = 0x20000;
constexpr unsigned int IRQ_IS_POLLED = 0x40000;
constexpr unsigned int IRQ_DISABLE_UNLAZY = 0x80000;
constexpr unsigned int IRQ_HIDDEN = 0x100000;
constexpr unsigned int IRQ_NO_DEBUG = 0x200000;
constexpr unsigned int _IRQF_MODIFY_MASK = 0x1fff0f;

// State bits of the common data.
enum {
	IRQD_TRIGGER_MASK = 0xf,
	IRQD_SETAFFINITY_PENDING = 0x100,
	IRQD_ACTIVATED = 0x200,
	IRQD_NO_BALANCING = 0x400,
	IRQD_PER_CPU = 0x800,
	IRQD_AFFINITY_SET = 0x1000,
	IRQD_LEVEL = 0x2000,
	IRQD_WAKEUP_STATE = 0x4000,
	IRQD_MOVE_PCNTXT = 0x8000,
	IRQD_IRQ_DISABLED = 0x10000,
	IRQD_IRQ_MASKED = 0x20000,
	IRQD_IRQ_INPROGRESS = 0x40000,
	IRQD_WAKEUP_ARMED = 0x80000,
	IRQD_FORWARDED_TO_VCPU = 0x100000,
	IRQD_AFFINITY_MANAGED = 0x200000,
	IRQD_IRQ_STARTED = 0x400000,
	IRQD_MANAGED_SHUTDOWN = 0x800000,
	IRQD_SINGLE_TARGET = 0x1000000,
	IRQD_DEFAULT_TRIGGER_SET = 0x2000000,
	IRQD_CAN_RESERVE = 0x4000000,
	IRQD_HANDLE_ENFORCE_IRQCTX = 0x8000000,
	IRQD_AFFINITY_ON_ACTIVATE = 0x10000000,
	IRQD_IRQ_ENABLED_ON_SUSPEND = 0x20000000,
	IRQD_RESEND_WHEN_IN_PROGRESS = 0x40000000,
};

// The core-internal state word of a descriptor.
enum {
	IRQS_AUTODETECT = 0x1,
	IRQS_SPURIOUS_DISABLED = 0x2,
	IRQS_POLL_INPROGRESS = 0x8,
	IRQS_ONESHOT = 0x20,
	IRQS_REPLAY = 0x40,
	IRQS_WAITING = 0x80,
	IRQS_PENDING = 0x200,
	IRQS_SUSPENDED = 0x800,
	IRQS_TIMINGS = 0x1000,
	IRQS_NMI = 0x2000,
	IRQS_SYSFS = 0x4000,
};

// Chip flags.
enum {
	IRQCHIP_SET_TYPE_MASKED = 0x1,
	IRQCHIP_EOI_IF_HANDLED = 0x2,
	IRQCHIP_MASK_ON_SUSPEND = 0x4,
	IRQCHIP_ONOFFLINE_ENABLED = 0x8,
	IRQCHIP_SKIP_SET_WAKE = 0x10,
	IRQCHIP_ONESHOT_SAFE = 0x20,
	IRQCHIP_EOI_THREADED = 0x40,
	IRQCHIP_SUPPORTS_LEVEL_MSI = 0x80,
	IRQCHIP_SUPPORTS_NMI = 0x100,
	IRQCHIP_ENABLE_WAKEUP_ON_SUSPEND = 0x200,
	IRQCHIP_AFFINITY_PRE_STARTUP = 0x400,
	IRQCHIP_IMMUTABLE = 0x800,
};

// Results of a chip's affinity and trigger setters.
enum {
	IRQ_SET_MASK_OK = 0,
	IRQ_SET_MASK_OK_NOCOPY = 1,
	IRQ_SET_MASK_OK_DONE = 2,
};

enum irqchip_irq_state {
	IRQCHIP_STATE_PENDING = 0,
	IRQCHIP_STATE_ACTIVE = 1,
	IRQCHIP_STATE_MASKED = 2,
	IRQCHIP_STATE_LINE_LEVEL = 3,
};

// Handler results; several handlers' results are ORed.
enum irqreturn {
	IRQ_NONE = 0,
	IRQ_HANDLED = 1,
	IRQ_WAKE_THREAD = 2,
};
typedef enum irqreturn irqreturn_t;
typedef irqreturn_t (*irq_handler_t)(int irq, void *dev_id);
typedef void (*irq_flow_handler_t)(struct irq_desc *desc);

// Data shared by every level of a hierarchy.
struct irq_common_data {
	unsigned int state_use_accessors;
	void *handler_data;
	struct msi_desc *msi_desc;
	struct cpumask affinity;
	struct cpumask effective_affinity;
};

// One chip level of an interrupt; the outermost is embedded in the descriptor.
struct irq_data {
	u32 mask;
	unsigned int irq;
	unsigned long hwirq;
	struct irq_common_data *common;
	struct irq_chip *chip;
	struct irq_domain *domain;
	struct irq_data *parent_data;
	void *chip_data;
};

struct irq_chip {
	const char *name;
	unsigned int (*irq_startup)(struct irq_data *data);
	void (*irq_shutdown)(struct irq_data *data);
	void (*irq_enable)(struct irq_data *data);
	void (*irq_disable)(struct irq_data *data);
	void (*irq_ack)(struct irq_data *data);
	void (*irq_mask)(struct irq_data *data);
	void (*irq_mask_ack)(struct irq_data *data);
	void (*irq_unmask)(struct irq_data *data);
	void (*irq_eoi)(struct irq_data *data);
	int (*irq_set_affinity)(struct irq_data *data, const struct cpumask *dest, bool force);
	int (*irq_retrigger)(struct irq_data *data);
	int (*irq_set_type)(struct irq_data *data, unsigned int flow_type);
	int (*irq_set_wake)(struct irq_data *data, unsigned int on);
	void (*irq_bus_lock)(struct irq_data *data);
	void (*irq_bus_sync_unlock)(struct irq_data *data);
	void (*irq_suspend)(struct irq_data *data);
	void (*irq_resume)(struct irq_data *data);
	void (*irq_pm_shutdown)(struct irq_data *data);
	void (*irq_calc_mask)(struct irq_data *data);
	void (*irq_print_chip)(struct irq_data *data, struct seq_file *p);
	int (*irq_request_resources)(struct irq_data *data);
	void (*irq_release_resources)(struct irq_data *data);
	void (*irq_compose_msi_msg)(struct irq_data *data, struct msi_msg *msg);
	void (*irq_write_msi_msg)(struct irq_data *data, struct msi_msg *msg);
	int (*irq_get_irqchip_state)(struct irq_data *data, enum irqchip_irq_state which,
				     bool *state);
	int (*irq_set_irqchip_state)(struct irq_data *data, enum irqchip_irq_state which,
				     bool state);
	int (*irq_set_vcpu_affinity)(struct irq_data *data, void *vcpu_info);
	void (*ipi_send_single)(struct irq_data *data, unsigned int cpu);
	void (*ipi_send_mask)(struct irq_data *data, const struct cpumask *dest);
	int (*irq_nmi_setup)(struct irq_data *data);
	void (*irq_nmi_teardown)(struct irq_data *data);
	unsigned long flags;
};

struct irqstat {
	unsigned int cnt;
};

struct irq_desc {
	struct irq_common_data irq_common_data;
	struct irq_data irq_data;
	struct irqstat *kstat_irqs; // one counter per possible CPU
	irq_flow_handler_t handle_irq;
	struct irqaction *action;
	unsigned int status_use_accessors;
	unsigned int core_internal_state__do_not_mess_with_it;
	unsigned int depth;
	unsigned int wake_depth;
	unsigned int tot_count;
	unsigned int irq_count;
	unsigned long last_unhandled;
	unsigned int irqs_unhandled;
	atomic_t threads_handled;
	int threads_handled_last;
	raw_spinlock_t lock;
	struct cpumask *percpu_enabled;
	const struct cpumask *percpu_affinity;
	const struct cpumask *affinity_hint;
	struct irq_affinity_notify *affinity_notify;
	struct cpumask pending_mask;
	unsigned long threads_oneshot;
	atomic_t threads_active;
	void *dir;
	struct rcu_head rcu;
	struct mutex request_mutex;
	int parent_irq;
	struct module *owner;
	const char *name;
	struct hlist_node resend_node;
};

// One CPU set per vector of a multi-vector allocation.
struct irq_affinity_desc {
	struct cpumask mask;
	unsigned int is_managed : 1;
};

// How a driver wants its vectors spread: some before and after that keep the default
// mask, the rest in up to IRQ_AFFINITY_MAX_SETS sets, each spread over the processors.
constexpr unsigned int IRQ_AFFINITY_MAX_SETS = 4;
struct irq_affinity {
	unsigned int pre_vectors;
	unsigned int post_vectors;
	unsigned int nr_sets;
	unsigned int set_size[IRQ_AFFINITY_MAX_SETS];
	// Fills nr_sets and set_size for the number of spreadable vectors.
	void (*calc_sets)(struct irq_affinity *affd, unsigned int nvecs);
	void *priv;
};

// Request flags of an action (bits 0-3 are a trigger type).
constexpr unsigned int IRQ_REQ_SHARED = 0x80;
constexpr unsigned int IRQ_REQ_PROBE_SHARED = 0x100;
constexpr unsigned int IRQ_REQ_TIMER_BIT = 0x200;
constexpr unsigned int IRQ_REQ_PERCPU = 0x400;
constexpr unsigned int IRQ_REQ_NOBALANCING = 0x800;
constexpr unsigned int IRQ_REQ_IRQPOLL = 0x1000;
constexpr unsigned int IRQ_REQ_ONESHOT = 0x2000;
constexpr unsigned int IRQ_REQ_NO_SUSPEND = 0x4000;
constexpr unsigned int IRQ_REQ_FORCE_RESUME = 0x8000;
constexpr unsigned int IRQ_REQ_NO_THREAD = 0x10000;
constexpr unsigned int IRQ_REQ_EARLY_RESUME = 0x20000;
constexpr unsigned int IRQ_REQ_COND_SUSPEND = 0x40000;
constexpr unsigned int IRQ_REQ_NO_AUTOEN = 0x80000;
constexpr unsigned int IRQ_REQ_NO_DEBUG = 0x100000;
constexpr unsigned int IRQ_REQ_COND_ONESHOT = 0x200000;
constexpr unsigned int IRQ_REQ_TIMER = 0x14200;

// Thread flag bit numbers.
enum {
	IRQTF_RUNTHREAD = 0,
	IRQTF_WARNED = 1,
	IRQTF_AFFINITY = 2,
	IRQTF_FORCED_THREAD = 3,
	IRQTF_READY = 4,
};

enum {
	IRQC_IS_HARDIRQ = 0,
	IRQC_IS_NESTED = 1,
};

struct irqaction {
	irq_handler_t handler;
	void *dev_id;
	void *percpu_dev_id;
	struct irqaction *next;
	irq_handler_t thread_fn;
	struct task_struct *thread;
	struct irqaction *secondary;
	unsigned int irq;
	unsigned int flags;
	unsigned long thread_flags;
	unsigned long thread_mask;
	const char *name;
	void *dir;
};

__BEGIN_DECLS
extern int nr_irqs;
extern struct cpumask irq_default_affinity;
// nvecs descriptors spread as affd asks (the caller frees them), or NULL.
struct irq_affinity_desc *irq_create_affinity_masks(unsigned int nvecs, struct irq_affinity *affd);
// How many vectors between minvec and maxvec are worth allocating for affd; 0 for none.
unsigned int irq_calc_affinity_vectors(unsigned int minvec, unsigned int maxvec,
				       const struct irq_affinity *affd);
int irq_update_affinity_desc(unsigned int irq, struct irq_affinity_desc *affinity);
extern struct irq_chip no_irq_chip;
extern struct irq_chip dummy_irq_chip;
extern struct irqaction chained_action;

// Descriptors.
struct irq_desc *irq_to_desc(unsigned int irq);
unsigned int irq_get_next_irq(unsigned int offset);
void irq_lock_sparse(void);
void irq_unlock_sparse(void);
// The first number allocated, or a negative errno.
int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node, struct module *owner,
		      const struct irq_affinity_desc *affinity);
void irq_free_descs(unsigned int from, unsigned int cnt);
int early_irq_init(void);
int handle_irq_desc(struct irq_desc *desc);
int generic_handle_irq(unsigned int irq);
int generic_handle_irq_safe(unsigned int irq);
int generic_handle_domain_irq(struct irq_domain *domain, unsigned long hwirq);
int generic_handle_domain_irq_safe(struct irq_domain *domain, unsigned long hwirq);
int generic_handle_domain_nmi(struct irq_domain *domain, unsigned long hwirq);
struct irq_desc *__irq_get_desc_lock(unsigned int irq, unsigned long *flags, bool bus,
				     unsigned int check);
void __irq_put_desc_unlock(struct irq_desc *desc, unsigned long flags, bool bus);
int irq_set_percpu_devid_partition(unsigned int irq, const struct cpumask *affinity);
int irq_set_percpu_devid(unsigned int irq);
int irq_get_percpu_devid_partition(unsigned int irq, struct cpumask *affinity);
void kstat_incr_irq_this_cpu(unsigned int irq);
unsigned int kstat_irqs_cpu(unsigned int irq, int cpu);
unsigned int kstat_irqs_desc(struct irq_desc *desc, const struct cpumask *cpumask);
unsigned int kstat_irqs_usr(unsigned int irq);

// Chips and flow handlers.
int irq_set_chip(unsigned int irq, const struct irq_chip *chip);
int irq_set_irq_type(unsigned int irq, unsigned int type);
int irq_set_handler_data(unsigned int irq, void *data);
int irq_set_chip_data(unsigned int irq, void *data);
int irq_set_msi_desc_off(unsigned int irq_base, unsigned int irq_offset, struct msi_desc *entry);
int irq_set_msi_desc(unsigned int irq, struct msi_desc *entry);
struct irq_data *irq_get_irq_data(unsigned int irq);
void irq_modify_status(unsigned int irq, unsigned long clr, unsigned long set);
void __irq_set_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained,
		       const char *name);
void irq_set_chained_handler_and_data(unsigned int irq, irq_flow_handler_t handle, void *data);
void irq_set_chip_and_handler_name(unsigned int irq, const struct irq_chip *chip,
				   irq_flow_handler_t handle, const char *name);

int irq_startup(struct irq_desc *desc, bool resend, bool force);
int irq_activate(struct irq_desc *desc);
int irq_activate_and_startup(struct irq_desc *desc, bool resend);
void irq_shutdown(struct irq_desc *desc);
void irq_shutdown_and_deactivate(struct irq_desc *desc);
void irq_enable(struct irq_desc *desc);
void irq_disable(struct irq_desc *desc);
void irq_percpu_enable(struct irq_desc *desc, unsigned int cpu);
void irq_percpu_disable(struct irq_desc *desc, unsigned int cpu);
void mask_irq(struct irq_desc *desc);
void unmask_irq(struct irq_desc *desc);
void unmask_threaded_irq(struct irq_desc *desc);
int __irq_set_trigger(struct irq_desc *desc, unsigned long flags);

void handle_level_irq(struct irq_desc *desc);
void handle_edge_irq(struct irq_desc *desc);
void handle_fasteoi_irq(struct irq_desc *desc);
void handle_simple_irq(struct irq_desc *desc);
void handle_untracked_irq(struct irq_desc *desc);
void handle_percpu_irq(struct irq_desc *desc);
void handle_percpu_devid_irq(struct irq_desc *desc);
void handle_fasteoi_nmi(struct irq_desc *desc);
void handle_percpu_devid_fasteoi_nmi(struct irq_desc *desc);
void handle_bad_irq(struct irq_desc *desc);
void handle_nested_irq(unsigned int irq);

irqreturn_t handle_irq_event(struct irq_desc *desc);
irqreturn_t handle_irq_event_percpu(struct irq_desc *desc);
irqreturn_t __handle_irq_event_percpu(struct irq_desc *desc);
void __irq_wake_thread(struct irq_desc *desc, struct irqaction *action);
irqreturn_t no_action(int cpl, void *dev_id);
void note_interrupt(struct irq_desc *desc, irqreturn_t action_ret);
void ack_bad_irq(unsigned int irq);

int check_irq_resend(struct irq_desc *desc, bool inject);
void clear_irq_resend(struct irq_desc *desc);
void irq_resend_init(struct irq_desc *desc);

void irq_chip_enable_parent(struct irq_data *data);
void irq_chip_disable_parent(struct irq_data *data);
void irq_chip_ack_parent(struct irq_data *data);
void irq_chip_mask_parent(struct irq_data *data);
void irq_chip_mask_ack_parent(struct irq_data *data);
void irq_chip_unmask_parent(struct irq_data *data);
void irq_chip_eoi_parent(struct irq_data *data);
int irq_chip_set_affinity_parent(struct irq_data *data, const struct cpumask *dest, bool force);
int irq_chip_set_type_parent(struct irq_data *data, unsigned int type);
int irq_chip_set_vcpu_affinity_parent(struct irq_data *data, void *vcpu_info);
int irq_chip_set_wake_parent(struct irq_data *data, unsigned int on);
int irq_chip_request_resources_parent(struct irq_data *data);
void irq_chip_release_resources_parent(struct irq_data *data);
int irq_chip_get_parent_state(struct irq_data *data, enum irqchip_irq_state which, bool *state);
int irq_chip_set_parent_state(struct irq_data *data, enum irqchip_irq_state which, bool val);
int irq_chip_retrigger_hierarchy(struct irq_data *data);
int irq_chip_compose_msi_msg(struct irq_data *data, struct msi_msg *msg);
int irq_chip_pm_get(struct irq_data *data);
int irq_chip_pm_put(struct irq_data *data);

// Affinity: the default start-up choice and the chip programming it needs.
bool irq_can_set_affinity(unsigned int irq);
int irq_set_affinity(unsigned int irq, const struct cpumask *cpumask);
int irq_setup_affinity(struct irq_desc *desc);
int irq_do_set_affinity(struct irq_data *data, const struct cpumask *mask, bool force);
void irq_set_thread_affinity(struct irq_desc *desc);
void irq_data_update_effective_affinity(struct irq_data *d, const struct cpumask *m);

// Requests.
int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
			 unsigned long irqflags, const char *devname, void *dev_id);
int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
			    const char *name, void *dev_id);
const void *free_irq(unsigned int irq, void *dev_id);
int can_request_irq(unsigned int irq, unsigned long irqflags);
bool irq_has_action(unsigned int irq);
bool irq_check_status_bit(unsigned int irq, unsigned int bitmask);
void disable_irq_nosync(unsigned int irq);
void disable_irq(unsigned int irq);
bool disable_hardirq(unsigned int irq);
void enable_irq(unsigned int irq);
bool synchronize_hardirq(unsigned int irq);
void synchronize_irq(unsigned int irq);
void irq_wake_thread(unsigned int irq, void *dev_id);
int irq_set_irq_wake(unsigned int irq, unsigned int on);
int irq_get_irqchip_state(unsigned int irq, enum irqchip_irq_state which, bool *state);
int irq_set_irqchip_state(unsigned int irq, enum irqchip_irq_state which, bool val);
int irq_set_vcpu_affinity(unsigned int irq, void *vcpu_info);
int irq_set_parent(int irq, int parent_irq);
irqreturn_t irq_default_primary_handler(int irq, void *dev_id);
bool force_irqthreads(void);
void init_irq_proc(void);

// Auto-probing, for drivers of devices that cannot tell their line: probe_irq_on starts the
// free lines and gives the candidates below 32 as a mask; the driver makes its device
// interrupt; probe_irq_off then gives the line that fired, 0 when none did, or the negated
// first of several; probe_irq_mask instead gives the lines below 16 that fired, ANDed with
// val. Either ends the probe.
unsigned long probe_irq_on(void);
int probe_irq_off(unsigned long val);
unsigned int probe_irq_mask(unsigned long val);
__END_DECLS

static inline int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
			      const char *name, void *dev)
{
	return request_threaded_irq(irq, handler, nullptr, flags, name, dev);
}
static inline int irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node)
{
	return __irq_alloc_descs(irq, from, cnt, node, nullptr, nullptr);
}
static inline struct irq_data *irq_desc_get_irq_data(struct irq_desc *desc)
{
	return &desc->irq_data;
}
static inline unsigned int irq_desc_get_irq(struct irq_desc *desc) { return desc->irq_data.irq; }
static inline struct irq_chip *irq_desc_get_chip(struct irq_desc *desc)
{
	return desc->irq_data.chip;
}
static inline void *irq_desc_get_handler_data(struct irq_desc *desc)
{
	return desc->irq_common_data.handler_data;
}
static inline void *irq_data_get_irq_chip_data(struct irq_data *d) { return d->chip_data; }
static inline unsigned int irqd_get_trigger_type(const struct irq_data *d)
{
	return d->common->state_use_accessors & IRQD_TRIGGER_MASK;
}
static inline bool irqd_test(const struct irq_data *d, unsigned int bits)
{
	return d->common->state_use_accessors & bits;
}
static inline void irqd_set(struct irq_data *d, unsigned int bits)
{
	d->common->state_use_accessors |= bits;
}
static inline void irqd_clear(struct irq_data *d, unsigned int bits)
{
	d->common->state_use_accessors &= ~bits;
}
static inline void irq_set_chip_and_handler(unsigned int irq, const struct irq_chip *chip,
					    irq_flow_handler_t handle)
{
	irq_set_chip_and_handler_name(irq, chip, handle, nullptr);
}
static inline void irq_set_handler(unsigned int irq, irq_flow_handler_t handle)
{
	__irq_set_handler(irq, handle, 0, nullptr);
}
static inline void irq_set_chained_handler(unsigned int irq, irq_flow_handler_t handle)
{
	__irq_set_handler(irq, handle, 1, nullptr);
}
static inline void irq_set_status_flags(unsigned int irq, unsigned long set)
{
	irq_modify_status(irq, 0, set);
}
static inline void irq_clear_status_flags(unsigned int irq, unsigned long clr)
{
	irq_modify_status(irq, clr, 0);
}
