// The HPET as clock source and as the calibration reference of the TSC. The block is
// probed at its conventional address; its period, configuration and counter are checked
// before anything uses it.
#define pr_fmt(fmt) "hpet: " fmt
#include <orvex/types.h>
#include <orvex/clocksource.h>
#include <orvex/init.h>
#include <orvex/printk.h>
#include <orvex/string.h>
#include <asm/hpet.h>
#include <asm/io.h>
#include <asm/tsc.h>

namespace {

constexpr unsigned long HPET_MMAP_SIZE = 1024;

void __iomem *hpet_virt_address;
u32 hpet_period;
u32 hpet_boot_cfg;
unsigned int hpet_nr_channels;
u32 hpet_channel_boot_cfg[32];
bool hpet_clocksource_registered;

void hpet_writel(u32 v, unsigned int offset)
{
	writel(v, (volatile u8 __iomem *)hpet_virt_address + offset);
}

void hpet_restart_counter(void)
{
	u32 cfg = hpet_readl(HPET_CFG);
	hpet_writel(cfg & ~HPET_CFG_ENABLE, HPET_CFG);
	hpet_writel(0, HPET_COUNTER);
	hpet_writel(0, HPET_COUNTER + 4);
	hpet_writel(cfg | HPET_CFG_ENABLE, HPET_CFG);
}

u64 read_hpet(struct clocksource *) { return hpet_readl(HPET_COUNTER); }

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
u32 ref_no_pmtmr(void) { return 0; }

const struct tsc_ref_ops hpet_refs = {
	.hpet_enabled = ref_hpet_enabled,
	.hpet_read = ref_hpet_read,
	.hpet_period_fs = ref_hpet_period,
	.pmtmr_read = ref_no_pmtmr,
};

void hpet_fail(void)
{
	hpet_nr_channels = 0;
	if (hpet_virt_address)
		iounmap(hpet_virt_address);
	hpet_virt_address = nullptr;
	hpet_address = 0;
}

int nohpet_setup(char *)
{
	boot_hpet_disable = true;
	return 1;
}
__setup("nohpet", nohpet_setup);
__setup("hpet=", hpet_setup);

} // namespace

extern "C" {

// Named by the firmware's HPET table; 0 until then.
unsigned long hpet_address;
u8 hpet_blockid;
bool boot_hpet_disable;
bool hpet_force_user;
bool hpet_verbose;
u64 hpet_freq;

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
	return !boot_hpet_disable && hpet_address && hpet_virt_address;
}

int hpet_enable(void)
{
	u32 cfg, id;

	if (boot_hpet_disable || !hpet_address)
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
	hpet_nr_channels = ((id & HPET_ID_NUMBER) >> HPET_ID_NUMBER_SHIFT) + 1;
	if (hpet_verbose)
		pr_info("ID: 0x%x, PERIOD: 0x%x, CFG: 0x%x, channels: %u\n", id, hpet_period,
			hpet_readl(HPET_CFG), hpet_nr_channels);
	if (hpet_nr_channels < 2)
		goto out_nohpet;

	cfg = hpet_readl(HPET_CFG);
	hpet_boot_cfg = cfg;
	cfg &= ~(HPET_CFG_ENABLE | HPET_CFG_LEGACY);
	hpet_writel(cfg, HPET_CFG);
	if (cfg)
		pr_warn("Global config: Unknown bits %#x\n", cfg);

	for (unsigned int n = 0; n < hpet_nr_channels; n++) {
		u32 c = hpet_readl(HPET_Tn_CFG(n));
		if (n < 32)
			hpet_channel_boot_cfg[n] = c;
		c &= ~(HPET_TN_ENABLE | HPET_TN_LEVEL | HPET_TN_FSB);
		hpet_writel(c, HPET_Tn_CFG(n));
		c &= ~(HPET_TN_PERIODIC | HPET_TN_PERIODIC_CAP | HPET_TN_64BIT_CAP | HPET_TN_32BIT |
		       HPET_TN_ROUTE | HPET_TN_FSB_CAP);
		if (c)
			pr_warn("Channel #%u config: Unknown bits %#x\n", n, c);
	}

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
	// The legacy-replacement tick device waits for interrupt delivery from the
	// interrupt controllers: the HPET is not the global clock-event device yet.
	return 0;

out_nohpet:
	hpet_fail();
	return 0;
}

void hpet_disable(void)
{
	if (!hpet_virt_address)
		return;
	hpet_writel(hpet_boot_cfg & ~HPET_CFG_ENABLE, HPET_CFG);
	for (unsigned int n = 0; n < hpet_nr_channels && n < 32; n++)
		hpet_writel(hpet_channel_boot_cfg[n], HPET_Tn_CFG(n));
	if (hpet_boot_cfg & HPET_CFG_ENABLE)
		hpet_writel(hpet_boot_cfg, HPET_CFG);
}

} // extern "C"
