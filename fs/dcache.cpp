// The dentry cache: allocation with inline or external names, the dentry hash and its
// lookups, parallel lookups, binding inodes, and the dentry's lifetime: the last reference,
// the per-superblock LRU, shrinking, unmount teardown and moves.
//
// One lock, dcache_lock, covers the dentry hash, the tree links, the alias lists, the
// in-lookup list, the LRU flags and the d_inode binding. A dentry's count lives in its
// lockref: a reference is added or dropped without any lock while the count stays above
// zero, and goes from 1 to 0 (the last dput) under dcache_lock. It goes from 0 to 1 under
// dcache_lock (lookups, alias searches) and also without it, when a walk under RCU turns
// the dentry it found into a reference (lockref_get_not_dead, which acts only while d_lock
// is free). Killing therefore re-checks the count with d_lock held and marks it dead in
// the same section: a dentry referenced meanwhile is left alone.
#include <orvex/bug.h>
#include <orvex/dcache.h>
#include <orvex/init.h>
#include <orvex/kstrtox.h>
#include <orvex/mm.h>
#include <orvex/mount.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/printk.h>
#include <orvex/ratelimit.h>
#include <orvex/rcupdate.h>
#include <orvex/sched.h>
#include <orvex/shrinker.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/wait.h>
#include <asm/special_insns.h>
#include <asm/stacktrace.h>
#include "internal.h"
#include "mount.h"

#undef pr_fmt
#define pr_fmt(fmt) fmt

// Allocated at start-up, before the first dentry; a name's bucket is the top bits of its hash.
static constinit struct hlist_head *dentry_hashtable = nullptr;
static constinit unsigned int d_hash_shift = 0;
static constinit unsigned long dhash_entries = 0;
static constinit struct hlist_head in_lookup_list = { nullptr };
constinit DEFINE_SPINLOCK(dcache_lock);

extern "C" void __mark_inode_dirty(struct inode *inode, int flags);
static constinit struct kmem_cache *dentry_cache = nullptr;

static constinit atomic_long_t nr_dentry = ATOMIC_LONG_INIT(0);
static constinit atomic_long_t nr_dentry_unused = ATOMIC_LONG_INIT(0);
static constinit atomic_long_t nr_dentry_negative = ATOMIC_LONG_INIT(0);

extern "C" {
constinit struct dentry_stat_t dentry_stat = { 0, 0, 45, 0, 0, 0 };
}

struct external_name {
	union {
		atomic_t count;
		struct rcu_head head;
	} u;
	unsigned char name[];
};

static const unsigned char slash_str[] = "/";
static constinit const struct qstr slash_name = { { { 0, 1 } }, slash_str };

static struct hlist_head *d_hash(unsigned int hash)
{
	return dentry_hashtable + (unsigned long)((u64)hash >> d_hash_shift);
}

static struct external_name *external_name(const struct dentry *d)
{
	return container_of(const_cast<unsigned char *>(d->d_name.name), struct external_name, name[0]);
}

static bool dname_external(const struct dentry *d) { return d->d_name.name != d->d_iname; }

static void write_seqcount_begin(struct dentry *d)
{
	__atomic_store_n(&d->d_seq, d->d_seq + 1, __ATOMIC_RELAXED);
	__atomic_thread_fence(__ATOMIC_RELEASE);
}
static void write_seqcount_end(struct dentry *d)
{
	__atomic_thread_fence(__ATOMIC_RELEASE);
	__atomic_store_n(&d->d_seq, d->d_seq + 1, __ATOMIC_RELAXED);
}

static int set_dhash_entries(char *str)
{
	if (str)
		dhash_entries = simple_strtoul(str, nullptr, 0);
	return 1;
}
__setup("dhash_entries=", set_dhash_entries);

// Early in start-up, from boot memory: one bucket per 8 KiB of low memory unless the boot
// parameter gives the size.
void dcache_init_early(void)
{
	unsigned int log2;

	dentry_hashtable = static_cast<struct hlist_head *>(alloc_large_system_hash(
		"Dentry cache", sizeof(struct hlist_head), dhash_entries, 13, HASH_EARLY | HASH_ZERO,
		&log2, nullptr, 0, 0));
	d_hash_shift = 32 - log2;
}

void dcache_cache_init(void)
{
	dentry_cache = kmem_cache_create("dentry", sizeof(struct dentry), 8,
					 SLAB_PANIC | SLAB_RECLAIM_ACCOUNT | SLAB_ACCOUNT, nullptr);
}

long dcache_nr_dentry(void) { return atomic_long_read(&nr_dentry); }

// ---- Allocation and freeing ----

static void __d_free(struct rcu_head *head)
{
	kmem_cache_free(dentry_cache, container_of(head, struct dentry, d_u.d_rcu));
}

static void __d_free_external(struct rcu_head *head)
{
	struct dentry *dentry = container_of(head, struct dentry, d_u.d_rcu);
	kfree(external_name(dentry));
	kmem_cache_free(dentry_cache, dentry);
}

static void dentry_free(struct dentry *dentry)
{
	WARN_ON(!hlist_unhashed(&dentry->d_u.d_alias));
	if (dname_external(dentry)) {
		struct external_name *p = external_name(dentry);
		if (atomic_dec_and_test(&p->u.count)) {
			call_rcu(&dentry->d_u.d_rcu, __d_free_external);
			return;
		}
	}
	if (dentry->d_flags & DCACHE_NORCU)
		__d_free(&dentry->d_u.d_rcu);
	else
		call_rcu(&dentry->d_u.d_rcu, __d_free);
}

static struct dentry *__d_alloc(struct super_block *sb, const struct qstr *name)
{
	struct dentry *dentry = static_cast<struct dentry *>(
		kmem_cache_alloc_lru_noprof(dentry_cache, &sb->s_dentry_lru, GFP_KERNEL));
	unsigned char *dname;

	if (!dentry)
		return nullptr;
	if (!name)
		name = &slash_name;
	if (name->len > DNAME_INLINE_LEN - 1) {
		auto *p = static_cast<struct external_name *>(
			kmalloc(offsetof(struct external_name, name[1]) + name->len, GFP_KERNEL));
		if (!p) {
			kmem_cache_free(dentry_cache, dentry);
			return nullptr;
		}
		atomic_set(&p->u.count, 1);
		dname = p->name;
	} else {
		dname = dentry->d_iname;
	}
	dentry->d_name.len = name->len;
	dentry->d_name.hash = name->hash;
	memcpy(dname, name->name, name->len);
	dname[name->len] = 0;
	dentry->d_name.name = dname;

	dentry->d_lockref.lock_count = 0;
	raw_spin_lock_init(&dentry->d_lockref.lock);
	dentry->d_lockref.count = 1;
	dentry->d_flags = 0;
	dentry->d_seq = 0;
	dentry->d_inode = nullptr;
	dentry->d_parent = dentry;
	dentry->d_sb = sb;
	dentry->d_op = nullptr;
	dentry->d_fsdata = nullptr;
	dentry->d_time = 0;
	INIT_HLIST_NODE(&dentry->d_hash);
	INIT_LIST_HEAD(&dentry->d_lru);
	INIT_HLIST_HEAD(&dentry->d_children);
	INIT_HLIST_NODE(&dentry->d_u.d_alias);
	INIT_HLIST_NODE(&dentry->d_sib);
	d_set_d_op(dentry, sb->s_d_op);
	if (dentry->d_op && dentry->d_op->d_init) {
		int err = dentry->d_op->d_init(dentry);
		if (err) {
			if (dname_external(dentry))
				kfree(external_name(dentry));
			kmem_cache_free(dentry_cache, dentry);
			return nullptr;
		}
	}
	atomic_long_inc(&nr_dentry);
	return dentry;
}

extern "C" {

void d_set_d_op(struct dentry *dentry, const struct dentry_operations *op)
{
	WARN_ON_ONCE(dentry->d_op);
	WARN_ON_ONCE(dentry->d_flags & (DCACHE_OP_HASH | DCACHE_OP_COMPARE | DCACHE_OP_REVALIDATE |
					DCACHE_OP_WEAK_REVALIDATE | DCACHE_OP_DELETE | DCACHE_OP_REAL));
	dentry->d_op = op;
	if (!op)
		return;
	if (op->d_hash)
		dentry->d_flags |= DCACHE_OP_HASH;
	if (op->d_compare)
		dentry->d_flags |= DCACHE_OP_COMPARE;
	if (op->d_revalidate)
		dentry->d_flags |= DCACHE_OP_REVALIDATE;
	if (op->d_weak_revalidate)
		dentry->d_flags |= DCACHE_OP_WEAK_REVALIDATE;
	if (op->d_delete)
		dentry->d_flags |= DCACHE_OP_DELETE;
	if (op->d_prune)
		dentry->d_flags |= DCACHE_OP_PRUNE;
}

struct dentry *dget(struct dentry *dentry)
{
	if (dentry)
		lockref_get(&dentry->d_lockref);
	return dentry;
}

struct dentry *d_alloc(struct dentry *parent, const struct qstr *name)
{
	struct dentry *dentry = __d_alloc(parent->d_sb, name);

	if (!dentry)
		return nullptr;
	spin_guard guard(&dcache_lock);
	lockref_get(&parent->d_lockref);
	dentry->d_parent = parent;
	hlist_add_head(&dentry->d_sib, &parent->d_children);
	return dentry;
}

struct dentry *d_alloc_anon(struct super_block *sb) { return __d_alloc(sb, nullptr); }

struct dentry *d_alloc_cursor(struct dentry *parent)
{
	struct dentry *dentry = d_alloc(parent, nullptr);

	if (dentry)
		dentry->d_flags |= DCACHE_DENTRY_CURSOR;
	return dentry;
}

struct dentry *d_alloc_pseudo(struct super_block *sb, const struct qstr *name)
{
	struct dentry *dentry = __d_alloc(sb, name);
	if (dentry)
		dentry->d_flags |= DCACHE_NORCU;
	return dentry;
}

struct dentry *d_alloc_name(struct dentry *parent, const char *name)
{
	struct qstr q;

	q.name = reinterpret_cast<const unsigned char *>(name);
	q.hash_len = hashlen_string(parent, name);
	return d_alloc(parent, &q);
}

} // extern "C"

// ---- LRU ----

static void d_lru_add(struct dentry *dentry) __requires_lock(dcache_lock)
{
	WARN_ON_ONCE(dentry->d_flags & (DCACHE_LRU_LIST | DCACHE_SHRINK_LIST));
	dentry->d_flags |= DCACHE_LRU_LIST;
	atomic_long_inc(&nr_dentry_unused);
	if (d_is_negative(dentry))
		atomic_long_inc(&nr_dentry_negative);
	WARN_ON_ONCE(!list_lru_add_obj(&dentry->d_sb->s_dentry_lru, &dentry->d_lru));
}

static void d_lru_del(struct dentry *dentry) __requires_lock(dcache_lock)
{
	WARN_ON_ONCE((dentry->d_flags & (DCACHE_LRU_LIST | DCACHE_SHRINK_LIST)) != DCACHE_LRU_LIST);
	dentry->d_flags &= ~DCACHE_LRU_LIST;
	atomic_long_dec(&nr_dentry_unused);
	if (d_is_negative(dentry))
		atomic_long_dec(&nr_dentry_negative);
	list_lru_del_obj(&dentry->d_sb->s_dentry_lru, &dentry->d_lru);
}

static void d_shrink_del(struct dentry *dentry) __requires_lock(dcache_lock)
{
	list_del_init(&dentry->d_lru);
	dentry->d_flags &= ~(DCACHE_SHRINK_LIST | DCACHE_LRU_LIST);
	atomic_long_dec(&nr_dentry_unused);
}

static void d_shrink_add(struct dentry *dentry, struct list_head *list) __requires_lock(dcache_lock)
{
	list_add(&dentry->d_lru, list);
	dentry->d_flags |= DCACHE_SHRINK_LIST | DCACHE_LRU_LIST;
	atomic_long_inc(&nr_dentry_unused);
}

static void to_shrink_list(struct dentry *dentry, struct list_head *list) __requires_lock(dcache_lock)
{
	if (dentry->d_flags & DCACHE_SHRINK_LIST)
		return;
	if (dentry->d_flags & DCACHE_LRU_LIST)
		d_lru_del(dentry);
	d_shrink_add(dentry, list);
}

// The retain rule for an unused dentry: keep it cached (on the LRU, marked referenced on a
// second cycle) unless it is unhashed, disconnected, refused by d_delete or not to be cached.
static bool retain_dentry(struct dentry *dentry) __requires_lock(dcache_lock)
{
	unsigned int d_flags = dentry->d_flags;

	if (d_unhashed(dentry))
		return false;
	if (d_flags & DCACHE_DISCONNECTED)
		return false;
	if ((d_flags & DCACHE_OP_DELETE) && dentry->d_op->d_delete(dentry))
		return false;
	if (d_flags & DCACHE_DONTCACHE)
		return false;
	if (!(d_flags & DCACHE_LRU_LIST))
		d_lru_add(dentry);
	else if (!(d_flags & DCACHE_REFERENCED))
		dentry->d_flags |= DCACHE_REFERENCED;
	return true;
}

// ---- Unhashing ----

static void ___d_drop(struct dentry *dentry) __requires_lock(dcache_lock)
{
	if (d_unhashed(dentry))
		return;
	hlist_del_init_rcu(&dentry->d_hash);
}

extern "C" {

void __d_drop(struct dentry *dentry) __no_lock_analysis
{
	if (!d_unhashed(dentry)) {
		___d_drop(dentry);
		__atomic_store_n(&dentry->d_seq, dentry->d_seq + 2, __ATOMIC_RELEASE);
	}
}

void d_drop(struct dentry *dentry)
{
	spin_guard guard(&dcache_lock);
	__d_drop(dentry);
}

} // extern "C"

static void __d_rehash(struct dentry *entry) __requires_lock(dcache_lock)
{
	hlist_add_head_rcu(&entry->d_hash, d_hash(entry->d_name.hash));
}

// ---- Killing ----

static void dentry_unlink_inode_locked(struct dentry *dentry) __requires_lock(dcache_lock)
{
	struct inode *inode = dentry->d_inode;

	write_seqcount_begin(dentry);
	__atomic_store_n(&dentry->d_flags, dentry->d_flags & ~DCACHE_ENTRY_TYPE, __ATOMIC_RELEASE);
	dentry->d_inode = nullptr;
	if ((dentry->d_flags & (DCACHE_LRU_LIST | DCACHE_SHRINK_LIST)) == DCACHE_LRU_LIST)
		atomic_long_inc(&nr_dentry_negative);
	hlist_del_init(&dentry->d_u.d_alias);
	write_seqcount_end(dentry);
	(void)inode;
}

static void dentry_iput(struct dentry *dentry, struct inode *inode)
{
	if (dentry->d_op && dentry->d_op->d_iput)
		dentry->d_op->d_iput(dentry, inode);
	else
		iput(inode);
}

// Kill an unused dentry, entered and left with dcache_lock held (dropped in the middle to
// release the inode). Returns the parent when this dropped the parent's count to 0.
static struct dentry *__dentry_kill(struct dentry *dentry) __no_lock_analysis
{
	struct dentry *parent = nullptr;
	struct inode *inode;
	bool can_free = true;

	raw_spin_lock(&dentry->d_lock);
	if (dentry->d_lockref.count != 0) {
		// Taken again by a walk under RCU since it was found unused.
		raw_spin_unlock(&dentry->d_lock);
		return nullptr;
	}
	lockref_mark_dead(&dentry->d_lockref);
	raw_spin_unlock(&dentry->d_lock);

	if (dentry->d_flags & DCACHE_OP_PRUNE)
		dentry->d_op->d_prune(dentry);
	if ((dentry->d_flags & (DCACHE_LRU_LIST | DCACHE_SHRINK_LIST)) == DCACHE_LRU_LIST)
		d_lru_del(dentry);
	__d_drop(dentry);
	inode = dentry->d_inode;
	if (inode)
		dentry_unlink_inode_locked(dentry);
	spin_unlock(&dcache_lock);
	if (inode)
		dentry_iput(dentry, inode);
	atomic_long_dec(&nr_dentry);
	if (dentry->d_op && dentry->d_op->d_release)
		dentry->d_op->d_release(dentry);
	cond_resched();
	spin_lock(&dcache_lock);

	if (!IS_ROOT(dentry)) {
		parent = dentry->d_parent;
		hlist_del_init(&dentry->d_sib);
	}
	dentry->d_flags |= DCACHE_DENTRY_KILLED;
	if (dentry->d_flags & DCACHE_SHRINK_LIST)
		can_free = false;
	if (can_free)
		dentry_free(dentry);
	if (!parent)
		return nullptr;
	raw_spin_lock(&parent->d_lock);
	int c = --parent->d_lockref.count;
	raw_spin_unlock(&parent->d_lock);
	return c == 0 ? parent : nullptr;
}

// Kill the dentry and every parent left unused that the retain rule does not keep.
static void kill_chain(struct dentry *dentry) __requires_lock(dcache_lock)
{
	while (dentry) {
		dentry = __dentry_kill(dentry);
		if (dentry && retain_dentry(dentry))
			break;
	}
}

extern "C" {

void dput(struct dentry *dentry) __no_lock_analysis
{
	if (!dentry)
		return;
	if (lockref_put_not_zero(&dentry->d_lockref))
		return;
	spin_lock(&dcache_lock);
	raw_spin_lock(&dentry->d_lock);
	if (dentry->d_lockref.count <= 0) {
		raw_spin_unlock(&dentry->d_lock);
		spin_unlock(&dcache_lock);
		WARN_ON_ONCE(1);
		return;
	}
	int c = --dentry->d_lockref.count;
	raw_spin_unlock(&dentry->d_lock);
	if (c == 0 && !retain_dentry(dentry))
		kill_chain(dentry);
	spin_unlock(&dcache_lock);
}

void dput_to_list(struct dentry *dentry, struct list_head *list) __no_lock_analysis
{
	if (lockref_put_not_zero(&dentry->d_lockref))
		return;
	spin_guard guard(&dcache_lock);
	raw_spin_lock(&dentry->d_lock);
	int c = --dentry->d_lockref.count;
	raw_spin_unlock(&dentry->d_lock);
	if (c == 0 && !retain_dentry(dentry))
		to_shrink_list(dentry, list);
}

} // extern "C"

// Entered with dcache_lock held.
static void shrink_dentry_list(struct list_head *list) __no_lock_analysis
{
	while (!list_empty(list)) {
		struct dentry *dentry = list_entry(list->prev, struct dentry, d_lru);
		d_shrink_del(dentry);
		if (dentry->d_lockref.count != 0) {
			// In use again, or killed by someone else who left the freeing to us.
			if (dentry->d_flags & DCACHE_DENTRY_KILLED)
				dentry_free(dentry);
			continue;
		}
		kill_chain(dentry);
	}
}

// Releases a list gathered by dput_to_list, for callers that hold no lock.
extern "C" void release_dentry_list(struct list_head *list)
{
	spin_guard guard(&dcache_lock);
	shrink_dentry_list(list);
}

static enum lru_status dentry_lru_isolate(struct list_head *item, struct list_lru_one *lru, spinlock_t *,
					  void *arg) __no_lock_analysis
{
	auto *freeable = static_cast<struct list_head *>(arg);
	struct dentry *dentry = container_of(item, struct dentry, d_lru);

	if (dentry->d_lockref.count) {
		// In use: off the LRU lazily, the last dput puts it back.
		list_lru_isolate(lru, &dentry->d_lru);
		dentry->d_flags &= ~DCACHE_LRU_LIST;
		atomic_long_dec(&nr_dentry_unused);
		if (d_is_negative(dentry))
			atomic_long_dec(&nr_dentry_negative);
		return LRU_REMOVED;
	}
	if (dentry->d_flags & DCACHE_REFERENCED) {
		dentry->d_flags &= ~DCACHE_REFERENCED;
		return LRU_ROTATE;
	}
	dentry->d_flags |= DCACHE_SHRINK_LIST;
	if (d_is_negative(dentry))
		atomic_long_dec(&nr_dentry_negative);
	list_lru_isolate_move(lru, &dentry->d_lru, freeable);
	return LRU_REMOVED;
}

static enum lru_status dentry_lru_isolate_shrink(struct list_head *item,
						 struct list_lru_one *lru, spinlock_t *, void *arg) __no_lock_analysis
{
	auto *freeable = static_cast<struct list_head *>(arg);
	struct dentry *dentry = container_of(item, struct dentry, d_lru);

	dentry->d_flags |= DCACHE_SHRINK_LIST;
	if (d_is_negative(dentry))
		atomic_long_dec(&nr_dentry_negative);
	list_lru_isolate_move(lru, &dentry->d_lru, freeable);
	return LRU_REMOVED;
}

extern "C" {

long prune_dcache_sb(struct super_block *sb, struct shrink_control *sc)
{
	LIST_HEAD(dispose);
	spin_guard guard(&dcache_lock);
	unsigned long freed = list_lru_walk_one(&sb->s_dentry_lru, sc->nid, sc->memcg,
						dentry_lru_isolate, &dispose, &sc->nr_to_scan);
	shrink_dentry_list(&dispose);
	return (long)freed;
}

void shrink_dcache_sb(struct super_block *sb)
{
	do {
		LIST_HEAD(dispose);
		unsigned long n = 1024;
		spin_guard guard(&dcache_lock);
		list_lru_walk_one(&sb->s_dentry_lru, 0, nullptr, dentry_lru_isolate_shrink, &dispose, &n);
		shrink_dentry_list(&dispose);
	} while (list_lru_count(&sb->s_dentry_lru) > 0);
}

// Depth-first over the subtree, under dcache_lock: the tree cannot change during the walk.
static void d_walk_locked(struct dentry *parent, void *data,
			  enum d_walk_ret (*enter)(void *, struct dentry *)) __requires_lock(dcache_lock)
{
	struct dentry *this_parent = parent;
	struct hlist_node *next;

	switch (enter(data, parent)) {
	case D_WALK_CONTINUE:
	case D_WALK_NORETRY:
		break;
	case D_WALK_QUIT:
	case D_WALK_SKIP:
		return;
	}
	next = this_parent->d_children.first;
	for (;;) {
		while (next) {
			struct dentry *dentry = hlist_entry(next, struct dentry, d_sib);
			next = next->next;
			if (dentry->d_flags & DCACHE_DENTRY_CURSOR)
				continue;
			enum d_walk_ret r = enter(data, dentry);
			if (r == D_WALK_QUIT)
				return;
			if (r == D_WALK_SKIP)
				continue;
			if (!hlist_empty(&dentry->d_children)) {
				this_parent = dentry;
				next = dentry->d_children.first;
			}
		}
		if (this_parent == parent)
			return;
		next = this_parent->d_sib.next;
		this_parent = this_parent->d_parent;
	}
}

void d_walk(struct dentry *parent, void *data, enum d_walk_ret (*enter)(void *, struct dentry *))
{
	spin_guard guard(&dcache_lock);
	d_walk_locked(parent, data, enter);
}

} // extern "C"

struct select_data {
	struct dentry *start;
	long found;
	struct list_head dispose;
};

static enum d_walk_ret select_collect(void *_data, struct dentry *dentry) __no_lock_analysis
{
	auto *data = static_cast<struct select_data *>(_data);

	if (data->start == dentry)
		return D_WALK_CONTINUE;
	if ((dentry->d_flags & DCACHE_SHRINK_LIST) || dentry->d_lockref.count < 0) {
		data->found++;
	} else if (!dentry->d_lockref.count) {
		to_shrink_list(dentry, &data->dispose);
		data->found++;
	}
	return D_WALK_CONTINUE;
}

extern "C" void shrink_dcache_parent(struct dentry *parent) __no_lock_analysis
{
	for (;;) {
		struct select_data data;
		data.start = parent;
		data.found = 0;
		INIT_LIST_HEAD(&data.dispose);
		spin_lock(&dcache_lock);
		d_walk_locked(parent, &data, select_collect);
		if (!list_empty(&data.dispose)) {
			shrink_dentry_list(&data.dispose);
			spin_unlock(&dcache_lock);
			continue;
		}
		spin_unlock(&dcache_lock);
		// What is left unused sits on other tasks' shrink lists or is being killed:
		// those tasks finish it; wait for them.
		if (!data.found)
			return;
		cond_resched();
	}
}

static enum d_walk_ret umount_check(void *_data, struct dentry *dentry)
{
	struct dentry *root = static_cast<struct dentry *>(_data);

	if (!hlist_empty(&dentry->d_children))
		return D_WALK_CONTINUE;
	if (dentry == root && dentry->d_lockref.count == 1)
		return D_WALK_CONTINUE;
	if (dentry->d_lockref.count <= 0 && dentry != root)
		return D_WALK_CONTINUE;
	pr_warn("BUG: Dentry %p{i=%lx,n=%pd}  still in use (%d) [unmount of %s %s]\n", dentry,
		dentry->d_inode ? dentry->d_inode->i_ino : 0UL, dentry, dentry->d_lockref.count,
		dentry->d_sb->s_type->name, dentry->d_sb->s_id);
	dump_stack();
	return D_WALK_CONTINUE;
}

static void do_one_tree(struct dentry *dentry)
{
	shrink_dcache_parent(dentry);
	d_walk(dentry, dentry, umount_check);
	d_drop(dentry);
	dput(dentry);
}

extern "C" void shrink_dcache_for_umount(struct super_block *sb) __no_lock_analysis
{
	struct dentry *dentry;

	WARN(down_read_trylock(&sb->s_umount), "s_umount should've been locked");
	dentry = sb->s_root;
	sb->s_root = nullptr;
	if (dentry)
		do_one_tree(dentry);
	for (;;) {
		spin_lock(&dcache_lock);
		if (hlist_empty(&sb->s_roots)) {
			spin_unlock(&dcache_lock);
			break;
		}
		dentry = hlist_entry(sb->s_roots.first, struct dentry, d_hash);
		lockref_get(&dentry->d_lockref);
		spin_unlock(&dcache_lock);
		do_one_tree(dentry);
	}
}

static enum d_walk_ret d_genocide_kill(void *data, struct dentry *dentry) __no_lock_analysis
{
	struct dentry *root = static_cast<struct dentry *>(data);

	if (dentry != root) {
		if (d_unhashed(dentry) || !dentry->d_inode)
			return D_WALK_SKIP;
		if (!(dentry->d_flags & DCACHE_GENOCIDE)) {
			dentry->d_flags |= DCACHE_GENOCIDE;
			raw_spin_lock(&dentry->d_lock);
			dentry->d_lockref.count--;
			raw_spin_unlock(&dentry->d_lock);
		}
	}
	return D_WALK_CONTINUE;
}

extern "C" void d_genocide(struct dentry *parent) { d_walk(parent, parent, d_genocide_kill); }

// ---- Lookup ----

static bool dentry_name_matches(const struct dentry *parent, const struct dentry *dentry,
				const struct qstr *name)
{
	if (dentry->d_name.hash != name->hash || dentry->d_parent != parent)
		return false;
	if (parent->d_flags & DCACHE_OP_COMPARE)
		return !parent->d_op->d_compare(dentry, dentry->d_name.len,
						reinterpret_cast<const char *>(dentry->d_name.name), name);
	return dentry->d_name.len == name->len && !memcmp(dentry->d_name.name, name->name, name->len);
}

static struct dentry *__d_lookup_locked(const struct dentry *parent, const struct qstr *name)
	__requires_lock(dcache_lock)
{
	struct dentry *dentry;

	hlist_for_each_entry(dentry, d_hash(name->hash), d_hash) {
		if (!dentry_name_matches(parent, dentry, name))
			continue;
		if (!lockref_get_not_dead(&const_cast<struct dentry *>(dentry)->d_lockref))
			continue;
		return dentry;
	}
	return nullptr;
}

extern "C" {

struct dentry *__d_lookup(const struct dentry *parent, const struct qstr *name)
{
	spin_guard guard(&dcache_lock);
	return __d_lookup_locked(parent, name);
}

struct dentry *d_lookup(const struct dentry *parent, const struct qstr *name)
{
	return __d_lookup(parent, name);
}

struct dentry *d_hash_and_lookup(struct dentry *dir, struct qstr *name)
{
	name->hash = full_name_hash(dir, reinterpret_cast<const char *>(name->name), name->len);
	if (dir->d_flags & DCACHE_OP_HASH) {
		int err = dir->d_op->d_hash(dir, name);
		if (err < 0)
			return (struct dentry *)ERR_PTR(err);
	}
	return d_lookup(dir, name);
}

// Without any lock: the chains are RCU lists and dentries are freed after a grace period.
// The sequence is sampled before the fields are compared (rounded down to even when a
// change is in progress), so the caller's later d_seq check fails whenever what was read
// here could have been torn. A rename may make the walk miss a dentry; the locked lookups
// do not miss.
struct dentry *__d_lookup_rcu(const struct dentry *parent, const struct qstr *name,
			      unsigned int *seqp)
{
	struct hlist_head *b = d_hash(name->hash);
	u64 hashlen = name->hash_len;

	for (struct hlist_node *n = __atomic_load_n(&b->first, __ATOMIC_ACQUIRE); n;
	     n = __atomic_load_n(&n->next, __ATOMIC_ACQUIRE)) {
		struct dentry *dentry = hlist_entry(n, struct dentry, d_hash);
		unsigned int seq = __atomic_load_n(&dentry->d_seq, __ATOMIC_ACQUIRE) & ~1U;

		if (READ_ONCE(dentry->d_parent) != parent)
			continue;
		if (d_unhashed(dentry))
			continue;
		if (parent->d_flags & DCACHE_OP_COMPARE) {
			// The filesystem compares a length and name pointer read as one pair.
			unsigned int len;
			const unsigned char *tname;
			if (READ_ONCE(dentry->d_name.hash) != name->hash)
				continue;
			for (;;) {
				len = READ_ONCE(dentry->d_name.len);
				tname = READ_ONCE(dentry->d_name.name);
				__atomic_thread_fence(__ATOMIC_ACQUIRE);
				unsigned int now = __atomic_load_n(&dentry->d_seq, __ATOMIC_ACQUIRE);
				if (now == seq)
					break;
				cpu_relax();
				seq = now & ~1U;
			}
			if (parent->d_op->d_compare(dentry, len, reinterpret_cast<const char *>(tname), name))
				continue;
		} else {
			if (READ_ONCE(dentry->d_name.hash_len) != hashlen)
				continue;
			const unsigned char *tname = READ_ONCE(dentry->d_name.name);
			// An inline name is at most DNAME_INLINE_LEN bytes; a torn pair of length and
			// pointer must not read past it (the sequence check rejects the result anyway).
			if (tname == dentry->d_iname && name->len >= DNAME_INLINE_LEN)
				continue;
			if (memcmp(tname, name->name, name->len))
				continue;
		}
		*seqp = seq;
		return dentry;
	}
	return nullptr;
}

void d_rehash(struct dentry *dentry)
{
	spin_guard guard(&dcache_lock);
	__d_rehash(dentry);
}

} // extern "C"

static void end_dir_add(struct inode *dir, unsigned int n) { __atomic_store_n(&dir->i_dir_seq, n + 2, __ATOMIC_RELEASE); }

static unsigned int start_dir_add(struct inode *dir)
{
	for (;;) {
		unsigned int n = __atomic_load_n(&dir->i_dir_seq, __ATOMIC_RELAXED);
		if (!(n & 1) && __atomic_compare_exchange_n(&dir->i_dir_seq, &n, n + 1, false,
							    __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
			return n;
		cpu_relax();
	}
}

// Wakes everyone waiting for a parallel lookup to end and takes each off the queue, so that
// no waiter touches the owner's queue again once the owner has moved on. Called with
// dcache_lock held, under which the waiters check whether the lookup has ended.
static void wake_lookup_waiters(struct wait_queue_head *q) __requires_lock(dcache_lock)
{
	struct wait_queue_entry *e, *next;
	spin_irqsave_guard guard(&q->lock);

	list_for_each_entry_safe(e, next, &q->head, entry) {
		e->func(e, TASK_NORMAL, 0, nullptr);
		list_del_init_careful(&e->entry);
	}
}

// Takes the dentry out of the in-lookup list; returns the queue to wake.
static struct wait_queue_head *__d_lookup_unhash(struct dentry *dentry) __requires_lock(dcache_lock)
{
	struct wait_queue_head *d_wait = dentry->d_wait;

	dentry->d_flags &= ~DCACHE_PAR_LOOKUP;
	hlist_del_init(&dentry->d_u.d_in_lookup_hash);
	INIT_HLIST_NODE(&dentry->d_u.d_alias);
	INIT_LIST_HEAD(&dentry->d_lru);
	return d_wait;
}

extern "C" {

void d_lookup_done(struct dentry *dentry)
{
	spin_guard guard(&dcache_lock);
	if (d_in_lookup(dentry))
		wake_lookup_waiters(__d_lookup_unhash(dentry));
}

struct dentry *d_alloc_parallel(struct dentry *parent, const struct qstr *name,
				struct wait_queue_head *wq) __no_lock_analysis
{
	struct dentry *fresh = d_alloc(parent, name);
	struct dentry *dentry;

	if (!fresh)
		return (struct dentry *)ERR_PTR(-ENOMEM);
	// Names looked up below a dentry not yet connected to the root are not connected either.
	if (parent->d_flags & DCACHE_DISCONNECTED)
		fresh->d_flags |= DCACHE_DISCONNECTED;
retry:
	spin_lock(&dcache_lock);
	dentry = __d_lookup_locked(parent, name);
	if (dentry) {
		spin_unlock(&dcache_lock);
		dput(fresh);
		return dentry;
	}
	hlist_for_each_entry(dentry, &in_lookup_list, d_u.d_in_lookup_hash) {
		if (!dentry_name_matches(parent, dentry, name))
			continue;
		lockref_get(&dentry->d_lockref);
		// Someone else is looking the name up: wait until they are done. The queue is
		// the owner's and may live on its stack, so it is touched only while the name
		// is still being looked up, with dcache_lock held; the owner's wake-up takes
		// every waiter off it (wake_lookup_waiters).
		struct wait_queue_entry wait;
		init_wait_entry(&wait, 0);
		while (d_in_lookup(dentry)) {
			prepare_to_wait(dentry->d_wait, &wait, TASK_UNINTERRUPTIBLE);
			spin_unlock(&dcache_lock);
			schedule();
			spin_lock(&dcache_lock);
		}
		__set_current_state(TASK_RUNNING);
		bool same = !d_unhashed(dentry) && dentry_name_matches(parent, dentry, name);
		spin_unlock(&dcache_lock);
		if (same) {
			dput(fresh);
			return dentry;
		}
		dput(dentry);
		goto retry;
	}
	fresh->d_flags |= DCACHE_PAR_LOOKUP;
	fresh->d_wait = wq;
	hlist_add_head(&fresh->d_u.d_in_lookup_hash, &in_lookup_list);
	spin_unlock(&dcache_lock);
	return fresh;
}

} // extern "C"

// ---- Binding inodes ----

static unsigned int d_flags_for_inode(struct inode *inode)
{
	unsigned int add_flags = DCACHE_REGULAR_TYPE;

	if (!inode)
		return DCACHE_MISS_TYPE;
	if (S_ISDIR(inode->i_mode)) {
		add_flags = DCACHE_DIRECTORY_TYPE;
		if (!(inode->i_opflags & IOP_LOOKUP)) {
			if (!inode->i_op->lookup)
				add_flags = DCACHE_AUTODIR_TYPE;
			else
				inode->i_opflags |= IOP_LOOKUP;
		}
	} else {
		if (!(inode->i_opflags & IOP_NOFOLLOW)) {
			if (inode->i_op->get_link) {
				add_flags = DCACHE_SYMLINK_TYPE;
				goto type_determined;
			}
			inode->i_opflags |= IOP_NOFOLLOW;
		}
		if (!S_ISREG(inode->i_mode))
			add_flags = DCACHE_SPECIAL_TYPE;
	}
type_determined:
	if (inode->i_flags & S_AUTOMOUNT)
		add_flags |= DCACHE_NEED_AUTOMOUNT;
	return add_flags;
}

static void __d_set_inode_and_type(struct dentry *dentry, struct inode *inode, unsigned int type)
{
	dentry->d_inode = inode;
	unsigned int flags = (dentry->d_flags & ~(DCACHE_ENTRY_TYPE | DCACHE_NEED_AUTOMOUNT)) | type;
	__atomic_store_n(&dentry->d_flags, flags, __ATOMIC_RELEASE);
}

static void __d_instantiate(struct dentry *dentry, struct inode *inode) __requires_lock(dcache_lock)
{
	unsigned int add_flags = d_flags_for_inode(inode);

	WARN_ON(d_in_lookup(dentry));
	if ((dentry->d_flags & (DCACHE_LRU_LIST | DCACHE_SHRINK_LIST)) == DCACHE_LRU_LIST)
		atomic_long_dec(&nr_dentry_negative);
	hlist_add_head(&dentry->d_u.d_alias, &inode->i_dentry);
	write_seqcount_begin(dentry);
	__d_set_inode_and_type(dentry, inode, add_flags);
	write_seqcount_end(dentry);
}

static void __d_add(struct dentry *dentry, struct inode *inode) __requires_lock(dcache_lock)
{
	struct wait_queue_head *d_wait = nullptr;
	struct inode *dir = nullptr;
	unsigned int n = 0;

	if (d_in_lookup(dentry)) {
		dir = dentry->d_parent->d_inode;
		if (dir)
			n = start_dir_add(dir);
		d_wait = __d_lookup_unhash(dentry);
	}
	if (inode) {
		unsigned int add_flags = d_flags_for_inode(inode);
		hlist_add_head(&dentry->d_u.d_alias, &inode->i_dentry);
		write_seqcount_begin(dentry);
		__d_set_inode_and_type(dentry, inode, add_flags);
		write_seqcount_end(dentry);
	}
	__d_rehash(dentry);
	if (dir)
		end_dir_add(dir, n);
	if (d_wait)
		wake_lookup_waiters(d_wait);
}

extern "C" {

void d_instantiate(struct dentry *dentry, struct inode *inode)
{
	BUG_ON(!hlist_unhashed(&dentry->d_u.d_alias));
	if (!inode)
		return;
	spin_guard guard(&dcache_lock);
	__d_instantiate(dentry, inode);
}

void d_instantiate_new(struct dentry *dentry, struct inode *inode)
{
	BUG_ON(!hlist_unhashed(&dentry->d_u.d_alias));
	BUG_ON(!inode);
	{
		spin_guard guard(&dcache_lock);
		__d_instantiate(dentry, inode);
	}
	unlock_new_inode(inode);
}

void d_add(struct dentry *dentry, struct inode *inode)
{
	spin_guard guard(&dcache_lock);
	__d_add(dentry, inode);
}

struct dentry *d_make_root(struct inode *root_inode)
{
	struct dentry *res = nullptr;

	if (root_inode) {
		res = d_alloc_anon(root_inode->i_sb);
		if (res)
			d_instantiate(res, root_inode);
		else
			iput(root_inode);
	}
	return res;
}

} // extern "C"

static struct dentry *__d_find_any_alias(struct inode *inode) __requires_lock(dcache_lock)
{
	if (hlist_empty(&inode->i_dentry))
		return nullptr;
	struct dentry *alias = hlist_entry(inode->i_dentry.first, struct dentry, d_u.d_alias);
	lockref_get(&alias->d_lockref);
	return alias;
}

static struct dentry *__d_obtain_alias(struct inode *inode, bool disconnected)
{
	struct dentry *res, *fresh;

	if (!inode)
		return (struct dentry *)ERR_PTR(-ESTALE);
	if (IS_ERR(inode))
		return (struct dentry *)inode;
	{
		spin_guard guard(&dcache_lock);
		res = __d_find_any_alias(inode);
	}
	if (res) {
		iput(inode);
		return res;
	}
	fresh = d_alloc_anon(inode->i_sb);
	if (!fresh) {
		iput(inode);
		return (struct dentry *)ERR_PTR(-ENOMEM);
	}
	{
		spin_guard guard(&dcache_lock);
		res = __d_find_any_alias(inode);
		if (!res) {
			unsigned int add_flags = d_flags_for_inode(inode);
			if (disconnected)
				add_flags |= DCACHE_DISCONNECTED;
			__d_set_inode_and_type(fresh, inode, add_flags);
			hlist_add_head(&fresh->d_u.d_alias, &inode->i_dentry);
			if (!disconnected)
				hlist_add_head(&fresh->d_hash, &inode->i_sb->s_roots);
			return fresh;
		}
	}
	iput(inode);
	dput(fresh);
	return res;
}

extern "C" {

struct dentry *d_obtain_alias(struct inode *inode) { return __d_obtain_alias(inode, true); }
struct dentry *d_obtain_root(struct inode *inode) { return __d_obtain_alias(inode, false); }

struct dentry *d_find_any_alias(struct inode *inode)
{
	spin_guard guard(&dcache_lock);
	return __d_find_any_alias(inode);
}

struct dentry *d_find_alias(struct inode *inode)
{
	spin_guard guard(&dcache_lock);
	struct dentry *alias;

	if (S_ISDIR(inode->i_mode))
		return __d_find_any_alias(inode);
	hlist_for_each_entry(alias, &inode->i_dentry, d_u.d_alias) {
		if (!d_unhashed(alias)) {
			lockref_get(&alias->d_lockref);
			return alias;
		}
	}
	return nullptr;
}

// For callers in an RCU read section: no reference is taken, and nothing is found on an
// inode being freed.
struct dentry *d_find_alias_rcu(struct inode *inode)
{
	struct dentry *alias;
	spin_guard guard(&inode->i_lock);

	if (inode->i_state & I_FREEING)
		return nullptr;
	spin_guard dguard(&dcache_lock);
	hlist_for_each_entry(alias, &inode->i_dentry, d_u.d_alias) {
		if (S_ISDIR(inode->i_mode) || !d_unhashed(alias))
			return alias;
	}
	return nullptr;
}

struct dentry *dget_parent(struct dentry *dentry)
{
	spin_guard guard(&dcache_lock);
	struct dentry *ret = dentry->d_parent;
	BUG_ON(!ret->d_lockref.count);
	lockref_get(&ret->d_lockref);
	return ret;
}

// The parent's inode number, read without a lock while no rename moves the dentry (its
// sequence count stays even and unchanged), else under the dentry lock.
u64 d_parent_ino(struct dentry *dentry)
{
	rcu_read_lock();
	unsigned int seq = __atomic_load_n(&dentry->d_seq, __ATOMIC_ACQUIRE);
	if (!(seq & 1)) {
		struct dentry *parent = READ_ONCE(dentry->d_parent);
		struct inode *iparent = READ_ONCE(parent->d_inode);
		u64 ino = iparent ? READ_ONCE(iparent->i_ino) : 0;
		__atomic_thread_fence(__ATOMIC_ACQUIRE);
		if (iparent && __atomic_load_n(&dentry->d_seq, __ATOMIC_RELAXED) == seq) {
			rcu_read_unlock();
			return ino;
		}
	}
	rcu_read_unlock();
	spin_guard guard(&dcache_lock);
	return d_inode(dentry->d_parent)->i_ino;
}

} // extern "C"

static struct dentry *__d_ancestor(struct dentry *p1, struct dentry *p2) __requires_lock(dcache_lock)
{
	for (struct dentry *p = p2; !IS_ROOT(p); p = p->d_parent) {
		if (p->d_parent == p1)
			return p;
	}
	return nullptr;
}

extern "C" {

struct dentry *d_ancestor(struct dentry *p1, struct dentry *p2)
{
	spin_guard guard(&dcache_lock);
	return __d_ancestor(p1, p2);
}

bool is_subdir(struct dentry *new_dentry, struct dentry *old_dentry)
{
	if (new_dentry == old_dentry)
		return true;
	spin_guard guard(&dcache_lock);
	return __d_ancestor(old_dentry, new_dentry) != nullptr;
}

void d_clear_mounted(struct dentry *dentry)
{
	spin_guard guard(&dcache_lock);
	dentry->d_flags &= ~DCACHE_MOUNTED;
}

int d_set_mounted(struct dentry *dentry)
{
	spin_guard guard(&dcache_lock);

	for (struct dentry *p = dentry->d_parent; !IS_ROOT(p); p = p->d_parent) {
		if (d_unhashed(p))
			return -ENOENT;
	}
	if (!IS_ROOT(dentry) && d_unhashed(dentry))
		return -ENOENT;
	if (dentry->d_flags & DCACHE_MOUNTED)
		return -EBUSY;
	dentry->d_flags |= DCACHE_MOUNTED;
	return 0;
}

} // extern "C"

// ---- Moves ----

static void copy_name(struct dentry *dentry, struct dentry *target) __requires_lock(dcache_lock)
{
	bool had_external = dname_external(dentry);
	struct external_name *old = had_external ? external_name(dentry) : nullptr;

	if (dname_external(target)) {
		atomic_inc(&external_name(target)->u.count);
		dentry->d_name = target->d_name;
	} else {
		memcpy(dentry->d_iname, target->d_name.name, target->d_name.len + 1);
		dentry->d_name.name = dentry->d_iname;
		dentry->d_name.hash_len = target->d_name.hash_len;
	}
	if (old && atomic_dec_and_test(&old->u.count))
		kfree_rcu(old, u.head);
}

static void swap_names(struct dentry *dentry, struct dentry *target) __requires_lock(dcache_lock)
{
	if (dname_external(target)) {
		if (dname_external(dentry)) {
			const unsigned char *t = target->d_name.name;
			target->d_name.name = dentry->d_name.name;
			dentry->d_name.name = t;
		} else {
			memcpy(target->d_iname, dentry->d_name.name, dentry->d_name.len + 1);
			dentry->d_name.name = target->d_name.name;
			target->d_name.name = target->d_iname;
		}
	} else if (dname_external(dentry)) {
		memcpy(dentry->d_iname, target->d_name.name, target->d_name.len + 1);
		target->d_name.name = dentry->d_name.name;
		dentry->d_name.name = dentry->d_iname;
	} else {
		for (unsigned int i = 0; i < DNAME_INLINE_LEN / sizeof(long); i++) {
			long *a = reinterpret_cast<long *>(dentry->d_iname) + i;
			long *b = reinterpret_cast<long *>(target->d_iname) + i;
			long t = *a;
			*a = *b;
			*b = t;
		}
	}
	u64 t = dentry->d_name.hash_len;
	dentry->d_name.hash_len = target->d_name.hash_len;
	target->d_name.hash_len = t;
}

static void __d_move(struct dentry *dentry, struct dentry *target, bool exchange)
	__requires_lock(dcache_lock)
{
	struct dentry *old_parent;
	struct inode *dir = nullptr;
	unsigned int n = 0;
	struct wait_queue_head *d_wait = nullptr;

	WARN_ON(!dentry->d_inode);
	if (WARN_ON(dentry == target))
		return;
	BUG_ON(__d_ancestor(target, dentry));
	old_parent = dentry->d_parent;
	if (d_in_lookup(target)) {
		dir = target->d_parent->d_inode;
		if (dir)
			n = start_dir_add(dir);
		d_wait = __d_lookup_unhash(target);
	}
	write_seqcount_begin(dentry);
	write_seqcount_begin(target);
	___d_drop(dentry);
	___d_drop(target);

	dentry->d_parent = target->d_parent;
	if (!exchange) {
		copy_name(dentry, target);
		lockref_get(&dentry->d_parent->d_lockref);
		if (dentry == old_parent) {
			// A root moved into the tree takes the target's parent as its own.
		} else {
			raw_spin_lock(&old_parent->d_lock);
			WARN_ON(!--old_parent->d_lockref.count);
			raw_spin_unlock(&old_parent->d_lock);
		}
	} else {
		target->d_parent = old_parent;
		swap_names(dentry, target);
		if (!hlist_unhashed(&target->d_sib))
			__hlist_del(&target->d_sib);
		hlist_add_head(&target->d_sib, &target->d_parent->d_children);
		__d_rehash(target);
	}
	if (!hlist_unhashed(&dentry->d_sib))
		__hlist_del(&dentry->d_sib);
	hlist_add_head(&dentry->d_sib, &dentry->d_parent->d_children);
	__d_rehash(dentry);
	write_seqcount_end(target);
	write_seqcount_end(dentry);
	if (dir)
		end_dir_add(dir, n);
	if (d_wait)
		wake_lookup_waiters(d_wait);
}

extern "C" {

void d_move(struct dentry *dentry, struct dentry *target)
{
	spin_guard guard(&dcache_lock);
	__d_move(dentry, target, false);
}

void d_exchange(struct dentry *dentry1, struct dentry *dentry2)
{
	spin_guard guard(&dcache_lock);
	WARN_ON(!dentry1->d_inode);
	WARN_ON(!dentry2->d_inode);
	WARN_ON(IS_ROOT(dentry1));
	WARN_ON(IS_ROOT(dentry2));
	__d_move(dentry1, dentry2, true);
}

struct dentry *d_splice_alias(struct inode *inode, struct dentry *dentry) __no_lock_analysis
{
	if (IS_ERR(inode))
		return (struct dentry *)inode;
	BUG_ON(!d_unhashed(dentry));
	if (!inode) {
		spin_guard guard(&dcache_lock);
		__d_add(dentry, nullptr);
		return nullptr;
	}
	spin_lock(&dcache_lock);
	if (S_ISDIR(inode->i_mode)) {
		struct dentry *alias = __d_find_any_alias(inode);
		if (alias) {
			struct dentry *res = alias;
			if (__d_ancestor(alias, dentry)) {
				spin_unlock(&dcache_lock);
				if (printk_ratelimit())
					pr_warn("VFS: Lookup of '%s' in %s %s would have caused loop\n",
						dentry->d_name.name, inode->i_sb->s_type->name,
						inode->i_sb->s_id);
				dput(alias);
				iput(inode);
				return (struct dentry *)ERR_PTR(-ELOOP);
			}
			// Directories keep a single alias: move it into the looked-up name's place.
			struct dentry *old_parent = alias->d_parent;
			bool was_root = IS_ROOT(alias);
			if (was_root) {
				if (!hlist_unhashed(&alias->d_hash))
					hlist_del_init(&alias->d_hash);
				alias->d_flags &= ~DCACHE_DISCONNECTED;
			}
			__d_move(alias, dentry, false);
			spin_unlock(&dcache_lock);
			(void)old_parent;
			iput(inode);
			return res;
		}
	}
	__d_add(dentry, inode);
	spin_unlock(&dcache_lock);
	return nullptr;
}

void d_delete(struct dentry *dentry) __no_lock_analysis
{
	struct inode *inode = dentry->d_inode;

	spin_lock(&dcache_lock);
	if (dentry->d_lockref.count == 1 && inode) {
		dentry->d_flags &= ~DCACHE_CANT_MOUNT;
		dentry_unlink_inode_locked(dentry);
		spin_unlock(&dcache_lock);
		dentry_iput(dentry, inode);
	} else {
		__d_drop(dentry);
		spin_unlock(&dcache_lock);
	}
}

void d_prune_aliases(struct inode *inode)
{
	LIST_HEAD(dispose);
	struct dentry *dentry;
	spin_guard guard(&dcache_lock);

	hlist_for_each_entry(dentry, &inode->i_dentry, d_u.d_alias) {
		if (!dentry->d_lockref.count)
			to_shrink_list(dentry, &dispose);
	}
	shrink_dentry_list(&dispose);
}

// Called for a dentry that has been found stale: it leaves the hash, its unused subtree goes,
// and mounts anywhere below it are detached.
static enum d_walk_ret find_submount(void *data, struct dentry *dentry) __no_lock_analysis
{
	if (!d_mountpoint(dentry))
		return D_WALK_CONTINUE;
	lockref_get(&dentry->d_lockref);
	*static_cast<struct dentry **>(data) = dentry;
	return D_WALK_QUIT;
}

void d_invalidate(struct dentry *dentry)
{
	bool had_submount = false;
	{
		spin_guard guard(&dcache_lock);
		if (d_unhashed(dentry))
			return;
		__d_drop(dentry);
	}
	if (!dentry->d_inode)
		return;
	shrink_dcache_parent(dentry);
	for (;;) {
		struct dentry *victim = nullptr;
		d_walk(dentry, &victim, find_submount);
		if (!victim)
			break;
		had_submount = true;
		__detach_mounts(victim);
		dput(victim);
	}
	if (had_submount)
		shrink_dcache_parent(dentry);
}

struct check_mount {
	struct vfsmount *mnt;
	bool mounted;
};

static enum d_walk_ret path_check_mount(void *data, struct dentry *dentry)
{
	auto *info = static_cast<struct check_mount *>(data);

	if (!d_mountpoint(dentry))
		return D_WALK_CONTINUE;
	struct mount *m = __lookup_mnt(info->mnt, dentry);
	if (m && !(m->mnt.mnt_flags & MNT_SYNC_UMOUNT)) {
		info->mounted = true;
		return D_WALK_QUIT;
	}
	return D_WALK_CONTINUE;
}

// True when something is mounted, through the path's mount, on a dentry below the path;
// mounts on their way out through a synchronous unmount do not count.
bool path_has_submounts(const struct path *parent) __no_lock_analysis
{
	struct check_mount data = { parent->mnt, false };

	read_seqlock_mount();
	d_walk(parent->dentry, &data, path_check_mount);
	read_sequnlock_mount();
	return data.mounted;
}

// For case-insensitive filesystems: the dentry the name is cached under, or a new one with
// the exact name bound to the inode.
struct dentry *d_add_ci(struct dentry *dentry, struct inode *inode, struct qstr *name)
{
	struct dentry *found, *res;

	found = d_hash_and_lookup(dentry->d_parent, name);
	if (found) {
		iput(inode);
		return found;
	}
	if (d_in_lookup(dentry)) {
		found = d_alloc_parallel(dentry->d_parent, name, dentry->d_wait);
		if (IS_ERR(found) || !d_in_lookup(found)) {
			iput(inode);
			return found;
		}
	} else {
		found = d_alloc(dentry->d_parent, name);
		if (!found) {
			iput(inode);
			return (struct dentry *)ERR_PTR(-ENOMEM);
		}
	}
	res = d_splice_alias(inode, found);
	if (res) {
		d_lookup_done(found);
		dput(found);
		return res;
	}
	return found;
}

// The name of an open, unlinked temporary file: "#" and the inode number.
void d_mark_tmpfile(struct file *file, struct inode *inode)
{
	struct dentry *dentry = file->f_path.dentry;

	BUG_ON(dname_external(dentry) || dentry->d_inode || !d_unhashed(dentry) || IS_ROOT(dentry));
	spin_guard guard(&dcache_lock);
	write_seqcount_begin(dentry);
	dentry->d_name.len = (u32)snprintf(reinterpret_cast<char *>(dentry->d_iname), DNAME_INLINE_LEN,
					   "#%llu", (unsigned long long)inode->i_ino);
	write_seqcount_end(dentry);
}

void d_tmpfile(struct file *file, struct inode *inode)
{
	drop_nlink(inode);
	__mark_inode_dirty(inode, I_DIRTY);
	d_mark_tmpfile(file, inode);
	d_instantiate(file->f_path.dentry, inode);
}

void d_mark_dontcache(struct inode *inode)
{
	struct dentry *de;
	{
		spin_guard guard(&dcache_lock);
		hlist_for_each_entry(de, &inode->i_dentry, d_u.d_alias)
			de->d_flags |= DCACHE_DONTCACHE;
	}
	spin_guard guard(&inode->i_lock);
	inode->i_state |= I_DONTCACHE;
}

void take_dentry_name_snapshot(struct name_snapshot *name, struct dentry *dentry)
{
	spin_guard guard(&dcache_lock);
	name->name = dentry->d_name;
	if (dname_external(dentry)) {
		atomic_inc(&external_name(dentry)->u.count);
	} else {
		memcpy(name->inline_name, dentry->d_iname, dentry->d_name.len + 1);
		name->name.name = name->inline_name;
	}
}

void release_dentry_name_snapshot(struct name_snapshot *name)
{
	if (name->name.name == name->inline_name)
		return;
	struct external_name *p =
		container_of(const_cast<unsigned char *>(name->name.name), struct external_name, name[0]);
	if (atomic_dec_and_test(&p->u.count))
		kfree_rcu(p, u.head);
}

} // extern "C"

// The dentry statistics as the "dentry-state" file prints them.
void fill_dentry_stat(struct dentry_stat_t *st)
{
	long v;
	st->nr_dentry = (v = atomic_long_read(&nr_dentry)) > 0 ? v : 0;
	st->nr_unused = (v = atomic_long_read(&nr_dentry_unused)) > 0 ? v : 0;
	st->nr_negative = (v = atomic_long_read(&nr_dentry_negative)) > 0 ? v : 0;
	st->age_limit = 45;
	st->want_pages = 0;
	st->dummy = 0;
}

extern "C" {

bool IS_PRIVATE(const struct inode *inode) { return inode->i_flags & S_PRIVATE; }
struct inode *d_backing_inode(const struct dentry *dentry) { return dentry->d_inode; }

} // extern "C"
