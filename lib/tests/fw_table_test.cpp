// Walking firmware-table subtables: synthetic tables of every kind, and the firmware's own
// interrupt-controller table (MADT) as QEMU provides it.
#include <asm/head64.h>
#include <asm/io.h>
#include <orvex/errno.h>
#include <orvex/fw_table.h>
#include <orvex/kernel.h>
#include <orvex/string.h>
#include <testing/ktest/ktest.h>

KTEST_SUITE(fw_table, KTEST_BOOT);

namespace {

// Synthetic tables are assembled here: a header, then subtables.
alignas(8) u8 tbl[4096];
size_t tbl_len;

void begin(const char *sig, size_t header_size)
{
	memset(tbl, 0, sizeof(tbl));
	memcpy(tbl, sig, 4);
	tbl_len = header_size;
}

void finish(bool cdat = false)
{
	u32 len = (u32)tbl_len;

	memcpy(tbl + (cdat ? 0 : 4), &len, 4);
}

// A subtable of a common table: type byte, length byte, filler.
void common(u8 type, u8 len)
{
	tbl[tbl_len] = type;
	tbl[tbl_len + 1] = len;
	memset(tbl + tbl_len + 2, 0xee, len > 2 ? len - 2 : 0);
	tbl_len += len ? len : 2;
}

// A subtable with a 16-bit type and 32-bit length (HMAT).
void hmat(u16 type, u32 len)
{
	memcpy(tbl + tbl_len, &type, 2);
	memcpy(tbl + tbl_len + 4, &len, 4);
	tbl_len += len;
}

// A subtable with an 8-bit type and a 16-bit length at byte 2 (CEDT, CDAT; PRMT has no
// type and the type byte is its revision).
void wide(u8 type, u16 len)
{
	tbl[tbl_len] = type;
	memcpy(tbl + tbl_len + 2, &len, 2);
	tbl_len += len;
}

union fw_table_header *hdr()
{
	return (union fw_table_header *)tbl;
}

struct visit_log {
	int calls;
	unsigned long last_end;
	int fail_at; // the call that returns an error, 0 for none
};
visit_log vlog;

int visit(union acpi_subtable_headers *, const unsigned long end)
{
	vlog.calls++;
	vlog.last_end = end;
	return vlog.calls == vlog.fail_at ? -1 : 0;
}

int visit_arg(union acpi_subtable_headers *, void *arg, const unsigned long end)
{
	(*(int *)arg)++;
	vlog.last_end = end;
	return 0;
}

} // namespace

KTEST(fw_table, common_tables)
{
	// A MADT-like table: 44-byte header, five type-0 entries, one each of types 1 and 9.
	begin("APIC", 44);
	for (int i = 0; i < 5; i++)
		common(0, 8);
	common(1, 12);
	common(9, 16);
	finish();

	struct acpi_subtable_proc procs[2] = {};
	procs[0].id = 0;
	procs[0].handler = visit;
	procs[1].id = 9;
	procs[1].handler = visit;
	vlog = {};
	KTEST_EXPECT_EQ(t, acpi_parse_entries_array("APIC", 44, hdr(), 0, procs, 2, 0), 6);
	KTEST_EXPECT_EQ(t, vlog.calls, 6);
	KTEST_EXPECT_EQ(t, procs[0].count, 5);
	KTEST_EXPECT_EQ(t, procs[1].count, 1);
	KTEST_EXPECT_EQ(t, vlog.last_end, (unsigned long)tbl + tbl_len);

	// At most 2 handled, all 5 counted (and a warning with 3 of 5).
	struct acpi_subtable_proc one = {};
	one.handler = visit;
	vlog = {};
	KTEST_EXPECT_EQ(t, acpi_parse_entries_array("APIC", 44, hdr(), 0, &one, 1, 2), 5);
	KTEST_EXPECT_EQ(t, vlog.calls, 2);
	KTEST_EXPECT_EQ(t, one.count, 5);

	// max_length shorter than the table: only the subtables before it.
	one.count = 0;
	vlog = {};
	KTEST_EXPECT_EQ(t, acpi_parse_entries_array("APIC", 44, hdr(), 44 + 8 * 3, &one, 1, 0), 3);
	KTEST_EXPECT_EQ(t, vlog.calls, 3);
	KTEST_EXPECT_EQ(t, vlog.last_end, (unsigned long)tbl + 44 + 24);
	// A max_length beyond the table changes nothing.
	one.count = 0;
	KTEST_EXPECT_EQ(t, acpi_parse_entries_array("APIC", 44, hdr(), 4000, &one, 1, 0), 5);

	// A failing handler stops the walk; the entries before it stay counted.
	one.count = 0;
	vlog = {};
	vlog.fail_at = 3;
	KTEST_EXPECT_EQ(t, acpi_parse_entries_array("APIC", 44, hdr(), 0, &one, 1, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, one.count, 2);

	// handler_arg with its argument; a matching entry without any handler fails.
	int seen = 0;
	struct acpi_subtable_proc with_arg = {};
	with_arg.id = 1;
	with_arg.handler_arg = visit_arg;
	with_arg.arg = &seen;
	KTEST_EXPECT_EQ(t, acpi_parse_entries_array("APIC", 44, hdr(), 0, &with_arg, 1, 0), 1);
	KTEST_EXPECT_EQ(t, seen, 1);
	struct acpi_subtable_proc bare = {};
	bare.id = 9;
	KTEST_EXPECT_EQ(t, acpi_parse_entries_array("APIC", 44, hdr(), 0, &bare, 1, 0), -EINVAL);
	// No type matches: nothing to count.
	bare.id = 5;
	KTEST_EXPECT_EQ(t, acpi_parse_entries_array("APIC", 44, hdr(), 0, &bare, 1, 0), 0);
}

KTEST(fw_table, zero_length_subtable)
{
	// A zero length fails even for a type no entry asked for; what came before was
	// handled.
	begin("SRAT", 48);
	common(0, 8);
	common(7, 0);
	common(0, 8);
	finish();

	struct acpi_subtable_proc one = {};
	one.handler = visit;
	vlog = {};
	KTEST_EXPECT_EQ(t, acpi_parse_entries_array("SRAT", 48, hdr(), 0, &one, 1, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, vlog.calls, 1);
}

KTEST(fw_table, other_kinds)
{
	struct acpi_subtable_proc p = {};
	p.handler = visit;

	// HMAT: 16-bit type, 32-bit length; a type above 255 must not alias a small one.
	begin("HMAT", 40);
	hmat(1, 40);
	hmat(0x101, 32);
	hmat(1, 300);
	finish();
	p.id = 1;
	KTEST_EXPECT_EQ(t, acpi_parse_entries_array("HMAT", 40, hdr(), 0, &p, 1, 0), 2);
	p.id = 0x101;
	KTEST_EXPECT_EQ(t, acpi_parse_entries_array("HMAT", 40, hdr(), 0, &p, 1, 0), 1);

	// PRMT: every subtable counts as type 0, whatever its first byte.
	begin("PRMT", 72);
	wide(3, 40);
	wide(7, 300);
	finish();
	p.id = 0;
	KTEST_EXPECT_EQ(t, acpi_parse_entries_array("PRMT", 72, hdr(), 0, &p, 1, 0), 2);

	// CEDT: 8-bit type, 16-bit length at byte 2.
	begin("CEDT", 36);
	wide(0, 32);
	wide(1, 300);
	wide(0, 32);
	finish();
	KTEST_EXPECT_EQ(t, acpi_parse_entries_array("CEDT", 36, hdr(), 0, &p, 1, 0), 2);

	// CDAT: the length is the header's first field.
	begin("CDAT", 16);
	memset(tbl, 0, 4);
	wide(ACPI_CDAT_TYPE_DSMAS, 24);
	wide(ACPI_CDAT_TYPE_DSLBIS, 24);
	wide(ACPI_CDAT_TYPE_DSMAS, 24);
	finish(true);
	int seen = 0;
	KTEST_EXPECT_EQ(t, cdat_table_parse(ACPI_CDAT_TYPE_DSMAS, visit_arg, &seen,
					    (struct acpi_table_cdat *)tbl, 0),
			2);
	KTEST_EXPECT_EQ(t, seen, 2);
	KTEST_EXPECT_EQ(t, cdat_table_parse(ACPI_CDAT_TYPE_DSLBIS, visit_arg, &seen,
					    (struct acpi_table_cdat *)tbl, 16 + 24),
			0);
	KTEST_EXPECT_EQ(t, cdat_table_parse(ACPI_CDAT_TYPE_DSMAS, visit_arg, &seen, nullptr, 0),
			-EINVAL);
}

namespace {

// The firmware's tables, found the way a loader that passes no table address leaves it:
// the root pointer in the BIOS area.
bool checksum_ok(const u8 *p, size_t len)
{
	u8 sum = 0;

	for (size_t i = 0; i < len; i++)
		sum += p[i];
	return sum == 0;
}

const u8 *find_rsdp()
{
	for (unsigned long pa = 0xe0000; pa < 0x100000; pa += 16) {
		const u8 *p = (const u8 *)__va(pa);

		if (!memcmp(p, "RSD PTR ", 8) && checksum_ok(p, 20))
			return p;
	}
	return nullptr;
}

const struct acpi_table_header *find_table(const char *sig)
{
	const u8 *rsdp = find_rsdp();

	if (!rsdp)
		return nullptr;
	u32 rsdt_pa;
	u64 xsdt_pa = 0;
	memcpy(&rsdt_pa, rsdp + 16, 4);
	if (rsdp[15] >= 2)
		memcpy(&xsdt_pa, rsdp + 24, 8);

	const bool x = xsdt_pa != 0;
	const auto *root = (const struct acpi_table_header *)__va(x ? xsdt_pa : rsdt_pa);
	const size_t width = x ? 8 : 4;
	const u8 *entries = (const u8 *)root + sizeof(*root);
	size_t n = (root->length - sizeof(*root)) / width;

	for (size_t i = 0; i < n; i++) {
		u64 pa = 0;

		memcpy(&pa, entries + i * width, width);
		const auto *h = (const struct acpi_table_header *)__va(pa);
		if (!memcmp(h->signature, sig, 4))
			return h;
	}
	return nullptr;
}

// QEMU's configuration interface: processors present at boot and possible.
bool fw_cfg_u16(u16 key, u16 *value)
{
	outw(0, 0x510);
	char sig[4];
	for (char &c : sig)
		c = (char)inb(0x511);
	if (memcmp(sig, "QEMU", 4))
		return false;
	outw(key, 0x510);
	*value = inb(0x511);
	*value |= (u16)inb(0x511) << 8;
	return true;
}

constexpr u16 FW_CFG_NB_CPUS = 0x05;
constexpr u16 FW_CFG_MAX_CPUS = 0x0f;

int lapics, lapics_enabled;

int accept_any(union acpi_subtable_headers *, const unsigned long)
{
	return 0;
}

int count_lapic(union acpi_subtable_headers *h, const unsigned long end)
{
	const u8 *e = (const u8 *)h;

	if ((unsigned long)e + 8 > end || e[1] < 8)
		return -1;
	lapics++;
	u32 flags;
	memcpy(&flags, e + 4, 4);
	lapics_enabled += flags & 1;
	return 0;
}

alignas(8) u8 madt_copy[4096];

} // namespace

KTEST(fw_table, firmware_madt)
{
	const struct acpi_table_header *madt = find_table("APIC");
	KTEST_ASSERT_TRUE(t, madt != nullptr);
	KTEST_ASSERT_TRUE(t, madt->length > 44 && madt->length <= sizeof(madt_copy));
	KTEST_EXPECT_TRUE(t, checksum_ok((const u8 *)madt, madt->length));

	struct acpi_subtable_proc proc = {};
	proc.id = 0; // processor local APIC
	proc.handler = count_lapic;
	lapics = lapics_enabled = 0;
	int n = acpi_parse_entries_array("APIC", 44, (union fw_table_header *)madt, 0, &proc, 1, 0);
	KTEST_EXPECT_EQ(t, n, lapics);
	KTEST_EXPECT_EQ(t, proc.count, lapics);

	u16 present, possible;
	if (fw_cfg_u16(FW_CFG_NB_CPUS, &present) && fw_cfg_u16(FW_CFG_MAX_CPUS, &possible)) {
		KTEST_EXPECT_EQ(t, lapics_enabled, (int)present);
		KTEST_EXPECT_EQ(t, lapics, (int)possible);
	} else {
		KTEST_EXPECT_GE(t, lapics_enabled, 1);
	}

	// A copy whose second subtable claims length 0.
	memcpy(madt_copy, madt, madt->length);
	size_t second = 44 + madt_copy[44 + 1];
	KTEST_ASSERT_TRUE(t, second + 2 < madt->length);
	madt_copy[second + 1] = 0;
	proc.count = 0;
	proc.handler = accept_any;
	KTEST_EXPECT_EQ(t, acpi_parse_entries_array("APIC", 44, (union fw_table_header *)madt_copy,
						    0, &proc, 1, 0),
			-EINVAL);
}
