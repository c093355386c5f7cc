// Stubs standing in until reclaim, the LRU lists, mlock and dirty-page accounting are built:
// nothing is ever reclaimed, no page sits on an LRU batch and no node is over its dirty limit.
#include <orvex/mmzone.h>

extern "C" {

unsigned long try_to_free_pages(struct zonelist *, int, gfp_t, nodemask_t *) { return 0; }
void wakeup_kswapd(struct zone *, gfp_t, int, enum zone_type) {}
unsigned long zone_reclaimable_pages(struct zone *) { return 0; }
void lru_add_drain_cpu(int) {}
void mlock_drain_remote(int) {}
void lru_gen_init_pgdat(struct pglist_data *) {}
bool node_dirty_ok(struct pglist_data *) { return true; }

} // extern "C"
