// Port access of the legacy timer chips (PIT, PM timer, CMOS clock) through a table, so
// that tests can stand a recording or scripted device in for the hardware.
#pragma once
#include <orvex/types.h>

struct legacy_io_ops {
	u8 (*inb)(u16 port);
	void (*outb)(u8 val, u16 port);
	u32 (*inl)(u16 port);
};

__BEGIN_DECLS
extern const struct legacy_io_ops legacy_native_io;
__END_DECLS
