// Relay channel buffers: per-CPU rings of equally sized sub-buffers that kernel writers fill
// and readers drain through a file. Only the buffer reset and the step that attaches a
// buffer's file exist so far; channels themselves are not built.
#pragma once
#include <orvex/types.h>
#include <orvex/irq_work.h>
#include <orvex/kref.h>
#include <orvex/list.h>
#include <orvex/wait.h>

struct dentry;
struct page;
struct rchan;
struct rchan_buf;

struct rchan_callbacks {
	// Optional: called when a sub-buffer starts; 0 refuses the switch (the data is dropped).
	int (*subbuf_start)(struct rchan_buf *buf, void *subbuf, void *prev_subbuf,
			    size_t prev_padding);
	struct dentry *(*create_buf_file)(const char *filename, struct dentry *parent, umode_t mode,
					  struct rchan_buf *buf, int *is_global);
	int (*remove_buf_file)(struct dentry *dentry);
};

struct rchan_buf {
	void *start;		// the mapped pages
	void *data;		// start of the current sub-buffer
	size_t offset;		// bytes used in it; subbuf_size + 1: full, accepts nothing
	size_t subbufs_produced; // counters that only grow
	size_t subbufs_consumed;
	struct rchan *chan;
	wait_queue_head_t read_wait;
	struct irq_work wakeup_work; // wakes the readers outside the writer's context
	struct dentry *dentry;
	struct kref kref;
	struct page **page_array;
	unsigned int page_count;
	unsigned int finalized;
	size_t *padding;	// unused bytes at the end of each sub-buffer
	size_t prev_padding;
	size_t bytes_consumed;	// bytes read from the current read sub-buffer
	size_t early_bytes;	// produced before the buffer's file existed
	unsigned int cpu;
};

struct rchan {
	u32 version;
	size_t subbuf_size;
	size_t n_subbufs;
	size_t alloc_size;
	const struct rchan_callbacks *cb;
	struct kref kref;
	void *private_data;
	size_t last_toobig;
	struct rchan_buf **buf; // per CPU
	int is_global;
	struct list_head list;
	struct dentry *parent;
	int has_base_filename;
	char base_filename[256];
};

// A buffer and the file made for it, handed to the buffer's CPU.
struct rchan_percpu_buf_dispatcher {
	struct rchan_buf *buf;
	struct dentry *dentry;
};

__BEGIN_DECLS
// Empties buf; init set also prepares its wait queue, reference and deferred wake-up.
void __relay_reset(struct rchan_buf *buf, unsigned int init);
// Attaches the dentry of a struct rchan_percpu_buf_dispatcher to its buffer; run on the
// buffer's CPU.
void __relay_set_buf_dentry(void *info);
__END_DECLS
