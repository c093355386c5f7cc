// The E820 map: the sanitiser on private tables, the range edits, the queries and the boot
// parameters on the working map (saved and restored around each case), the BIOS areas and
// the option-ROM scan on synthetic images, and what set-up built from the boot parameters.
#include <testing/ktest/ktest.h>
#include <asm/bios.h>
#include <asm/bootparam.h>
#include <asm/e820.h>
#include <asm/head64.h>
#include <asm/setup_data.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/memblock.h>
#include <orvex/string.h>

KTEST_SUITE(e820, KTEST_BOOT);

namespace {

constexpr e820_type RAM = E820_TYPE_RAM;
constexpr e820_type RES = E820_TYPE_RESERVED;
constexpr e820_type ACPI = E820_TYPE_ACPI;
constexpr e820_type SOFT = E820_TYPE_SOFT_RESERVED;
constexpr e820_type PRAM = E820_TYPE_PRAM;

struct ent {
	u64 addr, size;
	e820_type type;
};

struct e820_table scratch;

void fill(struct e820_table *t, const ent *e, unsigned int n)
{
	memset(t, 0, sizeof(*t));
	for (unsigned int i = 0; i < n; i++)
		t->entries[i] = { e[i].addr, e[i].size, e[i].type };
	t->nr_entries = n;
}

// Compares a table with the expected entries; reports the first difference.
void expect_table(struct ktest *t, const struct e820_table *tab, const ent *e, unsigned int n,
		  const char *what)
{
	if (tab->nr_entries != n) {
		ktest_fail(t, __FILE__, __LINE__, "%s: %u entries, expected %u", what,
			   tab->nr_entries, n);
		return;
	}
	for (unsigned int i = 0; i < n; i++) {
		const struct e820_entry *g = &tab->entries[i];
		if (g->addr != e[i].addr || g->size != e[i].size || g->type != e[i].type) {
			ktest_fail(t, __FILE__, __LINE__,
				   "%s: entry %u is [%#llx+%#llx type %u], expected [%#llx+%#llx type %u]",
				   what, i, (unsigned long long)g->addr, (unsigned long long)g->size,
				   (unsigned int)g->type, (unsigned long long)e[i].addr,
				   (unsigned long long)e[i].size, (unsigned int)e[i].type);
			return;
		}
	}
}

// The working map and the flags the edits change, restored after each case that edits
// them.
struct saved_map {
	struct e820_table table;
	int userdef;
	unsigned long pci_mem_start;
	u64 max_mem_size;
};
struct saved_map saved;

extern "C" u64 max_mem_size;

void save_map(void)
{
	saved.table = *e820_table;
	saved.userdef = userdef;
	saved.pci_mem_start = pci_mem_start;
	saved.max_mem_size = max_mem_size;
}

void restore_map(void)
{
	*e820_table = saved.table;
	userdef = saved.userdef;
	pci_mem_start = saved.pci_mem_start;
	max_mem_size = saved.max_mem_size;
}

} // namespace

KTEST(e820, sanitise_cases)
{
	struct tcase {
		const char *name;
		ent in[6];
		unsigned int nin;
		int ret;
		ent out[6];
		unsigned int nout;
	};
	static const tcase cases[] = {
		{ "overlap: higher type wins",
		  { { 0, 0x10000, RAM }, { 0x8000, 0x18000, RES } }, 2, 0,
		  { { 0, 0x8000, RAM }, { 0x8000, 0x18000, RES } }, 2 },
		{ "lower type inside a higher one vanishes",
		  { { 0, 0x10000, RES }, { 0x4000, 0x1000, RAM } }, 2, 0,
		  { { 0, 0x10000, RES } }, 1 },
		{ "higher type inside splits into three",
		  { { 0, 0x10000, RAM }, { 0x4000, 0x1000, ACPI } }, 2, 0,
		  { { 0, 0x4000, RAM }, { 0x4000, 0x1000, ACPI }, { 0x5000, 0xb000, RAM } }, 3 },
		{ "adjacent RAM merges",
		  { { 0x1000, 0x1000, RAM }, { 0, 0x1000, RAM } }, 2, 0,
		  { { 0, 0x2000, RAM } }, 1 },
		{ "adjacent soft-reserved stays apart",
		  { { 0, 0x1000, SOFT }, { 0x1000, 0x1000, SOFT } }, 2, 0,
		  { { 0, 0x1000, SOFT }, { 0x1000, 0x1000, SOFT } }, 2 },
		{ "adjacent PRAM stays apart",
		  { { 0, 0x1000, PRAM }, { 0x1000, 0x1000, PRAM } }, 2, 0,
		  { { 0, 0x1000, PRAM }, { 0x1000, 0x1000, PRAM } }, 2 },
		{ "zero-size entry disappears",
		  { { 0x2000, 0x1000, RES }, { 0x5000, 0, RAM }, { 0, 0x1000, RAM } }, 3, 0,
		  { { 0, 0x1000, RAM }, { 0x2000, 0x1000, RES } }, 2 },
		{ "duplicates collapse",
		  { { 0, 0x1000, RAM }, { 0, 0x1000, RAM }, { 0x100000, 0x100000, RAM } }, 3, 0,
		  { { 0, 0x1000, RAM }, { 0x100000, 0x100000, RAM } }, 2 },
		{ "unsorted chain is sorted",
		  { { 0x300000, 0x100000, RAM }, { 0x100000, 0x100000, RES },
		    { 0, 0x9fc00, RAM }, { 0x9fc00, 0x400, RES } }, 4, 0,
		  { { 0, 0x9fc00, RAM }, { 0x9fc00, 0x400, RES }, { 0x100000, 0x100000, RES },
		    { 0x300000, 0x100000, RAM } }, 4 },
		{ "one entry is left alone",
		  { { 0x1000, 0x1000, RAM } }, 1, -1,
		  { { 0x1000, 0x1000, RAM } }, 1 },
		{ "an overflowing entry is refused",
		  { { 0x2000, 0x1000, RES }, { 0xfffffffffffff000ULL, 0x2000, RAM } }, 2, -1,
		  { { 0x2000, 0x1000, RES }, { 0xfffffffffffff000ULL, 0x2000, RAM } }, 2 },
		{ "an entry ending just below the top is fine",
		  { { 0xffffffffffffe000ULL, 0x1000, RES }, { 0, 0x1000, RAM } }, 2, 0,
		  { { 0, 0x1000, RAM }, { 0xffffffffffffe000ULL, 0x1000, RES } }, 2 },
	};

	for (const tcase &c : cases) {
		fill(&scratch, c.in, c.nin);
		int ret = e820__update_table(&scratch);
		if (ret != c.ret)
			ktest_fail(t, __FILE__, __LINE__, "%s: returned %d, expected %d", c.name, ret,
				   c.ret);
		expect_table(t, &scratch, c.out, c.nout, c.name);
	}
}

KTEST(e820, sanitise_full_table)
{
	// 131 disjoint entries of alternating types: all survive, in order.
	memset(&scratch, 0, sizeof(scratch));
	for (unsigned int i = 0; i < E820_MAX_ENTRIES; i++) {
		unsigned int k = E820_MAX_ENTRIES - 1 - i; // reversed order
		scratch.entries[i] = { (u64)k * 0x2000, 0x1000, (k & 1) ? RES : RAM };
	}
	scratch.nr_entries = E820_MAX_ENTRIES;
	KTEST_ASSERT_EQ(t, e820__update_table(&scratch), 0);
	KTEST_ASSERT_EQ(t, scratch.nr_entries, E820_MAX_ENTRIES);
	for (unsigned int k = 0; k < E820_MAX_ENTRIES; k++) {
		KTEST_EXPECT_EQ(t, scratch.entries[k].addr, (u64)k * 0x2000);
		KTEST_EXPECT_EQ(t, (u32)scratch.entries[k].type, (u32)((k & 1) ? RES : RAM));
	}

	// 131 touching RAM entries become one.
	for (unsigned int i = 0; i < E820_MAX_ENTRIES; i++)
		scratch.entries[i] = { (u64)i * 0x1000, 0x1000, RAM };
	scratch.nr_entries = E820_MAX_ENTRIES;
	KTEST_ASSERT_EQ(t, e820__update_table(&scratch), 0);
	static const ent one[] = { { 0, (u64)E820_MAX_ENTRIES * 0x1000, RAM } };
	expect_table(t, &scratch, one, 1, "touching");
}

KTEST(e820, boot_entries_clamped)
{
	// A block claiming 200 entries: only the 128 of its table are read.
	save_map();
	static struct boot_params bp_save;
	bp_save = boot_params;
	memset(boot_params.e820_table, 0, sizeof(boot_params.e820_table));
	for (unsigned int i = 0; i < E820_MAX_ENTRIES_ZEROPAGE; i++)
		boot_params.e820_table[i] = { (u64)i * 0x200000, 0x100000, 1 };
	// What follows the table in the block must not be taken as entries.
	memset(boot_params._pad8, 0x11, sizeof(boot_params._pad8));
	boot_params.e820_entries = 200;

	e820_table->nr_entries = 0;
	const char *who = e820__memory_setup_default();
	KTEST_EXPECT_STREQ(t, who, "BIOS-e820");
	KTEST_EXPECT_EQ(t, e820_table->nr_entries, (u32)E820_MAX_ENTRIES_ZEROPAGE);
	KTEST_EXPECT_EQ(t, e820_table->entries[127].addr, 127ULL * 0x200000);

	// Fewer than two entries: the alternative size report, the larger of the two.
	e820_table->nr_entries = 0;
	boot_params.e820_entries = 1;
	boot_params.alt_mem_k = 0x1000;
	boot_params.screen_info.ext_mem_k = 0x800;
	who = e820__memory_setup_default();
	KTEST_EXPECT_STREQ(t, who, "BIOS-e801");
	static const ent e801[] = { { 0, 0x9f000, RAM }, { 0x100000, 0x1000ULL << 10, RAM } };
	expect_table(t, e820_table, e801, 2, "e801");

	e820_table->nr_entries = 0;
	boot_params.alt_mem_k = 0x100;
	who = e820__memory_setup_default();
	KTEST_EXPECT_STREQ(t, who, "BIOS-88");
	static const ent e88[] = { { 0, 0x9f000, RAM }, { 0x100000, 0x800ULL << 10, RAM } };
	expect_table(t, e820_table, e88, 2, "88");

	boot_params = bp_save;
	restore_map();
}

KTEST(e820, range_edits)
{
	save_map();
	static const ent base[] = { { 0, 0x100000, RAM }, { 0x200000, 0x100000, RAM } };

	// Update in the middle: three pieces, in table order before sanitising.
	fill(e820_table, base, 2);
	KTEST_EXPECT_EQ(t, e820__range_update(0x40000, 0x1000, RAM, RES), 0x1000ULL);
	KTEST_ASSERT_EQ(t, e820__update_table(e820_table), 0);
	static const ent upd[] = { { 0, 0x40000, RAM }, { 0x40000, 0x1000, RES },
				   { 0x41000, 0xbf000, RAM }, { 0x200000, 0x100000, RAM } };
	expect_table(t, e820_table, upd, 4, "update middle");

	// An update spanning the hole counts only what it changed.
	fill(e820_table, base, 2);
	KTEST_EXPECT_EQ(t, e820__range_update(0xff000, 0x102000, RAM, RES), 0x2000ULL);

	// Remove with a type check leaves other types alone.
	static const ent mixed[] = { { 0, 0x1000, RES }, { 0x1000, 0x3000, RAM } };
	fill(e820_table, mixed, 2);
	KTEST_EXPECT_EQ(t, e820__range_remove(0, 0x2000, RAM, true), 0x1000ULL);
	KTEST_ASSERT_EQ(t, e820__update_table(e820_table), 0);
	static const ent rem[] = { { 0, 0x1000, RES }, { 0x2000, 0x2000, RAM } };
	expect_table(t, e820_table, rem, 2, "remove checked");

	// Without the check everything in the range goes; a size to the top is clamped.
	fill(e820_table, mixed, 2);
	KTEST_EXPECT_EQ(t, e820__range_remove(0x800, ~0ULL, RAM, false), 0x3800ULL);

	restore_map();
}

KTEST(e820, queries)
{
	save_map();
	static const ent map[] = { { 0, 0x1000, RAM }, { 0x1000, 0x1000, RAM },
				   { 0x4000, 0x1000, RAM }, { 0x5000, 0x1000, RES } };
	fill(e820_table, map, 4);

	// Two adjacent RAM entries cover the range; a hole breaks the cover.
	KTEST_EXPECT_TRUE(t, e820__mapped_all(0x800, 0x1800, RAM));
	KTEST_EXPECT_FALSE(t, e820__mapped_all(0x800, 0x4800, RAM));
	KTEST_EXPECT_TRUE(t, e820__mapped_all(0x4000, 0x6000, (e820_type)0));
	KTEST_EXPECT_FALSE(t, e820__mapped_all(0x4000, 0x6000, RAM));
	KTEST_EXPECT_TRUE(t, e820__mapped_any(0x2fff, 0x4001, RAM));
	KTEST_EXPECT_FALSE(t, e820__mapped_any(0x2000, 0x4000, (e820_type)0));
	KTEST_EXPECT_EQ(t, e820__get_entry_type(0x4800, 0x5800), (int)RES);
	KTEST_EXPECT_EQ(t, e820__get_entry_type(0x1800, 0x4800), -EINVAL);

	restore_map();
}

KTEST(e820, end_of_ram)
{
	save_map();
	static const ent map[] = { { 0, 0x9f000, RAM },
				   { 0x100000, 0xbff00000ULL, RAM },
				   { 0xc0000000ULL, 0x10000, ACPI },
				   { 0xfec00000ULL, 0x1000, RES },
				   { 0x100000000ULL, 0x80000000ULL, RAM } };
	fill(e820_table, map, 5);
	KTEST_EXPECT_EQ(t, e820__end_of_ram_pfn(), 0x180000UL);
	KTEST_EXPECT_EQ(t, e820__end_of_low_ram_pfn(), 0xc0010UL);

	// RAM running across the 4 GiB line ends the low memory there.
	static const ent across[] = { { 0, 0x9f000, RAM }, { 0x100000, 0x1ffffffffULL, RAM } };
	fill(e820_table, across, 2);
	KTEST_EXPECT_EQ(t, e820__end_of_low_ram_pfn(), 0x100000UL);
	restore_map();
}

KTEST(e820, pci_gap)
{
	save_map();
	static const ent map[] = { { 0, 0x80000000ULL, RAM },
				   { 0xa0000000ULL, 0x1000, RES },
				   { 0xfec00000ULL, 0x1000, RES },
				   { 0x100000000ULL, 0x40000000ULL, RAM } };
	fill(e820_table, map, 4);
	e820__setup_pci_gap();
	// [2G, 2.5G), [2.5G + 4K, 0xfec00000) and [0xfec01000, 4G) are the candidates; the
	// largest wins.
	KTEST_EXPECT_EQ(t, pci_mem_start, 0xa0001000UL);

	// Equal gaps: the lower one.
	static const ent tie[] = { { 0, 0x10000000ULL, RAM },
				   { 0x20000000ULL, 0x10000000ULL, RES },
				   { 0x40000000ULL, 0xc0000000ULL, RES } };
	fill(e820_table, tie, 3);
	e820__setup_pci_gap();
	KTEST_EXPECT_EQ(t, pci_mem_start, 0x10000000UL);
	restore_map();
}

KTEST(e820, memmap_forms)
{
	struct tcase {
		const char *arg;
		ent out[5];
		unsigned int nout;
		bool userdef;
	};
	static const ent base[] = { { 0, 0x9fc00, RAM }, { 0x100000, 0x7ff00000ULL, RAM } };
	static const tcase cases[] = {
		{ "exactmap,640K@0,1G@1M",
		  { { 0, 0xa0000, RAM }, { 0x100000, 0x40000000ULL, RAM } }, 2, true },
		{ "16M@4G",
		  { { 0, 0x9fc00, RAM }, { 0x100000, 0x7ff00000ULL, RAM },
		    { 0x100000000ULL, 0x1000000, RAM } }, 3, true },
		{ "1M#0x2000000",
		  { { 0, 0x9fc00, RAM }, { 0x100000, 0x1f00000, RAM },
		    { 0x2000000, 0x100000, ACPI }, { 0x2100000, 0x7df00000ULL, RAM } }, 4, true },
		{ "1M$0x2000000",
		  { { 0, 0x9fc00, RAM }, { 0x100000, 0x1f00000, RAM },
		    { 0x2000000, 0x100000, RES }, { 0x2100000, 0x7df00000ULL, RAM } }, 4, true },
		{ "1M!0x2000000",
		  { { 0, 0x9fc00, RAM }, { 0x100000, 0x1f00000, RAM },
		    { 0x2000000, 0x100000, PRAM }, { 0x2100000, 0x7df00000ULL, RAM } }, 4, true },
		{ "256M",
		  { { 0, 0x9fc00, RAM }, { 0x100000, 0xff00000, RAM } }, 2, true },
		{ "1M%0x2000000-1+2",
		  { { 0, 0x9fc00, RAM }, { 0x100000, 0x1f00000, RAM },
		    { 0x2000000, 0x100000, RES }, { 0x2100000, 0x7df00000ULL, RAM } }, 4, true },
		{ "1M%0x2000000+12",
		  { { 0, 0x9fc00, RAM }, { 0x100000, 0x1f00000, RAM },
		    { 0x2000000, 0x100000, PRAM }, { 0x2100000, 0x7df00000ULL, RAM } }, 4, true },
		{ "1M%0x2000000-1",
		  { { 0, 0x9fc00, RAM }, { 0x100000, 0x1f00000, RAM },
		    { 0x2100000, 0x7df00000ULL, RAM } }, 3, true },
		{ "1M%0x2000000-2",
		  { { 0, 0x9fc00, RAM }, { 0x100000, 0x7ff00000ULL, RAM } }, 2, true },
		{ "1M%0x2000000",
		  { { 0, 0x9fc00, RAM }, { 0x100000, 0x1f00000, RAM },
		    { 0x2100000, 0x7df00000ULL, RAM } }, 3, true },
		// Refused pieces change nothing.
		{ "1M%0x2000000-1+1",
		  { { 0, 0x9fc00, RAM }, { 0x100000, 0x7ff00000ULL, RAM } }, 2, false },
		{ "1M%0x2000000-1x",
		  { { 0, 0x9fc00, RAM }, { 0x100000, 0x7ff00000ULL, RAM } }, 2, false },
		{ "nonsense",
		  { { 0, 0x9fc00, RAM }, { 0x100000, 0x7ff00000ULL, RAM } }, 2, false },
	};

	save_map();
	for (const tcase &c : cases) {
		static char buf[64];
		fill(e820_table, base, 2);
		userdef = 0;
		strscpy(buf, c.arg);
		KTEST_EXPECT_EQ(t, parse_memmap_opt(buf), 0);
		if (e820_table->nr_entries >= 2)
			e820__update_table(e820_table);
		if ((userdef != 0) != c.userdef)
			ktest_fail(t, __FILE__, __LINE__, "%s: userdef %d", c.arg, userdef);
		expect_table(t, e820_table, c.out, c.nout, c.arg);
	}
	restore_map();
}

KTEST(e820, mem_option)
{
	static const ent base[] = { { 0, 0x9fc00, RAM }, { 0x100000, 0x7ff00000ULL, RAM },
				    { 0xfffc0000ULL, 0x40000, RES } };
	static char buf[32];
	save_map();

	fill(e820_table, base, 3);
	userdef = 0;
	strscpy(buf, "nopentium");
	KTEST_EXPECT_EQ(t, parse_memopt(buf), -EINVAL);
	KTEST_EXPECT_EQ(t, userdef, 0);

	// A size of 0 removes nothing but the map still counts as the user's.
	strscpy(buf, "0");
	KTEST_EXPECT_EQ(t, parse_memopt(buf), -EINVAL);
	KTEST_EXPECT_EQ(t, userdef, 1);
	expect_table(t, e820_table, base, 3, "mem=0");

	KTEST_EXPECT_EQ(t, parse_memopt(nullptr), -EINVAL);

	// Only RAM above the size goes; the reserved window stays.
	strscpy(buf, "512M");
	KTEST_EXPECT_EQ(t, parse_memopt(buf), 0);
	e820__update_table(e820_table);
	static const ent cut[] = { { 0, 0x9fc00, RAM }, { 0x100000, 0x1ff00000, RAM },
				   { 0xfffc0000ULL, 0x40000, RES } };
	expect_table(t, e820_table, cut, 3, "mem=512M");
	KTEST_EXPECT_EQ(t, max_mem_size, 512ULL << 20);

	restore_map();
}

// The map set-up printed is the loader's list as the sanitiser sees it.
KTEST(e820, firmware_map_matches_boot_params)
{
	u32 nr = min((u32)boot_params.e820_entries, (u32)E820_MAX_ENTRIES_ZEROPAGE);
	KTEST_ASSERT_TRUE(t, nr >= 2);
	memset(&scratch, 0, sizeof(scratch));
	for (u32 i = 0; i < nr; i++)
		scratch.entries[i] = { boot_params.e820_table[i].addr,
				       boot_params.e820_table[i].size,
				       (e820_type)boot_params.e820_table[i].type };
	scratch.nr_entries = nr;
	KTEST_ASSERT_EQ(t, e820__update_table(&scratch), 0);

	KTEST_ASSERT_EQ(t, e820_table_firmware->nr_entries, scratch.nr_entries);
	KTEST_EXPECT_MEMEQ(t, e820_table_firmware->entries, scratch.entries,
			   scratch.nr_entries * sizeof(struct e820_entry));
	// A firmware that reports a clean list: printed exactly as given.
	bool clean = true;
	for (u32 i = 0; i + 1 < nr; i++)
		clean &= boot_params.e820_table[i].addr + boot_params.e820_table[i].size <=
			 boot_params.e820_table[i + 1].addr;
	if (clean && scratch.nr_entries == nr)
		for (u32 i = 0; i < nr; i++)
			KTEST_EXPECT_EQ(t, e820_table_firmware->entries[i].addr,
					boot_params.e820_table[i].addr);
}

KTEST(e820, setup_data_bounds)
{
	// Nodes must lie in RAM of the firmware's map.
	KTEST_EXPECT_TRUE(t, setup_data_in_ram(0x100000, 16));
	KTEST_EXPECT_FALSE(t, setup_data_in_ram(0xfffffff0ULL, 16));
	KTEST_EXPECT_FALSE(t, setup_data_in_ram(0x9fff8, 16));
	KTEST_EXPECT_FALSE(t, setup_data_in_ram(~0ULL - 8, 16));
	KTEST_EXPECT_FALSE(t, setup_data_in_ram(0x100000, ~0ULL));
	KTEST_EXPECT_FALSE(t, setup_data_in_ram(0x1ULL << 50, 16));
}

KTEST(e820, boot_reservations)
{
	// The image, the first 64 KiB and the BIOS area are reserved before RAM is known.
	KTEST_EXPECT_TRUE(t, memblock_is_region_reserved(__pa_symbol(_text), PAGE_SIZE));
	KTEST_EXPECT_TRUE(t, memblock_is_reserved(0));
	KTEST_EXPECT_TRUE(t, memblock_is_reserved(0xffff));
	KTEST_EXPECT_TRUE(t, memblock_is_reserved(0xfffff));
	KTEST_EXPECT_TRUE(t, memblock_is_reserved(__pa_symbol(__bss_stop) - 1));
	KTEST_EXPECT_EQ(t, memblock_phys_mem_size(), 0UL);

	u64 image = boot_params.hdr.ramdisk_image | ((u64)boot_params.ext_ramdisk_image << 32);
	u64 size = boot_params.hdr.ramdisk_size | ((u64)boot_params.ext_ramdisk_size << 32);
	if (boot_params.hdr.type_of_loader && image && size) {
		KTEST_EXPECT_TRUE(t, memblock_is_reserved(image));
		KTEST_EXPECT_TRUE(t, memblock_is_reserved(ALIGN(image + size, PAGE_SIZE) - 1));
	}
}

KTEST(e820, bios_region_start)
{
	struct tcase {
		unsigned int base_kb, ebda_seg;
		unsigned long start;
	};
	static const tcase cases[] = {
		{ 639, 0x9fc0, 0x9f000 },  // 0x9fc00 is above the maximum; the EBDA is not below it
		{ 600, 0x9000, 0x90000 },  // the EBDA lowers the start
		{ 600, 0x1000, 0x96000 },  // an EBDA below 128 KiB is ignored
		{ 64, 0, 0x9f000 },        // a base size below 128 KiB is not believed
		{ 512, 0x8000, 0x80000 },
		{ 512, 0x9000, 0x80000 },  // an EBDA above the base size does not raise it
	};
	for (const tcase &c : cases)
		KTEST_EXPECT_EQ(t, bios_region_start(c.base_kb, c.ebda_seg), c.start);
}

namespace {

// A synthetic copy of [0xc0000, 0x100000) for the ROM scan.
constexpr u64 ROM_BASE = 0xc0000;
constexpr u64 ROM_SIZE = 0x40000;
u8 rom_image[ROM_SIZE];

bool image_reader(void *dst, u64 phys, size_t len, void *ctx)
{
	u64 unreadable = (u64)(unsigned long)ctx;
	if (phys < ROM_BASE || phys + len > ROM_BASE + ROM_SIZE)
		return false;
	if (unreadable && phys < unreadable + 1 && phys + len > unreadable)
		return false;
	memcpy(dst, rom_image + (phys - ROM_BASE), len);
	return true;
}

// A ROM image of blocks × 512 bytes at phys, with a valid checksum unless told otherwise.
void put_rom(u64 phys, u8 blocks, bool good = true)
{
	u8 *p = rom_image + (phys - ROM_BASE);
	size_t len = (size_t)blocks * 512;
	p[0] = 0x55;
	p[1] = 0xaa;
	p[2] = blocks;
	if (!len)
		return;
	u8 sum = 0;
	for (size_t i = 0; i + 1 < len; i++)
		sum += p[i];
	p[len - 1] = (u8)(-sum + (good ? 0 : 1));
}

struct scan_result {
	struct rom_area video, adapters[MAX_ADAPTER_ROMS], extension, system_rom;
};

void scan(struct scan_result *r, u64 unreadable = 0)
{
	r->video = { "Video ROM", 0xc0000, 0xc7fff, 0 };
	for (auto &a : r->adapters)
		a = { "Adapter ROM", 0, 0, 0 };
	r->adapters[0].start = 0xc8000;
	r->extension = { "Extension ROM", 0xe0000, 0xeffff, 0 };
	r->system_rom = { "System ROM", 0xf0000, 0xfffff, 0 };
	scan_option_roms(image_reader, (void *)(unsigned long)unreadable, &r->video, r->adapters,
			 &r->extension, &r->system_rom);
}

} // namespace

KTEST(e820, option_rom_scan)
{
	static struct scan_result r;

	// A 36 KiB video ROM at 0xc0000 and two adapter ROMs after it.
	memset(rom_image, 0, sizeof(rom_image));
	put_rom(0xc0000, 72);
	put_rom(0xc9800, 4);
	put_rom(0xcb000, 16);
	put_rom(0xd0000, 8, false); // bad checksum: not taken
	scan(&r);
	KTEST_EXPECT_EQ(t, r.video.start, 0xc0000ULL);
	KTEST_EXPECT_EQ(t, r.video.end, 0xc8fffULL);
	KTEST_EXPECT_EQ(t, r.adapters[0].start, 0xc9800ULL);
	KTEST_EXPECT_EQ(t, r.adapters[0].end, 0xc9fffULL);
	KTEST_EXPECT_EQ(t, r.adapters[1].start, 0xcb000ULL);
	KTEST_EXPECT_EQ(t, r.adapters[1].end, 0xcd000ULL - 1);
	KTEST_EXPECT_EQ(t, r.adapters[2].end, 0ULL);

	// A video ROM of length 0 keeps the default end but is found at its start.
	memset(rom_image, 0, sizeof(rom_image));
	put_rom(0xc0800, 0);
	scan(&r);
	KTEST_EXPECT_EQ(t, r.video.start, 0xc0800ULL);
	KTEST_EXPECT_EQ(t, r.video.end, 0xc7fffULL);
	KTEST_EXPECT_EQ(t, r.adapters[0].end, 0ULL);

	// A valid extension ROM stops the adapter scan at 0xe0000; more than six adapter ROMs
	// are not taken.
	memset(rom_image, 0, sizeof(rom_image));
	put_rom(0xe0000, 128);
	for (int i = 0; i < 8; i++)
		put_rom(0xc8000 + (u64)i * 0x1000, 2);
	scan(&r);
	for (int i = 0; i < MAX_ADAPTER_ROMS; i++)
		KTEST_EXPECT_EQ(t, r.adapters[i].start, 0xc8000ULL + (u64)i * 0x1000);

	// Without the extension ROM the scan runs up to the system ROM; one unreadable byte
	// fails a checksum.
	memset(rom_image, 0, sizeof(rom_image));
	put_rom(0xe8000, 4);
	put_rom(0xd0000, 4);
	scan(&r, 0xd0100);
	KTEST_EXPECT_EQ(t, r.adapters[0].start, 0xe8000ULL);
	KTEST_EXPECT_EQ(t, r.adapters[1].end, 0ULL);
}
