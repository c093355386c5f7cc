// File access advice: how a file will be read, changing its readahead window or dropping
// its cached pages.
#pragma once
#include <orvex/types.h>

constexpr int POSIX_FADV_NORMAL = 0;
constexpr int POSIX_FADV_RANDOM = 1;
constexpr int POSIX_FADV_SEQUENTIAL = 2;
constexpr int POSIX_FADV_WILLNEED = 3;
constexpr int POSIX_FADV_DONTNEED = 4;
constexpr int POSIX_FADV_NOREUSE = 5;

struct file;

__BEGIN_DECLS
int generic_fadvise(struct file *file, loff_t offset, loff_t len, int advice);
int vfs_fadvise(struct file *file, loff_t offset, loff_t len, int advice);
long ksys_fadvise64_64(int fd, loff_t offset, loff_t len, int advice);
long ksys_readahead(int fd, loff_t offset, size_t count);
__END_DECLS
