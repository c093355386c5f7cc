// Stubs standing in for what processor identification calls but other code owns: the
// vendors' operations (with their tables), topology parsing, split-lock and transactional-
// memory control, the mitigation selection, the FPU, code patching, the
// memory-attribute and memory-encryption set-up, and a few globals of those parts. Each stub
// does nothing, or the least that keeps its callers correct, and is replaced by the real code.
#include <orvex/config.h>
#include <orvex/types.h>
#include <asm/processor.h>
#include <asm/special_insns.h>
#include "cpu.h"

extern "C" {

// Intel, Centaur and Zhaoxin set-up.
void early_init_intel(struct cpuinfo_x86 *) {}
void bsp_init_intel(struct cpuinfo_x86 *) {}
void init_intel(struct cpuinfo_x86 *) {}
void intel_detect_tlb(struct cpuinfo_x86 *) {}
void intel_unlock_cpuid_leafs(struct cpuinfo_x86 *) {}
void early_init_centaur(struct cpuinfo_x86 *) {}
void init_centaur(struct cpuinfo_x86 *) {}
void early_init_zhaoxin(struct cpuinfo_x86 *) {}
void init_zhaoxin(struct cpuinfo_x86 *) {}

// AMD and Hygon set-up.
void early_init_amd(struct cpuinfo_x86 *) {}
void bsp_init_amd(struct cpuinfo_x86 *) {}
void init_amd(struct cpuinfo_x86 *) {}
void cpu_detect_tlb_amd(struct cpuinfo_x86 *) {}
void early_init_hygon(struct cpuinfo_x86 *) {}
void bsp_init_hygon(struct cpuinfo_x86 *) {}
void init_hygon(struct cpuinfo_x86 *) {}
void cpu_detect_tlb_hygon(struct cpuinfo_x86 *) {}

// The vendor tables, in registration order.
const struct cpu_dev intel_cpu_dev = {
	"Intel", { "GenuineIntel", nullptr }, early_init_intel, bsp_init_intel, init_intel,
	nullptr, intel_detect_tlb, X86_VENDOR_INTEL,
};
const struct cpu_dev amd_cpu_dev = {
	"AMD", { "AuthenticAMD", nullptr }, early_init_amd, bsp_init_amd, init_amd,
	nullptr, cpu_detect_tlb_amd, X86_VENDOR_AMD,
};
const struct cpu_dev hygon_cpu_dev = {
	"Hygon", { "HygonGenuine", nullptr }, early_init_hygon, bsp_init_hygon, init_hygon,
	nullptr, cpu_detect_tlb_hygon, X86_VENDOR_HYGON,
};
const struct cpu_dev centaur_cpu_dev = {
	"Centaur", { "CentaurHauls", nullptr }, early_init_centaur, nullptr, init_centaur,
	nullptr, nullptr, X86_VENDOR_CENTAUR,
};
const struct cpu_dev zhaoxin_cpu_dev = {
	"zhaoxin", { "  Shanghai  ", nullptr }, early_init_zhaoxin, nullptr, init_zhaoxin,
	nullptr, nullptr, X86_VENDOR_ZHAOXIN,
};

// Topology: nothing is parsed; every id stays 0.
void cpu_init_topology(struct cpuinfo_x86 *) {}
void cpu_parse_topology(struct cpuinfo_x86 *) {}
unsigned int __max_threads_per_core = 1;

// Split-lock detection and transactional-memory control: left as the firmware set them.
void sld_setup(struct cpuinfo_x86 *) {}
void tsx_init(void) {}
void tsx_ap_init(void) {}

// Mitigations: none selected.
void cpu_select_mitigations(void) {}
void x86_spec_ctrl_setup_ap(void) {}
void update_srbds_msr(void) {}
void update_gds_msr(void) {}
void cpu_bugs_smt_update(void) {}

// Interrupt-controller, idle and SMT bookkeeping.
void apic_smt_update(void) {}
void select_idle_routine(void) {}
void cpu_smt_set_num_threads(unsigned int, unsigned int) {}

// FPU set-up.
void fpu__init_system(void) {}
void fpu__init_cpu(void) {}

// Code patching: nothing is patched, but from here on features are final.
int alternatives_patched;
void alternative_instructions(void) { alternatives_patched = 1; }
void runtime_const_set_user_ptr_max(unsigned long) {}

// Memory encryption.
void mem_encrypt_init(void) {}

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
