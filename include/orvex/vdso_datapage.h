// The time data shared with user space: the vvar page that every process maps read-only
// beside the vDSO, read by the vDSO's clock functions without entering the kernel.
#pragma once
#include <orvex/types.h>

constexpr int VDSO_BASES = 12; // clock ids 0..11
constexpr int CS_HRES_COARSE = 0; // record of the counter-based and coarse clocks
constexpr int CS_RAW = 1;	  // record of the raw monotonic clock
constexpr int CS_BASES = 2;
// clock_mode of a time-namespace page.
constexpr s32 VDSO_CLOCKMODE_TIMENS_MODE = 0x7fffffff;

// Clock classes by id bit.
constexpr u32 VDSO_HRES = (1u << 0) | (1u << 1) | (1u << 7) | (1u << 11);
constexpr u32 VDSO_COARSE = (1u << 5) | (1u << 6);
constexpr u32 VDSO_RAW = 1u << 4;

constexpr unsigned long VDSO_DATA_OFFSET = 128;  // the two records in the page
constexpr unsigned long VDSO_RNG_OFFSET = 640;	 // the random generator's word
constexpr u32 VDSO_COARSE_RES_NS = 4000000;	 // one tick

struct vdso_timestamp {
	u64 sec;
	u64 nsec;
};

struct timens_offset {
	s64 sec;
	u64 nsec;
};

struct vdso_data {
	u32 seq; // odd while the kernel updates the record
	s32 clock_mode;
	u64 cycle_last;
	u64 max_cycles;
	u64 mask;
	u32 mult;
	u32 shift;
	union {
		struct vdso_timestamp basetime[VDSO_BASES];
		struct timens_offset offset[VDSO_BASES];
	};
	s32 tz_minuteswest;
	s32 tz_dsttime;
	u32 hrtimer_res;
	u32 reserved;
};

static_assert(sizeof(struct vdso_data) == 248);
static_assert(__builtin_offsetof(struct vdso_data, clock_mode) == 4);
static_assert(__builtin_offsetof(struct vdso_data, cycle_last) == 8);
static_assert(__builtin_offsetof(struct vdso_data, max_cycles) == 16);
static_assert(__builtin_offsetof(struct vdso_data, mask) == 24);
static_assert(__builtin_offsetof(struct vdso_data, mult) == 32);
static_assert(__builtin_offsetof(struct vdso_data, shift) == 36);
static_assert(__builtin_offsetof(struct vdso_data, basetime) == 40);
static_assert(__builtin_offsetof(struct vdso_data, tz_minuteswest) == 232);
static_assert(__builtin_offsetof(struct vdso_data, tz_dsttime) == 236);
static_assert(__builtin_offsetof(struct vdso_data, hrtimer_res) == 240);

// The whole page as the kernel lays it out.
struct vdso_data_page {
	u8 pad_head[VDSO_DATA_OFFSET];
	struct vdso_data data[CS_BASES];
	u8 pad_gap[VDSO_RNG_OFFSET - VDSO_DATA_OFFSET - CS_BASES * sizeof(struct vdso_data)];
	u8 rng[16]; // the random generator's shared word (struct vdso_rng_data)
	u8 pad_tail[4096 - VDSO_RNG_OFFSET - 16];
};
static_assert(sizeof(struct vdso_data_page) == 4096);
static_assert(__builtin_offsetof(struct vdso_data_page, rng) == VDSO_RNG_OFFSET);

#ifndef ORVEX_VDSO_IMAGE
__BEGIN_DECLS
// The kernel's time data page (page-aligned, in the kernel image).
extern struct vdso_data_page vvar_page;
struct timekeeper;
void update_vsyscall(struct timekeeper *tk);
void update_vsyscall_tz(void);
// Brackets a change of the data by another writer than the timekeeper.
unsigned long vdso_update_begin(void);
void vdso_update_end(unsigned long flags);
__END_DECLS
#endif
