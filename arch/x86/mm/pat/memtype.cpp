// PAT programming and memory-type tracking. The PAT value is chosen once on the boot
// processor and written into every processor by the cache set-up; the cache-mode encoding
// of page-table entries follows from it. Every mapping of a physical range with a mode other
// than write-back is recorded, so that all mappings of the range agree: non-RAM ranges in
// an interval tree of reservations, RAM pages in two page flags.
#define pr_fmt(fmt) "x86/PAT: " fmt

#include <asm/cacheinfo.h>
#include <asm/cpufeature.h>
#include <asm/memtype.h>
#include <asm/msr.h>
#include <asm/mtrr.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/tlbflush.h>
#include <asm/x86_init.h>
#include <orvex/bug.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/interval_tree_generic.h>
#include <orvex/ioport.h>
#include <orvex/memblock.h>
#include <orvex/mm.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>

extern "C" {
u64 pat_msr_val;
bool pat_disabled;
int pat_debug_enable;
}

#define dprintk(fmt, ...)                                  \
	do {                                               \
		if (pat_debug_enable)                      \
			pr_info(fmt, ##__VA_ARGS__);       \
	} while (0)

namespace {

// RAM pages carry their mode in two flags: none WB, the architecture flag WC, the
// uncached flag UC-, both WT.
constexpr int PG_memtype_wc = PG_arch_1;
constexpr int PG_memtype_uc = PG_arch_2;
constexpr unsigned long PGMT_MASK = (1UL << PG_memtype_wc) | (1UL << PG_memtype_uc);
constexpr unsigned long PGMT_WB = 0;
constexpr unsigned long PGMT_WC = 1UL << PG_memtype_wc;
constexpr unsigned long PGMT_UC_MINUS = 1UL << PG_memtype_uc;
constexpr unsigned long PGMT_WT = PGMT_MASK;

DEFINE_SPINLOCK(memtype_lock);
constinit struct rb_root_cached memtype_rbroot = RB_ROOT_CACHED;

enum page_cache_mode pat_get_cache_mode(unsigned int pat_val, char *msg)
{
	enum page_cache_mode cache;
	const char *name;
	switch (pat_val) {
	case PAT_UC: cache = _PAGE_CACHE_MODE_UC; name = "UC  "; break;
	case PAT_WC: cache = _PAGE_CACHE_MODE_WC; name = "WC  "; break;
	case PAT_WT: cache = _PAGE_CACHE_MODE_WT; name = "WT  "; break;
	case PAT_WP: cache = _PAGE_CACHE_MODE_WP; name = "WP  "; break;
	case PAT_WB: cache = _PAGE_CACHE_MODE_WB; name = "WB  "; break;
	case PAT_UC_MINUS: cache = _PAGE_CACHE_MODE_UC_MINUS; name = "UC- "; break;
	default: cache = _PAGE_CACHE_MODE_WB; name = "WB  "; break; // reserved
	}
	memcpy(msg, name, 4);
	return cache;
}

u64 sanitize_phys(u64 address) { return address & physical_mask; }

enum page_cache_mode get_page_memtype(const struct page *pg)
{
	switch (READ_ONCE(pg->flags) & PGMT_MASK) {
	case PGMT_UC_MINUS:
		return _PAGE_CACHE_MODE_UC_MINUS;
	case PGMT_WC:
		return _PAGE_CACHE_MODE_WC;
	case PGMT_WT:
		return _PAGE_CACHE_MODE_WT;
	default:
		return _PAGE_CACHE_MODE_WB;
	}
}

// Other page flags change concurrently: swap the two bits in with compare-and-exchange.
void set_page_memtype(struct page *pg, enum page_cache_mode memtype)
{
	unsigned long memtype_flags;
	switch (memtype) {
	case _PAGE_CACHE_MODE_WC: memtype_flags = PGMT_WC; break;
	case _PAGE_CACHE_MODE_UC_MINUS: memtype_flags = PGMT_UC_MINUS; break;
	case _PAGE_CACHE_MODE_WT: memtype_flags = PGMT_WT; break;
	default: memtype_flags = PGMT_WB; break;
	}
	unsigned long old_flags = READ_ONCE(pg->flags), new_flags;
	do {
		new_flags = (old_flags & ~PGMT_MASK) | memtype_flags;
	} while (!__atomic_compare_exchange_n(&pg->flags, &old_flags, new_flags, false,
					      __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
}

struct pagerange_state {
	unsigned long cur_pfn;
	bool ram;
	bool not_ram;
};

int pagerange_is_ram_callback(unsigned long initial_pfn, unsigned long total_nr_pages, void *arg)
{
	auto *state = (struct pagerange_state *)arg;
	state->not_ram |= initial_pfn > state->cur_pfn;
	state->ram |= total_nr_pages > 0;
	state->cur_pfn = initial_pfn + total_nr_pages;
	return state->ram && state->not_ram;
}

int reserve_ram_pages_type(u64 start, u64 end, enum page_cache_mode req_type,
			   enum page_cache_mode *new_type)
{
	if (req_type == _PAGE_CACHE_MODE_WP) {
		if (new_type)
			*new_type = _PAGE_CACHE_MODE_UC_MINUS;
		return -EINVAL;
	}
	// UC is never recorded for RAM.
	if (req_type == _PAGE_CACHE_MODE_UC) {
		WARN_ON_ONCE(1);
		req_type = _PAGE_CACHE_MODE_UC_MINUS;
	}
	if (new_type)
		*new_type = req_type;

	for (u64 pfn = start >> PAGE_SHIFT; pfn < end >> PAGE_SHIFT; pfn++) {
		enum page_cache_mode type = get_page_memtype(pfn_to_page(pfn));
		if (type != _PAGE_CACHE_MODE_WB) {
			pr_info("reserve_ram_pages_type failed [mem %#010llx-%#010llx], track 0x%x, req 0x%x\n",
				(unsigned long long)start, (unsigned long long)end - 1, type, req_type);
			if (new_type)
				*new_type = type;
			return -EBUSY;
		}
	}
	for (u64 pfn = start >> PAGE_SHIFT; pfn < end >> PAGE_SHIFT; pfn++)
		set_page_memtype(pfn_to_page(pfn), req_type);
	return 0;
}

int free_ram_pages_type(u64 start, u64 end)
{
	for (u64 pfn = start >> PAGE_SHIFT; pfn < end >> PAGE_SHIFT; pfn++)
		set_page_memtype(pfn_to_page(pfn), _PAGE_CACHE_MODE_WB);
	return 0;
}

// A write-back request is only write-back where the MTRRs say so.
enum page_cache_mode pat_x_mtrr_type(u64 start, u64 end, enum page_cache_mode req_type)
{
	if (req_type == _PAGE_CACHE_MODE_WB) {
		u8 uniform;
		if (mtrr_type_lookup(start, end, &uniform) != MTRR_TYPE_WRBACK)
			return _PAGE_CACHE_MODE_UC_MINUS;
		return _PAGE_CACHE_MODE_WB;
	}
	return req_type;
}

} // namespace

// A mapping that asked for an uncached or combining mode must not get write-back, nor
// write-through get write-combining.
bool is_new_memtype_allowed(u64 paddr, unsigned long size, enum page_cache_mode pcm,
			    enum page_cache_mode pcm_new)
{
	if (x86_platform.is_untracked_pat_range(paddr, paddr + size))
		return true;
	if ((pcm == _PAGE_CACHE_MODE_UC_MINUS && pcm_new == _PAGE_CACHE_MODE_WB) ||
	    (pcm == _PAGE_CACHE_MODE_WC && pcm_new == _PAGE_CACHE_MODE_WB) ||
	    (pcm == _PAGE_CACHE_MODE_WT && pcm_new == _PAGE_CACHE_MODE_WB) ||
	    (pcm == _PAGE_CACHE_MODE_WT && pcm_new == _PAGE_CACHE_MODE_WC))
		return false;
	return true;
}

// The interval tree of reservations: keyed by start, last address end - 1.
static inline u64 memtype_start(const struct memtype *m) { return m->start; }
static inline u64 memtype_last(const struct memtype *m) { return m->end - 1; }
INTERVAL_TREE_DEFINE(struct memtype, rb, u64, subtree_max_end, memtype_start, memtype_last, static,
		     interval)

extern "C" {

const char *cattr_name(enum page_cache_mode pcm)
{
	switch (pcm) {
	case _PAGE_CACHE_MODE_UC: return "uncached";
	case _PAGE_CACHE_MODE_UC_MINUS: return "uncached-minus";
	case _PAGE_CACHE_MODE_WB: return "write-back";
	case _PAGE_CACHE_MODE_WC: return "write-combining";
	case _PAGE_CACHE_MODE_WT: return "write-through";
	case _PAGE_CACHE_MODE_WP: return "write-protected";
	default: return "broken";
	}
}

bool pat_enabled(void) { return !pat_disabled; }

void pat_disable(const char *msg_reason)
{
	if (pat_disabled)
		return;
	pat_disabled = true;
	pr_info("%s\n", msg_reason);
	memory_caching_control &= ~CACHE_PAT;
}

// The lowest slot holding a mode is the one used to encode it: walk from the top.
void init_cache_modes(u64 pat)
{
	char pat_msg[33];
	for (int i = 7; i >= 0; i--) {
		enum page_cache_mode cache = pat_get_cache_mode((unsigned int)(pat >> (i * 8)) & 7, pat_msg + 4 * i);
		update_cache_mode_entry((unsigned int)i, cache);
	}
	pat_msg[32] = '\0';
	pr_info("Configuration [0-7]: %s\n", pat_msg);
}

void pat_bp_init(void)
{
	if (!boot_cpu_has(X86_FEATURE_PAT))
		pat_disable("PAT not supported by the CPU.");
	else
		pat_msr_val = rdmsrq(MSR_IA32_CR_PAT);

	if (!pat_msr_val) {
		pat_disable("PAT support disabled by the firmware.");
		pat_msr_val = PAT_VALUE_NOPAT;
	}
	if (!pat_enabled()) {
		init_cache_modes(pat_msr_val);
		return;
	}

	const struct cpuinfo_x86 *c = &boot_cpu_data;
	// The upper four slots of these processors are unreliable.
	if (c->x86_vendor == X86_VENDOR_INTEL &&
	    ((c->x86 == 6 && c->x86_model <= 0x0d) || (c->x86 == 0xf && c->x86_model <= 6)))
		pat_msr_val = PAT_VALUE_ERRATA;
	else
		pat_msr_val = PAT_VALUE_FULL;
	memory_caching_control |= CACHE_PAT;
	init_cache_modes(pat_msr_val);
}

void pat_cpu_init(void)
{
	if (!boot_cpu_has(X86_FEATURE_PAT))
		panic("x86/PAT: PAT enabled, but not supported by secondary CPU\n");
	wrmsrq(MSR_IA32_CR_PAT, pat_msr_val);
	__flush_tlb_all();
}

int pat_pagerange_is_ram(u64 start, u64 end)
{
	unsigned long start_pfn = (unsigned long)(start >> PAGE_SHIFT);
	unsigned long end_pfn = (unsigned long)((end + PAGE_SIZE - 1) >> PAGE_SHIFT);
	struct pagerange_state state = { start_pfn, false, false };
	int ret = 0;

	// The first megabyte is never treated as RAM.
	if (start_pfn < (0x100000UL >> PAGE_SHIFT))
		start_pfn = 0x100000UL >> PAGE_SHIFT;
	if (start_pfn < end_pfn)
		ret = walk_system_ram_range(start_pfn, end_pfn - start_pfn, &state,
					    pagerange_is_ram_callback);
	if (ret > 0)
		return -1;
	// A hole after the last RAM range makes the range mixed as well.
	if (state.ram && state.cur_pfn < end_pfn)
		return -1;
	return state.ram ? 1 : 0;
}

int memtype_check_insert(struct memtype *entry, enum page_cache_mode *ret_type)
{
	enum page_cache_mode found_type = entry->type;
	struct memtype *m = interval_iter_first(&memtype_rbroot, entry->start, entry->end - 1);
	if (m) {
		if (m->type != entry->type && !ret_type)
			goto failure;
		dprintk("Overlap at 0x%llx-0x%llx\n", (unsigned long long)m->start,
			(unsigned long long)m->end);
		found_type = m->type;
		for (m = interval_iter_next(m, entry->start, entry->end - 1); m;
		     m = interval_iter_next(m, entry->start, entry->end - 1))
			if (m->type != found_type)
				goto failure;
	}
	if (ret_type)
		*ret_type = found_type;
	entry->type = found_type;
	interval_insert(entry, &memtype_rbroot);
	return 0;

failure:
	pr_info("%s:%d conflicting memory types %llx-%llx %s<->%s\n", get_current()->comm, get_current()->pid,
		(unsigned long long)entry->start, (unsigned long long)entry->end, cattr_name(found_type),
		cattr_name(m->type));
	return -EBUSY;
}

// An exact match is removed and handed back; a reservation ending at end that starts
// below start is shortened in place (NULL); anything else is -EINVAL.
struct memtype *memtype_erase(u64 start, u64 end)
{
	struct memtype *m, *tail = nullptr;
	for (m = interval_iter_first(&memtype_rbroot, start, end - 1); m;
	     m = interval_iter_next(m, start, end - 1)) {
		if (m->start == start && m->end == end)
			break;
		if (!tail && m->end == end && m->start < start)
			tail = m;
	}
	if (m) {
		interval_remove(m, &memtype_rbroot);
		return m;
	}
	if (!tail)
		return (struct memtype *)ERR_PTR(-EINVAL);
	interval_remove(tail, &memtype_rbroot);
	tail->end = start;
	interval_insert(tail, &memtype_rbroot);
	return nullptr;
}

struct memtype *memtype_lookup(u64 addr)
{
	return interval_iter_first(&memtype_rbroot, addr, addr + PAGE_SIZE - 1);
}

int memtype_copy_nth_element(struct memtype *entry_out, loff_t pos)
{
	loff_t i = 1;
	for (struct rb_node *node = rb_first_cached(&memtype_rbroot); node; node = rb_next(node), i++) {
		if (i == pos) {
			*entry_out = *rb_entry(node, struct memtype, rb);
			return 0;
		}
	}
	return 1;
}

int memtype_reserve(u64 start, u64 end, enum page_cache_mode req_type, enum page_cache_mode *new_type)
{
	start = sanitize_phys(start);
	end = sanitize_phys(end - 1) + 1;
	if (start >= end) {
		WARN(1, "%s failed: [mem %#010llx-%#010llx], req %s\n", __func__,
		     (unsigned long long)start, (unsigned long long)end - 1, cattr_name(req_type));
		return -EINVAL;
	}
	if (!pat_enabled()) {
		if (new_type)
			*new_type = req_type;
		return 0;
	}
	if (x86_platform.is_untracked_pat_range(start, end)) {
		if (new_type)
			*new_type = _PAGE_CACHE_MODE_WB;
		return 0;
	}

	enum page_cache_mode actual_type = pat_x_mtrr_type(start, end, req_type);
	if (new_type)
		*new_type = actual_type;

	int is_range_ram = pat_pagerange_is_ram(start, end);
	if (is_range_ram == 1)
		return reserve_ram_pages_type(start, end, req_type, new_type);
	if (is_range_ram < 0)
		return -EINVAL;

	auto *entry = (struct memtype *)kzalloc(sizeof(struct memtype), GFP_KERNEL);
	if (!entry)
		return -ENOMEM;
	entry->start = start;
	entry->end = end;
	entry->type = actual_type;

	int err;
	{
		spin_guard guard(&memtype_lock);
		err = memtype_check_insert(entry, new_type);
	}
	if (err) {
		pr_info("memtype_reserve failed [mem %#010llx-%#010llx], track %s, req %s\n",
			(unsigned long long)start, (unsigned long long)end - 1, cattr_name(entry->type),
			cattr_name(req_type));
		kfree(entry);
		return err;
	}
	dprintk("memtype_reserve added [mem %#010llx-%#010llx], track %s, req %s, ret %s\n",
		(unsigned long long)start, (unsigned long long)end - 1, cattr_name(entry->type),
		cattr_name(req_type), new_type ? cattr_name(*new_type) : "-");
	return err;
}

int memtype_free(u64 start, u64 end)
{
	start = sanitize_phys(start);
	end = sanitize_phys(end);
	if (!pat_enabled())
		return 0;
	if (x86_platform.is_untracked_pat_range(start, end))
		return 0;

	int is_range_ram = pat_pagerange_is_ram(start, end);
	if (is_range_ram == 1)
		return free_ram_pages_type(start, end);
	if (is_range_ram < 0)
		return -EINVAL;

	struct memtype *entry_old;
	{
		spin_guard guard(&memtype_lock);
		entry_old = memtype_erase(start, end);
	}
	if (IS_ERR(entry_old)) {
		pr_info("%s:%d freeing invalid memtype [mem %#010llx-%#010llx]\n", get_current()->comm,
			get_current()->pid, (unsigned long long)start, (unsigned long long)end - 1);
		return -EINVAL;
	}
	kfree(entry_old);
	dprintk("memtype_free request [mem %#010llx-%#010llx]\n", (unsigned long long)start,
		(unsigned long long)end - 1);
	return 0;
}

enum page_cache_mode lookup_memtype(u64 paddr)
{
	if (x86_platform.is_untracked_pat_range(paddr, paddr + PAGE_SIZE))
		return _PAGE_CACHE_MODE_WB;
	if (pat_pagerange_is_ram(paddr, paddr + PAGE_SIZE))
		return get_page_memtype(pfn_to_page((unsigned long)(paddr >> PAGE_SHIFT)));

	spin_guard guard(&memtype_lock);
	struct memtype *entry = memtype_lookup(paddr);
	return entry ? entry->type : _PAGE_CACHE_MODE_UC_MINUS;
}

bool pat_pfn_immune_to_uc_mtrr(unsigned long pfn)
{
	enum page_cache_mode cm = lookup_memtype((u64)pfn << PAGE_SHIFT);
	return cm == _PAGE_CACHE_MODE_UC || cm == _PAGE_CACHE_MODE_UC_MINUS || cm == _PAGE_CACHE_MODE_WC;
}

// The direct map's alias of a RAM range takes the same mode as the new mapping.
int memtype_kernel_map_sync(u64 base, unsigned long size, enum page_cache_mode pcm)
{
	u64 direct_end = (u64)max_pfn_mapped << PAGE_SHIFT; // first byte past the direct map
	if (base >= direct_end)
		return 0;
	if (!page_is_ram((unsigned long)(base >> PAGE_SHIFT)))
		return 0;
	unsigned long id_sz = base + size > direct_end ? (unsigned long)(direct_end - base) : size;
	if (ioremap_change_attr((unsigned long)__va(base), id_sz, pcm) < 0) {
		pr_info("%s:%d ioremap_change_attr failed %s for [mem %#010llx-%#010llx]\n", get_current()->comm,
			get_current()->pid, cattr_name(pcm), (unsigned long long)base,
			(unsigned long long)(base + size - 1));
		return -EINVAL;
	}
	return 0;
}

int memtype_reserve_io(u64 start, u64 end, enum page_cache_mode *type)
{
	unsigned long size = (unsigned long)(end - start);
	enum page_cache_mode req_type = *type, new_type;

	WARN_ON_ONCE(iomem_map_sanity_check(start, size));
	int ret = memtype_reserve(start, end, req_type, &new_type);
	if (ret)
		return ret;
	if (!is_new_memtype_allowed(start, size, req_type, new_type) ||
	    memtype_kernel_map_sync(start, size, new_type) < 0) {
		memtype_free(start, end);
		return -EBUSY;
	}
	*type = new_type;
	return 0;
}

void memtype_free_io(u64 start, u64 end) { memtype_free(start, end); }

int arch_io_reserve_memtype_wc(u64 start, u64 size)
{
	enum page_cache_mode type = _PAGE_CACHE_MODE_WC;
	return memtype_reserve_io(start, start + size, &type);
}

void arch_io_free_memtype_wc(u64 start, u64 size) { memtype_free(start, start + size); }

pgprot_t pgprot_writecombine(pgprot_t prot)
{
	return __pgprot(pgprot_val(prot) | cachemode2protval(_PAGE_CACHE_MODE_WC));
}

pgprot_t pgprot_writethrough(pgprot_t prot)
{
	return __pgprot(pgprot_val(prot) | cachemode2protval(_PAGE_CACHE_MODE_WT));
}

} // extern "C"

// "nopat" turns PAT off for good; "debugpat" logs every reservation and free.
static int __init nopat(char *)
{
	pat_disable("PAT support disabled via boot option.");
	return 0;
}
early_param("nopat", nopat);

static int __init pat_debug_setup(char *)
{
	pat_debug_enable = 1;
	return 1;
}
__setup("debugpat", pat_debug_setup);

// The reservation list, one copy at a time so the lock is not held across the output.
namespace {

void *memtype_seq_start(struct seq_file *seq, loff_t *pos)
{
	if (*pos == 0) {
		++*pos;
		seq_puts(seq, "PAT memtype list:\n");
	}
	auto *entry = (struct memtype *)kmalloc(sizeof(struct memtype), GFP_KERNEL);
	if (!entry)
		return nullptr;
	int ret;
	{
		spin_guard guard(&memtype_lock);
		ret = memtype_copy_nth_element(entry, *pos);
	}
	if (ret) {
		kfree(entry);
		return nullptr;
	}
	return entry;
}

void *memtype_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	kfree(v);
	++*pos;
	return memtype_seq_start(seq, pos);
}

void memtype_seq_stop(struct seq_file *, void *v) { kfree(v); }

int memtype_seq_show(struct seq_file *seq, void *v)
{
	auto *entry = (struct memtype *)v;
	seq_printf(seq, "PAT: [mem 0x%016llx-0x%016llx] %s\n", (unsigned long long)entry->start,
		   (unsigned long long)entry->end, cattr_name(entry->type));
	return 0;
}

} // namespace

extern "C" const struct seq_operations memtype_seq_ops = {
	memtype_seq_start, memtype_seq_stop, memtype_seq_next, memtype_seq_show,
};
