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
