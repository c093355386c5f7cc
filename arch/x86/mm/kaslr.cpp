// The layout of the three big kernel regions: the direct map, the vmalloc area and the
// page-descriptor array. Without the loader's randomisation flag they keep their fixed
// bases; with it each moves to a random 1 GiB-aligned place between the unrandomised
// direct-map base and the CPU entry area, in this order, at least 1 GiB apart.
#include <asm/bootparam.h>
#include <asm/cpu_entry_area.h>
#include <asm/head64.h>
#include <asm/kaslr.h>
#include <orvex/kernel.h>
#include <orvex/string.h>
#include <lib/random32.h>

extern "C" {

unsigned long vmalloc_base = 0xffffc90000000000UL;
unsigned long vmemmap_base = 0xffffea0000000000UL;
// The highest physical address the direct map can cover.
u64 physmem_end;

unsigned long kaslr_get_random_long(const char *purpose);

} // extern "C"

namespace {

constexpr unsigned long TB = 1UL << 40, GB = 1UL << 30;
constexpr unsigned long RANDOM_START = 0xffff888000000000UL;
constexpr unsigned long RANDOM_END = CPU_ENTRY_AREA_BASE;
constexpr u64 PHYSMEM_END_DEFAULT = (1UL << 46) - 1;

// The fast generator's state seeded from one value: four words drawn by a congruential
// step, forced into the generator's valid ranges.
void layout_seed(struct rnd_state *s, u64 seed)
{
	auto lcg = [](u32 x) { return x * 69069U; };
	u32 i = (u32)((seed >> 32) ^ (seed << 10) ^ seed);
	u32 words[4];
	for (u32 &w : words)
		w = i = lcg(i);
	prandom_state_from_words(s, words);
}

u64 layout_u64(struct rnd_state *s)
{
	u64 lo = prandom_u32_state(s);
	return lo | (u64)prandom_u32_state(s) << 32;
}

} // namespace

extern "C" {

void kaslr_place_regions(u64 seed, struct kaslr_layout *out)
{
	static const unsigned long size_tb[] = { 64, 32, 1 };
	unsigned long remain = RANDOM_END - RANDOM_START - (64 + 32 + 1) * TB;
	unsigned long vaddr = RANDOM_START;
	struct rnd_state st;

	layout_seed(&st, seed);
	for (int i = 0; i < 3; i++) {
		unsigned long share = remain / (unsigned long)(3 - i);
		u64 r = layout_u64(&st);
		unsigned long offset = (unsigned long)(r % (share + 1)) & ~(GB - 1);
		vaddr += offset;
		out->base[i] = vaddr;
		vaddr += size_tb[i] * TB;
		// The direct map's last byte, as a physical address.
		if (i == 0)
			out->physmem_end = vaddr - 1 - out->base[0];
		// At least 1 GiB before the next region.
		vaddr = round_up(vaddr + 1, GB);
		remain -= offset;
	}
}

void kernel_randomize_memory(void)
{
	physmem_end = PHYSMEM_END_DEFAULT;
	if (!(boot_params.hdr.loadflags & KASLR_FLAG))
		return;

	struct kaslr_layout l;
	kaslr_place_regions(kaslr_get_random_long("Memory"), &l);
	page_offset_base = l.base[0];
	vmalloc_base = l.base[1];
	vmemmap_base = l.base[2];
	physmem_end = min(physmem_end, l.physmem_end);
}

} // extern "C"
