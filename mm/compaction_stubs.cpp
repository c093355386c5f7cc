// Stubs standing in until compaction is built: every attempt reports that it skipped, and no
// zone is judged worth compacting.
#include "mm/internal.h"

extern "C" {

enum compact_result try_to_compact_pages(gfp_t, unsigned int, unsigned int,
					 const struct alloc_context *, enum compact_priority,
					 struct page **)
{
	return COMPACT_SKIPPED;
}

bool compaction_zonelist_suitable(struct alloc_context *, int, int) { return false; }

} // extern "C"
