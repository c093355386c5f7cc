// Stubs standing in until tasks carry their own root and working directory: every task
// resolves names from the root of the initial mount namespace, once it has one.
#include <orvex/dcache.h>
#include "mount.h"
#include "namei.h"

static bool init_ns_root(struct path *p)
{
	struct mount *root = __atomic_load_n(&init_mnt_ns.root, __ATOMIC_ACQUIRE);

	if (!root)
		return false;
	p->mnt = &root->mnt;
	p->dentry = root->mnt.mnt_root;
	return true;
}

extern "C" bool get_fs_root_path(struct path *root) { return init_ns_root(root); }
extern "C" bool get_fs_pwd_path(struct path *pwd) { return init_ns_root(pwd); }

// The creation mask every task starts with.
extern "C" umode_t current_umask(void) { return 0022; }
