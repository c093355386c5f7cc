// User namespaces: the namespace tree with its owners, creation and the deferred release, id
// translation through the written-once maps, the text form of the map files with the rules
// for writing them, the setgroups switch, and entering a namespace.
#define pr_fmt(fmt) "user_namespace: " fmt
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/ctype.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/fs_struct.h>
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/kstrtox.h>
#include <orvex/mutex.h>
#include <orvex/nsproxy.h>
#include <orvex/sched.h>
#include <orvex/sched/signal.h>
#include <orvex/sched/task.h>
#include <orvex/sched/user.h>
#include <orvex/security.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/sort.h>
#include <orvex/string.h>
#include <orvex/string_helpers.h>
#include <orvex/uaccess.h>
#include <orvex/user_namespace.h>
#include <uapi/sched.h>
#include "fs/mount.h"
#include "fs/namei.h"

extern "C" {

// The key retention service's part.
void key_put(struct key *key);

struct user_namespace init_user_ns = {
	.uid_map = { { { { { 0, 0, 4294967295u } }, 1 } } },
	.gid_map = { { { { { 0, 0, 4294967295u } }, 1 } } },
	.projid_map = { { { { { 0, 0, 4294967295u } }, 1 } } },
	.parent = nullptr,
	.level = 0,
	.ns_count = ATOMIC_INIT(3),
	.owner = { 0 },
	.group = { 0 },
	.ns = { nullptr, &userns_operations, PROC_USER_INIT_INO, REFCOUNT_INIT(3) },
	.flags = USERNS_INIT_FLAGS,
	.parent_could_setfcap = false,
	.work = {},
	.set = {},
	.sysctls = nullptr,
	.ucounts = nullptr,
	.ucount_max = {},
	.rlimit_max = {},
	.binfmt_misc = nullptr,
};

} // extern "C"

namespace {

struct kmem_cache *user_ns_cachep;
// Serialises map writes, setgroups changes and the copy of the flags at creation.
DEFINE_MUTEX(userns_state_mutex);

struct user_namespace *to_user_ns(struct ns_common *ns) { return container_of(ns, struct user_namespace, ns); }

// The credentials of a namespace's owner: every capability inside it, nothing inherited.
void set_cred_user_ns(struct cred *cred, struct user_namespace *user_ns)
{
	cred->securebits = 0;
	cred->cap_inheritable.val = 0;
	cred->cap_permitted.val = CAP_FULL_SET_VAL;
	cred->cap_effective.val = CAP_FULL_SET_VAL;
	cred->cap_ambient.val = 0;
	cred->cap_bset.val = CAP_FULL_SET_VAL;
	key_put(cred->request_key_auth);
	cred->request_key_auth = nullptr;
	cred->user_ns = user_ns;
}

// Whether the current task's root is not its mount namespace's root.
bool task_chrooted()
{
	struct task_struct *cur = get_current();
	struct fs_struct *fs = cur->fs;

	if (!fs || !cur->nsproxy || !cur->nsproxy->mnt_ns || !cur->nsproxy->mnt_ns->root)
		return false;
	struct path ns_root = { &cur->nsproxy->mnt_ns->root->mnt, cur->nsproxy->mnt_ns->root->mnt.mnt_root };
	path_get(&ns_root);
	while (d_mountpoint(ns_root.dentry) && follow_down_one(&ns_root))
		;
	struct path root;
	get_fs_root(fs, &root);
	bool chrooted = root.mnt != ns_root.mnt || root.dentry != ns_root.dentry;
	path_put(&root);
	path_put(&ns_root);
	return chrooted;
}

long rlimit_or_max(int limit)
{
	unsigned long v = rlimit(limit);
	return (long)v < 0 ? LONG_MAX : (long)v;
}

void free_user_ns(struct work_struct *work)
{
	struct user_namespace *parent, *ns = container_of(work, struct user_namespace, work);

	do {
		struct ucounts *ucounts = ns->ucounts;
		parent = ns->parent;
		struct uid_gid_map *maps[] = { &ns->gid_map, &ns->uid_map, &ns->projid_map };
		for (struct uid_gid_map *map : maps) {
			if (map->nr_extents > UID_GID_MAP_MAX_BASE_EXTENTS) {
				kfree(map->forward);
				kfree(map->reverse);
			}
		}
		kfree(ns->binfmt_misc);
		retire_userns_sysctls(ns);
		proc_free_inum(ns->ns.inum);
		kmem_cache_free(user_ns_cachep, ns);
		dec_ucount(ucounts, UCOUNT_USER_NAMESPACES);
		ns = parent;
	} while (atomic_dec_and_test(&parent->ns_count));
}

} // namespace

extern "C" {

void __put_user_ns(struct user_namespace *ns) { schedule_work(&ns->work); }

int create_user_ns(struct cred *new_)
{
	struct user_namespace *ns, *parent_ns = new_->user_ns;
	kuid_t owner = new_->euid;
	kgid_t group = new_->egid;
	struct ucounts *ucounts;
	int ret;

	if (parent_ns->level > USERNS_MAX_LEVEL - 1)
		return -ENOSPC;
	ucounts = inc_ucount(parent_ns, owner, UCOUNT_USER_NAMESPACES);
	if (!ucounts)
		return -ENOSPC;

	// A chrooted task could escape its root through the new namespace's mount powers.
	ret = -EPERM;
	if (task_chrooted())
		goto fail_dec;
	// The creator must be someone in the parent namespace.
	if (from_kuid(parent_ns, owner) == (uid_t)-1 || from_kgid(parent_ns, group) == (gid_t)-1)
		goto fail_dec;
	ret = security_create_user_ns(new_);
	if (ret < 0)
		goto fail_dec;

	ret = -ENOMEM;
	ns = (struct user_namespace *)kmem_cache_zalloc(user_ns_cachep, GFP_KERNEL);
	if (!ns)
		goto fail_dec;
	ns->parent_could_setfcap = (new_->cap_effective.val >> CAP_SETFCAP) & 1;
	ns->ns.stashed = nullptr;
	ret = proc_alloc_inum(&ns->ns.inum);
	if (ret)
		goto fail_free;
	ns->ns.ops = &userns_operations;
	refcount_set(&ns->ns.count, 1);
	atomic_set(&ns->ns_count, 1);
	// The reference new_ held on the parent passes to ns->parent.
	ns->parent = parent_ns;
	ns->level = parent_ns->level + 1;
	ns->owner = owner;
	ns->group = group;
	INIT_WORK(&ns->work, free_user_ns);
	for (long &max : ns->ucount_max)
		max = 2147483647;
	// Root of the initial namespace starts its children without a process limit.
	if (uid_eq(current_cred()->uid, KUIDT_INIT(0)) && current_user_ns() == &init_user_ns)
		set_userns_rlimit_max(ns, UCOUNT_RLIMIT_NPROC, (unsigned long)LONG_MAX);
	else
		set_userns_rlimit_max(ns, UCOUNT_RLIMIT_NPROC, (unsigned long)rlimit_or_max(RLIMIT_NPROC));
	set_userns_rlimit_max(ns, UCOUNT_RLIMIT_MSGQUEUE, (unsigned long)rlimit_or_max(RLIMIT_MSGQUEUE));
	set_userns_rlimit_max(ns, UCOUNT_RLIMIT_SIGPENDING,
			      (unsigned long)rlimit_or_max(RLIMIT_SIGPENDING));
	set_userns_rlimit_max(ns, UCOUNT_RLIMIT_MEMLOCK, (unsigned long)rlimit_or_max(RLIMIT_MEMLOCK));
	ns->ucounts = ucounts;

	{
		mutex_guard guard(&userns_state_mutex);
		ns->flags = parent_ns->flags;
	}
	ret = -ENOMEM;
	if (!setup_userns_sysctls(ns))
		goto fail_inum;

	set_cred_user_ns(new_, ns);
	return 0;
fail_inum:
	proc_free_inum(ns->ns.inum);
fail_free:
	kmem_cache_free(user_ns_cachep, ns);
fail_dec:
	dec_ucount(ucounts, UCOUNT_USER_NAMESPACES);
	return ret;
}

int unshare_userns(u64 unshare_flags, struct cred **new_cred)
{
	*new_cred = nullptr;
	if (!(unshare_flags & CLONE_NEW_USER))
		return 0;
	struct cred *cred = prepare_creds();
	if (!cred)
		return -ENOMEM;
	int err = create_user_ns(cred);
	if (err)
		put_cred(cred);
	else
		*new_cred = cred;
	return err;
}

} // extern "C"

// ---- Id translation ----

namespace {

struct idmap_key {
	bool map_up; // search the lower ids
	u32 id;
	u32 count;
};

// A range matches an extent when both its ends fall inside.
int cmp_map_id(const void *k, const void *e)
{
	const struct idmap_key *key = (const struct idmap_key *)k;
	const struct uid_gid_extent *el = (const struct uid_gid_extent *)e;
	u32 first = key->map_up ? el->lower_first : el->first;
	u32 last = first + el->count - 1;
	u32 id2 = key->id + key->count - 1;

	if (key->id >= first && key->id <= last && id2 >= first && id2 <= last)
		return 0;
	if (key->id < first || id2 < first)
		return -1;
	return 1;
}

const struct uid_gid_extent *map_id_range_down_max(u32 extents, struct uid_gid_map *map, u32 id, u32 count)
{
	struct idmap_key key = { false, id, count };
	u32 lo = 0, hi = extents;

	while (lo < hi) {
		u32 mid = lo + (hi - lo) / 2;
		int c = cmp_map_id(&key, &map->forward[mid]);
		if (c == 0)
			return &map->forward[mid];
		if (c < 0)
			hi = mid;
		else
			lo = mid + 1;
	}
	return nullptr;
}

const struct uid_gid_extent *map_id_range_down_base(u32 extents, struct uid_gid_map *map, u32 id, u32 count)
{
	u32 id2 = id + count - 1;

	for (u32 i = 0; i < extents; i++) {
		u32 first = map->extent[i].first;
		u32 last = first + map->extent[i].count - 1;
		if (id >= first && id <= last && id2 >= first && id2 <= last)
			return &map->extent[i];
	}
	return nullptr;
}

const struct uid_gid_extent *map_id_up_base(u32 extents, struct uid_gid_map *map, u32 id)
{
	for (u32 i = 0; i < extents; i++) {
		u32 first = map->extent[i].lower_first;
		u32 last = first + map->extent[i].count - 1;
		if (id >= first && id <= last)
			return &map->extent[i];
	}
	return nullptr;
}

const struct uid_gid_extent *map_id_up_max(u32 extents, struct uid_gid_map *map, u32 id)
{
	struct idmap_key key = { true, id, 1 };
	u32 lo = 0, hi = extents;

	while (lo < hi) {
		u32 mid = lo + (hi - lo) / 2;
		int c = cmp_map_id(&key, &map->reverse[mid]);
		if (c == 0)
			return &map->reverse[mid];
		if (c < 0)
			hi = mid;
		else
			lo = mid + 1;
	}
	return nullptr;
}

} // namespace

extern "C" {

// The map is written once: nr_extents is published after the extents it counts.
u32 map_id_range_down(struct uid_gid_map *map, u32 id, u32 count)
{
	u32 extents = smp_load_acquire(&map->nr_extents);
	const struct uid_gid_extent *e = extents <= UID_GID_MAP_MAX_BASE_EXTENTS
						 ? map_id_range_down_base(extents, map, id, count)
						 : map_id_range_down_max(extents, map, id, count);
	return e ? (id - e->first) + e->lower_first : (u32)-1;
}

u32 map_id_down(struct uid_gid_map *map, u32 id) { return map_id_range_down(map, id, 1); }

u32 map_id_up(struct uid_gid_map *map, u32 id)
{
	u32 extents = smp_load_acquire(&map->nr_extents);
	const struct uid_gid_extent *e = extents <= UID_GID_MAP_MAX_BASE_EXTENTS
						 ? map_id_up_base(extents, map, id)
						 : map_id_up_max(extents, map, id);
	return e ? (id - e->lower_first) + e->first : (u32)-1;
}

kuid_t make_kuid(struct user_namespace *ns, uid_t uid) { return KUIDT_INIT(map_id_down(&ns->uid_map, uid)); }
kgid_t make_kgid(struct user_namespace *ns, gid_t gid) { return KGIDT_INIT(map_id_down(&ns->gid_map, gid)); }
kprojid_t make_kprojid(struct user_namespace *ns, projid_t projid)
{
	return kprojid_t{ map_id_down(&ns->projid_map, projid) };
}
uid_t from_kuid(struct user_namespace *ns, kuid_t uid) { return map_id_up(&ns->uid_map, uid.val); }
gid_t from_kgid(struct user_namespace *ns, kgid_t gid) { return map_id_up(&ns->gid_map, gid.val); }
projid_t from_kprojid(struct user_namespace *ns, kprojid_t projid)
{
	return map_id_up(&ns->projid_map, projid.val);
}

uid_t from_kuid_munged(struct user_namespace *ns, kuid_t kuid)
{
	uid_t uid = from_kuid(ns, kuid);
	return uid == (uid_t)-1 ? (uid_t)overflowuid : uid;
}

gid_t from_kgid_munged(struct user_namespace *ns, kgid_t kgid)
{
	gid_t gid = from_kgid(ns, kgid);
	return gid == (gid_t)-1 ? (gid_t)overflowgid : gid;
}

projid_t from_kprojid_munged(struct user_namespace *ns, kprojid_t kprojid)
{
	projid_t projid = from_kprojid(ns, kprojid);
	return projid == (projid_t)-1 ? 65534 : projid;
}

bool in_userns(const struct user_namespace *ancestor, const struct user_namespace *child)
{
	const struct user_namespace *ns;

	for (ns = child; ns->level > ancestor->level; ns = ns->parent)
		;
	return ns == ancestor;
}

bool current_in_userns(const struct user_namespace *target_ns)
{
	return in_userns(target_ns, current_user_ns());
}

} // extern "C"

// ---- The map files ----

namespace {

// The opener's view, or the parent's for an opener inside the map's own namespace.
struct user_namespace *map_view(struct seq_file *seq)
{
	struct user_namespace *ns = (struct user_namespace *)seq->private_;
	struct user_namespace *lower_ns = seq->file && seq->file->f_cred ? seq->file->f_cred->user_ns
									  : current_user_ns();
	if (lower_ns == ns && lower_ns->parent)
		lower_ns = lower_ns->parent;
	return lower_ns;
}

int map_show(struct seq_file *seq, void *v, uid_t (*up)(struct user_namespace *, u32))
{
	const struct uid_gid_extent *extent = (const struct uid_gid_extent *)v;
	struct user_namespace *lower_ns = map_view(seq);

	seq_printf(seq, "%10u %10u %10u\n", extent->first, up(lower_ns, extent->lower_first),
		   extent->count);
	return 0;
}

u32 uid_up(struct user_namespace *ns, u32 id) { return from_kuid(ns, KUIDT_INIT(id)); }
u32 gid_up(struct user_namespace *ns, u32 id) { return from_kgid(ns, KGIDT_INIT(id)); }
u32 projid_up(struct user_namespace *ns, u32 id) { return from_kprojid(ns, kprojid_t{ id }); }

int uid_m_show(struct seq_file *seq, void *v) { return map_show(seq, v, uid_up); }
int gid_m_show(struct seq_file *seq, void *v) { return map_show(seq, v, gid_up); }
int projid_m_show(struct seq_file *seq, void *v) { return map_show(seq, v, projid_up); }

void *m_start(struct seq_file *, loff_t *ppos, struct uid_gid_map *map)
{
	loff_t pos = *ppos;
	u32 extents = smp_load_acquire(&map->nr_extents);

	if (pos < 0 || pos >= extents)
		return nullptr;
	if (extents <= UID_GID_MAP_MAX_BASE_EXTENTS)
		return &map->extent[pos];
	return &map->forward[pos];
}

void *uid_m_start(struct seq_file *seq, loff_t *ppos)
{
	return m_start(seq, ppos, &((struct user_namespace *)seq->private_)->uid_map);
}
void *gid_m_start(struct seq_file *seq, loff_t *ppos)
{
	return m_start(seq, ppos, &((struct user_namespace *)seq->private_)->gid_map);
}
void *projid_m_start(struct seq_file *seq, loff_t *ppos)
{
	return m_start(seq, ppos, &((struct user_namespace *)seq->private_)->projid_map);
}

void *m_next(struct seq_file *seq, void *, loff_t *pos)
{
	(*pos)++;
	return seq->op->start(seq, pos);
}

void m_stop(struct seq_file *, void *) {}

// A map being collected: inline first, then one array of the largest size.
struct map_builder {
	struct uid_gid_map map = {};
	u32 nr = 0;

	struct uid_gid_extent *extents() { return nr <= UID_GID_MAP_MAX_BASE_EXTENTS && !big ? map.extent : big; }

	struct uid_gid_extent *big = nullptr;

	int add(const struct uid_gid_extent &e)
	{
		if (nr == UID_GID_MAP_MAX_BASE_EXTENTS && !big) {
			big = (struct uid_gid_extent *)kmalloc_array(UID_GID_MAP_MAX_EXTENTS,
								      sizeof(*big), GFP_KERNEL);
			if (!big)
				return -ENOMEM;
			memcpy(big, map.extent, nr * sizeof(*big));
		}
		extents()[nr++] = e;
		return 0;
	}

	// Whether the range overlaps one collected, in either column.
	bool overlaps(const struct uid_gid_extent &e)
	{
		struct uid_gid_extent *x = extents();
		for (u32 i = 0; i < nr; i++) {
			u32 a = x[i].first, b = x[i].lower_first;
			if ((e.first <= a + x[i].count - 1 && a <= e.first + e.count - 1) ||
			    (e.lower_first <= b + x[i].count - 1 && b <= e.lower_first + e.count - 1))
				return true;
		}
		return false;
	}
};

int cmp_extents_forward(const void *a, const void *b)
{
	u32 x = ((const struct uid_gid_extent *)a)->first, y = ((const struct uid_gid_extent *)b)->first;
	return x < y ? -1 : x > y;
}

int cmp_extents_reverse(const void *a, const void *b)
{
	u32 x = ((const struct uid_gid_extent *)a)->lower_first;
	u32 y = ((const struct uid_gid_extent *)b)->lower_first;
	return x < y ? -1 : x > y;
}

bool verify_root_map(const struct file *file, struct user_namespace *map_ns, struct map_builder &b)
{
	const struct cred *cred = file->f_cred;
	bool maps_root = false;

	for (u32 i = 0; i < b.nr; i++)
		if (b.extents()[i].lower_first == 0)
			maps_root = true;
	if (!maps_root)
		return true;
	if (cred->user_ns == map_ns)
		return map_ns->parent_could_setfcap;
	return file_ns_capable(file, map_ns->parent, CAP_SETFCAP);
}

bool new_idmap_permitted(const struct file *file, struct user_namespace *ns, int cap,
			 struct map_builder &b, bool is_uid)
{
	const struct cred *cred = file->f_cred;

	if (is_uid && !verify_root_map(file, ns, b))
		return false;
	// One id of the owner's own, without privilege (a gid only with setgroups denied).
	if (b.nr == 1 && b.extents()[0].count == 1 && uid_eq(ns->owner, cred->euid)) {
		u32 id = b.extents()[0].lower_first;
		if (cap == CAP_SETUID) {
			if (uid_eq(make_kuid(ns->parent, id), cred->euid))
				return true;
		} else if (cap == CAP_SETGID) {
			if (!(ns->flags & USERNS_SETGROUPS_ALLOWED) &&
			    gid_eq(make_kgid(ns->parent, id), cred->egid))
				return true;
		}
	}
	if (cap == -1)
		return true;
	return ns_capable(ns->parent, cap) && file_ns_capable(file, ns->parent, cap);
}

// Reads "first lower_first count" with optional leading spaces and only trailing white space.
bool parse_line(char *pos, char *end, struct uid_gid_extent *e)
{
	unsigned long v[3];

	pos = skip_spaces(pos);
	for (int i = 0; i < 3; i++) {
		if (i) {
			if (!isspace(*pos))
				return false;
			pos = skip_spaces(pos);
		}
		if (!isdigit(*pos))
			return false;
		v[i] = simple_strtoul(pos, &pos, 10);
	}
	pos = skip_spaces(pos);
	if (pos != end && *pos)
		return false;
	e->first = (u32)v[0];
	e->lower_first = (u32)v[1];
	e->count = (u32)v[2];
	return true;
}

ssize_t map_write(struct file *file, const char *ubuf, size_t count, loff_t *ppos, int cap,
		  struct uid_gid_map *map, struct uid_gid_map *parent_map, bool is_uid)
{
	struct seq_file *seq = (struct seq_file *)file->private_data;
	struct user_namespace *map_ns = (struct user_namespace *)seq->private_;
	struct map_builder b;
	ssize_t ret;
	char *kbuf, *pos, *next_line;

	// Only the namespace itself or its parent may write, and never for the initial one.
	if (file->f_cred->user_ns != map_ns && file->f_cred->user_ns != map_ns->parent)
		return -EPERM;
	if (!map_ns->parent)
		return -EPERM;
	if (*ppos != 0 || count >= PAGE_SIZE)
		return -EINVAL;
	kbuf = (char *)memdup_user_nul(ubuf, count);
	if (IS_ERR(kbuf))
		return PTR_ERR(kbuf);

	mutex_guard guard(&userns_state_mutex);
	ret = -EPERM;
	if (map->nr_extents != 0)
		goto out;
	if (cap != -1 && !file_ns_capable(file, map_ns, CAP_SYS_ADMIN))
		goto out;

	ret = -EINVAL;
	for (pos = kbuf; pos; pos = next_line) {
		struct uid_gid_extent e;

		next_line = strchr(pos, '\n');
		if (next_line) {
			*next_line = '\0';
			next_line++;
			if (*next_line == '\0')
				next_line = nullptr;
		}
		if (!parse_line(pos, pos + strlen(pos), &e))
			goto out;
		if (e.first == (u32)-1 || e.lower_first == (u32)-1)
			goto out;
		// A count of 0 or a range that wraps.
		if (e.first + e.count <= e.first || e.lower_first + e.count <= e.lower_first)
			goto out;
		if (b.overlaps(e))
			goto out;
		if (b.nr == UID_GID_MAP_MAX_EXTENTS - 1 && next_line)
			goto out;
		int err = b.add(e);
		if (err) {
			ret = err;
			goto out;
		}
	}
	if (b.nr == 0)
		goto out;

	ret = -EPERM;
	if (!new_idmap_permitted(file, map_ns, cap, b, is_uid))
		goto out;
	for (u32 i = 0; i < b.nr; i++) {
		struct uid_gid_extent *e = &b.extents()[i];
		u32 lower = map_id_range_down(parent_map, e->lower_first, e->count);
		if (lower == (u32)-1)
			goto out;
		e->lower_first = lower;
	}

	if (b.nr > UID_GID_MAP_MAX_BASE_EXTENTS) {
		sort(b.big, b.nr, sizeof(*b.big), cmp_extents_forward, nullptr);
		struct uid_gid_extent *rev = (struct uid_gid_extent *)kmemdup_noprof(
			b.big, b.nr * sizeof(*b.big), GFP_KERNEL);
		ret = -ENOMEM;
		if (!rev)
			goto out;
		sort(rev, b.nr, sizeof(*rev), cmp_extents_reverse, nullptr);
		map->forward = b.big;
		map->reverse = rev;
		b.big = nullptr;
	} else {
		memcpy(map->extent, b.map.extent, b.nr * sizeof(map->extent[0]));
	}
	// Readers go without the lock: the count is published after the extents.
	smp_store_release(&map->nr_extents, b.nr);
	*ppos = (loff_t)count;
	ret = (ssize_t)count;
out:
	kfree(b.big);
	kfree(kbuf);
	return ret;
}

} // namespace

extern "C" {

const struct seq_operations proc_uid_seq_operations = { uid_m_start, m_stop, m_next, uid_m_show };
const struct seq_operations proc_gid_seq_operations = { gid_m_start, m_stop, m_next, gid_m_show };
const struct seq_operations proc_projid_seq_operations = { projid_m_start, m_stop, m_next,
							   projid_m_show };

ssize_t proc_uid_map_write(struct file *file, const char *buf, size_t size, loff_t *ppos)
{
	struct user_namespace *ns = (struct user_namespace *)((struct seq_file *)file->private_data)->private_;

	if (!ns->parent)
		return -EPERM;
	return map_write(file, buf, size, ppos, CAP_SETUID, &ns->uid_map, &ns->parent->uid_map, true);
}

ssize_t proc_gid_map_write(struct file *file, const char *buf, size_t size, loff_t *ppos)
{
	struct user_namespace *ns = (struct user_namespace *)((struct seq_file *)file->private_data)->private_;

	if (!ns->parent)
		return -EPERM;
	return map_write(file, buf, size, ppos, CAP_SETGID, &ns->gid_map, &ns->parent->gid_map, false);
}

ssize_t proc_projid_map_write(struct file *file, const char *buf, size_t size, loff_t *ppos)
{
	struct user_namespace *ns = (struct user_namespace *)((struct seq_file *)file->private_data)->private_;

	if (!ns->parent)
		return -EPERM;
	return map_write(file, buf, size, ppos, -1, &ns->projid_map, &ns->parent->projid_map, false);
}

int proc_setgroups_show(struct seq_file *seq, void *)
{
	struct user_namespace *ns = (struct user_namespace *)seq->private_;
	unsigned long userns_flags = READ_ONCE(ns->flags);

	seq_printf(seq, "%s\n", (userns_flags & USERNS_SETGROUPS_ALLOWED) ? "allow" : "deny");
	return 0;
}

ssize_t proc_setgroups_write(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
	struct seq_file *seq = (struct seq_file *)file->private_data;
	struct user_namespace *ns = (struct user_namespace *)seq->private_;
	char kbuf[8], *pos;
	bool setgroups_allowed;

	if (*ppos != 0 || count >= sizeof(kbuf))
		return -EINVAL;
	if (copy_from_user(kbuf, buf, count))
		return -EFAULT;
	kbuf[count] = '\0';
	pos = kbuf;
	if (strncmp(pos, "allow", 5) == 0) {
		pos += 5;
		setgroups_allowed = true;
	} else if (strncmp(pos, "deny", 4) == 0) {
		pos += 4;
		setgroups_allowed = false;
	} else {
		return -EINVAL;
	}
	pos = skip_spaces(pos);
	if (*pos != '\0')
		return -EINVAL;

	mutex_guard guard(&userns_state_mutex);
	if (setgroups_allowed) {
		// Once denied, never allowed again.
		if (!(ns->flags & USERNS_SETGROUPS_ALLOWED))
			return -EPERM;
	} else {
		// A written gid map may already rely on the denial's absence.
		if (ns->gid_map.nr_extents != 0)
			return -EPERM;
		ns->flags &= ~USERNS_SETGROUPS_ALLOWED;
	}
	*ppos = (loff_t)count;
	return (ssize_t)count;
}

bool userns_may_setgroups(const struct user_namespace *ns)
{
	mutex_guard guard(&userns_state_mutex);
	// No gid map means nobody could be named in a group list.
	return ns->gid_map.nr_extents != 0 && (ns->flags & USERNS_SETGROUPS_ALLOWED);
}

} // extern "C"

// ---- Namespace operations ----

namespace {

struct ns_common *userns_get(struct task_struct *task)
{
	rcu_read_guard guard;
	return &get_user_ns(__task_cred(task)->user_ns)->ns;
}

void userns_put(struct ns_common *ns) { put_user_ns(to_user_ns(ns)); }

int userns_install(struct nsset *nss, struct ns_common *ns)
{
	struct user_namespace *user_ns = to_user_ns(ns);
	struct task_struct *cur = get_current();

	// Entering our own namespace would hand out its owner's capabilities again.
	if (user_ns == current_user_ns())
		return -EINVAL;
	// One thread per process and a private filesystem context: no sharing across namespaces.
	if (!thread_group_empty(cur) || !thread_group_leader(cur))
		return -EINVAL;
	if (cur->fs && cur->fs->users != 1)
		return -EINVAL;
	if (!ns_capable(user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	if (!(nss->flags & CLONE_NEW_USER) || !nss->cred)
		return -EINVAL;

	struct cred *cred = const_cast<struct cred *>(nss->cred);
	put_user_ns(cred->user_ns);
	set_cred_user_ns(cred, get_user_ns(user_ns));
	if (set_cred_ucounts(cred) < 0)
		return -EINVAL;
	return 0;
}

struct user_namespace *userns_owner(struct ns_common *ns) { return to_user_ns(ns)->parent; }

} // namespace

extern "C" {

const struct proc_ns_operations userns_operations = {
	.name = "user",
	.real_ns_name = nullptr,
	.type = (int)CLONE_NEW_USER,
	.get = userns_get,
	.put = userns_put,
	.install = userns_install,
	.owner = userns_owner,
	.get_parent = ns_get_owner,
};

// The owner of ns with a reference, when it is the caller's user namespace or one below it;
// -EPERM otherwise.
struct ns_common *ns_get_owner(struct ns_common *ns)
{
	struct user_namespace *my_user_ns = current_user_ns();
	struct user_namespace *owner = ns->ops->owner(ns), *p;

	for (p = owner; p; p = p->parent)
		if (p == my_user_ns)
			return &get_user_ns(owner)->ns;
	return (struct ns_common *)ERR_PTR(-EPERM);
}

} // extern "C"

extern "C" int __init user_namespaces_init(void)
{
	user_ns_cachep = kmem_cache_create("user_namespace", sizeof(struct user_namespace), 0,
					   SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	return 0;
}
subsys_initcall(user_namespaces_init);
