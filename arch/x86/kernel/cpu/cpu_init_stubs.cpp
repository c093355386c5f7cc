// Stubs standing in for what the per-processor set-up calls but other code owns, until
// that code exists: the 32-bit system-call entry points (no 32-bit program runs yet, so none
// of them is ever entered; each stops at an invalid instruction if it were), the 32-bit
// emulation switch at its default, and x2APIC set-up (the local APIC stays in the mode the
// firmware left).
#include <asm/cpu_init.h>

asm(".pushsection .entry.text, \"ax\"\n"
    ".globl entry_SYSCALL_compat\n"
    ".type entry_SYSCALL_compat, @function\n"
    "entry_SYSCALL_compat:\n\tud2\n"
    ".size entry_SYSCALL_compat, . - entry_SYSCALL_compat\n"
    ".globl entry_SYSENTER_compat\n"
    ".type entry_SYSENTER_compat, @function\n"
    "entry_SYSENTER_compat:\n\tud2\n"
    ".globl __end_entry_SYSENTER_compat\n"
    "__end_entry_SYSENTER_compat:\n"
    ".size entry_SYSENTER_compat, . - entry_SYSENTER_compat\n"
    ".globl entry_SYSCALL32_ignore\n"
    ".type entry_SYSCALL32_ignore, @function\n"
    "entry_SYSCALL32_ignore:\n\tud2\n"
    ".size entry_SYSCALL32_ignore, . - entry_SYSCALL32_ignore\n"
    ".popsection");

extern "C" {

bool __ia32_enabled = true;

void x2apic_setup(void) {}

} // extern "C"
