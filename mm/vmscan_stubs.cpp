// Stubs standing in until reclaim, the LRU lists and dirty-page accounting are built:
// nothing is ever reclaimed and no node is over its dirty limit.
#include <orvex/init.h>
#include <orvex/mmzone.h>
#include <orvex/swap.h>

extern "C" {

unsigned long try_to_free_pages(struct zonelist *, int, gfp_t, nodemask_t *) { return 0; }
void wakeup_kswapd(struct zone *, gfp_t, int, enum zone_type) {}
unsigned long zone_reclaimable_pages(struct zone *) { return 0; }
// The reclaim balance between anonymous and file pages: kept for its sysctl, read by nobody
// until reclaim exists.
int vm_swappiness = 60;
void lru_gen_init_pgdat(struct pglist_data *) {}
bool node_dirty_ok(struct pglist_data *) { return true; }

} // extern "C"

// The reclaim daemon comes with reclaim; the first step of its start-up, the swap readahead
// cluster's default, is taken already.
extern "C" int kswapd_init(void)
{
	swap_setup();
	return 0;
}
device_initcall(kswapd_init);
