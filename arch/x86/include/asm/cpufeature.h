// Testing, forcing and clearing processor features and bugs, and matching the processor
// against tables of models.
//
// Features are decided once on the boot processor, before the kernel text is patched; every
// test here is a plain bit test of a record's capability words.
#pragma once
#include <orvex/types.h>
#include <asm/cpufeatures.h>
#include <asm/processor.h>

__BEGIN_DECLS

// Names of the capability and bug bits as /proc/cpuinfo and "clearcpuid=" show them; NULL
// for a bit that is not shown.
extern const char *const x86_cap_flags[NCAPINTS * 32];
extern const char *const x86_bug_flags[NBUGINTS * 32];

// Bits forced on and off for every processor; applied to each identification.
extern u32 cpu_caps_set[NCAPINTS + NBUGINTS];
extern u32 cpu_caps_cleared[NCAPINTS + NBUGINTS];

// Clear a feature and everything that depends on it: in one record, or (c NULL) for every
// processor from now on.
void do_clear_cpu_cap(struct cpuinfo_x86 *c, unsigned int feature);
void clear_cpu_cap(struct cpuinfo_x86 *c, unsigned int feature);
void setup_clear_cpu_cap(unsigned int feature);
// Force a feature (or bug) on for every processor.
void setup_force_cpu_cap(unsigned int feature);

__END_DECLS

static __always_inline bool test_cpu_cap(const struct cpuinfo_x86 *c, unsigned int bit)
{
	return (c->x86_capability[bit / 32] >> (bit % 32)) & 1;
}

static __always_inline bool cpu_has(const struct cpuinfo_x86 *c, unsigned int bit)
{
	return test_cpu_cap(c, bit);
}

static __always_inline bool boot_cpu_has(unsigned int bit)
{
	return test_cpu_cap(&boot_cpu_data, bit);
}

// Without code patching the "static" and "enabled" forms are the same plain test.
static __always_inline bool static_cpu_has(unsigned int bit) { return boot_cpu_has(bit); }
static __always_inline bool cpu_feature_enabled(unsigned int bit) { return boot_cpu_has(bit); }

// Single-bit updates of a record may race with other processors' updates of the same
// word: they are atomic.
static __always_inline void set_cpu_cap(struct cpuinfo_x86 *c, unsigned int bit)
{
	__atomic_fetch_or(&c->x86_capability[bit / 32], 1U << (bit % 32), __ATOMIC_RELAXED);
}

static __always_inline bool cpu_has_bug(const struct cpuinfo_x86 *c, unsigned int bug)
{
	return test_cpu_cap(c, bug);
}
static __always_inline bool boot_cpu_has_bug(unsigned int bug) { return boot_cpu_has(bug); }
static __always_inline void set_cpu_bug(struct cpuinfo_x86 *c, unsigned int bug)
{
	set_cpu_cap(c, bug);
}
static __always_inline void clear_cpu_bug(struct cpuinfo_x86 *c, unsigned int bug)
{
	clear_cpu_cap(c, bug);
}
static __always_inline void setup_force_cpu_bug(unsigned int bug) { setup_force_cpu_cap(bug); }

// Match tables. A row matches when each of its fields is "any" or equals the processor's;
// steppings is a mask of accepted steppings. A table ends at the first row without
// X86_CPU_ID_FLAG_ENTRY_VALID.
#define X86_VENDOR_ANY 0xffff
#define X86_FAMILY_ANY 0
#define X86_MODEL_ANY 0
#define X86_STEPPING_ANY 0
#define X86_FEATURE_ANY 0
#define X86_CPU_ID_FLAG_ENTRY_VALID 1

struct x86_cpu_id {
	u16 vendor;
	u16 family;
	u16 model;
	u16 steppings;
	u16 feature;
	u16 flags;
	unsigned long driver_data;
};

// One valid row; the caller's payload in data.
static constexpr struct x86_cpu_id x86_cpu_match(u16 vendor, u16 family, u16 model,
						 u16 steppings, u16 feature, unsigned long data)
{
	return { vendor, family, model, steppings, feature, X86_CPU_ID_FLAG_ENTRY_VALID, data };
}

// A row of minimum microcode revisions; a table ends at a row whose family and model are 0.
struct x86_cpu_desc {
	u8 x86_family;
	u8 x86_vendor;
	u8 x86_model;
	u8 x86_stepping;
	u32 x86_microcode_rev;
};

__BEGIN_DECLS
const struct x86_cpu_id *x86_match_cpu(const struct x86_cpu_id *match);
bool x86_cpu_has_min_microcode_rev(const struct x86_cpu_desc *table);
__END_DECLS
