// Page-table entries of four-level paging: building, reading and changing entries of every
// level, walking from the top-level table to an entry, swap entries, and the architecture's
// accessed/dirty helpers.
//
// A non-present entry that is not empty keeps its frame field inverted, so that a stale
// translation of it can never name real memory; every helper that builds an entry from a
// frame or reads a frame back applies that rule.
#pragma once
#include <orvex/bitops.h>
#include <orvex/bug.h>
#include <orvex/compiler.h>
#include <orvex/types.h>
#include <asm/cpufeature.h>
#include <asm/page.h>
#include <asm/pgtable_64_types.h>
#include <asm/pgtable_types.h>

struct vm_area_struct;
struct mm_struct;

// The kernel's own top-level table.
#define swapper_pg_dir ((pgd_t *)init_top_pgt)

// ---------------------------------------------------------------------------------------
// Raw values

static constexpr pte_t __pte(pteval_t v) { return pte_t{ v }; }
static constexpr pmd_t __pmd(pmdval_t v) { return pmd_t{ v }; }
static constexpr pud_t __pud(pudval_t v) { return pud_t{ v }; }
static constexpr p4d_t __p4d(p4dval_t v) { return p4d_t{ v }; }
static constexpr pgd_t __pgd(pgdval_t v) { return pgd_t{ v }; }
static constexpr pteval_t pte_val(pte_t p) { return p.pte; }
static constexpr pmdval_t pmd_val(pmd_t p) { return p.pmd; }
static constexpr pudval_t pud_val(pud_t p) { return p.pud; }
static constexpr p4dval_t p4d_val(p4d_t p) { return p.pgd; }
static constexpr pgdval_t pgd_val(pgd_t p) { return p.pgd; }

// ---------------------------------------------------------------------------------------
// Indexes and range steps

static constexpr unsigned long pgd_index(unsigned long a) { return (a >> PGDIR_SHIFT) & (PTRS_PER_PGD - 1); }
static constexpr unsigned long pud_index(unsigned long a) { return (a >> PUD_SHIFT) & (PTRS_PER_PUD - 1); }
static constexpr unsigned long pmd_index(unsigned long a) { return (a >> PMD_SHIFT) & (PTRS_PER_PMD - 1); }
static constexpr unsigned long pte_index(unsigned long a) { return (a >> PAGE_SHIFT) & (PTRS_PER_PTE - 1); }

// The end of the step of one entry that starts at addr, not past end (end - 1 compared,
// so that an end of 0 means the top of the address space).
static constexpr unsigned long __addr_end(unsigned long addr, unsigned long end, unsigned long size)
{
	unsigned long boundary = (addr + size) & ~(size - 1);
	return boundary - 1 < end - 1 ? boundary : end;
}
static constexpr unsigned long pgd_addr_end(unsigned long a, unsigned long e) { return __addr_end(a, e, PGDIR_SIZE); }
static constexpr unsigned long p4d_addr_end(unsigned long, unsigned long e) { return e; }
static constexpr unsigned long pud_addr_end(unsigned long a, unsigned long e) { return __addr_end(a, e, PUD_SIZE); }
static constexpr unsigned long pmd_addr_end(unsigned long a, unsigned long e) { return __addr_end(a, e, PMD_SIZE); }

// ---------------------------------------------------------------------------------------
// The frame inversion of non-present entries

static constexpr bool __pte_needs_invert(u64 val) { return val && !(val & _PAGE_PRESENT); }
static constexpr u64 protnone_mask(u64 val) { return __pte_needs_invert(val) ? ~0ULL : 0; }
// When an entry changes between present and non-present, its frame bits flip.
static constexpr u64 flip_protnone_guard(u64 oldval, u64 val, u64 mask)
{
	if (__pte_needs_invert(oldval) != __pte_needs_invert(val))
		val = (val & ~mask) | (~val & mask);
	return val;
}

// A protection as it may go into an entry: a present one loses the bits the processor
// does not support.
static inline pgprotval_t massage_pgprot(pgprot_t pgprot)
{
	pgprotval_t v = pgprot_val(pgprot);
	if (v & _PAGE_PRESENT)
		v &= __supported_pte_mask;
	return v;
}

// The frame-field masks of each entry kind.
static inline pteval_t pte_pfn_mask(void) { return physical_page_mask(); }
static inline pmdval_t pmd_pfn_mask(pmd_t pmd)
{
	return (pmd_val(pmd) & _PAGE_PSE) ? physical_pmd_page_mask() : physical_page_mask();
}
static inline pudval_t pud_pfn_mask(pud_t pud)
{
	return (pud_val(pud) & _PAGE_PSE) ? physical_pud_page_mask() : physical_page_mask();
}

// ---------------------------------------------------------------------------------------
// Last-level entries

static inline pteval_t pte_flags(pte_t pte) { return pte_val(pte) & ~pte_pfn_mask(); }
static inline bool pte_none(pte_t pte) { return !(pte_val(pte) & ~_PAGE_KNL_ERRATUM_MASK); }
static inline bool pte_present(pte_t pte) { return pte_flags(pte) & (_PAGE_PRESENT | _PAGE_PROTNONE); }
static inline bool pte_dirty(pte_t pte) { return pte_flags(pte) & _PAGE_DIRTY; }
static inline bool pte_young(pte_t pte) { return pte_flags(pte) & _PAGE_ACCESSED; }
static inline bool pte_global(pte_t pte) { return pte_flags(pte) & _PAGE_GLOBAL; }
static inline bool pte_exec(pte_t pte) { return !(pte_flags(pte) & _PAGE_NX); }
static inline bool pte_special(pte_t pte) { return pte_flags(pte) & _PAGE_SPECIAL; }
static inline bool pte_devmap(pte_t pte) { return pte_flags(pte) & _PAGE_DEVMAP; }
static inline bool pte_protnone(pte_t pte)
{
	return (pte_flags(pte) & (_PAGE_PROTNONE | _PAGE_PRESENT)) == _PAGE_PROTNONE;
}
// Writable, or the shadow-stack form (dirty without writable) where the processor has
// shadow stacks.
static inline bool pte_write(pte_t pte)
{
	if (pte_flags(pte) & _PAGE_RW)
		return true;
	return boot_cpu_has(X86_FEATURE_SHSTK) &&
	       (pte_flags(pte) & (_PAGE_RW | _PAGE_DIRTY)) == _PAGE_DIRTY;
}

static inline unsigned long pte_pfn(pte_t pte)
{
	pteval_t v = pte_val(pte);
	v ^= protnone_mask(v);
	return (v & pte_pfn_mask()) >> PAGE_SHIFT;
}

static inline pte_t pfn_pte(unsigned long pfn, pgprot_t pgprot)
{
	// Dirty without writable is the shadow-stack encoding, never a protection.
	WARN_ON_ONCE((pgprot_val(pgprot) & (_PAGE_DIRTY | _PAGE_RW)) == _PAGE_DIRTY);
	pteval_t v = (pteval_t)pfn << PAGE_SHIFT;
	v ^= protnone_mask(pgprot_val(pgprot));
	v &= pte_pfn_mask();
	return __pte(v | massage_pgprot(pgprot));
}
static inline pgprot_t pte_pgprot(pte_t pte) { return __pgprot(pte_flags(pte)); }

static inline pte_t pte_set_flags(pte_t pte, pteval_t set) { return __pte(pte_val(pte) | set); }
static inline pte_t pte_clear_flags(pte_t pte, pteval_t clear) { return __pte(pte_val(pte) & ~clear); }
static inline pte_t pte_mkold(pte_t pte) { return pte_clear_flags(pte, _PAGE_ACCESSED); }
static inline pte_t pte_mkyoung(pte_t pte) { return pte_set_flags(pte, _PAGE_ACCESSED); }
static inline pte_t pte_mkclean(pte_t pte) { return pte_clear_flags(pte, _PAGE_DIRTY | _PAGE_SAVED_DIRTY); }
static inline pte_t pte_mkdirty(pte_t pte) { return pte_set_flags(pte, _PAGE_DIRTY); }
static inline pte_t pte_mkspecial(pte_t pte) { return pte_set_flags(pte, _PAGE_SPECIAL); }
static inline pte_t pte_mkglobal(pte_t pte) { return pte_set_flags(pte, _PAGE_GLOBAL); }
static inline pte_t pte_clrglobal(pte_t pte) { return pte_clear_flags(pte, _PAGE_GLOBAL); }
static inline pte_t pte_mkexec(pte_t pte) { return pte_clear_flags(pte, _PAGE_NX); }
static inline pte_t pte_wrprotect(pte_t pte) { return pte_clear_flags(pte, _PAGE_RW); }
static inline pte_t pte_mkwrite_novma(pte_t pte) { return pte_set_flags(pte, _PAGE_RW); }

// The saved-dirty bit (58) carries a dirty state across write protection: making the
// entry writable turns it back into Dirty.
static constexpr pteval_t __clear_saveddirty(pteval_t v)
{
	v |= ((v >> _PAGE_BIT_SAVED_DIRTY) & 1) << _PAGE_BIT_DIRTY;
	return v & ~_PAGE_SAVED_DIRTY;
}

// The other way: a value without the writable bit keeps its dirty state in the saved-dirty
// bit, so that it cannot read as a shadow-stack entry; a writable value is unchanged.
static constexpr pteval_t mksaveddirty_shift(pteval_t v)
{
	pteval_t cond = (~v >> _PAGE_BIT_RW) & 1;
	v |= ((v >> _PAGE_BIT_DIRTY) & cond) << _PAGE_BIT_SAVED_DIRTY;
	v &= ~(cond << _PAGE_BIT_DIRTY);
	return v;
}

// ---------------------------------------------------------------------------------------
// Middle, upper and top-level entries

static inline pmdval_t pmd_flags(pmd_t pmd) { return pmd_val(pmd) & ~pmd_pfn_mask(pmd); }
static inline pudval_t pud_flags(pud_t pud) { return pud_val(pud) & ~pud_pfn_mask(pud); }
static inline p4dval_t p4d_flags(p4d_t p4d) { return p4d_val(p4d) & ~physical_page_mask(); }
static inline pgdval_t pgd_flags(pgd_t pgd) { return pgd_val(pgd) & ~physical_page_mask(); }

static inline bool pmd_none(pmd_t pmd) { return !(pmd_val(pmd) & ~_PAGE_KNL_ERRATUM_MASK); }
static inline bool pud_none(pud_t pud) { return !(pud_val(pud) & ~_PAGE_KNL_ERRATUM_MASK); }
static inline bool p4d_none(p4d_t p4d) { return !(p4d_val(p4d) & ~_PAGE_KNL_ERRATUM_MASK); }
static inline bool pgd_none(pgd_t pgd) { return !(pgd_val(pgd) & ~_PAGE_KNL_ERRATUM_MASK); }

// A middle entry counts as present also when it is protnone or a leaf (a huge page being
// split is briefly non-present).
static inline bool pmd_present(pmd_t pmd) { return pmd_flags(pmd) & (_PAGE_PRESENT | _PAGE_PROTNONE | _PAGE_PSE); }
static inline bool pud_present(pud_t pud) { return pud_flags(pud) & _PAGE_PRESENT; }
static inline bool p4d_present(p4d_t p4d) { return p4d_flags(p4d) & _PAGE_PRESENT; }
static inline bool pgd_present(pgd_t pgd) { return pgd_flags(pgd) & _PAGE_PRESENT; }

static inline bool pmd_leaf(pmd_t pmd) { return pmd_val(pmd) & _PAGE_PSE; }
static inline bool pud_leaf(pud_t pud) { return pud_val(pud) & _PAGE_PSE; }
static inline bool pmd_devmap(pmd_t pmd) { return pmd_val(pmd) & _PAGE_DEVMAP; }
static inline bool pud_devmap(pud_t pud) { return pud_val(pud) & _PAGE_DEVMAP; }

// A middle entry that is neither empty nor a well-formed kernel or user table link.
static inline bool pmd_bad(pmd_t pmd)
{
	return (pmd_flags(pmd) & ~(_PAGE_USER | _PAGE_ACCESSED)) !=
	       ((_KERNPG_TABLE_NOENC | sme_me_mask) & ~_PAGE_ACCESSED);
}
static inline bool pud_bad(pud_t pud)
{
	return (pud_flags(pud) & ~(_KERNPG_TABLE_NOENC | sme_me_mask | _PAGE_USER)) != 0;
}
static inline bool p4d_bad(p4d_t p4d)
{
	return (p4d_flags(p4d) & ~(_KERNPG_TABLE_NOENC | sme_me_mask | _PAGE_USER | _PAGE_NOPTISHADOW)) != 0;
}
#define pgd_bad(pgd) false

static inline unsigned long pmd_pfn(pmd_t pmd)
{
	pmdval_t v = pmd_val(pmd);
	v ^= protnone_mask(v);
	return (v & pmd_pfn_mask(pmd)) >> PAGE_SHIFT;
}
static inline unsigned long pud_pfn(pud_t pud)
{
	pudval_t v = pud_val(pud);
	v ^= protnone_mask(v);
	return (v & pud_pfn_mask(pud)) >> PAGE_SHIFT;
}
static inline unsigned long p4d_pfn(p4d_t p4d) { return (p4d_val(p4d) & physical_page_mask()) >> PAGE_SHIFT; }

static inline pmd_t pfn_pmd(unsigned long pfn, pgprot_t pgprot)
{
	WARN_ON_ONCE((pgprot_val(pgprot) & (_PAGE_DIRTY | _PAGE_RW)) == _PAGE_DIRTY);
	pmdval_t v = (pmdval_t)pfn << PAGE_SHIFT;
	v ^= protnone_mask(pgprot_val(pgprot));
	v &= physical_pmd_page_mask();
	return __pmd(v | massage_pgprot(pgprot));
}
static inline pud_t pfn_pud(unsigned long pfn, pgprot_t pgprot)
{
	WARN_ON_ONCE((pgprot_val(pgprot) & (_PAGE_DIRTY | _PAGE_RW)) == _PAGE_DIRTY);
	pudval_t v = (pudval_t)pfn << PAGE_SHIFT;
	v ^= protnone_mask(pgprot_val(pgprot));
	v &= physical_pud_page_mask();
	return __pud(v | massage_pgprot(pgprot));
}

static inline pmd_t pmd_set_flags(pmd_t pmd, pmdval_t set) { return __pmd(pmd_val(pmd) | set); }
static inline pmd_t pmd_clear_flags(pmd_t pmd, pmdval_t clear) { return __pmd(pmd_val(pmd) & ~clear); }
static inline pmd_t pmd_mkold(pmd_t pmd) { return pmd_clear_flags(pmd, _PAGE_ACCESSED); }
static inline pmd_t pmd_mkyoung(pmd_t pmd) { return pmd_set_flags(pmd, _PAGE_ACCESSED); }
static inline pmd_t pmd_mkdirty(pmd_t pmd) { return pmd_set_flags(pmd, _PAGE_DIRTY); }
static inline pmd_t pmd_wrprotect(pmd_t pmd) { return pmd_clear_flags(pmd, _PAGE_RW); }
static inline pmd_t pmd_mkhuge(pmd_t pmd) { return pmd_set_flags(pmd, _PAGE_PSE); }
static inline bool pmd_young(pmd_t pmd) { return pmd_flags(pmd) & _PAGE_ACCESSED; }
static inline bool pmd_dirty(pmd_t pmd) { return pmd_flags(pmd) & _PAGE_DIRTY; }
static inline bool pmd_write(pmd_t pmd)
{
	if (pmd_flags(pmd) & _PAGE_RW)
		return true;
	return boot_cpu_has(X86_FEATURE_SHSTK) &&
	       (pmd_flags(pmd) & (_PAGE_RW | _PAGE_DIRTY | _PAGE_PSE)) == (_PAGE_DIRTY | _PAGE_PSE);
}
static inline bool pud_young(pud_t pud) { return pud_flags(pud) & _PAGE_ACCESSED; }
static inline bool pud_write(pud_t pud) { return pud_flags(pud) & _PAGE_RW; }
static inline pgprot_t pmd_pgprot(pmd_t pmd) { return __pgprot(pmd_flags(pmd)); }
static inline pgprot_t pud_pgprot(pud_t pud) { return __pgprot(pud_flags(pud)); }

// ---------------------------------------------------------------------------------------
// Walking: the table an entry links to, through the direct map

static inline pte_t *pmd_page_vaddr(pmd_t pmd) { return (pte_t *)__va(pmd_val(pmd) & pmd_pfn_mask(pmd)); }
static inline pmd_t *pud_pgtable(pud_t pud) { return (pmd_t *)__va(pud_val(pud) & pud_pfn_mask(pud)); }
static inline pud_t *p4d_pgtable(p4d_t p4d) { return (pud_t *)__va(p4d_val(p4d) & physical_page_mask()); }

static inline pgd_t *pgd_offset_pgd(pgd_t *pgd, unsigned long address) { return pgd + pgd_index(address); }
static inline pgd_t *pgd_offset_k(unsigned long address) { return pgd_offset_pgd(swapper_pg_dir, address); }
static inline p4d_t *p4d_offset(pgd_t *pgd, unsigned long) { return (p4d_t *)pgd; }
static inline pud_t *pud_offset(p4d_t *p4d, unsigned long address) { return p4d_pgtable(*p4d) + pud_index(address); }
static inline pmd_t *pmd_offset(pud_t *pud, unsigned long address) { return pud_pgtable(*pud) + pmd_index(address); }
static inline pte_t *pte_offset_kernel(pmd_t *pmd, unsigned long address)
{
	return pmd_page_vaddr(*pmd) + pte_index(address);
}

// ---------------------------------------------------------------------------------------
// Stores: single 64-bit writes, since the processor reads entries concurrently

static inline void set_pte(pte_t *ptep, pte_t pte) { WRITE_ONCE(ptep->pte, pte.pte); }
static inline void set_pmd(pmd_t *pmdp, pmd_t pmd) { WRITE_ONCE(pmdp->pmd, pmd.pmd); }
static inline void set_pud(pud_t *pudp, pud_t pud) { WRITE_ONCE(pudp->pud, pud.pud); }
static inline void set_p4d(p4d_t *p4dp, p4d_t p4d) { WRITE_ONCE(p4dp->pgd, p4d.pgd); }
static inline void set_pgd(pgd_t *pgdp, pgd_t pgd) { WRITE_ONCE(pgdp->pgd, pgd.pgd); }
static inline void set_pte_atomic(pte_t *ptep, pte_t pte) { set_pte(ptep, pte); }
static inline void pte_clear(struct mm_struct *, unsigned long, pte_t *ptep) { set_pte(ptep, __pte(0)); }
static inline void pmd_clear(pmd_t *pmdp) { set_pmd(pmdp, __pmd(0)); }
static inline void pud_clear(pud_t *pudp) { set_pud(pudp, __pud(0)); }
static inline void p4d_clear(p4d_t *p4dp) { set_p4d(p4dp, __p4d(0)); }
static inline void pgd_clear(pgd_t *pgdp) { set_pgd(pgdp, __pgd(0)); }

static inline pte_t ptep_get(pte_t *ptep) { return __pte(READ_ONCE(ptep->pte)); }
static inline pmd_t pmdp_get(pmd_t *pmdp) { return __pmd(READ_ONCE(pmdp->pmd)); }
static inline pte_t ptep_get_and_clear(struct mm_struct *, unsigned long, pte_t *ptep)
{
	return __pte(__atomic_exchange_n(&ptep->pte, 0UL, __ATOMIC_SEQ_CST));
}

// Links a table of the next level below an entry.
static inline void pmd_populate_kernel(struct mm_struct *, pmd_t *pmd, pte_t *pte)
{
	set_pmd(pmd, __pmd(__pa(pte) | _PAGE_TABLE_ENC()));
}
static inline void pud_populate(struct mm_struct *, pud_t *pud, pmd_t *pmd)
{
	set_pud(pud, __pud(__pa(pmd) | _PAGE_TABLE_ENC()));
}
static inline void p4d_populate(struct mm_struct *, p4d_t *p4d, pud_t *pud)
{
	set_p4d(p4d, __p4d(__pa(pud) | _PAGE_TABLE_ENC()));
}

// ---------------------------------------------------------------------------------------
// Swap entries: type in bits 59..63, offset in bits 9..58 (inverted), Present and
// protnone clear; bit 3 marks an exclusively owned page.

typedef struct {
	unsigned long val;
} swp_entry_t;

constexpr int SWP_TYPE_BITS = 5;
constexpr int SWP_OFFSET_FIRST_BIT = _PAGE_BIT_PROTNONE + 1;
constexpr int SWP_OFFSET_SHIFT = SWP_OFFSET_FIRST_BIT + SWP_TYPE_BITS;
// Swap types of the generic encoding: 5 bits below bit 63; types from 28 up are the
// special entries (migration and the like).
constexpr int MAX_SWAPFILES_SHIFT = 5;
constexpr int SWP_TYPE_SHIFT = 63 - MAX_SWAPFILES_SHIFT;
constexpr unsigned long SWP_OFFSET_MASK = (1UL << SWP_TYPE_SHIFT) - 1;
constexpr unsigned int MAX_SWAPFILES = 28;

static constexpr unsigned long __swp_type(swp_entry_t x) { return x.val >> (64 - SWP_TYPE_BITS); }
static constexpr unsigned long __swp_offset(swp_entry_t x)
{
	return (~x.val << SWP_TYPE_BITS) >> SWP_OFFSET_SHIFT;
}
static constexpr swp_entry_t __swp_entry(unsigned long type, unsigned long offset)
{
	return swp_entry_t{ ((~offset << SWP_OFFSET_SHIFT) >> SWP_TYPE_BITS) | (type << (64 - SWP_TYPE_BITS)) };
}
static constexpr swp_entry_t __pte_to_swp_entry(pte_t pte) { return swp_entry_t{ pte_val(pte) }; }
static constexpr pte_t __swp_entry_to_pte(swp_entry_t x) { return __pte(x.val); }

static inline pte_t pte_swp_mkexclusive(pte_t pte) { return pte_set_flags(pte, _PAGE_SWP_EXCLUSIVE); }
static inline bool pte_swp_exclusive(pte_t pte) { return pte_val(pte) & _PAGE_SWP_EXCLUSIVE; }
static inline pte_t pte_swp_clear_exclusive(pte_t pte) { return pte_clear_flags(pte, _PAGE_SWP_EXCLUSIVE); }
static inline bool is_swap_pte(pte_t pte) { return !pte_none(pte) && !pte_present(pte); }

// The generic form of a swap entry: type above offset.
static constexpr swp_entry_t swp_entry(unsigned long type, unsigned long offset)
{
	return swp_entry_t{ (type << SWP_TYPE_SHIFT) | (offset & SWP_OFFSET_MASK) };
}
static constexpr unsigned int swp_type(swp_entry_t e) { return (unsigned int)(e.val >> SWP_TYPE_SHIFT); }
static constexpr unsigned long swp_offset(swp_entry_t e) { return e.val & SWP_OFFSET_MASK; }
// The generic entry of a swap PTE: the flag bits are dropped before decoding.
static inline swp_entry_t pte_to_swp_entry(pte_t pte)
{
	swp_entry_t arch = __pte_to_swp_entry(pte_swp_clear_exclusive(pte));
	return swp_entry(__swp_type(arch), __swp_offset(arch));
}
static inline pte_t swp_entry_to_pte(swp_entry_t entry)
{
	return __swp_entry_to_pte(__swp_entry(swp_type(entry), swp_offset(entry)));
}

// ---------------------------------------------------------------------------------------
// Operations with bodies in pgtable.cpp

__BEGIN_DECLS
// User protections by the low four mapping flags (read 1, write 2, exec 4, shared 8).
extern pgprot_t protection_map[16];
pgprot_t vm_get_page_prot(unsigned long vm_flags);
bool pte_access_permitted(pte_t pte, bool write);
bool pmd_access_permitted(pmd_t pmd, bool write);
bool pud_access_permitted(pud_t pud, bool write);
pte_t pte_mkwrite(pte_t pte, struct vm_area_struct *vma);
pmd_t pmd_mkwrite(pmd_t pmd, struct vm_area_struct *vma);
void arch_check_zapped_pte(struct vm_area_struct *vma, pte_t pte);
void arch_check_zapped_pmd(struct vm_area_struct *vma, pmd_t pmd);
void arch_check_zapped_pud(struct vm_area_struct *vma, pud_t pud);
unsigned long arch_max_swapfile_size(void);

int ptep_set_access_flags(struct vm_area_struct *vma, unsigned long address, pte_t *ptep,
			  pte_t entry, int dirty);
int pmdp_set_access_flags(struct vm_area_struct *vma, unsigned long address, pmd_t *pmdp,
			  pmd_t entry, int dirty);
int pudp_set_access_flags(struct vm_area_struct *vma, unsigned long address, pud_t *pudp,
			  pud_t entry, int dirty);
int ptep_test_and_clear_young(struct vm_area_struct *vma, unsigned long addr, pte_t *ptep);
int pmdp_test_and_clear_young(struct vm_area_struct *vma, unsigned long addr, pmd_t *pmdp);
int pudp_test_and_clear_young(struct vm_area_struct *vma, unsigned long addr, pud_t *pudp);
int ptep_clear_flush_young(struct vm_area_struct *vma, unsigned long address, pte_t *ptep);
pmd_t pmdp_invalidate_ad(struct vm_area_struct *vma, unsigned long address, pmd_t *pmdp);
int pmdp_clear_flush_young(struct vm_area_struct *vma, unsigned long address, pmd_t *pmdp);
pud_t pudp_invalidate(struct vm_area_struct *vma, unsigned long address, pud_t *pudp);
void add_encrypt_protection_map(void);

// Huge kernel mappings (the vmalloc and ioremap areas).
int pud_set_huge(pud_t *pud, phys_addr_t addr, pgprot_t prot);
int pmd_set_huge(pmd_t *pmd, phys_addr_t addr, pgprot_t prot);
int pud_clear_huge(pud_t *pud);
int pmd_clear_huge(pmd_t *pmd);
int pud_free_pmd_page(pud_t *pud, unsigned long addr);
int pmd_free_pte_page(pmd_t *pmd, unsigned long addr);
void reserve_top_address(unsigned long reserve);

// Kernel-half synchronisation of the top-level tables of all address spaces.
void sync_global_pgds(unsigned long start, unsigned long end);
void sync_global_pgds_l4(unsigned long start, unsigned long end);
void arch_sync_kernel_mappings(unsigned long start, unsigned long end);

bool copy_from_kernel_nofault_allowed(const void *unsafe_src, size_t size);
int setup_userpte(char *arg);
// Page-table isolation: every store of a top-level entry passes through this when it is on.
pgd_t __pti_set_user_pgtbl(pgd_t *pgdp, pgd_t pgd);
void pti_check_boottime_disable(void);
void pti_init(void);
void pti_finalize(void);
__END_DECLS

// ---------------------------------------------------------------------------------------
// The direct map (init.cpp, init_64.cpp)

// A range of page frames [start, end).
struct pfn_range {
	u64 start;
	u64 end;
};

__BEGIN_DECLS
extern int direct_gbpages;
extern int after_bootmem;
extern int kernel_set_to_readonly;
extern struct pfn_range pfn_mapped[];
extern int nr_pfn_mapped;
extern unsigned long max_pfn_mapped;
extern unsigned long max_low_pfn_mapped;
extern pgd_t trampoline_pgd_entry;
extern char __end_rodata_hpage_align[];

void init_mem_mapping(void);
void early_alloc_pgt_buf(void);
unsigned long init_memory_mapping(unsigned long start, unsigned long end, pgprot_t prot);
unsigned long kernel_physical_mapping_init(unsigned long start, unsigned long end,
					   unsigned long page_size_mask, pgprot_t prot);
unsigned long kernel_physical_mapping_change(unsigned long start, unsigned long end,
					     unsigned long page_size_mask);
bool pfn_range_is_mapped(unsigned long start_pfn, unsigned long end_pfn);
unsigned long get_max_mapped(void);
void free_init_pages(const char *what, unsigned long begin, unsigned long end);
void free_kernel_image_pages(const char *what, void *begin, void *end);
void free_initmem(void);
void free_initrd_mem(unsigned long start, unsigned long end);
void mark_rodata_ro(void);
int parse_direct_gbpages_on(char *arg);
int parse_direct_gbpages_off(char *arg);

// The descriptor array (vmemmap): population with 2 MiB or 4 KiB pages.
struct vmem_altmap;
int vmemmap_populate(unsigned long start, unsigned long end, int node, struct vmem_altmap *altmap);
void vmemmap_set_pmd(pmd_t *pmd, void *p, int node, unsigned long addr, unsigned long next);
int vmemmap_check_pmd(pmd_t *pmd, int node, unsigned long addr, unsigned long next);
void vmemmap_populate_print_last(void);
__END_DECLS
