// An attribute change request: which fields are valid and their new values.
#pragma once
#include <orvex/ktime.h>
#include <orvex/types.h>
#include <orvex/uidgid_types.h>

constexpr unsigned int ATTR_MODE = 0x1;
constexpr unsigned int ATTR_UID = 0x2;
constexpr unsigned int ATTR_GID = 0x4;
constexpr unsigned int ATTR_SIZE = 0x8;
constexpr unsigned int ATTR_ATIME = 0x10;
constexpr unsigned int ATTR_MTIME = 0x20;
constexpr unsigned int ATTR_CTIME = 0x40;

struct iattr {
	unsigned int ia_valid;
	umode_t ia_mode;
	kuid_t ia_uid;
	kgid_t ia_gid;
	loff_t ia_size;
	struct timespec64 ia_atime;
	struct timespec64 ia_mtime;
	struct timespec64 ia_ctime;
	struct file *ia_file;
};
