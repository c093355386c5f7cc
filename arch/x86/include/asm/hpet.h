// The HPET: its registers, the boot-time probe, its clock source, the legacy tick channel
// and the emulation of the CMOS clock's interrupts.
#pragma once
#include <orvex/types.h>
#include <orvex/clockchips.h>
#include <orvex/irq.h>
#include <asm/io.h>

#define HPET_ID 0x000
#define HPET_PERIOD 0x004
#define HPET_CFG 0x010
#define HPET_STATUS 0x020
#define HPET_COUNTER 0x0f0
#define HPET_Tn_CFG(n) (0x100 + 0x20 * (n))
#define HPET_Tn_CMP(n) (0x108 + 0x20 * (n))
#define HPET_Tn_ROUTE(n) (0x110 + 0x20 * (n))
#define HPET_ID_NUMBER 0x00001f00
#define HPET_ID_NUMBER_SHIFT 8
#define HPET_ID_LEGSUP 0x00008000
#define HPET_CFG_ENABLE 0x001
#define HPET_CFG_LEGACY 0x002
#define HPET_TN_LEVEL 0x0002
#define HPET_TN_ENABLE 0x0004
#define HPET_TN_PERIODIC 0x0008
#define HPET_TN_PERIODIC_CAP 0x0010
#define HPET_TN_64BIT_CAP 0x0020
#define HPET_TN_SETVAL 0x0040
#define HPET_TN_32BIT 0x0100
#define HPET_TN_ROUTE 0x3e00
#define HPET_TN_FSB 0x4000
#define HPET_TN_FSB_CAP 0x8000
#define HPET_TN_ROUTE_SHIFT 9

#define HPET_MIN_PERIOD 100000UL     // femtoseconds: 10 GHz
#define HPET_MAX_PERIOD 100000000UL  // femtoseconds: 10 MHz

// The CMOS clock's interrupt enables, as its control register has them.
#define RTC_UIE 0x10
#define RTC_AIE 0x20
#define RTC_PIE 0x40
#define RTC_IRQF 0x80

enum hpet_mode {
	HPET_MODE_UNUSED = 0,
	HPET_MODE_LEGACY = 1,
	HPET_MODE_CLOCKEVT = 2,
	HPET_MODE_DEVICE = 3,
};

struct hpet_channel {
	struct clock_event_device evt;
	unsigned int num;
	unsigned int cpu;
	unsigned int irq;
	unsigned int in_use;
	enum hpet_mode mode;
	unsigned int boot_cfg;
	char name[10];
};

struct hpet_base {
	unsigned int nr_channels;
	unsigned int nr_clockevents;
	unsigned int boot_cfg;
	struct hpet_channel *channels;
};

typedef void (*rtc_irq_handler)(int interrupt, void *cookie);

__BEGIN_DECLS
extern struct hpet_base hpet_base;
extern void __iomem *hpet_virt_address;
extern bool hpet_legacy_int_enabled;
extern unsigned long hpet_address;
extern unsigned long force_hpet_address;
extern u8 hpet_blockid;
extern bool boot_hpet_disable;
extern bool hpet_force_user;
extern bool hpet_verbose;
extern u64 hpet_freq;
extern bool hpet_msi_disable;
extern struct irq_domain *hpet_domain;
int hpet_enable(void);
void hpet_disable(void);
bool is_hpet_enabled(void);
u32 hpet_readl(unsigned int offset);
void hpet_writel(u32 v, unsigned int offset);
bool hpet_period_valid(u32 period_fs);
int hpet_setup(char *str);
int hpet_late_init(void);
// Channels that deliver MSI, reserved as per-CPU clock-event devices.
struct irq_domain *hpet_create_irq_domain(int hpet_id);
int hpet_assign_irq(struct irq_domain *domain, struct hpet_channel *hc, int dev_num);
void hpet_select_clockevents(void);
int hpet_cpuhp_online(unsigned int cpu);
int hpet_cpuhp_dead(unsigned int cpu);
int hpet_clkevt_set_next_event(unsigned long delta, struct clock_event_device *evt);
int hpet_clkevt_set_state_periodic(struct clock_event_device *evt);
int hpet_clkevt_set_state_oneshot(struct clock_event_device *evt);
int hpet_clkevt_set_state_shutdown(struct clock_event_device *evt);

// The CMOS clock's update, alarm and periodic interrupts emulated on channel 1.
int hpet_register_irq_handler(rtc_irq_handler handler);
void hpet_unregister_irq_handler(rtc_irq_handler handler);
int hpet_rtc_timer_init(void);
int hpet_mask_rtc_irq_bit(unsigned long bit_mask);
int hpet_set_rtc_irq_bit(unsigned long bit_mask);
int hpet_set_alarm_time(unsigned char hrs, unsigned char min, unsigned char sec);
int hpet_set_periodic_freq(unsigned long freq);
int hpet_rtc_dropped_irq(void);
irqreturn_t hpet_rtc_interrupt(int irq, void *dev_id);
__END_DECLS
