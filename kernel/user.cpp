// Per-user records: one per kernel uid in use, whatever the namespace, holding the global
// per-user accounts (epoll watches, in-flight descriptors, pipe buffers, locked memory and a
// message rate limit). They live in a small hash from the "uid_cache" slab.
#define pr_fmt(fmt) "user: " fmt
#include <orvex/init.h>
#include <orvex/jiffies.h>
#include <orvex/panic.h>
#include <orvex/refcount.h>
#include <orvex/sched/user.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include <orvex/user_namespace.h>

extern "C" {

struct user_struct root_user = {
	.__count = REFCOUNT_INIT(1),
	.epoll_watches = {},
	.unix_inflight = 0,
	.pipe_bufs = ATOMIC_LONG_INIT(0),
	.uidhash_node = {},
	.uid = { 0 },
	.locked_vm = ATOMIC_LONG_INIT(0),
	.ratelimit = RATELIMIT_STATE_INIT_FLAGS(root_user.ratelimit, HZ, 100,
						 RATELIMIT_MSG_ON_RELEASE),
};

} // extern "C"

namespace {

constexpr unsigned int UIDHASH_BITS = 7;
constexpr unsigned int UIDHASH_SZ = 1U << UIDHASH_BITS;
constexpr unsigned int UIDHASH_MASK = UIDHASH_SZ - 1;

struct kmem_cache *uid_cachep;
struct hlist_head uidhash_table[UIDHASH_SZ];
DEFINE_SPINLOCK(uidhash_lock);

struct hlist_head *uidhashentry(kuid_t uid)
{
	return &uidhash_table[((uid.val >> UIDHASH_BITS) + uid.val) & UIDHASH_MASK];
}

struct user_struct *uid_hash_find(kuid_t uid, struct hlist_head *hashent)
{
	struct user_struct *user;

	hlist_for_each_entry(user, hashent, uidhash_node) {
		if (uid_eq(user->uid, uid)) {
			refcount_inc(&user->__count);
			return user;
		}
	}
	return nullptr;
}

bool user_epoll_alloc(struct user_struct *up) { return percpu_counter_init(&up->epoll_watches, 0, GFP_KERNEL) == 0; }

void user_epoll_free(struct user_struct *up) { percpu_counter_destroy(&up->epoll_watches); }

// The lock is held, taken by the final decrement; interrupts are off.
void free_user(struct user_struct *up, unsigned long flags) __no_lock_analysis
{
	hlist_del_init(&up->uidhash_node);
	spin_unlock_irqrestore(&uidhash_lock, flags);
	user_epoll_free(up);
	kmem_cache_free(uid_cachep, up);
}

} // namespace

extern "C" {

struct user_struct *find_user(kuid_t uid)
{
	spin_irqsave_guard guard(&uidhash_lock);
	return uid_hash_find(uid, uidhashentry(uid));
}

// The final reference takes the lock in the same step as the decrement.
void free_uid(struct user_struct *up) __no_lock_analysis
{
	unsigned long flags;

	if (!up)
		return;
	if (refcount_dec_and_lock_irqsave(&up->__count, &uidhash_lock, &flags))
		free_user(up, flags);
}

struct user_struct *alloc_uid(kuid_t uid)
{
	struct hlist_head *hashent = uidhashentry(uid);
	struct user_struct *up;

	{
		spin_irqsave_guard guard(&uidhash_lock);
		up = uid_hash_find(uid, hashent);
	}
	if (up)
		return up;

	struct user_struct *new_ = (struct user_struct *)kmem_cache_zalloc(uid_cachep, GFP_KERNEL);
	if (!new_)
		return nullptr;
	new_->uid = uid;
	refcount_set(&new_->__count, 1);
	if (!user_epoll_alloc(new_)) {
		kmem_cache_free(uid_cachep, new_);
		return nullptr;
	}
	ratelimit_state_init(&new_->ratelimit, HZ, 100);
	ratelimit_set_flags(&new_->ratelimit, RATELIMIT_MSG_ON_RELEASE);

	{
		spin_irqsave_guard guard(&uidhash_lock);
		up = uid_hash_find(uid, hashent);
		if (!up) {
			hlist_add_head(&new_->uidhash_node, hashent);
			return new_;
		}
	}
	// Another task made the record meanwhile: use that one.
	user_epoll_free(new_);
	kmem_cache_free(uid_cachep, new_);
	return up;
}

} // extern "C"

extern "C" int __init uid_cache_init(void)
{
	uid_cachep = kmem_cache_create("uid_cache", sizeof(struct user_struct), 0,
				       SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	for (struct hlist_head &h : uidhash_table)
		INIT_HLIST_HEAD(&h);
	if (!user_epoll_alloc(&root_user))
		panic("root_user epoll percpu counter alloc failed");
	spin_irqsave_guard guard(&uidhash_lock);
	hlist_add_head(&root_user.uidhash_node, uidhashentry(KUIDT_INIT(0)));
	return 0;
}
core_initcall(uid_cache_init);
