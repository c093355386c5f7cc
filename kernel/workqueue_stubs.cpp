// Stubs standing in until workqueues, asynchronous calls and parallel data are built: no work
// is ever queued, so there is nothing to wait for.
#include <orvex/types.h>

extern "C" {

void workqueue_init_early(void) {}
void workqueue_init(void) {}
void workqueue_init_topology(void) {}
void async_init(void) {}
void async_synchronize_full(void) {}
int padata_init(void) { return 0; }
// No bottom-half pool has work.
void workqueue_softirq_action(bool) {}
void workqueue_softirq_dead(unsigned int) {}

// No workqueue can be made without worker threads.
struct workqueue_struct;
struct workqueue_struct *alloc_workqueue(const char *, unsigned int, int, ...) { return nullptr; }
void destroy_workqueue(struct workqueue_struct *) {}

} // extern "C"
