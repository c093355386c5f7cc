// The generic start-up sequence: start_kernel brings every core subsystem up in a fixed
// order on the boot processor, rest_init creates the first two threads, and kernel_init
// (process 1) runs the initcall levels, makes the root available and starts the first user
// program.
#include <orvex/start_kernel.h>
#include <orvex/bug.h>
#include <orvex/config.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/moduleparam.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/random.h>
#include <orvex/sched.h>
#include <orvex/string.h>
#include <asm/irqflags.h>
#include <orvex/irq.h>
#include <asm/setup.h>
#include <testing/ktest/ktest.h>
#include <uapi/sched.h>

// Services of the other subsystems, in the order start-up calls them. Until a subsystem is
// built its entries are stubs (the *_stubs.cpp files beside its code); each declaration moves
// to the subsystem's own header when the real code replaces the stub.
struct file;
struct pid_namespace;
__BEGIN_DECLS
// Tasks, kernel threads, control groups and processor hot-plug.
void set_task_stack_end_magic(struct task_struct *tsk);
int cgroup_init_early(void);
void boot_cpu_init(void);
void boot_cpu_hotplug_init(void);
pid_t user_mode_thread(int (*fn)(void *), void *arg, unsigned long flags);
pid_t kernel_thread(int (*fn)(void *), void *arg, const char *name, unsigned long flags);
int kthreadd(void *unused);
extern struct task_struct *kthreadd_task;
extern struct pid_namespace init_pid_ns;
struct task_struct *find_task_by_pid_ns(pid_t nr, struct pid_namespace *ns);
struct task_struct *get_current(void);
pid_t __task_pid_nr_ns(struct task_struct *task, int type, struct pid_namespace *ns);
void pid_idr_init(void);
void thread_stack_cache_init(void);
void cred_init(void);
void fork_init(void);
void proc_caches_init(void);
void uts_ns_init(void);
void signals_init(void);
int cpuset_init(void);
int cgroup_init(void);
void taskstats_init_early(void);
void delayacct_init(void);
void set_mems_allowed_all(void);
void cpuset_init_smp(void);
void async_synchronize_full(void);
void async_init(void);
int padata_init(void);
void workqueue_init_early(void);
void workqueue_init(void);
void workqueue_init_topology(void);
// Architecture set-up and the x86 processor.
void setup_per_cpu_areas(void);
void smp_prepare_boot_cpu(void);
void smp_prepare_cpus(unsigned int max_cpus);
void trap_init(void);
void init_IRQ(void);
void time_init(void);
void boot_init_stack_canary(void);
void arch_cpu_finalize_init(void);
void arch_post_acpi_subsys_init(void);
void poking_init(void);
void free_initmem(void);
void mark_rodata_ro(void);
void pti_finalize(void);
// Locking, RCU, interrupt core and cross-processor calls.
void jump_label_init(void);
void setup_nr_cpu_ids(void);
extern unsigned int setup_max_cpus;
void rcu_init(void);
void srcu_init(void);
void rcu_scheduler_starting(void);
void rcu_init_tasks_generic(void);
void rcu_end_inkernel_boot(void);
void softirq_init(void);
void call_function_init(void);
void smp_init(void);
// Static calls, the exception table, the log and the consoles.
int static_call_init(void);
void sort_main_extable(void);
void setup_log_buf(int early);
void console_init(void);
void flush_module_init_free_work(void);
void set_cad_pid_to_current(void);
// Security, keys and the validated crypto module.
int early_security_init(void);
int security_init(void);
void key_init(void);
void integrity_load_keys(void);
void fips_integrity_init(void);
// Core library and random numbers.
void radix_tree_init(void);
void maple_tree_init(void);
// Memory.
void mm_core_init(void);
void kmem_cache_init_late(void);
void setup_per_cpu_pageset(void);
void init_mm_internals(void);
void page_alloc_init_late(void);
void anon_vma_init(void);
void pagecache_init(void);
void *__kmalloc_noprof(size_t size, gfp_t flags);
void kfree(const void *ptr);
extern gfp_t gfp_allowed_mask;
extern unsigned long min_low_pfn;
extern unsigned long page_offset_base;
// Scheduler.
void sched_init(void);
void housekeeping_init(void);
void sched_clock_init(void);
void sched_init_smp(void);
void schedule_preempt_disabled(void);
[[noreturn]] void cpu_startup_entry(int state);
int preempt_count(void);
void preempt_count_set(int pc);
void complete(struct completion *x);
void wait_for_completion(struct completion *x);
void set_task_boot_affinity(struct task_struct *tsk);
// Time.
void tick_init(void);
void init_timers(void);
void hrtimers_init(void);
void timekeeping_init(void);
s64 ktime_get(void);
// Performance events.
void perf_event_init(void);
// Filesystems.
void vfs_caches_init_early(void);
void vfs_caches_init(void);
void seq_file_init(void);
void proc_root_init(void);
void nsfs_init(void);
void pidfs_init(void);
void do_sysctl_args(void);
int kernel_execve(const char *filename, const char *const *argv, const char *const *envp);
struct file *filp_open(const char *filename, int flags, umode_t mode);
int init_dup(struct file *file);
void fput(struct file *file);
int init_eaccess(const char *filename);
// Network namespaces.
void net_ns_init(void);
// The device model.
void driver_init(void);
// ACPI and EFI.
void acpi_early_init(void);
void acpi_subsystem_init(void);
bool efi_enabled(int feature);
void efi_enter_virtual_mode(void);
// Initial archive, root mount and delay calibration.
extern unsigned long initrd_start, initrd_end;
extern int initrd_below_start_ok;
void wait_for_initramfs(void);
void prepare_namespace(void);
void calibrate_delay(void);
__END_DECLS

// Temporary: the constants below come from the headers of their subsystems once those exist.
constexpr int CPUHP_ONLINE = 237;
constexpr int PIDTYPE_PID = 0;
constexpr int O_RDWR = 2;
constexpr gfp_t __GFP_BITS_MASK = 0x1ffffff;
constexpr gfp_t GFP_KERNEL = 0xcc0;
constexpr int EFI_RUNTIME_SERVICES = 3;

// The empty hooks of this architecture.
static inline void smp_setup_processor_id(void) {}

extern "C" {

enum system_states system_state = SYSTEM_BOOTING;
bool early_boot_irqs_disabled __ro_after_init;
void (*late_time_init)(void);
DECLARE_COMPLETION(kthreadd_done);

const char orvex_banner[] = "Orvex version " UTS_RELEASE " (" ORVEX_COMPILE_BY
			    "@" ORVEX_COMPILE_HOST ") (" ORVEX_COMPILER ") " UTS_VERSION "\n";
const char orvex_proc_banner[] = "%s version %s (" ORVEX_COMPILE_BY "@" ORVEX_COMPILE_HOST
				 ") (" ORVEX_COMPILER ") %s\n";

initcall_entry_t *initcall_levels[9] __initdata = {
	__initcall0_start, __initcall1_start, __initcall2_start,
	__initcall3_start, __initcall4_start, __initcall5_start,
	__initcall6_start, __initcall7_start, __initcall_end,
};

const char *initcall_level_names[8] __initdata = {
	"pure", "core", "postcore", "arch", "subsys", "fs", "device", "late",
};

} // extern "C"

namespace {

constexpr char BOOTCONFIG_MAGIC[] = "#BOOTCONFIG\n";
constexpr unsigned long BOOTCONFIG_MAGIC_LEN = sizeof(BOOTCONFIG_MAGIC) - 1;
// The size and the checksum, 32-bit little-endian each, precede the magic.
constexpr unsigned long BOOTCONFIG_HEADER_LEN = 8;
// A loader may pad the archive to a multiple of 4 bytes after the trailer.
constexpr unsigned long BOOTCONFIG_MAX_PAD = 3;

u32 get_le32(unsigned long addr)
{
	u32 v;

	__builtin_memcpy(&v, (const void *)addr, sizeof(v));
	return v;
}

} // namespace

extern "C" unsigned long bootconfig_strip_trailer(unsigned long start, unsigned long end)
{
	if (end < start)
		return end;
	for (unsigned long pad = 0; pad <= BOOTCONFIG_MAX_PAD; pad++) {
		// Only positions whose size and checksum words lie inside the archive can hold a
		// trailer; anything shorter is no trailer at all.
		if (end - start < BOOTCONFIG_HEADER_LEN + BOOTCONFIG_MAGIC_LEN + pad)
			break;
		unsigned long p = end - pad - BOOTCONFIG_MAGIC_LEN;
		if (memcmp((const void *)p, BOOTCONFIG_MAGIC, BOOTCONFIG_MAGIC_LEN) != 0)
			continue;

		u32 size = get_le32(p - 8);
		u32 csum = get_le32(p - 4);
		if (size > p - BOOTCONFIG_HEADER_LEN - start) {
			pr_err("bootconfig size %d is greater than initrd size %ld\n", (int)size,
			       (long)(end - start));
			return end;
		}
		unsigned long data = p - BOOTCONFIG_HEADER_LEN - size;
		u32 sum = 0;
		for (unsigned long i = 0; i < size; i++)
			sum += ((const u8 *)data)[i];
		if (sum != csum) {
			pr_err("bootconfig checksum failed\n");
			return end;
		}
		return data;
	}
	return end;
}

// Step 7 of start_kernel: cut a boot configuration off the end of the initial archive.
static void __init strip_initrd_bootconfig(void)
{
	if (!initrd_end)
		return;
	initrd_end = bootconfig_strip_trailer(initrd_start, initrd_end);
}

extern "C" [[noreturn]] __init void start_kernel(void)
{
	char *command_line;
	char *after_dashes;

	set_task_stack_end_magic(&init_task);
	smp_setup_processor_id();
	cgroup_init_early();

	local_irq_disable();
	early_boot_irqs_disabled = true;

	boot_cpu_init();
	pr_notice("%s", orvex_banner);
	setup_arch(&command_line);

	jump_label_init();
	static_call_init();
	early_security_init();

	strip_initrd_bootconfig();
	setup_command_line(command_line);

	setup_nr_cpu_ids();
	setup_per_cpu_areas();
	smp_prepare_boot_cpu();
	boot_cpu_hotplug_init();

	pr_notice("Kernel command line: %s\n", saved_command_line);
	parse_early_param();
	after_dashes = parse_args("Booting kernel", static_command_line, __start___param,
				  __stop___param - __start___param, -1, -1, nullptr,
				  unknown_bootoption);
	print_unknown_bootoptions();
	if (!IS_ERR_OR_NULL(after_dashes))
		parse_args("Setting init args", after_dashes, nullptr, 0, -1, -1, nullptr,
			   set_init_arg);

	random_init_early(command_line);
	fips_integrity_init();
	setup_log_buf(0);

	vfs_caches_init_early();
	sort_main_extable();
	trap_init();

	mm_core_init();
	ktest_run_stage(KTEST_EARLY);
	poking_init();

	sched_init();
	if (WARN(!irqs_disabled(), "Interrupts were enabled *very* early, fixing it\n"))
		local_irq_disable();

	radix_tree_init();
	maple_tree_init();
	housekeeping_init();
	workqueue_init_early();
	rcu_init();

	early_irq_init();
	init_IRQ();

	tick_init();
	init_timers();
	srcu_init();
	hrtimers_init();
	softirq_init();
	timekeeping_init();
	time_init();

	random_init();
	boot_init_stack_canary();

	perf_event_init();
	call_function_init();

	WARN(!irqs_disabled(), "Interrupts were enabled early\n");
	early_boot_irqs_disabled = false;
	local_irq_enable();

	kmem_cache_init_late();
	console_init();

	if (panic_later)
		panic("Too many boot %s vars at `%s'", panic_later, panic_param);

	if (initrd_start && !initrd_below_start_ok &&
	    ((initrd_start - page_offset_base) >> PAGE_SHIFT) < min_low_pfn) {
		pr_crit("initrd overwritten (0x%08lx < 0x%08lx) - disabling it.\n",
			(initrd_start - page_offset_base) >> PAGE_SHIFT, min_low_pfn);
		initrd_start = 0;
	}

	setup_per_cpu_pageset();
	acpi_early_init();
	if (late_time_init)
		late_time_init();
	sched_clock_init();
	calibrate_delay();
	arch_cpu_finalize_init();

	pid_idr_init();
	anon_vma_init();
	if (efi_enabled(EFI_RUNTIME_SERVICES))
		efi_enter_virtual_mode();

	thread_stack_cache_init();
	cred_init();
	fork_init();
	proc_caches_init();
	uts_ns_init();
	key_init();
	security_init();
	net_ns_init();
	vfs_caches_init();
	pagecache_init();
	signals_init();
	seq_file_init();
	proc_root_init();
	nsfs_init();
	pidfs_init();
	cpuset_init();
	cgroup_init();
	taskstats_init_early();
	delayacct_init();
	acpi_subsystem_init();
	arch_post_acpi_subsys_init();

	rest_init();
}

extern "C" [[noreturn]] noinline void rest_init(void)
{
	struct task_struct *tsk;
	pid_t pid;

	rcu_scheduler_starting();

	// Process 1 is created first so that it receives id 1. Until the scheduler can balance
	// it, it stays on the boot processor and user space may not move it.
	pid = user_mode_thread(kernel_init, nullptr, CLONE_SHARE_FS);
	tsk = find_task_by_pid_ns(pid, &init_pid_ns);
	if (tsk)
		set_task_boot_affinity(tsk);

	pid = kernel_thread(kthreadd, nullptr, nullptr, CLONE_SHARE_FS | CLONE_SHARE_FILES);
	kthreadd_task = find_task_by_pid_ns(pid, &init_pid_ns);

	system_state = SYSTEM_SCHEDULING;
	complete(&kthreadd_done);

	schedule_preempt_disabled();
	cpu_startup_entry(CPUHP_ONLINE);
}

static int __init ignore_unknown_bootoption(char *, char *, const char *, void *)
{
	return 0;
}

static void __init do_initcall_level(int level, char *command_line)
{
	strcpy(command_line, saved_command_line);
	parse_args(initcall_level_names[level], command_line, __start___param,
		   __stop___param - __start___param, (s16)level, (s16)level, nullptr,
		   ignore_unknown_bootoption);

	for (initcall_entry_t *fn = initcall_levels[level]; fn < initcall_levels[level + 1]; fn++)
		do_one_initcall(initcall_from_entry(fn));
}

extern "C" void __init do_initcalls(void)
{
	size_t len = saved_command_line_len + 1;
	char *command_line = (char *)__kmalloc_noprof(len, GFP_KERNEL);

	if (!command_line)
		panic("%s: Failed to allocate %zu bytes\n", __func__, len);

	for (int level = 0; level < (int)ARRAY_SIZE(initcall_level_names); level++)
		do_initcall_level(level, command_line);

	kfree(command_line);
}

static void __init do_pre_smp_initcalls(void)
{
	for (initcall_entry_t *fn = __initcall_start; fn < __initcall0_start; fn++)
		do_one_initcall(initcall_from_entry(fn));
}

extern "C" int do_one_initcall(initcall_t fn)
{
	int count = preempt_count();
	char msgbuf[64];
	s64 calltime = 0;
	int ret;

	if (initcall_blacklisted(fn))
		return -EPERM;

	if (initcall_debug) {
		printk(KERN_DEBUG "calling  %pS @ %i\n", (void *)fn,
		       __task_pid_nr_ns(get_current(), PIDTYPE_PID, nullptr));
		calltime = ktime_get();
	}

	ret = fn();

	if (initcall_debug) {
		s64 duration = (ktime_get() - calltime) / 1000;
		printk(KERN_DEBUG "initcall %pS returned %d after %lld usecs\n", (void *)fn, ret,
		       (long long)duration);
	}

	msgbuf[0] = 0;
	if (preempt_count() != count) {
		strlcat(msgbuf, "preemption imbalance ", sizeof(msgbuf));
		preempt_count_set(count);
	}
	if (irqs_disabled()) {
		strlcat(msgbuf, "disabled interrupts ", sizeof(msgbuf));
		local_irq_enable();
	}
	WARN(msgbuf[0], "initcall %pS returned with %s\n", (void *)fn, msgbuf);

	add_device_randomness(nullptr, 0);
	return ret;
}

extern "C" int run_init_process(const char *init_filename)
{
	argv_init[0] = init_filename;
	pr_info("Run %s as init process\n", init_filename);
	pr_debug("  with arguments:\n");
	for (const char *const *p = argv_init; *p; p++)
		pr_debug("    %s\n", *p);
	pr_debug("  with environment:\n");
	for (const char *const *p = envp_init; *p; p++)
		pr_debug("    %s\n", *p);
	return kernel_execve(init_filename, argv_init, envp_init);
}

static int try_to_run_init_process(const char *init_filename)
{
	int ret = run_init_process(init_filename);

	if (ret && ret != -ENOENT)
		pr_err("Starting init: %s exists but couldn't execute it (error %d)\n",
		       init_filename, ret);
	return ret;
}

extern "C" void __init console_on_rootfs(void)
{
	struct file *file = filp_open("/dev/console", O_RDWR, 0);

	if (IS_ERR(file)) {
		pr_err("Warning: unable to open an initial console.\n");
		return;
	}
	init_dup(file);
	init_dup(file);
	init_dup(file);
	fput(file);
}

extern "C" noinline void __init kernel_init_freeable(void)
{
	gfp_allowed_mask = __GFP_BITS_MASK;
	set_mems_allowed_all();

	set_cad_pid_to_current();

	smp_prepare_cpus(setup_max_cpus);

	workqueue_init();
	init_mm_internals();
	rcu_init_tasks_generic();

	do_pre_smp_initcalls();

	smp_init();
	sched_init_smp();
	workqueue_init_topology();
	async_init();
	padata_init();
	page_alloc_init_late();

	cpuset_init_smp();
	driver_init();
	init_irq_proc();
	do_initcalls();
	ktest_run_stage(KTEST_LATE);

	wait_for_initramfs();
	console_on_rootfs();

	if (init_eaccess(ramdisk_execute_command) != 0) {
		ramdisk_execute_command = nullptr;
		prepare_namespace();
	}

	integrity_load_keys();
}

extern "C" int kernel_init(void *)
{
	int ret;

	wait_for_completion(&kthreadd_done);

	kernel_init_freeable();
	async_synchronize_full();

	system_state = SYSTEM_FREEING_INITMEM;
	free_initmem();
	if (rodata_enabled) {
		flush_module_init_free_work();
		mark_rodata_ro();
	} else {
		pr_info("Kernel memory protection disabled.\n");
	}
	pti_finalize();
	system_state = SYSTEM_RUNNING;

	rcu_end_inkernel_boot();
	do_sysctl_args();

	if (ramdisk_execute_command) {
		ret = run_init_process(ramdisk_execute_command);
		if (!ret)
			return 0;
		pr_err("Failed to execute %s (error %d)\n", ramdisk_execute_command, ret);
	}

	if (execute_command) {
		ret = run_init_process(execute_command);
		if (!ret)
			return 0;
		panic("Requested init %s failed (error %d).", execute_command, ret);
	}

	if (!try_to_run_init_process("/sbin/init") || !try_to_run_init_process("/etc/init") ||
	    !try_to_run_init_process("/bin/init") || !try_to_run_init_process("/bin/sh"))
		return 0;

	panic("No working init found.  Try passing init= option to kernel. "
	      "See Orvex Documentation/admin-guide/init.rst for guidance.");
}
