// The CMOS clock on the PC: index port 0x70, data port 0x71, and the wall-clock routines.
#pragma once
#include <orvex/types.h>

struct legacy_io_ops;
struct timespec64;

constexpr u16 RTC_PORT_INDEX = 0x70;
constexpr u16 RTC_PORT_DATA = 0x71;

__BEGIN_DECLS
// The ports the CMOS accesses go through.
extern const struct legacy_io_ops *rtc_cmos_io;
// The caller holds rtc_lock.
unsigned char rtc_cmos_read(unsigned char addr);
void rtc_cmos_write(unsigned char val, unsigned char addr);
void mach_get_cmos_time(struct timespec64 *ts);
int mach_set_cmos_time(const struct timespec64 *ts);
void read_persistent_clock64(struct timespec64 *ts);
int update_persistent_clock64(struct timespec64 now);
__END_DECLS
