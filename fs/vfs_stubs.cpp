// Stubs standing in until the VFS and the filesystem services are built: there is no root
// filesystem, so every path lookup fails with "no such file" and no program can be executed.
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/types.h>

struct file;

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

} // extern "C"
