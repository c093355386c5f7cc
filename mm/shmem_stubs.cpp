// Stubs standing in until tmpfs is built: the root filesystem is ramfs until then, an
// anonymous shared mapping has no shared-memory file to live in, and no mapping is tmpfs's.
#include <orvex/errno.h>

struct vm_area_struct;
struct address_space;

extern "C" {

void shmem_init(void) {}
int shmem_zero_setup(struct vm_area_struct *) { return -ENODEV; }
bool shmem_mapping(struct address_space *) { return false; }

} // extern "C"
