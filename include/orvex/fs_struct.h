// A task's filesystem context (root, working directory, umask) and its descriptor table, as
// process creation shares or copies them. The filesystem core fills in the rest.
#pragma once
#include <orvex/types.h>
#include <orvex/atomic.h>
#include <orvex/spinlock.h>
#include <orvex/fdtable.h>

struct task_struct;

struct fs_struct {
	int users;
	spinlock_t lock;
	int umask;
	int in_exec; // an exec is replacing the context's users
};

__BEGIN_DECLS
extern struct fs_struct init_fs;
// The caches process creation makes at boot.
extern struct kmem_cache *fs_cachep;
struct fs_struct *copy_fs_struct(struct fs_struct *old);
void free_fs_struct(struct fs_struct *fs);
void exit_fs(struct task_struct *tsk);
__END_DECLS
