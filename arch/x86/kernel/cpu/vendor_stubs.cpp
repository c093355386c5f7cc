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

// Interrupt-controller, idle and SMT bookkeeping.
void apic_smt_update(void) {}
void cpu_smt_set_num_threads(unsigned int, unsigned int) {}


// Run-time constants are not patched yet.
void runtime_const_set_user_ptr_max(unsigned long) {}


// The ELF auxiliary hardware-capability word 2 and the delay calibration.
u32 elf_hwcap2;
unsigned long loops_per_jiffy = (1UL << 12);

// The boot command-line search, until the architecture's own library has it. A "space" is
// any byte up to 0x20; at most COMMAND_LINE_SIZE bytes are read.
static bool cmdline_space(char c) { return (unsigned char)c <= ' '; }

__attribute__((weak)) int cmdline_find_option_bool(const char *cmdline, const char *option)
{
	enum { WORDSTART, WORDCMP, WORDSKIP } state = WORDSTART;
	const char *op = option;
	int wstart = 0;

	if (!cmdline)
		return -1;
	for (int pos = 0; pos < COMMAND_LINE_SIZE;) {
		char c = cmdline[pos++];
		switch (state) {
		case WORDSTART:
			if (!c)
				return 0;
			if (cmdline_space(c))
				break;
			state = WORDCMP;
			op = option;
			wstart = pos;
			[[fallthrough]];
		case WORDCMP:
			if (!*op) {
				// The whole option matched: the word must end here.
				if (!c || cmdline_space(c))
					return wstart;
			} else if (!c) {
				return 0;
			} else if (c == *op++) {
				break;
			}
			state = WORDSKIP;
			[[fallthrough]];
		case WORDSKIP:
			if (!c)
				return 0;
			if (cmdline_space(c))
				state = WORDSTART;
			break;
		}
	}
	return 0;
}

__attribute__((weak)) int cmdline_find_option(const char *cmdline, const char *option,
					      char *buffer, int bufsize)
{
	enum { WORDSTART, WORDCMP, WORDSKIP, COPY } state = WORDSTART;
	const char *op = option;
	char *bufptr = buffer;
	int len = -1;

	if (!cmdline)
		return -1;
	for (int pos = 0; pos < COMMAND_LINE_SIZE;) {
		char c = cmdline[pos++];
		if (!c)
			break;
		switch (state) {
		case WORDSTART:
			if (cmdline_space(c))
				break;
			state = WORDCMP;
			op = option;
			[[fallthrough]];
		case WORDCMP:
			if (c == '=' && !*op) {
				// A later occurrence replaces an earlier value.
				len = 0;
				bufptr = buffer;
				state = COPY;
			} else if (cmdline_space(c)) {
				state = WORDSTART;
			} else if (c != *op++) {
				state = WORDSKIP;
			}
			break;
		case WORDSKIP:
			if (cmdline_space(c))
				state = WORDSTART;
			break;
		case COPY:
			if (cmdline_space(c)) {
				state = WORDSTART;
			} else if (++len < bufsize) {
				*bufptr++ = c;
			}
			break;
		}
	}
	if (bufsize)
		*bufptr = '\0';
	return len;
}

} // extern "C"
