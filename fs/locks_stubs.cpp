// Stubs standing in until record locks, whole-file locks and leases are built: no file holds
// a lock or a lease, so closing a descriptor or releasing a file has none to remove.
#include <orvex/fs.h>

extern "C" {

void locks_remove_posix(struct file *, void *) {}
void locks_remove_file(struct file *) {}

} // extern "C"
