// Figures for later comparison: a lookup of the MADT with its release, a walk over every
// subtable of the MADT, and an 8259 mask and unmask beside the bare port write they end in.
// ktest_cycles is the clock; under the benchmark machine's instruction-count clock it
// advances once per virtual nanosecond.
#include "testing/ktest/ktest.h"
#include <asm/i8259.h>
#include <asm/io.h>
#include <asm/irqflags.h>
#include <orvex/acpi.h>

KBENCH_SUITE(acpi_bench, KTEST_LATE);

namespace {

constexpr unsigned long N = 2000;

int count_entry(union acpi_subtable_headers *, const unsigned long) { return 0; }

} // namespace

KTEST(acpi_bench, get_put_madt)
{
	struct acpi_table_header *table;
	KTEST_ASSERT_EQ(t, acpi_get_table(ACPI_SIG_MADT, 0, &table), AE_OK);
	acpi_put_table(table);

	u64 start = ktest_cycles();
	for (unsigned long i = 0; i < N; i++) {
		acpi_get_table(ACPI_SIG_MADT, 0, &table);
		acpi_put_table(table);
	}
	u64 end = ktest_cycles();
	ktest_bench_report(t, "get_put_madt", (end - start) / N, "ns/op");
}

KTEST(acpi_bench, madt_walk)
{
	struct acpi_subtable_proc procs[] = {
		{ ACPI_MADT_TYPE_LOCAL_APIC, count_entry, nullptr, nullptr, 0 },
		{ ACPI_MADT_TYPE_IO_APIC, count_entry, nullptr, nullptr, 0 },
		{ ACPI_MADT_TYPE_INTERRUPT_OVERRIDE, count_entry, nullptr, nullptr, 0 },
		{ ACPI_MADT_TYPE_LOCAL_APIC_NMI, count_entry, nullptr, nullptr, 0 },
		{ ACPI_MADT_TYPE_LOCAL_X2APIC, count_entry, nullptr, nullptr, 0 },
	};
	int entries = acpi_table_parse_entries_array(ACPI_SIG_MADT, sizeof(struct acpi_table_madt),
						     procs, 5, 0);
	KTEST_ASSERT_TRUE(t, entries > 0);

	u64 start = ktest_cycles();
	for (unsigned long i = 0; i < N; i++)
		acpi_table_parse_entries_array(ACPI_SIG_MADT, sizeof(struct acpi_table_madt), procs, 5, 0);
	u64 end = ktest_cycles();
	ktest_bench_report(t, "madt_walk", (end - start) / N, "ns/walk");
	ktest_bench_report(t, "madt_walk_entries", (unsigned long long)entries, "entries");
}

KTEST(acpi_bench, pic_mask_unmask)
{
	// Input 3 ends as it started: masked when it was.
	bool was_masked = cached_irq_mask & (1u << 3);
	unsigned long flags;

	local_irq_save(flags);
	u64 start = ktest_cycles();
	for (unsigned long i = 0; i < N; i++) {
		legacy_pic->unmask(3);
		legacy_pic->mask(3);
	}
	u64 mid = ktest_cycles();
	for (unsigned long i = 0; i < N; i++)
		outb((u8)cached_irq_mask, PIC_MASTER_IMR);
	u64 end = ktest_cycles();
	if (!was_masked)
		legacy_pic->unmask(3);
	local_irq_restore(flags);
	ktest_bench_report(t, "pic_mask_unmask_pair", (mid - start) / N, "ns/op");
	ktest_bench_report(t, "pic_port_write", (end - mid) / N, "ns/op");
}
