// The life cycle of slab caches (creation with merging into compatible caches, destruction,
// shrinking) and the kmalloc size classes with their boot creation.
#include "slab.h"

#include <orvex/bug.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/stackdepot.h>
#include <orvex/string.h>
#include <asm/processor.h>
#include <asm/stacktrace.h>

extern "C" {

struct kmem_cache *kmalloc_caches[NR_KMALLOC_TYPES][KMALLOC_SHIFT_HIGH + 1];
bool slab_nomerge;

// Class of sizes 1 to 192 in steps of 8.
const u8 kmalloc_size_index[24] = {
	3,		   // 8
	4,		   // 16
	5, 5,		   // 32
	6, 6, 6, 6,	   // 64
	1, 1, 1, 1,	   // 96
	7, 7, 7, 7,	   // 128
	2, 2, 2, 2, 2, 2, 2, 2 // 192
};

#define KMALLOC_INFO(sz, n)                                                                   \
	{ { "kmalloc-" #n, "kmalloc-rcl-" #n, "kmalloc-cg-" #n }, (sz) }

const struct kmalloc_info_struct kmalloc_info[22] = {
	KMALLOC_INFO(0, 0),	   KMALLOC_INFO(96, 96),	KMALLOC_INFO(192, 192),
	KMALLOC_INFO(8, 8),	   KMALLOC_INFO(16, 16),	KMALLOC_INFO(32, 32),
	KMALLOC_INFO(64, 64),	   KMALLOC_INFO(128, 128),	KMALLOC_INFO(256, 256),
	KMALLOC_INFO(512, 512),	   KMALLOC_INFO(1024, 1k),	KMALLOC_INFO(2048, 2k),
	KMALLOC_INFO(4096, 4k),	   KMALLOC_INFO(8192, 8k),	KMALLOC_INFO(16384, 16k),
	KMALLOC_INFO(32768, 32k),  KMALLOC_INFO(65536, 64k),	KMALLOC_INFO(131072, 128k),
	KMALLOC_INFO(262144, 256k), KMALLOC_INFO(524288, 512k), KMALLOC_INFO(1048576, 1M),
	KMALLOC_INFO(2097152, 2M),
};

} // extern "C"

static_assert(kmalloc_index(8) == 3 && kmalloc_index(9) == 4 && kmalloc_index(96) == 1 &&
	      kmalloc_index(97) == 7 && kmalloc_index(192) == 2 && kmalloc_index(193) == 8 &&
	      kmalloc_index(4097) == 13 && kmalloc_index(8192) == 13);

extern "C" {

static unsigned int cache_line_size_now()
{
	return boot_cpu_data.x86_cache_alignment > 0 ? (unsigned int)boot_cpu_data.x86_cache_alignment
						     : 64;
}

// Control groups do not account kernel memory: the accounted classes are the normal ones.
static constexpr bool kmem_accounting_disabled() { return true; }

static struct kmem_cache *create_cache(const char *name, unsigned int object_size,
				struct kmem_cache_args *args, slab_flags_t flags)
{
	int err = -EINVAL;

	if (args->use_freeptr_offset &&
	    (args->freeptr_offset >= object_size || !(flags & SLAB_TYPESAFE_BY_RCU) ||
	     !IS_ALIGNED(args->freeptr_offset, (unsigned int)sizeof(void *))))
		return (struct kmem_cache *)ERR_PTR(err);

	err = -ENOMEM;
	struct kmem_cache *s =
		(struct kmem_cache *)kmem_cache_alloc_noprof(kmem_cache, GFP_KERNEL | __GFP_ZERO);
	if (!s)
		return (struct kmem_cache *)ERR_PTR(err);
	err = do_kmem_cache_create(s, name, object_size, args, flags);
	if (err) {
		kmem_cache_free(kmem_cache, s);
		return (struct kmem_cache *)ERR_PTR(err);
	}
	s->refcount = 1;
	list_add(&s->list, &slab_caches);
	return s;
}

int setup_slab_nomerge(char *)
{
	slab_nomerge = true;
	return 1;
}

int setup_slab_merge(char *)
{
	slab_nomerge = false;
	return 1;
}

} // extern "C"

__setup_param("slab_nomerge", slab_nomerge_opt, setup_slab_nomerge, 0);
__setup_param("slub_nomerge", slub_nomerge_opt, setup_slab_nomerge, 0);
__setup_param("slab_merge", slab_merge_opt, setup_slab_merge, 0);
__setup_param("slub_merge", slub_merge_opt, setup_slab_merge, 0);

extern "C" {

unsigned int calculate_alignment(slab_flags_t flags, unsigned int align, unsigned int size)
{
	// Small objects share cache lines: half a line, a quarter, ... as long as they fit.
	if (flags & SLAB_HWCACHE_ALIGN) {
		unsigned int ralign = cache_line_size_now();
		while (size <= ralign / 2)
			ralign /= 2;
		align = max(align, ralign);
	}
	align = max(align, 8U);
	return ALIGN(align, (unsigned int)sizeof(void *));
}

int slab_unmergeable(struct kmem_cache *s)
{
	if (slab_nomerge || (s->flags & SLAB_NEVER_MERGE))
		return 1;
	if (s->ctor)
		return 1;
	if (s->usersize)
		return 1;
	// A boot cache that its creator has not released for merging.
	if (s->refcount < 0)
		return 1;
	return 0;
}

struct kmem_cache *find_mergeable(unsigned int size, unsigned int align, slab_flags_t flags,
				  const char *name, void (*ctor)(void *))
{
	struct kmem_cache *s;

	if (slab_nomerge || ctor)
		return nullptr;

	flags = kmem_cache_flags(flags, name);
	if (flags & SLAB_NEVER_MERGE)
		return nullptr;

	size = ALIGN(size, (unsigned int)sizeof(void *));
	align = calculate_alignment(flags, align, size);
	size = ALIGN(size, align);

	// The oldest cache that fits wins.
	list_for_each_entry_reverse(s, &slab_caches, list) {
		if (slab_unmergeable(s))
			continue;
		if (size > s->size)
			continue;
		if ((flags & SLAB_MERGE_SAME) != (s->flags & SLAB_MERGE_SAME))
			continue;
		if ((s->size & ~(align - 1)) != s->size)
			continue;
		if (s->size - size >= sizeof(void *))
			continue;
		return s;
	}
	return nullptr;
}

struct kmem_cache *__kmem_cache_create_args(const char *name, unsigned int object_size,
					     struct kmem_cache_args *args, slab_flags_t flags)
{
	struct kmem_cache *s = nullptr;
	const char *cache_name;
	int err = 0;

	// A cache asking for checks switches debugging on before its layout is computed; owner
	// tracking needs the stack depot (set up at boot when the boot option asked for it).
	if ((flags & SLAB_DEBUG_FLAGS) && !slub_debug_on())
		__atomic_store_n(&slub_debug_enabled, 1, __ATOMIC_RELAXED);
	if ((flags & SLAB_STORE_USER) && slab_state >= UP)
		stack_depot_init();

	mutex_lock(&slab_mutex);

	if (flags & ~SLAB_FLAGS_PERMITTED) {
		err = -EINVAL;
		goto out_unlock;
	}

	// A user window must lie inside the object.
	if (WARN_ON(!args->usersize && args->useroffset) ||
	    WARN_ON(object_size < args->usersize ||
		    object_size - args->usersize < args->useroffset))
		args->usersize = args->useroffset = 0;

	if (!args->usersize) {
		s = __kmem_cache_alias(name, object_size, args->align, flags, args->ctor);
		if (s)
			goto out_unlock;
	}

	cache_name = kstrdup_const(name, GFP_KERNEL);
	if (!cache_name) {
		err = -ENOMEM;
		goto out_unlock;
	}

	args->align = calculate_alignment(flags, args->align, object_size);

	if (WARN_ON(args->useroffset + args->usersize > object_size))
		args->useroffset = args->usersize = 0;

	s = create_cache(cache_name, object_size, args, flags);
	if (IS_ERR(s)) {
		err = (int)PTR_ERR(s);
		kfree_const(cache_name);
	}

out_unlock:
	mutex_unlock(&slab_mutex);

	if (IS_ERR_OR_NULL(s)) {
		if (flags & SLAB_PANIC)
			panic("%s: Failed to create slab '%s'. Error %d\n", __func__, name, err);
		pr_warn("%s(%s) failed with error %d\n", __func__, name, err);
		dump_stack();
		return nullptr;
	}
	return s;
}

void slab_kmem_cache_release(struct kmem_cache *s)
{
	__kmem_cache_release(s);
	kfree_const(s->name);
	kmem_cache_free(kmem_cache, s);
}

void kmem_cache_destroy(struct kmem_cache *s)
{
	int err;

	if (unlikely(!s) || IS_ERR(s))
		return;

	mutex_lock(&slab_mutex);
	s->refcount--;
	if (s->refcount) {
		mutex_unlock(&slab_mutex);
		return;
	}

	err = __kmem_cache_shutdown(s);
	WARN(err, "%s %s: Slab cache still has objects when called from %pS", __func__, s->name,
	     __builtin_return_address(0));
	list_del(&s->list);
	mutex_unlock(&slab_mutex);

	// Objects remain: the structure stays so that they remain valid.
	if (err)
		return;
	slab_kmem_cache_release(s);
}

int kmem_cache_shrink(struct kmem_cache *s)
{
	return __kmem_cache_shrink(s);
}

unsigned int kmem_cache_size(struct kmem_cache *s)
{
	return s->object_size;
}

// Private buckets are not built: callers share the ordinary classes.
kmem_buckets *kmem_buckets_create(const char *, slab_flags_t, unsigned int, unsigned int,
				  void (*)(void *))
{
	return (kmem_buckets *)ZERO_SIZE_PTR;
}

void setup_kmalloc_cache_index_table(void) {}

void new_kmalloc_cache(int idx, enum kmalloc_cache_type type)
{
	slab_flags_t flags = 0;

	if (type == KMALLOC_RECLAIM) {
		flags |= SLAB_RECLAIM_ACCOUNT;
	} else if (type == KMALLOC_CGROUP) {
		if (kmem_accounting_disabled()) {
			kmalloc_caches[type][idx] = kmalloc_caches[KMALLOC_NORMAL][idx];
			return;
		}
		flags |= SLAB_ACCOUNT;
	} else {
		flags |= SLAB_NO_MERGE;
	}

	if (kmalloc_caches[type][idx])
		return;

	const char *name = kmalloc_info[idx].name[type];
	unsigned int size = kmalloc_info[idx].size;
	struct kmem_cache *s =
		(struct kmem_cache *)kmem_cache_alloc_noprof(kmem_cache, GFP_NOWAIT | __GFP_ZERO);
	if (!s)
		panic("Out of memory when creating slab %s\n", name);

	// The whole object may be copied to or from user space.
	create_boot_cache(s, name, size, flags | SLAB_KMALLOC, 0, size);
	list_add(&s->list, &slab_caches);
	s->refcount = 1;
	kmalloc_caches[type][idx] = s;
}

void create_kmalloc_caches(void)
{
	for (int type = KMALLOC_NORMAL; type < NR_KMALLOC_TYPES; type++) {
		new_kmalloc_cache(1, (enum kmalloc_cache_type)type);
		new_kmalloc_cache(2, (enum kmalloc_cache_type)type);
		for (int i = KMALLOC_SHIFT_LOW; i <= KMALLOC_SHIFT_HIGH; i++)
			new_kmalloc_cache(i, (enum kmalloc_cache_type)type);
	}
	slab_state = UP;
}

} // extern "C"
