// The HPET: clock source and calibration reference of the TSC, channel 0 as the boot-time
// global clock-event device in legacy replacement mode (which takes over the PIT's and the
// CMOS clock's interrupt lines), and the emulation of the CMOS clock's update, alarm and
// periodic interrupts on channel 1, and channels that deliver MSI as per-CPU clock-event
// devices for processors whose local timer stops in deep idle. The block's period,
// configuration and counter are checked before anything uses it.
#define pr_fmt(fmt) "hpet: " fmt
#include <orvex/types.h>
#include <orvex/acpi_pmtmr.h>
#include <orvex/clocksource.h>
#include <orvex/cpuhotplug.h>
#include <orvex/cpumask.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/mc146818rtc.h>
#include <orvex/memblock.h>
#include <orvex/msi.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/panic.h>
#include <orvex/ratelimit.h>
#include <orvex/slab.h>
#include <orvex/smp.h>
#include <orvex/spinlock.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <asm/delay.h>
#include <asm/hpet.h>
#include <asm/io.h>
#include <asm/irqdomain.h>
#include <asm/percpu.h>
#include <asm/cpufeature.h>
#include <asm/cpufeatures.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include <asm/irqflags.h>
#include <asm/special_insns.h>
#include <asm/time.h>
#include <asm/tsc.h>

extern "C" void hpet_writel(u32 v, unsigned int offset)
{
	writel(v, (volatile u8 __iomem *)hpet_virt_address + offset);
}

namespace {

constexpr unsigned long HPET_MMAP_SIZE = 1024;
constexpr u64 TICK_NS = 1000000000ULL / 250;
// The emulated CMOS clock interrupt runs at 64 Hz unless a faster periodic rate is asked.
constexpr unsigned long DEFAULT_RTC_INT_FREQ = 64;
constexpr int DEFAULT_RTC_SHIFT = 6;
constexpr u32 MSR_PKG_CST_CONFIG_CONTROL = 0xe2;

u32 hpet_period;
bool hpet_clocksource_registered;


void hpet_stop_counter(void)
{
	hpet_writel(hpet_readl(HPET_CFG) & ~HPET_CFG_ENABLE, HPET_CFG);
}

void hpet_start_counter(void)
{
	hpet_writel(hpet_readl(HPET_CFG) | HPET_CFG_ENABLE, HPET_CFG);
}

void hpet_reset_counter(void)
{
	hpet_writel(0, HPET_COUNTER);
	hpet_writel(0, HPET_COUNTER + 4);
}

void hpet_restart_counter(void)
{
	hpet_stop_counter();
	hpet_reset_counter();
	hpet_start_counter();
}

// The counter read is slow: readers on many processors share one read through a cache word
// holding a lock and the last value. The one that takes the lock reads the register; the
// others wait for the value to change or the lock to be dropped, and take the cached value.
union hpet_lock {
	struct {
		raw_spinlock_t lock;
		u32 value;
	};
	u64 lockval;
};
static_assert(sizeof(union hpet_lock) == 8);
alignas(64) union hpet_lock hpet_cache;

u64 read_hpet(struct clocksource *) __no_lock_analysis
{
	if (in_nmi())
		return hpet_readl(HPET_COUNTER);

	union hpet_lock old, cur;
	old.lockval = __atomic_load_n(&hpet_cache.lockval, __ATOMIC_RELAXED);
	if (!old.lock.locked) {
		unsigned long flags;
		local_irq_save(flags);
		if (raw_spin_trylock(&hpet_cache.lock)) {
			u32 value = hpet_readl(HPET_COUNTER);
			__atomic_store_n(&hpet_cache.value, value, __ATOMIC_RELAXED);
			raw_spin_unlock(&hpet_cache.lock);
			local_irq_restore(flags);
			return value;
		}
		local_irq_restore(flags);
	}
	do {
		cpu_relax();
		cur.lockval = __atomic_load_n(&hpet_cache.lockval, __ATOMIC_ACQUIRE);
	} while (cur.value == old.value && cur.lock.locked);
	return cur.value;
}

void hpet_resume_counter(struct clocksource *) { hpet_restart_counter(); }

constinit struct clocksource clocksource_hpet = {
	.read = read_hpet,
	.mask = CLOCKSOURCE_MASK(32),
	.name = "hpet",
	.rating = 250,
	.flags = CS_FLAG_CONTINUOUS,
	.resume = hpet_resume_counter,
};

bool ref_hpet_enabled(void) { return hpet_virt_address && hpet_clocksource_registered; }
u64 ref_hpet_read(void) { return hpet_readl(HPET_COUNTER); }
u32 ref_hpet_period(void) { return hpet_period; }

const struct tsc_ref_ops hpet_refs = {
	.hpet_enabled = ref_hpet_enabled,
	.hpet_read = ref_hpet_read,
	.hpet_period_fs = ref_hpet_period,
	.pmtmr_read = acpi_pm_ref_read,
};

struct hpet_channel *clockevent_to_channel(struct clock_event_device *evt)
{
	return container_of(evt, struct hpet_channel, evt);
}

void hpet_print_config(void)
{
	u32 l = hpet_readl(HPET_ID), h = hpet_readl(HPET_PERIOD);
	pr_info("ID: 0x%x, PERIOD: 0x%x\n", l, h);
	l = hpet_readl(HPET_CFG);
	h = hpet_readl(HPET_STATUS);
	pr_info("CFG: 0x%x, STATUS: 0x%x\n", l, h);
	l = hpet_readl(HPET_COUNTER);
	h = hpet_readl(HPET_COUNTER + 4);
	pr_info("COUNTER_l: 0x%x, COUNTER_h: 0x%x\n", l, h);
	for (unsigned int i = 0; i < hpet_base.nr_channels; i++) {
		l = hpet_readl(HPET_Tn_CFG(i));
		h = hpet_readl(HPET_Tn_CFG(i) + 4);
		pr_info("T%u: CFG_l: 0x%x, CFG_h: 0x%x\n", i, l, h);
		l = hpet_readl(HPET_Tn_CMP(i));
		h = hpet_readl(HPET_Tn_CMP(i) + 4);
		pr_info("T%u: CMP_l: 0x%x, CMP_h: 0x%x\n", i, l, h);
		l = hpet_readl(HPET_Tn_ROUTE(i));
		h = hpet_readl(HPET_Tn_ROUTE(i) + 4);
		pr_info("T%u ROUTE_l: 0x%x, ROUTE_h: 0x%x\n", i, l, h);
	}
}

void hpet_enable_legacy_int(void)
{
	hpet_writel(hpet_readl(HPET_CFG) | HPET_CFG_LEGACY, HPET_CFG);
	hpet_legacy_int_enabled = true;
}

int hpet_clkevt_legacy_resume(struct clock_event_device *)
{
	hpet_enable_legacy_int();
	if (hpet_verbose)
		hpet_print_config();
	return 0;
}

void hpet_init_clockevent(struct hpet_channel *hc, int rating)
{
	struct clock_event_device *evt = &hc->evt;

	evt->rating = rating;
	evt->irq = (int)hc->irq;
	evt->name = hc->name;
	evt->cpumask = cpumask_of(hc->cpu);
	evt->set_state_oneshot = hpet_clkevt_set_state_oneshot;
	evt->set_next_event = hpet_clkevt_set_next_event;
	evt->set_state_shutdown = hpet_clkevt_set_state_shutdown;
	evt->features = CE_FEAT_ONESHOT;
	if (hc->boot_cfg & HPET_TN_PERIODIC) {
		evt->features |= CE_FEAT_PERIODIC;
		evt->set_state_periodic = hpet_clkevt_set_state_periodic;
	}
}

void hpet_legacy_clockevent_register(struct hpet_channel *hc)
{
	hc->cpu = smp_processor_id();
	strscpy(hc->name, "hpet", sizeof(hc->name));
	hpet_init_clockevent(hc, 50);
	hc->evt.tick_resume = hpet_clkevt_legacy_resume;
	// Channel 0 in legacy replacement mode can always run periodically.
	hc->evt.features |= CE_FEAT_PERIODIC;
	hc->evt.set_state_periodic = hpet_clkevt_set_state_periodic;

	hpet_enable_legacy_int();
	clockevents_config_and_register(&hc->evt, (u32)hpet_freq, 192, 0x7FFFFFFF);
	global_clock_event = &hc->evt;
	pr_debug("Clockevent registered\n");
}

void hpet_fail(void)
{
	kfree(hpet_base.channels);
	hpet_base.channels = nullptr;
	hpet_base.nr_channels = 0;
	if (hpet_virt_address)
		iounmap(hpet_virt_address);
	hpet_virt_address = nullptr;
	hpet_address = 0;
}

// On Intel processors whose package can reach the PC10 idle state the HPET stops counting
// there: it is given up unless forced.
bool hpet_is_pc10_damaged(void)
{
	if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL || !boot_cpu_has(X86_FEATURE_MONITOR) ||
	    boot_cpu_data.cpuid_level < 5)
		return false;
	u32 eax, ebx, ecx, edx;
	cpuid(5, &eax, &ebx, &ecx, &edx);
	// The MWAIT extensions, and sub-states for C7 and deeper.
	if ((ecx & 3) != 3 || edx <= 0x0fffffff)
		return false;
	u64 pcfg;
	if (rdmsrq_safe(MSR_PKG_CST_CONFIG_CONTROL, &pcfg) || !(pcfg & 0x8))
		return false;
	if (hpet_force_user) {
		pr_warn("HPET force enabled via command line, but dysfunctional in PC10.\n");
		return false;
	}
	pr_info("HPET dysfunctional in PC10. Force disabled.\n");
	boot_hpet_disable = true;
	return true;
}

int nohpet_setup(char *)
{
	boot_hpet_disable = true;
	return 1;
}
__setup("nohpet", nohpet_setup);
__setup("hpet=", hpet_setup);

// The emulated CMOS clock interrupt's state, shared by the RTC driver's calls and the
// interrupt handler: every update happens under hpet_rtc_lock with interrupts off, so a
// concurrent call can neither program a stale comparator nor lose a count.
DEFINE_RAW_SPINLOCK(hpet_rtc_lock);
unsigned long hpet_rtc_flags;
int hpet_prev_update_sec;
struct rtc_time hpet_alarm_time;
unsigned long hpet_pie_count;
u32 hpet_t1_cmp;
u32 hpet_default_delta;
u32 hpet_pie_delta;
unsigned long hpet_pie_limit;
rtc_irq_handler irq_handler;

u32 hpet_cnt_ahead(u32 c1, u32 c2) { return (s32)(c2 - c1) < 0; }

// The next emulated interrupt's distance: the periodic rate's own step when it is above
// 64 Hz, else the 64 Hz step.
u32 hpet_rtc_delta(void)
{
	if ((hpet_rtc_flags & RTC_PIE) && !hpet_pie_limit)
		return hpet_pie_delta;
	return hpet_default_delta;
}

void hpet_rtc_timer_start_locked(void)
{
	if (!hpet_default_delta) {
		struct clock_event_device *evt = &hpet_base.channels[0].evt;
		u64 clc = (u64)evt->mult * NSEC_PER_SEC;
		clc >>= evt->shift + DEFAULT_RTC_SHIFT;
		hpet_default_delta = (u32)clc;
	}
	u32 delta = hpet_rtc_delta();
	u32 cnt = delta + hpet_readl(HPET_COUNTER);
	hpet_writel(cnt, HPET_Tn_CMP(1));
	hpet_t1_cmp = cnt;
	u32 cfg = hpet_readl(HPET_Tn_CFG(1));
	cfg &= ~HPET_TN_PERIODIC;
	cfg |= HPET_TN_ENABLE | HPET_TN_32BIT;
	hpet_writel(cfg, HPET_Tn_CFG(1));
}

void hpet_disable_rtc_channel(void)
{
	hpet_writel(hpet_readl(HPET_Tn_CFG(1)) & ~HPET_TN_ENABLE, HPET_Tn_CFG(1));
}

// Moves channel 1's comparator past the counter; the count of steps beyond the first is
// the number of lost interrupts.
int hpet_rtc_rearm_locked(void)
{
	if (!hpet_rtc_flags)
		hpet_disable_rtc_channel();
	u32 delta = hpet_rtc_delta();
	int lost_ints = -1;
	do {
		hpet_t1_cmp += delta;
		hpet_writel(hpet_t1_cmp, HPET_Tn_CMP(1));
		lost_ints++;
	} while (!hpet_cnt_ahead(hpet_t1_cmp, hpet_readl(HPET_COUNTER)));
	if (lost_ints && (hpet_rtc_flags & RTC_PIE))
		hpet_pie_count += (unsigned long)lost_ints;
	return lost_ints;
}

// MSI channels. The channel of an interrupt is its handler data.
struct hpet_channel *hpet_msi_channel(struct irq_data *data)
{
	return static_cast<struct hpet_channel *>(data->common->handler_data);
}

void hpet_msi_unmask(struct irq_data *data)
{
	struct hpet_channel *hc = hpet_msi_channel(data);
	u32 cfg = hpet_readl(HPET_Tn_CFG(hc->num));
	hpet_writel(cfg | HPET_TN_ENABLE | HPET_TN_FSB, HPET_Tn_CFG(hc->num));
}

void hpet_msi_mask(struct irq_data *data)
{
	struct hpet_channel *hc = hpet_msi_channel(data);
	u32 cfg = hpet_readl(HPET_Tn_CFG(hc->num));
	hpet_writel(cfg & ~(HPET_TN_ENABLE | HPET_TN_FSB), HPET_Tn_CFG(hc->num));
}

void hpet_msi_write(struct hpet_channel *hc, struct msi_msg *msg)
{
	hpet_writel(msg->data, HPET_Tn_ROUTE(hc->num));
	hpet_writel(msg->address_lo, HPET_Tn_ROUTE(hc->num) + 4);
}

void hpet_msi_write_msg(struct irq_data *data, struct msi_msg *msg)
{
	hpet_msi_write(hpet_msi_channel(data), msg);
}

int hpet_msi_init(struct irq_domain *domain, struct msi_domain_info *info, unsigned int virq,
		  unsigned long hwirq, msi_alloc_info_t *arg)
{
	irq_set_status_flags(virq, IRQ_MOVE_PCNTXT);
	irq_domain_set_info(domain, virq, hwirq, info->chip, nullptr, handle_edge_irq, arg->data,
			    "edge");
	return 0;
}

void hpet_msi_free(struct irq_domain *, struct msi_domain_info *, unsigned int virq)
{
	irq_clear_status_flags(virq, IRQ_MOVE_PCNTXT);
}

struct irq_chip hpet_msi_controller = {
	.name = "HPET-MSI",
	.irq_ack = irq_chip_ack_parent,
	.irq_mask = hpet_msi_mask,
	.irq_unmask = hpet_msi_unmask,
	.irq_set_affinity = msi_domain_set_affinity,
	.irq_retrigger = irq_chip_retrigger_hierarchy,
	.irq_write_msi_msg = hpet_msi_write_msg,
	.flags = IRQCHIP_SKIP_SET_WAKE | IRQCHIP_AFFINITY_PRE_STARTUP,
};

struct msi_domain_ops hpet_msi_domain_ops = {
	.msi_init = hpet_msi_init,
	.msi_free = hpet_msi_free,
};

const struct msi_domain_info hpet_msi_domain_info = {
	.flags = MSI_FLAG_USE_DEF_DOM_OPS,
	.ops = &hpet_msi_domain_ops,
	.chip = &hpet_msi_controller,
};

DEFINE_PER_CPU(struct hpet_channel *, cpu_hpet_channel);

irqreturn_t hpet_msi_interrupt_handler(int, void *data)
{
	auto *hc = static_cast<struct hpet_channel *>(data);
	struct clock_event_device *evt = &hc->evt;

	if (!evt->event_handler) {
		pr_info("Spurious interrupt HPET channel %d\n", hc->num);
		return IRQ_HANDLED;
	}
	evt->event_handler(evt);
	return IRQ_HANDLED;
}

int hpet_clkevt_msi_resume(struct clock_event_device *evt)
{
	struct hpet_channel *hc = clockevent_to_channel(evt);
	struct irq_data *data = irq_get_irq_data(hc->irq);
	struct msi_msg msg[2] = {};

	// Firmware may have reprogrammed the channel while the machine slept.
	irq_chip_compose_msi_msg(data, msg);
	hpet_msi_write(hc, msg);
	hpet_msi_unmask(data);
	return 0;
}

int hpet_setup_msi_irq(struct hpet_channel *hc)
{
	if (request_irq(hc->irq, hpet_msi_interrupt_handler,
			IRQ_REQ_TIMER | IRQ_REQ_NOBALANCING | IRQ_REQ_COND_ONESHOT, hc->name, hc))
		return -1;
	disable_irq(hc->irq);
	irq_set_affinity(hc->irq, cpumask_of(hc->cpu));
	enable_irq(hc->irq);
	pr_debug("%s irq %u for MSI\n", hc->name, hc->irq);
	return 0;
}

void init_one_hpet_msi_clockevent(struct hpet_channel *hc, unsigned int cpu)
{
	hc->cpu = cpu;
	per_cpu(cpu_hpet_channel, cpu) = hc;
	hpet_setup_msi_irq(hc);
	hpet_init_clockevent(hc, 110);
	hc->evt.tick_resume = hpet_clkevt_msi_resume;
	clockevents_config_and_register(&hc->evt, (u32)hpet_freq, 192, 0x7FFFFFFF);
}

// Hot-plug states of the per-CPU channels, allocated from the dynamic ranges.
int hpet_online_state, hpet_dead_state;

} // namespace

extern "C" {

// Named by the firmware's HPET table; 0 until then.
unsigned long hpet_address;
// An HPET a chipset fixup found or enabled where the firmware reported none; 0 when none.
unsigned long force_hpet_address;
u8 hpet_blockid;
void __iomem *hpet_virt_address;
struct hpet_base hpet_base;
bool boot_hpet_disable;
bool hpet_force_user;
bool hpet_verbose;
bool hpet_legacy_int_enabled;
bool hpet_msi_disable;
u64 hpet_freq;
struct irq_domain *hpet_domain;

struct irq_domain *hpet_create_irq_domain(int hpet_id)
{
	struct fwnode_handle *fn;
	struct irq_fwspec fwspec;
	struct irq_domain *d = nullptr, *parent;

	if (!x86_vector_domain)
		return nullptr;
	auto *domain_info = static_cast<struct msi_domain_info *>(
		kmemdup(&hpet_msi_domain_info, sizeof(hpet_msi_domain_info), GFP_KERNEL));
	if (!domain_info)
		return nullptr;
	// The block number identifies the block's interrupts to the parent.
	domain_info->data = reinterpret_cast<void *>(static_cast<long>(hpet_id));

	fn = irq_domain_alloc_named_id_fwnode(hpet_msi_controller.name, hpet_id);
	if (!fn)
		goto free_info;
	fwspec = {};
	fwspec.fwnode = fn;
	fwspec.param_count = 1;
	fwspec.param[0] = (u32)hpet_id;
	parent = irq_find_matching_fwspec(&fwspec, DOMAIN_BUS_GENERIC_MSI);
	if (!parent)
		goto free_fn;
	// Behind interrupt remapping the messages are remapping entries.
	if (parent != x86_vector_domain)
		hpet_msi_controller.name = "IR-HPET-MSI";
	d = msi_create_irq_domain(fn, domain_info, parent);
	if (d)
		return d;
free_fn:
	irq_domain_free_fwnode(fn);
free_info:
	kfree(domain_info);
	return nullptr;
}

int hpet_assign_irq(struct irq_domain *domain, struct hpet_channel *hc, int dev_num)
{
	struct irq_alloc_info info;

	init_irq_alloc_info(&info, nullptr);
	info.type = X86_IRQ_ALLOC_TYPE_HPET;
	info.data = hc;
	info.devid = (u32)reinterpret_cast<long>(msi_get_domain_info(domain)->data);
	info.hwirq = (unsigned long)dev_num;
	return irq_domain_alloc_irqs(domain, 1, NUMA_NO_NODE, &info);
}

void hpet_select_clockevents(void)
{
	hpet_base.nr_clockevents = 0;
	// A local timer that keeps running in deep idle needs no stand-in.
	if (hpet_msi_disable || boot_cpu_has(X86_FEATURE_ARAT))
		return;
	if (hpet_verbose)
		hpet_print_config();
	if (!hpet_domain)
		hpet_domain = hpet_create_irq_domain(hpet_blockid);
	if (!hpet_domain)
		return;

	for (unsigned int i = 0; i < hpet_base.nr_channels; i++) {
		struct hpet_channel *hc = &hpet_base.channels[i];
		if (hc->mode != HPET_MODE_UNUSED || !(hc->boot_cfg & HPET_TN_FSB_CAP))
			continue;
		snprintf(hc->name, sizeof(hc->name), "hpet%d", i);
		int irq = hpet_assign_irq(hpet_domain, hc, hc->num);
		if (irq <= 0)
			continue;
		hc->irq = irq;
		hc->mode = HPET_MODE_CLOCKEVT;
		if (++hpet_base.nr_clockevents == num_possible_cpus())
			break;
	}
	pr_info("%d channels of %d reserved for per-cpu timers\n", hpet_base.nr_channels,
		hpet_base.nr_clockevents);
}

int hpet_cpuhp_online(unsigned int cpu)
{
	for (unsigned int i = 0; i < hpet_base.nr_channels; i++) {
		struct hpet_channel *hc = &hpet_base.channels[i];
		if (hc->mode != HPET_MODE_CLOCKEVT || hc->in_use)
			continue;
		hc->in_use = 1;
		init_one_hpet_msi_clockevent(hc, cpu);
		return 0;
	}
	// More processors than channels: the others keep their local timer.
	return 0;
}

int hpet_cpuhp_dead(unsigned int cpu)
{
	struct hpet_channel *hc = per_cpu(cpu_hpet_channel, cpu);

	if (!hc)
		return 0;
	free_irq(hc->irq, hc);
	hc->in_use = 0;
	per_cpu(cpu_hpet_channel, cpu) = nullptr;
	return 0;
}

int hpet_setup(char *str)
{
	while (str) {
		char *next = strchr(str, ',');
		if (next)
			*next++ = 0;
		if (!strncmp("disable", str, 7))
			boot_hpet_disable = true;
		if (!strncmp("force", str, 5))
			hpet_force_user = true;
		if (!strncmp("verbose", str, 7))
			hpet_verbose = true;
		str = next;
	}
	return 1;
}

u32 hpet_readl(unsigned int offset)
{
	return readl((const volatile u8 __iomem *)hpet_virt_address + offset);
}

bool hpet_period_valid(u32 period_fs)
{
	return period_fs >= HPET_MIN_PERIOD && period_fs <= HPET_MAX_PERIOD;
}

bool is_hpet_enabled(void)
{
	return !boot_hpet_disable && hpet_address && hpet_legacy_int_enabled;
}

int hpet_clkevt_set_state_periodic(struct clock_event_device *evt)
{
	unsigned int channel = clockevent_to_channel(evt)->num;

	hpet_stop_counter();
	u32 delta = (u32)((TICK_NS * evt->mult) >> evt->shift);
	u32 cfg = hpet_readl(HPET_Tn_CFG(channel));
	cfg |= HPET_TN_ENABLE | HPET_TN_PERIODIC | HPET_TN_SETVAL | HPET_TN_32BIT;
	hpet_writel(cfg, HPET_Tn_CFG(channel));
	hpet_writel(hpet_readl(HPET_COUNTER) + delta, HPET_Tn_CMP(channel));
	__udelay(1);
	// Some chipsets take the period only from a second write.
	hpet_writel(delta, HPET_Tn_CMP(channel));
	hpet_start_counter();
	if (hpet_verbose)
		hpet_print_config();
	return 0;
}

int hpet_clkevt_set_state_oneshot(struct clock_event_device *evt)
{
	unsigned int channel = clockevent_to_channel(evt)->num;
	u32 cfg = hpet_readl(HPET_Tn_CFG(channel));

	cfg &= ~HPET_TN_PERIODIC;
	cfg |= HPET_TN_ENABLE | HPET_TN_32BIT;
	hpet_writel(cfg, HPET_Tn_CFG(channel));
	return 0;
}

int hpet_clkevt_set_state_shutdown(struct clock_event_device *evt)
{
	unsigned int channel = clockevent_to_channel(evt)->num;

	hpet_writel(hpet_readl(HPET_Tn_CFG(channel)) & ~HPET_TN_ENABLE, HPET_Tn_CFG(channel));
	return 0;
}

int hpet_clkevt_set_next_event(unsigned long delta, struct clock_event_device *evt)
{
	unsigned int channel = clockevent_to_channel(evt)->num;
	u32 cnt = hpet_readl(HPET_COUNTER) + (u32)delta;

	hpet_writel(cnt, HPET_Tn_CMP(channel));
	// An event too close to now may already have passed before the comparator took it:
	// the caller retries with a larger delta.
	s32 res = (s32)(cnt - hpet_readl(HPET_COUNTER));
	return res < 128 ? -ETIME : 0;
}

int hpet_enable(void)
{
	u32 cfg, id;
	unsigned int nr;

	if (boot_hpet_disable || !hpet_address || hpet_is_pc10_damaged())
		return 0;
	hpet_virt_address = ioremap(hpet_address, HPET_MMAP_SIZE);
	if (!hpet_virt_address)
		return 0;

	int i;
	for (i = 0; i < 1000 && hpet_readl(HPET_CFG) == 0xFFFFFFFF; i++)
		;
	if (i == 1000) {
		pr_warn("Config register invalid. Disabling HPET\n");
		goto out_nohpet;
	}

	hpet_period = hpet_readl(HPET_PERIOD);
	if (!hpet_period_valid(hpet_period))
		goto out_nohpet;
	hpet_freq = 1000000000000000ULL / hpet_period;

	id = hpet_readl(HPET_ID);
	if (hpet_verbose)
		hpet_print_config();
	nr = ((id & HPET_ID_NUMBER) >> HPET_ID_NUMBER_SHIFT) + 1;
	// Channel 0 ticks, channel 1 emulates the CMOS clock interrupt.
	if (nr < 2)
		goto out_nohpet;
	hpet_base.channels =
		static_cast<struct hpet_channel *>(kcalloc(nr, sizeof(struct hpet_channel), GFP_KERNEL));
	if (!hpet_base.channels) {
		pr_warn("Disabling HPET.\n");
		goto out_nohpet;
	}
	hpet_base.nr_channels = nr;

	cfg = hpet_readl(HPET_CFG);
	hpet_base.boot_cfg = cfg;
	cfg &= ~(HPET_CFG_ENABLE | HPET_CFG_LEGACY);
	hpet_writel(cfg, HPET_CFG);
	if (cfg)
		pr_warn("Global config: Unknown bits %#x\n", cfg);

	for (unsigned int n = 0; n < nr; n++) {
		struct hpet_channel *hc = &hpet_base.channels[n];
		u32 c = hpet_readl(HPET_Tn_CFG(n));

		hc->num = n;
		hc->boot_cfg = c;
		hc->irq = (c & HPET_TN_ROUTE) >> HPET_TN_ROUTE_SHIFT;
		c &= ~(HPET_TN_ENABLE | HPET_TN_LEVEL | HPET_TN_FSB);
		hpet_writel(c, HPET_Tn_CFG(n));
		c &= ~(HPET_TN_PERIODIC | HPET_TN_PERIODIC_CAP | HPET_TN_64BIT_CAP | HPET_TN_32BIT |
		       HPET_TN_ROUTE | HPET_TN_FSB_CAP);
		if (c)
			pr_warn("Channel #%u config: Unknown bits %#x\n", n, c);
	}
	if (hpet_verbose)
		hpet_print_config();

	// The counter must count before anything relies on it.
	{
		hpet_restart_counter();
		u32 start = hpet_readl(HPET_COUNTER);
		u64 t0 = rdtsc();
		bool moved = false;
		while (rdtsc() - t0 < 200000) {
			if (hpet_readl(HPET_COUNTER) != start) {
				moved = true;
				break;
			}
		}
		if (!moved) {
			pr_warn("Counter not counting. HPET disabled\n");
			goto out_nohpet;
		}
	}

	if (tsc_clocksource_watchdog_disabled())
		clocksource_hpet.flags |= CS_FLAG_MUST_VERIFY;
	clocksource_register_hz(&clocksource_hpet, (u32)hpet_freq);
	hpet_clocksource_registered = true;
	tsc_ref = &hpet_refs;

	if (!(id & HPET_ID_LEGSUP))
		return 0;
	hpet_legacy_clockevent_register(&hpet_base.channels[0]);
	hpet_base.channels[0].mode = HPET_MODE_LEGACY;
	hpet_base.channels[1].mode = HPET_MODE_LEGACY;
	return 1;

out_nohpet:
	hpet_fail();
	return 0;
}

int hpet_late_init(void)
{
	if (!hpet_address) {
		if (!force_hpet_address)
			return -ENODEV;
		hpet_address = force_hpet_address;
		hpet_enable();
	}
	if (!hpet_virt_address)
		return -ENODEV;
	hpet_select_clockevents();
	if (hpet_verbose)
		hpet_print_config();
	if (!hpet_base.nr_clockevents)
		return 0;

	int ret = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "x86/hpet:online", hpet_cpuhp_online, nullptr);
	if (ret < 0)
		return ret;
	hpet_online_state = ret;
	ret = cpuhp_setup_state(CPUHP_BP_PREPARE_DYN, "x86/hpet:dead", nullptr, hpet_cpuhp_dead);
	if (ret < 0) {
		cpuhp_remove_state((enum cpuhp_state)hpet_online_state);
		return ret;
	}
	hpet_dead_state = ret;
	return 0;
}
fs_initcall(hpet_late_init);

void hpet_disable(void)
{
	if (!hpet_virt_address)
		return;
	hpet_writel(hpet_base.boot_cfg & ~HPET_CFG_ENABLE, HPET_CFG);
	for (unsigned int n = 0; n < hpet_base.nr_channels; n++)
		hpet_writel(hpet_base.channels[n].boot_cfg, HPET_Tn_CFG(n));
	if (hpet_base.boot_cfg & HPET_CFG_ENABLE)
		hpet_writel(hpet_base.boot_cfg, HPET_CFG);
}

int hpet_register_irq_handler(rtc_irq_handler handler)
{
	if (!is_hpet_enabled())
		return -ENODEV;
	raw_spin_irqsave_guard guard(&hpet_rtc_lock);
	if (irq_handler)
		return -EBUSY;
	irq_handler = handler;
	return 0;
}

void hpet_unregister_irq_handler(rtc_irq_handler)
{
	if (!is_hpet_enabled())
		return;
	raw_spin_irqsave_guard guard(&hpet_rtc_lock);
	irq_handler = nullptr;
	hpet_rtc_flags = 0;
}

int hpet_rtc_timer_init(void)
{
	if (!is_hpet_enabled())
		return 0;
	raw_spin_irqsave_guard guard(&hpet_rtc_lock);
	hpet_rtc_timer_start_locked();
	return 1;
}

int hpet_mask_rtc_irq_bit(unsigned long bit_mask)
{
	if (!is_hpet_enabled())
		return 0;
	raw_spin_irqsave_guard guard(&hpet_rtc_lock);
	hpet_rtc_flags &= ~bit_mask;
	if (!hpet_rtc_flags)
		hpet_disable_rtc_channel();
	return 1;
}

int hpet_set_rtc_irq_bit(unsigned long bit_mask)
{
	if (!is_hpet_enabled())
		return 0;
	raw_spin_irqsave_guard guard(&hpet_rtc_lock);
	unsigned long oldbits = hpet_rtc_flags;
	hpet_rtc_flags |= bit_mask;
	if ((bit_mask & RTC_UIE) && !(oldbits & RTC_UIE))
		hpet_prev_update_sec = -1;
	if (!oldbits)
		hpet_rtc_timer_start_locked();
	return 1;
}

int hpet_set_alarm_time(unsigned char hrs, unsigned char min, unsigned char sec)
{
	if (!is_hpet_enabled())
		return 0;
	raw_spin_irqsave_guard guard(&hpet_rtc_lock);
	hpet_alarm_time.tm_hour = hrs;
	hpet_alarm_time.tm_min = min;
	hpet_alarm_time.tm_sec = sec;
	return 1;
}

int hpet_set_periodic_freq(unsigned long freq)
{
	if (!is_hpet_enabled() || !freq)
		return 0;
	raw_spin_irqsave_guard guard(&hpet_rtc_lock);
	if (freq <= DEFAULT_RTC_INT_FREQ) {
		hpet_pie_limit = DEFAULT_RTC_INT_FREQ / freq;
	} else {
		struct clock_event_device *evt = &hpet_base.channels[0].evt;
		u64 clc = (u64)evt->mult * NSEC_PER_SEC;
		clc /= freq;
		clc >>= evt->shift;
		hpet_pie_delta = (u32)clc;
		hpet_pie_limit = 0;
	}
	return 1;
}

int hpet_rtc_dropped_irq(void) { return is_hpet_enabled(); }

irqreturn_t hpet_rtc_interrupt(int, void *dev_id)
{
	static DEFINE_RATELIMIT_STATE(lost_rs, 5 * 250, 10);
	static DEFINE_RATELIMIT_STATE(read_rs, 5 * 250, 10);
	struct rtc_time curr_time = {};
	unsigned long rtc_int_flag = 0, flags;
	rtc_irq_handler handler;
	int lost_ints;

	raw_spin_lock_irqsave(&hpet_rtc_lock, flags);
	lost_ints = hpet_rtc_rearm_locked();
	unsigned long want = hpet_rtc_flags;
	raw_spin_unlock_irqrestore(&hpet_rtc_lock, flags);
	if (lost_ints > 0 && (want & RTC_PIE) && ___ratelimit(&lost_rs, "hpet_rtc_interrupt"))
		pr_warn("Lost %d RTC interrupts\n", lost_ints);

	if (want & (RTC_UIE | RTC_AIE)) {
		if (mc146818_get_time(&curr_time, 10)) {
			if (___ratelimit(&read_rs, "hpet_rtc_interrupt"))
				pr_err("unable to read current time from RTC\n");
			return IRQ_HANDLED;
		}
	}

	raw_spin_lock_irqsave(&hpet_rtc_lock, flags);
	if (hpet_rtc_flags & RTC_UIE && curr_time.tm_sec != hpet_prev_update_sec) {
		if (hpet_prev_update_sec >= 0)
			rtc_int_flag = RTC_UIE;
		hpet_prev_update_sec = curr_time.tm_sec;
	}
	if (hpet_rtc_flags & RTC_PIE && ++hpet_pie_count >= hpet_pie_limit) {
		rtc_int_flag |= RTC_PIE;
		hpet_pie_count = 0;
	}
	if (hpet_rtc_flags & RTC_AIE && curr_time.tm_sec == hpet_alarm_time.tm_sec &&
	    curr_time.tm_min == hpet_alarm_time.tm_min &&
	    curr_time.tm_hour == hpet_alarm_time.tm_hour)
		rtc_int_flag |= RTC_AIE;
	handler = irq_handler;
	raw_spin_unlock_irqrestore(&hpet_rtc_lock, flags);

	if (rtc_int_flag) {
		// One interrupt, counted in the bits from 8 up.
		rtc_int_flag |= RTC_IRQF | (1UL << 8);
		if (handler)
			handler((int)rtc_int_flag, dev_id);
	}
	return IRQ_HANDLED;
}

} // extern "C"
