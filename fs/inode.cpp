// Inodes: allocation and set-up, the inode hash with its lookups and the protocol by which a
// new inode is filled while other lookups wait, inode numbers, link counts, and the inode's
// lifetime: the last reference, the per-superblock LRU, eviction and mass eviction.
#include <orvex/bug.h>
#include <orvex/cdev.h>
#include <orvex/fsnotify_backend.h>
#include <orvex/cpumask.h>
#include <orvex/dcache.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/posix_acl.h>
#include <orvex/fs.h>
#include <orvex/filelock.h>
#include <orvex/pipe_fs_i.h>
#include <orvex/init.h>
#include <orvex/kstrtox.h>
#include <orvex/mm.h>
#include <orvex/pagemap.h>
#include <orvex/percpu.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/sched.h>
#include <orvex/shrinker.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include <orvex/string.h>
#include <orvex/user_namespace.h>
#include <orvex/wait_bit.h>
#include <orvex/preempt.h>
#include "internal.h"

#undef pr_fmt
#define pr_fmt(fmt) fmt

constexpr u64 GOLDEN_RATIO = 0x61C8864680B583EBull;

// Allocated early in start-up, before the first inode; read-only afterwards.
static constinit struct hlist_head *inode_hashtable = nullptr;
static constinit unsigned int i_hash_shift = 0;
static constinit unsigned int i_hash_mask = 0;
static constinit unsigned long ihash_entries = 0;
static constinit DEFINE_SPINLOCK(inode_hash_lock);
static constinit struct kmem_cache *inode_cachep = nullptr;

static DEFINE_PER_CPU(long, nr_inodes);
static DEFINE_PER_CPU(long, nr_unused);
static DEFINE_PER_CPU(unsigned int, last_ino);
static constinit atomic_t shared_last_ino = ATOMIC_INIT(0);

extern "C" {
constinit struct inodes_stat_t inodes_stat = {};
constinit const struct inode_operations empty_iops = {};
}

static int no_open(struct inode *, struct file *) { return -ENXIO; }

extern "C" {
constinit const struct file_operations no_open_fops = { .open = no_open };
}

static long sum_counter(long &var)
{
	long sum = 0;
	int cpu;

	for_each_possible_cpu(cpu)
		sum += per_cpu(var, cpu);
	return sum < 0 ? 0 : sum;
}

long get_nr_inodes(void) { return sum_counter(nr_inodes); }
long get_nr_inodes_unused(void) { return sum_counter(nr_unused); }

static void add_counter(long &var, long v)
{
	preempt_disable();
	this_cpu_add(var, v);
	preempt_enable();
}

static unsigned long hash(struct super_block *sb, unsigned long hashval)
{
	u64 tmp = ((u64)hashval * (u64)(unsigned long)sb) ^ ((GOLDEN_RATIO + hashval) >> 6);
	tmp = tmp ^ ((tmp ^ GOLDEN_RATIO) >> i_hash_shift);
	return tmp & i_hash_mask;
}

static unsigned long *state_word(struct inode *inode) { return &inode->i_state; }

static inline void inode_state_store(struct inode *inode, unsigned long state)
{
	__atomic_store_n(&inode->i_state, state, __ATOMIC_RELEASE);
}

static void wake_up_inode_new(struct inode *inode)
{
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	wake_up_bit(state_word(inode), __I_NEW);
}

static void wait_on_inode(struct inode *inode)
{
	wait_on_bit(state_word(inode), __I_NEW, TASK_UNINTERRUPTIBLE);
}

// ---- Allocation ----

static void init_once(void *p) { inode_init_once(static_cast<struct inode *>(p)); }

static int set_ihash_entries(char *str)
{
	if (str)
		ihash_entries = simple_strtoul(str, nullptr, 0);
	return 1;
}
__setup("ihash_entries=", set_ihash_entries);

// From boot memory: one bucket per 16 KiB of low memory unless the boot parameter sizes it.
void inode_init_early(void)
{
	inode_hashtable = static_cast<struct hlist_head *>(alloc_large_system_hash(
		"Inode-cache", sizeof(struct hlist_head), ihash_entries, 14, HASH_EARLY | HASH_ZERO,
		&i_hash_shift, &i_hash_mask, 0, 0));
}

void inode_cache_init(void)
{
	inode_cachep = kmem_cache_create("inode_cache", sizeof(struct inode), 0,
					 SLAB_PANIC | SLAB_RECLAIM_ACCOUNT | SLAB_ACCOUNT, init_once);
}

extern "C" {

void inode_init_once(struct inode *inode)
{
	memset(inode, 0, sizeof(*inode));
	INIT_HLIST_NODE(&inode->i_hash);
	INIT_LIST_HEAD(&inode->i_devices);
	INIT_LIST_HEAD(&inode->i_io_list);
	INIT_LIST_HEAD(&inode->i_wb_list);
	INIT_LIST_HEAD(&inode->i_lru);
	INIT_LIST_HEAD(&inode->i_sb_list);
}

int inode_init_always_gfp(struct super_block *sb, struct inode *inode, gfp_t)
{
	inode->i_sb = sb;
	inode->i_blkbits = sb->s_blocksize_bits;
	inode->i_flags = 0;
	inode_state_store(inode, 0);
	inode->i_opflags = sb->s_xattr ? IOP_XATTR : 0;
	atomic_set(&inode->i_count, 1);
	inode->i_op = &empty_iops;
	inode->i_fop = &no_open_fops;
	inode->i_ino = 0;
	inode->__i_nlink = 1;
	inode->i_uid = make_kuid(sb->s_user_ns, 0);
	inode->i_gid = make_kgid(sb->s_user_ns, 0);
	atomic64_set(&inode->i_sequence, 0);
	atomic_set(&inode->i_writecount, 0);
	atomic_set(&inode->i_dio_count, 0);
	atomic_set(&inode->i_readcount, 0);
	inode->i_size = 0;
	inode->i_blocks = 0;
	inode->i_bytes = 0;
	inode->i_generation = 0;
	inode->i_rdev = 0;
	inode->dirtied_when = 0;
	inode->i_wb = nullptr;
	inode->i_wb_frn_winner = 0;
	inode->i_wb_frn_avg_time = 0;
	inode->i_wb_frn_history = 0;
	inode->i_write_hint = 0;
	inode->i_pipe = nullptr;
	spin_lock_init(&inode->i_lock);
	init_rwsem(&inode->i_rwsem);
	// The page cache comes with the memory-management side; no mapping is attached yet.
	inode->i_mapping = nullptr;
	inode->i_private = nullptr;
	INIT_HLIST_HEAD(&inode->i_dentry);
	inode->i_acl = inode->i_default_acl = ACL_NOT_CACHED;
	inode->i_fsnotify_mask = 0;
	inode->i_flctx = nullptr;
	// The security hook answers as the capability module: nothing to attach.
	add_counter(nr_inodes, 1);
	return 0;
}

} // extern "C"

static void i_callback(struct rcu_head *head)
{
	struct inode *inode = container_of(head, struct inode, i_rcu);

	if (inode->free_inode)
		inode->free_inode(inode);
	else
		kmem_cache_free(inode_cachep, inode);
}

static struct inode *alloc_inode(struct super_block *sb)
{
	const struct super_operations *ops = sb->s_op;
	struct inode *inode;

	if (ops && ops->alloc_inode)
		inode = ops->alloc_inode(sb);
	else
		inode = static_cast<struct inode *>(
			kmem_cache_alloc_lru_noprof(inode_cachep, &sb->s_inode_lru, GFP_KERNEL));
	if (!inode)
		return nullptr;
	if (inode_init_always_gfp(sb, inode, GFP_NOFS)) {
		if (ops && ops->destroy_inode) {
			ops->destroy_inode(inode);
			if (!ops->free_inode)
				return nullptr;
		}
		inode->free_inode = ops ? ops->free_inode : nullptr;
		i_callback(&inode->i_rcu);
		return nullptr;
	}
	return inode;
}

static void __destroy_inode(struct inode *inode)
{
	forget_all_cached_acls(inode);
	if (unlikely(inode->i_flctx))
		locks_free_lock_context(inode);
	if (!inode->i_nlink) {
		WARN_ON(atomic_long_read(&inode->i_sb->s_remove_count) == 0);
		atomic_long_dec(&inode->i_sb->s_remove_count);
	}
	add_counter(nr_inodes, -1);
}

static void destroy_inode(struct inode *inode)
{
	const struct super_operations *ops = inode->i_sb->s_op;

	BUG_ON(!list_empty(&inode->i_lru));
	if (inode->i_fsnotify_marks)
		__fsnotify_inode_delete(inode);
	__destroy_inode(inode);
	if (ops && ops->destroy_inode) {
		ops->destroy_inode(inode);
		if (!ops->free_inode)
			return;
	}
	inode->free_inode = ops ? ops->free_inode : nullptr;
	call_rcu(&inode->i_rcu, i_callback);
}

extern "C" {

void inode_sb_list_add(struct inode *inode)
{
	struct super_block *sb = inode->i_sb;
	spin_guard guard(&sb->s_inode_list_lock);

	list_add(&inode->i_sb_list, &sb->s_inodes);
}

static void inode_sb_list_del(struct inode *inode)
{
	struct super_block *sb = inode->i_sb;

	if (list_empty(&inode->i_sb_list))
		return;
	spin_guard guard(&sb->s_inode_list_lock);
	list_del_init(&inode->i_sb_list);
}

struct inode *new_inode_pseudo(struct super_block *sb) { return alloc_inode(sb); }

struct inode *new_inode(struct super_block *sb)
{
	struct inode *inode = alloc_inode(sb);

	if (inode)
		inode_sb_list_add(inode);
	return inode;
}

void free_inode_nonrcu(struct inode *inode) { kmem_cache_free(inode_cachep, inode); }

// ---- Hash searches ----

// Entered with i_lock held (and the hash lock when hash_locked): sleep until eviction has
// unhashed the dying inode, then come back with the hash lock re-taken.
static void __wait_on_freeing_inode(struct inode *inode, bool hash_locked) __no_lock_analysis
{
	if (inode_unhashed(inode)) {
		WARN_ON(hash_locked);
		spin_unlock(&inode->i_lock);
		return;
	}
	struct wait_bit_queue_entry wbq;
	wbq.key.flags = state_word(inode);
	wbq.key.bit_nr = __I_NEW;
	wbq.key.timeout = 0;
	init_wait_entry(&wbq.wq_entry, 0);
	wbq.wq_entry.func = wake_bit_function;
	struct wait_queue_head *wq = bit_waitqueue(state_word(inode), __I_NEW);
	prepare_to_wait(wq, &wbq.wq_entry, TASK_UNINTERRUPTIBLE);
	spin_unlock(&inode->i_lock);
	if (hash_locked)
		spin_unlock(&inode_hash_lock);
	schedule();
	finish_wait(wq, &wbq.wq_entry);
	if (hash_locked)
		spin_lock(&inode_hash_lock);
}

static void __iget(struct inode *inode) { atomic_inc(&inode->i_count); }

// Called with inode_hash_lock held (hash_locked) or inside an RCU read section: the chains
// are RCU lists and inodes are freed after a grace period, so a lockless walk reads only
// live memory. A match is returned referenced; a dying one is waited for and the walk
// restarted; one still being created gives -ESTALE.
static struct inode *find_inode(struct super_block *sb, struct hlist_head *head,
				int (*test)(struct inode *, void *), void *data, bool by_ino,
				unsigned long ino, bool hash_locked) __no_lock_analysis
{
repeat:
	for (struct hlist_node *n = __atomic_load_n(&head->first, __ATOMIC_ACQUIRE); n;
	     n = __atomic_load_n(&n->next, __ATOMIC_ACQUIRE)) {
		struct inode *inode = hlist_entry(n, struct inode, i_hash);
		if (inode->i_sb != sb)
			continue;
		if (by_ino ? inode->i_ino != ino : !test(inode, data))
			continue;
		spin_lock(&inode->i_lock);
		if (inode->i_state & (I_FREEING | I_WILL_FREE)) {
			__wait_on_freeing_inode(inode, hash_locked);
			goto repeat;
		}
		if (inode->i_state & I_CREATING) {
			spin_unlock(&inode->i_lock);
			return (struct inode *)ERR_PTR(-ESTALE);
		}
		__iget(inode);
		spin_unlock(&inode->i_lock);
		return inode;
	}
	return nullptr;
}

static struct inode *find_inode_fast(struct super_block *sb, struct hlist_head *head,
				     unsigned long ino, bool hash_locked)
{
	return find_inode(sb, head, nullptr, nullptr, true, ino, hash_locked);
}

static void hash_link(struct inode *inode, struct hlist_head *head) __no_lock_analysis
{
	hlist_add_head_rcu(&inode->i_hash, head);
}

// A hit of a search, once its creator is done with it: null for one still being created
// under I_CREATING, -EAGAIN (search again) when its creator gave it up and unhashed it.
static struct inode *wait_for_hit(struct inode *inode)
{
	if (IS_ERR(inode))
		return nullptr;
	wait_on_inode(inode);
	if (inode_unhashed(inode)) {
		iput(inode);
		return (struct inode *)ERR_PTR(-EAGAIN);
	}
	return inode;
}

struct inode *ilookup5_nowait(struct super_block *sb, unsigned long hashval,
			      int (*test)(struct inode *, void *), void *data)
{
	struct inode *inode;
	{
		spin_guard guard(&inode_hash_lock);
		inode = find_inode(sb, inode_hashtable + hash(sb, hashval), test, data, false, 0, true);
	}
	return IS_ERR(inode) ? nullptr : inode;
}

struct inode *ilookup5(struct super_block *sb, unsigned long hashval,
		       int (*test)(struct inode *, void *), void *data)
{
	struct inode *inode;
again:
	inode = ilookup5_nowait(sb, hashval, test, data);
	if (inode) {
		inode = wait_for_hit(inode);
		if (IS_ERR(inode))
			goto again;
	}
	return inode;
}

struct inode *ilookup(struct super_block *sb, unsigned long ino)
{
	struct hlist_head *head = inode_hashtable + hash(sb, ino);
	struct inode *inode;
again:
	{
		rcu_read_guard rcu;
		inode = find_inode_fast(sb, head, ino, false);
	}
	if (inode) {
		inode = wait_for_hit(inode);
		if (IS_ERR(inode))
			goto again;
	}
	return inode;
}

struct inode *find_inode_nowait(struct super_block *sb, unsigned long hashval,
				int (*match)(struct inode *, unsigned long, void *), void *data)
{
	struct hlist_head *head = inode_hashtable + hash(sb, hashval);
	struct inode *inode;
	spin_guard guard(&inode_hash_lock);

	hlist_for_each_entry(inode, head, i_hash) {
		if (inode->i_sb != sb)
			continue;
		int mval = match(inode, hashval, data);
		if (mval == 0)
			continue;
		return mval == 1 ? inode : nullptr;
	}
	return nullptr;
}

// For callers inside an RCU read section: the first live match, without a reference.
struct inode *find_inode_rcu(struct super_block *sb, unsigned long hashval,
			     int (*test)(struct inode *, void *), void *data)
{
	struct hlist_head *head = inode_hashtable + hash(sb, hashval);

	for (struct hlist_node *n = __atomic_load_n(&head->first, __ATOMIC_ACQUIRE); n;
	     n = __atomic_load_n(&n->next, __ATOMIC_ACQUIRE)) {
		struct inode *inode = hlist_entry(n, struct inode, i_hash);
		if (inode->i_sb == sb && !(READ_ONCE(inode->i_state) & (I_FREEING | I_WILL_FREE)) &&
		    test(inode, data))
			return inode;
	}
	return nullptr;
}

struct inode *find_inode_by_ino_rcu(struct super_block *sb, unsigned long ino)
{
	struct hlist_head *head = inode_hashtable + hash(sb, ino);

	for (struct hlist_node *n = __atomic_load_n(&head->first, __ATOMIC_ACQUIRE); n;
	     n = __atomic_load_n(&n->next, __ATOMIC_ACQUIRE)) {
		struct inode *inode = hlist_entry(n, struct inode, i_hash);
		if (inode->i_ino == ino && inode->i_sb == sb &&
		    !(READ_ONCE(inode->i_state) & (I_FREEING | I_WILL_FREE)))
			return inode;
	}
	return nullptr;
}

struct inode *iget_locked(struct super_block *sb, unsigned long ino)
{
	struct hlist_head *head = inode_hashtable + hash(sb, ino);
	struct inode *inode;
again:
	{
		rcu_read_guard rcu;
		inode = find_inode_fast(sb, head, ino, false);
	}
	if (inode) {
		inode = wait_for_hit(inode);
		if (IS_ERR(inode))
			goto again;
		return inode;
	}

	inode = alloc_inode(sb);
	if (!inode)
		return nullptr;
	struct inode *old;
	{
		spin_guard guard(&inode_hash_lock);
		old = find_inode_fast(sb, head, ino, true);
		if (!old) {
			inode->i_ino = ino;
			spin_lock(&inode->i_lock);
			inode_state_store(inode, I_NEW);
			hash_link(inode, head);
			spin_unlock(&inode->i_lock);
			inode_sb_list_add(inode);
			return inode;
		}
	}
	// Another task inserted it meanwhile: use that one.
	destroy_inode(inode);
	inode = wait_for_hit(old);
	if (IS_ERR(inode))
		goto again;
	return inode;
}

struct inode *inode_insert5(struct inode *inode, unsigned long hashval,
			    int (*test)(struct inode *, void *), int (*set)(struct inode *, void *),
			    void *data) __no_lock_analysis
{
	struct hlist_head *head = inode_hashtable + hash(inode->i_sb, hashval);
	struct inode *old;
again:
	spin_lock(&inode_hash_lock);
	old = find_inode(inode->i_sb, head, test, data, false, 0, true);
	if (old) {
		spin_unlock(&inode_hash_lock);
		old = wait_for_hit(old);
		if (IS_ERR(old))
			goto again;
		return old;
	}
	if (set && set(inode, data)) {
		spin_unlock(&inode_hash_lock);
		return nullptr;
	}
	spin_lock(&inode->i_lock);
	inode_state_store(inode, inode->i_state | I_NEW);
	hash_link(inode, head);
	spin_unlock(&inode->i_lock);
	if (list_empty(&inode->i_sb_list))
		inode_sb_list_add(inode);
	spin_unlock(&inode_hash_lock);
	return inode;
}

// The miss path of the iget5 lookups: a new inode inserted, or the one another task
// inserted first.
static struct inode *insert_fresh(struct super_block *sb, unsigned long hashval,
				  int (*test)(struct inode *, void *), int (*set)(struct inode *, void *),
				  void *data)
{
	struct inode *fresh = alloc_inode(sb);
	if (!fresh)
		return nullptr;
	struct inode *inode = inode_insert5(fresh, hashval, test, set, data);
	if (inode != fresh)
		destroy_inode(fresh);
	return inode;
}

struct inode *iget5_locked(struct super_block *sb, unsigned long hashval,
			   int (*test)(struct inode *, void *), int (*set)(struct inode *, void *),
			   void *data)
{
	struct inode *inode = ilookup5(sb, hashval, test, data);

	if (inode)
		return inode;
	return insert_fresh(sb, hashval, test, set, data);
}

// iget5_locked whose first search runs under RCU without the hash lock: test must be safe
// on an inode that is being freed.
struct inode *iget5_locked_rcu(struct super_block *sb, unsigned long hashval,
			       int (*test)(struct inode *, void *), int (*set)(struct inode *, void *),
			       void *data)
{
	struct hlist_head *head = inode_hashtable + hash(sb, hashval);
	struct inode *inode;
again:
	{
		rcu_read_guard rcu;
		inode = find_inode(sb, head, test, data, false, 0, false);
	}
	if (inode) {
		inode = wait_for_hit(inode);
		if (IS_ERR(inode))
			goto again;
		return inode;
	}
	return insert_fresh(sb, hashval, test, set, data);
}

int insert_inode_locked(struct inode *inode) __no_lock_analysis
{
	struct super_block *sb = inode->i_sb;
	unsigned long ino = inode->i_ino;
	struct hlist_head *head = inode_hashtable + hash(sb, ino);

	for (;;) {
		struct inode *old = nullptr;

		spin_lock(&inode_hash_lock);
		hlist_for_each_entry(old, head, i_hash) {
			if (old->i_ino != ino || old->i_sb != sb)
				continue;
			spin_lock(&old->i_lock);
			if (old->i_state & (I_FREEING | I_WILL_FREE)) {
				spin_unlock(&old->i_lock);
				continue;
			}
			break;
		}
		if (!old) {
			spin_lock(&inode->i_lock);
			inode_state_store(inode, inode->i_state | I_NEW | I_CREATING);
			hash_link(inode, head);
			spin_unlock(&inode->i_lock);
			spin_unlock(&inode_hash_lock);
			return 0;
		}
		if (old->i_state & I_CREATING) {
			spin_unlock(&old->i_lock);
			spin_unlock(&inode_hash_lock);
			return -EBUSY;
		}
		__iget(old);
		spin_unlock(&old->i_lock);
		spin_unlock(&inode_hash_lock);
		wait_on_inode(old);
		if (!inode_unhashed(old)) {
			iput(old);
			return -EBUSY;
		}
		iput(old);
	}
}

int insert_inode_locked4(struct inode *inode, unsigned long hashval,
			 int (*test)(struct inode *, void *), void *data)
{
	struct inode *old;

	inode->i_state |= I_CREATING;
	old = inode_insert5(inode, hashval, test, nullptr, data);
	if (old != inode) {
		iput(old);
		return -EBUSY;
	}
	return 0;
}

void __insert_inode_hash(struct inode *inode, unsigned long hashval)
{
	struct hlist_head *head = inode_hashtable + hash(inode->i_sb, hashval);
	spin_guard guard(&inode_hash_lock);
	spin_guard iguard(&inode->i_lock);

	hash_link(inode, head);
}

void __remove_inode_hash(struct inode *inode)
{
	spin_guard guard(&inode_hash_lock);
	spin_guard iguard(&inode->i_lock);

	hlist_del_init_rcu(&inode->i_hash);
}

void unlock_new_inode(struct inode *inode)
{
	{
		spin_guard guard(&inode->i_lock);
		WARN_ON(!(inode->i_state & I_NEW));
		inode_state_store(inode, inode->i_state & ~(I_NEW | I_CREATING));
	}
	wake_up_inode_new(inode);
}

void discard_new_inode(struct inode *inode)
{
	{
		spin_guard guard(&inode->i_lock);
		WARN_ON(!(inode->i_state & I_NEW));
		inode_state_store(inode, inode->i_state & ~I_NEW);
	}
	wake_up_inode_new(inode);
	iput(inode);
}

struct inode *igrab(struct inode *inode)
{
	spin_guard guard(&inode->i_lock);

	if (inode->i_state & (I_FREEING | I_WILL_FREE))
		return nullptr;
	__iget(inode);
	return inode;
}

void ihold(struct inode *inode) { WARN_ON(atomic_inc_return(&inode->i_count) < 2); }

// ---- Numbers ----

static constinit DEFINE_SPINLOCK(iunique_lock);
static constinit unsigned int iunique_counter = 0;

static bool test_inode_iunique(struct super_block *sb, unsigned long ino)
{
	struct hlist_head *b = inode_hashtable + hash(sb, ino);
	struct inode *inode;
	spin_guard guard(&inode_hash_lock);

	hlist_for_each_entry(inode, b, i_hash) {
		if (inode->i_ino == ino && inode->i_sb == sb)
			return false;
	}
	return true;
}

unsigned long iunique(struct super_block *sb, unsigned long max_reserved)
{
	spin_guard guard(&iunique_lock);
	unsigned long res;

	do {
		if (iunique_counter <= max_reserved)
			iunique_counter = (unsigned int)(max_reserved + 1);
		res = iunique_counter++;
	} while (!test_inode_iunique(sb, res));
	return res;
}

constexpr unsigned int LAST_INO_BATCH = 1024;

unsigned int get_next_ino(void)
{
	preempt_disable();
	unsigned int *p = this_cpu_ptr(&last_ino);
	unsigned int res = *p;

	if (!(res % LAST_INO_BATCH))
		res = (unsigned int)atomic_fetch_add(LAST_INO_BATCH, &shared_last_ino);
	res++;
	if (!res)
		res++;
	*p = res;
	preempt_enable();
	return res;
}

// ---- Diagnostics ----

extern "C" long copy_from_kernel_nofault(void *dst, const void *src, size_t size);
extern "C" long strncpy_from_kernel_nofault(char *dst, const void *unsafe_addr, long count);

// What can be read safely of a mapping that may be corrupt: every field through a copy
// that survives a bad address.
void dump_mapping(const struct address_space *mapping)
{
	struct inode *host;
	const struct address_space_operations *a_ops;
	struct hlist_node *dentry_first;
	struct dentry *dentry_ptr;
	struct dentry dentry;
	unsigned long ino;
	char fname[64] = {};

	if (copy_from_kernel_nofault(&host, &mapping->host, sizeof(host)) ||
	    copy_from_kernel_nofault(&a_ops, &mapping->a_ops, sizeof(a_ops))) {
		pr_warn("invalid mapping:%px\n", mapping);
		return;
	}
	if (!host) {
		pr_warn("aops:%ps\n", a_ops);
		return;
	}
	if (copy_from_kernel_nofault(&dentry_first, &host->i_dentry.first, sizeof(dentry_first)) ||
	    copy_from_kernel_nofault(&ino, &host->i_ino, sizeof(ino))) {
		pr_warn("aops:%ps invalid inode:%px\n", a_ops, host);
		return;
	}
	if (!dentry_first) {
		pr_warn("aops:%ps ino:%lx\n", a_ops, ino);
		return;
	}
	dentry_ptr = container_of(dentry_first, struct dentry, d_u.d_alias);
	if (copy_from_kernel_nofault(&dentry, dentry_ptr, sizeof(dentry)) || !dentry.d_parent ||
	    !dentry.d_name.name) {
		pr_warn("aops:%ps ino:%lx invalid dentry:%px\n", a_ops, ino, dentry_ptr);
		return;
	}
	if (strncpy_from_kernel_nofault(fname, dentry.d_name.name, sizeof(fname) - 1) < 0)
		strscpy(fname, "<invalid>");
	pr_warn("aops:%ps ino:%lx dentry name(?):\"%s\"\n", a_ops, ino, fname);
}

// ---- Link counts and small helpers ----

void clear_nlink(struct inode *inode)
{
	if (inode->i_nlink) {
		inode->__i_nlink = 0;
		atomic_long_inc(&inode->i_sb->s_remove_count);
	}
}

void set_nlink(struct inode *inode, unsigned int nlink)
{
	if (!nlink) {
		clear_nlink(inode);
		return;
	}
	if (inode->i_nlink == 0)
		atomic_long_dec(&inode->i_sb->s_remove_count);
	inode->__i_nlink = nlink;
}

void drop_nlink(struct inode *inode)
{
	// At 0 the count is left at 0: dropping a link that does not exist is reported only.
	if (WARN_ON(inode->i_nlink == 0))
		return;
	inode->__i_nlink--;
	if (!inode->i_nlink)
		atomic_long_inc(&inode->i_sb->s_remove_count);
}

void inc_nlink(struct inode *inode)
{
	if (inode->i_nlink == 0) {
		WARN_ON(!(inode->i_state & I_LINKABLE));
		atomic_long_dec(&inode->i_sb->s_remove_count);
	}
	inode->__i_nlink++;
}

void inode_set_flags(struct inode *inode, unsigned int flags, unsigned int mask)
{
	WARN_ON_ONCE(flags & ~mask);
	unsigned int old = __atomic_load_n(&inode->i_flags, __ATOMIC_RELAXED);
	while (!__atomic_compare_exchange_n(&inode->i_flags, &old, (old & ~mask) | flags, false,
					    __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
	}
}

bool inode_needs_sync(struct inode *inode)
{
	if ((inode->i_sb->s_flags & SB_SYNCHRONOUS) || (inode->i_flags & S_SYNC))
		return true;
	return S_ISDIR(inode->i_mode) &&
	       ((inode->i_sb->s_flags & SB_DIRSYNC) || (inode->i_flags & S_DIRSYNC));
}

// Device and FIFO files: character devices open through the character-device registry;
// the block and pipe open operations come with those layers, until then the default table
// stays and only the device number is stored.
void init_special_inode(struct inode *inode, umode_t mode, dev_t rdev)
{
	inode->i_mode = mode;
	if (S_ISCHR(mode)) {
		inode->i_fop = &def_chr_fops;
		inode->i_rdev = rdev;
	} else if (S_ISBLK(mode))
		inode->i_rdev = rdev;
	else if (S_ISFIFO(mode))
		inode->i_fop = &pipefifo_fops;
	else if (S_ISSOCK(mode))
		;
	else
		pr_debug("init_special_inode: bogus i_mode (%o) for inode %s:%lu\n", mode,
			 inode->i_sb->s_id, inode->i_ino);
}

// ---- Lifetime ----

int generic_delete_inode(struct inode *) { return 1; }

static bool generic_drop_inode(struct inode *inode)
{
	return !inode->i_nlink || inode_unhashed(inode);
}

// With i_lock held. There is no page cache yet, so every mapping counts as shrinkable.
static void __inode_add_lru(struct inode *inode, bool rotate) __requires_lock(inode->i_lock)
{
	if (inode->i_state & (I_DIRTY_ALL | I_SYNC | I_FREEING | I_WILL_FREE))
		return;
	if (atomic_read(&inode->i_count))
		return;
	if (!(inode->i_sb->s_flags & SB_ACTIVE))
		return;
	if (list_lru_add_obj(&inode->i_sb->s_inode_lru, &inode->i_lru))
		add_counter(nr_unused, 1);
	else if (rotate)
		inode_state_store(inode, inode->i_state | I_REFERENCED);
}

void inode_add_lru(struct inode *inode)
{
	spin_guard guard(&inode->i_lock);
	__inode_add_lru(inode, false);
}

static void inode_lru_list_del(struct inode *inode)
{
	if (list_lru_del_obj(&inode->i_sb->s_inode_lru, &inode->i_lru))
		add_counter(nr_unused, -1);
}

void clear_inode(struct inode *inode)
{
	BUG_ON(!(inode->i_state & I_FREEING));
	BUG_ON(inode->i_state & I_CLEAR);
	BUG_ON(!list_empty(&inode->i_wb_list));
	inode_state_store(inode, I_FREEING | I_CLEAR);
}

static void evict(struct inode *inode)
{
	const struct super_operations *op = inode->i_sb->s_op;

	BUG_ON(!(inode->i_state & I_FREEING));
	BUG_ON(!list_empty(&inode->i_lru));
	if (!list_empty(&inode->i_io_list))
		list_del_init(&inode->i_io_list);
	inode_sb_list_del(inode);

	// No isolation pin or writeback can be in flight: the LRU strips no page cache here
	// and writeback is not built.
	if (op && op->evict_inode) {
		op->evict_inode(inode);
	} else {
		// The inode's own cache goes with it; one it only borrows stays.
		if (inode->i_mapping && inode->i_mapping->host == inode)
			truncate_inode_pages_final(inode->i_mapping);
		clear_inode(inode);
	}
	if (S_ISCHR(inode->i_mode) && inode->i_cdev)
		cd_forget(inode);

	remove_inode_hash(inode);
	{
		spin_guard guard(&inode->i_lock);
		wake_up_inode_new(inode);
		BUG_ON(inode->i_state != (I_FREEING | I_CLEAR));
	}
	destroy_inode(inode);
}

static void dispose_list(struct list_head *head)
{
	while (!list_empty(head)) {
		struct inode *inode = list_first_entry(head, struct inode, i_lru);
		list_del_init(&inode->i_lru);
		evict(inode);
		cond_resched();
	}
}

// The final drop, entered with i_lock held.
static void iput_final(struct inode *inode) __no_lock_analysis
{
	struct super_block *sb = inode->i_sb;
	const struct super_operations *op = sb->s_op;
	unsigned long state;
	int drop;

	WARN_ON(inode->i_state & I_NEW);
	if (op && op->drop_inode)
		drop = op->drop_inode(inode);
	else
		drop = generic_drop_inode(inode);

	if (!drop && !(inode->i_state & I_DONTCACHE) && (sb->s_flags & SB_ACTIVE)) {
		__inode_add_lru(inode, true);
		spin_unlock(&inode->i_lock);
		return;
	}
	state = inode->i_state;
	if (!drop) {
		// Written back before it goes: writeback is not built, so there is nothing to write.
		inode_state_store(inode, state | I_WILL_FREE);
		spin_unlock(&inode->i_lock);
		spin_lock(&inode->i_lock);
		state = inode->i_state;
		WARN_ON(state & I_NEW);
		state &= ~I_WILL_FREE;
	}
	inode_state_store(inode, state | I_FREEING);
	if (!list_empty(&inode->i_lru))
		inode_lru_list_del(inode);
	spin_unlock(&inode->i_lock);
	evict(inode);
}

void iput(struct inode *inode) __no_lock_analysis
{
	if (!inode)
		return;
	BUG_ON(inode->i_state & I_CLEAR);
	for (;;) {
		// Only the last reference takes the lock.
		int c = atomic_read(&inode->i_count);
		while (c > 1) {
			if (atomic_try_cmpxchg(&inode->i_count, &c, c - 1))
				return;
		}
		spin_lock(&inode->i_lock);
		if (!atomic_dec_and_test(&inode->i_count)) {
			spin_unlock(&inode->i_lock);
			return;
		}
		if (inode->i_nlink && (inode->i_state & I_DIRTY_TIME)) {
			// Lazy timestamps become a metadata write before the inode may go: writeback
			// is not built, so the dirt is turned into synchronous-metadata dirt here.
			atomic_inc(&inode->i_count);
			inode_state_store(inode, (inode->i_state & ~I_DIRTY_TIME) | I_DIRTY_SYNC);
			spin_unlock(&inode->i_lock);
			continue;
		}
		iput_final(inode);
		return;
	}
}

static enum lru_status inode_lru_isolate(struct list_head *item, struct list_lru_one *lru, spinlock_t *,
					 void *arg) __no_lock_analysis
{
	auto *freeable = static_cast<struct list_head *>(arg);
	struct inode *inode = container_of(item, struct inode, i_lru);

	if (!spin_trylock(&inode->i_lock))
		return LRU_SKIP;
	if (atomic_read(&inode->i_count) || (inode->i_state & ~I_REFERENCED)) {
		list_lru_isolate(lru, &inode->i_lru);
		spin_unlock(&inode->i_lock);
		add_counter(nr_unused, -1);
		return LRU_REMOVED;
	}
	if (inode->i_state & I_REFERENCED) {
		inode_state_store(inode, inode->i_state & ~I_REFERENCED);
		spin_unlock(&inode->i_lock);
		return LRU_ROTATE;
	}
	WARN_ON(inode->i_state & I_NEW);
	inode_state_store(inode, inode->i_state | I_FREEING);
	list_lru_isolate_move(lru, &inode->i_lru, freeable);
	spin_unlock(&inode->i_lock);
	add_counter(nr_unused, -1);
	return LRU_REMOVED;
}

long prune_icache_sb(struct super_block *sb, struct shrink_control *sc)
{
	LIST_HEAD(freeable);
	unsigned long freed = list_lru_walk_one(&sb->s_inode_lru, sc->nid, sc->memcg,
						inode_lru_isolate, &freeable, &sc->nr_to_scan);
	dispose_list(&freeable);
	return (long)freed;
}

static void evict_inodes_common(struct super_block *sb, bool check_count) __no_lock_analysis
{
	LIST_HEAD(dispose);
	struct inode *inode, *next;
again:
	spin_lock(&sb->s_inode_list_lock);
	list_for_each_entry_safe(inode, next, &sb->s_inodes, i_sb_list) {
		if (check_count && atomic_read(&inode->i_count))
			continue;
		spin_lock(&inode->i_lock);
		if (atomic_read(&inode->i_count) ||
		    (inode->i_state & (I_NEW | I_FREEING | I_WILL_FREE))) {
			spin_unlock(&inode->i_lock);
			continue;
		}
		inode_state_store(inode, inode->i_state | I_FREEING);
		if (!list_empty(&inode->i_lru))
			inode_lru_list_del(inode);
		spin_unlock(&inode->i_lock);
		list_add(&inode->i_lru, &dispose);
		if (need_resched()) {
			spin_unlock(&sb->s_inode_list_lock);
			cond_resched();
			dispose_list(&dispose);
			goto again;
		}
	}
	spin_unlock(&sb->s_inode_list_lock);
	dispose_list(&dispose);
}

void evict_inodes(struct super_block *sb) { evict_inodes_common(sb, true); }
void invalidate_inodes(struct super_block *sb) { evict_inodes_common(sb, false); }

long get_nr_dirty_inodes(void)
{
	long n = get_nr_inodes() - get_nr_inodes_unused();
	return n > 0 ? n : 0;
}

} // extern "C"
