// Reboot and power-off: the "reboot=" option, the reboot attributes, the sys-off handler
// registry and its chains, the reboot notifier chain and the system call's checks.
//
// The boot option ktest_reboot=<how> (test image only) ends the boot in the late stage by
// one of the real paths, for boot checks that watch the machine reset:
//   emergency  emergency_restart()
//   restart    kernel_restart(NULL)
//   panic      panic("ktest_reboot")
#include <asm/processor.h>
#include <orvex/smp.h>
#include "testing/ktest/ktest.h"
#include "kernel/tests/console_capture.h"
#include <orvex/cpumask.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/reboot.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

KTEST_SUITE(reboot, KTEST_EARLY);

namespace {

console_capture cap;

// Saves and restores the settings the cases change.
struct reboot_settings_guard {
	enum reboot_mode mode = reboot_mode;
	enum reboot_mode panic_mode = panic_reboot_mode;
	enum reboot_type type = reboot_type;
	int force = reboot_force;
	int cpu = reboot_cpu;
	int dflt = reboot_default;
	int cad = C_A_D;
	~reboot_settings_guard()
	{
		reboot_mode = mode;
		panic_reboot_mode = panic_mode;
		reboot_type = type;
		reboot_force = force;
		reboot_cpu = cpu;
		reboot_default = dflt;
		C_A_D = cad;
	}
};

void reset_settings()
{
	reboot_mode = REBOOT_COLD;
	panic_reboot_mode = REBOOT_UNDEFINED;
	reboot_type = BOOT_ACPI;
	reboot_force = 0;
	reboot_cpu = 0;
	reboot_default = 1;
}

} // namespace

KTEST(reboot, option)
{
	static const struct {
		const char *value;
		enum reboot_mode mode;
		enum reboot_mode panic_mode;
		enum reboot_type type;
		int force;
		int cpu;
		bool ignored_cpu_message;
	} cases[] = {
		{ "w", REBOOT_WARM, REBOOT_UNDEFINED, BOOT_ACPI, 0, 0, false },
		{ "c", REBOOT_COLD, REBOOT_UNDEFINED, BOOT_ACPI, 0, 0, false },
		{ "h,g", REBOOT_GPIO, REBOOT_UNDEFINED, BOOT_ACPI, 0, 0, false },
		{ "s", REBOOT_SOFT, REBOOT_UNDEFINED, BOOT_ACPI, 0, 0, false },
		{ "warm,s0", REBOOT_WARM, REBOOT_UNDEFINED, BOOT_ACPI, 0, 0, false },
		{ "smp0,k", REBOOT_COLD, REBOOT_UNDEFINED, BOOT_KBD, 0, 0, false },
		{ "panic_w", REBOOT_COLD, REBOOT_WARM, BOOT_ACPI, 0, 0, false },
		{ "panic_s,h", REBOOT_HARD, REBOOT_SOFT, BOOT_ACPI, 0, 0, false },
		{ "t", REBOOT_COLD, REBOOT_UNDEFINED, BOOT_TRIPLE, 0, 0, false },
		{ "p,f", REBOOT_COLD, REBOOT_UNDEFINED, BOOT_CF9_FORCE, 1, 0, false },
		{ "b", REBOOT_COLD, REBOOT_UNDEFINED, BOOT_BIOS, 0, 0, false },
		{ "e", REBOOT_COLD, REBOOT_UNDEFINED, BOOT_EFI, 0, 0, false },
		{ "a,k", REBOOT_COLD, REBOOT_UNDEFINED, BOOT_KBD, 0, 0, false },
		{ "x,q,", REBOOT_COLD, REBOOT_UNDEFINED, BOOT_ACPI, 0, 0, false }, // ignored letters
		{ "", REBOOT_COLD, REBOOT_UNDEFINED, BOOT_ACPI, 0, 0, false },
	};
	reboot_settings_guard g;
	char buf[32];

	for (const auto &c : cases) {
		reset_settings();
		strscpy(buf, c.value, sizeof(buf));
		capture_start(&cap);
		int ret = reboot_setup(buf);
		capture_stop();
		bool message = capture_has(&cap, "reboot: Ignoring the CPU number in reboot= option. CPU ");
		if (ret != 1 || reboot_mode != c.mode || panic_reboot_mode != c.panic_mode ||
		    reboot_type != c.type || reboot_force != c.force || reboot_cpu != c.cpu ||
		    message != c.ignored_cpu_message || reboot_default != 0)
			ktest_fail(t, __FILE__, __LINE__,
				   "\"%s\": ret %d mode %d panic mode %d type %c force %d cpu %d message %d default %d",
				   c.value, ret, reboot_mode, panic_reboot_mode, (char)reboot_type,
				   reboot_force, reboot_cpu, message, reboot_default);
	}

	// The CPU number must name a possible processor of this machine: the last one is taken,
	// the next and any beyond are refused with the message, and the mode letter still counts.
	const unsigned int n = num_possible_cpus();
	const unsigned int cpus[] = { n - 1, n, n + 6 };
	for (unsigned int cpu : cpus) {
		reset_settings();
		snprintf(buf, sizeof(buf), "%s%u,w", cpu == n ? "s" : "smp", cpu);
		capture_start(&cap);
		int ret = reboot_setup(buf);
		capture_stop();
		char msg[128];
		snprintf(msg, sizeof(msg),
			 "reboot: Ignoring the CPU number in reboot= option. CPU %u exceeds possible cpu number %u\n",
			 cpu, n);
		KTEST_EXPECT_EQ(t, ret, 1);
		KTEST_EXPECT_EQ(t, reboot_mode, REBOOT_WARM);
		KTEST_EXPECT_EQ(t, reboot_cpu, cpu < n ? (int)cpu : 0);
		KTEST_EXPECT_EQ(t, capture_has(&cap, msg), cpu >= n);
	}
}

KTEST(reboot, attributes)
{
	reboot_settings_guard g;
	char buf[32];

	static const struct {
		const char *write;
		ssize_t ret;
		const char *read;
	} modes[] = {
		{ "warm\n", 5, "warm\n" }, { "cold", 4, "cold\n" },   { "hard", 4, "hard\n" },
		{ "soft", 4, "soft\n" },   { "gpio", 4, "gpio\n" },   { "warmth", 6, "warm\n" },
		{ "war", -EINVAL, "warm\n" }, { "bogus", -EINVAL, "warm\n" },
	};
	reset_settings();
	for (const auto &m : modes) {
		KTEST_EXPECT_EQ(t, reboot_mode_store(m.write, strlen(m.write)), m.ret);
		reboot_mode_show(buf);
		KTEST_EXPECT_STREQ(t, buf, m.read);
	}
	KTEST_EXPECT_EQ(t, reboot_default, 0);
	reboot_mode = REBOOT_UNDEFINED;
	reboot_mode_show(buf);
	KTEST_EXPECT_STREQ(t, buf, "undefined\n");

	static const struct {
		const char *write;
		ssize_t ret;
		const char *read;
	} types[] = {
		{ "triple", 6, "triple\n" }, { "kbd", 3, "kbd\n" }, { "bios", 4, "bios\n" },
		{ "acpi", 4, "acpi\n" },     { "efi", 3, "efi\n" }, { "pci\n", 4, "pci\n" },
		{ "cf9", -EINVAL, "pci\n" },
	};
	reset_settings();
	for (const auto &ty : types) {
		KTEST_EXPECT_EQ(t, reboot_type_store(ty.write, strlen(ty.write)), ty.ret);
		reboot_type_show(buf);
		KTEST_EXPECT_STREQ(t, buf, ty.read);
	}
	KTEST_EXPECT_EQ(t, reboot_default, 0);
	KTEST_EXPECT_EQ(t, reboot_type, BOOT_CF9_FORCE);
	reboot_type = BOOT_CF9_SAFE;
	reboot_type_show(buf);
	KTEST_EXPECT_STREQ(t, buf, "undefined\n");

	reset_settings();
	KTEST_EXPECT_EQ(t, reboot_force_store("1\n", 2), 2);
	reboot_force_show(buf);
	KTEST_EXPECT_STREQ(t, buf, "1\n");
	KTEST_EXPECT_EQ(t, reboot_force_store("maybe", 5), -EINVAL);
	KTEST_EXPECT_EQ(t, reboot_force, 1);
	KTEST_EXPECT_EQ(t, reboot_force_store("off", 3), 3);
	KTEST_EXPECT_EQ(t, reboot_force, 0);

	reset_settings();
	KTEST_EXPECT_EQ(t, reboot_cpu_store("0x0\n", 4), 4);
	KTEST_EXPECT_EQ(t, reboot_default, 0);
	// The last possible processor is accepted, the one past it is out of range.
	const unsigned int n = num_possible_cpus();
	char num[16];
	int len = snprintf(num, sizeof(num), "%u", n - 1);
	KTEST_EXPECT_EQ(t, reboot_cpu_store(num, len), len);
	len = snprintf(num, sizeof(num), "%u", n);
	KTEST_EXPECT_EQ(t, reboot_cpu_store(num, len), -ERANGE);
	KTEST_EXPECT_EQ(t, reboot_cpu_store("-1", 2), -EINVAL);
	reboot_cpu_show(buf);
	snprintf(num, sizeof(num), "%u\n", n - 1);
	KTEST_EXPECT_STREQ(t, buf, num);
}

namespace {

struct handler_call {
	int mode;
	void *cb_data;
	const char *cmd;
	int id;
};
handler_call handler_calls[8];
int handler_n;

template <int ID> int sys_off_cb(struct sys_off_data *data)
{
	if (handler_n < 8)
		handler_calls[handler_n++] = { data->mode, data->cb_data, data->cmd, ID };
	return NOTIFY_DONE;
}

int platform_power_offs;
void platform_power_off_a(void) { platform_power_offs++; }
void platform_power_off_b(void) { platform_power_offs += 100; }

} // namespace

// Priorities other than the default are unique on their chain; the default may be shared.
KTEST(reboot, sys_off_priorities)
{
	struct sys_off_handler *h[4];

	h[0] = register_sys_off_handler(SYS_OFF_MODE_RESTART, 10, sys_off_cb<1>, nullptr);
	h[1] = register_sys_off_handler(SYS_OFF_MODE_RESTART, 10, sys_off_cb<2>, nullptr);
	h[2] = register_sys_off_handler(SYS_OFF_MODE_RESTART, 0, sys_off_cb<3>, nullptr);
	h[3] = register_sys_off_handler(SYS_OFF_MODE_RESTART, 0, sys_off_cb<4>, nullptr);
	KTEST_EXPECT_FALSE(t, IS_ERR(h[0]));
	KTEST_EXPECT_EQ(t, PTR_ERR(h[1]), (long)-EBUSY);
	KTEST_EXPECT_FALSE(t, IS_ERR(h[2]));
	KTEST_EXPECT_FALSE(t, IS_ERR(h[3]));

	// The same priority on another chain is no clash.
	struct sys_off_handler *other =
		register_sys_off_handler(SYS_OFF_MODE_RESTART_PREPARE, 10, sys_off_cb<5>, nullptr);
	KTEST_EXPECT_FALSE(t, IS_ERR(other));
	struct sys_off_handler *bad = register_sys_off_handler((enum sys_off_mode)7, 1, sys_off_cb<6>,
							       nullptr);
	KTEST_EXPECT_EQ(t, PTR_ERR(bad), (long)-EINVAL);

	// A restart calls the handlers with the reboot mode and the command.
	reboot_settings_guard g;
	reboot_mode = REBOOT_WARM;
	handler_n = 0;
	char cmd[] = "again";
	do_kernel_restart(cmd);
	KTEST_EXPECT_EQ(t, handler_n, 3);
	static const int order[] = { 1, 3, 4 };
	for (int i = 0; i < handler_n && i < 3; i++) {
		KTEST_EXPECT_EQ(t, handler_calls[i].id, order[i]);
		KTEST_EXPECT_EQ(t, handler_calls[i].mode, (int)REBOOT_WARM);
		KTEST_EXPECT_TRUE(t, handler_calls[i].cmd == cmd);
	}

	unregister_sys_off_handler(h[0]);
	unregister_sys_off_handler(h[2]);
	unregister_sys_off_handler(h[3]);
	unregister_sys_off_handler(other);
	// Error pointers and NULL are ignored.
	unregister_sys_off_handler(h[1]);
	unregister_sys_off_handler(nullptr);
	handler_n = 0;
	do_kernel_restart(nullptr);
	KTEST_EXPECT_EQ(t, handler_n, 0);
}

KTEST(reboot, power_off_handlers)
{
	static int data;

	KTEST_EXPECT_FALSE(t, kernel_can_power_off());

	// One platform handler at a time, given back only by the function that holds it.
	KTEST_EXPECT_EQ(t, register_platform_power_off(platform_power_off_a), 0);
	KTEST_EXPECT_EQ(t, register_platform_power_off(platform_power_off_b), -EBUSY);
	KTEST_EXPECT_TRUE(t, kernel_can_power_off());
	unregister_platform_power_off(platform_power_off_b);
	KTEST_EXPECT_TRUE(t, kernel_can_power_off());

	struct sys_off_handler *h =
		register_sys_off_handler(SYS_OFF_MODE_POWER_OFF, 5, sys_off_cb<7>, &data);
	KTEST_ASSERT_TRUE(t, !IS_ERR(h));
	platform_power_offs = 0;
	handler_n = 0;
	do_kernel_power_off();
	KTEST_EXPECT_EQ(t, platform_power_offs, 1);
	KTEST_EXPECT_EQ(t, handler_n, 1);
	KTEST_EXPECT_EQ(t, handler_calls[0].mode, 0);
	KTEST_EXPECT_TRUE(t, handler_calls[0].cb_data == &data);
	unregister_sys_off_handler(h);

	unregister_platform_power_off(platform_power_off_a);
	KTEST_EXPECT_FALSE(t, kernel_can_power_off());
	KTEST_EXPECT_EQ(t, register_platform_power_off(platform_power_off_b), 0);
	unregister_platform_power_off(platform_power_off_b);

	// The legacy hook takes part in a power-off for the length of the call only.
	pm_power_off = platform_power_off_a;
	KTEST_EXPECT_TRUE(t, kernel_can_power_off());
	platform_power_offs = 0;
	do_kernel_power_off();
	KTEST_EXPECT_EQ(t, platform_power_offs, 1);
	pm_power_off = nullptr;
	KTEST_EXPECT_FALSE(t, kernel_can_power_off());
}

namespace {

unsigned long reboot_events[4];
void *reboot_event_data[4];
int reboot_event_n;

int reboot_listener(struct notifier_block *, unsigned long action, void *data)
{
	if (reboot_event_n < 4) {
		reboot_events[reboot_event_n] = action;
		reboot_event_data[reboot_event_n++] = data;
	}
	return NOTIFY_DONE;
}

} // namespace

KTEST(reboot, notifier_and_system_call)
{
	struct notifier_block nb = { reboot_listener, nullptr, 0 };
	reboot_settings_guard g;

	KTEST_EXPECT_EQ(t, register_reboot_notifier(&nb), 0);
	reboot_event_n = 0;
	char cmd[] = "x";
	blocking_notifier_call_chain(&reboot_notifier_list, SYS_RESTART, cmd);
	KTEST_EXPECT_EQ(t, reboot_event_n, 1);
	KTEST_EXPECT_EQ(t, reboot_events[0], 1UL);
	KTEST_EXPECT_TRUE(t, reboot_event_data[0] == cmd);
	KTEST_EXPECT_EQ(t, unregister_reboot_notifier(&nb), 0);
	KTEST_EXPECT_EQ(t, unregister_reboot_notifier(&nb), -ENOENT);

	static const struct {
		unsigned int magic1, magic2, cmd;
		long ret;
		int cad;
	} calls[] = {
		{ 0xfee1dead, 0x28121969, REBOOT_CMD_CAD_OFF, 0, 0 },
		{ 0xfee1dead, 0x05121996, REBOOT_CMD_CAD_ON, 0, 1 },
		{ 0xfee1dead, 0x16041998, REBOOT_CMD_CAD_OFF, 0, 0 },
		{ 0xfee1dead, 0x20112000, REBOOT_CMD_CAD_ON, 0, 1 },
		{ 0xfee1deae, 0x28121969, REBOOT_CMD_CAD_OFF, -EINVAL, 1 },
		{ 0xfee1dead, 0x28121968, REBOOT_CMD_CAD_OFF, -EINVAL, 1 },
		{ 0xfee1dead, 0x28121969, 0x12345678, -EINVAL, 1 },
		{ 0xfee1dead, 0x28121969, 0xd000fce2, -EINVAL, 1 }, // suspend is not built
		// The command text of a restart is copied from user memory first.
		{ 0xfee1dead, 0x28121969, REBOOT_CMD_RESTART2, -EFAULT, 1 },
	};
	for (const auto &c : calls) {
		KTEST_EXPECT_EQ(t, __do_sys_reboot((int)c.magic1, (int)c.magic2, c.cmd, nullptr), c.ret);
		KTEST_EXPECT_EQ(t, C_A_D, c.cad);
	}
}

// Ends the boot by the path the command line asked for.
namespace {

const char *ktest_reboot_how;

int __init ktest_reboot_setup(char *str)
{
	ktest_reboot_how = str;
	return 1;
}

} // namespace

__setup("ktest_reboot=", ktest_reboot_setup);

KTEST_SUITE(reboot_trigger, KTEST_LATE);

KTEST(reboot_trigger, end_boot)
{
	const char *how = ktest_reboot_how;

	if (!how)
		return;
	printk(KERN_EMERG "ktest_reboot: ending the boot by %s (reboot_type %c)\n", how,
	       (char)reboot_type);
	if (!strcmp(how, "emergency"))
		emergency_restart();
	else if (!strcmp(how, "restart"))
		kernel_restart(nullptr);
	else if (!strcmp(how, "panic"))
		panic("ktest_reboot");
	else if (!strcmp(how, "panic_spin")) {
		// The last processor spins with interrupts off: only an NMI stops it.
		unsigned int cpu = cpumask_last(cpu_online_mask);
		static volatile bool spinning;
		if (cpu != (unsigned int)smp_processor_id()) {
			smp_call_function_single((int)cpu, [](void *) {
				spinning = true;
				for (;;)
					cpu_relax();
			}, nullptr, 0);
			while (!spinning)
				cpu_relax();
		}
		panic("ktest_reboot");
	}
	ktest_fail(t, __FILE__, __LINE__, "ktest_reboot=%s: still running", how);
}
