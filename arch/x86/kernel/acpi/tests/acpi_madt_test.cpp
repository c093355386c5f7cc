// The x86 boot code over synthetic MADTs, FADTs and HPET tables: malformed subtables, the
// processor entries and their rules, interrupt overrides and the SCI, MADT entry lines, the
// HPET address, the global lock and the bad option values. Runs before ACPI is read at boot,
// so the real tables are read afterwards into a clean state.
#include "testing/ktest/ktest.h"
#include "arch/x86/kernel/acpi/boot.h"
#include "drivers/acpi/tests/fw_image.h"
#include "kernel/tests/console_capture.h"
#include <asm/apic.h>
#include <asm/hpet.h>
#include <asm/hw_irq.h>
#include <asm/topology.h>
#include <asm/i8259.h>
#include <asm/io_apic.h>
#include <asm/x86_init.h>
#include <orvex/errno.h>
#include <orvex/ioport.h>
#include <orvex/kernel.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>

KTEST_SUITE(acpi_madt, KTEST_BOOT);

namespace {

fw_image img;
console_capture cap;

struct lapic_seen {
	u32 apic_id, acpi_id;
	bool present;
};
lapic_seen seen[16];
unsigned int nr_seen;

void record_lapic(u32 apic_id, u32 acpi_id, bool present)
{
	if (nr_seen < ARRAY_SIZE(seen))
		seen[nr_seen] = { apic_id, acpi_id, present };
	nr_seen++;
}

// Everything the boot code changes, put back at the end of the scope; processors are
// recorded rather than registered.
class boot_state_guard : public table_manager_guard {
public:
	boot_state_guard()
		: disabled(acpi_disabled), pci(acpi_pci_disabled), noirq(acpi_noirq), lapic(acpi_lapic),
		  ioapic(acpi_ioapic), found(smp_found_config), model(acpi_irq_model),
		  sci_flags(acpi_sci_flags), sci_gsi(acpi_sci_override_gsi), lapic_addr(acpi_lapic_addr),
		  has_lapic(has_lapic_cpus), online(acpi_support_online_capable),
		  reg(__acpi_register_gsi), unreg(__acpi_unregister_gsi), hpet_addr(hpet_address),
		  blockid(hpet_blockid), res(hpet_res), force(hpet_force_user), sbf(sbf_port),
		  pmtmr(pmtmr_ioport), legacy(x86_platform.legacy), skip(acpi_skip_timer_override),
		  entries(mp_irq_entries), ioapics(nr_ioapics), top(gsi_top), pic(legacy_pic),
		  pre_vector(x86_init.irqs.pre_vector_init)
	{
		memcpy(gsi_map, isa_irq_to_gsi, sizeof(gsi_map));
		memcpy(ovr, acpi_int_src_ovr, sizeof(ovr));
		memcpy(bus_not_pci, mp_bus_not_pci, sizeof(bus_not_pci));
		memcpy(irqs, mp_irqs, sizeof(irqs));
		acpi_register_lapic = record_lapic;
		nr_seen = 0;
	}
	~boot_state_guard()
	{
		static const u32 bases[] = { 0, 24, 48 };
		for (u32 base : bases)
			mp_unregister_ioapic(base);
		acpi_register_lapic = topology_register_apic;
		acpi_disabled = disabled;
		acpi_pci_disabled = pci;
		acpi_noirq = noirq;
		acpi_lapic = lapic;
		acpi_ioapic = ioapic;
		smp_found_config = found;
		acpi_irq_model = model;
		acpi_sci_flags = sci_flags;
		acpi_sci_override_gsi = sci_gsi;
		acpi_lapic_addr = lapic_addr;
		has_lapic_cpus = has_lapic;
		acpi_support_online_capable = online;
		__acpi_register_gsi = reg;
		__acpi_unregister_gsi = unreg;
		hpet_address = hpet_addr;
		hpet_blockid = blockid;
		hpet_res = res;
		hpet_force_user = force;
		sbf_port = sbf;
		pmtmr_ioport = pmtmr;
		x86_platform.legacy = legacy;
		acpi_skip_timer_override = skip;
		mp_irq_entries = entries;
		nr_ioapics = ioapics;
		gsi_top = top;
		legacy_pic = pic;
		x86_init.irqs.pre_vector_init = pre_vector;
		memcpy(isa_irq_to_gsi, gsi_map, sizeof(gsi_map));
		memcpy(acpi_int_src_ovr, ovr, sizeof(ovr));
		memcpy(mp_bus_not_pci, bus_not_pci, sizeof(bus_not_pci));
		memcpy(mp_irqs, irqs, sizeof(irqs));
	}

private:
	int disabled, pci, noirq, lapic;
	bool ioapic;
	int found;
	enum acpi_irq_model_id model;
	u8 sci_flags;
	u32 sci_gsi;
	u64 lapic_addr;
	bool has_lapic, online;
	int (*reg)(struct device *, u32, int, int);
	void (*unreg)(u32);
	unsigned long hpet_addr;
	u8 blockid;
	struct resource *res;
	bool force;
	int sbf;
	u32 pmtmr;
	struct x86_legacy_features legacy;
	int skip, entries, ioapics;
	u32 top;
	struct legacy_pic *pic;
	void (*pre_vector)(void);
	u32 gsi_map[16];
	bool ovr[16];
	unsigned long bus_not_pci[BITS_TO_LONGS(MAX_MP_BUSSES)];
	static inline struct mpc_intsrc irqs[MAX_IRQ_SOURCES];
};

// A MADT under construction: subtables appended back to back.
struct madt_builder {
	struct acpi_table_madt *madt;
	void begin()
	{
		madt = (struct acpi_table_madt *)img.make("APIC", sizeof(struct acpi_table_madt));
		madt->address = 0xfee00000;
		madt->flags = ACPI_MADT_PCAT_COMPAT;
	}
	// Appends one subtable; the MADT must be the last thing laid out.
	u8 *add(u8 type, u8 length)
	{
		u8 *e = (u8 *)madt + madt->header.length;
		img.used = (size_t)(e + length - img.mem);
		e[0] = type;
		e[1] = length;
		madt->header.length += length;
		return e;
	}
	void lapic(u8 acpi_id, u8 id, u32 flags, u8 length = 8)
	{
		u8 *e = add(ACPI_MADT_TYPE_LOCAL_APIC, length);
		e[2] = acpi_id;
		e[3] = id;
		if (length >= 8)
			memcpy(e + 4, &flags, 4);
	}
	void x2apic(u32 id, u32 uid, u32 flags)
	{
		u8 *e = add(ACPI_MADT_TYPE_LOCAL_X2APIC, 16);
		memcpy(e + 4, &id, 4);
		memcpy(e + 8, &flags, 4);
		memcpy(e + 12, &uid, 4);
	}
	void ioapic(u8 id, u32 address, u32 gsi_base, u8 length = 12)
	{
		u8 *e = add(ACPI_MADT_TYPE_IO_APIC, length);
		e[2] = id;
		if (length >= 12) {
			memcpy(e + 4, &address, 4);
			memcpy(e + 8, &gsi_base, 4);
		}
	}
	void override(u8 irq, u32 gsi, u16 flags, u8 length = 10)
	{
		u8 *e = add(ACPI_MADT_TYPE_INTERRUPT_OVERRIDE, length);
		e[3] = irq;
		if (length >= 10) {
			memcpy(e + 4, &gsi, 4);
			memcpy(e + 8, &flags, 2);
		}
	}
	u64 end()
	{
		fw_image::checksum((struct acpi_table_header *)(void *)madt);
		return __pa(madt);
	}
};

u64 make_fadt(u8 revision, u8 minor, u16 sci)
{
	struct acpi_table_header *hdr = img.make("FACP", ACPI_FADT_V6_SIZE, revision);
	auto *f = (struct acpi_table_fadt *)(void *)hdr;
	f->sci_interrupt = sci;
	f->minor_revision = minor;
	fw_image::checksum(hdr);
	return __pa(hdr);
}

u64 make_hpet(u64 address, u32 id)
{
	struct acpi_table_header *hdr = img.make("HPET", sizeof(struct acpi_table_hpet));
	auto *h = (struct acpi_table_hpet *)(void *)hdr;
	h->id = id;
	h->address.space_id = ACPI_ADR_SPACE_SYSTEM_MEMORY;
	h->address.address = address;
	h->sequence = 0;
	fw_image::checksum(hdr);
	return __pa(hdr);
}

// Publishes the FADT, the MADT and optionally an HPET table, then runs the boot code's
// late step over them.
int boot_over(boot_state_guard &g, u64 fadt, u64 madt, u64 hpet = 0)
{
	u64 e[3] = { fadt, madt, hpet };
	if (g.load(img.publish(false, e, hpet ? 3 : 2)) != AE_OK)
		return -1;
	return acpi_boot_init();
}

// The interrupt-source record of an ISA IRQ, or null.
const struct mpc_intsrc *isa_record(u8 irq)
{
	for (int i = 0; i < mp_irq_entries; i++)
		if (mp_irqs[i].srcbus == 0 && mp_irqs[i].srcbusirq == irq)
			return &mp_irqs[i];
	return nullptr;
}

} // namespace

KTEST(acpi_madt, short_subtable_disables_acpi)
{
	static const struct {
		const char *what;
		u8 lapic_len, ioapic_len, override_len;
	} cases[] = {
		{ "local APIC", 6, 12, 10 },
		{ "IO-APIC", 8, 10, 10 },
		{ "override", 8, 12, 8 },
	};
	for (const auto &c : cases) {
		boot_state_guard g;
		img.reset();
		madt_builder m;
		u64 fadt = make_fadt(3, 0, 9);
		m.begin();
		m.lapic(0, 0, ACPI_MADT_ENABLED, c.lapic_len);
		m.ioapic(0, 0xfec00000, 0, c.ioapic_len);
		m.override(0, 2, 0, c.override_len);
		u64 madt = m.end();
		capture_start(&cap);
		boot_over(g, fadt, madt);
		capture_stop();
		if (!acpi_disabled || !capture_has(&cap, "ACPI: Invalid BIOS MADT, disabling ACPI"))
			ktest_fail(t, __FILE__, __LINE__, "short %s entry: acpi_disabled %d", c.what,
				   acpi_disabled);
		KTEST_EXPECT_EQ(t, acpi_noirq, 1);
		KTEST_EXPECT_EQ(t, acpi_pci_disabled, 1);
	}
}

KTEST(acpi_madt, processor_entries)
{
	struct entry {
		bool x2;
		u32 id, flags;
	};
	static const struct {
		const char *what;
		u8 fadt_revision, fadt_minor;
		entry entries[4];
		u32 expect[4]; // apic ids in order, terminated by 0xffffffff
		bool expect_present[4];
	} cases[] = {
		{ "x2APIC entries alone", 3, 0,
		  { { true, 1, 1 }, { true, 2, 1 }, { false, 0xffffffff, 0 } },
		  { 1, 2, 0xffffffff }, { true, true } },
		{ "x2APIC below 0xff beside a usable 8-bit entry", 3, 0,
		  { { false, 0, 1 }, { true, 1, 1 }, { true, 2, 1 }, { false, 0xffffffff, 0 } },
		  { 0, 0xffffffff }, { true } },
		{ "8-bit entry with id 0xff does not count", 3, 0,
		  { { false, 0xff, 1 }, { true, 1, 1 }, { false, 0xffffffff, 0 } },
		  { 1, 0xffffffff }, { true } },
		{ "x2APIC id past the xAPIC range", 3, 0,
		  { { false, 0, 1 }, { true, 0x100, 1 }, { false, 0xffffffff, 0 } },
		  { 0, 0xffffffff }, { true } },
		// 6.2: disabled processors count as possible whatever their online-capable bit.
		{ "ACPI 6.2", 6, 2,
		  { { false, 0, 1 }, { false, 1, 0 }, { false, 2, 2 }, { false, 0xffffffff, 0 } },
		  { 0, 1, 2, 0xffffffff }, { true, false, false } },
		// 6.3: only online-capable ones do.
		{ "ACPI 6.3", 6, 3,
		  { { false, 0, 1 }, { false, 1, 0 }, { false, 2, 2 }, { false, 0xffffffff, 0 } },
		  { 0, 2, 0xffffffff }, { true, false } },
	};
	for (const auto &c : cases) {
		boot_state_guard g;
		img.reset();
		madt_builder m;
		u64 fadt = make_fadt(c.fadt_revision, c.fadt_minor, 9);
		m.begin();
		for (const entry &e : c.entries) {
			if (!e.x2 && e.id == 0xffffffff)
				break;
			if (e.x2)
				m.x2apic(e.id, e.id + 0x10, e.flags);
			else
				m.lapic((u8)(e.id + 0x10), (u8)e.id, e.flags);
		}
		m.ioapic(0, 0xfec00000, 0);
		u64 madt = m.end();
		capture_start(&cap);
		boot_over(g, fadt, madt);
		capture_stop();

		unsigned int n = 0;
		while (n < 4 && c.expect[n] != 0xffffffff)
			n++;
		bool ok = nr_seen == n;
		for (unsigned int i = 0; ok && i < n; i++)
			ok = seen[i].apic_id == c.expect[i] && seen[i].present == c.expect_present[i] &&
			     seen[i].acpi_id == c.expect[i] + 0x10;
		if (!ok)
			ktest_fail(t, __FILE__, __LINE__, "%s: %u registered, first id 0x%x", c.what,
				   nr_seen, nr_seen ? seen[0].apic_id : 0);
		KTEST_EXPECT_EQ(t, acpi_lapic, 1);
		if (c.entries[1].id == 0x100)
			KTEST_EXPECT_TRUE(t, capture_has(&cap, "ACPI: x2apic entry ignored"));
	}
}

KTEST(acpi_madt, overrides_move_isa_irqs)
{
	boot_state_guard g;
	img.reset();
	madt_builder m;
	u64 fadt = make_fadt(3, 0, 9);
	m.begin();
	m.lapic(0, 0, ACPI_MADT_ENABLED);
	m.ioapic(0, 0xfec00000, 0);
	m.override(0, 2, 0x000c);  // the timer, level: recorded as edge
	m.override(9, 20, 0x000f); // the SCI, level low, to GSI 20
	u64 madt = m.end();
	capture_start(&cap);
	KTEST_EXPECT_EQ(t, boot_over(g, fadt, madt), 0);
	capture_stop();

	KTEST_EXPECT_TRUE(t, acpi_ioapic);
	KTEST_EXPECT_EQ(t, acpi_irq_model, ACPI_IRQ_MODEL_IOAPIC);
	KTEST_EXPECT_TRUE(t, capture_has(&cap, "ACPI: Using ACPI (MADT) for SMP configuration information"));
	KTEST_EXPECT_TRUE(t, capture_has(&cap, "IOAPIC[0]: apic_id 0, version"));

	static const struct {
		unsigned int isa;
		int rc;
		u32 gsi;
	} map[] = { { 0, 0, 2 }, { 1, 0, 1 }, { 2, -1, 0 }, { 9, 0, 20 }, { 15, 0, 15 }, { 16, -1, 0 } };
	for (const auto &r : map) {
		u32 gsi = 0;
		int rc = acpi_isa_irq_to_gsi(r.isa, &gsi);
		if (rc != r.rc || (rc == 0 && gsi != r.gsi))
			ktest_fail(t, __FILE__, __LINE__, "ISA %u: rc %d gsi %u", r.isa, rc, gsi);
	}

	const struct mpc_intsrc *timer = isa_record(0);
	KTEST_ASSERT_TRUE(t, timer != nullptr);
	KTEST_EXPECT_EQ(t, timer->dstirq, 2);
	KTEST_EXPECT_EQ(t, (timer->irqflag >> 2) & 3, ACPI_MADT_TRIGGER_EDGE);
	const struct mpc_intsrc *sci = isa_record(9);
	KTEST_ASSERT_TRUE(t, sci != nullptr);
	KTEST_EXPECT_EQ(t, sci->dstirq, 20);
	KTEST_EXPECT_EQ(t, sci->irqflag, 0x000f);
	KTEST_EXPECT_EQ(t, acpi_sci_override_gsi, 20u);
	KTEST_EXPECT_TRUE(t, acpi_int_src_ovr[9]);
	// Pin 9 got no identity record, and pin 2 none besides the timer's.
	for (int i = 0; i < mp_irq_entries; i++) {
		KTEST_EXPECT_FALSE(t, mp_irqs[i].dstirq == 9);
		KTEST_EXPECT_FALSE(t, mp_irqs[i].dstirq == 2 && mp_irqs[i].srcbusirq != 0);
	}
	// An unrouted ISA IRQ keeps its identity record, conforming.
	const struct mpc_intsrc *kbd = isa_record(1);
	KTEST_ASSERT_TRUE(t, kbd != nullptr);
	KTEST_EXPECT_EQ(t, kbd->dstirq, 1);
	KTEST_EXPECT_EQ(t, kbd->irqflag, 0);
}

KTEST(acpi_madt, sci_polarity_and_trigger)
{
	static const struct {
		u16 override_flags; // 0xffff: no override for the SCI
		const char *option;
		u16 expect;
	} cases[] = {
		{ 0x000d, nullptr, 0x000d },
		{ 0x000d, "low", 0x000f },   // the option beats the firmware's active high
		{ 0x000d, "edge", 0x0005 },
		{ 0x0000, nullptr, 0x000f }, // the SCI defaults to level, active low
		{ 0xffff, nullptr, 0x000f }, // set up without an override, on its own number
	};
	for (const auto &c : cases) {
		boot_state_guard g;
		img.reset();
		madt_builder m;
		u64 fadt = make_fadt(3, 0, 9);
		m.begin();
		m.lapic(0, 0, ACPI_MADT_ENABLED);
		m.ioapic(0, 0xfec00000, 0);
		if (c.override_flags != 0xffff)
			m.override(9, 9, c.override_flags);
		u64 madt = m.end();
		acpi_sci_flags = 0;
		if (c.option) {
			char buf[8];
			strscpy(buf, c.option, sizeof(buf));
			KTEST_EXPECT_EQ(t, setup_acpi_sci(buf), 0);
		}
		boot_over(g, fadt, madt);
		const struct mpc_intsrc *sci = isa_record(9);
		if (!sci || sci->irqflag != c.expect || sci->dstirq != 9)
			ktest_fail(t, __FILE__, __LINE__, "flags 0x%x option %s: record 0x%x", c.override_flags,
				   c.option ? c.option : "-", sci ? sci->irqflag : 0xffff);
		KTEST_EXPECT_EQ(t, acpi_sci_override_gsi, 9u);
	}
}

KTEST(acpi_madt, bad_option_values)
{
	static const char *const sci_values[] = { "sideways", "", "Low" };
	u8 saved = acpi_sci_flags;
	for (const char *v : sci_values) {
		char buf[16];
		strscpy(buf, v, sizeof(buf));
		acpi_sci_flags = 0x05;
		KTEST_EXPECT_EQ(t, setup_acpi_sci(buf), -EINVAL);
		KTEST_EXPECT_EQ(t, acpi_sci_flags, 0x05);
	}
	KTEST_EXPECT_EQ(t, setup_acpi_sci(nullptr), -EINVAL);
	acpi_sci_flags = saved;
}

KTEST(acpi_madt, override_lines)
{
	static const struct {
		u16 flags;
		const char *line;
		bool reserved_line;
	} cases[] = {
		{ 0x0000, "ACPI: INT_SRC_OVR (bus 0 bus_irq 0 global_irq 2 dfl dfl)", false },
		{ 0x000d, "ACPI: INT_SRC_OVR (bus 0 bus_irq 0 global_irq 2 high level)", false },
		{ 0x0005, "ACPI: INT_SRC_OVR (bus 0 bus_irq 0 global_irq 2 high edge)", false },
		{ 0x000a, "ACPI: INT_SRC_OVR (bus 0 bus_irq 0 global_irq 2 res res)", false },
		{ 0x0010, "ACPI: INT_SRC_OVR (bus 0 bus_irq 0 global_irq 2 dfl dfl)", true },
	};
	for (const auto &c : cases) {
		struct acpi_madt_interrupt_override o = { { 2, 10 }, 0, 0, 2, c.flags };
		capture_start(&cap);
		acpi_table_print_madt_entry(&o.header);
		capture_stop();
		KTEST_EXPECT_TRUE(t, capture_has(&cap, c.line));
		char reserved[64];
		snprintf(reserved, sizeof(reserved), "INT_SRC_OVR unexpected reserved flags: 0x%x", c.flags & 0xfff0);
		KTEST_EXPECT_EQ(t, capture_has(&cap, reserved), c.reserved_line);
	}
	// A subtable shorter than its type logs nothing; an unknown type is named.
	struct acpi_subtable_header shorty = { ACPI_MADT_TYPE_INTERRUPT_OVERRIDE, 4 };
	struct acpi_subtable_header odd = { 0x7f, 2 };
	capture_start(&cap);
	acpi_table_print_madt_entry(&shorty);
	acpi_table_print_madt_entry(&odd);
	acpi_table_print_madt_entry(nullptr);
	capture_stop();
	KTEST_EXPECT_FALSE(t, capture_has(&cap, "INT_SRC_OVR"));
	KTEST_EXPECT_TRUE(t, capture_has(&cap, "ACPI: Found unsupported MADT entry (type = 0x7f)"));
}

// The HPET table's address, read once the heap exists (its resource is allocated).
KTEST_SUITE(acpi_madt_hpet, KTEST_EARLY);

KTEST(acpi_madt_hpet, hpet_address)
{
	static const struct {
		u64 address;
		bool force;
		unsigned long expect;
		const char *line;
	} cases[] = {
		{ 0xfed00000, false, 0xfed00000, "ACPI: HPET id: 0x8086a201 base: 0xfed00000" },
		{ 0xfed0000000000000ULL, false, 0, "is bogus, try hpet=force" },
		{ 0xfed0000000000000ULL, true, 0xfed00000, "base: 0xfed0000000000000 fixed up to 0xfed00000." },
		{ 0, false, 0, "is invalid" },
	};
	unsigned long saved_address = hpet_address;
	u8 saved_blockid = hpet_blockid;
	struct resource *saved_res = hpet_res;
	bool saved_force = hpet_force_user;
	for (const auto &c : cases) {
		table_manager_guard g;
		img.reset();
		u64 hpet = make_hpet(c.address, 0x8086a201);
		KTEST_ASSERT_EQ(t, g.load(img.publish(false, &hpet, 1)), AE_OK);
		hpet_force_user = c.force;
		hpet_res = nullptr;
		capture_start(&cap);
		KTEST_EXPECT_EQ(t, acpi_table_parse(ACPI_SIG_HPET, acpi_parse_hpet), 0);
		capture_stop();
		KTEST_EXPECT_EQ(t, hpet_address, c.expect);
		KTEST_EXPECT_TRUE(t, capture_has(&cap, c.line));
		KTEST_EXPECT_EQ(t, hpet_res != nullptr, c.expect != 0);
		if (hpet_res) {
			KTEST_EXPECT_EQ(t, hpet_res->start, c.expect);
			KTEST_EXPECT_EQ(t, hpet_res->end, c.expect + 0x3ff);
			KTEST_EXPECT_STREQ(t, hpet_res->name, "HPET 0");
			kfree(hpet_res);
		}
	}
	hpet_address = saved_address;
	hpet_blockid = saved_blockid;
	hpet_res = saved_res;
	hpet_force_user = saved_force;
}

KTEST(acpi_madt, global_lock)
{
	static const struct {
		bool acquire;
		unsigned int before, after;
		int result;
	} rows[] = {
		{ true, 0, 2, -1 },  // free: owned, acquired
		{ true, 2, 3, 0 },   // owned: pending set, wait
		{ true, 0xf0, 0xf2, -1 },
		{ false, 3, 0, 1 },  // release with a waiter: signal it
		{ false, 2, 0, 0 },
	};
	for (const auto &r : rows) {
		unsigned int lock = r.before;
		int res = r.acquire ? __acpi_acquire_global_lock(&lock) : __acpi_release_global_lock(&lock);
		if (lock != r.after || res != r.result)
			ktest_fail(t, __FILE__, __LINE__, "%s 0x%x: 0x%x and %d, expected 0x%x and %d",
				   r.acquire ? "acquire" : "release", r.before, lock, res, r.after, r.result);
	}
}

KTEST(acpi_madt, gsi_in_pic_mode)
{
	unsigned int irq = 0;
	KTEST_EXPECT_EQ(t, acpi_irq_model, ACPI_IRQ_MODEL_PIC);
	KTEST_EXPECT_EQ(t, acpi_gsi_to_irq(11, &irq), 0);
	KTEST_EXPECT_EQ(t, irq, 11u);
	KTEST_EXPECT_EQ(t, acpi_register_gsi(nullptr, 5, ACPI_EDGE_SENSITIVE, ACPI_ACTIVE_HIGH), 5);
	KTEST_EXPECT_TRUE(t, __acpi_map_table(0, 16) == nullptr);
	KTEST_EXPECT_TRUE(t, __acpi_map_table(0x1000, 0) == nullptr);
}

KTEST(acpi_madt, missing_entries_keep_acpi)
{
	static const struct {
		bool lapic, ioapic;
		const char *line;
		int expect_lapic;
		bool expect_ioapic;
	} cases[] = {
		{ false, true, "ACPI: No LAPIC entries present", 0, false },
		{ true, false, "ACPI: No IOAPIC entries present", 1, false },
		{ true, true, "ACPI: Using ACPI (MADT) for SMP configuration information", 1, true },
	};
	for (const auto &c : cases) {
		boot_state_guard g;
		img.reset();
		madt_builder m;
		u64 fadt = make_fadt(3, 0, 9);
		m.begin();
		if (c.lapic)
			m.lapic(0, 0, ACPI_MADT_ENABLED);
		if (c.ioapic)
			m.ioapic(0, 0xfec00000, 0);
		u64 madt = m.end();
		capture_start(&cap);
		boot_over(g, fadt, madt);
		capture_stop();
		if (!capture_has(&cap, c.line) || acpi_disabled || acpi_lapic != c.expect_lapic ||
		    acpi_ioapic != c.expect_ioapic)
			ktest_fail(t, __FILE__, __LINE__, "lapic %d ioapic %d: disabled %d lapic %d ioapic %d",
				   c.lapic, c.ioapic, acpi_disabled, acpi_lapic, acpi_ioapic);
		if (c.lapic && !c.ioapic)
			KTEST_EXPECT_TRUE(t, capture_has(&cap, "ACPI: Using ACPI for processor (LAPIC) configuration information"));
		// Without the IO-APIC model, GSIs stay in the PIC model.
		KTEST_EXPECT_EQ(t, acpi_irq_model == ACPI_IRQ_MODEL_IOAPIC, c.expect_ioapic);
	}
}
