// Secondary-processor start-up, the boot processor's side: the preparation before the first
// secondary starts (the boot processor's timer and description, the INIT delay the
// processors need), the INIT/STARTUP sequence that sends a processor into the real-mode
// trampoline, and the summary once the processors are up.
#define pr_fmt(fmt) "smpboot: " fmt
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/config.h>
#include <orvex/cpumask.h>
#include <orvex/kstrtox.h>
#include <orvex/printk.h>
#include <asm/apic.h>
#include <asm/cacheinfo.h>
#include <asm/delay.h>
#include <asm/processor.h>
#include <asm/smp.h>
#include <asm/x86_init.h>

namespace {

constexpr u32 INIT_UDELAY_UNSET = 0xffffffff;
constexpr u32 APIC_DM_STARTUP = 0x600;
constexpr unsigned int NUM_STARTUPS = 2;

// The INIT assert is held this long on processors that need it.
constexpr u32 INIT_UDELAY_DEFAULT = 10000;

int __init cpu_init_udelay(char *str)
{
	unsigned int v;
	if (!str || kstrtouint(str, 0, &v))
		return -EINVAL;
	init_udelay = v;
	return 0;
}
early_param("cpu_init_udelay", cpu_init_udelay);

// Processors that leave INIT at once need no delay after it: Intel from family 6 model 1,
// AMD from family 0xF, Hygon from family 0x18.
void __init smp_quirk_init_udelay(void)
{
	if (init_udelay != INIT_UDELAY_UNSET)
		return;
	const struct cpuinfo_x86 *c = &boot_cpu_data;
	if ((c->x86_vendor == X86_VENDOR_INTEL && c->x86 == 6 && c->x86_model >= 1) ||
	    (c->x86_vendor == X86_VENDOR_INTEL && c->x86 > 6) ||
	    (c->x86_vendor == X86_VENDOR_AMD && c->x86 >= 0xf) ||
	    (c->x86_vendor == X86_VENDOR_HYGON && c->x86 >= 0x18)) {
		init_udelay = 0;
		return;
	}
	init_udelay = INIT_UDELAY_DEFAULT;
}

} // namespace

extern "C" {

u32 init_udelay = INIT_UDELAY_UNSET;

// The boot processor's timer and description, as the preparation step sets them up on a
// machine with local APICs, and the INIT delay; the topology masks and the interrupt-mode
// checks come with the bring-up of the secondaries.
void __init native_smp_prepare_cpus(unsigned int)
{
	x86_init.timers.setup_percpu_clockev();
	pr_info("CPU0: ");
	print_cpu_info(&cpu_data(0));
	smp_quirk_init_udelay();
}

// After the secondaries are up: the processors' delay-loop speeds summed up, and the cache
// set-up they deferred.
void __init native_smp_cpus_done(unsigned int)
{
	pr_debug("Boot done\n");
	pr_debug("Before bogomips\n");
	unsigned long bogosum = 0;
	unsigned int cpu;
	for_each_online_cpu(cpu)
		bogosum += cpu_data(cpu).loops_per_jiffy;
	pr_info("Total of %d processors activated (%lu.%02lu BogoMIPS)\n", num_online_cpus(),
		bogosum / (500000 / HZ), (bogosum / (5000 / HZ)) % 100);
	pr_debug("Before bogocount - setting activated=1\n");
	cache_aps_init();
}

void __init smp_prepare_cpus(unsigned int max_cpus) { smp_ops.smp_prepare_cpus(max_cpus); }
void __init smp_cpus_done(unsigned int max_cpus) { smp_ops.smp_cpus_done(max_cpus); }

int wakeup_secondary_cpu_via_init(u32 phys_apicid, unsigned long start_eip)
{
	unsigned long send_status = 0, accept_status = 0;
	int maxlvt = lapic_get_maxlvt();

	// Clear the error status first: the processor may have left errors from the firmware.
	if (maxlvt > 3)
		apic_write(APIC_ESR, 0);
	apic_read(APIC_ESR);

	apic_icr_write(APIC_INT_LEVELTRIG | APIC_INT_ASSERT | APIC_DM_INIT, phys_apicid);
	if (apic->safe_wait_icr_idle)
		send_status = apic->safe_wait_icr_idle();
	__udelay(init_udelay);

	apic_icr_write(APIC_INT_LEVELTRIG | APIC_DM_INIT, phys_apicid);
	if (apic->safe_wait_icr_idle)
		send_status = apic->safe_wait_icr_idle();
	__sync_synchronize();

	pr_debug("#startup loops: %d\n", NUM_STARTUPS);
	for (unsigned int j = 1; j <= NUM_STARTUPS; j++) {
		pr_debug("Sending STARTUP #%d\n", j);
		if (maxlvt > 3)
			apic_write(APIC_ESR, 0);
		apic_read(APIC_ESR);
		pr_debug("After apic_write\n");

		// The vector is the 4 KiB page the processor starts at, in real mode.
		apic_icr_write(APIC_DM_STARTUP | (u32)(start_eip >> 12), phys_apicid);
		__udelay(init_udelay ? 300 : 10);
		pr_debug("Startup point 1\n");
		pr_debug("Waiting for send to finish...\n");
		send_status = apic->safe_wait_icr_idle ? apic->safe_wait_icr_idle() : 0;
		__udelay(init_udelay ? 200 : 10);

		if (maxlvt > 3)
			apic_write(APIC_ESR, 0);
		// Bit 4 (a bad vector received by this processor) says nothing about the target.
		accept_status = apic_read(APIC_ESR) & 0xef;
		if (send_status || accept_status)
			break;
	}
	pr_debug("After Startup\n");

	if (send_status)
		pr_err("APIC never delivered???\n");
	if (accept_status)
		pr_err("APIC delivery error (%lx)\n", accept_status);
	return (int)(send_status | accept_status);
}

} // extern "C"
