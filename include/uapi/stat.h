// The file-status records of the stat calls: statx, the 64-bit stat record, and the mask,
// attribute and query-flag bits.
#pragma once
#include <stddef.h>
#include <stdint.h>

constexpr uint32_t STATX_TYPE = 0x1;
constexpr uint32_t STATX_MODE = 0x2;
constexpr uint32_t STATX_NLINK = 0x4;
constexpr uint32_t STATX_UID = 0x8;
constexpr uint32_t STATX_GID = 0x10;
constexpr uint32_t STATX_ATIME = 0x20;
constexpr uint32_t STATX_MTIME = 0x40;
constexpr uint32_t STATX_CTIME = 0x80;
constexpr uint32_t STATX_INO = 0x100;
constexpr uint32_t STATX_SIZE = 0x200;
constexpr uint32_t STATX_BLOCKS = 0x400;
constexpr uint32_t STATX_BASIC_STATS = 0x7ff;
constexpr uint32_t STATX_BTIME = 0x800;
constexpr uint32_t STATX_MNT_ID = 0x1000;
constexpr uint32_t STATX_MNT_ID_UNIQUE = 0x4000;
constexpr uint32_t STATX_WRITE_ATOMIC = 0x10000;
constexpr uint32_t STATX_CHANGE_COOKIE = 0x40000000;
constexpr uint32_t STATX__RESERVED = 0x80000000;

constexpr uint64_t STATX_ATTR_IMMUTABLE = 0x10;
constexpr uint64_t STATX_ATTR_APPEND = 0x20;
constexpr uint64_t STATX_ATTR_AUTOMOUNT = 0x1000;
constexpr uint64_t STATX_ATTR_MOUNT_ROOT = 0x2000;
constexpr uint64_t STATX_ATTR_DAX = 0x200000;
constexpr uint64_t STATX_ATTR_WRITE_ATOMIC = 0x400000;
constexpr uint64_t STATX_ATTR_CHANGE_MONOTONIC = 0x8000000000000000ULL;

constexpr int AT_STATX_SYNC_TYPE = 0x6000;
constexpr int AT_STATX_FORCE_SYNC = 0x2000;
constexpr int AT_STATX_DONT_SYNC = 0x4000;
constexpr int AT_NO_AUTOMOUNT = 0x800;

struct statx_timestamp {
	int64_t tv_sec;
	uint32_t tv_nsec;
	int32_t __reserved;
};

struct statx {
	uint32_t stx_mask;
	uint32_t stx_blksize;
	uint64_t stx_attributes;
	uint32_t stx_nlink;
	uint32_t stx_uid;
	uint32_t stx_gid;
	uint16_t stx_mode;
	uint16_t __spare0;
	uint64_t stx_ino;
	uint64_t stx_size;
	uint64_t stx_blocks;
	uint64_t stx_attributes_mask;
	struct statx_timestamp stx_atime;
	struct statx_timestamp stx_btime;
	struct statx_timestamp stx_ctime;
	struct statx_timestamp stx_mtime;
	uint32_t stx_rdev_major;
	uint32_t stx_rdev_minor;
	uint32_t stx_dev_major;
	uint32_t stx_dev_minor;
	uint64_t stx_mnt_id;
	uint32_t stx_dio_mem_align;
	uint32_t stx_dio_offset_align;
	uint64_t stx_subvol;
	uint32_t stx_atomic_write_unit_min;
	uint32_t stx_atomic_write_unit_max;
	uint32_t stx_atomic_write_segments_max;
	uint32_t __spare1;
	uint64_t __spare3[9];
};
static_assert(sizeof(struct statx) == 256);
static_assert(offsetof(struct statx, stx_mode) == 28 && offsetof(struct statx, stx_ino) == 32);
static_assert(offsetof(struct statx, stx_atime) == 64 && offsetof(struct statx, stx_mtime) == 112);
static_assert(offsetof(struct statx, stx_rdev_major) == 128 && offsetof(struct statx, stx_mnt_id) == 144);
static_assert(offsetof(struct statx, stx_subvol) == 160 && offsetof(struct statx, __spare3) == 184);

// The 64-bit stat record.
struct orvex_stat {
	uint64_t st_dev;
	uint64_t st_ino;
	uint64_t st_nlink;
	uint32_t st_mode;
	uint32_t st_uid;
	uint32_t st_gid;
	uint32_t __pad0;
	uint64_t st_rdev;
	int64_t st_size;
	int64_t st_blksize;
	int64_t st_blocks;
	uint64_t st_atime;
	uint64_t st_atime_nsec;
	uint64_t st_mtime;
	uint64_t st_mtime_nsec;
	uint64_t st_ctime;
	uint64_t st_ctime_nsec;
	int64_t __unused[3];
};
static_assert(sizeof(struct orvex_stat) == 144);
static_assert(offsetof(struct orvex_stat, st_mode) == 24 && offsetof(struct orvex_stat, st_rdev) == 40);
static_assert(offsetof(struct orvex_stat, st_atime) == 72 && offsetof(struct orvex_stat, __unused) == 120);

// The 32-bit compatible stat record.
struct compat_stat {
	uint32_t st_dev;
	uint32_t st_ino;
	uint16_t st_mode;
	uint16_t st_nlink;
	uint16_t st_uid;
	uint16_t st_gid;
	uint32_t st_rdev;
	uint32_t st_size;
	uint32_t st_blksize;
	uint32_t st_blocks;
	uint32_t st_atime;
	uint32_t st_atime_nsec;
	uint32_t st_mtime;
	uint32_t st_mtime_nsec;
	uint32_t st_ctime;
	uint32_t st_ctime_nsec;
	uint32_t __unused4;
	uint32_t __unused5;
};
static_assert(sizeof(struct compat_stat) == 64 && offsetof(struct compat_stat, st_atime) == 32);

// The oldest stat record, of the 32-bit entry.
struct __old_kernel_stat {
	uint16_t st_dev;
	uint16_t st_ino;
	uint16_t st_mode;
	uint16_t st_nlink;
	uint16_t st_uid;
	uint16_t st_gid;
	uint16_t st_rdev;
	uint16_t __pad;
	uint32_t st_size;
	uint32_t st_atime;
	uint32_t st_mtime;
	uint32_t st_ctime;
};
static_assert(sizeof(struct __old_kernel_stat) == 32 && offsetof(struct __old_kernel_stat, st_size) == 16);
