// Stubs standing in for what the per-processor set-up calls but other code owns, until
// that code exists: the system-call entry points (no program runs in user mode yet, so none
// of them is ever entered; each stops at an invalid instruction if it were) and the 32-bit
// emulation switch at its default.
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

} // extern "C"
