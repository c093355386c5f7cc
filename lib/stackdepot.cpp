// The stack depot: each distinct stack trace is stored once, in large pools, and named by a
// 32-bit handle (pool number + 1, offset in 16-byte units, five bits for the caller). A
// hash table finds known traces without locks; persistent records are never freed,
// reference-counted ones go to a free list at their last put and are reused only after an
// RCU grace period, so a lookup running at the same time never mistakes a reused record for
// its old trace.
#include <orvex/stackdepot.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/init.h>
#include <orvex/jhash.h>
#include <orvex/kernel.h>
#include <orvex/kstrtox.h>
#include <orvex/mm.h>
#include <orvex/mutex.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include <orvex/stacktrace.h>
#include <orvex/string.h>

#undef pr_fmt
#define pr_fmt(fmt) "stackdepot: " fmt

namespace {

constexpr u32 STACK_HASH_SEED = 0x9747b28c;
constexpr unsigned long STACK_BUCKET_NUMBER_ORDER_MIN = 12;
constexpr unsigned long STACK_BUCKET_NUMBER_ORDER_MAX = 20;
constexpr size_t DEPOT_RECORD_HEADER = offsetof(struct stack_record, entries);
static_assert(DEPOT_RECORD_HEADER == 32);
// A pool's own allocation: only the caller's reclaim, I/O and filesystem permissions, and
// never retried, from the reserves or with a warning.
constexpr gfp_t DEPOT_GFP_KEEP = (gfp_t)0xce0;
constexpr gfp_t DEPOT_GFP_ADD = __GFP_NORETRY | __GFP_NOMEMALLOC | __GFP_NOWARN;

struct list_head *stack_table;
unsigned int stack_hash_mask;
void *stack_pools[DEPOT_MAX_POOLS];
int pools_num; // published after the pool pointer
size_t pool_offset = DEPOT_POOL_SIZE;
void *new_pool;
LIST_HEAD(free_stacks);
DEFINE_RAW_SPINLOCK(pool_lock);
long counters[DEPOT_COUNTER_COUNT];
DEFINE_MUTEX(stack_depot_init_mutex);

// Insertion at the bucket head, published only once the record is complete.
void bucket_add(struct list_head *bucket, struct stack_record *rec)
{
	struct list_head *first = bucket->next;
	rec->hash_list.next = first;
	rec->hash_list.prev = bucket;
	first->prev = &rec->hash_list;
	__atomic_store_n(&bucket->next, &rec->hash_list, __ATOMIC_RELEASE);
}

// Unlinking leaves the record's own link intact for lookups already walking past it.
void bucket_del(struct stack_record *rec)
{
	struct list_head *prev = rec->hash_list.prev, *next = rec->hash_list.next;
	next->prev = prev;
	__atomic_store_n(&prev->next, next, __ATOMIC_RELEASE);
}

struct stack_record *find_stack(struct list_head *bucket, const unsigned long *entries,
				unsigned int size, u32 hash, unsigned int depot_flags)
{
	for (struct list_head *pos = __atomic_load_n(&bucket->next, __ATOMIC_ACQUIRE); pos != bucket;
	     pos = __atomic_load_n(&pos->next, __ATOMIC_ACQUIRE)) {
		struct stack_record *rec = container_of(pos, struct stack_record, hash_list);
		if (rec->hash != hash || rec->size != size)
			continue;
		if (memcmp(rec->entries, entries, size * sizeof(entries[0])))
			continue;
		// A record on its way to the free list is passed over.
		if ((depot_flags & STACK_DEPOT_FLAG_GET) && !refcount_inc_not_zero(&rec->count))
			continue;
		return rec;
	}
	return nullptr;
}

// A place of `size` bytes in the newest pool, opening the next pool when it is full.
struct stack_record *depot_pop_free_pool(void **prealloc, size_t size) __requires_lock(pool_lock)
{
	if (pool_offset + size > DEPOT_POOL_SIZE) {
		if (pools_num >= (int)DEPOT_MAX_POOLS) {
			WARN_ONCE(1, "Stack depot reached limit capacity");
			return nullptr;
		}
		void *pool = new_pool;
		if (pool) {
			new_pool = nullptr;
		} else if (*prealloc) {
			pool = *prealloc;
			*prealloc = nullptr;
		} else {
			return nullptr;
		}
		stack_pools[pools_num] = pool;
		__atomic_store_n(&pools_num, pools_num + 1, __ATOMIC_RELEASE);
		pool_offset = 0;
	}
	struct stack_record *rec = (struct stack_record *)((char *)stack_pools[pools_num - 1] + pool_offset);
	rec->handle.handle = 0;
	rec->handle.pool_index_plus_1 = (u32)pools_num;
	rec->handle.offset = (u32)(pool_offset >> DEPOT_STACK_ALIGN);
	INIT_LIST_HEAD(&rec->hash_list);
	pool_offset += size;
	return rec;
}

// The oldest freed record, once a grace period has passed since its free.
struct stack_record *depot_pop_free(void) __requires_lock(pool_lock)
{
	if (list_empty(&free_stacks))
		return nullptr;
	struct stack_record *rec = list_first_entry(&free_stacks, struct stack_record, free_list);
	if (!poll_state_synchronize_rcu(rec->rcu_state))
		return nullptr;
	list_del(&rec->free_list);
	counters[DEPOT_COUNTER_FREELIST_SIZE]--;
	return rec;
}

struct stack_record *depot_alloc_stack(const unsigned long *entries, unsigned int nr_entries,
				       u32 hash, unsigned int depot_flags, void **prealloc)
	__requires_lock(pool_lock)
{
	if (WARN_ON_ONCE(!nr_entries))
		return nullptr;
	nr_entries = min(nr_entries, STACK_DEPOT_MAX_FRAMES);
	struct stack_record *rec;
	size_t size;
	if (depot_flags & STACK_DEPOT_FLAG_GET) {
		size = sizeof(struct stack_record);
		rec = depot_pop_free();
		if (!rec)
			rec = depot_pop_free_pool(prealloc, size);
		if (!rec)
			return nullptr;
		refcount_set(&rec->count, 1);
		counters[DEPOT_COUNTER_REFD_ALLOCS]++;
		counters[DEPOT_COUNTER_REFD_INUSE]++;
	} else {
		size = ALIGN(DEPOT_RECORD_HEADER + nr_entries * sizeof(unsigned long),
			     1UL << DEPOT_STACK_ALIGN);
		rec = depot_pop_free_pool(prealloc, size);
		if (!rec)
			return nullptr;
		refcount_set(&rec->count, REFCOUNT_SATURATED);
		counters[DEPOT_COUNTER_PERSIST_COUNT]++;
		counters[DEPOT_COUNTER_PERSIST_BYTES] += (long)size;
	}
	rec->hash = hash;
	rec->size = nr_entries;
	memcpy(rec->entries, entries, nr_entries * sizeof(entries[0]));
	return rec;
}

struct stack_record *depot_fetch_stack(depot_stack_handle_t handle)
{
	union handle_parts parts = {handle};
	int pools = __atomic_load_n(&pools_num, __ATOMIC_ACQUIRE);
	int index = (int)parts.pool_index_plus_1 - 1;
	if (index < 0 || index >= pools) {
		WARN(1, "pool index %d out of bounds (%d) for stack id %08x\n", index, pools, handle);
		return nullptr;
	}
	void *pool = stack_pools[index];
	if (WARN_ON(!pool))
		return nullptr;
	struct stack_record *rec =
		(struct stack_record *)((char *)pool + ((size_t)parts.offset << DEPOT_STACK_ALIGN));
	if (WARN_ON(!refcount_read(&rec->count)))
		return nullptr;
	return rec;
}

void depot_free_stack(struct stack_record *rec)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&pool_lock, flags);
	bucket_del(rec);
	rec->rcu_state = get_state_synchronize_rcu();
	list_add_tail(&rec->free_list, &free_stacks);
	counters[DEPOT_COUNTER_FREELIST_SIZE]++;
	counters[DEPOT_COUNTER_REFD_FREES]++;
	counters[DEPOT_COUNTER_REFD_INUSE]--;
	raw_spin_unlock_irqrestore(&pool_lock, flags);
}

void init_buckets(void)
{
	for (unsigned int i = 0; i <= stack_hash_mask; i++)
		INIT_LIST_HEAD(&stack_table[i]);
}

int __init disable_stack_depot(char *str)
{
	return kstrtobool(str, &stack_depot_disabled);
}
early_param("stack_depot_disable", disable_stack_depot);

} // namespace

extern "C" {

bool stack_depot_disabled;
bool __stack_depot_early_init_requested;
bool __stack_depot_early_init_passed;

void stack_depot_request_early_init(void)
{
	// Too late once the boot table has been sized.
	WARN_ON(__stack_depot_early_init_passed);
	__stack_depot_early_init_requested = true;
}

int stack_depot_early_init(void)
{
	if (WARN_ON(__stack_depot_early_init_passed))
		return 0;
	__stack_depot_early_init_passed = true;
	if (stack_depot_disabled) {
		pr_info("disabled\n");
		return 0;
	}
	if (!__stack_depot_early_init_requested)
		return 0;
	pr_info("allocating hash table via alloc_large_system_hash\n");
	stack_table = (struct list_head *)alloc_large_system_hash(
		"stackdepot", sizeof(struct list_head), 0, 14, HASH_EARLY, nullptr, &stack_hash_mask,
		1UL << STACK_BUCKET_NUMBER_ORDER_MIN, 1UL << STACK_BUCKET_NUMBER_ORDER_MAX);
	if (!stack_table) {
		pr_err("hash table allocation failed, disabling\n");
		stack_depot_disabled = true;
		return -ENOMEM;
	}
	init_buckets();
	return 0;
}

int stack_depot_init(void)
{
	int ret = 0;
	mutex_lock(&stack_depot_init_mutex);
	if (!stack_depot_disabled && !stack_table) {
		unsigned long entries = nr_free_buffer_pages();
		entries = entries <= 1 ? 1 : 1UL << (64 - __builtin_clzl(entries - 1));
		entries = clamp(entries >> 2, 1UL << STACK_BUCKET_NUMBER_ORDER_MIN,
				1UL << STACK_BUCKET_NUMBER_ORDER_MAX);
		pr_info("allocating hash table of %lu entries via kvcalloc\n", entries);
		struct list_head *table =
			(struct list_head *)kvcalloc(entries, sizeof(struct list_head), GFP_KERNEL);
		if (!table) {
			pr_err("hash table allocation failed, disabling\n");
			stack_depot_disabled = true;
			ret = -ENOMEM;
		} else {
			stack_hash_mask = (unsigned int)(entries - 1);
			stack_table = table;
			init_buckets();
		}
	}
	mutex_unlock(&stack_depot_init_mutex);
	return ret;
}

depot_stack_handle_t stack_depot_save_flags(unsigned long *entries, unsigned int nr_entries,
					    gfp_t alloc_flags, unsigned int depot_flags)
{
	bool can_alloc = depot_flags & STACK_DEPOT_FLAG_CAN_ALLOC;
	void *prealloc = nullptr;
	depot_stack_handle_t handle = 0;
	unsigned long flags;

	if (WARN_ON(depot_flags & ~STACK_DEPOT_FLAGS_MASK))
		return 0;
	// Frames of the interrupted context say nothing about the caller.
	nr_entries = filter_irq_stacks(entries, nr_entries);
	if (!nr_entries || stack_depot_disabled || !stack_table)
		return 0;
	nr_entries = min(nr_entries, STACK_DEPOT_MAX_FRAMES);

	u32 hash = jhash2((const u32 *)entries, nr_entries * sizeof(entries[0]) / sizeof(u32),
			  STACK_HASH_SEED);
	struct list_head *bucket = &stack_table[hash & stack_hash_mask];

	rcu_read_lock();
	struct stack_record *found = find_stack(bucket, entries, nr_entries, hash, depot_flags);
	rcu_read_unlock();
	if (found)
		return found->handle.handle;

	if (can_alloc && !__atomic_load_n(&new_pool, __ATOMIC_RELAXED)) {
		alloc_flags &= DEPOT_GFP_KEEP;
		alloc_flags |= DEPOT_GFP_ADD;
		struct page *page = alloc_pages(alloc_flags, DEPOT_POOL_ORDER);
		if (page)
			prealloc = page_address(page);
	}

	if (in_nmi()) {
		WARN_ON_ONCE(can_alloc);
		if (!raw_spin_trylock_irqsave(&pool_lock, flags))
			goto exit;
	} else {
		raw_spin_lock_irqsave(&pool_lock, flags);
	}
	// Printing could come back here: messages wait until the lock is dropped.
	printk_deferred_enter();

	found = find_stack(bucket, entries, nr_entries, hash, depot_flags);
	if (!found) {
		found = depot_alloc_stack(entries, nr_entries, hash, depot_flags, &prealloc);
		if (found)
			bucket_add(bucket, found);
	}
	if (prealloc && !new_pool) {
		new_pool = prealloc;
		prealloc = nullptr;
	}
	printk_deferred_exit();
	raw_spin_unlock_irqrestore(&pool_lock, flags);
exit:
	if (prealloc)
		free_pages((unsigned long)prealloc, DEPOT_POOL_ORDER);
	if (found)
		handle = found->handle.handle;
	return handle;
}

depot_stack_handle_t stack_depot_save(unsigned long *entries, unsigned int nr_entries,
				      gfp_t alloc_flags)
{
	return stack_depot_save_flags(entries, nr_entries, alloc_flags,
				      STACK_DEPOT_FLAG_CAN_ALLOC);
}

struct stack_record *__stack_depot_get_stack_record(depot_stack_handle_t handle)
{
	if (!handle)
		return nullptr;
	return depot_fetch_stack(handle);
}

unsigned int stack_depot_fetch(depot_stack_handle_t handle, unsigned long **entries)
{
	*entries = nullptr;
	if (!handle || stack_depot_disabled)
		return 0;
	struct stack_record *rec = depot_fetch_stack(handle);
	if (WARN(!rec, "corrupt handle or use after stack_depot_put()"))
		return 0;
	*entries = rec->entries;
	return rec->size;
}

void stack_depot_put(depot_stack_handle_t handle)
{
	if (!handle || stack_depot_disabled)
		return;
	struct stack_record *rec = depot_fetch_stack(handle);
	if (WARN(!rec, "corrupt handle or unbalanced stack_depot_put()"))
		return;
	if (refcount_dec_and_test(&rec->count))
		depot_free_stack(rec);
}

void stack_depot_print(depot_stack_handle_t stack)
{
	unsigned long *entries;
	unsigned int nr_entries = stack_depot_fetch(stack, &entries);
	if (nr_entries > 0)
		stack_trace_print(entries, nr_entries, 0);
}

int stack_depot_snprint(depot_stack_handle_t handle, char *buf, size_t size, int spaces)
{
	unsigned long *entries;
	unsigned int nr_entries = stack_depot_fetch(handle, &entries);
	return nr_entries ? stack_trace_snprint(buf, size, entries, nr_entries, spaces) : 0;
}

depot_stack_handle_t stack_depot_set_extra_bits(depot_stack_handle_t handle, unsigned int extra_bits)
{
	union handle_parts parts = {handle};
	if (!handle)
		return 0;
	parts.extra = extra_bits;
	return parts.handle;
}

unsigned int stack_depot_get_extra_bits(depot_stack_handle_t handle)
{
	union handle_parts parts = {handle};
	return parts.extra;
}

long stack_depot_counter(enum depot_counter_id id)
{
	return __atomic_load_n(&counters[id], __ATOMIC_RELAXED);
}

int stack_depot_pools(void) { return __atomic_load_n(&pools_num, __ATOMIC_ACQUIRE); }

} // extern "C"
