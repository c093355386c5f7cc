// Stubs standing in until the capability module is built: like the capable stub, its
// extended-attribute checks grant every request.
#include <orvex/types.h>

struct dentry;
struct mnt_idmap;

extern "C" {

int cap_inode_setxattr(struct dentry *, const char *, const void *, size_t, int) { return 0; }
int cap_inode_removexattr(struct mnt_idmap *, struct dentry *, const char *) { return 0; }

} // extern "C"
