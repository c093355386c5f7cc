// An attribute change request: which fields are valid and their new values.
#pragma once
#include <orvex/ktime.h>
#include <orvex/mnt_idmapping.h>
#include <orvex/types.h>
#include <orvex/uidgid_types.h>

constexpr unsigned int ATTR_MODE = 0x1;
constexpr unsigned int ATTR_UID = 0x2;
constexpr unsigned int ATTR_GID = 0x4;
constexpr unsigned int ATTR_SIZE = 0x8;
constexpr unsigned int ATTR_ATIME = 0x10;
constexpr unsigned int ATTR_MTIME = 0x20;
constexpr unsigned int ATTR_CTIME = 0x40;
constexpr unsigned int ATTR_ATIME_SET = 0x80;
constexpr unsigned int ATTR_MTIME_SET = 0x100;
constexpr unsigned int ATTR_FORCE = 0x200;
constexpr unsigned int ATTR_KILL_SUID = 0x800;
constexpr unsigned int ATTR_KILL_SGID = 0x1000;
constexpr unsigned int ATTR_FILE = 0x2000;
constexpr unsigned int ATTR_KILL_PRIV = 0x4000;
constexpr unsigned int ATTR_OPEN = 0x8000;
constexpr unsigned int ATTR_TIMES_SET = 0x10000;
constexpr unsigned int ATTR_TOUCH = 0x20000;
constexpr unsigned int ATTR_DELEG = 0x40000;

// Nanosecond values of the utime calls: now, and leave unchanged.
constexpr long UTIME_NOW = (1L << 30) - 1;
constexpr long UTIME_OMIT = (1L << 30) - 2;

struct iattr {
	unsigned int ia_valid;
	umode_t ia_mode;
	// The ids as seen through the mount's id mapping when they come from a system call.
	union {
		kuid_t ia_uid;
		vfsuid_t ia_vfsuid;
	};
	union {
		kgid_t ia_gid;
		vfsgid_t ia_vfsgid;
	};
	loff_t ia_size;
	struct timespec64 ia_atime;
	struct timespec64 ia_mtime;
	struct timespec64 ia_ctime;
	struct file *ia_file;
};
