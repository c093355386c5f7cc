// Stubs standing in until memory control groups are built: kernel-memory charging is not
// enabled, so nothing is ever charged or uncharged.
#include <orvex/types.h>

struct page;

extern "C" {

// The controller is not enabled: no group other than the root exists.
bool mem_cgroup_disabled(void) { return true; }
bool memcg_kmem_online(void) { return false; }
int __memcg_kmem_charge_page(struct page *, gfp_t, int) { return 0; }
void __memcg_kmem_uncharge_page(struct page *, int) {}
// No group is over its high limit.
void mem_cgroup_handle_over_high(gfp_t) {}

} // extern "C"
