// The extended register state: component numbering and masks, the saved register images, the
// per-task record and the two size configurations.
#pragma once

#include <orvex/types.h>

enum xfeature {
	XFEATURE_FP,
	XFEATURE_SSE,
	XFEATURE_YMM,
	XFEATURE_BNDREGS,
	XFEATURE_BNDCSR,
	XFEATURE_OPMASK,
	XFEATURE_ZMM_Hi256,
	XFEATURE_Hi16_ZMM,
	XFEATURE_PT_UNIMPLEMENTED_SO_FAR,
	XFEATURE_PKRU,
	XFEATURE_PASID,
	XFEATURE_CET_USER,
	XFEATURE_CET_KERNEL_UNUSED,
	XFEATURE_RSRVD_COMP_13,
	XFEATURE_RSRVD_COMP_14,
	XFEATURE_LBR,
	XFEATURE_RSRVD_COMP_16,
	XFEATURE_XTILE_CFG,
	XFEATURE_XTILE_DATA,
	XFEATURE_MAX,
};

constexpr u64 XFEATURE_MASK_FP = 1ULL << XFEATURE_FP;
constexpr u64 XFEATURE_MASK_SSE = 1ULL << XFEATURE_SSE;
constexpr u64 XFEATURE_MASK_YMM = 1ULL << XFEATURE_YMM;
constexpr u64 XFEATURE_MASK_PKRU = 1ULL << XFEATURE_PKRU;
constexpr u64 XFEATURE_MASK_PASID = 1ULL << XFEATURE_PASID;
constexpr u64 XFEATURE_MASK_LBR = 1ULL << XFEATURE_LBR;
constexpr u64 XFEATURE_MASK_XTILE_CFG = 1ULL << XFEATURE_XTILE_CFG;
constexpr u64 XFEATURE_MASK_XTILE_DATA = 1ULL << XFEATURE_XTILE_DATA;
constexpr u64 XFEATURE_MASK_FPSSE = 0x3;
constexpr u64 XFEATURE_MASK_USER_SUPPORTED = 0x602ff;
constexpr u64 XFEATURE_MASK_SUPERVISOR_SUPPORTED = 0xc00;
constexpr u64 XFEATURE_MASK_INDEPENDENT = 0x8000;
constexpr u64 XFEATURE_MASK_SUPERVISOR_ALL = 0x9d00;
constexpr u64 XFEATURE_MASK_USER_DYNAMIC = 0x40000;
constexpr u64 XFEATURE_MASK_FPSTATE = 0x60cff;
constexpr u64 XFEATURE_MASK_USER_RESTORE = 0x600ff;
constexpr u64 XFEATURE_MASK_AVX512 = 0xc0;
// The user defaults: user-supported without the dynamic tile data.
constexpr u64 XFEATURE_MASK_USER_DEFAULT = 0x202ff;
// What a kernel with supervisor state saving may enable.
constexpr u64 XFEATURE_MASK_XSAVES_ENABLED = 0x60eff;

constexpr u64 XCOMP_BV_COMPACTED_FORMAT = 1ULL << 63;
constexpr unsigned int FXSAVE_SIZE = 512;
constexpr unsigned int XSAVE_HDR_OFFSET = FXSAVE_SIZE;
constexpr unsigned int XSAVE_HDR_SIZE = 64;
constexpr unsigned int XSAVE_YMM_OFFSET = XSAVE_HDR_OFFSET + XSAVE_HDR_SIZE; // 576
constexpr u32 MXCSR_DEFAULT = 0x1f80;
constexpr u32 MXCSR_MASK_FALLBACK = 0x0000ffbf;

// The x87 image FSAVE stores.
struct fregs_state {
	u32 cwd, swd, twd, fip, fcs, foo, fos;
	u32 st_space[20];
	u32 status;
};
static_assert(sizeof(struct fregs_state) == 112);

// The 512-byte legacy area FXSAVE stores and every XSAVE image begins with.
struct fxregs_state {
	u16 cwd;
	u16 swd;
	u16 twd;
	u16 fop;
	u64 rip;
	u64 rdp;
	u32 mxcsr;
	u32 mxcsr_mask;
	u32 st_space[32];  // eight 16-byte x87 registers
	u32 xmm_space[64]; // sixteen 16-byte XMM registers
	u32 padding[12];
	u32 sw_reserved[12]; // bytes 464-511, left to software
} __aligned(16);
static_assert(sizeof(struct fxregs_state) == 512);
static_assert(__builtin_offsetof(struct fxregs_state, mxcsr) == 24);
static_assert(__builtin_offsetof(struct fxregs_state, st_space) == 32);
static_assert(__builtin_offsetof(struct fxregs_state, xmm_space) == 160);
static_assert(__builtin_offsetof(struct fxregs_state, sw_reserved) == 464);

// The software image of a processor without an FPU; unused here but part of the union.
struct swregs_state {
	u32 cwd, swd, twd, fip, fcs, foo, fos;
	u32 st_space[20];
	u8 ftop, changed, lookahead, no_update, rm, alimit;
	void *info;
	u32 entry_eip;
};

struct xstate_header {
	u64 xfeatures;
	u64 xcomp_bv;
	u64 reserved[6];
} __attribute__((packed));
static_assert(sizeof(struct xstate_header) == 64);

struct xregs_state {
	struct fxregs_state i387;
	struct xstate_header header;
	u8 extended_state_area[];
} __attribute__((packed, aligned(64)));
static_assert(__builtin_offsetof(struct xregs_state, header) == 512);

union fpregs_state {
	struct fregs_state fsave;
	struct fxregs_state fxsave;
	struct swregs_state soft;
	struct xregs_state xsave;
	u8 __padding[4096];
};
static_assert(sizeof(union fpregs_state) == 4096);

// One saved register image with the sizes and component sets that go with it.
struct fpstate {
	u32 size;      // bytes of regs in use, kernel format
	u32 user_size; // the same state in the user format
	u64 xfeatures;
	u64 user_xfeatures;
	u64 xfd; // the extended-feature-disable value while this buffer is live
	unsigned int is_valloc : 1;
	unsigned int is_guest : 1;
	unsigned int is_confidential : 1;
	unsigned int in_use : 1;
	alignas(64) union fpregs_state regs;
} __aligned(64);
static_assert(__builtin_offsetof(struct fpstate, regs) == 64);

struct fpu_state_perm {
	u64 __state_perm;
	unsigned int __state_size;
	unsigned int __user_state_size;
};

// A task's FPU record; the last member of its thread state.
struct fpu {
	unsigned int last_cpu; // processor whose registers last held this state, -1 for none
	unsigned long avx512_timestamp;
	struct fpstate *fpstate;
	struct fpstate *__task_fpstate;
	struct fpu_state_perm perm;
	struct fpu_state_perm guest_perm;
	struct fpstate __fpstate;
};

struct fpu_state_config {
	unsigned int max_size;
	unsigned int default_size;
	u64 max_features;
	u64 default_features;
	u64 legacy_features;
	u64 independent_features;
};

// How much of the state a user-format copy carries.
enum xstate_copy_mode {
	XSTATE_COPY_FP,
	XSTATE_COPY_FX,
	XSTATE_COPY_XSAVE,
};

// One record of the core-dump layout note.
struct x86_xfeat_component {
	u32 type;
	u32 size;
	u32 offset;
	u32 flags;
};
static_assert(sizeof(struct x86_xfeat_component) == 16);
