// Checked slab caches: the patterns laid on new and freed objects, the reports for objects
// corrupted while free or overrun while allocated, double and wrong-cache frees, the
// kmalloc red zone past the requested size, and the boot option's syntax.
#include <testing/ktest/ktest.h>
#include <orvex/kernel.h>
#include <orvex/panic.h>
#include <orvex/slab.h>
#include <orvex/stackdepot.h>
#include <orvex/string.h>

#include "../slab.h"
#include "arch/x86/mm/tests/log_records.h"

KTEST_SUITE(slab_debug, KTEST_EARLY);

namespace {

constexpr slab_flags_t ALL_CHECKS =
	SLAB_CONSISTENCY_CHECKS | SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER;

// A debug cache for one case. Creating it switches debugging on; the fixture puts the
// switch, the taint and the boot settings back as they were, so that the other suites see
// the system they expect. A cache whose objects the checks withheld cannot be destroyed
// cleanly and is left alone.
struct debug_cache {
	struct kmem_cache *s;
	int saved_enabled = slub_debug_enabled;
	unsigned long saved_taint = tainted_mask;
	u64 seq = prb_next_seq(prb);
	bool leak = false;

	debug_cache(const char *name, unsigned int size, slab_flags_t flags)
	{
		s = kmem_cache_create(name, size, 0, flags, nullptr);
	}
	~debug_cache()
	{
		if (s && !leak)
			kmem_cache_destroy(s);
		slub_debug_enabled = saved_enabled;
		tainted_mask = saved_taint;
	}
	unsigned int logged(const char *text) const { return count_log_records(seq, text); }
	void *alloc() { return kmem_cache_alloc_noprof(s, GFP_KERNEL); }
};

bool all_bytes(const void *p, u8 v, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (((const u8 *)p)[i] != v)
			return false;
	return true;
}

} // namespace

// A new object carries the allocated patterns: poison with its end byte, red zones on
// both sides, and its allocation track; once freed it carries the free ones.
KTEST(slab_debug, patterns_and_tracks)
{
	debug_cache c("slab_debug_patterns", 40, ALL_CHECKS);
	KTEST_ASSERT_TRUE(t, c.s);
	KTEST_EXPECT_GT(t, slub_debug_enabled, 0);
	KTEST_EXPECT_TRUE(t, kmem_cache_debug(c.s));

	u8 *p = (u8 *)c.alloc();
	u8 *keep = (u8 *)c.alloc();
	KTEST_ASSERT_TRUE(t, p && keep);
	KTEST_EXPECT_TRUE(t, all_bytes(p, POISON_FREE, 39));
	KTEST_EXPECT_EQ(t, p[39], POISON_END);
	KTEST_EXPECT_TRUE(t, all_bytes(p - c.s->red_left_pad, SLUB_RED_ACTIVE, c.s->red_left_pad));
	KTEST_EXPECT_TRUE(t, all_bytes(p + 40, SLUB_RED_ACTIVE, c.s->inuse - 40));
	const struct track *tr = (const struct track *)(p + get_info_end(c.s));
	KTEST_EXPECT_NE(t, tr[TRACK_ALLOC].addr, 0UL);
	KTEST_EXPECT_EQ(t, tr[TRACK_FREE].addr, 0UL);
	// The allocating stack is in the stack depot, the caller among its frames.
	unsigned long *frames;
	unsigned int nr = stack_depot_fetch(tr[TRACK_ALLOC].handle, &frames);
	KTEST_EXPECT_GT(t, nr, 0u);
	bool caller = false;
	for (unsigned int i = 0; i < nr; i++)
		caller |= frames[i] == tr[TRACK_ALLOC].addr;
	KTEST_EXPECT_TRUE(t, caller);

	memset(p, 0x11, 40);
	kmem_cache_free(c.s, p);
	KTEST_EXPECT_TRUE(t, all_bytes(p, POISON_FREE, 39));
	KTEST_EXPECT_EQ(t, p[39], POISON_END);
	KTEST_EXPECT_TRUE(t, all_bytes(p - c.s->red_left_pad, SLUB_RED_INACTIVE, c.s->red_left_pad));
	KTEST_EXPECT_NE(t, tr[TRACK_FREE].addr, 0UL);
	KTEST_EXPECT_NE(t, tr[TRACK_FREE].handle, 0u);
	// An intact object gives no report.
	KTEST_EXPECT_EQ(t, c.logged("BUG slab_debug_patterns"), 0U);
	KTEST_EXPECT_FALSE(t, test_taint(TAINT_BAD_PAGE));
	kmem_cache_free(c.s, keep);
}

// A freed object written to: the next allocation that meets it reports the damage, restores
// the pattern, retires the slab and hands out another object.
KTEST(slab_debug, freed_object_corruption)
{
	struct case_ {
		const char *name;
		int offset;	  // from the object start; negative: the left red zone
		bool freeptr;	  // write the free pointer instead
		const char *report; // what the log must show
		u8 restored;	  // the pattern found there afterwards (0: not checked)
	};
	const case_ cases[] = {
		{ "slab_debug_uaf_body", 5, false, "[Poison overwritten]", POISON_FREE },
		{ "slab_debug_uaf_end", 63, false, "[End Poison overwritten]", POISON_END },
		{ "slab_debug_uaf_left", -1, false, "[Left Redzone overwritten]", SLUB_RED_INACTIVE },
		{ "slab_debug_uaf_right", 64, false, "[Right Redzone overwritten]", SLUB_RED_INACTIVE },
		{ "slab_debug_uaf_fp", 0, true, "Freepointer corrupt", 0 },
	};
	for (const case_ &k : cases) {
		debug_cache c(k.name, 64, ALL_CHECKS);
		KTEST_ASSERT_TRUE(t, c.s);
		u8 *a = (u8 *)c.alloc();
		u8 *b = (u8 *)c.alloc(); // keeps the slab from going back
		KTEST_ASSERT_TRUE(t, a && b);
		kmem_cache_free(c.s, a);

		if (k.freeptr)
			set_freepointer(c.s, a, (void *)0x1234);
		else
			a[k.offset] ^= 0xff;

		u8 *n = (u8 *)c.alloc();
		KTEST_EXPECT_TRUE(t, n && n != a);
		bool seen = c.logged(k.report) >= 1 && c.logged("Marking all objects used") == 1;
		KTEST_EXPECT_TRUE(t, seen);
		KTEST_EXPECT_GE(t, c.logged("BUG "), 1U);
		// The report shows the stored stacks.
		KTEST_EXPECT_EQ(t, c.logged("stack trace missing"), 0U);
		KTEST_EXPECT_TRUE(t, test_taint(TAINT_BAD_PAGE));
		if (k.restored)
			KTEST_EXPECT_EQ(t, a[k.offset], k.restored);
		if (!seen)
			ktest_fail(t, __FILE__, __LINE__, "case %s", k.name);
		// The retired slab keeps a and b.
		c.leak = true;
	}
}

// An allocated object overrun on either side: the free reports it and is not performed, so
// the object is never handed out again.
KTEST(slab_debug, overrun_reported_at_free)
{
	struct case_ {
		const char *name;
		int offset;
		const char *report;
	};
	const case_ cases[] = {
		{ "slab_debug_over_right", 48, "[Right Redzone overwritten]" },
		{ "slab_debug_over_left", -2, "[Left Redzone overwritten]" },
	};
	for (const case_ &k : cases) {
		debug_cache c(k.name, 48, ALL_CHECKS);
		KTEST_ASSERT_TRUE(t, c.s);
		u8 *a = (u8 *)c.alloc();
		KTEST_ASSERT_TRUE(t, a);
		a[k.offset] = 0;
		kmem_cache_free(c.s, a);
		bool seen = c.logged(k.report) == 1 && c.logged("not freed") == 1;
		KTEST_EXPECT_TRUE(t, seen);
		KTEST_EXPECT_TRUE(t, test_taint(TAINT_BAD_PAGE));
		if (!seen)
			ktest_fail(t, __FILE__, __LINE__, "case %s", k.name);
		void *objs[8];
		for (void *&o : objs) {
			o = c.alloc();
			KTEST_EXPECT_TRUE(t, o && o != a);
		}
		for (void *o : objs)
			kmem_cache_free(c.s, o);
		c.leak = true;
	}
}

// A second free of the same object is refused: it would put the object on the chain twice.
KTEST(slab_debug, double_free)
{
	debug_cache c("slab_debug_double", 32, ALL_CHECKS);
	KTEST_ASSERT_TRUE(t, c.s);
	void *a = c.alloc();
	void *b = c.alloc();
	KTEST_ASSERT_TRUE(t, a && b);
	kmem_cache_free(c.s, a);
	kmem_cache_free(c.s, a);
	KTEST_EXPECT_EQ(t, c.logged("Object already free"), 1U);
	KTEST_EXPECT_EQ(t, c.logged("not freed"), 1U);
	void *x = c.alloc();
	void *y = c.alloc();
	KTEST_EXPECT_TRUE(t, x && y && x != y);
	kmem_cache_free(c.s, x);
	kmem_cache_free(c.s, y);
	kmem_cache_free(c.s, b);
	// Every object is back: the cache goes without a report.
	kmem_cache_destroy(c.s);
	c.s = nullptr;
	KTEST_EXPECT_EQ(t, c.logged("Objects remaining"), 0U);
}

// An object freed to a cache it does not come from goes back to its own cache.
KTEST(slab_debug, wrong_cache)
{
	debug_cache c("slab_debug_mine", 32, SLAB_CONSISTENCY_CHECKS | SLAB_NO_MERGE);
	debug_cache other("slab_debug_other", 32, SLAB_CONSISTENCY_CHECKS | SLAB_NO_MERGE);
	KTEST_ASSERT_TRUE(t, c.s && other.s);
	void *o = other.alloc();
	KTEST_ASSERT_TRUE(t, o);
	kmem_cache_free(c.s, o);
	KTEST_EXPECT_EQ(t,
			c.logged("Wrong slab cache. slab_debug_mine but object is from slab_debug_other"),
			1U);
	// Back in its own cache: it is handed out there again.
	void *again = other.alloc();
	KTEST_EXPECT_EQ(t, again, o);
	kmem_cache_free(other.s, again);
}

// In a kmalloc cache the bytes past the requested size are red zone until ksize gives the
// whole object to the caller.
KTEST(slab_debug, kmalloc_redzone)
{
	debug_cache c("slab_debug_kmalloc", 64, ALL_CHECKS | SLAB_KMALLOC);
	KTEST_ASSERT_TRUE(t, c.s);
	u8 *p = (u8 *)__kmalloc_cache_noprof(c.s, GFP_KERNEL | __GFP_ZERO, 20);
	KTEST_ASSERT_TRUE(t, p);
	KTEST_EXPECT_TRUE(t, all_bytes(p, 0, 20));
	KTEST_EXPECT_TRUE(t, all_bytes(p + 20, SLUB_RED_ACTIVE, 44));
	p[30] = 1;
	kfree(p);
	KTEST_EXPECT_EQ(t, c.logged("[kmalloc Redzone overwritten]"), 1U);

	u8 *q = (u8 *)__kmalloc_cache_noprof(c.s, GFP_KERNEL, 20);
	KTEST_ASSERT_TRUE(t, q);
	KTEST_EXPECT_EQ(t, ksize(q), 64UL);
	memset(q, 0x22, 64);
	kfree(q);
	KTEST_EXPECT_EQ(t, c.logged("[kmalloc Redzone overwritten]"), 1U);
	c.leak = true;
}

// Metadata that would raise the slab order is dropped under the "O" option.
KTEST(slab_debug, higher_order_metadata_dropped)
{
	int saved = disable_higher_order_debug;
	struct case_ {
		int disable;
		unsigned int object_size;
		bool keeps_red_zone;
	} cases[] = {
		{ 1, 4096, false }, // order 1 with the red zone: dropped
		{ 1, 1024, true },  // order 0 with or without it
		{ 0, 4096, true },
	};
	for (const case_ &k : cases) {
		disable_higher_order_debug = k.disable;
		debug_cache c("slab_debug_order", k.object_size, SLAB_RED_ZONE);
		KTEST_ASSERT_TRUE(t, c.s);
		KTEST_EXPECT_EQ(t, !!(c.s->flags & SLAB_RED_ZONE), k.keeps_red_zone);
		if (!k.keeps_red_zone)
			KTEST_EXPECT_EQ(t, c.s->size, k.object_size);
	}
	disable_higher_order_debug = saved;
}

// The boot option: letters, blocks for named caches, prefix matches, the minus sign.
KTEST(slab_debug, option_syntax)
{
	slab_flags_t saved_flags = slub_debug;
	char *saved_string = slub_debug_string;
	int saved_enabled = slub_debug_enabled, saved_order = disable_higher_order_debug;

	struct case_ {
		const char *option; // what follows "slab_debug"
		const char *cache;
		slab_flags_t asked;
		slab_flags_t flags;
		bool enabled;
	};
	static char opts[][48] = {
		"", "=", "=-", "=fzPu", "=P;Z,dentry", "=,dentry,inode*", "=U", "=U", "=Ft-z",
		"=Z;P,kmalloc-*", "=FZ", "=x,a",
	};
	// Whether each option asks for owner tracking somewhere (default checks included).
	static const bool opt_tracks[] = {
		true, true, false, true, false, true, true, true, false, false, false, false,
	};
	static_assert(sizeof(opt_tracks) / sizeof(opt_tracks[0]) == sizeof(opts) / sizeof(opts[0]));
	typedef char opts_t[48];
	const case_ cases[] = {
		{ opts[0], "any", 0, DEBUG_METADATA_FLAGS | SLAB_CONSISTENCY_CHECKS, true },
		{ opts[1], "any", 0, 0x87, true },
		{ opts[2], "any", 0, 0, false },
		{ opts[3], "any", SLAB_ACCOUNT, SLAB_ACCOUNT | 0x87, true },
		// A named block: its caches only; the others get the list-less block.
		{ opts[4], "dentry", 0, SLAB_RED_ZONE, true },
		{ opts[4], "dentry2", 0, SLAB_POISON, true },
		// A block starting with a comma: the default checks; a star matches a prefix.
		{ opts[5], "inode_cache", 0, 0x87, true },
		{ opts[5], "dentry", 0, 0x87, true },
		{ opts[5], "dentr", 0, 0, true },
		// Caches that must not be tracked, or take no boot settings at all.
		{ opts[6], "any", SLAB_NOLEAKTRACE, SLAB_NOLEAKTRACE, true },
		{ opts[7], "any", SLAB_NO_USER_FLAGS, SLAB_NO_USER_FLAGS, true },
		// The minus sign drops what came before it in the block.
		{ opts[8], "any", 0, SLAB_RED_ZONE, true },
		{ opts[9], "kmalloc-64", 0, SLAB_POISON, true },
		{ opts[9], "kmem_cache", 0, SLAB_RED_ZONE, true },
		{ opts[10], "kmalloc-64", 0, SLAB_CONSISTENCY_CHECKS | SLAB_RED_ZONE, true },
		// Unknown letters are skipped; a cache list alone switches debugging on.
		{ opts[11], "any", 0, 0, true },
	};
	u64 seq = prb_next_seq(prb);
	// The option is read as at boot, before the stack depot's boot set-up.
	bool saved_passed = __stack_depot_early_init_passed;
	bool saved_requested = __stack_depot_early_init_requested;
	__stack_depot_early_init_passed = false;
	for (const case_ &k : cases) {
		slub_debug = 0;
		slub_debug_string = nullptr;
		__stack_depot_early_init_requested = false;
		char buf[48];
		strscpy(buf, k.option, sizeof(buf));
		KTEST_EXPECT_EQ(t, setup_slub_debug(buf), 1);
		// Owner tracking in any block asks for the depot's boot set-up.
		bool tracks = opt_tracks[(opts_t *)k.option - opts];
		if (__stack_depot_early_init_requested != tracks)
			ktest_fail(t, __FILE__, __LINE__, "option \"%s\": depot requested %d",
				   k.option, __stack_depot_early_init_requested);
		slab_flags_t got = kmem_cache_flags(k.asked, k.cache);
		KTEST_EXPECT_EQ(t, got, k.flags);
		KTEST_EXPECT_EQ(t, slub_debug_enabled > 0, k.enabled);
		if (got != k.flags)
			ktest_fail(t, __FILE__, __LINE__, "option \"%s\" for %s", k.option, k.cache);
	}
	KTEST_EXPECT_EQ(t, count_log_records(seq, "slab_debug option 'x' unknown. skipped"), 1U);

	__stack_depot_early_init_passed = saved_passed;
	__stack_depot_early_init_requested = saved_requested;
	slub_debug = saved_flags;
	slub_debug_string = saved_string;
	slub_debug_enabled = saved_enabled;
	disable_higher_order_debug = saved_order;
}

// The whole-cache check: an intact cache counts its slabs and reports nothing; damage to a
// free or an allocated object is reported and repaired, and a node counter that disagrees
// with its list is named.
KTEST(slab_debug, validate_cache)
{
	struct case_ {
		const char *name;
		bool on_free;	    // damage the freed object, else the allocated one
		int offset;	    // from the object start
		const char *report; // what the log must show (null: nothing)
		u8 restored;	    // the byte found there afterwards
	};
	const case_ cases[] = {
		{ "slab_debug_validate_ok", false, -1, nullptr, 0 },
		{ "slab_debug_validate_free", true, 7, "[Poison overwritten]", POISON_FREE },
		{ "slab_debug_validate_used", false, 48, "[Right Redzone overwritten]", SLUB_RED_ACTIVE },
	};
	for (const case_ &k : cases) {
		debug_cache c(k.name, 48, ALL_CHECKS);
		KTEST_ASSERT_TRUE(t, c.s);
		u8 *a = (u8 *)c.alloc();
		u8 *b = (u8 *)c.alloc();
		KTEST_ASSERT_TRUE(t, a && b);
		kmem_cache_free(c.s, a);
		u8 *hit = k.on_free ? a : b;
		if (k.offset >= 0)
			hit[k.offset] ^= 0x5a;

		KTEST_EXPECT_EQ(t, validate_slab_cache(c.s), 1L);
		if (!k.report) {
			KTEST_EXPECT_EQ(t, c.logged("BUG "), 0U);
			KTEST_EXPECT_FALSE(t, test_taint(TAINT_BAD_PAGE));
		} else {
			if (c.logged(k.report) != 1)
				ktest_fail(t, __FILE__, __LINE__, "%s: no \"%s\"", k.name, k.report);
			KTEST_EXPECT_TRUE(t, test_taint(TAINT_BAD_PAGE));
			KTEST_EXPECT_EQ(t, hit[k.offset], k.restored);
		}
		// Repaired: a second pass finds nothing more.
		u64 again = prb_next_seq(prb);
		KTEST_EXPECT_EQ(t, validate_slab_cache(c.s), 1L);
		KTEST_EXPECT_EQ(t, count_log_records(again, "BUG "), 0U);
		kmem_cache_free(c.s, b);
	}

	// A partial-slab counter one too high.
	debug_cache c("slab_debug_validate_count", 48, ALL_CHECKS);
	KTEST_ASSERT_TRUE(t, c.s);
	void *a = c.alloc();
	KTEST_ASSERT_TRUE(t, a);
	struct kmem_cache_node *n = get_node(c.s, 0);
	spin_lock_irq(&n->list_lock);
	n->nr_partial++;
	spin_unlock_irq(&n->list_lock);
	KTEST_EXPECT_EQ(t, validate_slab_cache(c.s), 1L);
	KTEST_EXPECT_EQ(t, c.logged("SLUB slab_debug_validate_count: 1 partial slabs counted but counter=2"),
			1U);
	spin_lock_irq(&n->list_lock);
	n->nr_partial--;
	spin_unlock_irq(&n->list_lock);
	kmem_cache_free(c.s, a);
}

// An owner-tracked object's description carries its allocation stack, and once freed the
// free path too, from the stack depot.
KTEST(slab_debug, object_info_stacks)
{
	debug_cache c("slab_debug_obj_info", 32, ALL_CHECKS);
	KTEST_ASSERT_TRUE(t, c.s);
	u8 *a = (u8 *)c.alloc();
	u8 *keep = (u8 *)c.alloc();
	KTEST_ASSERT_TRUE(t, a && keep);

	struct kmem_obj_info kp = {};
	__kmem_obj_info(&kp, a + 4, virt_to_slab(a));
	KTEST_EXPECT_TRUE(t, kp.kp_ret != nullptr);
	bool caller = false;
	for (void *ret : kp.kp_stack)
		caller |= ret && ret == kp.kp_ret;
	KTEST_EXPECT_TRUE(t, caller);
	KTEST_EXPECT_TRUE(t, kp.kp_free_stack[0] == nullptr);

	kmem_cache_free(c.s, a);
	kp = {};
	__kmem_obj_info(&kp, a, virt_to_slab(a));
	KTEST_EXPECT_TRUE(t, kp.kp_free_stack[0] != nullptr);
	u64 seq = prb_next_seq(prb);
	pr_info("slab_debug: the object is");
	KTEST_EXPECT_TRUE(t, kmem_dump_obj(a));
	KTEST_EXPECT_EQ(t, count_log_records(seq, " Free path:"), 1U);
	kmem_cache_free(c.s, keep);
}
