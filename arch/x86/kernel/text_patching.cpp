// Writing into kernel text on a running system: every write goes through a private writable
// alias in poking_mm, and instructions that other processors may be executing are replaced
// with the breakpoint protocol.
#include <asm/head64.h>
#include <asm/insn.h>
#include <asm/pgalloc.h>
#include <asm/pgtable.h>
#include <asm/processor-flags.h>
#include <asm/ptrace.h>
#include <asm/set_memory.h>
#include <asm/special_insns.h>
#include <asm/text_patching.h>
#include <asm/irqflags.h>
#include <asm/tlbflush.h>
#include <asm/traps.h>
#include <orvex/bug.h>
#include <orvex/extable.h>
#include <orvex/mm.h>
#include <orvex/mm_struct.h>
#include <orvex/page-flags.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/string.h>

extern "C" {
extern char _stext[];
extern struct mm_struct *poking_mm;
extern unsigned long poking_addr;
void on_each_cpu(void (*func)(void *info), void *info, int wait);
}

constinit DEFINE_MUTEX(text_mutex);
constinit struct bp_patching_desc bp_desc = {};
constinit struct text_poke_stats text_poke_stats = {};

namespace {

typedef void text_poke_f(void *dst, const void *src, size_t len);

// The page behind a text address: the image's own pages through the direct map, anything
// else through the kernel's page tables.
struct page *text_page(const void *addr)
{
	unsigned long a = (unsigned long)addr;
	// Module text lies above the image in the same region: only the image's own range
	// goes through the direct map.
	if ((const char *)addr >= _text && (const char *)addr < _end) {
		struct page *p = virt_to_page(addr);
		WARN_ON(!PageReserved(p));
		return p;
	}
	unsigned int level;
	pte_t *pte = lookup_address(a, &level);
	if (!pte || !pte_present(*pte))
		return nullptr;
	unsigned long pfn = pte_pfn(*pte);
	if (level == PG_LEVEL_2M)
		pfn += (a & ~PMD_PAGE_MASK) >> PAGE_SHIFT;
	else if (level == PG_LEVEL_1G)
		pfn += (a & ~PUD_PAGE_MASK) >> PAGE_SHIFT;
	return pfn_to_page(pfn);
}

unsigned long read_dr(int n)
{
	unsigned long v = 0;
	switch (n) {
	case 0: asm volatile("mov %%dr0, %0" : "=r"(v)); break;
	case 1: asm volatile("mov %%dr1, %0" : "=r"(v)); break;
	case 2: asm volatile("mov %%dr2, %0" : "=r"(v)); break;
	case 3: asm volatile("mov %%dr3, %0" : "=r"(v)); break;
	case 7: asm volatile("mov %%dr7, %0" : "=r"(v)); break;
	}
	return v;
}

void write_dr(int n, unsigned long v)
{
	switch (n) {
	case 0: asm volatile("mov %0, %%dr0" : : "r"(v)); break;
	case 1: asm volatile("mov %0, %%dr1" : : "r"(v)); break;
	case 2: asm volatile("mov %0, %%dr2" : : "r"(v)); break;
	case 3: asm volatile("mov %0, %%dr3" : : "r"(v)); break;
	case 7: asm volatile("mov %0, %%dr7" : : "r"(v)); break;
	}
}

void *__text_poke(text_poke_f *func, void *addr, const void *src, size_t len)
{
	// Page descriptors exist only after the boot-memory phase.
	BUG_ON(!after_bootmem);

	bool cross = ((unsigned long)addr & ~PAGE_MASK) + len > PAGE_SIZE;
	struct page *pages[2] = { text_page(addr), nullptr };
	if (cross)
		pages[1] = text_page((char *)addr + PAGE_SIZE);
	BUG_ON(!pages[0] || (cross && !pages[1]));

	// Kernel data protection without the global bit, so that flushing poking_mm drops it.
	pgprot_t pgprot = __pgprot(__PAGE_KERNEL & ~_PAGE_GLOBAL);

	spinlock_t *ptl;
	pte_t *ptep = __get_locked_pte(poking_mm, poking_addr, &ptl);
	BUG_ON(!ptep);

	unsigned long flags;
	local_irq_save(flags);
	set_pte(ptep, pfn_pte(page_to_pfn(pages[0]), pgprot));
	if (cross)
		set_pte(ptep + 1,
			   pfn_pte(page_to_pfn(pages[1]), pgprot));
	text_poke_stats.pages_mapped = cross ? 2 : 1;

	// Switch to the temporary address space, leaving a lazy one first.
	struct mm_struct *prev = gs_read(cpu_tlbstate.loaded_mm);
	if (gs_read(cpu_tlbstate_shared.is_lazy))
		leave_mm(), prev = &init_mm;
	// User watchpoints could fire on the user-half alias.
	unsigned long dr7 = read_dr(7), dr[4] = {};
	bool bp_active = dr7 & 0xff;
	if (bp_active) {
		for (int i = 0; i < 4; i++)
			dr[i] = read_dr(i);
		write_dr(7, DR7_RESET_VALUE);
		for (int i = 0; i < 4; i++)
			write_dr(i, 0);
	}
	switch_mm_irqs_off(nullptr, poking_mm, get_current());

	func((char *)poking_addr + ((unsigned long)addr & ~PAGE_MASK), src, len);

	pte_clear(poking_mm, poking_addr, ptep);
	if (cross)
		pte_clear(poking_mm, poking_addr + PAGE_SIZE, ptep + 1);
	switch_mm_irqs_off(nullptr, prev, get_current());
	if (bp_active) {
		for (int i = 0; i < 4; i++)
			write_dr(i, dr[i]);
		write_dr(7, dr7);
	}
	flush_tlb_mm_range(poking_mm, poking_addr, poking_addr + (cross ? 2 : 1) * PAGE_SIZE,
			   PAGE_SHIFT, false);
	text_poke_stats.pages_flushed = cross ? 2 : 1;

	if (func == text_poke_memcpy)
		BUG_ON(memcmp(addr, src, len));

	local_irq_restore(flags);
	pte_unmap_unlock(ptep, ptl);
	return addr;
}

// Splits a block into pieces that each span at most two pages.
void *text_poke_chunks(text_poke_f *func, void *addr, const void *src, size_t len,
		       size_t src_stride)
{
	size_t done = 0;
	while (done < len) {
		char *p = (char *)addr + done;
		size_t n = 2 * PAGE_SIZE - ((unsigned long)p & ~PAGE_MASK);
		if (n > len - done)
			n = len - done;
		__text_poke(func, p, (const char *)src + done * src_stride, n);
		done += n;
	}
	return addr;
}

} // namespace

extern "C" {

void text_poke_memcpy(void *dst, const void *src, size_t len)
{
	memcpy(dst, src, len);
}

void text_poke_memset(void *dst, const void *src, size_t len)
{
	memset(dst, *(const u8 *)src, len);
}

// Boot-time patching: no other processor runs and nothing executes the target yet.
void *text_poke_early(void *addr, const void *opcode, size_t len)
{
	unsigned long flags;
	local_irq_save(flags);
	memcpy(addr, opcode, len);
	sync_core();
	local_irq_restore(flags);
	return addr;
}

void *text_poke(void *addr, const void *opcode, size_t len)
{
	lockdep_assert_held(&text_mutex);
	return __text_poke(text_poke_memcpy, addr, opcode, len);
}

void *text_poke_kgdb(void *addr, const void *opcode, size_t len)
{
	return __text_poke(text_poke_memcpy, addr, opcode, len);
}

void *text_poke_copy_locked(void *addr, const void *opcode, size_t len, bool core_ok)
{
	if (!core_ok && WARN_ON_ONCE(core_kernel_text((unsigned long)addr)))
		return nullptr;
	return text_poke_chunks(text_poke_memcpy, addr, opcode, len, 1);
}

void *text_poke_copy(void *addr, const void *opcode, size_t len)
{
	mutex_guard g(&text_mutex);
	return text_poke_copy_locked(addr, opcode, len, false);
}

void *text_poke_set(void *addr, int c, size_t len)
{
	if (WARN_ON_ONCE(core_kernel_text((unsigned long)addr)))
		return nullptr;
	u8 byte = (u8)c;
	mutex_guard g(&text_mutex);
	return text_poke_chunks(text_poke_memset, addr, &byte, len, 0);
}

void do_sync_core(void *)
{
	sync_core();
}

void text_poke_sync(void)
{
	on_each_cpu(do_sync_core, nullptr, 1);
}

} // extern "C"

bool insn_condition_holds(unsigned int cc, unsigned long flags)
{
	bool cf = flags & X86_EFLAGS_CF, zf = flags & X86_EFLAGS_ZF, sf = flags & X86_EFLAGS_SF;
	bool of = flags & X86_EFLAGS_OF, pf = flags & X86_EFLAGS_PF;
	bool r;
	switch ((cc >> 1) & 7) {
	case 0: r = of; break;
	case 1: r = cf; break;
	case 2: r = zf; break;
	case 3: r = cf || zf; break;
	case 4: r = sf; break;
	case 5: r = pf; break;
	case 6: r = sf != of; break;
	default: r = zf || sf != of; break;
	}
	return (cc & 1) ? !r : r;
}

namespace {

constexpr u8 nop2[2] = { 0x66, 0x90 };
constexpr u8 nop5[5] = { 0x0f, 0x1f, 0x44, 0x00, 0x00 };

struct text_poke_loc tp_vec[TP_VEC_MAX];
int tp_vec_nr;

char *text_poke_addr(const struct text_poke_loc *tp)
{
	return _stext + tp->rel_addr;
}

void text_poke_loc_init(struct text_poke_loc *tp, void *addr, const void *opcode, size_t len,
			const void *emulate)
{
	BUG_ON(len < 1 || len > (size_t)POKE_MAX_OPCODE_SIZE);
	const u8 *bytes = (const u8 *)opcode;
	*tp = {};
	memcpy(tp->text, len == 6 ? bytes + 1 : bytes, len == 6 ? 5 : len);
	if (!emulate)
		emulate = opcode;

	struct insn insn;
	int ret = insn_decode_kernel(&insn, emulate);
	BUG_ON(ret < 0);

	tp->rel_addr = (s32)((char *)addr - _stext);
	tp->len = (u8)len;
	tp->opcode = insn.opcode.bytes[0];
	if (insn.opcode.nbytes == 2 && insn.opcode.bytes[0] == 0x0f &&
	    (insn.opcode.bytes[1] & 0xf0) == 0x80)
		tp->opcode = (u8)(insn.opcode.bytes[1] - 0x10); // Jcc rel32 as its rel8 form

	switch (tp->opcode) {
	case RET_INSN_OPCODE:
	case JMP32_INSN_OPCODE:
	case JMP8_INSN_OPCODE:
		// The rest of the slot must be breakpoints.
		for (size_t i = insn.length; i < len; i++)
			BUG_ON(((const u8 *)emulate)[i] != INT3_INSN_OPCODE);
		break;
	default:
		BUG_ON(len != insn.length);
		break;
	}

	switch (tp->opcode) {
	case INT3_INSN_OPCODE:
	case RET_INSN_OPCODE:
		break;
	case CALL_INSN_OPCODE:
	case JMP32_INSN_OPCODE:
	case JMP8_INSN_OPCODE:
	case 0x70 ... 0x7f:
		tp->disp = insn.immediate.value;
		break;
	default:
		if (len == 2 && !memcmp(emulate, nop2, 2)) {
			tp->opcode = JMP8_INSN_OPCODE;
		} else if (len == 5 && !memcmp(emulate, nop5, 5)) {
			tp->opcode = JMP32_INSN_OPCODE;
		} else {
			pr_emerg("text_poke: cannot emulate %*ph at %pS\n", (int)len, emulate, addr);
			BUG();
		}
		break;
	}
}

void text_poke_bp_batch(struct text_poke_loc *tp, int nr)
{
	lockdep_assert_held(&text_mutex);
	text_poke_stats.batches++;

	bp_desc.vec = tp;
	bp_desc.nr_entries = nr;
	atomic_set_release(&bp_desc.refs, 1);
	cond_resched();

	const u8 int3 = INT3_INSN_OPCODE;
	for (int i = 0; i < nr; i++) {
		tp[i].old = *(u8 *)text_poke_addr(&tp[i]);
		text_poke(text_poke_addr(&tp[i]), &int3, INT3_INSN_SIZE);
	}
	text_poke_sync();

	int writes = 0;
	for (int i = 0; i < nr; i++) {
		int len = tp[i].len;
		if (len > 1) {
			const u8 *tail = len == 6 ? tp[i].text : tp[i].text + 1;
			text_poke((char *)text_poke_addr(&tp[i]) + 1, tail, (size_t)len - 1);
			writes++;
		}
	}
	if (writes)
		text_poke_sync();

	writes = 0;
	for (int i = 0; i < nr; i++) {
		u8 first = tp[i].len == 6 ? 0x0f : tp[i].text[0];
		if (first == INT3_INSN_OPCODE)
			continue;
		text_poke(text_poke_addr(&tp[i]), &first, 1);
		writes++;
	}
	if (writes)
		text_poke_sync();

	// Wait until no breakpoint handler still reads the records.
	if (!atomic_dec_and_test(&bp_desc.refs))
		while (atomic_read_acquire(&bp_desc.refs))
			cpu_relax();
}

} // namespace

extern "C" {

int poke_int3_handler(struct pt_regs *regs)
{
	if (user_mode(regs))
		return 0;

	int refs = atomic_read(&bp_desc.refs);
	do {
		if (!refs)
			return 0;
	} while (!atomic_try_cmpxchg(&bp_desc.refs, &refs, refs + 1));

	int ret = 0;
	char *ip = (char *)regs->ip - INT3_INSN_SIZE;
	struct text_poke_loc *tp = nullptr;
	int n = bp_desc.nr_entries;
	struct text_poke_loc *vec = bp_desc.vec;
	if (n > 1) {
		int lo = 0, hi = n - 1;
		while (lo <= hi) {
			int mid = lo + (hi - lo) / 2;
			char *a = text_poke_addr(&vec[mid]);
			if (a == ip) {
				tp = &vec[mid];
				break;
			}
			if (a < ip)
				lo = mid + 1;
			else
				hi = mid - 1;
		}
	} else if (n == 1 && text_poke_addr(&vec[0]) == ip) {
		tp = &vec[0];
	}

	if (tp) {
		unsigned long next = (unsigned long)ip + tp->len;
		ret = 1;
		switch (tp->opcode) {
		case INT3_INSN_OPCODE:
			// Someone else's breakpoint.
			ret = 0;
			break;
		case RET_INSN_OPCODE:
			regs->ip = *(unsigned long *)regs->sp;
			regs->sp += sizeof(unsigned long);
			break;
		case CALL_INSN_OPCODE:
			regs->sp -= sizeof(unsigned long);
			*(unsigned long *)regs->sp = next;
			regs->ip = next + (long)tp->disp;
			break;
		case JMP32_INSN_OPCODE:
		case JMP8_INSN_OPCODE:
			regs->ip = next + (long)tp->disp;
			break;
		case 0x70 ... 0x7f:
			regs->ip = insn_condition_holds(tp->opcode & 0xf, regs->flags)
					   ? next + (long)tp->disp : next;
			break;
		default:
			BUG();
		}
	}

	atomic_dec(&bp_desc.refs);
	return ret;
}

void text_poke_bp(void *addr, const void *opcode, size_t len, const void *emulate)
{
	struct text_poke_loc tp;
	text_poke_loc_init(&tp, addr, opcode, len, emulate);
	text_poke_bp_batch(&tp, 1);
}

void text_poke_finish(void)
{
	if (tp_vec_nr) {
		text_poke_bp_batch(tp_vec, tp_vec_nr);
		tp_vec_nr = 0;
	}
}

void text_poke_queue(void *addr, const void *opcode, size_t len, const void *emulate)
{
	if (tp_vec_nr == TP_VEC_MAX ||
	    (tp_vec_nr && (char *)addr < (char *)text_poke_addr(&tp_vec[tp_vec_nr - 1])))
		text_poke_finish();
	text_poke_loc_init(&tp_vec[tp_vec_nr++], addr, opcode, len, emulate);
}

} // extern "C"
