// A task's filesystem context (root, working directory, umask) and its descriptor table, as
// process creation shares or copies them. The filesystem core fills in the rest.
#pragma once
#include <orvex/types.h>
#include <orvex/atomic.h>
#include <orvex/spinlock.h>

struct task_struct;

struct fs_struct {
	int users;
	spinlock_t lock;
	int umask;
	int in_exec; // an exec is replacing the context's users
};

struct files_struct {
	atomic_t count;
};

__BEGIN_DECLS
extern struct fs_struct init_fs;
extern struct files_struct init_files;
// The caches process creation makes at boot.
extern struct kmem_cache *fs_cachep;
extern struct kmem_cache *files_cachep;
struct fs_struct *copy_fs_struct(struct fs_struct *old);
void free_fs_struct(struct fs_struct *fs);
void exit_fs(struct task_struct *tsk);
// The copy, or an error pointer.
struct files_struct *dup_fd(struct files_struct *oldf, unsigned int max_fds);
void put_files_struct(struct files_struct *files);
void exit_files(struct task_struct *tsk);
__END_DECLS
