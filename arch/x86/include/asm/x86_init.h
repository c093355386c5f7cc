// Platform operation tables. Fields are added as the code that fills or reads them lands.
#pragma once
#include <orvex/types.h>

enum x86_legacy_i8042_state {
	X86_LEGACY_I8042_PLATFORM_ABSENT,
	X86_LEGACY_I8042_FIRMWARE_ABSENT,
	X86_LEGACY_I8042_EXPECTED_PRESENT,
};

struct x86_legacy_devices {
	int pnpbios;
};

struct x86_legacy_features {
	enum x86_legacy_i8042_state i8042;
	int rtc;
	int warm_reset;
	int no_vga;
	int reserve_bios_regions;
	struct x86_legacy_devices devices;
};

// A confidential guest's hooks around encryption-attribute changes; empty slots mean
// nothing to do.
struct x86_guest {
	int (*enc_status_change_prepare)(unsigned long vaddr, int npages, bool enc);
	int (*enc_status_change_finish)(unsigned long vaddr, int npages, bool enc);
	bool (*enc_tlb_flush_required)(bool enc);
	bool (*enc_cache_flush_required)(void);
};

struct x86_platform_ops {
	struct x86_legacy_features legacy;
	struct x86_guest guest;
	void (*set_legacy_features)(void);
	// Processor and TSC frequencies in kHz, 0 when unknown.
	unsigned long (*calibrate_cpu)(void);
	unsigned long (*calibrate_tsc)(void);
	// Ranges [start, end) whose cache mode is never tracked.
	bool (*is_untracked_pat_range)(u64 start, u64 end);
};

__BEGIN_DECLS
extern struct x86_platform_ops x86_platform;
__END_DECLS
