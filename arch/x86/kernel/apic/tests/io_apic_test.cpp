// IO-APIC registration on fake windows (pages of memory whose data register reads a fixed
// value), the decoding of interrupt-source entries, and pin mapping end to end on the
// machine's own IO-APIC with the CMOS clock's periodic interrupt.
#include "testing/ktest/ktest.h"
#include <orvex/rcupdate.h>
#include "arch/x86/kernel/apic/tests/apic_capture.h"
#include <asm/apic.h>
#include <asm/delay.h>
#include <asm/hpet.h>
#include <asm/hw_irq.h>
#include <asm/i8259.h>
#include <asm/io.h>
#include <asm/io_apic.h>
#include <asm/irqdomain.h>
#include <asm/irqflags.h>
#include <asm/page.h>
#include <orvex/bitops.h>
#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/irq.h>
#include <orvex/irq_matrix.h>
#include <orvex/list.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/syscore_ops.h>

extern "C" struct clock_event_device *global_clock_event;

KTEST_SUITE(ioapic, KTEST_LATE);

namespace {

// Four 1 KiB windows per page; register reads give the data word at offset 0x10: version
// 0x20 with 24 entries and identifier 0.
constexpr u32 fake_reg = 0x00170020;
constexpr unsigned int fake_pages = 33;
unsigned long pages[fake_pages];

bool fake_windows_alloc()
{
	for (unsigned int i = 0; i < fake_pages; i++) {
		pages[i] = get_zeroed_page(GFP_KERNEL);
		if (!pages[i])
			return false;
		for (unsigned int w = 0; w < 4; w++)
			((u32 *)pages[i])[w * 256 + 4] = fake_reg;
	}
	return true;
}

void fake_windows_free()
{
	for (unsigned int i = 0; i < fake_pages; i++)
		if (pages[i])
			free_pages(pages[i], 0);
}

u32 fake_addr(unsigned int n) { return (u32)__pa(pages[n / 4]) + (n % 4) * 0x400; }

// The IO-APICs start-up registered from the firmware tables stay aside for one test.
struct registry_aside {
	registry_aside() { ioapic_registry_set_aside(); }
	~registry_aside() { ioapic_registry_restore(); }
};


struct ioapic_domain_cfg no_domain = {IOAPIC_DOMAIN_INVALID, nullptr, nullptr};
struct ioapic_domain_cfg dynamic_domain = {IOAPIC_DOMAIN_DYNAMIC, &mp_ioapic_irqdomain_ops, nullptr};

} // namespace

KTEST(ioapic, registration_rows)
{
	registry_aside aside;
	static console_capture cap;
	int nr = nr_ioapics;
	u32 top = gsi_top;

	KTEST_ASSERT_TRUE(t, fake_windows_alloc());
	capture_begin(&cap);
	int zero = mp_register_ioapic(1, 0, 100, &no_domain);
	capture_stop();
	KTEST_EXPECT_EQ(t, zero, -EINVAL);
	KTEST_EXPECT_TRUE(t, capture_has(&cap, "Bogus (zero) I/O APIC address found, skipping!"));

	// All ones in every register: no IO-APIC there.
	memset((void *)pages[fake_pages - 1], 0xff, PAGE_SIZE);
	KTEST_EXPECT_EQ(t, mp_register_ioapic(1, fake_addr((fake_pages - 1) * 4), 100, &no_domain), -ENODEV);
	KTEST_EXPECT_EQ(t, nr_ioapics, nr);

	KTEST_ASSERT_EQ(t, mp_register_ioapic(5, fake_addr(0), 1000, &no_domain), 0);
	KTEST_EXPECT_EQ(t, gsi_top, 1024u);
	KTEST_EXPECT_EQ(t, mp_find_ioapic(1023), nr);
	KTEST_EXPECT_EQ(t, mp_find_ioapic_pin(nr, 1010), 10);
	KTEST_EXPECT_EQ(t, mp_register_ioapic(6, fake_addr(0), 2000, &no_domain), -EEXIST);
	// Either end inside the existing range.
	KTEST_EXPECT_EQ(t, mp_register_ioapic(6, fake_addr(1), 990, &no_domain), -ENOSPC);
	KTEST_EXPECT_EQ(t, mp_register_ioapic(6, fake_addr(1), 1023, &no_domain), -ENOSPC);
	// A taken identifier: the one in register 0 (0) is free and used.
	KTEST_ASSERT_EQ(t, mp_register_ioapic(5, fake_addr(1), 1024, &no_domain), 0);
	KTEST_EXPECT_EQ(t, mpc_ioapic_id(nr + 1), 0);
	// Taken as well: the lowest free identifier is written into the hardware.
	KTEST_ASSERT_EQ(t, mp_register_ioapic(5, fake_addr(2), 1048, &no_domain), 0);
	KTEST_EXPECT_EQ(t, mpc_ioapic_id(nr + 2), 1);
	KTEST_EXPECT_EQ(t, ((u32 *)pages[0])[2 * 256 + 4] >> 24, 1u);
	KTEST_EXPECT_EQ(t, mp_ioapic_registered(1048), 1);
	// The top GSI follows the IO-APICs that are left.
	KTEST_EXPECT_EQ(t, mp_unregister_ioapic(1048), 0);
	KTEST_EXPECT_EQ(t, gsi_top, 1048u);
	KTEST_EXPECT_EQ(t, mp_unregister_ioapic(1000), 0);
	KTEST_EXPECT_EQ(t, gsi_top, 1048u);
	KTEST_EXPECT_EQ(t, mp_unregister_ioapic(1024), 0);
	KTEST_EXPECT_EQ(t, mp_unregister_ioapic(1000), -ENODEV);
	KTEST_EXPECT_EQ(t, nr_ioapics, nr);
	KTEST_EXPECT_EQ(t, gsi_top, top);
	fake_windows_free();
}

KTEST(ioapic, the_129th_is_refused)
{
	registry_aside aside;
	static console_capture cap;
	int nr = nr_ioapics;
	unsigned int n;

	KTEST_ASSERT_EQ(t, nr, 0);
	KTEST_ASSERT_TRUE(t, fake_windows_alloc());
	for (n = 0; n < MAX_IO_APICS; n++)
		if (mp_register_ioapic((int)n, fake_addr(n), 1000 + 24 * n, &no_domain))
			break;
	KTEST_EXPECT_EQ(t, n, MAX_IO_APICS);
	capture_begin(&cap);
	int r = mp_register_ioapic(200, fake_addr(MAX_IO_APICS), 5000, &no_domain);
	capture_stop();
	KTEST_EXPECT_EQ(t, r, -ENOSPC);
	KTEST_EXPECT_TRUE(t, capture_has(&cap, "Max # of I/O APICs (128) exceeded (found 128), skipping"));
	for (unsigned int i = 0; i < n; i++)
		KTEST_EXPECT_EQ(t, mp_unregister_ioapic(1000 + 24 * i), 0);
	KTEST_EXPECT_EQ(t, nr_ioapics, 0);
	KTEST_EXPECT_EQ(t, gsi_top, 0u);
	fake_windows_free();
}

KTEST(ioapic, trigger_and_polarity_decode)
{
	struct row {
		u8 bus;
		u16 flag;
		int level, low;
		const char *warning;
	};
	static const row rows[] = {
		{0, 0x0, 0, 0, nullptr}, // as the bus defines: ISA edge, high
		{1, 0x0, 1, 1, nullptr}, // PCI level, low
		{0, 0x5, 0, 0, nullptr},
		{0, 0xf, 1, 1, nullptr},
		{0, 0x8 | 0x1, 1, 0, "IOAPIC: Invalid trigger mode 2 defaulting to level"},
		{0, 0x4 | 0x2, 0, 1, "IOAPIC: Invalid polarity: 2, defaulting to low"},
	};
	static console_capture cap;
	int saved = mp_irq_entries;
	bool isa = test_bit(0, mp_bus_not_pci), pci = test_bit(1, mp_bus_not_pci);

	__set_bit(0, mp_bus_not_pci);
	__clear_bit(1, mp_bus_not_pci);
	for (const row &r : rows) {
		int idx = mp_irq_entries;
		mp_irqs[idx] = {MP_INTSRC, mp_INT, r.flag, r.bus, 3, 0, 3};
		capture_begin(&cap);
		int level = irq_is_level(idx), low = irq_active_low(idx);
		capture_stop();
		KTEST_EXPECT_EQ(t, level, r.level);
		KTEST_EXPECT_EQ(t, low, r.low);
		if (r.warning)
			KTEST_EXPECT_TRUE(t, capture_has(&cap, r.warning));
	}
	mp_irq_entries = saved;
	if (!isa)
		__clear_bit(0, mp_bus_not_pci);
	if (pci)
		__set_bit(1, mp_bus_not_pci);
}

namespace {

unsigned int rtc_hits;

u8 cmos_read(u8 reg)
{
	outb(reg, 0x70);
	return inb(0x71);
}

void cmos_write(u8 reg, u8 val)
{
	outb(reg, 0x70);
	outb(val, 0x71);
}

irqreturn_t rtc_count(int, void *)
{
	(void)cmos_read(0x0c); // acknowledges the periodic flag
	rtc_hits++;
	return IRQ_HANDLED;
}

// The machine's IO-APIC, registered as a hot-plugged one while no firmware table names it.
struct machine_ioapic {
	registry_aside aside;
	int saved_init = ioapic_initialized;
	int ret;
	machine_ioapic()
	{
		ioapic_initialized = 1;
		ret = mp_register_ioapic(0, 0xfec00000, 0, &dynamic_domain);
	}
	~machine_ioapic()
	{
		if (!ret)
			mp_unregister_ioapic(0);
		ioapic_initialized = saved_init;
		rcu_stub_quiescent();
	}
};

} // namespace

KTEST(ioapic, cmos_periodic_interrupt_through_pin_8)
{
	static console_capture cap;
	unsigned int avail = irq_matrix_available(vector_matrix, false);
	unsigned int reserved = irq_matrix_reserved(vector_matrix);
	int irq, nr = nr_ioapics;

	capture_begin(&cap);
	{
		machine_ioapic io;
		capture_stop();
		KTEST_ASSERT_EQ(t, io.ret, 0);
		KTEST_EXPECT_TRUE(t, capture_has(&cap, "IOAPIC[0]: apic_id 0, version 32, address 0xfec00000, GSI 0-23"));

		struct irq_alloc_info info;
		ioapic_set_alloc_attr(&info, -1, 0, 0);
		irq = mp_map_gsi_to_irq(8, IOAPIC_MAP_ALLOC, &info);
		KTEST_ASSERT_TRUE(t, irq > 0);
		KTEST_EXPECT_EQ(t, mp_map_gsi_to_irq(8, 0, nullptr), irq);
		KTEST_ASSERT_EQ(t, request_irq((unsigned int)irq, rtc_count, 0, "ktest_rtc", &rtc_hits), 0);
		struct IO_APIC_route_entry e = ioapic_read_entry(0, 8);
		KTEST_EXPECT_EQ(t, (u32)e.vector, irq_cfg((unsigned int)irq)->vector);
		KTEST_EXPECT_FALSE(t, e.masked);
		KTEST_EXPECT_FALSE(t, e.is_level);

		unsigned long flags;
		// With the HPET in legacy replacement mode the clock's interrupt line is the
		// HPET's: give it back to the CMOS clock for the test (the tick runs on the
		// local APIC timer meanwhile).
		bool hpet_legacy = hpet_legacy_int_enabled;
		if (hpet_legacy)
			hpet_writel(hpet_readl(HPET_CFG) & ~HPET_CFG_LEGACY, HPET_CFG);
		u8 a = cmos_read(0x0a), b = cmos_read(0x0b);
		rtc_hits = 0;
		local_irq_save(flags);
		cmos_write(0x0a, (u8)((a & 0xf0) | 6));
		cmos_write(0x0b, (u8)(b | 0x40));
		(void)cmos_read(0x0c);
		local_irq_enable();
		for (int i = 0; i < 2000 && rtc_hits < 4; i++)
			__udelay(1000);
		local_irq_disable();
		cmos_write(0x0b, b);
		cmos_write(0x0a, a);
		(void)cmos_read(0x0c);
		if (hpet_legacy)
			hpet_writel(hpet_readl(HPET_CFG) | HPET_CFG_LEGACY, HPET_CFG);
		local_irq_restore(flags);
		KTEST_EXPECT_GE(t, rtc_hits, 4u);
		KTEST_EXPECT_GE(t, kstat_irqs_usr((unsigned int)irq), rtc_hits);

		free_irq((unsigned int)irq, &rtc_hits);
		mp_unmap_irq(irq);
		KTEST_EXPECT_TRUE(t, ioapic_read_entry(0, 8).masked);
	}
	KTEST_EXPECT_EQ(t, nr_ioapics, nr);
	KTEST_EXPECT_EQ(t, irq_matrix_available(vector_matrix, false), avail);
	KTEST_EXPECT_EQ(t, irq_matrix_reserved(vector_matrix), reserved);
	// Freed descriptors leave no callbacks pending for later suites.
	rcu_stub_quiescent();
}

KTEST(ioapic, pin_mapping_rows)
{
	machine_ioapic io;
	KTEST_ASSERT_EQ(t, io.ret, 0);
	struct irq_alloc_info edge_high, level_low;

	// No entry and no override (the firmware lists the ISA interrupts only, so not GSI 17):
	// level-triggered, active low.
	int irq = mp_map_gsi_to_irq(17, IOAPIC_MAP_ALLOC, nullptr);
	KTEST_ASSERT_TRUE(t, irq > 0);
	struct irq_data *d = irq_get_irq_data((unsigned int)irq);
	KTEST_ASSERT_EQ(t, irq_domain_activate_irq(d, false), 0);
	struct IO_APIC_route_entry e = ioapic_read_entry(0, 17);
	KTEST_EXPECT_TRUE(t, e.is_level);
	KTEST_EXPECT_TRUE(t, e.active_low);
	KTEST_EXPECT_TRUE(t, e.masked);
	KTEST_EXPECT_TRUE(t, irq_to_desc((unsigned int)irq)->handle_irq == handle_fasteoi_irq);
	irq_domain_deactivate_irq(d);
	mp_unmap_irq(irq);

	// The check flag refuses a pin no entry lists.
	KTEST_EXPECT_EQ(t, mp_map_gsi_to_irq(17, IOAPIC_MAP_ALLOC | IOAPIC_MAP_CHECK, nullptr), -ENODEV);

	// Conflicting attributes on a mapped pin.
	ioapic_set_alloc_attr(&edge_high, -1, 0, 0);
	ioapic_set_alloc_attr(&level_low, -1, 1, 1);
	irq = mp_map_gsi_to_irq(18, IOAPIC_MAP_ALLOC, &edge_high);
	KTEST_ASSERT_TRUE(t, irq > 0);
	KTEST_EXPECT_EQ(t, mp_map_gsi_to_irq(18, IOAPIC_MAP_ALLOC, &level_low), -EBUSY);
	KTEST_EXPECT_EQ(t, mp_map_gsi_to_irq(18, IOAPIC_MAP_ALLOC, &edge_high), irq);
	mp_unmap_irq(irq);
	// Still one user: the pin stays mapped, and unregistering is refused.
	KTEST_EXPECT_EQ(t, mp_map_gsi_to_irq(18, 0, nullptr), irq);
	KTEST_EXPECT_EQ(t, mp_unregister_ioapic(0), -EBUSY);
	mp_unmap_irq(irq);
	KTEST_EXPECT_EQ(t, mp_map_gsi_to_irq(18, 0, nullptr), -ENOENT);

	// Outside every IO-APIC.
	KTEST_EXPECT_EQ(t, mp_map_gsi_to_irq(24, IOAPIC_MAP_ALLOC, nullptr), -ENODEV);
}

namespace {

// Scripted answers of the timer check, one per attempt.
int answers[4];
unsigned int asked;
int scripted_works()
{
	return asked < 4 ? answers[asked++] : 0;
}

struct fake_clock {
	struct clock_event_device *saved = global_clock_event;
	fake_clock() { global_clock_event = (struct clock_event_device *)&answers; }
	~fake_clock() { global_clock_event = saved; }
};

} // namespace

// A fake IO-APIC whose pin 0 carries ISA interrupt 0 (the timer) and no ExtINT pin.
KTEST(ioapic, timer_check_with_a_timer_pin_only)
{
	registry_aside aside;
	struct row {
		int first, second;
		bool bug_line;
	};
	static const row rows[] = {
		{1, 0, false}, // through its own pin
		{0, 1, true},  // through the 8259 on the same pin
	};
	static console_capture cap;
	struct ioapic_domain_cfg strict = {IOAPIC_DOMAIN_STRICT, &mp_ioapic_irqdomain_ops, nullptr};
	int saved_init = ioapic_initialized, saved_entries = mp_irq_entries;
	int (*saved_works)(void) = timer_check_works;
	bool isa = test_bit(0, mp_bus_not_pci);

	KTEST_ASSERT_TRUE(t, fake_windows_alloc());
	__set_bit(0, mp_bus_not_pci);
	ioapic_initialized = 1;
	KTEST_ASSERT_EQ(t, mp_register_ioapic(9, fake_addr(0), 0, &strict), 0);
	// Only this IO-APIC's entry: the firmware's entries name the machine's IO-APIC.
	static struct mpc_intsrc saved_irqs[MAX_IRQ_SOURCES];
	memcpy(saved_irqs, mp_irqs, sizeof(mp_irqs));
	mp_irq_entries = 0;
	mp_irqs[mp_irq_entries++] = {MP_INTSRC, mp_INT, 0x5, 0, 0, 9, 0};
	int irq = mp_map_gsi_to_irq(0, IOAPIC_MAP_ALLOC, nullptr);
	KTEST_EXPECT_EQ(t, irq, 0);
	timer_check_works = scripted_works;

	for (const row &r : rows) {
		if (irq != 0)
			break;
		fake_clock clock;
		answers[0] = r.first;
		answers[1] = r.second;
		asked = 0;
		char expect[80];
		snprintf(expect, sizeof(expect), "..TIMER: vector=0x%02X apic1=0 pin1=0 apic2=-1 pin2=-1",
			 irq_cfg(0)->vector);
		capture_begin(&cap);
		check_timer();
		capture_stop();
		apic_write(APIC_LVT0, APIC_DM_EXTINT);
		KTEST_EXPECT_TRUE(t, capture_has(&cap, expect));
		KTEST_EXPECT_EQ(t, capture_has(&cap, "..MP-BIOS bug: 8254 timer not connected to IO-APIC"), r.bug_line);
		if (r.second) {
			KTEST_EXPECT_TRUE(t, capture_has(&cap, "..... (found apic 0 pin 0) ..."));
			KTEST_EXPECT_TRUE(t, capture_has(&cap, "....... works."));
		}
		KTEST_EXPECT_EQ(t, asked, r.first ? 1u : 2u);
	}

	// With no_timer_check the measurement answers yes at once.
	timer_check_works = saved_works;
	no_timer_check = 1;
	KTEST_EXPECT_EQ(t, timer_irq_works(), 1);
	no_timer_check = 0;
	// Without a clock-event device the check does nothing.
	struct clock_event_device *saved_clock = global_clock_event;
	global_clock_event = nullptr;
	capture_begin(&cap);
	check_timer();
	capture_stop();
	global_clock_event = saved_clock;
	KTEST_EXPECT_FALSE(t, capture_has(&cap, "..TIMER:"));

	if (irq == 0)
		mp_unmap_irq(0);
	KTEST_EXPECT_EQ(t, mp_unregister_ioapic(0), 0);
	memcpy(mp_irqs, saved_irqs, sizeof(mp_irqs));
	mp_irq_entries = saved_entries;
	if (!isa)
		__clear_bit(0, mp_bus_not_pci);
	ioapic_initialized = saved_init;
	fake_windows_free();
	// Freed descriptors leave no callbacks pending for later suites.
	rcu_stub_quiescent();
}

// The power-transition operations are registered, and resume puts back what a power loss
// may have reset: the identifier in register 0 and every saved entry. Changed here on a
// masked pin of the firmware's last IO-APIC, with interrupts off on this processor.
KTEST(ioapic, resume_restores_identifier_and_entries)
{
	KTEST_EXPECT_TRUE(t, ioapic_syscore_ops.node.next && !list_empty(&ioapic_syscore_ops.node));
	KTEST_EXPECT_EQ(t, ioapic_syscore_ops.suspend, save_ioapic_entries);
	// The 8259's operations come with the real pair only.
	bool pic_registered = i8259_syscore_ops.node.next && !list_empty(&i8259_syscore_ops.node);
	KTEST_EXPECT_EQ(t, pic_registered, legacy_pic == &default_legacy_pic);
	KTEST_ASSERT_TRUE(t, nr_ioapics > 0);

	int idx = nr_ioapics - 1;
	int pins = (int)((ioapic_read_register(idx, 1) >> 16) & 0xff) + 1;
	int pin = pins - 1;
	while (pin >= 0 && !ioapic_read_entry(idx, pin).masked)
		pin--;
	KTEST_ASSERT_TRUE(t, pin >= 0);

	unsigned long flags;
	local_irq_save(flags);
	struct IO_APIC_route_entry before = ioapic_read_entry(idx, pin);
	u32 reg0 = ioapic_read_register(idx, 0);
	int saved = ioapic_syscore_ops.suspend();

	u32 other_id = ((u32)mpc_ioapic_id(idx) + 3) & 0x0f;
	ioapic_write_register(idx, 0, (reg0 & 0x00ffffffu) | (other_id << 24));
	struct IO_APIC_route_entry changed = before;
	changed.vector = (u8)(before.vector ^ 0x5a);
	changed.is_level = !before.is_level;
	ioapic_write_entry(idx, pin, changed);
	u32 id_changed = ioapic_read_register(idx, 0) >> 24;
	u64 entry_changed = ioapic_read_entry(idx, pin).w1;

	ioapic_syscore_ops.resume();
	u32 reg0_after = ioapic_read_register(idx, 0);
	struct IO_APIC_route_entry after = ioapic_read_entry(idx, pin);
	local_irq_restore(flags);

	KTEST_EXPECT_EQ(t, saved, 0);
	KTEST_EXPECT_EQ(t, id_changed, other_id);
	KTEST_EXPECT_NE(t, entry_changed, (u64)before.w1);
	KTEST_EXPECT_EQ(t, reg0_after, reg0);
	KTEST_EXPECT_EQ(t, (int)(reg0_after >> 24), mpc_ioapic_id(idx));
	KTEST_EXPECT_EQ(t, (u64)after.w1, (u64)before.w1);
	KTEST_EXPECT_EQ(t, (u64)after.w2, (u64)before.w2);
}

// A legacy interrupt mapped by one user may take other attributes (as an override of the
// SCI does): the mapping switches its trigger and flow handler; with two users a conflicting
// request is refused, and legacy interrupts keep their users. Interrupt 10 of the firmware's
// IO-APIC, which no driver here requests; its state is put back at the end.
KTEST(ioapic, legacy_interrupt_with_one_user_reconfigured)
{
	constexpr unsigned int gsi = 10;
	struct irq_alloc_info edge_high, level_low;
	struct mp_irq_state saved, after;

	KTEST_ASSERT_TRUE(t, nr_ioapics > 0 && mp_find_ioapic(gsi) == 0);
	struct irq_desc *desc = irq_to_desc(gsi);
	KTEST_ASSERT_TRUE(t, desc != nullptr && desc->action == nullptr);
	KTEST_ASSERT_TRUE(t, mp_irq_state_save(gsi, &saved));
	// The start-up mapping is its one user.
	KTEST_ASSERT_EQ(t, saved.count, 1u);
	KTEST_EXPECT_EQ(t, desc->handle_irq == handle_fasteoi_irq, saved.is_level);
	ioapic_set_alloc_attr(&edge_high, -1, 0, 0);
	ioapic_set_alloc_attr(&level_low, -1, 1, 1);
	struct irq_alloc_info &other = saved.is_level ? edge_high : level_low;
	struct irq_alloc_info &same = saved.is_level ? level_low : edge_high;

	int first = mp_map_gsi_to_irq(gsi, IOAPIC_MAP_ALLOC, &other);
	bool switched = (desc->handle_irq == handle_fasteoi_irq) == !saved.is_level;
	const char *name = desc->name;
	mp_irq_state_save(gsi, &after);
	int conflict = mp_map_gsi_to_irq(gsi, IOAPIC_MAP_ALLOC, &same);
	int again = mp_map_gsi_to_irq(gsi, IOAPIC_MAP_ALLOC, &other);
	// Unmapping a legacy interrupt drops no user: still refused.
	mp_unmap_irq((int)gsi);
	int still = mp_map_gsi_to_irq(gsi, IOAPIC_MAP_ALLOC, &same);
	mp_irq_state_restore(gsi, &saved);
	bool restored = (desc->handle_irq == handle_fasteoi_irq) == saved.is_level;

	KTEST_EXPECT_EQ(t, first, (int)gsi);
	KTEST_EXPECT_TRUE(t, switched);
	KTEST_EXPECT_STREQ(t, name, saved.is_level ? "edge" : "fasteoi");
	KTEST_EXPECT_EQ(t, after.count, 2u);
	KTEST_EXPECT_EQ(t, after.is_level, !saved.is_level);
	KTEST_EXPECT_EQ(t, after.active_low, (bool)other.ioapic.active_low);
	KTEST_EXPECT_EQ(t, (bool)after.entry.is_level, !saved.is_level);
	KTEST_EXPECT_EQ(t, conflict, -EBUSY);
	KTEST_EXPECT_EQ(t, again, (int)gsi);
	KTEST_EXPECT_EQ(t, still, -EBUSY);
	KTEST_EXPECT_TRUE(t, restored);
}
