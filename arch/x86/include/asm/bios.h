// The firmware areas of the first megabyte: the BIOS data area, the extended BIOS data area
// (EBDA) and the option ROMs, and the low-memory corruption check.
#pragma once
#include <orvex/types.h>

// BIOS data area words.
constexpr unsigned long BIOS_EBDA_SEGMENT = 0x40e;
constexpr unsigned long BIOS_RAM_SIZE_KB_PTR = 0x413;
constexpr unsigned long BIOS_START_MIN = 0x20000;
constexpr unsigned long BIOS_START_MAX = 0x9f000;

// Start of the area reserved up to 1 MiB, from the base-memory size in KiB and the EBDA
// segment the BIOS data area reports.
unsigned long bios_region_start(unsigned int base_kb, unsigned int ebda_segment);

// One option-ROM area found by the scan: [start, end], end 0 when unused.
struct rom_area {
	const char *name;
	u64 start;
	u64 end;
	unsigned long flags;
};

constexpr int MAX_ADAPTER_ROMS = 6;

// Reads len bytes of the ROM region at physical address phys; false when they cannot be read.
typedef bool (*rom_reader_t)(void *dst, u64 phys, size_t len, void *ctx);

// The scan itself, with its reads through reader; the records are filled in place.
void scan_option_roms(rom_reader_t reader, void *ctx, struct rom_area *video,
		      struct rom_area *adapters, struct rom_area *extension,
		      struct rom_area *system_rom);

__BEGIN_DECLS
void reserve_bios_regions(void);
void probe_roms(void);
void setup_bios_corruption_check(void);
int start_periodic_check_for_corruption(void);
void check_corruption(void);
__END_DECLS
