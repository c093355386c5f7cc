// Page-table entry format: the entry types of the four levels, the entry bits, the
// protection values built from them, and the cache modes with their translation tables.
#pragma once
#include <orvex/types.h>
#include <asm/coco.h>
#include <asm/fixmap.h>
#include <asm/head64.h>
#include <asm/page_types.h>

typedef unsigned long pteval_t;
typedef unsigned long pmdval_t;
typedef unsigned long pudval_t;
typedef unsigned long p4dval_t;

typedef struct { pteval_t pte; } pte_t;
typedef struct { pmdval_t pmd; } pmd_t;
typedef struct { pudval_t pud; } pud_t;
typedef struct { pgdval_t pgd; } pgd_t;
// The fourth level is folded into the top level: a p4d entry is the top-level entry.
typedef struct { pgdval_t pgd; } p4d_t;
typedef struct pgprot { pgprotval_t pgprot; } pgprot_t;

// Entry bits.
constexpr int _PAGE_BIT_PRESENT = 0;
constexpr int _PAGE_BIT_RW = 1;
constexpr int _PAGE_BIT_USER = 2;
constexpr int _PAGE_BIT_PWT = 3;
constexpr int _PAGE_BIT_PCD = 4;
constexpr int _PAGE_BIT_ACCESSED = 5;
constexpr int _PAGE_BIT_DIRTY = 6;
constexpr int _PAGE_BIT_PSE = 7;       // leaf at the 1 GiB and 2 MiB levels
constexpr int _PAGE_BIT_PAT = 7;       // caching index bit 2 in a 4 KiB entry
constexpr int _PAGE_BIT_GLOBAL = 8;
constexpr int _PAGE_BIT_SOFTW1 = 9;
constexpr int _PAGE_BIT_SOFTW2 = 10;
constexpr int _PAGE_BIT_SOFTW3 = 11;
constexpr int _PAGE_BIT_PAT_LARGE = 12; // caching index bit 2 in a 1 GiB or 2 MiB leaf
constexpr int _PAGE_BIT_SOFTW4 = 57;
constexpr int _PAGE_BIT_SOFTW5 = 58;
constexpr int _PAGE_BIT_PKEY_BIT0 = 59;
constexpr int _PAGE_BIT_NX = 63;
constexpr int _PAGE_BIT_SPECIAL = _PAGE_BIT_SOFTW1;
constexpr int _PAGE_BIT_DEVMAP = _PAGE_BIT_SOFTW4;
constexpr int _PAGE_BIT_SAVED_DIRTY = _PAGE_BIT_SOFTW5;
constexpr int _PAGE_BIT_NOPTISHADOW = _PAGE_BIT_SOFTW5;
// A non-present entry with this bit exists but allows no access.
constexpr int _PAGE_BIT_PROTNONE = _PAGE_BIT_GLOBAL;
// In a swap entry: the swapped-out page was exclusively owned.
constexpr int _PAGE_BIT_SWP_EXCLUSIVE = _PAGE_BIT_PWT;

constexpr pteval_t _PAGE_RW = 1UL << _PAGE_BIT_RW;
constexpr pteval_t _PAGE_USER = 1UL << _PAGE_BIT_USER;
constexpr pteval_t _PAGE_PWT = 1UL << _PAGE_BIT_PWT;
constexpr pteval_t _PAGE_PCD = 1UL << _PAGE_BIT_PCD;
constexpr pteval_t _PAGE_ACCESSED = 1UL << _PAGE_BIT_ACCESSED;
constexpr pteval_t _PAGE_DIRTY = 1UL << _PAGE_BIT_DIRTY;
constexpr pteval_t _PAGE_PSE = 1UL << _PAGE_BIT_PSE;
constexpr pteval_t _PAGE_PAT = 1UL << _PAGE_BIT_PAT;
constexpr pteval_t _PAGE_GLOBAL = 1UL << _PAGE_BIT_GLOBAL;
constexpr pteval_t _PAGE_SOFTW1 = 1UL << _PAGE_BIT_SOFTW1;
constexpr pteval_t _PAGE_PAT_LARGE = 1UL << _PAGE_BIT_PAT_LARGE;
constexpr pteval_t _PAGE_SPECIAL = 1UL << _PAGE_BIT_SPECIAL;
constexpr pteval_t _PAGE_DEVMAP = 1UL << _PAGE_BIT_DEVMAP;
constexpr pteval_t _PAGE_SAVED_DIRTY = 1UL << _PAGE_BIT_SAVED_DIRTY;
constexpr pteval_t _PAGE_NOPTISHADOW = 1UL << _PAGE_BIT_NOPTISHADOW;
constexpr pteval_t _PAGE_PKEY_MASK = 0xfUL << _PAGE_BIT_PKEY_BIT0;
constexpr pteval_t _PAGE_PROTNONE = 1UL << _PAGE_BIT_PROTNONE;
constexpr pteval_t _PAGE_SWP_EXCLUSIVE = 1UL << _PAGE_BIT_SWP_EXCLUSIVE;
static_assert(_PAGE_PRESENT == 1 && _PAGE_NX == 1UL << _PAGE_BIT_NX);

// Bits a processor erratum may set in an otherwise empty entry.
constexpr pteval_t _PAGE_KNL_ERRATUM_MASK = _PAGE_DIRTY | _PAGE_ACCESSED;
// The caching-index bits of a 4 KiB entry.
constexpr pteval_t _PAGE_CACHE_MASK = _PAGE_PWT | _PAGE_PCD | _PAGE_PAT;
constexpr pteval_t _PAGE_LARGE_CACHE_MASK = _PAGE_PWT | _PAGE_PCD | _PAGE_PAT_LARGE;

// Table links: present, writable, user, accessed, dirty (the kernel form without user).
constexpr pteval_t _PAGE_TABLE_NOENC = _PAGE_PRESENT | _PAGE_RW | _PAGE_USER | _PAGE_ACCESSED | _PAGE_DIRTY;
static_assert(_PAGE_TABLE_NOENC == 0x67 && _KERNPG_TABLE_NOENC == 0x63);

// Kernel protections, before the encryption bit and the kernel mask are applied.
constexpr pgprotval_t __PAGE_KERNEL_EXEC = _PAGE_PRESENT | _PAGE_RW | _PAGE_DIRTY | _PAGE_ACCESSED | _PAGE_GLOBAL;
constexpr pgprotval_t __PAGE_KERNEL_NOENC = __PAGE_KERNEL;
constexpr pgprotval_t __PAGE_KERNEL_RX = __PAGE_KERNEL_EXEC & ~_PAGE_RW & ~_PAGE_DIRTY;
constexpr pgprotval_t __PAGE_KERNEL_LARGE = __PAGE_KERNEL | _PAGE_PSE;
static_assert(__PAGE_KERNEL == (__PAGE_KERNEL_EXEC | _PAGE_NX) && __PAGE_KERNEL == 0x8000000000000163UL);
// Read-only kernel mappings carry no Dirty bit: Dirty without Writable is the shadow-stack
// encoding.
constexpr pgprotval_t __PAGE_KERNEL_RO_NODIRTY = __PAGE_KERNEL & ~_PAGE_RW & ~_PAGE_DIRTY;

// User protections of the protection map.
constexpr pgprotval_t __PAGE_NONE = _PAGE_PROTNONE | _PAGE_ACCESSED;
constexpr pgprotval_t __PAGE_SHARED = _PAGE_PRESENT | _PAGE_RW | _PAGE_USER | _PAGE_ACCESSED | _PAGE_NX;
constexpr pgprotval_t __PAGE_SHARED_EXEC = _PAGE_PRESENT | _PAGE_RW | _PAGE_USER | _PAGE_ACCESSED;
constexpr pgprotval_t __PAGE_COPY_NOEXEC = _PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED | _PAGE_NX;
constexpr pgprotval_t __PAGE_COPY_EXEC = _PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED;
constexpr pgprotval_t __PAGE_READONLY = _PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED | _PAGE_NX;
constexpr pgprotval_t __PAGE_READONLY_EXEC = _PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED;

__BEGIN_DECLS
// Entry bits the processor supports (NX only with the feature, Global only with PGE).
extern u64 __supported_pte_mask;
// The mask applied to kernel mappings.
extern u64 __default_kernel_pte_mask;
__END_DECLS

static constexpr pgprot_t __pgprot(pgprotval_t v) { return pgprot_t{ v }; }
static constexpr pgprotval_t pgprot_val(pgprot_t p) { return p.pgprot; }
// A kernel protection with the encryption bit and the kernel mask applied.
static inline pgprot_t __pgprot_kernel(pgprotval_t v)
{
	return __pgprot((v | sme_me_mask) & __default_kernel_pte_mask);
}
#define PAGE_KERNEL __pgprot_kernel(__PAGE_KERNEL)
#define PAGE_KERNEL_NOENC __pgprot(__PAGE_KERNEL & __default_kernel_pte_mask)
#define PAGE_KERNEL_RO __pgprot_kernel(__PAGE_KERNEL_RO_NODIRTY)
#define PAGE_KERNEL_EXEC __pgprot_kernel(__PAGE_KERNEL_EXEC)
#define PAGE_KERNEL_RX __pgprot_kernel(__PAGE_KERNEL_RX)
#define PAGE_KERNEL_LARGE __pgprot_kernel(__PAGE_KERNEL_LARGE)
#define PAGE_NONE __pgprot(__PAGE_NONE)
#define PAGE_SHARED __pgprot(__PAGE_SHARED)
#define PAGE_SHARED_EXEC __pgprot(__PAGE_SHARED_EXEC)
#define PAGE_COPY_NOEXEC __pgprot(__PAGE_COPY_NOEXEC)
#define PAGE_COPY_EXEC __pgprot(__PAGE_COPY_EXEC)
#define PAGE_READONLY __pgprot(__PAGE_READONLY)
#define PAGE_READONLY_EXEC __pgprot(__PAGE_READONLY_EXEC)
// Table-link values with the encryption bit.
static inline pteval_t _PAGE_TABLE_ENC(void) { return _PAGE_TABLE_NOENC | sme_me_mask; }
static inline pteval_t _KERNPG_TABLE_ENC(void) { return _KERNPG_TABLE_NOENC | sme_me_mask; }

// Cache modes, and the processor's eight PAT slots that a 4 KiB entry names through
// PAT × 4 + PCD × 2 + PWT.
enum page_cache_mode {
	_PAGE_CACHE_MODE_WB = 0,
	_PAGE_CACHE_MODE_WC = 1,
	_PAGE_CACHE_MODE_UC_MINUS = 2,
	_PAGE_CACHE_MODE_UC = 3,
	_PAGE_CACHE_MODE_WT = 4,
	_PAGE_CACHE_MODE_WP = 5,
	_PAGE_CACHE_MODE_NUM = 8,
};

__BEGIN_DECLS
extern u16 __cachemode2pte_tbl[_PAGE_CACHE_MODE_NUM];
extern u8 __pte2cachemode_tbl[8];
void update_cache_mode_entry(unsigned int entry, enum page_cache_mode cache);
bool x86_has_pat_wp(void);
__END_DECLS

// The caching bits (4 KiB positions) of PAT slot i, and the slot an entry names.
static constexpr pteval_t __cm_idx2pte(unsigned int i)
{
	return ((i & 1) << _PAGE_BIT_PWT) | ((i & 2) << (_PAGE_BIT_PCD - 1)) |
	       ((i & 4) << (_PAGE_BIT_PAT - 2));
}
static constexpr unsigned int __pte2cm_idx(pteval_t v)
{
	return ((v >> _PAGE_BIT_PWT) & 1) | (((v >> _PAGE_BIT_PCD) & 1) << 1) |
	       (((v >> _PAGE_BIT_PAT) & 1) << 2);
}

static inline pgprotval_t cachemode2protval(enum page_cache_mode pcm)
{
	if (pcm == _PAGE_CACHE_MODE_WB)
		return 0;
	return __cachemode2pte_tbl[pcm];
}
static inline pgprot_t cachemode2pgprot(enum page_cache_mode pcm)
{
	return __pgprot(cachemode2protval(pcm));
}
static inline enum page_cache_mode pgprot2cachemode(pgprot_t pgprot)
{
	pgprotval_t v = pgprot_val(pgprot);
	if (!(v & _PAGE_CACHE_MASK))
		return _PAGE_CACHE_MODE_WB;
	return (enum page_cache_mode)__pte2cachemode_tbl[__pte2cm_idx(v)];
}

// Moving the PAT bit between the 4 KiB position (7) and the leaf position (12).
static constexpr pgprotval_t protval_4k_2_large(pgprotval_t v)
{
	return (v & ~(_PAGE_PAT | _PAGE_PAT_LARGE)) | ((v & _PAGE_PAT) << (_PAGE_BIT_PAT_LARGE - _PAGE_BIT_PAT));
}
static constexpr pgprotval_t protval_large_2_4k(pgprotval_t v)
{
	return (v & ~(_PAGE_PAT | _PAGE_PAT_LARGE)) | ((v & _PAGE_PAT_LARGE) >> (_PAGE_BIT_PAT_LARGE - _PAGE_BIT_PAT));
}
static constexpr pgprot_t pgprot_4k_2_large(pgprot_t p) { return __pgprot(protval_4k_2_large(pgprot_val(p))); }
static constexpr pgprot_t pgprot_large_2_4k(pgprot_t p) { return __pgprot(protval_large_2_4k(pgprot_val(p))); }

// Page levels, as the attribute code and the table walkers report them.
enum pg_level {
	PG_LEVEL_NONE,
	PG_LEVEL_4K,
	PG_LEVEL_2M,
	PG_LEVEL_1G,
	PG_LEVEL_512G,
	PG_LEVEL_256T,
	PG_LEVEL_NUM,
};
static_assert(PG_LEVEL_4K == 1 && PG_LEVEL_2M == 2 && PG_LEVEL_1G == 3);
