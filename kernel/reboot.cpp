// Shutting the system down: the reboot system call, the orderly restart, halt and power-off
// paths with their notifier chains, the immediate emergency restart, the registry of the
// handlers that actually restart or power the machine off, the "reboot=" option and the
// reboot attributes, user-space-driven orderly shutdown, the hardware-protection shutdown
// and Ctrl-Alt-Del.
#define pr_fmt(fmt) "reboot: " fmt
#include <orvex/kmsg_dump.h>
#include <orvex/reboot.h>
#include <orvex/syscalls.h>
#include <orvex/bug.h>
#include <orvex/cmdline.h>
#include <orvex/ctype.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/kstrtox.h>
#include <orvex/mutex.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/console.h>
#include <orvex/cpumask.h>
#include <orvex/device.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/start_kernel.h>
#include <orvex/string.h>
#include <orvex/syscore_ops.h>
#include <orvex/sysctl.h>
#include <orvex/workqueue.h>

// Services of other subsystems used here. Temporary declarations and types until their
// headers have them; the stubs stand in until the subsystems are built.
struct pid;
struct pid_namespace;
__BEGIN_DECLS
int __usermodehelper_disable(int depth);
int call_usermodehelper(const char *path, char **argv, char **envp, int wait);
void emergency_sync(void);
void cpu_hotplug_disable(void);
int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask);
bool capable(int cap);
struct pid_namespace *task_active_pid_ns(struct task_struct *tsk);
int reboot_pid_ns(struct pid_namespace *pid_ns, int cmd);
long strncpy_from_user(char *dst, const char *src, long count);
[[noreturn]] void do_exit(long code);
struct pid *find_vpid(int nr);
int kill_pid(struct pid *pid, int sig, int priv);
struct task_struct *get_current(void);
__END_DECLS

namespace {

constexpr int CAP_SYS_BOOT = 22;
constexpr int SIGINT = 2;
constexpr int UMH_WAIT_EXEC = 1;
constexpr int UMH_DISABLED = 2;

} // namespace

enum reboot_mode reboot_mode = REBOOT_COLD;
enum reboot_mode panic_reboot_mode = REBOOT_UNDEFINED;
enum reboot_type reboot_type = BOOT_ACPI;
int reboot_force;
int reboot_cpu;
int reboot_default = 1;
int C_A_D = 1;
// The receiver of Ctrl-Alt-Del when it does not restart at once: the init process.
int cad_pid;
char poweroff_cmd[POWEROFF_CMD_LEN] = "/sbin/poweroff";
void (*pm_power_off)(void);
bool poweroff_fallback_to_halt;
DEFINE_MUTEX(system_transition_mutex);

// Told 1 (restart, with the command), 2 (halt) or 3 (power off) before devices go down.
BLOCKING_NOTIFIER_HEAD(reboot_notifier_list);

namespace {

const char reboot_cmd[] = "/sbin/reboot";

// Called after device shutdown, before moving to the reboot processor.
BLOCKING_NOTIFIER_HEAD(restart_prep_handler_list);
BLOCKING_NOTIFIER_HEAD(power_off_prep_handler_list);
// The handlers that restart or power off, called with interrupts off on one processor.
ATOMIC_NOTIFIER_HEAD(restart_handler_list);
ATOMIC_NOTIFIER_HEAD(power_off_handler_list);

// The single handler of the platform priority, allocated statically.
struct sys_off_handler platform_sys_off_handler;
bool platform_sys_off_handler_in_use;
struct sys_off_handler *platform_power_off_handler;

void usermodehelper_disable(void)
{
	__usermodehelper_disable(UMH_DISABLED);
}

void kernel_shutdown_prepare(enum system_states state)
{
	blocking_notifier_call_chain(&reboot_notifier_list,
				     state == SYSTEM_HALT ? SYS_HALT : SYS_POWER_OFF, nullptr);
	system_state = state;
	usermodehelper_disable();
	device_shutdown();
}

void do_kernel_restart_prepare(void)
{
	blocking_notifier_call_chain(&restart_prep_handler_list, 0, nullptr);
}

void do_kernel_power_off_prepare(void)
{
	blocking_notifier_call_chain(&power_off_prep_handler_list, 0, nullptr);
}

struct sys_off_handler *alloc_sys_off_handler(int priority)
{
	struct sys_off_handler *handler;

	if (priority == SYS_OFF_PRIO_PLATFORM) {
		if (platform_sys_off_handler_in_use)
			return (struct sys_off_handler *)ERR_PTR(-EBUSY);
		platform_sys_off_handler_in_use = true;
		handler = &platform_sys_off_handler;
	} else {
		// A power-off or restart in progress must not sleep for memory.
		gfp_t flags = system_state > SYSTEM_RUNNING ? GFP_ATOMIC : GFP_KERNEL;

		handler = (struct sys_off_handler *)kmalloc(sizeof(*handler), flags);
		if (!handler)
			return (struct sys_off_handler *)ERR_PTR(-ENOMEM);
	}
	memset(handler, 0, sizeof(*handler));
	return handler;
}

void free_sys_off_handler(struct sys_off_handler *handler)
{
	if (handler == &platform_sys_off_handler) {
		memset(handler, 0, sizeof(*handler));
		platform_sys_off_handler_in_use = false;
	} else {
		kfree(handler);
	}
}

int sys_off_notify(struct notifier_block *nb, unsigned long mode, void *cmd)
{
	struct sys_off_handler *handler = container_of(nb, struct sys_off_handler, nb);
	struct sys_off_data data = {};

	data.cb_data = handler->cb_data;
	data.mode = (int)mode;
	data.cmd = (const char *)cmd;
	data.dev = handler->dev;
	return handler->sys_off_cb(&data);
}

void devm_unregister_sys_off_handler(void *data)
{
	unregister_sys_off_handler((struct sys_off_handler *)data);
}

void devm_unregister_reboot_notifier(void *data)
{
	WARN_ON(unregister_reboot_notifier((struct notifier_block *)data));
}

int platform_power_off_notify(struct sys_off_data *data)
{
	void (*power_off)(void) = (void (*)(void))data->cb_data;

	power_off();
	return NOTIFY_DONE;
}

int legacy_pm_power_off(struct sys_off_data *)
{
	if (pm_power_off)
		pm_power_off();
	return NOTIFY_DONE;
}

// Orderly shutdown through a user program.
int run_cmd(const char *cmd)
{
	static char home[] = "HOME=/";
	static char path[] = "PATH=/sbin:/bin:/usr/sbin:/usr/bin";
	static char *envp[] = { home, path, nullptr };
	char **argv;
	int ret;

	argv = argv_split(GFP_KERNEL, cmd, nullptr);
	if (argv) {
		ret = call_usermodehelper(argv[0], argv, envp, UMH_WAIT_EXEC);
		argv_free(argv);
	} else {
		ret = -ENOMEM;
	}
	return ret;
}

int __orderly_reboot(void)
{
	int ret = run_cmd(reboot_cmd);

	if (ret) {
		pr_warn("Failed to start orderly reboot: forcing the issue\n");
		emergency_sync();
		kernel_restart(nullptr);
	}
	return ret;
}

int __orderly_poweroff(bool force)
{
	int ret = run_cmd(poweroff_cmd);

	if (ret && force) {
		pr_warn("Failed to start orderly shutdown: forcing the issue\n");
		emergency_sync();
		kernel_power_off();
	}
	return ret;
}

bool poweroff_force;

void poweroff_work_func(struct work_struct *)
{
	__orderly_poweroff(poweroff_force);
}
DECLARE_WORK(poweroff_work, poweroff_work_func);

void reboot_work_func(struct work_struct *)
{
	__orderly_reboot();
}
DECLARE_WORK(reboot_work, reboot_work_func);

// The fallback when an orderly power-off for hardware protection did not end the system in
// time.
void hw_failure_emergency_poweroff_func(struct work_struct *)
{
	pr_emerg("Hardware protection timed-out. Trying forced poweroff\n");
	kernel_power_off();
	pr_emerg("Hardware protection shutdown failed. Trying emergency restart\n");
	emergency_restart();
}
DECLARE_DELAYED_WORK(hw_failure_emergency_poweroff_work, hw_failure_emergency_poweroff_func);

int hw_protection_allowed = 1;

void deferred_cad(struct work_struct *)
{
	kernel_restart(nullptr);
}
DECLARE_WORK(cad_work, deferred_cad);

} // namespace

extern "C" {

void emergency_restart(void)
{
	kmsg_dump_desc(KMSG_DUMP_EMERG, nullptr);
	system_state = SYSTEM_RESTART;
	machine_emergency_restart();
}

void kernel_restart_prepare(char *cmd)
{
	blocking_notifier_call_chain(&reboot_notifier_list, SYS_RESTART, cmd);
	system_state = SYSTEM_RESTART;
	usermodehelper_disable();
	device_shutdown();
}

void migrate_to_reboot_cpu(void)
{
	struct task_struct *task = get_current();
	unsigned int cpu = (unsigned int)reboot_cpu;

	cpu_hotplug_disable();
	if (!cpu_online(cpu))
		cpu = cpumask_first(cpu_online_mask);
	// No other task may move this one once it is bound.
	task->flags |= PF_NO_SETAFFINITY;
	set_cpus_allowed_ptr(task, cpumask_of(cpu));
}

void kernel_restart(char *cmd)
{
	kernel_restart_prepare(cmd);
	do_kernel_restart_prepare();
	migrate_to_reboot_cpu();
	syscore_shutdown();
	if (!cmd)
		pr_emerg("Restarting system\n");
	else
		pr_emerg("Restarting system with command '%s'\n", cmd);
	kmsg_dump_desc(KMSG_DUMP_SHUTDOWN, nullptr);
	machine_restart(cmd);
}

void kernel_halt(void)
{
	kernel_shutdown_prepare(SYSTEM_HALT);
	migrate_to_reboot_cpu();
	syscore_shutdown();
	if (poweroff_fallback_to_halt)
		pr_emerg("Power off not available: System halted instead\n");
	else
		pr_emerg("System halted\n");
	kmsg_dump_desc(KMSG_DUMP_SHUTDOWN, nullptr);
	machine_halt();
}

void kernel_power_off(void)
{
	kernel_shutdown_prepare(SYSTEM_POWER_OFF);
	do_kernel_power_off_prepare();
	migrate_to_reboot_cpu();
	syscore_shutdown();
	pr_emerg("Power down\n");
	pr_flush(1000, true);
	kmsg_dump_desc(KMSG_DUMP_SHUTDOWN, nullptr);
	machine_power_off();
}

SYSCALL_DEFINE4(reboot, int, magic1, int, magic2, unsigned int, cmd, void *, arg)
{
	char buffer[256];
	long ret = 0;

	// The capability in the namespace owning the caller's pid namespace; there is only the
	// initial one.
	if (!capable(CAP_SYS_BOOT))
		return -EPERM;

	if ((unsigned int)magic1 != REBOOT_MAGIC1 ||
	    ((unsigned int)magic2 != REBOOT_MAGIC2 && (unsigned int)magic2 != REBOOT_MAGIC2A &&
	     (unsigned int)magic2 != REBOOT_MAGIC2B && (unsigned int)magic2 != REBOOT_MAGIC2C))
		return -EINVAL;

	// A child pid namespace handles the request itself, by ending its init.
	ret = reboot_pid_ns(task_active_pid_ns(get_current()), (int)cmd);
	if (ret)
		return ret;

	if (cmd == REBOOT_CMD_POWER_OFF && !kernel_can_power_off()) {
		poweroff_fallback_to_halt = true;
		cmd = REBOOT_CMD_HALT;
	}

	mutex_guard guard(&system_transition_mutex);
	switch (cmd) {
	case REBOOT_CMD_RESTART:
		kernel_restart(nullptr);
		break;

	case REBOOT_CMD_CAD_ON:
		C_A_D = 1;
		break;

	case REBOOT_CMD_CAD_OFF:
		C_A_D = 0;
		break;

	case REBOOT_CMD_HALT:
		kernel_halt();
		do_exit(0);

	case REBOOT_CMD_POWER_OFF:
		kernel_power_off();
		do_exit(0);

	case REBOOT_CMD_RESTART2:
		ret = strncpy_from_user(buffer, (const char *)arg, sizeof(buffer) - 1);
		if (ret < 0) {
			ret = -EFAULT;
			break;
		}
		buffer[sizeof(buffer) - 1] = '\0';
		kernel_restart(buffer);
		break;

	default:
		ret = -EINVAL;
		break;
	}
	return ret;
}

int register_reboot_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&reboot_notifier_list, nb);
}

int unregister_reboot_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&reboot_notifier_list, nb);
}

int devm_register_reboot_notifier(struct device *dev, struct notifier_block *nb)
{
	int ret = register_reboot_notifier(nb);

	if (ret)
		return ret;
	return devm_add_action_or_reset(dev, devm_unregister_reboot_notifier, nb);
}

int register_restart_handler(struct notifier_block *nb)
{
	return atomic_notifier_chain_register(&restart_handler_list, nb);
}

int unregister_restart_handler(struct notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&restart_handler_list, nb);
}

struct sys_off_handler *register_sys_off_handler(enum sys_off_mode mode, int priority,
						 int (*callback)(struct sys_off_data *data),
						 void *cb_data)
{
	struct sys_off_handler *handler;
	int err;

	handler = alloc_sys_off_handler(priority);
	if (IS_ERR(handler))
		return handler;

	switch (mode) {
	case SYS_OFF_MODE_POWER_OFF_PREPARE:
		handler->list = &power_off_prep_handler_list;
		handler->blocking = true;
		break;
	case SYS_OFF_MODE_POWER_OFF:
		handler->list = &power_off_handler_list;
		break;
	case SYS_OFF_MODE_RESTART_PREPARE:
		handler->list = &restart_prep_handler_list;
		handler->blocking = true;
		break;
	case SYS_OFF_MODE_RESTART:
		handler->list = &restart_handler_list;
		break;
	default:
		free_sys_off_handler(handler);
		return (struct sys_off_handler *)ERR_PTR(-EINVAL);
	}

	handler->nb.notifier_call = sys_off_notify;
	handler->nb.priority = priority;
	handler->sys_off_cb = callback;
	handler->cb_data = cb_data;
	handler->mode = mode;

	// The default priority may be shared; any other must be unique on its chain.
	if (handler->blocking) {
		auto *list = (struct blocking_notifier_head *)handler->list;
		if (priority == SYS_OFF_PRIO_DEFAULT)
			err = blocking_notifier_chain_register(list, &handler->nb);
		else
			err = blocking_notifier_chain_register_unique_prio(list, &handler->nb);
	} else {
		auto *list = (struct atomic_notifier_head *)handler->list;
		if (priority == SYS_OFF_PRIO_DEFAULT)
			err = atomic_notifier_chain_register(list, &handler->nb);
		else
			err = atomic_notifier_chain_register_unique_prio(list, &handler->nb);
	}

	if (err) {
		free_sys_off_handler(handler);
		return (struct sys_off_handler *)ERR_PTR(err);
	}
	return handler;
}

void unregister_sys_off_handler(struct sys_off_handler *handler)
{
	int err;

	if (IS_ERR_OR_NULL(handler))
		return;

	if (handler->blocking)
		err = blocking_notifier_chain_unregister(
			(struct blocking_notifier_head *)handler->list, &handler->nb);
	else
		err = atomic_notifier_chain_unregister((struct atomic_notifier_head *)handler->list,
						       &handler->nb);
	WARN_ON(err);
	free_sys_off_handler(handler);
}

int devm_register_sys_off_handler(struct device *dev, enum sys_off_mode mode, int priority,
				  int (*callback)(struct sys_off_data *data), void *cb_data)
{
	struct sys_off_handler *handler;

	handler = register_sys_off_handler(mode, priority, callback, cb_data);
	if (IS_ERR(handler))
		return (int)PTR_ERR(handler);
	handler->dev = dev;
	return devm_add_action_or_reset(dev, devm_unregister_sys_off_handler, handler);
}

int devm_register_power_off_handler(struct device *dev,
				    int (*callback)(struct sys_off_data *data), void *cb_data)
{
	return devm_register_sys_off_handler(dev, SYS_OFF_MODE_POWER_OFF, SYS_OFF_PRIO_DEFAULT,
					     callback, cb_data);
}

int devm_register_restart_handler(struct device *dev, int (*callback)(struct sys_off_data *data),
				  void *cb_data)
{
	return devm_register_sys_off_handler(dev, SYS_OFF_MODE_RESTART, SYS_OFF_PRIO_DEFAULT,
					     callback, cb_data);
}

int register_platform_power_off(void (*power_off)(void))
{
	struct sys_off_handler *handler;

	handler = register_sys_off_handler(SYS_OFF_MODE_POWER_OFF, SYS_OFF_PRIO_PLATFORM,
					   platform_power_off_notify, (void *)power_off);
	if (IS_ERR(handler))
		return (int)PTR_ERR(handler);
	platform_power_off_handler = handler;
	return 0;
}

void unregister_platform_power_off(void (*power_off)(void))
{
	if (platform_power_off_handler &&
	    platform_power_off_handler->cb_data == (void *)power_off) {
		unregister_sys_off_handler(platform_power_off_handler);
		platform_power_off_handler = nullptr;
	}
}

bool kernel_can_power_off(void)
{
	return !atomic_notifier_call_chain_is_empty(&power_off_handler_list) || pm_power_off;
}

void do_kernel_restart(char *cmd)
{
	atomic_notifier_call_chain(&restart_handler_list, (unsigned long)reboot_mode, cmd);
}

void do_kernel_power_off(void)
{
	struct sys_off_handler *sys_off = nullptr;

	// The legacy hook joins the chain for the length of the call.
	if (pm_power_off)
		sys_off = register_sys_off_handler(SYS_OFF_MODE_POWER_OFF, SYS_OFF_PRIO_DEFAULT,
						   legacy_pm_power_off, nullptr);
	atomic_notifier_call_chain(&power_off_handler_list, 0, nullptr);
	unregister_sys_off_handler(sys_off);
}

void orderly_poweroff(bool force)
{
	// Once asked for, forcing stays.
	if (force)
		poweroff_force = true;
	schedule_work(&poweroff_work);
}

void orderly_reboot(void)
{
	schedule_work(&reboot_work);
}

void __hw_protection_shutdown(const char *reason, int ms_until_forced, bool shutdown)
{
	pr_emerg("HARDWARE PROTECTION shutdown (%s)\n", reason);

	// Only the first request proceeds.
	if (__atomic_sub_fetch(&hw_protection_allowed, 1, __ATOMIC_SEQ_CST) != 0)
		return;

	// A forced power-off in case the orderly one does not finish in time.
	if (ms_until_forced > 0)
		queue_delayed_work_on(WORK_CPU_UNBOUND, system_wq,
				      &hw_failure_emergency_poweroff_work,
				      ((unsigned long)ms_until_forced * HZ + 999) / 1000);
	if (shutdown)
		orderly_poweroff(true);
	else
		orderly_reboot();
}

void set_cad_pid_to_current(void)
{
	cad_pid = get_current()->pid;
}

void ctrl_alt_del(void)
{
	if (C_A_D)
		schedule_work(&cad_work);
	else
		kill_pid(find_vpid(cad_pid), SIGINT, 1);
}

ssize_t reboot_mode_show(char *buf)
{
	const char *val;

	switch (reboot_mode) {
	case REBOOT_COLD:
		val = "cold";
		break;
	case REBOOT_WARM:
		val = "warm";
		break;
	case REBOOT_HARD:
		val = "hard";
		break;
	case REBOOT_SOFT:
		val = "soft";
		break;
	case REBOOT_GPIO:
		val = "gpio";
		break;
	default:
		val = "undefined";
		break;
	}
	return sprintf(buf, "%s\n", val);
}

ssize_t reboot_mode_store(const char *buf, size_t count)
{
	if (!capable(CAP_SYS_BOOT))
		return -EPERM;

	if (!strncmp(buf, "cold", 4))
		reboot_mode = REBOOT_COLD;
	else if (!strncmp(buf, "warm", 4))
		reboot_mode = REBOOT_WARM;
	else if (!strncmp(buf, "hard", 4))
		reboot_mode = REBOOT_HARD;
	else if (!strncmp(buf, "soft", 4))
		reboot_mode = REBOOT_SOFT;
	else if (!strncmp(buf, "gpio", 4))
		reboot_mode = REBOOT_GPIO;
	else
		return -EINVAL;

	reboot_default = 0;
	return (ssize_t)count;
}

ssize_t reboot_type_show(char *buf)
{
	const char *val;

	switch (reboot_type) {
	case BOOT_TRIPLE:
		val = "triple";
		break;
	case BOOT_KBD:
		val = "kbd";
		break;
	case BOOT_BIOS:
		val = "bios";
		break;
	case BOOT_ACPI:
		val = "acpi";
		break;
	case BOOT_EFI:
		val = "efi";
		break;
	case BOOT_CF9_FORCE:
		val = "pci";
		break;
	default:
		val = "undefined";
		break;
	}
	return sprintf(buf, "%s\n", val);
}

ssize_t reboot_type_store(const char *buf, size_t count)
{
	static const struct {
		const char *word;
		enum reboot_type type;
	} types[] = {
		{ "triple", BOOT_TRIPLE }, { "kbd", BOOT_KBD }, { "bios", BOOT_BIOS },
		{ "acpi", BOOT_ACPI },	   { "efi", BOOT_EFI }, { "pci", BOOT_CF9_FORCE },
	};

	if (!capable(CAP_SYS_BOOT))
		return -EPERM;

	for (const auto &t : types) {
		if (!strncmp(buf, t.word, strlen(t.word))) {
			reboot_type = t.type;
			reboot_default = 0;
			return (ssize_t)count;
		}
	}
	return -EINVAL;
}

ssize_t reboot_force_show(char *buf)
{
	return sprintf(buf, "%d\n", reboot_force);
}

ssize_t reboot_force_store(const char *buf, size_t count)
{
	bool res;

	if (!capable(CAP_SYS_BOOT))
		return -EPERM;
	if (kstrtobool(buf, &res))
		return -EINVAL;

	reboot_default = 0;
	reboot_force = res;
	return (ssize_t)count;
}

ssize_t reboot_cpu_show(char *buf)
{
	return sprintf(buf, "%d\n", reboot_cpu);
}

ssize_t reboot_cpu_store(const char *buf, size_t count)
{
	unsigned int cpunum;
	int rc;

	if (!capable(CAP_SYS_BOOT))
		return -EPERM;

	rc = kstrtouint(buf, 0, &cpunum);
	if (rc)
		return rc;
	if (cpunum >= num_possible_cpus())
		return -ERANGE;

	reboot_default = 0;
	reboot_cpu = (int)cpunum;
	return (ssize_t)count;
}

// "reboot=" tokens, comma-separated: w, c, h, s, g choose the mode (with "panic_" in front,
// the mode a panic restarts with); s<n> or smp<n> the processor that restarts; a, b, e, k,
// p, t the method; f forces the restart without the orderly shutdown of processors.
int reboot_setup(char *str)
{
	for (;;) {
		enum reboot_mode *mode;

		// Any user choice turns the machine quirk table off.
		reboot_default = 0;

		if (!strncmp(str, "panic_", 6)) {
			mode = &panic_reboot_mode;
			str += 6;
		} else {
			mode = &reboot_mode;
		}

		switch (*str) {
		case 'w':
			*mode = REBOOT_WARM;
			break;

		case 'c':
			*mode = REBOOT_COLD;
			break;

		case 'h':
			*mode = REBOOT_HARD;
			break;

		case 's':
			str += str[1] == 'm' && str[2] == 'p' ? 3 : 1;
			if (isdigit(str[0])) {
				int cpu = (int)simple_strtoul(str, nullptr, 0);

				if (cpu >= (int)num_possible_cpus()) {
					pr_err("Ignoring the CPU number in reboot= option. CPU %d exceeds possible cpu number %d\n",
					       cpu, (int)num_possible_cpus());
					break;
				}
				reboot_cpu = cpu;
			} else {
				*mode = REBOOT_SOFT;
			}
			break;

		case 'g':
			*mode = REBOOT_GPIO;
			break;

		case 'b':
		case 'a':
		case 'k':
		case 't':
		case 'e':
		case 'p':
			reboot_type = (enum reboot_type)*str;
			break;

		case 'f':
			reboot_force = 1;
			break;
		}

		str = strchr(str, ',');
		if (!str)
			break;
		str++;
	}
	return 1;
}

} // extern "C"

__setup("reboot=", reboot_setup);

namespace {

constinit const struct ctl_table kern_reboot_table[] = {
	{ "poweroff_cmd", poweroff_cmd, POWEROFF_CMD_LEN, 0644, proc_dostring, nullptr, nullptr,
	  nullptr },
	{ "ctrl-alt-del", &C_A_D, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr },
};

} // namespace

extern "C" int __init kernel_reboot_sysctls_init(void)
{
	register_sysctl_init("kernel", kern_reboot_table);
	return 0;
}

late_initcall(kernel_reboot_sysctls_init);
