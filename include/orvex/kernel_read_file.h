// Whole-file reads into kernel memory for firmware, modules, policies and certificates,
// with writers kept out for the time of the read; and the attribute copies of stacking
// filesystems.
#pragma once
#include <orvex/types.h>

struct file;
struct inode;
struct path;

// What a read is for, as the security hooks see it.
enum kernel_read_file_id : int {
	READING_UNKNOWN = 0,
	READING_FIRMWARE = 1,
	READING_MODULE = 2,
	READING_KEXEC_IMAGE = 3,
	READING_KEXEC_INITRAMFS = 4,
	READING_POLICY = 5,
	READING_X509_CERTIFICATE = 6,
	READING_MAX_ID = 7,
};

__BEGIN_DECLS
// The bytes read or a negative errno. A null *buf gets a new buffer of the file's size
// (free it with vfree); on error a buffer made here is freed and *buf cleared.
ssize_t kernel_read_file(struct file *file, loff_t offset, void **buf, size_t buf_size,
			 size_t *file_size, enum kernel_read_file_id id);
ssize_t kernel_read_file_from_path(const char *path, loff_t offset, void **buf, size_t buf_size,
				   size_t *file_size, enum kernel_read_file_id id);
ssize_t kernel_read_file_from_path_initns(const char *path, loff_t offset, void **buf,
					  size_t buf_size, size_t *file_size,
					  enum kernel_read_file_id id);
ssize_t kernel_read_file_from_fd(int fd, loff_t offset, void **buf, size_t buf_size,
				 size_t *file_size, enum kernel_read_file_id id);
void fsstack_copy_inode_size(struct inode *dst, struct inode *src);
void fsstack_copy_attr_all(struct inode *dest, const struct inode *src);
__END_DECLS
