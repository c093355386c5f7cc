// User namespaces as the filesystem core sees them: the id maps that translate the ids of a
// namespace into the kernel's ids and back.
#pragma once
#include <orvex/proc_ns.h>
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

struct user_namespace {
	struct uid_gid_map uid_map;
	struct uid_gid_map gid_map;
	struct uid_gid_map projid_map;
	struct user_namespace *parent;
	int level;
	atomic_t ns_count;
	long ucount_max[12];  // per-namespace count maxima, by count kind
	long rlimit_max[4];   // per-namespace limit maxima, by limit kind
	struct ns_common ns;
};

constexpr u32 INVALID_UID_VAL = (u32)-1;

__BEGIN_DECLS
extern struct user_namespace init_user_ns;

// The id an extent of the map gives, or (u32)-1 when none covers it.
u32 map_id_down(struct uid_gid_map *map, u32 id);
u32 map_id_up(struct uid_gid_map *map, u32 id);

kuid_t make_kuid(struct user_namespace *ns, uid_t uid);
kgid_t make_kgid(struct user_namespace *ns, gid_t gid);
uid_t from_kuid(struct user_namespace *ns, kuid_t uid);
gid_t from_kgid(struct user_namespace *ns, kgid_t gid);

void __put_user_ns(struct user_namespace *ns);
__END_DECLS

static inline bool uid_valid(kuid_t uid) { return uid.val != INVALID_UID_VAL; }
static inline bool gid_valid(kgid_t gid) { return gid.val != INVALID_UID_VAL; }
static inline kuid_t KUIDT_INIT(uid_t v) { return kuid_t{ v }; }
static inline kgid_t KGIDT_INIT(gid_t v) { return kgid_t{ v }; }
#define INVALID_UID KUIDT_INIT(INVALID_UID_VAL)
#define INVALID_GID KGIDT_INIT(INVALID_UID_VAL)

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
