// The extended BIOS data area and the rest of the first megabyte above it: reserved in boot
// memory so that nothing is ever handed out there.
#include <asm/bios.h>
#include <asm/head64.h>
#include <asm/x86_init.h>
#include <orvex/init.h>
#include <orvex/memblock.h>

unsigned long bios_region_start(unsigned int base_kb, unsigned int ebda_segment)
{
	unsigned long bios_start = (unsigned long)base_kb << 10;
	// A base-memory size that is implausibly small or large is not believed.
	if (bios_start < BIOS_START_MIN || bios_start > BIOS_START_MAX)
		bios_start = BIOS_START_MAX;

	unsigned long ebda_start = (unsigned long)ebda_segment << 4;
	if (ebda_start >= BIOS_START_MIN && ebda_start < bios_start)
		bios_start = ebda_start;
	return bios_start;
}

extern "C" void __init reserve_bios_regions(void)
{
	// Only standard PCs have these regions.
	if (!x86_platform.legacy.reserve_bios_regions)
		return;

	unsigned int base_kb = *(const volatile u16 *)__va(BIOS_RAM_SIZE_KB_PTR);
	unsigned int ebda_segment = *(const volatile u16 *)__va(BIOS_EBDA_SEGMENT);
	unsigned long bios_start = bios_region_start(base_kb, ebda_segment);

	memblock_reserve(bios_start, 0x100000 - bios_start);
}
