// The flag-name tables of memory management, searched in order: composite masks come before
// the bits they are made of.
#include <orvex/gfp.h>
#include <orvex/mmdebug.h>
#include <orvex/page-flags.h>

namespace {

constexpr unsigned long bit(int n) { return 1UL << n; }
constexpr gfp_t GFP_TRANSHUGE_LIGHT =
	(GFP_HIGHUSER_MOVABLE | __GFP_COMP | __GFP_NOMEMALLOC | __GFP_NOWARN) & ~__GFP_RECLAIM;
constexpr gfp_t GFP_TRANSHUGE = GFP_TRANSHUGE_LIGHT | __GFP_DIRECT_RECLAIM;
static_assert(GFP_TRANSHUGE == 0x1c24ca);

} // namespace

extern "C" {

const struct trace_print_flags pageflag_names[] = {
	{ bit(PG_locked), "locked" },
	{ bit(PG_waiters), "waiters" },
	{ bit(PG_referenced), "referenced" },
	{ bit(PG_uptodate), "uptodate" },
	{ bit(PG_dirty), "dirty" },
	{ bit(PG_lru), "lru" },
	{ bit(PG_active), "active" },
	{ bit(PG_workingset), "workingset" },
	{ bit(PG_owner_priv_1), "owner_priv_1" },
	{ bit(PG_owner_2), "owner_2" },
	{ bit(PG_arch_1), "arch_1" },
	{ bit(PG_reserved), "reserved" },
	{ bit(PG_private), "private" },
	{ bit(PG_private_2), "private_2" },
	{ bit(PG_writeback), "writeback" },
	{ bit(PG_head), "head" },
	{ bit(PG_reclaim), "reclaim" },
	{ bit(PG_swapbacked), "swapbacked" },
	{ bit(PG_unevictable), "unevictable" },
	{ bit(PG_mlocked), "mlocked" },
	{ bit(PG_arch_2), "arch_2" },
	{ 0, nullptr },
};

const struct trace_print_flags vmaflag_names[] = {
	{ 0x1, "read" },
	{ 0x2, "write" },
	{ 0x4, "exec" },
	{ 0x8, "shared" },
	{ 0x10, "mayread" },
	{ 0x20, "maywrite" },
	{ 0x40, "mayexec" },
	{ 0x80, "mayshare" },
	{ 0x100, "growsdown" },
	{ 0x200, "uffd_missing" },
	{ 0x400, "pfnmap" },
	{ 0x1000, "uffd_wp" },
	{ 0x2000, "locked" },
	{ 0x4000, "io" },
	{ 0x8000, "seqread" },
	{ 0x10000, "randread" },
	{ 0x20000, "dontcopy" },
	{ 0x40000, "dontexpand" },
	{ 0x80000, "lockonfault" },
	{ 0x100000, "account" },
	{ 0x200000, "noreserve" },
	{ 0x400000, "hugetlb" },
	{ 0x800000, "sync" },
	{ 0x1000000, "pat" },
	{ 0x2000000, "wipeonfork" },
	{ 0x4000000, "dontdump" },
	{ 0x10000000, "mixedmap" },
	{ 0x20000000, "hugepage" },
	{ 0x40000000, "nohugepage" },
	{ 0x80000000, "mergeable" },
	{ 0x10000000000, "droppable" },
	{ 0, nullptr },
};

const struct trace_print_flags gfpflag_names[] = {
	{ GFP_TRANSHUGE, "GFP_TRANSHUGE" },
	{ GFP_TRANSHUGE_LIGHT, "GFP_TRANSHUGE_LIGHT" },
	{ GFP_HIGHUSER_MOVABLE, "GFP_HIGHUSER_MOVABLE" },
	{ GFP_HIGHUSER, "GFP_HIGHUSER" },
	{ GFP_USER, "GFP_USER" },
	{ GFP_KERNEL_ACCOUNT, "GFP_KERNEL_ACCOUNT" },
	{ GFP_KERNEL, "GFP_KERNEL" },
	{ GFP_NOFS, "GFP_NOFS" },
	{ GFP_ATOMIC, "GFP_ATOMIC" },
	{ GFP_NOIO, "GFP_NOIO" },
	{ GFP_NOWAIT, "GFP_NOWAIT" },
	{ GFP_DMA, "GFP_DMA" },
	{ __GFP_HIGHMEM, "__GFP_HIGHMEM" },
	{ GFP_DMA32, "GFP_DMA32" },
	{ __GFP_HIGH, "__GFP_HIGH" },
	{ __GFP_IO, "__GFP_IO" },
	{ __GFP_FS, "__GFP_FS" },
	{ __GFP_NOWARN, "__GFP_NOWARN" },
	{ __GFP_RETRY_MAYFAIL, "__GFP_RETRY_MAYFAIL" },
	{ __GFP_NOFAIL, "__GFP_NOFAIL" },
	{ __GFP_NORETRY, "__GFP_NORETRY" },
	{ __GFP_COMP, "__GFP_COMP" },
	{ __GFP_ZERO, "__GFP_ZERO" },
	{ __GFP_NOMEMALLOC, "__GFP_NOMEMALLOC" },
	{ __GFP_MEMALLOC, "__GFP_MEMALLOC" },
	{ __GFP_HARDWALL, "__GFP_HARDWALL" },
	{ __GFP_THISNODE, "__GFP_THISNODE" },
	{ __GFP_RECLAIMABLE, "__GFP_RECLAIMABLE" },
	{ __GFP_MOVABLE, "__GFP_MOVABLE" },
	{ __GFP_ACCOUNT, "__GFP_ACCOUNT" },
	{ __GFP_WRITE, "__GFP_WRITE" },
	{ __GFP_RECLAIM, "__GFP_RECLAIM" },
	{ __GFP_DIRECT_RECLAIM, "__GFP_DIRECT_RECLAIM" },
	{ __GFP_KSWAPD_RECLAIM, "__GFP_KSWAPD_RECLAIM" },
	{ __GFP_ZEROTAGS, "__GFP_ZEROTAGS" },
	{ 0, nullptr },
};

} // extern "C"
