// Pipes: the ring of page-sized buffers shared by a reading and a writing side, the buffer
// records and their operations, and the helpers the splice code and fcntl use.
#pragma once
#include <orvex/fs.h>
#include <orvex/mutex.h>
#include <orvex/wait.h>

struct page;
struct user_struct;
struct fasync_struct;
struct pipe_inode_info;

// Buffer flags.
constexpr unsigned int PIPE_BUF_FLAG_LRU = 0x1;
constexpr unsigned int PIPE_BUF_FLAG_ATOMIC = 0x2;
constexpr unsigned int PIPE_BUF_FLAG_GIFT = 0x4;
constexpr unsigned int PIPE_BUF_FLAG_PACKET = 0x8;
constexpr unsigned int PIPE_BUF_FLAG_CAN_MERGE = 0x10;
constexpr unsigned int PIPE_BUF_FLAG_WHOLE = 0x20;

constexpr unsigned int PIPE_DEF_BUFFERS = 16;
constexpr unsigned int PIPE_MIN_DEF_BUFFERS = 2;
constexpr unsigned long PIPEFS_MAGIC = 0x50495045;

// fcntl commands of pipes.
constexpr unsigned int F_SETPIPE_SZ = 1031;
constexpr unsigned int F_GETPIPE_SZ = 1032;

struct pipe_buf_operations;

// One slot of the ring; ops null marks an empty slot.
struct pipe_buffer {
	struct page *page;
	unsigned int offset, len;
	const struct pipe_buf_operations *ops;
	unsigned int flags;
	unsigned long private_;
};

struct pipe_buf_operations {
	// Makes sure the data is present and valid; null means always valid.
	int (*confirm)(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
	void (*release)(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
	// Takes exclusive, locked ownership of the page; null means never.
	bool (*try_steal)(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
	bool (*get)(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
};

struct pipe_inode_info {
	struct mutex mutex;
	wait_queue_head_t rd_wait, wr_wait; // rd_wait's lock also guards resizing
	unsigned int head;		    // producer counter
	unsigned int tail;		    // consumer counter
	unsigned int max_usage;		    // slots that may be occupied at once
	unsigned int ring_size;		    // power of two
	unsigned int nr_accounted;	    // slots charged to user
	unsigned int readers, writers;
	unsigned int files; // open files; 0 for a private pipe, whose lock is a no-op
	unsigned int r_counter, w_counter;
	bool poll_usage;
	struct page *tmp_page;
	struct fasync_struct *fasync_readers, *fasync_writers;
	struct pipe_buffer *bufs;
	struct user_struct *user;
};

static inline unsigned int pipe_occupancy(unsigned int head, unsigned int tail) { return head - tail; }
static inline bool pipe_empty(unsigned int head, unsigned int tail) { return head == tail; }
static inline bool pipe_full(unsigned int head, unsigned int tail, unsigned int limit)
{
	return pipe_occupancy(head, tail) >= limit;
}
static inline bool pipe_is_empty(const struct pipe_inode_info *pipe)
{
	return pipe_empty(READ_ONCE(pipe->head), READ_ONCE(pipe->tail));
}
static inline bool pipe_is_full(const struct pipe_inode_info *pipe)
{
	return pipe_full(READ_ONCE(pipe->head), READ_ONCE(pipe->tail), READ_ONCE(pipe->max_usage));
}
static inline struct pipe_buffer *pipe_buf(const struct pipe_inode_info *pipe, unsigned int slot)
{
	return &pipe->bufs[slot & (pipe->ring_size - 1)];
}
static inline bool pipe_readable(const struct pipe_inode_info *pipe)
{
	return !pipe_is_empty(pipe) || !READ_ONCE(pipe->writers);
}
static inline bool pipe_writable(const struct pipe_inode_info *pipe)
{
	return !pipe_is_full(pipe) || !READ_ONCE(pipe->readers);
}

static inline bool pipe_buf_get(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	return buf->ops->get(pipe, buf);
}
// Releases the buffer's page and empties the slot.
static inline void pipe_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	const struct pipe_buf_operations *ops = buf->ops;
	buf->ops = nullptr;
	ops->release(pipe, buf);
}
static inline int pipe_buf_confirm(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	return buf->ops->confirm ? buf->ops->confirm(pipe, buf) : 0;
}
static inline bool pipe_buf_try_steal(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	return buf->ops->try_steal ? buf->ops->try_steal(pipe, buf) : false;
}

__BEGIN_DECLS
extern unsigned int pipe_max_size;
extern unsigned long pipe_user_pages_hard;
extern unsigned long pipe_user_pages_soft;
extern const struct file_operations pipefifo_fops;
extern const struct pipe_buf_operations default_pipe_buf_ops;
extern const struct pipe_buf_operations nosteal_pipe_buf_ops;

void pipe_lock(struct pipe_inode_info *pipe) __no_lock_analysis;
void pipe_unlock(struct pipe_inode_info *pipe) __no_lock_analysis;
void pipe_double_lock(struct pipe_inode_info *a, struct pipe_inode_info *b) __no_lock_analysis;
// Drop the lock, sleep until readable (writable), retake it; callers re-check and test for
// signals.
void pipe_wait_readable(struct pipe_inode_info *pipe);
void pipe_wait_writable(struct pipe_inode_info *pipe);

struct pipe_inode_info *alloc_pipe_info(void);
void free_pipe_info(struct pipe_inode_info *pipe);
unsigned long account_pipe_buffers(struct user_struct *user, unsigned long old, unsigned long new_);
bool too_many_pipe_buffers_soft(unsigned long user_bufs);
bool too_many_pipe_buffers_hard(unsigned long user_bufs);
bool pipe_is_unprivileged_user(void);
// 0 above 2^31, 4096 below it, else the next power of two.
unsigned int round_pipe_size(unsigned long size);
int pipe_resize_ring(struct pipe_inode_info *pipe, unsigned int nr_slots);
// The pipe behind a file, or null.
struct pipe_inode_info *get_pipe_info(struct file *file, bool for_splice);
long pipe_fcntl(struct file *file, unsigned int cmd, unsigned int arg);

bool generic_pipe_buf_get(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
bool generic_pipe_buf_try_steal(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
void generic_pipe_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf);

int create_pipe_files(struct file **res, int flags);
int do_pipe_flags(int *fd, int flags);
int fifo_open(struct inode *inode, struct file *filp);
__END_DECLS
