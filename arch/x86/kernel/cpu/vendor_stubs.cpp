// Stubs standing in for what processor identification calls but other code owns: the
// mitigation selection, the FPU, code patching, the
// memory-attribute and memory-encryption set-up, and a few globals of those parts. Each stub
// does nothing, or the least that keeps its callers correct, and is replaced by the real code.
#include <orvex/config.h>
#include <orvex/types.h>
#include <asm/processor.h>
#include <asm/special_insns.h>
#include "cpu.h"

extern "C" {

// Mitigations: none selected, so no switch has a speculation control to apply.
enum spectre_v2_mitigation spectre_v2_enabled = SPECTRE_V2_NONE;
bool switch_to_cond_stibp;
int cpu_buf_idle_clear;
u64 x86_spec_ctrl_base;
void update_spec_ctrl_cond(u64) {}
void cpu_select_mitigations(void) {}
void x86_spec_ctrl_setup_ap(void) {}
void update_srbds_msr(void) {}
void update_gds_msr(void) {}
void cpu_bugs_smt_update(void) {}

// Run-time constants are not patched yet.
void runtime_const_set_user_ptr_max(unsigned long) {}


// The ELF auxiliary hardware-capability word 2 and the delay calibration.
u32 elf_hwcap2;
unsigned long loops_per_jiffy = (1UL << 12);

} // extern "C"
