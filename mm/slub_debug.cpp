// Checked slab caches: the boot options that choose the checks, the byte patterns around and
// inside objects, the checks on every allocation and free of a debug cache, and the reports.
//
// A debug cache keeps no per-CPU slabs: every object is taken and returned under the node's
// list lock, so a check sees a slab no one else changes. Every corruption found is reported,
// the system is tainted, the bytes are restored where their pattern is known, and what was
// damaged is withheld from reuse: a cut free chain, a retired slab, a free not performed.
#include "slab.h"

#include <orvex/bitmap.h>
#include <orvex/bug.h>
#include <orvex/cpuhotplug.h>
#include <orvex/ctype.h>
#include <orvex/hex.h>
#include <orvex/init.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/sprintf.h>
#include <orvex/stackdepot.h>
#include <orvex/stacktrace.h>
#include <orvex/string.h>
#include <asm/page.h>
#include <asm/stacktrace.h>

extern "C" {

slab_flags_t slub_debug;
char *slub_debug_string;
int disable_higher_order_debug;

} // extern "C"

namespace {

constexpr slab_flags_t DEBUG_DEFAULT_FLAGS =
	SLAB_CONSISTENCY_CHECKS | SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER;
static_assert(DEBUG_DEFAULT_FLAGS == 0x87);

// Bytes a dump of the object shows at most.
constexpr unsigned int MAX_OBJECT_DUMP = 4096;

struct track *get_track(const struct kmem_cache *s, void *object, enum track_item alloc)
{
	return (struct track *)((char *)object + get_info_end(s)) + alloc;
}

// The metadata an object slot holds after its free pointer.
unsigned int metadata_end(const struct kmem_cache *s)
{
	unsigned int off = get_info_end(s);
	if (s->flags & SLAB_STORE_USER) {
		off += 2 * sizeof(struct track);
		if (s->flags & SLAB_KMALLOC)
			off += sizeof(unsigned int);
	}
	return off;
}

unsigned int size_from_object(const struct kmem_cache *s)
{
	return (s->flags & SLAB_RED_ZONE) ? s->size - s->red_left_pad : s->size;
}

void *restore_red_left(const struct kmem_cache *s, void *p)
{
	if (s->flags & SLAB_RED_ZONE)
		p = (char *)p - s->red_left_pad;
	return p;
}

void set_orig_size(struct kmem_cache *s, void *object, unsigned int orig_size)
{
	if (slub_debug_orig_size(s))
		*orig_size_ptr(s, object) = orig_size;
}

unsigned int get_orig_size(struct kmem_cache *s, void *object)
{
	if (!slub_debug_orig_size(s))
		return s->object_size;
	return *orig_size_ptr(s, object);
}

// The object start p points at, when it points at one of this slab's slots.
bool check_valid_pointer(struct kmem_cache *s, struct slab *slab, void *object)
{
	if (!object)
		return true;
	char *base = (char *)slab_address(slab);
	char *p = (char *)restore_red_left(s, object);
	if (p < base || p >= base + slab->objects * s->size ||
	    (unsigned int)(p - base) % s->size)
		return false;
	return true;
}

const u8 *memchr_inv(const void *start, u8 value, size_t bytes)
{
	const u8 *p = (const u8 *)start;
	for (size_t i = 0; i < bytes; i++)
		if (p[i] != value)
			return p + i;
	return nullptr;
}

void print_track(const char *title, const struct track *t, unsigned long pr_time)
{
	if (!t->addr)
		return;
	pr_err("%s in %pS age=%lu cpu=%u pid=%d\n", title, (void *)t->addr, pr_time - t->when,
	       (unsigned int)t->cpu, t->pid);
	if (t->handle)
		stack_depot_print(t->handle);
	else
		pr_err("object allocation/free stack trace missing\n");
}

void print_slab_info(const struct slab *slab)
{
	pr_err("Slab 0x%p objects=%u used=%u fp=0x%p flags=%pGp\n", slab, slab->objects,
	       slab->inuse, slab->freelist, &slab->__page_flags);
}

void add_taint_bad_page() { add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE); }

void print_section(const char *level, const char *text, const void *addr, unsigned int length)
{
	print_hex_dump(level, text, DUMP_PREFIX_ADDRESS, 16, 1, addr, length, true);
}

void restore_bytes(struct kmem_cache *s, const char *message, u8 data, void *from, void *to)
{
	slab_fix(s, "Restoring %s 0x%p-0x%p=0x%x", message, from, (char *)to - 1, data);
	memset(from, data, (size_t)((char *)to - (char *)from));
}

} // namespace

extern "C" {

void print_tracking(struct kmem_cache *s, void *object)
{
	if (!(s->flags & SLAB_STORE_USER))
		return;
	unsigned long pr_time = jiffies;
	print_track("Allocated", get_track(s, object, TRACK_ALLOC), pr_time);
	print_track("Freed", get_track(s, object, TRACK_FREE), pr_time);
}

void __slab_bug(struct kmem_cache *s, const char *fmt, va_list argsp)
{
	va_list args;
	va_copy(args, argsp);
	struct va_format vaf = { fmt, &args };
	pr_err("=============================================================================\n");
	pr_err("BUG %s (%s): %pV\n", s ? s->name : "<unknown>", print_tainted(), &vaf);
	pr_err("-----------------------------------------------------------------------------\n\n");
	va_end(args);
}

void slab_bug(struct kmem_cache *s, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	__slab_bug(s, fmt, args);
	va_end(args);
}

void slab_fix(struct kmem_cache *s, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	struct va_format vaf = { fmt, &args };
	pr_err("FIX %s: %pV\n", s->name, &vaf);
	va_end(args);
}

void print_trailer(struct kmem_cache *s, struct slab *slab, void *p)
{
	char *addr = (char *)slab_address(slab);
	unsigned int off;

	print_tracking(s, p);
	print_slab_info(slab);
	pr_err("Object 0x%p @offset=%tu fp=0x%p\n\n", p, (ptrdiff_t)((char *)p - addr),
	       get_freepointer(s, p));

	if (s->flags & SLAB_RED_ZONE)
		print_section(KERN_ERR, "Redzone  ", (char *)p - s->red_left_pad, s->red_left_pad);
	else if ((char *)p > addr + 16)
		print_section(KERN_ERR, "Bytes b4 ", (char *)p - 16, 16);

	print_section(KERN_ERR, "Object   ", p, min(s->object_size, MAX_OBJECT_DUMP));
	if (s->flags & SLAB_RED_ZONE)
		print_section(KERN_ERR, "Redzone  ", (char *)p + s->object_size,
			      s->inuse - s->object_size);

	off = metadata_end(s);
	if (off != size_from_object(s))
		print_section(KERN_ERR, "Padding  ", (char *)p + off, size_from_object(s) - off);
}

void object_err(struct kmem_cache *s, struct slab *slab, void *object, const char *reason)
{
	slab_bug(s, "%s", reason);
	if (check_valid_pointer(s, slab, object) && object) {
		print_trailer(s, slab, object);
	} else {
		print_slab_info(slab);
		pr_err("Invalid pointer 0x%p\n", object);
	}
	add_taint_bad_page();
	WARN_ON(1);
}

void slab_err(struct kmem_cache *s, struct slab *slab, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	__slab_bug(s, fmt, args);
	va_end(args);
	print_slab_info(slab);
	add_taint_bad_page();
	WARN_ON(1);
}

// ---------------------------------------------------------------------------------------
// Patterns and checks

void init_tracking(struct kmem_cache *s, void *object)
{
	if (!(s->flags & SLAB_STORE_USER))
		return;
	memset(get_track(s, object, TRACK_ALLOC), 0, 2 * sizeof(struct track));
}

constexpr unsigned int TRACK_ADDRS_COUNT = 16;

// The caller's stack without the allocator's own frames, stored once in the stack depot;
// 0 when the depot could not keep it.
u32 set_track_prepare(gfp_t flags)
{
	unsigned long entries[TRACK_ADDRS_COUNT];
	unsigned int nr_entries = stack_trace_save(entries, TRACK_ADDRS_COUNT, 3);
	return stack_depot_save(entries, nr_entries, flags);
}

void set_track_update(struct kmem_cache *s, void *object, enum track_item alloc,
		      unsigned long addr, u32 handle)
{
	struct track *p = get_track(s, object, alloc);
	p->addr = addr;
	p->handle = handle;
	p->cpu = smp_processor_id();
	p->pid = get_current()->pid;
	p->when = jiffies;
}

void set_track(struct kmem_cache *s, void *object, enum track_item alloc, unsigned long addr,
	       gfp_t flags)
{
	set_track_update(s, object, alloc, addr, set_track_prepare(flags));
}

void init_object(struct kmem_cache *s, void *object, u8 val)
{
	u8 *p = (u8 *)object;
	unsigned int poison_size = s->object_size;

	if (s->flags & SLAB_RED_ZONE) {
		memset(p - s->red_left_pad, val, s->red_left_pad);
		// The bytes past what a kmalloc caller asked for are red zone too.
		if (slub_debug_orig_size(s) && val == SLUB_RED_ACTIVE)
			poison_size = get_orig_size(s, object);
	}
	if (s->flags & __OBJECT_POISON) {
		memset(p, POISON_FREE, poison_size - 1);
		p[poison_size - 1] = POISON_END;
	}
	if (s->flags & SLAB_RED_ZONE)
		memset(p + poison_size, val, s->inuse - poison_size);
}

int check_bytes_and_report(struct kmem_cache *s, struct slab *slab, u8 *object, const char *what,
			   u8 *start, unsigned int value, unsigned int bytes, bool print_object)
{
	char *addr = (char *)slab_address(slab);
	const u8 *fault = memchr_inv(start, (u8)value, bytes);
	if (!fault)
		return 1;

	const u8 *end = start + bytes;
	while (end > fault && end[-1] == value)
		end--;

	pr_err("[%s overwritten] 0x%p-0x%p @offset=%tu. First byte 0x%x instead of 0x%x\n", what,
	       fault, end - 1, (ptrdiff_t)((const char *)fault - addr), *fault, value);
	if (print_object)
		object_err(s, slab, object, "Object corrupt");
	restore_bytes(s, what, (u8)value, (void *)fault, (void *)end);
	return 0;
}

int check_object(struct kmem_cache *s, struct slab *slab, void *object, u8 val)
{
	u8 *p = (u8 *)object;
	u8 *endobject = p + s->object_size;
	int ret = 1;
	unsigned int orig_size;

	if (s->flags & SLAB_RED_ZONE) {
		if (!check_bytes_and_report(s, slab, p, "Left Redzone", p - s->red_left_pad, val,
					    s->red_left_pad, ret))
			ret = 0;
		if (!check_bytes_and_report(s, slab, p, "Right Redzone", endobject, val,
					    s->inuse - s->object_size, ret))
			ret = 0;
		if (slub_debug_orig_size(s) && val == SLUB_RED_ACTIVE) {
			orig_size = get_orig_size(s, object);
			if (s->object_size > orig_size &&
			    !check_bytes_and_report(s, slab, p, "kmalloc Redzone", p + orig_size, val,
						    s->object_size - orig_size, ret))
				ret = 0;
		}
	} else if ((s->flags & SLAB_POISON) && s->object_size < s->inuse) {
		if (!check_bytes_and_report(s, slab, p, "Alignment padding", endobject,
					    POISON_INUSE, s->inuse - s->object_size, ret))
			ret = 0;
	}

	if (s->flags & SLAB_POISON) {
		if (val != SLUB_RED_ACTIVE && (s->flags & __OBJECT_POISON)) {
			if (s->object_size > 1 &&
			    !check_bytes_and_report(s, slab, p, "Poison", p, POISON_FREE,
						    s->object_size - 1, ret))
				ret = 0;
			if (!check_bytes_and_report(s, slab, p, "End Poison", p + s->object_size - 1,
						    POISON_END, 1, ret))
				ret = 0;
		}
		// Padding after the metadata, up to the next slot's left red zone.
		unsigned int off = metadata_end(s);
		unsigned int end = size_from_object(s);
		if (off < end && !check_bytes_and_report(s, slab, p, "Object padding", p + off,
							 POISON_INUSE, end - off, true))
			ret = 0;
	}

	if (freeptr_outside_object(s) || val != SLUB_RED_ACTIVE) {
		// A free pointer that leads out of the slab is cut: the rest of the chain is lost,
		// not followed.
		if (!check_valid_pointer(s, slab, get_freepointer(s, p))) {
			object_err(s, slab, p, "Freepointer corrupt");
			set_freepointer(s, p, nullptr);
			ret = 0;
		}
	}
	return ret;
}

int slab_pad_check(struct kmem_cache *s, struct slab *slab)
{
	if (!(s->flags & SLAB_POISON))
		return 1;

	u8 *start = (u8 *)slab_address(slab);
	size_t length = slab_size(slab);
	u8 *end = start + length;
	size_t remainder = length % s->size;
	if (!remainder)
		return 1;

	u8 *pad = end - remainder;
	const u8 *fault = memchr_inv(pad, POISON_INUSE, remainder);
	if (!fault)
		return 1;
	while (end > fault && end[-1] == POISON_INUSE)
		end--;

	slab_bug(s, "Padding overwritten. 0x%p-0x%p @offset=%tu", fault, end - 1,
		 (ptrdiff_t)(fault - start));
	print_section(KERN_ERR, "Padding ", pad, (unsigned int)remainder);
	print_slab_info(slab);
	add_taint_bad_page();
	WARN_ON(1);
	restore_bytes(s, "slab padding", POISON_INUSE, (void *)fault, end);
	return 0;
}

int check_slab(struct kmem_cache *s, struct slab *slab)
{
	if (!folio_test_slab(slab_folio(slab))) {
		slab_err(s, slab, "Not a valid slab page");
		return 0;
	}
	unsigned int maxobj = (unsigned int)(slab_size(slab) / s->size);
	maxobj = min(maxobj, MAX_OBJS_PER_PAGE);
	if (slab->objects > maxobj) {
		slab_err(s, slab, "objects %u > max %u", slab->objects, maxobj);
		return 0;
	}
	if (slab->inuse > slab->objects) {
		slab_err(s, slab, "inuse %u > max %u", slab->inuse, slab->objects);
		return 0;
	}
	if (slab->frozen) {
		slab_err(s, slab, "Slab disabled since SLUB metadata consistency check failed");
		return 0;
	}
	slab_pad_check(s, slab);
	return 1;
}

int on_freelist(struct kmem_cache *s, struct slab *slab, void *search)
{
	int nr = 0;
	void *fp = slab->freelist, *object = nullptr;

	while (fp && nr <= (int)slab->objects) {
		if (fp == search)
			return 1;
		if (!check_valid_pointer(s, slab, fp)) {
			if (object) {
				object_err(s, slab, object, "Freechain corrupt");
				set_freepointer(s, object, nullptr);
			} else {
				slab_err(s, slab, "Freepointer corrupt");
				slab->freelist = nullptr;
				slab->inuse = slab->objects;
				slab_fix(s, "Freelist cleared");
				return 0;
			}
			break;
		}
		object = fp;
		fp = get_freepointer(s, object);
		nr++;
	}

	int max_objects = (int)min((unsigned int)(slab_size(slab) / s->size), MAX_OBJS_PER_PAGE);
	if ((int)slab->objects != max_objects) {
		slab_err(s, slab, "Wrong number of objects. Found %d but should be %d",
			 (int)slab->objects, max_objects);
		slab->objects = (unsigned int)max_objects;
		slab_fix(s, "Number of objects adjusted");
	}
	if ((int)slab->inuse != (int)slab->objects - nr) {
		slab_err(s, slab, "Wrong object count. Counter is %d but counted were %d",
			 (int)slab->inuse, (int)slab->objects - nr);
		slab->inuse = slab->objects - (unsigned int)nr;
		slab_fix(s, "Object count adjusted");
	}
	return search == nullptr;
}

void skip_orig_size_check(struct kmem_cache *s, const void *object)
{
	set_orig_size(s, (void *)object, s->object_size);
}

bool freelist_corrupted(struct kmem_cache *s, struct slab *slab, void **freelist, void *nextfree)
{
	if (kmem_cache_debug_flags(s, SLAB_CONSISTENCY_CHECKS) &&
	    !check_valid_pointer(s, slab, nextfree) && freelist) {
		object_err(s, slab, *freelist, "Freechain corrupt");
		*freelist = nullptr;
		slab_fix(s, "Isolate corrupted freechain");
		return true;
	}
	return false;
}

// ---------------------------------------------------------------------------------------
// Allocation and free of debug caches

static void trace(struct kmem_cache *s, struct slab *slab, void *object, int alloc)
{
	if (!(s->flags & SLAB_TRACE))
		return;
	pr_info("TRACE %s %s 0x%p inuse=%d fp=0x%p\n", s->name, alloc ? "alloc" : "free", object,
		(int)slab->inuse, slab->freelist);
	if (!alloc)
		print_section(KERN_INFO, "Object ", object, s->object_size);
	dump_stack();
}

static bool alloc_consistency_checks(struct kmem_cache *s, struct slab *slab, void *object)
{
	if (!check_slab(s, slab))
		return false;
	if (!check_valid_pointer(s, slab, object)) {
		object_err(s, slab, object, "Freelist Pointer check fails");
		return false;
	}
	if (!check_object(s, slab, object, SLUB_RED_INACTIVE))
		return false;
	return true;
}

bool alloc_debug_processing(struct kmem_cache *s, struct slab *slab, void *object,
			    int orig_size)
{
	if (s->flags & SLAB_CONSISTENCY_CHECKS) {
		if (!alloc_consistency_checks(s, slab, object)) {
			// The slab is never handed out again: no free object is left and it stays
			// frozen, which later checks report.
			if (folio_test_slab(slab_folio(slab))) {
				slab_fix(s, "Marking all objects used");
				slab->inuse = slab->objects;
				slab->freelist = nullptr;
				slab->frozen = 1;
			}
			return false;
		}
	}
	trace(s, slab, object, 1);
	set_orig_size(s, object, (unsigned int)orig_size);
	init_object(s, object, SLUB_RED_ACTIVE);
	return true;
}

static bool free_consistency_checks(struct kmem_cache *s, struct slab *slab, void *object,
				    unsigned long)
{
	if (!check_valid_pointer(s, slab, object)) {
		slab_err(s, slab, "Invalid object pointer 0x%p", object);
		return false;
	}
	if (on_freelist(s, slab, object)) {
		object_err(s, slab, object, "Object already free");
		return false;
	}
	if (!check_object(s, slab, object, SLUB_RED_ACTIVE))
		return false;
	if (unlikely(s != slab->slab_cache)) {
		if (!folio_test_slab(slab_folio(slab))) {
			slab_err(s, slab, "Attempt to free object(0x%p) outside of slab", object);
		} else if (!slab->slab_cache) {
			slab_err(nullptr, slab, "No slab cache for object 0x%p", object);
		} else {
			object_err(s, slab, object, "page slab pointer corrupt.");
		}
		return false;
	}
	return true;
}

bool free_debug_processing(struct kmem_cache *s, struct slab *slab, void *head, void *tail,
			   int *bulk_cnt, unsigned long addr, u32 handle)
{
	bool checks_ok = false;
	void *object = head;
	int cnt = 0;

	if (s->flags & SLAB_CONSISTENCY_CHECKS) {
		if (!check_slab(s, slab))
			goto out;
	}
	if ((int)slab->inuse < *bulk_cnt) {
		slab_err(s, slab, "Slab has %d allocated objects but %d are to be freed\n",
			 (int)slab->inuse, *bulk_cnt);
		goto out;
	}

next_object:
	if (++cnt > *bulk_cnt)
		goto out_cnt;
	if (s->flags & SLAB_CONSISTENCY_CHECKS) {
		if (!free_consistency_checks(s, slab, object, addr))
			goto out;
	}
	if (s->flags & SLAB_STORE_USER)
		set_track_update(s, object, TRACK_FREE, addr, handle);
	trace(s, slab, object, 0);
	init_object(s, object, SLUB_RED_INACTIVE);
	if (object != tail) {
		object = get_freepointer(s, object);
		goto next_object;
	}
	checks_ok = true;

out_cnt:
	if (cnt != *bulk_cnt) {
		slab_err(s, slab, "Bulk free expected %d objects but found %d\n", *bulk_cnt, cnt);
		*bulk_cnt = cnt;
	}
out:
	if (!checks_ok)
		slab_fix(s, "Object at 0x%p not freed", object);
	return checks_ok;
}

void free_to_partial_list(struct kmem_cache *s, struct slab *slab, void *head, void *tail,
			  int bulk_cnt, unsigned long addr)
{
	struct kmem_cache_node *n = get_node(s, slab_nid(slab));
	struct slab *slab_free = nullptr;
	int cnt = bulk_cnt;
	u32 handle = 0;

	if (s->flags & SLAB_STORE_USER)
		handle = set_track_prepare(__GFP_NOWARN);

	{
		spin_irqsave_guard guard(&n->list_lock);

		// The checks walk the objects through their own links: the chain takes them only
		// once they all passed.
		if (!free_debug_processing(s, slab, head, tail, &cnt, addr, handle))
			return;

		void *prior = slab->freelist;
		set_freepointer(s, tail, prior);
		slab->freelist = head;
		slab->inuse -= cnt;

		if (!slab->inuse && n->nr_partial >= s->min_partial) {
			slab_free = slab;
			if (prior)
				remove_partial(n, slab);
			else if (s->flags & SLAB_STORE_USER)
				list_del(&slab->slab_list); // off the full list
			dec_slabs_node(s, slab_nid(slab), slab->objects);
		} else if (!prior) {
			// Was full: back on the partial list.
			if (s->flags & SLAB_STORE_USER)
				list_del(&slab->slab_list);
			__add_partial(n, slab, DEACTIVATE_TO_TAIL);
		}
	}

	if (slab_free)
		free_slab(s, slab_free);
}

// The first free object of a partial slab of a debug cache, checked; NULL when the checks
// failed (the slab is then retired).
void *alloc_single_from_partial(struct kmem_cache *s, struct kmem_cache_node *n,
				struct slab *slab, unsigned int orig_size)
	__requires_lock(n->list_lock)
{
	void *object = slab->freelist;

	slab->freelist = get_freepointer(s, object);
	slab->inuse++;

	if (!alloc_debug_processing(s, slab, object, (int)orig_size)) {
		if (folio_test_slab(slab_folio(slab)))
			remove_partial(n, slab);
		return nullptr;
	}
	if (slab->inuse == slab->objects) {
		remove_partial(n, slab);
		if (s->flags & SLAB_STORE_USER)
			list_add(&slab->slab_list, &n->full);
	}
	return object;
}

// The first object of a new slab of a debug cache; the slab joins the node's lists.
void *alloc_single_from_new_slab(struct kmem_cache *s, struct slab *slab, unsigned int orig_size)
{
	int nid = slab_nid(slab);
	struct kmem_cache_node *n = get_node(s, nid);
	void *object = slab->freelist;

	slab->freelist = get_freepointer(s, object);
	slab->inuse = 1;

	if (!alloc_debug_processing(s, slab, object, (int)orig_size))
		// A new slab has nothing to corrupt: a failure here is memory going bad.
		return nullptr;

	{
		spin_irqsave_guard guard(&n->list_lock);
		if (slab->inuse == slab->objects) {
			if (s->flags & SLAB_STORE_USER)
				list_add(&slab->slab_list, &n->full);
		} else {
			__add_partial(n, slab, DEACTIVATE_TO_HEAD);
		}
		inc_slabs_node(s, nid, slab->objects);
	}
	return object;
}

// With consistency checks a slab is checked once more before it goes: its padding and every
// object, as free.
void free_slab_debug_checks(struct kmem_cache *s, struct slab *slab)
{
	if (!kmem_cache_debug_flags(s, SLAB_CONSISTENCY_CHECKS))
		return;
	char *p = (char *)slab_address(slab);
	slab_pad_check(s, slab);
	for (unsigned int i = 0; i < slab->objects; i++, p += s->size)
		check_object(s, slab, fixup_red_left(s, p), SLUB_RED_INACTIVE);
}

// A whole slab checked at rest: its layout and free chain, then each object against the
// pattern of its state (free when on the chain), stopping at the first one damaged.
static void validate_slab(struct kmem_cache *s, struct slab *slab, unsigned long *obj_map)
{
	if (!check_slab(s, slab) || !on_freelist(s, slab, nullptr))
		return;
	bitmap_zero(obj_map, slab->objects);
	for (void *p = slab->freelist; p; p = get_freepointer(s, p))
		__set_bit(obj_to_index(s, slab, p), obj_map);
	char *addr = (char *)slab_address(slab);
	for (unsigned int i = 0; i < slab->objects; i++) {
		void *p = fixup_red_left(s, addr + i * s->size);
		u8 val = test_bit(i, obj_map) ? SLUB_RED_INACTIVE : SLUB_RED_ACTIVE;
		if (!check_object(s, slab, p, val))
			break;
	}
}

static unsigned long validate_slab_node(struct kmem_cache *s, struct kmem_cache_node *n,
					unsigned long *obj_map)
{
	unsigned long count = 0;
	struct slab *slab;
	unsigned long flags;

	spin_lock_irqsave(&n->list_lock, flags);
	list_for_each_entry(slab, &n->partial, slab_list) {
		validate_slab(s, slab, obj_map);
		count++;
	}
	if (count != n->nr_partial)
		pr_err("SLUB %s: %ld partial slabs counted but counter=%ld\n", s->name, (long)count,
		       (long)n->nr_partial);
	// Full slabs are listed only when their owners are tracked.
	if (s->flags & SLAB_STORE_USER) {
		list_for_each_entry(slab, &n->full, slab_list) {
			validate_slab(s, slab, obj_map);
			count++;
		}
		if (count != (unsigned long)atomic_long_read(&n->nr_slabs))
			pr_err("SLUB: %s %ld slabs counted but counter=%ld\n", s->name, (long)count,
			       atomic_long_read(&n->nr_slabs));
	}
	spin_unlock_irqrestore(&n->list_lock, flags);
	return count;
}

// Every slab of the cache checked once its per-CPU slabs are back on the node lists: the
// number of slabs checked, or -ENOMEM.
long validate_slab_cache(struct kmem_cache *s)
{
	int node;
	unsigned long count = 0;
	struct kmem_cache_node *n;
	unsigned long *obj_map = bitmap_zalloc(oo_objects(s->oo), GFP_KERNEL);

	if (!obj_map)
		return -ENOMEM;
	cpus_read_lock();
	flush_all_cpus_locked(s);
	cpus_read_unlock();
	for_each_kmem_cache_node(s, node, n)
		count += validate_slab_node(s, n, obj_map);
	bitmap_free(obj_map);
	return (long)count;
}

// The cache an object really belongs to, reported when a caller names another.
struct kmem_cache *cache_from_obj(struct kmem_cache *s, void *x)
{
	if (!kmem_cache_debug_flags(s, SLAB_CONSISTENCY_CHECKS))
		return s;
	struct slab *slab = virt_to_slab(x);
	if (WARN_ONCE(!slab, "%s: Object is not a Slab page!\n", "virt_to_cache"))
		return nullptr;
	struct kmem_cache *cachep = slab->slab_cache;
	if (WARN(cachep && cachep != s, "%s: Wrong slab cache. %s but object is from %s\n",
		 "cache_from_obj", s->name, cachep->name))
		print_tracking(cachep, x);
	return cachep;
}

// ---------------------------------------------------------------------------------------
// Describing an address

// What is known of a slab address. The callers' stacks are not stored, so the stacks stay
// empty.
void __kmem_obj_info(struct kmem_obj_info *kpp, void *object, struct slab *slab)
{
	struct kmem_cache *s = slab->slab_cache;
	char *base = (char *)slab_address(slab);
	char *objp = (char *)object;

	kpp->kp_ptr = object;
	kpp->kp_slab = slab;
	kpp->kp_slab_cache = s;
	if (!s)
		return;
	if (s->flags & SLAB_RED_ZONE) {
		objp -= s->red_left_pad;
		kpp->kp_data_offset = s->red_left_pad;
	}
	unsigned int index = obj_to_index(s, slab, objp < base ? base : objp);
	objp = base + index * s->size;
	kpp->kp_objp = objp;
	if (WARN_ON_ONCE(objp < base || objp >= base + slab->objects * s->size ||
			 (unsigned int)(objp - base) % s->size) ||
	    !(s->flags & SLAB_STORE_USER))
		return;
	const struct track *tr = get_track(s, fixup_red_left(s, objp), TRACK_ALLOC);
	kpp->kp_ret = (void *)tr->addr;
	// Both stacks, as far as the depot kept them.
	void **stacks[] = {kpp->kp_stack, kpp->kp_free_stack};
	for (unsigned int which = 0; which < 2; which++) {
		unsigned long *entries;
		unsigned int nr = stack_depot_fetch(tr[which].handle, &entries);
		nr = min(nr, (unsigned int)TRACK_ADDRS_COUNT);
		for (unsigned int i = 0; i < nr; i++)
			stacks[which][i] = (void *)entries[i];
		if (nr < TRACK_ADDRS_COUNT)
			stacks[which][nr] = nullptr;
	}
}

bool kmem_dump_obj(void *object)
{
	if ((unsigned long)object < PAGE_SIZE || !virt_addr_valid(object))
		return false;
	struct slab *slab = virt_to_slab(object);
	if (!slab)
		return false;

	struct kmem_obj_info kp = {};
	__kmem_obj_info(&kp, object, slab);
	if (kp.kp_slab_cache)
		pr_cont(" slab%s %s", "", kp.kp_slab_cache->name);
	else
		pr_cont(" slab%s", "");
	unsigned long ptroffs = 0;
	if (kp.kp_objp) {
		pr_cont(" start %px", kp.kp_objp);
		ptroffs = (unsigned long)((char *)kp.kp_ptr - (char *)kp.kp_objp - kp.kp_data_offset);
	}
	if (kp.kp_data_offset)
		pr_cont(" data offset %lu", kp.kp_data_offset);
	if (kp.kp_objp)
		pr_cont(" pointer offset %lu", ptroffs);
	if (kp.kp_slab_cache && kp.kp_slab_cache->object_size)
		pr_cont(" size %u", kp.kp_slab_cache->object_size);
	if (kp.kp_ret)
		pr_cont(" allocated at %pS\n", kp.kp_ret);
	else
		pr_cont("\n");
	for (void *ret : kp.kp_stack) {
		if (!ret)
			break;
		pr_info("    %pS\n", ret);
	}
	if (kp.kp_free_stack[0])
		pr_cont(" Free path:\n");
	for (void *ret : kp.kp_free_stack) {
		if (!ret)
			break;
		pr_info("    %pS\n", ret);
	}
	return true;
}

// ---------------------------------------------------------------------------------------
// Boot options

const char *parse_slub_debug_flags(const char *str, slab_flags_t *flags, const char **slabs,
				   bool init)
{
	while (*str == ';')
		str++;

	if (*str == ',') {
		// A list with no letters: the default checks for the listed caches.
		*flags = DEBUG_DEFAULT_FLAGS;
	} else {
		*flags = 0;
		for (; *str && *str != ',' && *str != ';'; str++) {
			switch (tolower((unsigned char)*str)) {
			case '-':
				*flags = 0;
				break;
			case 'f':
				*flags |= SLAB_CONSISTENCY_CHECKS;
				break;
			case 'z':
				*flags |= SLAB_RED_ZONE;
				break;
			case 'p':
				*flags |= SLAB_POISON;
				break;
			case 'u':
				*flags |= SLAB_STORE_USER;
				break;
			case 't':
				*flags |= SLAB_TRACE;
				break;
			case 'a':
				// Failure injection is not built.
				break;
			case 'o':
				if (init)
					disable_higher_order_debug = 1;
				break;
			default:
				if (init)
					pr_err("slab_debug option '%c' unknown. skipped\n", *str);
			}
		}
	}

	if (*str == ',')
		*slabs = ++str;
	else
		*slabs = nullptr;

	while (*str && *str != ';')
		str++;
	while (*str == ';')
		str++;
	return *str ? str : nullptr;
}

int setup_slub_debug(char *str)
{
	slab_flags_t flags, global_flags = slub_debug;
	const char *saved_str = str, *slab_list;
	bool global_slub_debug_changed = false, slab_list_specified = false;

	if (*str++ != '=' || !*str) {
		// "slab_debug" alone: the default checks for every cache.
		global_flags = DEBUG_DEFAULT_FLAGS;
		global_slub_debug_changed = true;
		slub_debug_string = nullptr;
	} else {
		const char *p = str;
		while (p) {
			p = parse_slub_debug_flags(p, &flags, &slab_list, true);
			if (!slab_list || !*slab_list) {
				global_flags = flags;
				global_slub_debug_changed = true;
			} else {
				slab_list_specified = true;
				// Owner tracking stores its traces from the first cache on.
				if (flags & SLAB_STORE_USER)
					stack_depot_request_early_init();
			}
		}
		// Blocks with cache lists are read again for each cache created.
		if (slab_list_specified) {
			if (!global_slub_debug_changed)
				global_flags = slub_debug;
			slub_debug_string = (char *)saved_str + 1;
		} else {
			slub_debug_string = nullptr;
		}
	}

	slub_debug = global_flags;
	if (slub_debug & SLAB_STORE_USER)
		stack_depot_request_early_init();
	__atomic_store_n(&slub_debug_enabled, (slub_debug || slub_debug_string) ? 1 : 0,
			 __ATOMIC_RELAXED);
	if ((init_on_alloc || init_on_free) && (slub_debug & SLAB_POISON))
		pr_info("mem auto-init: SLAB_POISON will take precedence over init_on_alloc/init_on_free\n");
	return 1;
}

slab_flags_t kmem_cache_flags(slab_flags_t flags, const char *name)
{
	slab_flags_t block_flags, slub_debug_local = slub_debug;
	const char *iter, *next_block;

	if (flags & SLAB_NO_USER_FLAGS)
		return flags;
	if (flags & SLAB_NOLEAKTRACE)
		slub_debug_local &= ~SLAB_STORE_USER;

	size_t len = name ? strlen(name) : 0;
	next_block = slub_debug_string;
	while (name && next_block) {
		next_block = parse_slub_debug_flags(next_block, &block_flags, &iter, false);
		if (!iter)
			continue;
		// Each list item up to the block's end: a trailing "*" matches a prefix.
		while (*iter && *iter != ';') {
			const char *end = iter;
			while (*end && *end != ',' && *end != ';')
				end++;
			size_t cmplen = (size_t)(end - iter);
			bool glob = cmplen && iter[cmplen - 1] == '*';
			bool match = glob ? !strncmp(name, iter, cmplen - 1)
					  : (cmplen == len && !strncmp(name, iter, cmplen));
			if (match)
				return flags | block_flags;
			iter = *end == ',' ? end + 1 : end;
		}
	}
	return flags | slub_debug_local;
}

} // extern "C"

__setup("slab_debug", setup_slub_debug);
__setup_param("slub_debug", slub_debug_alias, setup_slub_debug, 0);
