// The x86 side of restart, halt and power-off: the operations table, the restart methods
// and the NMI shootdown that freezes the other processors from a crash or panic path.
#pragma once
#include <orvex/types.h>

struct pt_regs;

struct machine_ops {
	void (*restart)(char *cmd);
	void (*halt)(void);
	void (*power_off)(void);
	void (*shutdown)(void);
	void (*crash_shutdown)(struct pt_regs *regs);
	void (*emergency_restart)(void);
};

// Type of machine_real_restart: the firmware's restart.
constexpr unsigned int MRR_BIOS = 0;

typedef void (*nmi_shootdown_cb)(int cpu, struct pt_regs *regs);

__BEGIN_DECLS

extern struct machine_ops machine_ops;
extern bool port_cf9_safe;
extern int crashing_cpu;

void native_machine_restart(char *cmd);
void native_machine_halt(void);
void native_machine_power_off(void);
void native_machine_shutdown(void);
void native_machine_emergency_restart(void);

[[noreturn]] void machine_real_restart(unsigned int type);
void nmi_shootdown_cpus(nmi_shootdown_cb callback);
void run_crash_ipi_callback(struct pt_regs *regs);
[[noreturn]] void nmi_panic_self_stop(struct pt_regs *regs);
int reboot_init(void);
void mach_reboot_fixups(void);

__END_DECLS
