// Secondary processors: the preparation before the first one starts, the kick that sends a
// processor through INIT/STARTUP into the real-mode trampoline, what a new processor does on
// its own until it idles, the topology masks built as processors arrive and taken apart as
// they leave, the offline path and its final parking loop, and the summary once they are up.
#define pr_fmt(fmt) "smpboot: " fmt
#include <orvex/bug.h>
#include <orvex/cpuhotplug.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/irq.h>
#include <orvex/mc146818rtc.h>
#include <orvex/mm_struct.h>
#include <orvex/panic.h>
#include <orvex/sched.h>
#include <orvex/smp.h>
#include <orvex/start_kernel.h>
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
#include <asm/alternative.h>
#include <asm/apic_timer.h>
#include <asm/fpu/api.h>
#include <asm/head64.h>
#include <asm/hw_irq.h>
#include <asm/io.h>
#include <asm/io_apic.h>
#include <asm/irqdomain.h>
#include <asm/irqflags.h>
#include <asm/mc146818rtc.h>
#include <asm/msr.h>
#include <asm/mtrr.h>
#include <asm/process.h>
#include <asm/page.h>
#include <asm/pcpu_hot.h>
#include <asm/realmode.h>
#include <asm/special_insns.h>
#include <asm/stackprotector.h>
#include <asm/stacktrace.h>
#include <asm/switch_to.h>
#include <asm/tlbflush.h>
#include <asm/topology.h>
#include <asm/tsc.h>
#include <asm/tsc_sync.h>

extern "C" {
void cpu_init(void);
void cpu_init_exception_handling(bool boot_cpu);
void calibrate_delay(void);
void x86_cpu_disable_common(void);
[[noreturn]] void cpu_startup_entry(int state);
extern unsigned long loops_per_jiffy;
void rcutree_report_cpu_starting(unsigned int cpu);
[[noreturn]] void start_secondary(void *unused);
struct fpu;
DECLARE_PER_CPU(struct fpu *, fpu_fpregs_owner_ctx);
}

namespace {

constexpr u32 INIT_UDELAY_UNSET = 0xffffffff;
// In smpboot_control: each starting processor finds its number from its APIC ID.
constexpr u32 STARTUP_READ_APICID = 0x80000000;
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

void clear_topology_masks(unsigned int cpu);
void disable_smp(void);

} // namespace

extern "C" {

u32 init_udelay = INIT_UDELAY_UNSET;
extern u32 cpuid_to_apicid[NR_CPUS];
void set_cpu_sibling_map(unsigned int cpu);

// The boot processor's timer and description, as the preparation step sets them up on a
// machine with local APICs, and the INIT delay; the topology masks and the interrupt-mode
// checks come with the bring-up of the secondaries.
void __init native_smp_prepare_cpus(unsigned int)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		if (cpu)
			cpu_data(cpu).cpu_index = (u16)nr_cpu_ids;
		clear_topology_masks(cpu);
	}
	// Where a processor finds its number in parallel start-up.
	for (cpu = 0; cpu < NR_CPUS; cpu++)
		cpuid_to_apicid[cpu] = cpu_possible(cpu) ? early_per_cpu(x86_cpu_to_apicid, cpu) : BAD_APICID;
	set_cpu_sibling_map(0);

	switch (apic_intr_mode) {
	case APIC_PIC:
	case APIC_VIRTUAL_WIRE_NO_CONFIG:
		disable_smp();
		return;
	case APIC_SYMMETRIC_IO_NO_ROUTING:
		disable_smp();
		x86_init.timers.setup_percpu_clockev();
		return;
	default:
		break;
	}
	x86_init.timers.setup_percpu_clockev();
	pr_info("CPU0: ");
	print_cpu_info(&cpu_data(0));
	smp_quirk_init_udelay();
	speculative_store_bypass_ht_init();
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

// ---------------------------------------------------------------------------------------
// Topology masks

namespace {

struct cpumask cpu_sibling_map[NR_CPUS];
struct cpumask cpu_core_map[NR_CPUS];
struct cpumask cpu_die_map[NR_CPUS];
struct cpumask cpu_llc_shared_map[NR_CPUS];
struct cpumask cpu_l2c_shared_map[NR_CPUS];
struct cpumask cpu_sibling_setup_mask;

constexpr u32 TOPO_ID_UNKNOWN = 0xffff;
constexpr u32 CU_ID_NONE = 0xff;

void clear_topology_masks(unsigned int cpu)
{
	cpumask_clear(&cpu_sibling_map[cpu]);
	cpumask_clear(&cpu_core_map[cpu]);
	cpumask_clear(&cpu_die_map[cpu]);
	cpumask_clear(&cpu_llc_shared_map[cpu]);
	cpumask_clear(&cpu_l2c_shared_map[cpu]);
}

bool match_smt(const struct cpuinfo_x86 *c, const struct cpuinfo_x86 *o)
{
	if (c->topo.pkg_id != o->topo.pkg_id)
		return false;
	if (boot_cpu_has(X86_FEATURE_TOPOEXT)) {
		if (c->topo.amd_node_id != o->topo.amd_node_id || c->topo.llc_id != o->topo.llc_id)
			return false;
		return c->topo.core_id == o->topo.core_id ||
		       (c->topo.cu_id == o->topo.cu_id && c->topo.cu_id != CU_ID_NONE);
	}
	return c->topo.core_id == o->topo.core_id;
}

bool match_die(const struct cpuinfo_x86 *c, const struct cpuinfo_x86 *o)
{
	if (c->topo.pkg_id != o->topo.pkg_id)
		return false;
	return !boot_cpu_has(X86_FEATURE_TOPOEXT) || __amd_nodes_per_pkg <= 1 ||
	       c->topo.amd_node_id == o->topo.amd_node_id;
}

void link_mask(struct cpumask *maps, unsigned int a, unsigned int b)
{
	cpumask_set_cpu(a, &maps[b]);
	cpumask_set_cpu(b, &maps[a]);
}

int max_smt_threads;

} // namespace

extern "C" {

void set_cpu_sibling_map(unsigned int cpu)
{
	bool has_smt = __max_threads_per_core > 1;
	bool has_mp = has_smt || __num_cores_per_package > 1;
	struct cpuinfo_x86 *c = &cpu_data(cpu);

	cpumask_set_cpu(cpu, &cpu_sibling_setup_mask);
	if (!has_mp) {
		cpumask_set_cpu(cpu, &cpu_sibling_map[cpu]);
		cpumask_set_cpu(cpu, &cpu_llc_shared_map[cpu]);
		cpumask_set_cpu(cpu, &cpu_l2c_shared_map[cpu]);
		cpumask_set_cpu(cpu, &cpu_core_map[cpu]);
		cpumask_set_cpu(cpu, &cpu_die_map[cpu]);
		c->booted_cores = 1;
		return;
	}

	unsigned int i;
	for_each_cpu(i, &cpu_sibling_setup_mask) {
		// The processor itself matches every rule.
		struct cpuinfo_x86 *o = &cpu_data(i);
		bool self = i == cpu;
		bool smt = self || match_smt(c, o);
		if (self || (has_smt && smt))
			link_mask(cpu_sibling_map, cpu, i);
		if (self || (c->topo.llc_id != TOPO_ID_UNKNOWN && c->topo.llc_id == o->topo.llc_id))
			link_mask(cpu_llc_shared_map, cpu, i);
		if (self || (c->topo.l2c_id != TOPO_ID_UNKNOWN ? c->topo.l2c_id == o->topo.l2c_id : smt))
			link_mask(cpu_l2c_shared_map, cpu, i);
		if (self || match_die(c, o))
			link_mask(cpu_die_map, cpu, i);
	}

	int threads = (int)cpumask_weight(&cpu_sibling_map[cpu]);
	if (threads > max_smt_threads)
		max_smt_threads = threads;
	for_each_cpu(i, &cpu_sibling_map[cpu])
		cpu_data(i).smt_active = threads > 1;

	for_each_cpu(i, &cpu_sibling_setup_mask) {
		struct cpuinfo_x86 *o = &cpu_data(i);
		if (i != cpu && o->topo.pkg_id != c->topo.pkg_id)
			continue;
		link_mask(cpu_core_map, cpu, i);
		if (threads == 1) {
			// This processor starts a new core.
			if (cpumask_first(&cpu_sibling_map[i]) == i)
				c->booted_cores++;
			if (i != cpu)
				o->booted_cores++;
		} else if (i != cpu && !c->booted_cores) {
			c->booted_cores = o->booted_cores;
		}
	}
}

void recompute_smt_state(void)
{
	int max_threads = 1;
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		int threads = (int)cpumask_weight(&cpu_sibling_map[cpu]);
		if (threads > max_threads)
			max_threads = threads;
	}
	max_smt_threads = max_threads;
}

void remove_siblinginfo(unsigned int cpu)
{
	struct cpuinfo_x86 *c = &cpu_data(cpu);
	unsigned int sibling;

	for_each_cpu(sibling, &cpu_core_map[cpu]) {
		cpumask_clear_cpu(cpu, &cpu_core_map[sibling]);
		// The last thread of its core: the other processors of the package count one core
		// fewer.
		if (cpumask_weight(&cpu_sibling_map[cpu]) == 1)
			cpu_data(sibling).booted_cores--;
	}
	for_each_cpu(sibling, &cpu_die_map[cpu])
		cpumask_clear_cpu(cpu, &cpu_die_map[sibling]);
	for_each_cpu(sibling, &cpu_sibling_map[cpu]) {
		cpumask_clear_cpu(cpu, &cpu_sibling_map[sibling]);
		if (cpumask_weight(&cpu_sibling_map[sibling]) == 1)
			cpu_data(sibling).smt_active = false;
	}
	for_each_cpu(sibling, &cpu_llc_shared_map[cpu])
		cpumask_clear_cpu(cpu, &cpu_llc_shared_map[sibling]);
	for_each_cpu(sibling, &cpu_l2c_shared_map[cpu])
		cpumask_clear_cpu(cpu, &cpu_l2c_shared_map[sibling]);
	clear_topology_masks(cpu);
	c->topo.core_id = 0;
	c->booted_cores = 0;
	cpumask_clear_cpu(cpu, &cpu_sibling_setup_mask);
	recompute_smt_state();
}

const struct cpumask *cpu_coregroup_mask(unsigned int cpu) { return &cpu_llc_shared_map[cpu]; }
const struct cpumask *cpu_clustergroup_mask(unsigned int cpu) { return &cpu_l2c_shared_map[cpu]; }
const struct cpumask *cpu_core_mask_of(unsigned int cpu) { return &cpu_core_map[cpu]; }
const struct cpumask *cpu_sibling_mask_of(unsigned int cpu) { return &cpu_sibling_map[cpu]; }
const struct cpumask *cpu_die_mask_of(unsigned int cpu) { return &cpu_die_map[cpu]; }
int smp_max_smt_threads(void) { return max_smt_threads; }

} // extern "C"

// ---------------------------------------------------------------------------------------
// Bring-up

namespace {

// The warm-reset vector and its CMOS shut-down code: set while a processor is being
// started on platforms that have them, released by the last user.
unsigned int smpboot_warm_reset_vector_count;

constexpr unsigned long TRAMPOLINE_PHYS_LOW = 0x467;
constexpr unsigned long TRAMPOLINE_PHYS_HIGH = 0x469;

void smpboot_setup_warm_reset_vector(unsigned long start_eip)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&rtc_lock, flags);
	if (!smpboot_warm_reset_vector_count++) {
		rtc_cmos_write(0xa, 0xf);
		*((volatile unsigned short *)phys_to_virt(TRAMPOLINE_PHYS_HIGH)) =
			(unsigned short)(start_eip >> 4);
		*((volatile unsigned short *)phys_to_virt(TRAMPOLINE_PHYS_LOW)) =
			(unsigned short)(start_eip & 0xf);
	}
	raw_spin_unlock_irqrestore(&rtc_lock, flags);
}

void smpboot_restore_warm_reset_vector(void)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&rtc_lock, flags);
	if (!--smpboot_warm_reset_vector_count) {
		rtc_cmos_write(0, 0xf);
		*((volatile u32 *)phys_to_virt(TRAMPOLINE_PHYS_LOW)) = 0;
	}
	raw_spin_unlock_irqrestore(&rtc_lock, flags);
}

unsigned int num_digits(unsigned int x)
{
	unsigned int d = 1;
	while (x >= 10) {
		x /= 10;
		d++;
	}
	return d;
}

// Boot-time processors are listed on one line; later ones get a line each.
void announce_cpu(unsigned int cpu, u32 apicid)
{
	static int width, node_width, first = 1;
	static int current_node = -1;
	int node = 0;

	if (!width)
		width = (int)num_digits(num_possible_cpus()) + 1;
	if (!node_width)
		node_width = (int)num_digits(1) + 1;

	if (system_state < SYSTEM_RUNNING) {
		if (first)
			pr_info("x86: Booting SMP configuration:\n");
		if (node != current_node) {
			if (current_node > -1)
				pr_cont("\n");
			current_node = node;
			printk(KERN_INFO ".... node %*s#%d, CPUs:  ",
			       node_width - (int)num_digits((unsigned int)node), " ", node);
		}
		if (first)
			pr_cont("%*s", width + 1, " ");
		first = 0;
		pr_cont("%*s#%d", width - (int)num_digits(cpu), " ", cpu);
	} else {
		pr_info("Booting Node %d Processor %d APIC 0x%x\n", node, cpu, apicid);
	}
}

int do_boot_cpu(u32 apicid, unsigned int cpu, struct task_struct *idle)
{
	unsigned long start_ip = real_mode_header->trampoline_start;
	int ret;

	if (apic->wakeup_secondary_cpu_64)
		start_ip = real_mode_header->trampoline_start64;
	initial_code = reinterpret_cast<void (*)(void *)>(start_secondary);
	idle->thread.sp = (unsigned long)task_pt_regs(idle);
	if (!(smpboot_control & STARTUP_READ_APICID))
		smpboot_control = cpu;

	announce_cpu(cpu, apicid);

	if (x86_platform.legacy.warm_reset) {
		pr_debug("Setting warm reset code and vector.\n");
		smpboot_setup_warm_reset_vector(start_ip);
		apic_write(APIC_ESR, 0);
		apic_read(APIC_ESR);
	}
	__sync_synchronize();

	if (apic->wakeup_secondary_cpu_64)
		ret = apic->wakeup_secondary_cpu_64(apicid, start_ip);
	else if (apic->wakeup_secondary_cpu)
		ret = apic->wakeup_secondary_cpu(apicid, start_ip);
	else
		ret = wakeup_secondary_cpu_via_init(apicid, start_ip);

	if (ret)
		arch_cpuhp_cleanup_kick_cpu(cpu);
	return ret;
}

void smp_store_cpu_info(unsigned int cpu)
{
	struct cpuinfo_x86 *c = &cpu_data(cpu);

	// The first bring-up copies the boot processor's record; a later one keeps it.
	if (!c->initialized)
		*c = boot_cpu_data;
	c->cpu_index = (u16)cpu;
	identify_secondary_cpu(c);
	c->initialized = 1;
}

void disable_smp(void)
{
	pr_info("SMP disabled\n");
	disable_ioapic_support();
	topology_reset_possible_cpus_up();
	cpumask_set_cpu(0, &cpu_sibling_map[0]);
	cpumask_set_cpu(0, &cpu_core_map[0]);
	cpumask_set_cpu(0, &cpu_die_map[0]);
}

} // namespace

extern "C" {

u32 cpuid_to_apicid[NR_CPUS];

// The first kernel code of a secondary processor, on its idle task's stack.
[[noreturn]] void start_secondary(void *)
{
	unsigned int cpu = (unsigned int)smp_processor_id();

	cr4_init();
	cpu_init_exception_handling(false);

	cpuhp_ap_sync_alive();

	cpu_init();
	fpu__init_cpu();
	rcutree_report_cpu_starting(cpu);
	if (x86_cpuinit.early_percpu_clock_init)
		x86_cpuinit.early_percpu_clock_init();

	// A record left by an earlier parking of this processor no longer holds.
	*this_cpu_ptr(&mwait_cpu_dead) = {};
	apic_ap_setup();
	smp_store_cpu_info(cpu);
	set_cpu_sibling_map(cpu);
	pr_debug("Stack at about %p\n", (void *)&cpu);
	__atomic_thread_fence(__ATOMIC_RELEASE);

	notify_cpu_starting(cpu);
	check_tsc_sync_target();
	calibrate_delay();
	cpu_data(cpu).loops_per_jiffy = loops_per_jiffy;
	speculative_store_bypass_ht_init();

	lock_vector_lock();
	set_cpu_online(cpu, true);
	lapic_online();
	unlock_vector_lock();

	x86_platform.nmi_init();
	local_irq_enable();
	x86_cpuinit.setup_percpu_clockev();
	__atomic_thread_fence(__ATOMIC_RELEASE);
	cpu_startup_entry(CPUHP_AP_ONLINE_IDLE);
}

void native_smp_prepare_boot_cpu(void) {}

void smp_prepare_boot_cpu(void)
{
	if (smp_ops.smp_prepare_boot_cpu)
		smp_ops.smp_prepare_boot_cpu();
}

void arch_disable_smp_support(void) { disable_ioapic_support(); }

int native_kick_ap(unsigned int cpu, struct task_struct *tidle)
{
	u32 apicid = apic->cpu_present_to_apicid((int)cpu);

	if (apicid == BAD_APICID || apicid > apic->max_apic_id) {
		pr_err("CPU %u has invalid APIC ID %x. Aborting bringup\n", cpu, apicid);
		return -EINVAL;
	}
	if (!test_bit(apicid, topo_reg->phys_cpu_present_map)) {
		pr_err("CPU %u APIC ID %x is not present. Aborting bringup\n", cpu, apicid);
		return -EINVAL;
	}

	mtrr_save_state();
	per_cpu(fpu_fpregs_owner_ctx, cpu) = nullptr;

	alternatives_enable_smp();
	per_cpu(current_task, cpu) = tidle;
	per_cpu(percpu_stack_canary, cpu) = tidle->stack_canary;
	int err = irq_init_percpu_irqstack(cpu);
	if (err)
		return err;

	err = do_boot_cpu(apicid, cpu, tidle);
	if (err)
		pr_err("do_boot_cpu failed(%d) to wakeup CPU#%u\n", err, cpu);
	return err;
}

int arch_cpuhp_kick_ap_alive(unsigned int cpu, struct task_struct *tidle)
{
	if (IS_ERR(tidle))
		return (int)PTR_ERR(tidle);
	return smp_ops.kick_ap_alive(cpu, tidle);
}

void arch_cpuhp_cleanup_kick_cpu(unsigned int)
{
	if (smp_ops.kick_ap_alive == native_kick_ap && x86_platform.legacy.warm_reset)
		smpboot_restore_warm_reset_vector();
}

void arch_cpuhp_cleanup_dead_cpu(unsigned int cpu)
{
	if (smp_ops.cleanup_dead_cpu)
		smp_ops.cleanup_dead_cpu(cpu);
	if (system_state == SYSTEM_RUNNING)
		pr_info("CPU %u is now offline\n", cpu);
}

void arch_cpuhp_sync_state_poll(void)
{
	if (smp_ops.poll_sync_state)
		smp_ops.poll_sync_state();
}

bool arch_cpuhp_init_parallel_bringup(void)
{
	if (!x86_cpuinit.parallel_bringup) {
		pr_info("Parallel CPU startup disabled by the platform\n");
		return false;
	}
	smpboot_control = STARTUP_READ_APICID;
	pr_debug("Parallel CPU startup enabled: 0x%08x\n", smpboot_control);
	return true;
}

int __cpu_disable(void) { return smp_ops.cpu_disable(); }

void __cpu_die(unsigned int cpu)
{
	if (smp_ops.cpu_die)
		smp_ops.cpu_die(cpu);
}

void cpu_disable_common(void)
{
	unsigned int cpu = (unsigned int)smp_processor_id();

	remove_siblinginfo(cpu);
	lock_vector_lock();
	set_cpu_online(cpu, false);
	unlock_vector_lock();
	fixup_irqs();
	lapic_offline();
}

int native_cpu_disable(void)
{
	int ret = lapic_can_unplug_cpu();
	if (ret)
		return ret;
	cpu_disable_common();
	// Broadcasts no longer reach this processor; INIT, NMI and STARTUP still do.
	apic_soft_disable();
	return 0;
}

void play_dead_common(void)
{
	// Off any borrowed address space: the controlling processor drops it afterwards.
	struct task_struct *idle = get_current();
	if (idle->active_mm != &init_mm)
		switch_mm_irqs_off(idle->active_mm, &init_mm, idle);
	cpuhp_ap_report_dead();
	local_irq_disable();
}

DEFINE_PER_CPU_ALIGNED(struct mwait_cpu_dead, mwait_cpu_dead);

// The speculation-control register.
constexpr u32 MSR_IA32_SPEC_CTRL = 0x48;

// The MWAIT hint of the deepest C-state that CPUID leaf 5 lists sub-states for (C0 left
// out): its number (0 for C1) in bits 4 and up, its last sub-state below. Without the
// extensions the hint is 0; with no sub-state listed at all it is 0xFFFFFFFF.
u32 mwait_play_dead_hint(u32 ecx, u32 edx)
{
	if (!(ecx & CPUID5_ECX_EXTENSIONS_SUPPORTED))
		return 0;
	u32 cstate = 0, substates = 0;
	edx >>= MWAIT_SUBSTATE_SIZE;
	for (u32 i = 0; i < 7 && edx; i++, edx >>= MWAIT_SUBSTATE_SIZE) {
		if (edx & MWAIT_SUBSTATE_MASK) {
			cstate = i;
			substates = edx & MWAIT_SUBSTATE_MASK;
		}
	}
	return (cstate << MWAIT_SUBSTATE_SIZE) | (substates - 1);
}

// Whether a dead processor parks in MWAIT: not on AMD or Hygon processors (their deep
// states may lose the cache line the loop monitors), and only with MONITOR/MWAIT, CLFLUSH
// and the MWAIT leaf.
bool mwait_play_dead_usable(u8 vendor, bool monitor, bool clflush, int cpuid_level)
{
	return vendor != X86_VENDOR_AMD && vendor != X86_VENDOR_HYGON && monitor && clflush &&
	       cpuid_level >= (int)CPUID_LEAF_MWAIT;
}

namespace {

// HLT for ever, with the processor's buffers cleared before each halt when the idle
// mitigation asks for it.
[[noreturn]] void halt_for_ever(void)
{
	for (;;) {
		if (cpu_buf_idle_clear) {
			static const u16 ds = 0x18;
			asm volatile("verw %0" ::"m"(ds) : "cc");
		}
		native_halt();
	}
}

// Parks this dead processor in MWAIT on its own record, in the deepest C-state it lists;
// returns at once when it cannot. A write of CPUDEAD_MWAIT_KEXEC_HLT to the record's
// control word moves it to a HLT loop (kexec does so before the memory it monitors is
// overwritten), which it acknowledges in the status word.
void mwait_play_dead(void)
{
	if (!mwait_play_dead_usable(boot_cpu_data.x86_vendor, boot_cpu_has(X86_FEATURE_MONITOR),
				    boot_cpu_has(X86_FEATURE_CLFLUSH), boot_cpu_data.cpuid_level))
		return;
	u32 eax, ebx, ecx, edx;
	cpuid(CPUID_LEAF_MWAIT, &eax, &ebx, &ecx, &edx);
	u32 hint = mwait_play_dead_hint(ecx, edx);
	struct mwait_cpu_dead *md = this_cpu_ptr(&mwait_cpu_dead);

	WRITE_ONCE(md->status, CPUDEAD_MWAIT_WAIT);
	WRITE_ONCE(md->control, CPUDEAD_MWAIT_WAIT);
	asm volatile("wbinvd" ::: "memory");
	for (;;) {
		// The line is flushed first: a monitor armed on a line held modified may not
		// see the write that should wake it.
		asm volatile("mfence" ::: "memory");
		asm volatile("clflush %0" : "+m"(*(volatile char *)md));
		asm volatile("mfence" ::: "memory");
		asm volatile("monitor" ::"a"(md), "c"(0), "d"(0));
		asm volatile("mfence" ::: "memory");
		asm volatile("mwait" ::"a"(hint), "c"(0));
		if (READ_ONCE(md->control) == CPUDEAD_MWAIT_KEXEC_HLT) {
			WRITE_ONCE(md->status, CPUDEAD_MWAIT_KEXEC_HLT);
			halt_for_ever();
		}
	}
}

} // namespace

// Moves every processor parked in MWAIT to a HLT loop: before a new kernel is started over
// this one, nothing may monitor memory that is about to be overwritten.
void smp_kick_mwait_play_dead(void)
{
	unsigned int cpu;

	for_each_present_cpu(cpu) {
		if (cpu_online(cpu))
			continue;
		struct mwait_cpu_dead *md = per_cpu_ptr(&mwait_cpu_dead, cpu);
		if (READ_ONCE(md->status) != CPUDEAD_MWAIT_WAIT)
			continue;
		// The write wakes it from MWAIT; it answers in its status word.
		for (int i = 0; READ_ONCE(md->status) != CPUDEAD_MWAIT_KEXEC_HLT && i < 1000; i++) {
			WRITE_ONCE(md->control, CPUDEAD_MWAIT_KEXEC_HLT);
			__udelay(5);
		}
		if (READ_ONCE(md->status) != CPUDEAD_MWAIT_KEXEC_HLT)
			pr_err_once("CPU%u is stuck in mwait_play_dead()\n", cpu);
	}
}

[[noreturn]] void hlt_play_dead(void)
{
	if (boot_cpu_data.x86 >= 4)
		asm volatile("wbinvd" ::: "memory");
	halt_for_ever();
}

[[noreturn]] void native_play_dead(void)
{
	// Indirect-branch restriction costs the sibling thread while this one is parked.
	if (boot_cpu_has(X86_FEATURE_KERNEL_IBRS))
		wrmsrq(MSR_IA32_SPEC_CTRL, 0);
	play_dead_common();
	mwait_play_dead();
	hlt_play_dead();
}

} // extern "C"
