// Security blobs: one zeroed allocation per object holding every active module's part at the
// offsets laid out at boot, allocated before the object's alloc hooks run and freed after its
// free hooks. Only the kinds whose objects exist so far are built here: tasks, open files,
// superblocks and tun devices, and the deferred free of inode blobs.
#include <orvex/fs.h>
#include <orvex/lsm_hooks.h>
#include <orvex/rcupdate.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include "security/lsm_dispatch.h"

extern "C" {

int lsm_blob_alloc(void **dest, size_t size, gfp_t gfp)
{
	if (!size) {
		*dest = nullptr;
		return 0;
	}
	if (lsm_blob_alloc_fail_injected && lsm_blob_alloc_fail_injected()) {
		*dest = nullptr;
		return -ENOMEM;
	}
	*dest = kzalloc(size, gfp);
	return *dest ? 0 : -ENOMEM;
}

int security_task_alloc(struct task_struct *task, unsigned long clone_flags)
{
	int rc = lsm_blob_alloc(&task->security, (size_t)blob_sizes.lbs_task, GFP_KERNEL);
	if (rc)
		return rc;
	rc = call_int_hook(task_alloc, 0, (task, clone_flags));
	if (unlikely(rc))
		security_task_free(task);
	return rc;
}

void security_task_free(struct task_struct *task)
{
	call_void_hook(task_free, (task));
	kfree(task->security);
	task->security = nullptr;
}

int security_file_alloc(struct file *file)
{
	int rc = lsm_blob_alloc(&file->f_security, (size_t)blob_sizes.lbs_file, GFP_KERNEL);
	if (rc)
		return rc;
	rc = call_int_hook(file_alloc_security, 0, (file));
	if (unlikely(rc))
		security_file_free(file);
	return rc;
}

void security_file_free(struct file *file)
{
	call_void_hook(file_free_security, (file));
	kfree(file->f_security);
	file->f_security = nullptr;
}

int security_sb_alloc(struct super_block *sb)
{
	int rc = lsm_blob_alloc(&sb->s_security, (size_t)blob_sizes.lbs_superblock, GFP_KERNEL);
	if (rc)
		return rc;
	rc = call_int_hook(sb_alloc_security, 0, (sb));
	if (unlikely(rc))
		security_sb_free(sb);
	return rc;
}

void security_sb_free(struct super_block *sb)
{
	call_void_hook(sb_free_security, (sb));
	kfree(sb->s_security);
	sb->s_security = nullptr;
}

int security_tun_dev_alloc_security(void **security)
{
	int rc = lsm_blob_alloc(security, (size_t)blob_sizes.lbs_tun_dev, GFP_KERNEL);
	if (rc)
		return rc;
	rc = call_int_hook(tun_dev_alloc_security, 0, (*security));
	if (rc) {
		kfree(*security);
		*security = nullptr;
	}
	return rc;
}

void security_tun_dev_free_security(void *security)
{
	kfree(security);
}

// The end of an inode blob's grace period: the blob starts with the callback head. Lockless
// readers may have used the modules' state until now; the modules release it, then the blob
// goes back to its cache.
void inode_free_by_rcu(struct rcu_head *head)
{
	void *inode_security = head;

	call_void_hook(inode_free_security_rcu, (inode_security));
	kmem_cache_free(lsm_inode_cache, inode_security);
}

} // extern "C"
