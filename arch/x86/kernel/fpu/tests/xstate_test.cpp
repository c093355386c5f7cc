// The XSAVE layout on synthetic CPUID leaves (standard and compacted offsets, sizes, the
// consistency checks), the user-format buffer checks and copies, math-fault codes and the
// dynamic-feature permission requests.
#include "../internal.h"
#include <asm/head64.h>
#include <orvex/errno.h>
#include <orvex/preempt.h>
#include <orvex/sched.h>
#include <orvex/string.h>
#include <lib/tests/log_watch.h>
#include <testing/ktest/ktest.h>

KTEST_SUITE(fpu_xstate, KTEST_LATE);

namespace {

// CPUID leaf 0xd sub-leaves of a made-up processor: size, standard offset, flags per component.
struct fake_leaf {
	u32 size, offset, flags;
};
struct fake_leaf fake_leaves[XFEATURE_MAX];
u32 fake_sub0_ebx;

void fake_cpuid(u32 leaf, u32 sub, u32 r[4])
{
	r[0] = r[1] = r[2] = r[3] = 0;
	if (leaf == 0xd && sub == 0) {
		r[1] = fake_sub0_ebx;
		return;
	}
	if (leaf == 0xd && sub >= 2 && sub < XFEATURE_MAX) {
		r[0] = fake_leaves[sub].size;
		r[1] = fake_leaves[sub].offset;
		r[2] = fake_leaves[sub].flags;
	}
}

// Saves the boot layout and puts it back, so that the rest of the boot keeps its own.
struct layout_fixture {
	struct fpu_state_config kcfg = fpu_kernel_cfg, ucfg = fpu_user_cfg;
	u32 offs[XFEATURE_MAX], sizes[XFEATURE_MAX], flags[XFEATURE_MAX];
	bool compacted = xstate_compacted_fmt;

	layout_fixture()
	{
		memcpy(offs, xstate_offsets, sizeof(offs));
		memcpy(sizes, xstate_sizes, sizeof(sizes));
		memcpy(flags, xstate_flags, sizeof(flags));
		memset(fake_leaves, 0, sizeof(fake_leaves));
		xstate_cpuid_hook = fake_cpuid;
	}
	~layout_fixture()
	{
		xstate_cpuid_hook = nullptr;
		fpu_kernel_cfg = kcfg;
		fpu_user_cfg = ucfg;
		memcpy(xstate_offsets, offs, sizeof(offs));
		memcpy(xstate_sizes, sizes, sizeof(sizes));
		memcpy(xstate_flags, flags, sizeof(flags));
		xstate_compacted_fmt = compacted;
	}
	void enable(u64 mask, bool compact)
	{
		fpu_kernel_cfg.max_features = mask;
		xstate_compacted_fmt = compact;
		setup_xstate_cache();
	}
};

constexpr u32 ALIGN64 = 2;

} // namespace

KTEST(fpu_xstate, standard_layout_offsets_and_sizes)
{
	layout_fixture f;
	fake_leaves[2] = { 256, 576, 0 };
	fake_leaves[3] = { 64, 960, 0 };
	fake_leaves[4] = { 64, 1024, 0 };
	fake_leaves[5] = { 64, 1088, 0 };
	fake_leaves[6] = { 512, 1152, 0 };
	fake_leaves[7] = { 1024, 1664, 0 };
	f.enable(0xff, false);

	static const struct {
		u64 mask;
		unsigned int size;
	} rows[] = {
		{ 0x3, 576 }, { 0x7, 832 }, { 0x1f, 1088 }, { 0xe7, 2688 }, { 0x0, 576 },
	};
	for (const auto &r : rows)
		KTEST_EXPECT_EQ(t, xstate_calculate_size(r.mask, false), r.size);
	KTEST_EXPECT_EQ(t, xfeature_get_offset(0xff, 6), 1152U);
	KTEST_EXPECT_EQ(t, xfeature_get_offset(0xff, 1), 160U);
	KTEST_EXPECT_TRUE(t, paranoid_xstate_size_valid(2688));
}

KTEST(fpu_xstate, compacted_layout_packs_and_aligns)
{
	layout_fixture f;
	fake_leaves[2] = { 256, 576, 0 };
	fake_leaves[3] = { 40, 960, 0 };
	fake_leaves[5] = { 64, 1088, ALIGN64 };
	fake_leaves[17] = { 64, 2752, ALIGN64 };
	f.enable(0x2002f, true);

	// 576 + 256 = 832 for component 3; 872 rounds up to 896 for component 5; 960 for 17.
	static const struct {
		u64 xcomp_bv;
		int nr;
		u32 offset;
	} rows[] = {
		{ 0x2002f, 2, 576 },  { 0x2002f, 3, 832 }, { 0x2002f, 5, 896 },
		{ 0x2002f, 17, 960 }, { 0x20027, 5, 832 }, { 0x20023, 17, 640 },
	};
	for (const auto &r : rows)
		KTEST_EXPECT_EQ(t, xfeature_get_offset(r.xcomp_bv, r.nr), r.offset);
	KTEST_EXPECT_EQ(t, xstate_calculate_size(0x2002f, true), 1024U);
	KTEST_EXPECT_EQ(t, xstate_calculate_size(0x2f, true), 960U);
	// The standard format keeps the processor's offsets.
	KTEST_EXPECT_EQ(t, xstate_calculate_size(0x2f, false), 1152U);
}

KTEST(fpu_xstate, consistency_problems_are_reported)
{
	layout_fixture f;
	log_watch w;

	// Component 3 placed below component 2.
	fake_leaves[2] = { 256, 576, 0 };
	fake_leaves[3] = { 64, 512, 0 };
	f.enable(0xf, false);
	KTEST_EXPECT_EQ(t, w.count("x86/fpu: misordered xstate at 576"), 1);
	KTEST_EXPECT_EQ(t, w.count("CPUID[0d, 00]: eax="), 1);

	// A measured size that the computed layout does not give.
	fake_leaves[3] = { 64, 960, 0 };
	f.enable(0x7, false);
	KTEST_EXPECT_FALSE(t, paranoid_xstate_size_valid(900));
	KTEST_EXPECT_EQ(t, w.count("XSAVE consistency problem: size 832 != kernel_size 900"), 1);

	// Component 6 not 512 bytes: a warning, and XSAVE stays usable.
	fake_leaves[6] = { 256, 1152, 0 };
	f.enable(0x47, false);
	KTEST_EXPECT_TRUE(t, paranoid_xstate_size_valid(1408));
	KTEST_EXPECT_EQ(t, w.count("[AVX-512 Hi256]: struct is 512 bytes, cpu state 256 bytes"), 1);
	KTEST_EXPECT_TRUE(t, paranoid_xstate_size_valid(1408));
	KTEST_EXPECT_EQ(t, w.count("[AVX-512 Hi256]: struct is 512 bytes"), 1);
}

KTEST(fpu_xstate, feature_names_and_presence)
{
	const char *name = nullptr;

	// Without XSAVE no component counts as present.
	if (!use_xsave()) {
		KTEST_EXPECT_EQ(t, cpu_has_xfeatures(XFEATURE_MASK_FPSSE, &name), 0);
		KTEST_EXPECT_STREQ(t, name, "SSE registers");
		return;
	}
	KTEST_EXPECT_EQ(t, cpu_has_xfeatures(XFEATURE_MASK_FPSSE, &name), 1);
	KTEST_EXPECT_STREQ(t, name, "SSE registers");
	KTEST_EXPECT_EQ(t, cpu_has_xfeatures(XFEATURE_MASK_FPSSE | XFEATURE_MASK_XTILE_DATA, &name), 0);
	KTEST_EXPECT_STREQ(t, name, "AMX Tile data");
}

KTEST(fpu_xstate, user_buffer_checks)
{
	if (!use_xsave())
		return;
	static struct fpstate fps;
	alignas(64) static u8 ubuf[4096];
	struct xstate_header *h = (struct xstate_header *)(ubuf + XSAVE_HDR_OFFSET);

	memset(&fps, 0, sizeof(fps));
	fps.user_xfeatures = fpu_user_cfg.max_features;
	fps.xfeatures = fpu_kernel_cfg.max_features;

	static const struct {
		u64 xfeatures, xcomp_bv;
		int reserved_byte; // -1: none
		int ret;
	} rows[] = {
		{ XFEATURE_MASK_FPSSE, 0, -1, 0 },
		{ XFEATURE_MASK_XTILE_DATA, 0, -1, -EINVAL }, // outside user_xfeatures
		{ XFEATURE_MASK_FPSSE, XCOMP_BV_COMPACTED_FORMAT | 3, -1, -EINVAL },
		{ XFEATURE_MASK_FPSSE, 0, 47, -EINVAL },
	};
	for (const auto &r : rows) {
		memset(ubuf, 0, sizeof(ubuf));
		h->xfeatures = r.xfeatures;
		h->xcomp_bv = r.xcomp_bv;
		if (r.reserved_byte >= 0)
			ubuf[XSAVE_HDR_OFFSET + 16 + r.reserved_byte] = 1;
		KTEST_EXPECT_EQ(t, copy_uabi_from_kernel_to_xstate(&fps, ubuf, nullptr), r.ret);
	}

	// SSE without x87: MXCSR still comes from bytes 24-31.
	memset(ubuf, 0, sizeof(ubuf));
	h->xfeatures = XFEATURE_MASK_SSE;
	((struct fxregs_state *)ubuf)->mxcsr = 0x1f80 | 0x6000;
	KTEST_EXPECT_EQ(t, copy_uabi_from_kernel_to_xstate(&fps, ubuf, nullptr), 0);
	KTEST_EXPECT_EQ(t, fps.regs.xsave.i387.mxcsr, 0x7f80U);
	KTEST_EXPECT_EQ(t, fps.regs.xsave.header.xfeatures, XFEATURE_MASK_SSE);

	// An MXCSR bit the processor does not accept.
	((struct fxregs_state *)ubuf)->mxcsr = 0xffff0000U;
	KTEST_EXPECT_EQ(t, copy_uabi_from_kernel_to_xstate(&fps, ubuf, nullptr), -EINVAL);
}

KTEST(fpu_xstate, copy_out_zero_fills_absent_components)
{
	if (!use_xsave() || !(fpu_user_cfg.max_features & XFEATURE_MASK_YMM))
		return;
	static struct fpstate fps;
	alignas(64) static u8 out[4096];

	memset(&fps, 0xab, sizeof(fps));
	fps.user_xfeatures = fpu_user_cfg.max_features;
	fps.regs.xsave.header.xcomp_bv = 0;
	// x87 and SSE absent, YMM present: legacy parts from the initial image, YMM copied.
	fps.regs.xsave.header.xfeatures = XFEATURE_MASK_YMM;
	memset(out, 0x55, sizeof(out));
	__copy_xstate_to_uabi_buf(out, sizeof(out), &fps, fps.user_xfeatures, 0, XSTATE_COPY_XSAVE);

	struct fxregs_state *fx = (struct fxregs_state *)out;
	KTEST_EXPECT_EQ(t, fx->cwd, init_fpstate.regs.fxsave.cwd);
	// MXCSR goes with YMM as well as with SSE: it comes from the saved image.
	KTEST_EXPECT_EQ(t, fx->mxcsr, 0xababababU);
	KTEST_EXPECT_EQ(t, fx->xmm_space[0], init_fpstate.regs.fxsave.xmm_space[0]);
	struct xstate_header *h = (struct xstate_header *)(out + XSAVE_HDR_OFFSET);
	KTEST_EXPECT_EQ(t, h->xfeatures, XFEATURE_MASK_YMM);
	KTEST_EXPECT_EQ(t, out[xstate_offsets[XFEATURE_YMM]], 0xab);
	KTEST_EXPECT_EQ(t, out[xstate_offsets[XFEATURE_YMM] + 255], 0xab);
	// Everything after YMM, absent components included, is zero; so is the padding.
	for (unsigned int i = xstate_offsets[XFEATURE_YMM] + 256; i < sizeof(out); i++)
		if (out[i]) {
			KTEST_EXPECT_EQ(t, i, 0U);
			break;
		}
	KTEST_EXPECT_EQ(t, out[420], 0);
	// The software bytes carry the user features.
	KTEST_EXPECT_EQ(t, *(u64 *)(out + 464), fpu_user_cfg.max_features);

	// A short output is clipped, the FX mode stops after the legacy area.
	memset(out, 0x55, sizeof(out));
	__copy_xstate_to_uabi_buf(out, 600, &fps, fps.user_xfeatures, 0, XSTATE_COPY_FX);
	KTEST_EXPECT_EQ(t, out[512], 0);
	KTEST_EXPECT_EQ(t, out[599], 0);
	KTEST_EXPECT_EQ(t, out[600], 0x55);
}

KTEST(fpu_xstate, core_dump_layout_note)
{
	static u8 note[256];
	int size = elf_coredump_extra_notes_size();

	if (!fpu_user_cfg.max_features) {
		KTEST_EXPECT_EQ(t, size, 0);
		return;
	}
	int n = 0;
	for (int i = XFEATURE_YMM; i < XFEATURE_MAX; i++)
		n += !!(fpu_user_cfg.max_features & (1ULL << i));
	KTEST_EXPECT_EQ(t, size, 20 + 16 * n);
	KTEST_ASSERT_EQ(t, elf_coredump_extra_notes_write(note, sizeof(note)), 0);
	u32 *w = (u32 *)note;
	KTEST_EXPECT_EQ(t, w[0], 6U);
	KTEST_EXPECT_EQ(t, w[1], (u32)(16 * n));
	KTEST_EXPECT_EQ(t, w[2], 0x205U);
	KTEST_EXPECT_STREQ(t, (const char *)(note + 12), "ORVEX");
	if (n) {
		struct x86_xfeat_component *c = (struct x86_xfeat_component *)(note + 20);
		KTEST_EXPECT_EQ(t, c->type, 2U);
		KTEST_EXPECT_EQ(t, c->offset, xstate_offsets[2]);
	}
	KTEST_EXPECT_EQ(t, elf_coredump_extra_notes_write(note, 10), 1);
}

KTEST(fpu_xstate, math_fault_codes)
{
	static struct fpstate fps;
	struct fpu fpu = {};
	fpu.fpstate = &fps;

	static const struct {
		int trap;
		u16 cwd, swd;
		u32 mxcsr;
		int code;
	} rows[] = {
		{ X86_TRAP_MF, 0x037e, 0x0001, 0, 7 },	// invalid operation unmasked
		{ X86_TRAP_MF, 0x0370, 0x000d, 0, 7 },	// several: invalid first
		{ X86_TRAP_MF, 0x0370, 0x000c, 0, 3 },	// divide before overflow
		{ X86_TRAP_MF, 0x037f, 0x0001, 0, 0 },	// masked: spurious
		{ X86_TRAP_MF, 0x0360, 0x0012, 0, 5 },	// underflow or denormal
		{ X86_TRAP_XF, 0, 0, 0x1d84, 3 }, // divide by zero, unmasked
		{ X86_TRAP_XF, 0, 0, 0x1f80 | 0x0020, 0 },		 // precision, masked
		{ X86_TRAP_XF, 0, 0, 0x0000 | 0x0020, 6 },		 // precision, unmasked
	};
	for (const auto &r : rows) {
		fps.regs.fxsave.cwd = r.cwd;
		fps.regs.fxsave.swd = r.swd;
		fps.regs.fxsave.mxcsr = r.mxcsr;
		KTEST_EXPECT_EQ(t, fpu__exception_code(&fpu, r.trap), r.code);
	}
}

KTEST(fpu_xstate, dynamic_feature_permission_requests)
{
	u64 supported = 0, permitted = 0;

	static const struct {
		int option;
		unsigned long arg;
		long ret;
	} rows[] = {
		{ 0x1023, 17, -EOPNOTSUPP }, // tile configuration alone
		{ 0x1023, 2, -EOPNOTSUPP },
		{ 0x1023, 18, -EOPNOTSUPP }, // no tile data on this processor
		{ 0x1023, 19, -EINVAL },
		{ 0x1025, 19, -EINVAL },
		{ 0x1026, 0, -EINVAL },
	};
	for (const auto &r : rows)
		KTEST_EXPECT_EQ(t, fpu_xstate_prctl(r.option, r.arg), r.ret);
	KTEST_EXPECT_EQ(t, fpu_xstate_prctl(0x1021, (unsigned long)&supported), 0);
	KTEST_EXPECT_EQ(t, supported, fpu_user_cfg.max_features | fpu_user_cfg.legacy_features);
	KTEST_EXPECT_EQ(t, fpu_xstate_prctl(0x1022, (unsigned long)&permitted), 0);
	KTEST_EXPECT_EQ(t, permitted, fpu_kernel_cfg.default_features & XFEATURE_MASK_USER_SUPPORTED);
	// A first use of a component nobody asked for is refused.
	KTEST_EXPECT_EQ(t, xfd_enable_feature(XFEATURE_MASK_XTILE_DATA), -EPERM);
	log_watch w;
	KTEST_EXPECT_EQ(t, xfd_enable_feature(XFEATURE_MASK_YMM), 0);
	KTEST_EXPECT_EQ(t, w.count("XFD: Invalid xfd error: 0000000000000004"), 1);
}

KTEST(fpu_xstate, fpu_usable_by_context)
{
	static const struct {
		unsigned int count; // added to the preemption count
		bool usable;
	} rows[] = {
		{ 0, true },				       // task
		{ SOFTIRQ_DISABLE_OFFSET, true },	       // bottom halves disabled
		{ SOFTIRQ_OFFSET, true },		       // serving a softirq
		{ HARDIRQ_OFFSET, true },		       // hard interrupt from a task
		{ HARDIRQ_OFFSET + SOFTIRQ_DISABLE_OFFSET, false }, // ... inside a locked region
		{ NMI_OFFSET + HARDIRQ_OFFSET, false },	       // NMI
	};
	log_watch w;
	for (const auto &r : rows) {
		__preempt_count_add(r.count);
		bool usable = irq_fpu_usable();
		__preempt_count_sub(r.count);
		KTEST_EXPECT_EQ(t, usable, r.usable);
	}
	// A kernel section is not usable again until it ends.
	kernel_fpu_begin();
	KTEST_EXPECT_FALSE(t, irq_fpu_usable());
	kernel_fpu_end();
	KTEST_EXPECT_TRUE(t, irq_fpu_usable());
	KTEST_EXPECT_EQ(t, w.count("at arch/x86/kernel/fpu/core.cpp"), 1);
}
