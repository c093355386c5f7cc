// System identity reported to user space: the UTS namespaces, each with its own host and
// domain name, and the lock that keeps every namespace's names whole for readers.
#pragma once
#include <orvex/proc_ns.h>
#include <orvex/types.h>
#include <orvex/rwsem.h>

struct user_namespace;
struct ucounts;
struct nsset;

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

// The layout of the older uname call: the first five fields.
struct old_utsname {
	char sysname[65];
	char nodename[65];
	char release[65];
	char version[65];
	char machine[65];
};

// The oldest layout: five fields of 9 bytes.
struct oldold_utsname {
	char sysname[9];
	char nodename[9];
	char release[9];
	char version[9];
	char machine[9];
};

struct uts_namespace {
	struct new_utsname name;
	struct user_namespace *user_ns;
	struct ucounts *ucounts;
	struct ns_common ns;
};

// Indexes of the kernel sysctl entries that show the names, for change notification.
enum uts_proc {
	UTS_PROC_ARCH,
	UTS_PROC_OSTYPE,
	UTS_PROC_OSRELEASE,
	UTS_PROC_VERSION,
	UTS_PROC_HOSTNAME,
	UTS_PROC_DOMAINNAME,
};

extern struct uts_namespace init_uts_ns;
extern struct rw_semaphore uts_sem;

// The caller's namespace (old_ns when flags lack CLONE_NEW_UTS) with a reference, or an
// error pointer.
struct uts_namespace *copy_utsname(u64 flags, struct user_namespace *user_ns,
				   struct uts_namespace *old_ns);
void free_uts_ns(struct uts_namespace *ns);
struct new_utsname *utsname(void);
void uts_ns_init(void);
void uts_proc_notify(enum uts_proc proc);

__END_DECLS

static_assert(sizeof(struct new_utsname) == 390);
static_assert(__builtin_offsetof(struct new_utsname, nodename) == 65);
static_assert(__builtin_offsetof(struct new_utsname, domainname) == 325);
static_assert(sizeof(struct old_utsname) == 325);
static_assert(sizeof(struct oldold_utsname) == 45);

static inline void get_uts_ns(struct uts_namespace *ns) { refcount_inc(&ns->ns.count); }
static inline void put_uts_ns(struct uts_namespace *ns)
{
	if (refcount_dec_and_test(&ns->ns.count))
		free_uts_ns(ns);
}
