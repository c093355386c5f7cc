// Idle routines, the boot override of the idle choice, and what the process code reads of
// the mitigations, the timers and the processor's siblings.
#pragma once

#include <orvex/types.h>

struct cpumask;

enum idle_boot_override {
	IDLE_NO_OVERRIDE = 0,
	IDLE_HALT,
	IDLE_NOMWAIT,
	IDLE_POLL,
};

// The forced tick-broadcast mode of tick_broadcast_control.
constexpr int TICK_BROADCAST_FORCE = 2;

__BEGIN_DECLS
extern enum idle_boot_override boot_option_idle_override;
extern void (*x86_idle)(void);
extern int arch_needs_tick_broadcast;
extern int force_personality32;

void default_idle(void);
void mwait_idle(void);
void arch_cpu_idle(void);
void arch_cpu_idle_enter(void);
[[noreturn]] void arch_cpu_idle_dead(void);
void select_idle_routine(void);
void amd_e400_c1e_apic_setup(void);
void arch_post_acpi_subsys_init(void);
int idle_setup(char *str);
[[noreturn]] void stop_this_cpu(void *dummy);
long set_cpuid_mode(unsigned long cpuid_enabled);
// The body of arch_prctl (its entry wrapper is __x64_sys_arch_prctl).
long __do_sys_arch_prctl(int option, unsigned long arg2);

// Mitigation state the switch applies.
extern bool switch_to_cond_stibp;
extern int cpu_buf_idle_clear;
extern u64 x86_spec_ctrl_base;
extern u64 x86_amd_ls_cfg_base;
extern u64 x86_amd_ls_cfg_ssbd_mask;
void update_spec_ctrl_cond(u64 val);

// Neighbours called from idle and from parking a processor.
void tdx_halt(void);
void tick_broadcast_control(int mode);
void mark_tsc_unstable(const char *reason);
bool tsc_verify_tsc_adjust(bool resume);
void disable_local_APIC(void);
extern int cpu_idle_force_poll;
extern unsigned int __max_threads_per_core;
__END_DECLS

// Reads the interrupt-pending message register; tests set the hook to a canned value.
extern u64 (*int_pending_msg_hook)(void);
u64 x86_read_int_pending_msg(void);
bool prefer_mwait_c1_over_halt(void);
bool mwait_c1_substates_usable(u32 leaf5_ecx, u32 leaf5_edx);
