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

// The four-word Tausworthe generator, seeded from one value.
struct taus_state {
	u32 s1, s2, s3, s4;
};

inline u32 taus_next(struct taus_state *s)
{
	auto taus = [](u32 st, int a, int b, u32 c, int d) { return ((st & c) << d) ^ (((st << a) ^ st) >> b); };
	s->s1 = taus(s->s1, 6, 13, 4294967294U, 18);
	s->s2 = taus(s->s2, 2, 27, 4294967288U, 2);
	s->s3 = taus(s->s3, 13, 21, 4294967280U, 7);
	s->s4 = taus(s->s4, 3, 12, 4294967168U, 13);
	return s->s1 ^ s->s2 ^ s->s3 ^ s->s4;
}

void taus_seed(struct taus_state *s, u64 seed)
{
	auto lcg = [](u32 x) { return x * 69069U; };
	u32 i = (u32)((seed >> 32) ^ (seed << 10) ^ seed);
	// Each word has a minimum below which its component degenerates.
	s->s1 = (i = lcg(i)) < 2 ? i + 2 : i;
	s->s2 = (i = lcg(i)) < 8 ? i + 8 : i;
	s->s3 = (i = lcg(i)) < 16 ? i + 16 : i;
	s->s4 = (i = lcg(i)) < 128 ? i + 128 : i;
	for (int k = 0; k < 10; k++)
		taus_next(s);
}

u64 taus_u64(struct taus_state *s)
{
	u64 lo = taus_next(s);
	return lo | (u64)taus_next(s) << 32;
}

} // namespace

extern "C" {

void kaslr_place_regions(u64 seed, struct kaslr_layout *out)
{
	static const unsigned long size_tb[] = { 64, 32, 1 };
	unsigned long remain = RANDOM_END - RANDOM_START - (64 + 32 + 1) * TB;
	unsigned long vaddr = RANDOM_START;
	struct taus_state st;

	taus_seed(&st, seed);
	for (int i = 0; i < 3; i++) {
		unsigned long share = remain / (unsigned long)(3 - i);
		u64 r = taus_u64(&st);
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
