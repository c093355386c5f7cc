// Stand-ins until user namespaces are built: the initial namespace maps every id to itself,
// no namespace is ever freed, and ids are translated through a namespace's extents.
#include <orvex/cred.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/sched.h>
#include <orvex/user_namespace.h>
#include <uapi/sched.h>

extern "C" {

struct user_namespace init_user_ns = {
	.uid_map = { { { { { 0, 0, 4294967295u } }, 1 } } },
	.gid_map = { { { { { 0, 0, 4294967295u } }, 1 } } },
	.projid_map = { { { { { 0, 0, 4294967295u } }, 1 } } },
	.parent = nullptr,
	.level = 0,
	.ns_count = ATOMIC_INIT(3),
	.ns = { nullptr, &userns_operations, PROC_USER_INIT_INO, REFCOUNT_INIT(3) },
};

void __put_user_ns(struct user_namespace *) {}

} // extern "C"

namespace {

struct user_namespace *to_user_ns(struct ns_common *ns)
{
	return container_of(ns, struct user_namespace, ns);
}

struct ns_common *userns_get(struct task_struct *task)
{
	rcu_read_lock();
	struct user_namespace *ns = get_user_ns(__task_cred(task)->user_ns);
	rcu_read_unlock();
	return &ns->ns;
}

void userns_put(struct ns_common *ns) { put_user_ns(to_user_ns(ns)); }

struct user_namespace *userns_owner(struct ns_common *ns) { return to_user_ns(ns)->parent; }

struct ns_common *userns_get_parent(struct ns_common *ns)
{
	struct user_namespace *parent = to_user_ns(ns)->parent;

	if (!parent)
		return (struct ns_common *)ERR_PTR(-EPERM);
	return &get_user_ns(parent)->ns;
}

} // namespace

extern "C" {

const struct proc_ns_operations userns_operations = {
	.name = "user",
	.real_ns_name = nullptr,
	.type = (int)CLONE_NEW_USER,
	.get = userns_get,
	.put = userns_put,
	.install = nullptr,
	.owner = userns_owner,
	.get_parent = userns_get_parent,
};

// The owner of ns with a reference, when it is the caller's user namespace or one below it;
// -EPERM otherwise.
struct ns_common *ns_get_owner(struct ns_common *ns)
{
	struct user_namespace *my_user_ns = current_user_ns();
	struct user_namespace *owner = ns->ops->owner(ns);

	for (struct user_namespace *p = owner; p; p = p->parent)
		if (p == my_user_ns)
			return &get_user_ns(owner)->ns;
	return (struct ns_common *)ERR_PTR(-EPERM);
}

namespace {

// The extents of a map: inline for up to five, else the array sorted for that direction.
const struct uid_gid_extent *map_extents(const struct uid_gid_map *map, bool down, u32 *nr)
{
	*nr = __atomic_load_n(&map->nr_extents, __ATOMIC_ACQUIRE);
	if (*nr <= UID_GID_MAP_MAX_BASE_EXTENTS)
		return map->extent;
	return down ? map->forward : map->reverse;
}

} // namespace

u32 map_id_down(struct uid_gid_map *map, u32 id)
{
	u32 nr;
	const struct uid_gid_extent *e = map_extents(map, true, &nr);

	for (u32 i = 0; i < nr; i++)
		if (id >= e[i].first && id - e[i].first < e[i].count)
			return e[i].lower_first + (id - e[i].first);
	return (u32)-1;
}

u32 map_id_up(struct uid_gid_map *map, u32 id)
{
	u32 nr;
	const struct uid_gid_extent *e = map_extents(map, false, &nr);

	for (u32 i = 0; i < nr; i++)
		if (id >= e[i].lower_first && id - e[i].lower_first < e[i].count)
			return e[i].first + (id - e[i].lower_first);
	return (u32)-1;
}

kuid_t make_kuid(struct user_namespace *ns, uid_t uid) { return KUIDT_INIT(map_id_down(&ns->uid_map, uid)); }
kgid_t make_kgid(struct user_namespace *ns, gid_t gid) { return KGIDT_INIT(map_id_down(&ns->gid_map, gid)); }
uid_t from_kuid(struct user_namespace *ns, kuid_t uid) { return map_id_up(&ns->uid_map, uid.val); }
gid_t from_kgid(struct user_namespace *ns, kgid_t gid) { return map_id_up(&ns->gid_map, gid.val); }

} // extern "C"
