// Stubs standing in until mount propagation is built: no mount is shared or a slave, so a
// mount's busy check looks at its own references only and nothing propagates.
#include "mount.h"

int propagate_mount_busy(struct mount *mnt, int refcnt)
{
	// Children hold references on their parent, so a mount with a child is busy too.
	return mnt_get_count(mnt) > refcnt;
}

void propagate_mount_unlock(struct mount *) {}
void propagate_umount(struct list_head *) {}

void change_mnt_propagation(struct mount *mnt, int type)
{
	if (type == MS_PRIVATE)
		mnt->mnt.mnt_flags &= ~MNT_SHARED;
}
