// Memory Type Range Registers: the effective type of physical ranges and the run-time
// interface for adding and removing variable ranges.
#pragma once
#include <orvex/types.h>

enum : u8 {
	MTRR_TYPE_UNCACHABLE = 0,
	MTRR_TYPE_WRCOMB = 1,
	MTRR_TYPE_WRTHROUGH = 4,
	MTRR_TYPE_WRPROT = 5,
	MTRR_TYPE_WRBACK = 6,
	MTRR_NUM_TYPES = 7,
	MTRR_TYPE_INVALID = 0xff,
};

constexpr unsigned int MTRR_MAX_VAR_RANGES = 256;
constexpr unsigned int MTRR_NUM_FIXED_RANGES = 88;

// Bits of mtrr_state_type::enabled.
constexpr u8 MTRR_STATE_MTRR_FIXED_ENABLED = 0x01;
constexpr u8 MTRR_STATE_MTRR_ENABLED = 0x02;

struct mtrr_var_range {
	u32 base_lo, base_hi, mask_lo, mask_hi;
};

struct mtrr_state_type {
	struct mtrr_var_range var_ranges[MTRR_MAX_VAR_RANGES];
	u8 fixed_ranges[MTRR_NUM_FIXED_RANGES];
	u8 enabled;
	u8 have_fixed;
	u8 def_type;
};

__BEGIN_DECLS
u8 mtrr_type_lookup(u64 start, u64 end, u8 *uniform);
void mtrr_bp_init(void);
void mtrr_save_state(void);
int mtrr_add(unsigned long base, unsigned long size, unsigned int type, bool increment);
int mtrr_add_page(unsigned long base, unsigned long size, unsigned int type, bool increment);
int mtrr_del(int reg, unsigned long base, unsigned long size);
int mtrr_del_page(int reg, unsigned long base, unsigned long size);
int arch_phys_wc_add(unsigned long base, unsigned long size);
void arch_phys_wc_del(int handle);
int arch_phys_wc_index(int handle);
void mtrr_disable(void);
void mtrr_enable(void);
void mtrr_generic_set_state(void);
void guest_force_mtrr_state(struct mtrr_var_range *var, unsigned int num_var, u8 def_type);
const char *mtrr_attrib_to_str(int x);
__END_DECLS
