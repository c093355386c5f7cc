// Block devices and disks: the fields read before the block layer is built (names, for
// "%pg"). The block layer extends these structures.
#pragma once
#include <orvex/types.h>

constexpr int DISK_NAME_LEN = 32;

struct timer_rand_state;

struct gendisk {
	int major, first_minor;
	char disk_name[DISK_NAME_LEN];
	struct timer_rand_state *random; // event timing for the random-number generator
};

struct block_device {
	u64 bd_start_sect;
	u32 __bd_flags; // the partition number in the low 8 bits
	struct gendisk *bd_disk;
};

static inline u8 bdev_partno(const struct block_device *bdev) { return bdev->__bd_flags & 0xff; }
