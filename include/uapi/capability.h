// The user-visible capability records: the versioned header and data of capget/capset, the
// secure bits, the prctl options of the capability rules, and the file-capability attribute.
#pragma once
#include <orvex/types.h>

// Header versions: 32-bit sets (one data element), the deprecated and the preferred 64-bit
// forms (two elements).
#define CAPABILITY_VERSION_1 0x19980330U
#define CAPABILITY_U32S_1 1
#define CAPABILITY_VERSION_2 0x20071026U
#define CAPABILITY_U32S_2 2
#define CAPABILITY_VERSION_3 0x20080522U
#define CAPABILITY_U32S_3 2

struct __user_cap_header_struct {
	u32 version;
	int pid;
};
static_assert(sizeof(struct __user_cap_header_struct) == 8);

struct __user_cap_data_struct {
	u32 effective;
	u32 permitted;
	u32 inheritable;
};
static_assert(sizeof(struct __user_cap_data_struct) == 12);

// "security.capability": the revision in the top byte of magic_etc, the effective flag in bit 0.
#define XATTR_CAPS_SUFFIX "capability"
#define XATTR_NAME_CAPS "security.capability"
#define VFS_CAP_REVISION_MASK 0xFF000000U
#define VFS_CAP_FLAGS_MASK (~VFS_CAP_REVISION_MASK)
#define VFS_CAP_FLAGS_EFFECTIVE 0x000001U
#define VFS_CAP_REVISION_1 0x01000000U
#define VFS_CAP_U32_1 1
#define XATTR_CAPS_SZ_1 (4 * (1 + 2 * VFS_CAP_U32_1))
#define VFS_CAP_REVISION_2 0x02000000U
#define VFS_CAP_U32_2 2
#define XATTR_CAPS_SZ_2 (4 * (1 + 2 * VFS_CAP_U32_2))
#define VFS_CAP_REVISION_3 0x03000000U
#define VFS_CAP_U32_3 2
#define XATTR_CAPS_SZ_3 (4 * (2 + 2 * VFS_CAP_U32_3))
#define XATTR_CAPS_SZ XATTR_CAPS_SZ_3
#define VFS_CAP_U32 VFS_CAP_U32_3

struct vfs_cap_data {
	u32 magic_etc; // little-endian
	struct {
		u32 permitted;
		u32 inheritable;
	} data[VFS_CAP_U32];
};
static_assert(sizeof(struct vfs_cap_data) == XATTR_CAPS_SZ_2);

struct vfs_ns_cap_data {
	u32 magic_etc;
	struct {
		u32 permitted;
		u32 inheritable;
	} data[VFS_CAP_U32];
	u32 rootid;
};
static_assert(sizeof(struct vfs_ns_cap_data) == XATTR_CAPS_SZ_3);

// Secure bits: a flag and the lock above it per rule.
#define SECURE_NOROOT 0
#define SECURE_NOROOT_LOCKED 1
#define SECURE_NO_SETUID_FIXUP 2
#define SECURE_NO_SETUID_FIXUP_LOCKED 3
#define SECURE_KEEP_CAPS 4
#define SECURE_KEEP_CAPS_LOCKED 5
#define SECURE_NO_CAP_AMBIENT_RAISE 6
#define SECURE_NO_CAP_AMBIENT_RAISE_LOCKED 7
#define issecure_mask(X) (1U << (X))
#define SECBIT_NOROOT issecure_mask(SECURE_NOROOT)
#define SECBIT_NO_SETUID_FIXUP issecure_mask(SECURE_NO_SETUID_FIXUP)
#define SECBIT_KEEP_CAPS issecure_mask(SECURE_KEEP_CAPS)
#define SECBIT_NO_CAP_AMBIENT_RAISE issecure_mask(SECURE_NO_CAP_AMBIENT_RAISE)
#define SECURE_ALL_BITS 0x55U
#define SECURE_ALL_LOCKS (SECURE_ALL_BITS << 1)
#define SECURE_ALL_UNPRIVILEGED 0U

// The process-control options the capability rules serve.
#define PR_GET_KEEPCAPS 7
#define PR_SET_KEEPCAPS 8
#define PR_CAPBSET_READ 23
#define PR_CAPBSET_DROP 24
#define PR_GET_SECUREBITS 27
#define PR_SET_SECUREBITS 28
#define PR_CAP_AMBIENT 47
#define PR_CAP_AMBIENT_IS_SET 1
#define PR_CAP_AMBIENT_RAISE 2
#define PR_CAP_AMBIENT_LOWER 3
#define PR_CAP_AMBIENT_CLEAR_ALL 4
