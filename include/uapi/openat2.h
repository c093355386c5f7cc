// The request record of openat2 and its path-resolution bits.
#pragma once

// The first version is 24 bytes; a caller may pass a larger record whose extra bytes are 0.
struct open_how {
	unsigned long long flags;   // open flags
	unsigned long long mode;    // permission bits of a created file
	unsigned long long resolve; // RESOLVE_* bits
};
static_assert(sizeof(struct open_how) == 24);
static_assert(__builtin_offsetof(struct open_how, resolve) == 16);
constexpr unsigned long OPEN_HOW_SIZE_VER0 = 24;

constexpr unsigned long long RESOLVE_DENY_XDEV = 0x1;
constexpr unsigned long long RESOLVE_DENY_MAGICLINKS = 0x2;
constexpr unsigned long long RESOLVE_DENY_SYMLINKS = 0x4;
constexpr unsigned long long RESOLVE_STAY_BENEATH = 0x8;
constexpr unsigned long long RESOLVE_DIRFD_IS_ROOT = 0x10;
constexpr unsigned long long RESOLVE_CACHED_ONLY = 0x20;
