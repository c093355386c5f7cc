// MTRRs: the type map and lookups on synthetic states and on QEMU's firmware setting, the
// reference-counted adding and removing of ranges, the write-combining helpers, the
// register values after cache set-up and the /proc/mtrr text.
#include "kernel/sched/tests/held_on_cpu.h"
#include <asm/cacheinfo.h>
#include <asm/cpufeature.h>
#include <asm/memtype.h>
#include <asm/msr.h>
#include <asm/mtrr.h>
#include <orvex/errno.h>
#include <orvex/seq_file.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <testing/ktest/ktest.h>
#include "lib/tests/log_watch.h"
#include <uapi/mtrr.h>
#include "../mtrr/mtrr.h"

KTEST_SUITE(mtrr, KTEST_LATE);

namespace {

constexpr u8 UC = MTRR_TYPE_UNCACHABLE, WC = MTRR_TYPE_WRCOMB, WT = MTRR_TYPE_WRTHROUGH,
	     WP = MTRR_TYPE_WRPROT, WB = MTRR_TYPE_WRBACK;
constexpr u64 MB = 1ULL << 20;

// A synthetic saved state and its map in place of the real ones for one scope.
struct fake_state {
	struct mtrr_state_type saved_state;
	struct cache_map *saved_map;
	unsigned int saved_n, saved_size, saved_fixed, saved_num_var;
	int saved_set;
	u64 saved_tom2;
	struct cache_map map[64];

	fake_state()
	{
		saved_state = mtrr_state;
		saved_map = cache_map;
		saved_n = cache_map_n;
		saved_size = cache_map_size;
		saved_fixed = cache_map_fixed;
		saved_num_var = num_var_ranges;
		saved_set = mtrr_state_set;
		saved_tom2 = mtrr_tom2;
		mtrr_state = {};
		mtrr_state.enabled = MTRR_STATE_MTRR_ENABLED;
		mtrr_state.def_type = WB;
		mtrr_tom2 = 0;
		num_var_ranges = 8;
	}
	~fake_state()
	{
		mtrr_state = saved_state;
		cache_map = saved_map;
		cache_map_n = saved_n;
		cache_map_size = saved_size;
		cache_map_fixed = saved_fixed;
		num_var_ranges = saved_num_var;
		mtrr_state_set = saved_set;
		mtrr_tom2 = saved_tom2;
	}
	// A naturally aligned power-of-two range.
	void var(unsigned int i, u64 base, u64 size, u8 type)
	{
		u64 mask = (0 - size) & ~((u64)phys_hi_rsvd << 32);
		fill_mtrr_var_range(i, (u32)base | type, (u32)(base >> 32), ((u32)mask & ~0xfffu) | MTRR_PHYSMASK_V,
				    (u32)(mask >> 32));
	}
	unsigned int build() { return mtrr_build_map_into(map, 64, false); }
};

struct lookup_row {
	u64 start, end;
	u8 type, uniform;
};

void check_lookups(struct ktest *t, const lookup_row *rows, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		u8 uniform = 0xee;
		u8 type = mtrr_type_lookup(rows[i].start, rows[i].end, &uniform);
		if (type != rows[i].type || uniform != rows[i].uniform)
			ktest_fail(t, __FILE__, __LINE__, "lookup [%#llx-%#llx): type %u uniform %u, want %u %u",
				   (unsigned long long)rows[i].start, (unsigned long long)rows[i].end, type,
				   uniform, rows[i].type, rows[i].uniform);
	}
}

} // namespace

// Overlapping variable ranges take the effective type; gaps the default; a lookup across
// types is not uniform.
KTEST(mtrr, synthetic_overlaps)
{
	fake_state f;
	f.var(0, 0, 1024 * MB, WB);
	f.var(1, 512 * MB, 256 * MB, WT);
	f.var(2, 768 * MB, 16 * MB, UC);
	f.var(3, 640 * MB, 64 * MB, UC); // inside the WT range
	mtrr_state.def_type = UC;
	KTEST_EXPECT_EQ(t, f.build(), 6U); // WB, WT, UC, WT, UC, WB
	static const lookup_row rows[] = {
		{ 0, 512 * MB, WB, 1 },
		{ 512 * MB, 640 * MB, WT, 1 },
		{ 640 * MB, 704 * MB, UC, 1 },
		{ 700 * MB, 720 * MB, UC, 1 }, // UC then WT: the merged type stays UC
		{ 768 * MB, 784 * MB, UC, 1 },
		{ 784 * MB, 1024 * MB, WB, 1 },
		{ 500 * MB, 520 * MB, WT, 0 },  // WB then WT
		{ 1024 * MB, 2048 * MB, UC, 1 }, // past every range: the default
		{ 1000 * MB, 1100 * MB, UC, 0 }, // WB then the default
	};
	check_lookups(t, rows, sizeof(rows) / sizeof(rows[0]));
}

// Uniform states: a lookup inside a gap gets the default; disabled MTRRs answer
// uncachable uniformly; no saved state answers uncachable, not uniform.
KTEST(mtrr, synthetic_uniform)
{
	fake_state f;
	f.var(0, 4096 * MB, 4096 * MB, WB);
	f.build();
	static const lookup_row rows[] = {
		{ 0, 4096 * MB, WB, 1 },		// default write-back
		{ 8192 * MB, 8193 * MB, WB, 1 },	// gap above
		{ 4000 * MB, 5000 * MB, WB, 1 },	// default and range agree
	};
	check_lookups(t, rows, sizeof(rows) / sizeof(rows[0]));
	u8 uniform;
	mtrr_state.enabled = 0;
	KTEST_EXPECT_EQ(t, mtrr_type_lookup(0, MB, &uniform), UC);
	KTEST_EXPECT_EQ(t, uniform, 1);
	mtrr_state_set = 0;
	KTEST_EXPECT_EQ(t, mtrr_type_lookup(0, MB, &uniform), UC);
	KTEST_EXPECT_EQ(t, uniform, 0);
}

// Fixed ranges: A0000-BFFFF uncachable in write-back gives three fixed entries that
// variable ranges cannot override.
KTEST(mtrr, synthetic_fixed)
{
	fake_state f;
	memset(mtrr_state.fixed_ranges, WB, sizeof(mtrr_state.fixed_ranges));
	for (unsigned int i = 16; i < 24; i++) // 16 KiB ranges from 0xa0000 to 0xbffff
		mtrr_state.fixed_ranges[i] = UC;
	mtrr_state.enabled |= MTRR_STATE_MTRR_FIXED_ENABLED;
	f.var(0, 0, 2 * MB, WT);
	KTEST_EXPECT_EQ(t, f.build(), 4U);
	KTEST_EXPECT_EQ(t, cache_map_fixed, 3U);
	KTEST_EXPECT_EQ(t, f.map[1].start, 0xa0000ULL);
	KTEST_EXPECT_EQ(t, f.map[1].end, 0xc0000ULL);
	static const lookup_row rows[] = {
		{ 0, 0xa0000, WB, 1 }, // fixed wins over the variable WT
		{ 0xa0000, 0xc0000, UC, 1 },
		{ MB, 2 * MB, WT, 1 },
		{ 0x9f000, 0xa1000, UC, 0 },
	};
	check_lookups(t, rows, sizeof(rows) / sizeof(rows[0]));
}

// More ranges than the map can hold: the map is cut back to its fixed entries.
KTEST(mtrr, map_exhausted)
{
	fake_state f;
	// Apart ranges need one entry each: the fifth finds the map full, the rest start over.
	for (unsigned int i = 0; i < 8; i++)
		f.var(i, i * 2 * MB, MB, i & 1 ? UC : WT);
	log_watch w;
	KTEST_EXPECT_EQ(t, mtrr_build_map_into(f.map, 4, false), 3U);
	KTEST_EXPECT_EQ(t, w.count("MTRR cache mode memory map exhausted!"), 1);
}

// QEMU's firmware: write-back low RAM, uncachable legacy window and PCI hole.
KTEST(mtrr, qemu_lookup)
{
	KTEST_ASSERT_TRUE(t, mtrr_if != nullptr);
	KTEST_EXPECT_EQ(t, num_var_ranges, 8U);
	KTEST_EXPECT_EQ(t, cache_map_n, 4U);
	KTEST_EXPECT_EQ(t, cache_map_fixed, 3U);
	static const lookup_row rows[] = {
		{ 0, 0x9f000, WB, 1 },
		{ 0xa0000, 0xc0000, UC, 1 },
		{ 0xc0000, 0x100000, WP, 1 },
		{ 0x100000, 0x10000000, WB, 1 },
		{ 0xfd000000, 0xfe000000, UC, 1 },
		{ 0x7ff00000, 0xfd000000, UC, 0 }, // RAM into the hole: UC, not uniform
	};
	check_lookups(t, rows, sizeof(rows) / sizeof(rows[0]));
}

// After cache set-up the PAT register holds the full layout and the MTRRs match the
// saved state.
KTEST(mtrr, registers_after_setup)
{
	KTEST_EXPECT_EQ(t, memory_caching_control, pat_enabled() ? CACHE_MTRR | CACHE_PAT : CACHE_MTRR);
	if (pat_enabled())
		KTEST_EXPECT_EQ(t, rdmsrq(MSR_IA32_CR_PAT), 0x0407050600070106ULL);
	u64 deftype = rdmsrq(MSR_MTRRdefType);
	KTEST_EXPECT_EQ(t, deftype & 0xff, (u64)mtrr_state.def_type);
	KTEST_EXPECT_EQ(t, (deftype >> 10) & 3, (u64)mtrr_state.enabled);
}

// Adding and removing: refcounts, type and overlap checks, count=0.
KTEST(mtrr, add_del)
{
	// Above 4 GiB, where QEMU's default write-back rules and no RAM is.
	constexpr unsigned long BASE = 0x200000000UL, SIZE = MB;
	log_watch w;
	int reg = mtrr_add(BASE, SIZE, WC, true);
	KTEST_ASSERT_TRUE(t, reg >= 0);
	KTEST_EXPECT_EQ(t, mtrr_usage_table[reg], 1U);
	KTEST_EXPECT_EQ(t, mtrr_add(BASE, SIZE, WC, true), reg);
	KTEST_EXPECT_EQ(t, mtrr_usage_table[reg], 2U);
	KTEST_EXPECT_EQ(t, mtrr_add(BASE, SIZE, WC, false), reg);
	KTEST_EXPECT_EQ(t, mtrr_usage_table[reg], 2U);
	u8 uniform;
	KTEST_EXPECT_EQ(t, mtrr_type_lookup(BASE, BASE + SIZE, &uniform), WC);
	KTEST_EXPECT_EQ(t, uniform, 1);

	static const struct {
		unsigned long base, size;
		unsigned int type;
		int ret;
		const char *log;
	} rows[] = {
		{ BASE, SIZE / 2, UC, -EINVAL, "type mismatch for 200000000,80000 old: write-combining new: uncachable" },
		{ BASE, 2 * SIZE, UC, -EINVAL, "0x200000000,0x200000 overlaps existing 0x200000000,0x100000" },
		{ 0xfd000000, SIZE, WC, -EINVAL, "type mismatch for fd000000,100000 old: uncachable" },
		{ BASE + 0x800, 0x1000, WC, -EINVAL, "size and base must be multiples of 4 kiB" },
		{ BASE, 3 * 0x1000, WC, -EINVAL, "is not aligned on a size" },
		{ BASE, SIZE, 7, -EINVAL, "type: 7 invalid" },
	};
	for (const auto &row : rows) {
		w.reset();
		int ret = mtrr_add(row.base, row.size, row.type, true);
		if (ret != row.ret || w.count(row.log) != 1)
			ktest_fail(t, __FILE__, __LINE__, "add %#lx+%#lx type %u: %d, want %d and \"%s\"",
				   row.base, row.size, row.type, ret, row.ret, row.log);
	}

	KTEST_EXPECT_EQ(t, mtrr_del(-1, BASE, SIZE), reg);
	KTEST_EXPECT_EQ(t, mtrr_usage_table[reg], 1U);
	unsigned long b, s;
	u8 ty;
	mtrr_if->get((unsigned int)reg, &b, &s, &ty);
	KTEST_EXPECT_EQ(t, s, SIZE >> 12); // still set
	KTEST_EXPECT_EQ(t, mtrr_del(reg, 0, 0), reg);
	mtrr_if->get((unsigned int)reg, &b, &s, &ty);
	KTEST_EXPECT_EQ(t, s, 0UL); // cleared at count 0
	w.reset();
	KTEST_EXPECT_EQ(t, mtrr_del(reg, 0, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, w.count("not used"), 1);
	KTEST_EXPECT_EQ(t, mtrr_del(-1, BASE, SIZE), -EINVAL);
	KTEST_EXPECT_EQ(t, mtrr_del(99, 0, 0), -EINVAL);

	// A range that is set up but whose count dropped to 0 elsewhere.
	reg = mtrr_add(BASE, SIZE, WC, true);
	KTEST_ASSERT_TRUE(t, reg >= 0);
	mtrr_usage_table[reg] = 0;
	w.reset();
	KTEST_EXPECT_EQ(t, mtrr_del(reg, 0, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, w.count("has count=0"), 1);
	mtrr_usage_table[reg] = 1;
	KTEST_EXPECT_EQ(t, mtrr_del(reg, 0, 0), reg);
	KTEST_EXPECT_EQ(t, cache_map_n, 4U); // back to the firmware's map
}

// A write-back range inside a write-through one gets its own register; a request that
// encloses two ranges of its type takes a fresh one.
KTEST(mtrr, add_compatible_and_enclosing)
{
	constexpr unsigned long B = 0x200000000UL;
	int wt = mtrr_add(B, 2 * MB, WT, true);
	KTEST_ASSERT_TRUE(t, wt >= 0);
	int wb = mtrr_add(B, MB, WB, true);
	KTEST_EXPECT_GE(t, wb, 0);
	KTEST_EXPECT_NE(t, wb, wt);
	mtrr_del(wb, 0, 0);
	mtrr_del(wt, 0, 0);

	int a = mtrr_add(B, MB, WC, true);
	int b = mtrr_add(B + MB, MB, WC, true);
	KTEST_ASSERT_TRUE(t, a >= 0);
	KTEST_ASSERT_TRUE(t, b >= 0);
	int c = mtrr_add(B, 2 * MB, WC, true);
	KTEST_EXPECT_GE(t, c, 0);
	KTEST_EXPECT_NE(t, c, a);
	KTEST_EXPECT_NE(t, c, b);
	mtrr_del(c, 0, 0);
	mtrr_del(b, 0, 0);
	mtrr_del(a, 0, 0);
}

// With PAT the write-combining helper does nothing; handles map to registers.
KTEST(mtrr, phys_wc_helpers)
{
	if (pat_enabled())
		KTEST_EXPECT_EQ(t, arch_phys_wc_add(0xfd000000, MB), 0);
	arch_phys_wc_del(0);
	static const struct {
		int handle, index;
	} rows[] = { { 0, -1 }, { 999, -1 }, { 1000, 0 }, { 1007, 7 } };
	for (const auto &row : rows)
		KTEST_EXPECT_EQ(t, arch_phys_wc_index(row.handle), row.index);
	KTEST_EXPECT_STREQ(t, mtrr_attrib_to_str(2), "?");
	KTEST_EXPECT_STREQ(t, mtrr_attrib_to_str(7), "?");
	KTEST_EXPECT_STREQ(t, mtrr_attrib_to_str(5), "write-protect");
}

namespace {
char proc_buf[1024];
const char *proc_text(void)
{
	struct seq_file m = { .buf = proc_buf, .size = sizeof(proc_buf) };
	mtrr_seq_show(&m, nullptr);
	proc_buf[min(m.count, sizeof(proc_buf) - 1)] = '\0';
	return proc_buf;
}
} // namespace

// The listing, and ranges added and removed through the text commands.
KTEST(mtrr, proc_text)
{
	unsigned long base, size;
	u8 type;
	mtrr_if->get(0, &base, &size, &type);
	char want[128];
	snprintf(want, sizeof(want), "reg00: base=0x%06lx000 (%5luMB), size=%5luMB, count=1: uncachable\n",
		 base, base >> 8, size >> 8);
	KTEST_EXPECT_STREQ(t, proc_text(), want);
	if (base == 0xc0000)
		KTEST_EXPECT_STREQ(t, proc_text(),
				   "reg00: base=0x0c0000000 ( 3072MB), size= 1024MB, count=1: uncachable\n");

	char cmd[] = "base=0x200000000 size=0x10000 type=write-combining\n";
	KTEST_EXPECT_EQ(t, mtrr_write_command(cmd, sizeof(cmd) - 1), (int)sizeof(cmd) - 1);
	KTEST_EXPECT_TRUE(t, strstr(proc_text(), "reg01: base=0x200000000 ( 8192MB), size=   64KB, count=1: write-combining\n"));
	static const struct {
		const char *cmd;
		int ret;
	} rows[] = {
		{ "base=0x200000800 size=0x1000 type=write-combining", -EINVAL },
		{ "base=0x200010000 size=0x10000 type=write-fast", -EINVAL },
		{ "base=0x200010000 type=uncachable", -EINVAL },
		{ "enable=1", -EINVAL },
		{ "disable=5", -EINVAL }, // not in use
	};
	for (const auto &row : rows) {
		char buf[80];
		strscpy(buf, row.cmd, sizeof(buf));
		int ret = mtrr_write_command(buf, strlen(buf));
		if (ret != row.ret)
			ktest_fail(t, __FILE__, __LINE__, "\"%s\": %d, want %d", row.cmd, ret, row.ret);
	}
	// A long command is cut at 79 bytes: here the type name falls past the cut.
	char longcmd[200];
	memset(longcmd, ' ', sizeof(longcmd));
	memcpy(longcmd, "base=0x200010000 size=0x10000", 29);
	memcpy(longcmd + 74, "type=write-combining", 20);
	KTEST_EXPECT_EQ(t, mtrr_write_command(longcmd, sizeof(longcmd)), -EINVAL);
	char dis[] = "disable=0x1";
	KTEST_EXPECT_EQ(t, mtrr_write_command(dis, sizeof(dis) - 1), (int)sizeof(dis) - 1);
	KTEST_EXPECT_STREQ(t, proc_text(), want);
}

// A forced guest state is taken only by SEV-SNP and TDX guests; QEMU's emulated machine
// keeps its writable MTRRs, and a second call is refused.
KTEST(mtrr, guest_force_refused)
{
	struct mtrr_var_range var = { 0x6, 0, 0x800, 0xff };
	u8 def_type = mtrr_state.def_type;
	guest_force_mtrr_state(&var, 1, UC);
	KTEST_EXPECT_TRUE(t, boot_cpu_has(X86_FEATURE_MTRR));
	KTEST_EXPECT_EQ(t, num_var_ranges, 8U);
	KTEST_EXPECT_EQ(t, mtrr_state.def_type, def_type);
	log_watch w;
	guest_force_mtrr_state(nullptr, 0, UC);
	KTEST_EXPECT_EQ(t, w.count("WARNING"), 1);
	KTEST_EXPECT_EQ(t, mtrr_state.def_type, def_type);
}

// The ioctls on one open file: counted adds, reads in bytes and pages (zeros where the
// 32-bit fields cannot hold the range), a delete the file never added, and the close.
KTEST(mtrr, ioctl_records)
{
	constexpr u64 B = 0x200000000ULL;
	struct mtrr_file f = {};
	struct mtrr_sentry add = { B, 0x100000, WC };
	long reg = mtrr_ioctl_record(&f, MTRRIOC_ADD_ENTRY, &add);
	KTEST_ASSERT_TRUE(t, reg > 0);
	KTEST_EXPECT_EQ(t, mtrr_ioctl_record(&f, MTRRIOC_ADD_ENTRY, &add), reg);
	KTEST_EXPECT_EQ(t, f.fcount[reg], 2U);
	KTEST_EXPECT_EQ(t, mtrr_usage_table[reg], 2U);

	struct mtrr_gentry g = {};
	g.regnum = (u32)reg;
	KTEST_EXPECT_EQ(t, mtrr_ioctl_record(&f, MTRRIOC_GET_ENTRY, &g), 0);
	KTEST_EXPECT_EQ(t, g.base, 0ULL); // at 8 GiB: beyond the byte form
	KTEST_EXPECT_EQ(t, g.size, 0U);
	KTEST_EXPECT_EQ(t, mtrr_ioctl_record(&f, MTRRIOC_GET_PAGE_ENTRY, &g), 0);
	KTEST_EXPECT_EQ(t, g.base, B >> 12);
	KTEST_EXPECT_EQ(t, g.size, 0x100U);
	KTEST_EXPECT_EQ(t, g.type, (u32)WC);

	// The firmware's hole below 4 GiB through the 32-bit record.
	unsigned long base, size;
	u8 type;
	mtrr_if->get(0, &base, &size, &type);
	struct mtrr_gentry32 g32 = { 0, 1, 1, 1 };
	KTEST_EXPECT_EQ(t, mtrr_ioctl_record(&f, MTRRIOC32_GET_ENTRY, &g32), 0);
	KTEST_EXPECT_EQ(t, g32.base, (u32)(base << 12));
	KTEST_EXPECT_EQ(t, g32.size, (u32)(size << 12));
	KTEST_EXPECT_EQ(t, g32.type, (u32)UC);
	g32.regnum = 8;
	KTEST_EXPECT_EQ(t, mtrr_ioctl_record(&f, MTRRIOC32_GET_ENTRY, &g32), -EINVAL);

	// An uncounted range deleted through the file: the core drops it, the file refuses.
	struct mtrr_sentry set = { B + 0x100000, 0x100000, WC };
	long other_reg = mtrr_ioctl_record(&f, MTRRIOC_SET_ENTRY, &set);
	KTEST_ASSERT_TRUE(t, other_reg > 0);
	KTEST_EXPECT_EQ(t, mtrr_ioctl_record(&f, MTRRIOC_DEL_ENTRY, &set), -EINVAL);
	mtrr_if->get((unsigned int)other_reg, &base, &size, &type);
	KTEST_EXPECT_EQ(t, size, 0UL);

	static const struct {
		unsigned int cmd;
		long ret;
	} bad[] = {
		{ 0x40104d0a, -ENOTTY }, // no such command
		{ 0x40084d00, -ENOTTY }, // wrong record size
		{ 0x40105800, -ENOTTY }, // another group
	};
	for (const auto &row : bad)
		KTEST_EXPECT_EQ(t, mtrr_ioctl_record(&f, row.cmd, &add), row.ret);
	struct mtrr_sentry unaligned = { B + 0x800, 0x1000, WC };
	KTEST_EXPECT_EQ(t, mtrr_ioctl_record(&f, MTRRIOC_ADD_ENTRY, &unaligned), -EINVAL);

	// Closing drops both references: the register is free again.
	mtrr_file_release(&f);
	mtrr_if->get((unsigned int)reg, &base, &size, &type);
	KTEST_EXPECT_EQ(t, size, 0UL);
	KTEST_EXPECT_EQ(t, cache_map_n, 4U);
}

// The common set-up of the secondary processors: nothing runs while neither MTRRs nor PAT
// are managed; otherwise it runs once and ends the delayed mode, leaving the registers
// as the saved state says.
KTEST(mtrr, cache_aps_sequence)
{
	held_on_cpu on0(0); // the registers compared are processor 0's
	KTEST_ASSERT_TRUE(t, on0.ok());
	bool was_delayed = get_cache_aps_delayed_init();
	unsigned int control = memory_caching_control;
	u64 pat = rdmsrq(MSR_IA32_CR_PAT);

	set_cache_aps_delayed_init(true);
	memory_caching_control = 0;
	cache_aps_init();
	KTEST_EXPECT_TRUE(t, get_cache_aps_delayed_init());
	memory_caching_control = control;

	// A processor coming online in the delayed mode waits for the common rendezvous.
	KTEST_EXPECT_EQ(t, cache_ap_online(1), 0);
	KTEST_EXPECT_EQ(t, cache_ap_offline(1), 0);
	cache_aps_init();
	KTEST_EXPECT_FALSE(t, get_cache_aps_delayed_init());
	KTEST_EXPECT_EQ(t, rdmsrq(MSR_IA32_CR_PAT), pat);
	u64 deftype = rdmsrq(MSR_MTRRdefType);
	KTEST_EXPECT_EQ(t, (deftype >> 10) & 3, (u64)mtrr_state.enabled);
	set_cache_aps_delayed_init(was_delayed);
}
