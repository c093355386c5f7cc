// ID mappings of mounts: the identity and the all-invalid mapping, snapshots of a user
// namespace's maps, their references, and the conversions every ownership check uses.
#include <orvex/mnt_idmapping.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/slab.h>
#include <orvex/string.h>

extern "C" {

struct mnt_idmap nop_mnt_idmap = { .uid_map = {}, .gid_map = {}, .count = REFCOUNT_INIT(1) };
struct mnt_idmap invalid_mnt_idmap = { .uid_map = {}, .gid_map = {}, .count = REFCOUNT_INIT(1) };

} // extern "C"

namespace {

bool is_static(const struct mnt_idmap *idmap)
{
	return idmap == &nop_mnt_idmap || idmap == &invalid_mnt_idmap;
}

int copy_mnt_idmap(struct uid_gid_map *map_from, struct uid_gid_map *map_to)
{
	// The maps are written once, the count last.
	u32 nr_extents = __atomic_load_n(&map_from->nr_extents, __ATOMIC_ACQUIRE);

	if (!nr_extents)
		return -EINVAL;
	if (nr_extents <= UID_GID_MAP_MAX_BASE_EXTENTS) {
		memcpy(map_to, map_from, sizeof(*map_to));
		return 0;
	}
	struct uid_gid_extent *forward = static_cast<struct uid_gid_extent *>(
		kmemdup_array(map_from->forward, nr_extents, sizeof(struct uid_gid_extent),
			      GFP_KERNEL_ACCOUNT));
	if (!forward)
		return -ENOMEM;
	struct uid_gid_extent *reverse = static_cast<struct uid_gid_extent *>(
		kmemdup_array(map_from->reverse, nr_extents, sizeof(struct uid_gid_extent),
			      GFP_KERNEL_ACCOUNT));
	if (!reverse) {
		kfree(forward);
		return -ENOMEM;
	}
	map_to->forward = forward;
	map_to->reverse = reverse;
	map_to->nr_extents = nr_extents;
	return 0;
}

void free_mnt_idmap(struct mnt_idmap *idmap)
{
	struct uid_gid_map *maps[] = { &idmap->uid_map, &idmap->gid_map };

	for (struct uid_gid_map *map : maps) {
		if (map->nr_extents > UID_GID_MAP_MAX_BASE_EXTENTS) {
			kfree(map->forward);
			kfree(map->reverse);
		}
	}
	kfree(idmap);
}

} // namespace

extern "C" {

struct mnt_idmap *alloc_mnt_idmap(struct user_namespace *mnt_userns)
{
	struct mnt_idmap *idmap =
		static_cast<struct mnt_idmap *>(kzalloc(sizeof(*idmap), GFP_KERNEL_ACCOUNT));
	int ret;

	if (!idmap)
		return static_cast<struct mnt_idmap *>(ERR_PTR(-ENOMEM));
	refcount_set(&idmap->count, 1);
	ret = copy_mnt_idmap(&mnt_userns->uid_map, &idmap->uid_map);
	if (!ret)
		ret = copy_mnt_idmap(&mnt_userns->gid_map, &idmap->gid_map);
	if (ret) {
		free_mnt_idmap(idmap);
		return static_cast<struct mnt_idmap *>(ERR_PTR(ret));
	}
	return idmap;
}

struct mnt_idmap *mnt_idmap_get(struct mnt_idmap *idmap)
{
	if (!is_static(idmap))
		refcount_inc(&idmap->count);
	return idmap;
}

void mnt_idmap_put(struct mnt_idmap *idmap)
{
	if (!is_static(idmap) && refcount_dec_and_test(&idmap->count))
		free_mnt_idmap(idmap);
}

vfsuid_t make_vfsuid(struct mnt_idmap *idmap, struct user_namespace *fs_userns, kuid_t kuid)
{
	if (idmap == &nop_mnt_idmap)
		return vfsuid_t{ kuid.val };
	if (idmap == &invalid_mnt_idmap)
		return INVALID_VFSUID;
	u32 uid = fs_userns == &init_user_ns ? kuid.val : from_kuid(fs_userns, kuid);
	if (uid == INVALID_UID_VAL)
		return INVALID_VFSUID;
	return vfsuid_t{ map_id_down(&idmap->uid_map, uid) };
}

vfsgid_t make_vfsgid(struct mnt_idmap *idmap, struct user_namespace *fs_userns, kgid_t kgid)
{
	if (idmap == &nop_mnt_idmap)
		return vfsgid_t{ kgid.val };
	if (idmap == &invalid_mnt_idmap)
		return INVALID_VFSGID;
	u32 gid = fs_userns == &init_user_ns ? kgid.val : from_kgid(fs_userns, kgid);
	if (gid == INVALID_UID_VAL)
		return INVALID_VFSGID;
	return vfsgid_t{ map_id_down(&idmap->gid_map, gid) };
}

kuid_t from_vfsuid(struct mnt_idmap *idmap, struct user_namespace *fs_userns, vfsuid_t vfsuid)
{
	if (idmap == &nop_mnt_idmap)
		return KUIDT_INIT(vfsuid.val);
	if (idmap == &invalid_mnt_idmap)
		return INVALID_UID;
	u32 uid = map_id_up(&idmap->uid_map, vfsuid.val);
	if (uid == INVALID_UID_VAL)
		return INVALID_UID;
	if (fs_userns == &init_user_ns)
		return KUIDT_INIT(uid);
	return make_kuid(fs_userns, uid);
}

kgid_t from_vfsgid(struct mnt_idmap *idmap, struct user_namespace *fs_userns, vfsgid_t vfsgid)
{
	if (idmap == &nop_mnt_idmap)
		return KGIDT_INIT(vfsgid.val);
	if (idmap == &invalid_mnt_idmap)
		return INVALID_GID;
	u32 gid = map_id_up(&idmap->gid_map, vfsgid.val);
	if (gid == INVALID_UID_VAL)
		return INVALID_GID;
	if (fs_userns == &init_user_ns)
		return KGIDT_INIT(gid);
	return make_kgid(fs_userns, gid);
}

bool vfsgid_in_group_p(vfsgid_t vfsgid)
{
	return in_group_p(KGIDT_INIT(vfsgid.val));
}

} // extern "C"
