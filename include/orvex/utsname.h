// System identity reported to user space: the initial UTS namespace.
#pragma once
#include <orvex/proc_ns.h>
#include <orvex/types.h>

constexpr size_t __NEW_UTS_LEN = 64;

__BEGIN_DECLS

// Six zero-terminated fields of 65 bytes each.
struct new_utsname {
	char sysname[__NEW_UTS_LEN + 1];
	char nodename[__NEW_UTS_LEN + 1];
	char release[__NEW_UTS_LEN + 1];
	char version[__NEW_UTS_LEN + 1];
	char machine[__NEW_UTS_LEN + 1];
	char domainname[__NEW_UTS_LEN + 1];
};

struct uts_namespace {
	struct new_utsname name;
	struct ns_common ns;
};

extern struct uts_namespace init_uts_ns;

__END_DECLS

static_assert(sizeof(struct new_utsname) == 390);
static_assert(__builtin_offsetof(struct new_utsname, nodename) == 65);
static_assert(__builtin_offsetof(struct new_utsname, domainname) == 325);
