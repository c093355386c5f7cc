// Splicing: the transfer descriptors shared by splice, tee, sendfile and copy_file_range,
// and the generic splice_read and splice_write that files plug into their operations.
#pragma once
#include <orvex/file.h>
#include <orvex/pipe_fs_i.h>

// Splice flags; any other bit is refused.
constexpr unsigned int SPLICE_F_MOVE = 0x1;
constexpr unsigned int SPLICE_F_NONBLOCK = 0x2;
constexpr unsigned int SPLICE_F_MORE = 0x4;
constexpr unsigned int SPLICE_F_GIFT = 0x8;

// The state of one transfer out of a pipe.
struct splice_desc {
	size_t total_len; // bytes still to move
	unsigned int len; // offered to the actor for the current buffer
	unsigned int flags;
	union {
		struct file *file;
		void *data;
	} u;
	void (*splice_eof)(struct splice_desc *sd);
	loff_t pos;
	loff_t *opos; // output position of a direct splice
	size_t num_spliced;
	bool need_wakeup;
};

struct partial_page {
	unsigned int offset;
	unsigned int len;
	unsigned long private_;
};

// A batch of pages for splice_to_pipe.
struct splice_pipe_desc {
	struct page **pages;
	struct partial_page *partial;
	int nr_pages;
	unsigned int nr_pages_max;
	const struct pipe_buf_operations *ops;
	void (*spd_release)(struct splice_pipe_desc *spd, unsigned int i);
};

// Flags of vfs_copy_file_range (kernel callers) and of the remap_file_range operation.
constexpr unsigned int COPY_FILE_SPLICE = 0x1;
constexpr unsigned int REMAP_FILE_DEDUP = 0x1;
constexpr unsigned int REMAP_FILE_CAN_SHORTEN = 0x2;

// The user record of a dedupe request: the source range, then dest_count destinations.
struct file_dedupe_range_info {
	s64 dest_fd;	   // the low 32 bits are the descriptor
	u64 dest_offset;
	u64 bytes_deduped; // out
	s32 status;	   // out: 0 same, FILE_DEDUPE_RANGE_DIFFERS, or a negative errno
	u32 reserved;	   // must be 0
};
struct file_dedupe_range {
	u64 src_offset;
	u64 src_length;
	u16 dest_count;
	u16 reserved1; // must be 0
	u32 reserved2; // must be 0
	struct file_dedupe_range_info info[];
};
static_assert(sizeof(struct file_dedupe_range_info) == 32 &&
	      __builtin_offsetof(struct file_dedupe_range_info, status) == 24);
static_assert(sizeof(struct file_dedupe_range) == 24 &&
	      __builtin_offsetof(struct file_dedupe_range, dest_count) == 16);
constexpr s32 FILE_DEDUPE_RANGE_SAME = 0;
constexpr s32 FILE_DEDUPE_RANGE_DIFFERS = 1;

typedef int(splice_actor)(struct pipe_inode_info *pipe, struct pipe_buffer *buf, struct splice_desc *sd);

__BEGIN_DECLS
ssize_t splice_to_pipe(struct pipe_inode_info *pipe, struct splice_pipe_desc *spd);
ssize_t add_to_pipe(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
int wait_for_space(struct pipe_inode_info *pipe, unsigned int flags);
ssize_t copy_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
			 unsigned int flags);
long do_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
		    unsigned int flags);
long vfs_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
		     unsigned int flags);
ssize_t __splice_from_pipe(struct pipe_inode_info *pipe, struct splice_desc *sd, splice_actor *actor);
ssize_t splice_from_pipe(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
			 unsigned int flags, splice_actor *actor);
ssize_t iter_file_splice_write(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos,
			       size_t len, unsigned int flags);
long do_splice_direct(struct file *in, loff_t *ppos, struct file *out, loff_t *opos, size_t len,
		      unsigned int flags);
long splice_file_range(struct file *in, loff_t *ppos, struct file *out, loff_t *opos, size_t len);
long do_splice(struct file *in, loff_t *off_in, struct file *out, loff_t *off_out, size_t len,
	       unsigned int flags);
long do_tee(struct file *in, struct file *out, size_t len, unsigned int flags);
long do_sendfile(int out_fd, int in_fd, loff_t *ppos, size_t count, loff_t max);
// vmsplice into a pipe: the bytes placed, or the error when none were.
long vmsplice_to_pipe(struct file *file, struct iov_iter *iter, unsigned int flags);
int pipe_to_user(struct pipe_inode_info *pipe, struct pipe_buffer *buf, struct splice_desc *sd);
extern const struct pipe_buf_operations user_page_pipe_buf_ops;
ssize_t vfs_copy_file_range(struct file *file_in, loff_t pos_in, struct file *file_out,
			    loff_t pos_out, size_t len, unsigned int flags);
int generic_file_rw_checks(struct file *file_in, struct file *file_out);
int remap_verify_area(struct file *file, loff_t pos, loff_t len, bool write);
// For a filesystem's remap_file_range, both inodes locked: 0 (possibly with *len shortened,
// or 0 for nothing to do) or a negative errno.
int generic_remap_file_range_prep(struct file *file_in, loff_t pos_in, struct file *file_out,
				  loff_t pos_out, loff_t *len, unsigned int remap_flags);
// The length cloned or a negative errno.
loff_t vfs_clone_file_range(struct file *file_in, loff_t pos_in, struct file *file_out,
			    loff_t pos_out, loff_t len, unsigned int remap_flags);
// The length shared or a negative errno (-EBADE: the data differ).
loff_t vfs_dedupe_file_range_one(struct file *src_file, loff_t src_pos, struct file *dst_file,
				 loff_t dst_pos, loff_t len, unsigned int remap_flags);
int vfs_dedupe_file_range(struct file *file, struct file_dedupe_range *same);
__END_DECLS

// The two descriptors of a call from one file to another, held for the scope. The second is
// looked up only when the first is open; ok() is false (the call's -EBADF) unless both are.
struct fd_pair {
	fd_guard in, out;
	fd_pair(int fd_in, int fd_out)
		: in(fdget((unsigned int)fd_in)), out(in.empty() ? fd{ 0 } : fdget((unsigned int)fd_out))
	{
	}
	bool ok() const { return !in.empty() && !out.empty(); }
};
