// User namespaces: the id maps that translate the ids of a namespace into the kernel's ids and
// back, the namespace tree with its owners, and the per-namespace count maxima.
#pragma once
#include <orvex/proc_ns.h>
#include <orvex/sysctl.h>
#include <orvex/workqueue.h>
#include <orvex/types.h>
#include <orvex/compiler.h>
#include <orvex/atomic.h>
#include <orvex/uidgid_types.h>

// One range of a map: ids [first, first + count) of the namespace are the kernel ids
// [lower_first, lower_first + count).
struct uid_gid_extent {
	u32 first;
	u32 lower_first;
	u32 count;
};
static_assert(sizeof(struct uid_gid_extent) == 12);

constexpr unsigned int UID_GID_MAP_MAX_BASE_EXTENTS = 5;
constexpr unsigned int UID_GID_MAP_MAX_EXTENTS = 340;

// Up to five extents inline; more live in two arrays, one sorted for each direction.
struct uid_gid_map {
	union {
		struct {
			struct uid_gid_extent extent[UID_GID_MAP_MAX_BASE_EXTENTS];
			u32 nr_extents;
		};
		struct {
			struct uid_gid_extent *forward;
			struct uid_gid_extent *reverse;
		};
	};
};
static_assert(sizeof(struct uid_gid_map) == 64);

struct ucounts;

constexpr unsigned long USERNS_SETGROUPS_ALLOWED = 1;
// Flags a new namespace copies from its parent.
constexpr unsigned long USERNS_INIT_FLAGS = USERNS_SETGROUPS_ALLOWED;
// The deepest namespace has this level.
constexpr int USERNS_MAX_LEVEL = 33;

struct user_namespace {
	struct uid_gid_map uid_map;
	struct uid_gid_map gid_map;
	struct uid_gid_map projid_map;
	struct user_namespace *parent; // a reference, NULL for the initial namespace
	int level;
	atomic_t ns_count; // the references on the namespace
	kuid_t owner;
	kgid_t group;
	struct ns_common ns;
	unsigned long flags;
	bool parent_could_setfcap; // the creator's effective set held CAP_SETFCAP
	struct work_struct work;   // frees the namespace once unreferenced
	struct ctl_table_set set;
	struct ctl_table_header *sysctls;
	struct ucounts *ucounts; // the creator's record in the parent, charged one namespace
	long ucount_max[12];	 // per-namespace count maxima, by count kind
	long rlimit_max[4];	 // per-namespace limit maxima, by limit kind
	void *binfmt_misc;
};

constexpr u32 INVALID_UID_VAL = (u32)-1;

__BEGIN_DECLS
extern struct user_namespace init_user_ns;

// The id an extent of the map gives, or (u32)-1 when none covers it.
u32 map_id_down(struct uid_gid_map *map, u32 id);
u32 map_id_up(struct uid_gid_map *map, u32 id);
// The kernel id of [id, id + count) when one extent covers the whole range, else (u32)-1.
u32 map_id_range_down(struct uid_gid_map *map, u32 id, u32 count);

kuid_t make_kuid(struct user_namespace *ns, uid_t uid);
kgid_t make_kgid(struct user_namespace *ns, gid_t gid);
uid_t from_kuid(struct user_namespace *ns, kuid_t uid);
gid_t from_kgid(struct user_namespace *ns, kgid_t gid);
kprojid_t make_kprojid(struct user_namespace *ns, projid_t projid);
projid_t from_kprojid(struct user_namespace *ns, kprojid_t projid);
// The same with the overflow id in place of an id without a mapping.
uid_t from_kuid_munged(struct user_namespace *ns, kuid_t uid);
gid_t from_kgid_munged(struct user_namespace *ns, kgid_t gid);
projid_t from_kprojid_munged(struct user_namespace *ns, kprojid_t projid);

// The ids shown for ids without a mapping.
extern int overflowuid;
extern int overflowgid;
extern int fs_overflowuid;
extern int fs_overflowgid;

// Whether child is ancestor or lies below it.
bool in_userns(const struct user_namespace *ancestor, const struct user_namespace *child);
bool current_in_userns(const struct user_namespace *target);

struct cred;
struct file;
struct seq_file;
struct seq_operations;
// Creates a child of new's namespace owned by new's euid and egid and moves new into it.
int create_user_ns(struct cred *new_);
// With CLONE_NEW_USER: prepared credentials in a new namespace for the caller to commit.
int unshare_userns(u64 unshare_flags, struct cred **new_cred);
bool userns_may_setgroups(const struct user_namespace *ns);
void __put_user_ns(struct user_namespace *ns);

// The map files: sequence operations over the namespace in the seq_file's private data, and
// the writes of the files opened on it.
extern const struct seq_operations proc_uid_seq_operations;
extern const struct seq_operations proc_gid_seq_operations;
extern const struct seq_operations proc_projid_seq_operations;
ssize_t proc_uid_map_write(struct file *file, const char *buf, size_t size, loff_t *ppos);
ssize_t proc_gid_map_write(struct file *file, const char *buf, size_t size, loff_t *ppos);
ssize_t proc_projid_map_write(struct file *file, const char *buf, size_t size, loff_t *ppos);
int proc_setgroups_show(struct seq_file *seq, void *v);
ssize_t proc_setgroups_write(struct file *file, const char *buf, size_t count, loff_t *ppos);
__END_DECLS

static inline bool uid_valid(kuid_t uid) { return uid.val != INVALID_UID_VAL; }
static inline bool gid_valid(kgid_t gid) { return gid.val != INVALID_UID_VAL; }
static inline kuid_t KUIDT_INIT(uid_t v) { return kuid_t{ v }; }
static inline kgid_t KGIDT_INIT(gid_t v) { return kgid_t{ v }; }
#define INVALID_UID KUIDT_INIT(INVALID_UID_VAL)
#define INVALID_GID KGIDT_INIT(INVALID_UID_VAL)
static inline bool uid_eq(kuid_t a, kuid_t b) { return a.val == b.val; }
static inline bool gid_eq(kgid_t a, kgid_t b) { return a.val == b.val; }

static inline struct user_namespace *get_user_ns(struct user_namespace *ns)
{
	if (ns)
		atomic_inc(&ns->ns_count);
	return ns;
}

static inline void put_user_ns(struct user_namespace *ns)
{
	if (ns && atomic_dec_and_test(&ns->ns_count))
		__put_user_ns(ns);
}
