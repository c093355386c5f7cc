// Memory control groups as the rest of memory management sees them. The controller is not
// enabled in this system: every folio belongs to the root group, whose per-node statistics
// are the node's own.
#pragma once
#include <orvex/mm.h>
#include <orvex/vmstat.h>

__BEGIN_DECLS
bool mem_cgroup_disabled(void);
__END_DECLS

// Statistics of the folio's lruvec; the caller has interrupts off.
static inline void __lruvec_stat_mod_folio(struct folio *folio, enum node_stat_item idx, long val)
{
	__mod_node_page_state(page_pgdat(&folio->page), idx, val);
}
static inline void lruvec_stat_mod_folio(struct folio *folio, enum node_stat_item idx, long val)
{
	mod_node_page_state(page_pgdat(&folio->page), idx, val);
}
