// The ACPI power-management timer: a 24-bit counter at 3,579,545 Hz on an I/O port.
#pragma once
#include <orvex/types.h>

struct clocksource;
struct legacy_io_ops;

constexpr u32 PMTMR_TICKS_PER_SEC = 3579545;
constexpr u32 ACPI_PM_MASK = 0xFFFFFF;

__BEGIN_DECLS
// The port from the firmware's FADT, 0 when there is none.
extern u32 pmtmr_ioport;
extern int acpi_pm_good;
extern struct clocksource clocksource_acpi_pm;
extern const struct legacy_io_ops *acpi_pm_io;
u32 acpi_pm_read_verified(void);
int init_acpi_pm_clocksource(void);
int parse_pmtmr(char *arg);
// Applies the chipset lists to a PCI device: the slow read and a lower rating on chipsets
// with (or suspected of) the latch bug, unless acpi_pm_good is set.
void acpi_pm_check_chipset(u16 vendor, u16 device, u8 revision);
void acpi_pmtmr_register_suspend_resume_callback(void (*cb)(void *data, bool suspend),
						 void *data);
void acpi_pmtmr_unregister_suspend_resume_callback(void);
__END_DECLS

// The counting and monotonicity checks of the registration: 0, -EINVAL when the counter
// ran backwards, -ENODEV when it did not move.
int acpi_pm_verify(void);
// The PM timer as a calibration reference: a verified 24-bit read, 0 without a port.
u32 acpi_pm_ref_read(void);
