// ID-mapped mounts: a snapshot of a user namespace's id maps that changes how a mount shows
// the owners of its files, and the conversions between filesystem ids and vfs ids.
#pragma once
#include <orvex/refcount.h>
#include <orvex/user_namespace.h>

struct mnt_idmap {
	struct uid_gid_map uid_map;
	struct uid_gid_map gid_map;
	refcount_t count;
};

typedef struct {
	uid_t val;
} vfsuid_t;
typedef struct {
	gid_t val;
} vfsgid_t;

#define INVALID_VFSUID ((vfsuid_t){ INVALID_UID_VAL })
#define INVALID_VFSGID ((vfsgid_t){ INVALID_UID_VAL })

static inline bool vfsuid_valid(vfsuid_t uid) { return uid.val != INVALID_UID_VAL; }
static inline bool vfsgid_valid(vfsgid_t gid) { return gid.val != INVALID_UID_VAL; }

__BEGIN_DECLS
extern struct mnt_idmap nop_mnt_idmap;
extern struct mnt_idmap invalid_mnt_idmap;

struct mnt_idmap *alloc_mnt_idmap(struct user_namespace *mnt_userns);
struct mnt_idmap *mnt_idmap_get(struct mnt_idmap *idmap);
void mnt_idmap_put(struct mnt_idmap *idmap);
vfsuid_t make_vfsuid(struct mnt_idmap *idmap, struct user_namespace *fs_userns, kuid_t kuid);
vfsgid_t make_vfsgid(struct mnt_idmap *idmap, struct user_namespace *fs_userns, kgid_t kgid);
kuid_t from_vfsuid(struct mnt_idmap *idmap, struct user_namespace *fs_userns, vfsuid_t vfsuid);
kgid_t from_vfsgid(struct mnt_idmap *idmap, struct user_namespace *fs_userns, vfsgid_t vfsgid);
bool vfsgid_in_group_p(vfsgid_t vfsgid);
bool in_group_p(kgid_t grp);
__END_DECLS
