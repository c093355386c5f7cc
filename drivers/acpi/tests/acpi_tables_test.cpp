// The table manager and the table layer over tables captured from QEMU and over synthetic
// ones: root tables of both kinds, the FADT of every revision, checksums, refused tables,
// mapping counts, several MADTs, and the reservation of the boot-time descriptors. Runs
// before ACPI is read at boot, through the early mappings.
#include "testing/ktest/ktest.h"
#include "drivers/acpi/tests/fw_image.h"
#include "drivers/acpi/tests/qemu_tables.h"
#include "kernel/tests/console_capture.h"
#include <asm/head64.h>
#include <orvex/memblock.h>
#include <orvex/sprintf.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>

KTEST_SUITE(acpi_tables, KTEST_BOOT);

namespace {

fw_image img;
console_capture cap;

struct fixture_table {
	const u8 *bytes;
	size_t len;
};

struct qemu_machine {
	const char *name;
	const u8 *rsdp; // only its revision matters: the root is rebuilt
	fixture_table tables[5];
	const u8 *facs;
	const char *signatures;
	u8 fadt_revision;
	u32 pm_timer;
	u8 reduced;
	u64 reset_address;
};

#define FT(a) { qemu_tables::a, sizeof(qemu_tables::a) }

const qemu_machine machines[] = {
	{ "pc", qemu_tables::pc_rsdp, { FT(pc_facp), FT(pc_apic), FT(pc_hpet), FT(pc_waet) },
	  qemu_tables::pc_facs, "FACP APIC HPET WAET", 1, 0x608, 0, 0 },
	{ "q35", qemu_tables::q35_rsdp,
	  { FT(q35_facp), FT(q35_apic), FT(q35_hpet), FT(q35_mcfg), FT(q35_waet) },
	  qemu_tables::q35_facs, "FACP APIC HPET MCFG WAET", 3, 0x608, 0, 0xcf9 },
	{ "microvm", qemu_tables::microvm_rsdp, { FT(microvm_facp), FT(microvm_apic) }, nullptr,
	  "FACP APIC", 5, 0, 1, 0 },
};

// Lays out one captured machine: its tables, its FACS (the FADT pointed at the copy) and a
// root of the captured kind. Returns the root pointer; phys[] gets each table's address.
u64 lay_out(const qemu_machine &m, u64 *phys, unsigned int *n)
{
	img.reset();
	u64 facs = m.facs ? img.add(m.facs, 64) : 0;
	*n = 0;
	for (const fixture_table &ft : m.tables) {
		if (!ft.bytes)
			break;
		phys[*n] = img.add(ft.bytes, ft.len);
		struct acpi_table_header *h = fw_image::table(phys[*n]);
		if (!memcmp(h->signature, "FACP", 4) && facs) {
			auto *f = (struct acpi_table_fadt *)h;
			f->facs = (u32)facs;
			fw_image::checksum(h);
		}
		(*n)++;
	}
	return img.publish(m.rsdp[15] >= 2, phys, *n);
}

// A small valid table of its own signature.
u64 small_table(const char *sig)
{
	struct acpi_table_header *h = img.make(sig, 40);
	fw_image::checksum(h);
	return __pa(h);
}

// Which MADT a lookup handed out, by its OEM revision.
u64 seen_madt_revision;
int seen_madt(struct acpi_table_header *table)
{
	seen_madt_revision = table->oem_revision;
	return 0;
}

} // namespace

KTEST(acpi_tables, qemu_machines)
{
	for (const qemu_machine &m : machines) {
		table_manager_guard g;
		u64 phys[5];
		unsigned int n;
		u64 rsdp = lay_out(m, phys, &n);

		KTEST_EXPECT_EQ(t, g.load(rsdp), AE_OK);
		if (!ktest_detail::streq(g.signatures(), m.signatures))
			ktest_fail(t, __FILE__, __LINE__, "%s: root list \"%s\", expected \"%s\"", m.name,
				   g.signatures(), m.signatures);
		KTEST_EXPECT_EQ(t, acpi_gbl_root_table_list.current_table_count, n);
		for (unsigned int i = 0; i < n && i < acpi_gbl_root_table_list.current_table_count; i++) {
			KTEST_EXPECT_EQ(t, acpi_gbl_root_table_list.tables[i].address, phys[i]);
			KTEST_EXPECT_EQ(t, acpi_gbl_root_table_list.tables[i].length, m.tables[i].len);
		}
		KTEST_EXPECT_EQ(t, acpi_gbl_rsdp_address, rsdp);
		KTEST_EXPECT_EQ(t, acpi_gbl_FADT.header.revision, m.fadt_revision);
		KTEST_EXPECT_EQ(t, acpi_gbl_reduced_hardware, m.reduced);
		if (m.pm_timer) {
			KTEST_EXPECT_EQ(t, acpi_gbl_FADT.xpm_timer_block.space_id, ACPI_ADR_SPACE_SYSTEM_IO);
			KTEST_EXPECT_EQ(t, acpi_gbl_FADT.xpm_timer_block.address, m.pm_timer);
			KTEST_EXPECT_EQ(t, acpi_gbl_FADT.xpm_timer_block.bit_width, 32);
		}
		KTEST_EXPECT_EQ(t, acpi_gbl_FADT.sci_interrupt, m.reduced ? 0 : 9);
		if (m.reset_address)
			KTEST_EXPECT_EQ(t, acpi_gbl_FADT.reset_register.address, m.reset_address);
		// A revision-1 table has no reset register: nothing past its end was copied.
		if (m.fadt_revision == 1)
			KTEST_EXPECT_EQ(t, acpi_gbl_FADT.reset_register.address, 0ULL);
		bool has_facs = m.facs != nullptr;
		KTEST_EXPECT_EQ(t, acpi_gbl_facs_address != 0, has_facs);
	}
}

KTEST(acpi_tables, rsdt_or_xsdt)
{
	static const struct {
		u8 revision;
		bool no_xsdt;
		const char *expect;
	} cases[] = {
		{ 2, false, "TSTX" }, // the XSDT when there is one
		{ 2, true, "TSTR" },  // "acpi=rsdt"
		{ 0, false, "TSTR" }, // revision 0 has no XSDT, whatever the field holds
	};
	for (const auto &c : cases) {
		table_manager_guard g;
		img.reset();
		u64 r = small_table("TSTR"), x = small_table("TSTX");
		u64 rsdt = img.root(false, &r, 1), xsdt = img.root(true, &x, 1);
		acpi_gbl_do_not_use_xsdt = c.no_xsdt;
		KTEST_EXPECT_EQ(t, g.load(img.rsdp((u32)rsdt, xsdt, c.revision)), AE_OK);
		if (!ktest_detail::streq(g.signatures(), c.expect))
			ktest_fail(t, __FILE__, __LINE__, "revision %u no_xsdt %d: got \"%s\"", c.revision,
				   c.no_xsdt, g.signatures());
	}
}

KTEST(acpi_tables, fadt_every_revision)
{
	static const struct {
		u8 revision;
		u32 length;
		u32 pm_timer32;
		u64 pm_timer64;
		u32 flags;
		bool use32;
		u64 expect_pm;
		u8 expect_reduced;
	} cases[] = {
		{ 1, ACPI_FADT_V1_SIZE, 0x608, 0, 0, false, 0x608, 0 },
		{ 2, ACPI_FADT_V2_SIZE, 0x608, 0, 0, false, 0x608, 0 },
		{ 3, ACPI_FADT_V3_SIZE, 0x608, 0x808, 0, false, 0x808, 0 }, // 64-bit wins
		{ 3, ACPI_FADT_V3_SIZE, 0x608, 0x808, 0, true, 0x608, 0 },  // unless 32 is asked
		{ 3, ACPI_FADT_V3_SIZE, 0, 0x808, 0, true, 0x808, 0 },
		{ 4, ACPI_FADT_V3_SIZE, 0x608, 0, ACPI_FADT_HW_REDUCED, false, 0x608, 0 },
		{ 5, ACPI_FADT_V5_SIZE, 0, 0, ACPI_FADT_HW_REDUCED, false, 0, 1 },
		{ 6, ACPI_FADT_V6_SIZE, 0, 0, ACPI_FADT_HW_REDUCED, false, 0, 1 },
		{ 6, ACPI_FADT_V6_SIZE, 0x608, 0, 0, false, 0x608, 0 },
	};
	struct acpi_table_fadt saved = acpi_gbl_FADT;
	u8 saved_reduced = acpi_gbl_reduced_hardware, saved_use32 = acpi_gbl_use32_bit_fadt_addresses;

	for (const auto &c : cases) {
		// Whatever lies past the table's end must not reach the copy.
		static u8 buf[sizeof(struct acpi_table_fadt) + 16];
		memset(buf, 0xff, sizeof(buf));
		memset(buf, 0, c.length);
		auto *f = (struct acpi_table_fadt *)buf;
		memcpy(f->header.signature, "FACP", 4);
		f->header.length = c.length;
		f->header.revision = c.revision;
		f->pm_timer_block = c.pm_timer32;
		f->pm_timer_length = 4;
		f->flags = c.flags;
		if (c.length >= ACPI_FADT_V3_SIZE && c.pm_timer64) {
			f->xpm_timer_block.space_id = ACPI_ADR_SPACE_SYSTEM_IO;
			f->xpm_timer_block.bit_width = 32;
			f->xpm_timer_block.address = c.pm_timer64;
		}
		acpi_gbl_use32_bit_fadt_addresses = c.use32;
		acpi_tb_convert_fadt(f, c.length);

		if (acpi_gbl_FADT.xpm_timer_block.address != c.expect_pm ||
		    acpi_gbl_reduced_hardware != c.expect_reduced)
			ktest_fail(t, __FILE__, __LINE__,
				   "revision %u use32 %d: pm timer 0x%llx reduced %u, expected 0x%llx %u",
				   c.revision, c.use32,
				   (unsigned long long)acpi_gbl_FADT.xpm_timer_block.address,
				   acpi_gbl_reduced_hardware, (unsigned long long)c.expect_pm,
				   c.expect_reduced);
		if (c.length < ACPI_FADT_V6_SIZE)
			KTEST_EXPECT_EQ(t, acpi_gbl_FADT.hypervisor_id, 0ULL);
		if (c.length < ACPI_FADT_V2_SIZE)
			KTEST_EXPECT_EQ(t, acpi_gbl_FADT.minor_revision, 0);
		KTEST_EXPECT_EQ(t, acpi_gbl_FADT.header.length, sizeof(struct acpi_table_fadt));
	}
	acpi_gbl_FADT = saved;
	acpi_gbl_reduced_hardware = saved_reduced;
	acpi_gbl_use32_bit_fadt_addresses = saved_use32;
}

KTEST(acpi_tables, checksum_only_when_validating)
{
	for (u8 validate = 0; validate < 2; validate++) {
		table_manager_guard g;
		img.reset();
		u64 e[2] = { small_table("TSTA"), small_table("TSTB") };
		fw_image::table(e[1])->checksum ^= 0x5a;
		acpi_gbl_enable_table_validation = validate;
		KTEST_EXPECT_EQ(t, g.load(img.publish(false, e, 2)), AE_OK);
		KTEST_EXPECT_STREQ(t, g.signatures(), validate ? "TSTA" : "TSTA TSTB");
	}
}

KTEST(acpi_tables, refused_entries)
{
	table_manager_guard g;
	img.reset();
	u64 good_a = small_table("TSTA");
	struct acpi_table_header *huge = img.make("TSTH", 40);
	huge->length = 0x7ffffff0; // a corrupt length
	struct acpi_table_header *wide = img.make("TSTW", 40);
	wide->length = 1u << 20; // more than a mapping of the table can hold at boot
	struct acpi_table_header *stub = img.make("TSTS", 40);
	stub->length = 20; // shorter than a header
	u8 *garbage = (u8 *)img.alloc(64);
	memset(garbage, 0xaa, 64);
	u64 good_b = small_table("TSTB");
	u64 e[] = { good_a, __pa(huge), __pa(wide), __pa(stub), __pa(garbage), good_b };

	capture_start(&cap);
	acpi_status status = g.load(img.publish(true, e, ARRAY_SIZE(e)));
	capture_stop();
	KTEST_EXPECT_EQ(t, status, AE_OK);
	KTEST_EXPECT_STREQ(t, g.signatures(), "TSTA TSTB");
	KTEST_EXPECT_TRUE(t, capture_has(&cap, "[TSTH] Invalid table length 0x7ffffff0"));
	KTEST_EXPECT_TRUE(t, capture_has(&cap, "[TSTW] Could not map table of length 0x100000"));
	KTEST_EXPECT_TRUE(t, capture_has(&cap, "[TSTS] Invalid table length 0x14"));
	KTEST_EXPECT_TRUE(t, capture_has(&cap, "Invalid signature 0xaaaaaaaa"));

	// A root table that is not one refuses the whole list, and the caller goes on.
	img.reset();
	u64 x = small_table("TSTX");
	u64 fake_root = small_table("XSDX");
	KTEST_EXPECT_NE(t, g.load(img.rsdp(0, fake_root, 2)), AE_OK);
	KTEST_EXPECT_EQ(t, acpi_gbl_root_table_list.current_table_count, 0u);
	(void)x;
}

KTEST(acpi_tables, mapping_counts)
{
	table_manager_guard g;
	img.reset();
	u64 e[3] = { small_table("TSTA"), small_table("APIC"), small_table("APIC") };
	KTEST_ASSERT_EQ(t, g.load(img.publish(false, e, 3)), AE_OK);
	struct acpi_table_desc *d = &acpi_gbl_root_table_list.tables[1];

	struct acpi_table_header *a = nullptr, *b = nullptr, *second = nullptr;
	KTEST_EXPECT_EQ(t, acpi_get_table("APIC", 0, &a), AE_OK);
	KTEST_EXPECT_EQ(t, acpi_get_table("APIC", 1, &b), AE_OK);
	KTEST_EXPECT_TRUE(t, a && a == b);
	KTEST_EXPECT_EQ(t, d->validation_count, 2);
	KTEST_EXPECT_EQ(t, acpi_get_table("APIC", 2, &second), AE_OK);
	KTEST_EXPECT_TRUE(t, second && second != a);
	KTEST_EXPECT_EQ(t, fw_image::table(e[2]) == second || ktest_detail::memeq(second, fw_image::table(e[2]), 40), true);
	acpi_put_table(second);
	KTEST_EXPECT_TRUE(t, acpi_gbl_root_table_list.tables[2].pointer == nullptr);

	acpi_put_table(a);
	KTEST_EXPECT_EQ(t, d->validation_count, 1);
	KTEST_EXPECT_TRUE(t, d->pointer != nullptr);
	acpi_put_table(b);
	KTEST_EXPECT_EQ(t, d->validation_count, 0);
	KTEST_EXPECT_TRUE(t, d->pointer == nullptr);

	struct acpi_table_header *none = a;
	KTEST_EXPECT_EQ(t, acpi_get_table("APIC", 3, &none), AE_NOT_FOUND);
	KTEST_EXPECT_TRUE(t, none == nullptr);
	KTEST_EXPECT_EQ(t, acpi_get_table(nullptr, 0, &none), AE_BAD_PARAMETER);

	struct acpi_table_header *by_index = nullptr;
	KTEST_EXPECT_EQ(t, acpi_get_table_by_index(0, &by_index), AE_OK);
	KTEST_EXPECT_TRUE(t, by_index && !memcmp(by_index->signature, "TSTA", 4));
	acpi_put_table(by_index);
	KTEST_EXPECT_EQ(t, acpi_get_table_by_index(3, &by_index), AE_BAD_PARAMETER);

	// The header without holding the table.
	struct acpi_table_header hdr;
	KTEST_EXPECT_EQ(t, acpi_get_table_header("APIC", 2, &hdr), AE_OK);
	KTEST_EXPECT_EQ(t, hdr.length, 40u);
	KTEST_EXPECT_EQ(t, acpi_gbl_root_table_list.tables[2].validation_count, 0);
}

KTEST(acpi_tables, two_madts)
{
	static const struct {
		int madts;
		int instance;
		int instance_after;
		u64 used;
		int warnings;
	} cases[] = {
		{ 2, 0, 0, 1, 2 },
		{ 2, 2, 2, 2, 2 },
		{ 1, 2, 0, 1, 0 }, // the option is reset when there is only one
	};
	for (const auto &c : cases) {
		table_manager_guard g;
		img.reset();
		u64 e[2];
		for (int i = 0; i < c.madts; i++) {
			struct acpi_table_header *h = img.make("APIC", 44);
			h->oem_revision = (u32)i + 1;
			fw_image::checksum(h);
			e[i] = __pa(h);
		}
		KTEST_ASSERT_EQ(t, g.load(img.publish(false, e, (unsigned int)c.madts)), AE_OK);
		acpi_apic_instance = c.instance;
		capture_start(&cap);
		acpi_table_init_complete();
		capture_stop();
		KTEST_EXPECT_EQ(t, acpi_apic_instance, c.instance_after);
		int warned = capture_count(&cap, "BIOS bug: multiple APIC/MADT found, using") +
			     capture_count(&cap, "works better");
		KTEST_EXPECT_EQ(t, warned, c.warnings);
		if (c.warnings) {
			char other[40];
			snprintf(other, sizeof(other), "\"acpi_apic_instance=%d\"", c.instance ? 0 : 2);
			KTEST_EXPECT_TRUE(t, capture_has(&cap, other));
		}
		seen_madt_revision = 0;
		KTEST_EXPECT_EQ(t, acpi_table_parse("APIC", seen_madt), 0);
		KTEST_EXPECT_EQ(t, seen_madt_revision, c.used);
	}
}

KTEST(acpi_tables, parse_errors)
{
	table_manager_guard g;
	auto handler = [](struct acpi_table_header *) { return 0; };
	auto entry = [](union acpi_subtable_headers *, const unsigned long) { return 0; };

	img.reset();
	u64 e = small_table("TSTA");
	KTEST_ASSERT_EQ(t, g.load(img.publish(false, &e, 1)), AE_OK);
	KTEST_EXPECT_EQ(t, acpi_table_parse("TSTA", handler), 0);
	KTEST_EXPECT_EQ(t, acpi_table_parse("NONE", handler), -ENODEV);
	KTEST_EXPECT_EQ(t, acpi_table_parse(nullptr, handler), -EINVAL);
	KTEST_EXPECT_EQ(t, acpi_table_parse("TSTA", nullptr), -EINVAL);
	KTEST_EXPECT_EQ(t, acpi_table_parse_entries("TSTA", 0, 0, entry, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC, entry, 0), -ENODEV);
	acpi_disabled = 1;
	KTEST_EXPECT_EQ(t, acpi_table_parse("TSTA", handler), -ENODEV);
	KTEST_EXPECT_EQ(t, acpi_table_parse_entries("TSTA", 36, 0, entry, 0), -ENODEV);
}

KTEST(acpi_tables, options)
{
	static const struct {
		const char *value;
		int rc;
		int instance;
	} cases[] = {
		{ "2", 0, 2 }, { "0x1", 0, 1 }, { "x", -EINVAL, 7 }, { "", -EINVAL, 7 }, { nullptr, -EINVAL, 7 },
	};
	int saved = acpi_apic_instance;
	for (const auto &c : cases) {
		char buf[8] = "";
		if (c.value)
			strscpy(buf, c.value, sizeof(buf));
		acpi_apic_instance = 7;
		int rc = acpi_parse_apic_instance(c.value ? buf : nullptr);
		if (rc != c.rc || acpi_apic_instance != c.instance)
			ktest_fail(t, __FILE__, __LINE__, "\"%s\": %d, instance %d", c.value ? c.value : "(none)",
				   rc, acpi_apic_instance);
	}
	acpi_apic_instance = saved;
}

KTEST(acpi_tables, reserve_descriptors)
{
	// Ranges inside the kernel image, which is reserved already: reserving them again
	// changes nothing.
	u64 base = __pa(_text);
	struct acpi_table_desc saved[ACPI_MAX_TABLES];
	memcpy(saved, initial_tables, sizeof(saved));

	static const struct {
		unsigned int count;  // descriptors filled
		unsigned int zero_at; // a zero-length descriptor here (count: none)
		int lines;
	} cases[] = { { ACPI_MAX_TABLES, ACPI_MAX_TABLES, ACPI_MAX_TABLES }, { 10, 4, 4 }, { 0, 0, 0 } };
	for (const auto &c : cases) {
		memset(initial_tables, 0, sizeof(initial_tables));
		for (unsigned int i = 0; i < c.count; i++) {
			initial_tables[i].address = base + i * 64;
			initial_tables[i].length = i == c.zero_at ? 0 : 36;
			memcpy(initial_tables[i].signature.ascii, "TSTR", 4);
		}
		capture_start(&cap);
		acpi_reserve_initial_tables();
		capture_stop();
		KTEST_EXPECT_FALSE(t, cap.overflow);
		KTEST_EXPECT_EQ(t, capture_count(&cap, "Reserving TSTR table memory"), c.lines);
		if (c.lines) {
			char first[80];
			snprintf(first, sizeof(first), "[mem 0x%llx-0x%llx]", (unsigned long long)base,
				 (unsigned long long)(base + 35));
			KTEST_EXPECT_TRUE(t, capture_has(&cap, first));
			KTEST_EXPECT_TRUE(t, memblock_is_region_reserved(base, 36));
		}
	}
	memcpy(initial_tables, saved, sizeof(saved));
}
