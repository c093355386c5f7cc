// A task's filesystem context (root, working directory, umask) and its descriptor table, as
// process creation shares or copies them. The filesystem core fills in the rest.
#pragma once
#include <orvex/types.h>
#include <orvex/atomic.h>
#include <orvex/spinlock.h>
#include <orvex/fdtable.h>
#include <orvex/path.h>
#include <orvex/seqlock.h>

struct task_struct;

struct fs_struct {
	int users;
	spinlock_t lock;
	seqcount_t seq; // bumped under lock around every change of root or pwd
	int umask;
	int in_exec; // an exec is replacing the context's users
	struct path root, pwd; // each holds a reference
};

__BEGIN_DECLS
extern struct fs_struct init_fs;
// The caches process creation makes at boot.
extern struct kmem_cache *fs_cachep;
struct fs_struct *copy_fs_struct(struct fs_struct *old);
void free_fs_struct(struct fs_struct *fs);
void exit_fs(struct task_struct *tsk);
void set_fs_root(struct fs_struct *fs, const struct path *path);
void set_fs_pwd(struct fs_struct *fs, const struct path *path);
// Referenced copies of the root and working directory.
void get_fs_root(struct fs_struct *fs, struct path *root);
void get_fs_pwd(struct fs_struct *fs, struct path *pwd);
// Both under one look at the structure's lock, referenced.
void get_fs_root_and_pwd(struct fs_struct *fs, struct path *root, struct path *pwd);
// Moves every task's root and working directory that equal old_root to new_root.
void chroot_fs_refs(const struct path *old_root, const struct path *new_root);
int unshare_fs_struct(void);
__END_DECLS
