// A process's descriptor table: the slots that map descriptors to open files, with the
// bitmaps of open and close-on-exec descriptors, shared by the threads of a process.
#pragma once
#include <orvex/types.h>
#include <orvex/atomic.h>
#include <orvex/rcupdate.h>
#include <orvex/spinlock.h>
#include <orvex/wait.h>

struct file;
struct task_struct;

constexpr unsigned int NR_OPEN_DEFAULT = 64; // slots of the table every files_struct embeds
constexpr unsigned int CLOSE_RANGE_UNSHARE = 0x2;
constexpr unsigned int CLOSE_RANGE_CLOEXEC = 0x4;

// One array set; replaced whole when the table grows.
struct fdtable {
	unsigned int max_fds;	      // a multiple of 64
	struct file **fd;	      // null: nothing installed
	unsigned long *close_on_exec;
	unsigned long *open_fds;      // allocated, perhaps not installed yet
	unsigned long *full_fds_bits; // a bit per 64 descriptors: that word of open_fds is full
	struct rcu_head rcu;
};

struct files_struct {
	atomic_t count; // tasks sharing the table
	bool resize_in_progress;
	wait_queue_head_t resize_wait;
	struct fdtable *fdt; // read under RCU, replaced under file_lock
	struct fdtable fdtab;
	spinlock_t file_lock;
	unsigned int next_fd; // searches for a free descriptor start here
	unsigned long close_on_exec_init[1];
	unsigned long open_fds_init[1];
	unsigned long full_fds_bits_init[1];
	struct file *fd_array[NR_OPEN_DEFAULT];
};

// A range of descriptors the caller of dup_fd is about to close.
struct fd_range {
	unsigned int from, to;
};

static inline struct fdtable *files_fdtable(struct files_struct *files)
{
	return rcu_dereference(files->fdt);
}

__BEGIN_DECLS
extern struct files_struct init_files;
extern struct kmem_cache *files_cachep;
// The copy, or an error pointer.
struct files_struct *dup_fd(struct files_struct *oldf, struct fd_range *punch_hole);
void put_files_struct(struct files_struct *files);
void exit_files(struct task_struct *tsk);
void do_close_on_exec(struct files_struct *files);
int iterate_fd(struct files_struct *files, unsigned int n,
	       int (*f)(const void *priv, struct file *file, unsigned int fd), const void *p);
// The file installed at fd, without a reference; the caller holds file_lock or is
// inside an RCU read section and validates what it got.
struct file *files_lookup_fd_raw(struct files_struct *files, unsigned int fd);
__END_DECLS
