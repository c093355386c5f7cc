// Shared between the MTRR core, the register driver and the /proc interface.
#pragma once
#include <asm/mtrr.h>
#include <orvex/mutex.h>
#include <orvex/types.h>

constexpr u32 MSR_MTRRcap = 0x0fe;
constexpr u32 MSR_MTRRdefType = 0x2ff;
constexpr u32 MSR_MTRRfix64K_00000 = 0x250;
constexpr u32 MSR_MTRRfix16K_80000 = 0x258;
constexpr u32 MSR_MTRRfix4K_C0000 = 0x268;
constexpr u32 MSR_AMD64_SYSCFG = 0xc0010010;
constexpr u32 MSR_K8_TOP_MEM2 = 0xc001001d;
constexpr u32 MTRR_PHYSMASK_V = 0x800;
constexpr u32 MTRR_CAP_FIX = 1u << 8;
constexpr u32 MTRR_CAP_WC = 1u << 10;
constexpr u32 MTRRphysBase_MSR(unsigned int reg) { return 0x200 + 2 * reg; }
constexpr u32 MTRRphysMask_MSR(unsigned int reg) { return 0x201 + 2 * reg; }

// Bits of the changes collected from processors whose registers had to be corrected.
constexpr unsigned int MTRR_CHANGE_MASK_FIXED = 0x01;
constexpr unsigned int MTRR_CHANGE_MASK_VARIABLE = 0x02;
constexpr unsigned int MTRR_CHANGE_MASK_DEFTYPE = 0x04;

// The register driver. Bases and sizes are page numbers.
struct mtrr_ops {
	u32 var_regs;
	void (*set)(unsigned int reg, unsigned long base, unsigned long size, u8 type);
	void (*get)(unsigned int reg, unsigned long *base, unsigned long *size, u8 *type);
	int (*get_free_region)(unsigned long base, unsigned long size, int replace_reg);
	int (*validate_add_page)(unsigned long base, unsigned long size, unsigned int type);
	int (*have_wrcomb)(void);
};

// One entry of the memory-type map: [start, end) of one effective type.
struct cache_map {
	u64 start;
	u64 end;
	u64 flags;
	u64 type : 8;
	u64 fixed : 1;
};

__BEGIN_DECLS
extern const struct mtrr_ops generic_mtrr_ops;
extern const struct mtrr_ops *mtrr_if;
extern unsigned int num_var_ranges;
extern unsigned int mtrr_usage_table[MTRR_MAX_VAR_RANGES];
extern struct mutex mtrr_mutex;
extern u32 phys_hi_rsvd;
extern bool mtrr_debug;
extern struct mtrr_state_type mtrr_state;
extern int mtrr_state_set;
extern u64 mtrr_tom2;
extern struct cache_map *cache_map;
extern unsigned int cache_map_n, cache_map_size, cache_map_fixed;

bool get_mtrr_state(void);
void mtrr_build_map(void);
void generic_rebuild_map(void);
void mtrr_copy_map(void);
void mtrr_state_warn(void);
void mtrr_wrmsr(unsigned int msr, u32 lo, u32 hi);
void fill_mtrr_var_range(unsigned int index, u32 base_lo, u32 base_hi, u32 mask_lo, u32 mask_hi);
int positive_have_wrcomb(void);
void mtrr_save_fixed_ranges(void *info);
// Builds the map of the saved state into map (capacity size): what mtrr_build_map does at
// boot into its own array. Returns the number of entries.
unsigned int mtrr_build_map_into(struct cache_map *map, unsigned int size, bool log);
// The sanitiser and its AMD quirk (true: the firmware relies on TOM2 for write-back).
int mtrr_cleanup(void);
bool amd_special_default_mtrr(void);
// The /proc/mtrr text.
struct seq_file;
int mtrr_seq_show(struct seq_file *seq, void *offset);
int mtrr_write_command(char *line, size_t len);
// An open /proc/mtrr file: how many references each register holds through it, allocated on
// the first counted add.
struct mtrr_file {
	unsigned int *fcount;
};
// One ioctl on a record already copied in (64-bit or 32-bit layout, as cmd says); a GET
// fills it for copying back. The register number or 0, or a negative errno.
long mtrr_ioctl_record(struct mtrr_file *f, unsigned int cmd, void *record);
// Closing: every reference the file holds is dropped.
void mtrr_file_release(struct mtrr_file *f);
__END_DECLS
