// Restart, halt and power-off: the shutdown paths, their notifier chains, the handlers that
// actually restart or power the machine off, and the settings the architecture reads.
#pragma once
#include <orvex/types.h>
#include <orvex/notifier.h>
#include <uapi/reboot.h>

struct device;
struct mutex;

enum reboot_mode {
	REBOOT_UNDEFINED = -1,
	REBOOT_COLD = 0,
	REBOOT_WARM = 1,
	REBOOT_HARD = 2,
	REBOOT_SOFT = 3,
	REBOOT_GPIO = 4,
};

// Restart methods, by the letter of the "reboot=" option.
enum reboot_type {
	BOOT_TRIPLE = 't',
	BOOT_KBD = 'k',
	BOOT_BIOS = 'b',
	BOOT_ACPI = 'a',
	BOOT_EFI = 'e',
	BOOT_CF9_FORCE = 'p',
	BOOT_CF9_SAFE = 'q',
};

// Actions on reboot_notifier_list.
constexpr unsigned long SYS_DOWN = 0x0001; // restart
constexpr unsigned long SYS_RESTART = SYS_DOWN;
constexpr unsigned long SYS_HALT = 0x0002;
constexpr unsigned long SYS_POWER_OFF = 0x0003;

enum sys_off_mode {
	SYS_OFF_MODE_POWER_OFF_PREPARE = 0,
	SYS_OFF_MODE_POWER_OFF = 1,
	SYS_OFF_MODE_RESTART_PREPARE = 2,
	SYS_OFF_MODE_RESTART = 3,
};

// Priorities of sys-off handlers: several may share the default; the platform priority is
// reserved for the one platform handler; any other must be unique on its chain.
constexpr int SYS_OFF_PRIO_PLATFORM = -256;
constexpr int SYS_OFF_PRIO_DEFAULT = 0;

// What a sys-off callback is given.
struct sys_off_data {
	int mode; // the chain's action: reboot_mode for restart handlers, 0 otherwise
	void *cb_data;
	const char *cmd; // restart command or NULL
	struct device *dev;
};

struct sys_off_handler {
	struct notifier_block nb;
	int (*sys_off_cb)(struct sys_off_data *data);
	void *cb_data;
	enum sys_off_mode mode;
	bool blocking;
	void *list;
	struct device *dev;
};

constexpr size_t POWEROFF_CMD_LEN = 256;

__BEGIN_DECLS

extern enum reboot_mode reboot_mode;
extern enum reboot_mode panic_reboot_mode;
extern enum reboot_type reboot_type;
extern int reboot_force;
extern int reboot_cpu;
extern int reboot_default;
extern int C_A_D;
extern char poweroff_cmd[POWEROFF_CMD_LEN];
extern void (*pm_power_off)(void);
extern bool poweroff_fallback_to_halt;
extern struct mutex system_transition_mutex;

extern struct blocking_notifier_head reboot_notifier_list;

long __do_sys_reboot(int magic1, int magic2, unsigned int cmd, void *arg);

void kernel_restart(char *cmd);
void kernel_halt(void);
void kernel_power_off(void);
void kernel_restart_prepare(char *cmd);
void emergency_restart(void);

int register_reboot_notifier(struct notifier_block *nb);
int unregister_reboot_notifier(struct notifier_block *nb);
int devm_register_reboot_notifier(struct device *dev, struct notifier_block *nb);
int register_restart_handler(struct notifier_block *nb);
int unregister_restart_handler(struct notifier_block *nb);

struct sys_off_handler *register_sys_off_handler(enum sys_off_mode mode, int priority,
						 int (*callback)(struct sys_off_data *data),
						 void *cb_data);
void unregister_sys_off_handler(struct sys_off_handler *handler);
int devm_register_sys_off_handler(struct device *dev, enum sys_off_mode mode, int priority,
				  int (*callback)(struct sys_off_data *data), void *cb_data);
int devm_register_power_off_handler(struct device *dev,
				    int (*callback)(struct sys_off_data *data), void *cb_data);
int devm_register_restart_handler(struct device *dev, int (*callback)(struct sys_off_data *data),
				  void *cb_data);
int register_platform_power_off(void (*power_off)(void));
void unregister_platform_power_off(void (*power_off)(void));

bool kernel_can_power_off(void);
void do_kernel_restart(char *cmd);
void do_kernel_power_off(void);

void orderly_poweroff(bool force);
void orderly_reboot(void);
void __hw_protection_shutdown(const char *reason, int ms_until_forced, bool shutdown);
void ctrl_alt_del(void);
void migrate_to_reboot_cpu(void);

// The "reboot=" option and the attributes of /sys/kernel/reboot.
int reboot_setup(char *str);
ssize_t reboot_mode_show(char *buf);
ssize_t reboot_mode_store(const char *buf, size_t count);
ssize_t reboot_type_show(char *buf);
ssize_t reboot_type_store(const char *buf, size_t count);
ssize_t reboot_force_show(char *buf);
ssize_t reboot_force_store(const char *buf, size_t count);
ssize_t reboot_cpu_show(char *buf);
ssize_t reboot_cpu_store(const char *buf, size_t count);

// The architecture's side.
void machine_restart(char *cmd);
void machine_halt(void);
void machine_power_off(void);
void machine_shutdown(void);
void machine_emergency_restart(void);

__END_DECLS
