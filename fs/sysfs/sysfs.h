// What the sysfs files share.
#pragma once
#include <orvex/kernfs.h>
#include <orvex/kobject.h>
#include <orvex/spinlock.h>

__BEGIN_DECLS
extern struct kernfs_node *sysfs_root_kn;
extern spinlock_t sysfs_symlink_target_lock;
int sysfs_create_link_sd(struct kernfs_node *kn, struct kobject *target, const char *name);
__END_DECLS
