// Stubs standing in until the VFS and the filesystem services are built: there is no root
// filesystem, so every path lookup fails with "no such file" and no program can be executed.
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/types.h>

struct file;
struct inode;
struct dentry;

extern "C" {

void vfs_caches_init_early(void) {}
void vfs_caches_init(void) {}
void seq_file_init(void) {}
void nsfs_init(void) {}
void pidfs_init(void) {}

int kernel_execve(const char *, const char *const *, const char *const *) { return -ENOENT; }
struct file *filp_open(const char *, int, umode_t) { return (struct file *)ERR_PTR(-ENOENT); }
int init_dup(struct file *) { return -EBADF; }
void fput(struct file *) {}
int init_eaccess(const char *) { return -ENOENT; }

// No inode, dentry or mount exists yet: no dentry has an inode, no inode is private, no
// file's mount forbids execution (path_noexec of the file's path), and nobody listens for
// open permission events.
bool IS_PRIVATE(const struct inode *) { return false; }
struct inode *d_backing_inode(const struct dentry *) { return nullptr; }
bool file_path_noexec(const struct file *) { return false; }
int fsnotify_open_perm(struct file *) { return 0; }

} // extern "C"
