// Stubs standing in until POSIX ACLs are built: no inode has an access ACL.
#include <orvex/errno.h>
#include "namei.h"

extern "C" int check_acl(struct mnt_idmap *, struct inode *, int) { return -EAGAIN; }
