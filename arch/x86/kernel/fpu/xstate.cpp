// The XSAVE layout: which components are enabled, their sizes and offsets in the standard and
// the compacted format, the buffer sizes, the initial image, and the conversions between the
// kernel's saved image and the user-visible buffer format.
#include "internal.h"
#include <asm/processor.h>
#include <asm/msr.h>
#include <asm/tlbflush.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

namespace {

const char *const xfeature_names[] = {
	"x87 floating point registers",
	"SSE registers",
	"AVX registers",
	"MPX bounds registers",
	"MPX CSR",
	"AVX-512 opmask",
	"AVX-512 Hi256",
	"AVX-512 ZMM_Hi256",
	"Processor Trace (unused)",
	"Protection Keys User registers",
	"PASID state",
	"Control-flow User registers",
	"Control-flow Kernel registers (unused)",
	"unknown xstate feature",
	"unknown xstate feature",
	"unknown xstate feature",
	"unknown xstate feature",
	"AMX Tile config",
	"AMX Tile data",
	"unknown xstate feature",
};
static_assert(ARRAY_SIZE(xfeature_names) == XFEATURE_MAX + 1);

// The processor feature without which a component is dropped; 0 drops it always (but the
// x87 registers, which are always kept).
const unsigned short xsave_cpuid_features[XFEATURE_MAX] = {
	X86_FEATURE_FPU,      X86_FEATURE_SSE,	    X86_FEATURE_AVX,	  X86_FEATURE_MPX,
	X86_FEATURE_MPX,      X86_FEATURE_AVX512F,  X86_FEATURE_AVX512F,  X86_FEATURE_AVX512F,
	X86_FEATURE_INTEL_PT, X86_FEATURE_OSPKE,    X86_FEATURE_ENQCMD,	  X86_FEATURE_SHSTK,
	0,		      0,		    0,			  0,
	0,		      X86_FEATURE_AMX_TILE, X86_FEATURE_AMX_TILE,
};

// The sizes the kernel's structures expect of each component (0: no structure).
const unsigned int xstate_expected_size[XFEATURE_MAX] = {
	0, 0, 256, 64, 64, 64, 512, 1024, 0, 8, 8, 16, 0, 0, 0, 0, 0, 64, 0,
};

constexpr u32 XSTATE_FLAG_SUPERVISOR = 1U << 0;
constexpr u32 XSTATE_FLAG_ALIGNED64 = 1U << 1;

const char *xfeature_name(unsigned int nr)
{
	return xfeature_names[nr < (unsigned int)XFEATURE_MAX ? nr : (unsigned int)XFEATURE_MAX];
}

bool xfeature_enabled(int nr) { return fpu_kernel_cfg.max_features & (1ULL << nr); }

bool xfeature_is_aligned64(int nr) { return xstate_flags[nr] & XSTATE_FLAG_ALIGNED64; }
bool xfeature_is_supervisor(int nr) { return xstate_flags[nr] & XSTATE_FLAG_SUPERVISOR; }

// Each consistency warning is printed once per boot and followed by one dump of the leaves.
bool xstate_leaves_dumped;
void print_xstate_leaves(void)
{
	if (xstate_leaves_dumped)
		return;
	xstate_leaves_dumped = true;
	for (u32 i = 0; i < 29; i++) {
		u32 r[4];
		xstate_cpuid(0xd, i, r);
		pr_warn("CPUID[%02x, %02x]: eax=%08x ebx=%08x ecx=%08x edx=%08x\n", 0xd, i, r[0],
			r[1], r[2], r[3]);
	}
}

#define XSTATE_WARN_ON(cond, fmt, ...)                                                     \
	({                                                                                 \
		bool __c = (cond);                                                         \
		if (__c) {                                                                 \
			static bool __once;                                                \
			if (!__once) {                                                     \
				__once = true;                                             \
				pr_warn(fmt, ##__VA_ARGS__);                               \
			}                                                                  \
			print_xstate_leaves();                                             \
		}                                                                          \
		__c;                                                                       \
	})

bool check_xtile_data_against_struct(int size)
{
	u32 r[4];
	unsigned int max_palid, max = 0;

	xstate_cpuid(0x1d, 0, r);
	max_palid = r[0];
	for (unsigned int palid = 1; palid <= max_palid; palid++) {
		xstate_cpuid(0x1d, palid, r);
		unsigned int bytes_per_tile = r[0] >> 16;
		unsigned int max_tile = r[1] >> 16;
		if (bytes_per_tile != 1024) {
			pr_err("%s: struct is %zu bytes, cpu xtile %d bytes\n", "XFEATURE_XTILE_DATA",
			       (size_t)1024, (int)bytes_per_tile);
			print_xstate_leaves();
			return true;
		}
		if (max_tile > max)
			max = max_tile;
	}
	if (1024 * max != (unsigned int)size) {
		pr_err("%s: calculated size is %u bytes, cpu state %d bytes\n", "XFEATURE_XTILE_DATA",
		       1024 * max, size);
		print_xstate_leaves();
	}
	return true;
}

bool check_xstate_against_struct(int nr)
{
	u32 r[4];

	if (XSTATE_WARN_ON(nr < XFEATURE_YMM || nr > XFEATURE_XTILE_DATA,
			   "No structure for xstate: %d\n", nr))
		return false;
	xstate_cpuid(0xd, (u32)nr, r);
	int sz = (int)r[0];
	if (nr == XFEATURE_XTILE_DATA)
		return check_xtile_data_against_struct(sz);
	if (xstate_expected_size[nr]) {
		XSTATE_WARN_ON((unsigned int)sz != xstate_expected_size[nr],
			       "[%s]: struct is %zu bytes, cpu state %d bytes\n", xfeature_name(nr),
			       (size_t)xstate_expected_size[nr], sz);
		return true;
	}
	XSTATE_WARN_ON(true, "XSAVE consistency problem: No structure for xstate: %d\n", nr);
	return false;
}

void update_regset_xstate_info(unsigned int size, u64 xstate_mask);

} // namespace

extern "C" {

u32 xstate_offsets[XFEATURE_MAX] = { 0, 160 };
u32 xstate_sizes[XFEATURE_MAX] = { 160, 256 };
u32 xstate_flags[XFEATURE_MAX];
u64 xstate_fx_sw_bytes[6];
// Length of the extended-state register set, in 8-byte units.
unsigned int xstate_regset_n;

} // extern "C"

void (*xstate_cpuid_hook)(u32 leaf, u32 subleaf, u32 regs[4]);

void xstate_cpuid(u32 leaf, u32 subleaf, u32 regs[4])
{
	if (xstate_cpuid_hook) {
		xstate_cpuid_hook(leaf, subleaf, regs);
		return;
	}
	cpuid_count(leaf, subleaf, &regs[0], &regs[1], &regs[2], &regs[3]);
}

bool fpu_xstate_compacted(void) { return xstate_compacted_fmt; }

namespace {

void update_regset_xstate_info(unsigned int size, u64 xstate_mask)
{
	xstate_fx_sw_bytes[0] = xstate_mask;
	xstate_regset_n = size / 8;
}

} // namespace

void setup_xstate_cache(void)
{
	u32 last_good_offset = XSAVE_YMM_OFFSET;

	for (int i = XFEATURE_YMM; i < XFEATURE_MAX; i++) {
		if (!xfeature_enabled(i))
			continue;
		u32 r[4];
		xstate_cpuid(0xd, (u32)i, r);
		xstate_sizes[i] = r[0];
		xstate_flags[i] = r[2];
		// Supervisor components have no place in the standard format.
		if (xfeature_is_supervisor(i))
			continue;
		xstate_offsets[i] = r[1];
		XSTATE_WARN_ON(r[1] < last_good_offset, "x86/fpu: misordered xstate at %d\n",
			       last_good_offset);
		last_good_offset = r[1];
	}
}

bool paranoid_xstate_size_valid(unsigned int kernel_size)
{
	bool compacted = xstate_compacted_fmt;
	bool xsaves = boot_cpu_has(X86_FEATURE_XSAVES);

	for (int i = XFEATURE_YMM; i < XFEATURE_MAX; i++) {
		if (!xfeature_enabled(i))
			continue;
		if (xfeature_is_supervisor(i) &&
		    XSTATE_WARN_ON(!xsaves,
				   "XSAVE consistency problem: Got supervisor feature %d, but XSAVES not advertised\n",
				   i))
			return false;
		if (!check_xstate_against_struct(i))
			return false;
	}
	unsigned int size = xstate_calculate_size(fpu_kernel_cfg.max_features, compacted);
	XSTATE_WARN_ON(size != kernel_size, "XSAVE consistency problem: size %u != kernel_size %u\n",
		       size, kernel_size);
	return size == kernel_size;
}

unsigned int xstate_kernel_size_of(u64 mask) { return xstate_calculate_size(mask, xstate_compacted_fmt); }

extern "C" {

u32 xfeature_get_offset(u64 xcomp_bv, int xfeature)
{
	if (!xstate_compacted_fmt || xfeature < XFEATURE_YMM)
		return xstate_offsets[xfeature];

	u32 offs = XSAVE_YMM_OFFSET;
	for (int i = XFEATURE_YMM; i < XFEATURE_MAX; i++) {
		if (!(xcomp_bv & (1ULL << i)))
			continue;
		if (xfeature_is_aligned64(i))
			offs = ALIGN(offs, 64U);
		if (i == xfeature)
			break;
		offs += xstate_sizes[i];
	}
	return offs;
}

unsigned int xstate_calculate_size(u64 xfeatures, bool compacted)
{
	if (!xfeatures)
		return XSAVE_YMM_OFFSET;
	int topmost = 63 - __builtin_clzll(xfeatures);
	if (topmost <= XFEATURE_SSE)
		return XSAVE_YMM_OFFSET;
	unsigned int offset;
	if (compacted) {
		bool saved = xstate_compacted_fmt;
		xstate_compacted_fmt = true;
		offset = xfeature_get_offset(xfeatures, topmost);
		xstate_compacted_fmt = saved;
	} else {
		offset = xstate_offsets[topmost];
	}
	return offset + xstate_sizes[topmost];
}

int xfeature_size(int xfeature_nr)
{
	u32 r[4];

	xstate_cpuid(0xd, (u32)xfeature_nr, r);
	return (int)r[0];
}

int cpu_has_xfeatures(u64 xfeatures_needed, const char **feature_name)
{
	u64 missing = xfeatures_needed & ~fpu_kernel_cfg.max_features;

	if (feature_name) {
		u64 which = missing ? missing : xfeatures_needed;
		unsigned int nr = which ? 63 - (unsigned int)__builtin_clzll(which) : 0;
		*feature_name = xfeature_name(nr);
	}
	return missing ? 0 : 1;
}

} // extern "C"

void *__raw_xsave_addr(struct xregs_state *xsave, int xfeature_nr)
{
	u64 xcomp_bv = xsave->header.xcomp_bv;

	if (WARN_ON_ONCE(!xfeature_enabled(xfeature_nr)))
		return nullptr;
	if (xstate_compacted_fmt && WARN_ON_ONCE(!(xcomp_bv & (1ULL << xfeature_nr))))
		return nullptr;
	return (u8 *)xsave + xfeature_get_offset(xcomp_bv, xfeature_nr);
}

extern "C" {

void *get_xsave_addr(struct xregs_state *xsave, int xfeature_nr)
{
	if (!use_xsave())
		return nullptr;
	if (WARN_ON_ONCE(!xfeature_enabled(xfeature_nr)))
		return nullptr;
	// A component absent from the header is in its initial state.
	if (!(xsave->header.xfeatures & (1ULL << xfeature_nr)))
		return nullptr;
	return __raw_xsave_addr(xsave, xfeature_nr);
}

void *get_xsave_addr_user(struct xregs_state *xsave, int xfeature_nr)
{
	if (WARN_ON_ONCE(!xfeature_enabled(xfeature_nr)))
		return nullptr;
	return (u8 *)xsave + xstate_offsets[xfeature_nr];
}

} // extern "C"

// ----------------------------------------------------------------------------------------
// Boot sizing.

namespace {

void fpu__init_disable_system_xstate(unsigned int legacy_size)
{
	fpu_kernel_cfg.max_features = 0;
	cr4_clear_bits(FPU_CR4_OSXSAVE);
	setup_clear_cpu_cap(X86_FEATURE_XSAVE);
	fpu_kernel_cfg.max_size = legacy_size;
	fpu_kernel_cfg.default_size = legacy_size;
	fpu_user_cfg.max_size = legacy_size;
	fpu_user_cfg.default_size = legacy_size;
	init_fpstate.xfd = 0;
	fpstate_reset(&get_current()->thread.fpu);
}

bool init_xstate_size(void)
{
	u32 r[4];

	xstate_cpuid(0xd, 0, r);
	unsigned int user_size = r[1];
	unsigned int kernel_size = user_size;

	if (xstate_compacted_fmt) {
		u64 indep = fpu_kernel_cfg.independent_features;
		if (!boot_cpu_has(X86_FEATURE_ARCH_LBR))
			indep &= ~XFEATURE_MASK_LBR;
		u64 sup = fpu_kernel_cfg.max_features & XFEATURE_MASK_SUPERVISOR_SUPPORTED;
		// The size is measured without the components saved only on request.
		if (indep)
			wrmsrq(MSR_IA32_XSS, sup);
		xstate_cpuid(0xd, 1, r);
		kernel_size = r[1];
		if (indep)
			wrmsrq(MSR_IA32_XSS, sup | indep);
	}
	unsigned int kernel_default_size =
		xstate_calculate_size(fpu_kernel_cfg.default_features, xstate_compacted_fmt);
	if (!paranoid_xstate_size_valid(kernel_size))
		return false;
	fpu_kernel_cfg.max_size = kernel_size;
	fpu_user_cfg.max_size = user_size;
	fpu_kernel_cfg.default_size = kernel_default_size;
	fpu_user_cfg.default_size = xstate_calculate_size(fpu_user_cfg.default_features, false);
	return true;
}

void print_xstate_features(void)
{
	static const u64 shown[] = { 0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x40, 0x80, 0x200, 0x400, 0x800,
				     0x20000, 0x40000 };
	for (u64 m : shown) {
		if (!(fpu_kernel_cfg.max_features & m))
			continue;
		pr_info("x86/fpu: Supporting XSAVE feature 0x%03llx: '%s'\n", (unsigned long long)m,
			xfeature_name(63 - (unsigned int)__builtin_clzll(m)));
	}
}

void setup_init_fpu_buf(void)
{
	if (!use_xsave())
		return;
	print_xstate_features();
	struct xregs_state *xs = &init_fpstate.regs.xsave;
	if (xstate_compacted_fmt)
		xs->header.xcomp_bv = init_fpstate.xfeatures | XCOMP_BV_COMPACTED_FORMAT;
	// The header's features are 0: every component is put into its initial state.
	os_xrstor(xs, fpu_kernel_cfg.max_features & XFEATURE_MASK_FPSTATE);
	// Only x87 and SSE have initial values other than zero: keep them in the image.
	fxsave(&init_fpstate.regs.fxsave);
}

void print_xstate_offset_size(void)
{
	for (int i = XFEATURE_YMM; i < XFEATURE_MAX; i++) {
		if (!xfeature_enabled(i))
			continue;
		pr_info("x86/fpu: xstate_offset[%d]: %4d, xstate_sizes[%d]: %4d\n", i,
			(int)xfeature_get_offset(fpu_kernel_cfg.max_features, i), i,
			(int)xstate_sizes[i]);
	}
}

} // namespace

extern "C" void fpu__init_system_xstate(unsigned int legacy_size)
{
	u32 r[4];

	if (!use_xsave()) {
		pr_info("x86/fpu: x87 FPU will use %s\n", "FXSAVE");
		return;
	}
	if (boot_cpu_data.cpuid_level < 0xd)
		return;

	xstate_cpuid(0xd, 0, r);
	fpu_kernel_cfg.max_features = r[0] | ((u64)r[3] << 32);
	xstate_cpuid(0xd, 1, r);
	fpu_kernel_cfg.max_features |= r[2] | ((u64)r[3] << 32);

	if ((fpu_kernel_cfg.max_features & XFEATURE_MASK_FPSSE) != XFEATURE_MASK_FPSSE) {
		pr_err("x86/fpu: FP/SSE not present amongst the CPU's xstate features: 0x%llx.\n",
		       (unsigned long long)fpu_kernel_cfg.max_features);
		fpu__init_disable_system_xstate(legacy_size);
		return;
	}
	fpu_kernel_cfg.independent_features = fpu_kernel_cfg.max_features & XFEATURE_MASK_INDEPENDENT;

	for (int i = 0; i < XFEATURE_MAX; i++) {
		unsigned short f = xsave_cpuid_features[i];
		if ((i != XFEATURE_FP && !f) || !boot_cpu_has(f))
			fpu_kernel_cfg.max_features &= ~(1ULL << i);
	}
	if (!boot_cpu_has(X86_FEATURE_XFD))
		fpu_kernel_cfg.max_features &= ~XFEATURE_MASK_USER_DYNAMIC;
	fpu_kernel_cfg.max_features &= boot_cpu_has(X86_FEATURE_XSAVES)
					       ? XFEATURE_MASK_XSAVES_ENABLED
					       : XFEATURE_MASK_USER_SUPPORTED;

	fpu_user_cfg.max_features = fpu_kernel_cfg.max_features & XFEATURE_MASK_USER_SUPPORTED;
	fpu_kernel_cfg.default_features = fpu_kernel_cfg.max_features & ~XFEATURE_MASK_USER_DYNAMIC;
	fpu_user_cfg.default_features = fpu_kernel_cfg.max_features & XFEATURE_MASK_USER_DEFAULT;
	u64 xfeatures = fpu_kernel_cfg.max_features;
	init_fpstate.xfd = fpu_kernel_cfg.max_features & XFEATURE_MASK_USER_DYNAMIC;

	if (boot_cpu_has(X86_FEATURE_XSAVEC) || boot_cpu_has(X86_FEATURE_XSAVES))
		setup_force_cpu_cap(X86_FEATURE_XCOMPACTED);
	xstate_compacted_fmt = boot_cpu_has(X86_FEATURE_XCOMPACTED);

	fpu__init_cpu_xstate();
	setup_xstate_cache();
	if (!init_xstate_size()) {
		fpu__init_disable_system_xstate(legacy_size);
		return;
	}

	fpstate_reset(&get_current()->thread.fpu);
	update_regset_xstate_info(fpu_user_cfg.max_size, fpu_user_cfg.max_features);
	init_fpstate.size = fpu_kernel_cfg.default_size;
	init_fpstate.xfeatures = fpu_kernel_cfg.default_features;
	if (init_fpstate.size > sizeof(init_fpstate.regs)) {
		pr_warn("x86/fpu: init_fpstate buffer too small (%zu < %d), disabling XSAVE\n",
			sizeof(init_fpstate.regs), (int)init_fpstate.size);
		fpu__init_disable_system_xstate(legacy_size);
		return;
	}

	setup_init_fpu_buf();
	if (xfeatures != fpu_kernel_cfg.max_features) {
		pr_err("x86/fpu: xfeatures modified from 0x%016llx to 0x%016llx during init, disabling XSAVE\n",
		       (unsigned long long)xfeatures, (unsigned long long)fpu_kernel_cfg.max_features);
		fpu__init_disable_system_xstate(legacy_size);
		return;
	}

	setup_force_cpu_cap(X86_FEATURE_OSXSAVE);
	print_xstate_offset_size();
	pr_info("x86/fpu: Enabled xstate features 0x%llx, context size is %d bytes, using '%s' format.\n",
		(unsigned long long)fpu_kernel_cfg.max_features, (int)fpu_kernel_cfg.max_size,
		xstate_compacted_fmt ? "compacted" : "standard");
}

// ----------------------------------------------------------------------------------------
// Conversions between the kernel image and the user format.

namespace {

// Output bounded by the bytes left: every write is clipped and advances.
struct membuf {
	u8 *p;
	unsigned int left;

	void write(const void *src, unsigned int n)
	{
		unsigned int k = n < left ? n : left;
		memcpy(p, src, k);
		p += k;
		left -= k;
	}
	void zero(unsigned int n)
	{
		unsigned int k = n < left ? n : left;
		memset(p, 0, k);
		p += k;
		left -= k;
	}
};

void copy_feature(bool from_xstate, struct membuf *to, const void *xstate, const void *init_xstate,
		  unsigned int size)
{
	to->write(from_xstate ? xstate : init_xstate, size);
}

} // namespace

extern "C" {

void __copy_xstate_to_uabi_buf(void *to_buf, unsigned int size, struct fpstate *fpstate,
			       u64 xfeatures, u32 pkru_val, enum xstate_copy_mode copy_mode)
{
	const unsigned int off_mxcsr = __builtin_offsetof(struct fxregs_state, mxcsr);
	struct xregs_state *xinit = &init_fpstate.regs.xsave;
	struct xregs_state *xsave = &fpstate->regs.xsave;
	struct membuf to = { (u8 *)to_buf, size };
	struct xstate_header header = {};

	header.xfeatures = xsave->header.xfeatures;
	switch (copy_mode) {
	case XSTATE_COPY_FP:
		header.xfeatures &= XFEATURE_MASK_FP;
		break;
	case XSTATE_COPY_FX:
		header.xfeatures &= XFEATURE_MASK_FPSSE;
		break;
	case XSTATE_COPY_XSAVE:
		header.xfeatures &= fpstate->user_xfeatures & xfeatures;
		break;
	}

	copy_feature(header.xfeatures & XFEATURE_MASK_FP, &to, &xsave->i387, &xinit->i387, off_mxcsr);
	copy_feature(header.xfeatures & (XFEATURE_MASK_SSE | XFEATURE_MASK_YMM), &to,
		     &xsave->i387.mxcsr, &xinit->i387.mxcsr, 8);
	copy_feature(header.xfeatures & XFEATURE_MASK_FP, &to, &xsave->i387.st_space,
		     &xinit->i387.st_space, sizeof(xsave->i387.st_space));
	copy_feature(header.xfeatures & XFEATURE_MASK_SSE, &to, &xsave->i387.xmm_space,
		     &xinit->i387.xmm_space, sizeof(xsave->i387.xmm_space));
	if (copy_mode != XSTATE_COPY_XSAVE)
		goto out;

	to.zero(sizeof(xsave->i387.padding));
	to.write(xstate_fx_sw_bytes, sizeof(xstate_fx_sw_bytes));
	to.write(&header, sizeof(header));
	{
		unsigned int zerofrom = XSAVE_YMM_OFFSET;
		for (int i = XFEATURE_YMM; i < XFEATURE_MAX; i++) {
			if (!(header.xfeatures & (1ULL << i)))
				continue;
			if (zerofrom < xstate_offsets[i])
				to.zero(xstate_offsets[i] - zerofrom);
			if (i == XFEATURE_PKRU) {
				u32 pkru[2] = { pkru_val, 0 };
				to.write(pkru, sizeof(pkru));
			} else {
				to.write(__raw_xsave_addr(xsave, i), xstate_sizes[i]);
			}
			zerofrom = xstate_offsets[i] + xstate_sizes[i];
		}
	}
out:
	to.zero(to.left);
}

void copy_xstate_to_uabi_buf(void *to, unsigned int size, struct task_struct *tsk,
			     enum xstate_copy_mode copy_mode)
{
	struct fpstate *fps = tsk->thread.fpu.fpstate;

	__copy_xstate_to_uabi_buf(to, size, fps, fps->user_xfeatures, tsk->thread.pkru, copy_mode);
}

int copy_uabi_from_kernel_to_xstate(struct fpstate *fpstate, const void *kbuf, u32 *pkru)
{
	const u8 *src = (const u8 *)kbuf;
	struct xregs_state *xsave = &fpstate->regs.xsave;
	struct xstate_header hdr;
	u32 mxcsr[2];

	memcpy(&hdr, src + XSAVE_HDR_OFFSET, sizeof(hdr));
	if (hdr.xfeatures & ~fpstate->user_xfeatures)
		return -EINVAL;
	if (hdr.xcomp_bv)
		return -EINVAL;
	for (int i = 0; i < 6; i++)
		if (hdr.reserved[i])
			return -EINVAL;

	if (hdr.xfeatures & (XFEATURE_MASK_FP | XFEATURE_MASK_SSE | XFEATURE_MASK_YMM)) {
		memcpy(mxcsr, src + __builtin_offsetof(struct fxregs_state, mxcsr), sizeof(mxcsr));
		if (mxcsr[0] & ~mxcsr_feature_mask)
			return -EINVAL;
		// Without x87 data its copy would not carry them.
		if (!(hdr.xfeatures & XFEATURE_MASK_FP)) {
			xsave->i387.mxcsr = mxcsr[0];
			xsave->i387.mxcsr_mask = mxcsr[1];
		}
	}
	for (int i = 0; i < XFEATURE_MAX; i++) {
		if (!(hdr.xfeatures & (1ULL << i)))
			continue;
		void *dst = __raw_xsave_addr(xsave, i);
		if (dst)
			memcpy(dst, src + xstate_offsets[i], xstate_sizes[i]);
	}
	if (pkru) {
		*pkru = 0;
		if (hdr.xfeatures & XFEATURE_MASK_PKRU)
			memcpy(pkru, src + xstate_offsets[XFEATURE_PKRU], sizeof(*pkru));
	}
	// Supervisor components keep their state; user components not given become initial.
	xsave->header.xfeatures = (xsave->header.xfeatures & XFEATURE_MASK_SUPERVISOR_ALL) |
				  hdr.xfeatures;
	return 0;
}

void xsaves(struct xregs_state *xstate, u64 mask)
{
	u64 indep = fpu_kernel_cfg.independent_features;

	if (!boot_cpu_has(X86_FEATURE_ARCH_LBR))
		indep &= ~XFEATURE_MASK_LBR;
	if (WARN_ON_ONCE(!mask || (mask & ~indep) || !boot_cpu_has(X86_FEATURE_XSAVES)))
		return;
	asm volatile("xsaves64 %0" : "+m"(*xstate) : "a"((u32)mask), "d"((u32)(mask >> 32)) : "memory");
}

void xrstors(struct xregs_state *xstate, u64 mask)
{
	u64 indep = fpu_kernel_cfg.independent_features;

	if (!boot_cpu_has(X86_FEATURE_ARCH_LBR))
		indep &= ~XFEATURE_MASK_LBR;
	if (WARN_ON_ONCE(!mask || (mask & ~indep) || !boot_cpu_has(X86_FEATURE_XSAVES)))
		return;
	asm volatile("xrstors64 %0" ::"m"(*xstate), "a"((u32)mask), "d"((u32)(mask >> 32)) : "memory");
}

} // extern "C"

// ----------------------------------------------------------------------------------------
// The core-dump layout note and the arch_status text.

namespace {

constexpr u32 NT_X86_XSAVE_LAYOUT = 0x205;
const char xsave_note_owner[] = "ORVEX";

int dump_xsave_layout_count(void)
{
	int n = 0;
	for (int i = XFEATURE_YMM; i < XFEATURE_MAX; i++)
		if (fpu_user_cfg.max_features & (1ULL << i))
			n++;
	return n;
}

} // namespace

extern "C" {

int elf_coredump_extra_notes_size(void)
{
	if (!fpu_user_cfg.max_features)
		return 0;
	return 12 + (int)ALIGN(sizeof(xsave_note_owner), 4U) +
	       (int)sizeof(struct x86_xfeat_component) * dump_xsave_layout_count();
}

int elf_coredump_extra_notes_write(void *buf, unsigned int size)
{
	if (!fpu_user_cfg.max_features)
		return 0;
	struct membuf out = { (u8 *)buf, size };
	unsigned int num = (unsigned int)dump_xsave_layout_count();
	u32 nhdr[3] = { sizeof(xsave_note_owner), num * (u32)sizeof(struct x86_xfeat_component),
			NT_X86_XSAVE_LAYOUT };
	if ((unsigned int)elf_coredump_extra_notes_size() > size)
		return 1;
	out.write(nhdr, sizeof(nhdr));
	out.write(xsave_note_owner, sizeof(xsave_note_owner));
	out.zero(ALIGN(sizeof(xsave_note_owner), 4U) - sizeof(xsave_note_owner));
	unsigned int written = 0;
	for (int i = XFEATURE_YMM; i < XFEATURE_MAX; i++) {
		if (!(fpu_user_cfg.max_features & (1ULL << i)))
			continue;
		struct x86_xfeat_component c = { (u32)i, xstate_sizes[i], xstate_offsets[i], 0 };
		out.write(&c, sizeof(c));
		written++;
	}
	return written * sizeof(struct x86_xfeat_component) == nhdr[1] ? 0 : 1;
}

int proc_pid_arch_status_text(char *buf, unsigned int size, struct task_struct *task)
{
	if (!boot_cpu_has(X86_FEATURE_AVX512F)) {
		if (size)
			buf[0] = 0;
		return 0;
	}
	unsigned long ts = READ_ONCE(task->thread.fpu.avx512_timestamp);
	long delta = -1;
	if (ts) {
		unsigned long d = jiffies - ts;
		if ((long)d < 0)
			d = LONG_MAX;
		delta = (long)(u32)(d * (1000 / HZ));
	}
	return scnprintf(buf, size, "AVX512_elapsed_ms:\t%ld\n", delta);
}

} // extern "C"
