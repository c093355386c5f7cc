// Stubs standing in until tmpfs is built: the root filesystem is ramfs until then, and an
// anonymous shared mapping has no shared-memory file to live in.
#include <orvex/errno.h>

struct vm_area_struct;

extern "C" {

void shmem_init(void) {}
int shmem_zero_setup(struct vm_area_struct *) { return -ENODEV; }

} // extern "C"
