// Sequential text files: a provider's iterator over records, turned into a byte stream that
// can be read in pieces of any size, at any position; the output functions that write a
// record; the single-record layer; and iterator steps over common lists.
#pragma once
#include <orvex/compiler.h>
#include <orvex/types.h>
#include <orvex/mutex.h>
#include <orvex/hex.h> // the prefix kinds of seq_hex_dump
#include <stdarg.h>

struct file;
struct inode;
struct path;
struct dentry;
struct kiocb;
struct iov_iter;
struct list_head;
struct hlist_head;
struct hlist_node;

struct seq_operations;

// One per open file, in its private_data.
struct seq_file {
	char *buf;	     // the output buffer; NULL until a read or seek needs it
	size_t size;	     // capacity of buf
	size_t from;	     // first byte of buf not yet handed to the reader
	size_t count;	     // bytes of the record so far; between reads, bytes waiting at from
	size_t pad_until;    // the count up to which seq_pad fills with blanks
	loff_t index;	     // iterator position, advanced only by the provider's next
	loff_t read_pos;     // the file position the buffered state stands for
	struct mutex lock;   // serialises reads and seeks of this file
	const struct seq_operations *op;
	int poll_event;	     // an event counter for providers that poll; unused by the engine
	struct file *file;   // the open file (no reference held)
	void *private_;	     // the provider's data
};

struct seq_operations {
	void *(*start)(struct seq_file *m, loff_t *pos);
	void (*stop)(struct seq_file *m, void *v);
	void *(*next)(struct seq_file *m, void *v, loff_t *pos);
	int (*show)(struct seq_file *m, void *v);
};

// What start returns at position 0 for a provider whose first record is a header.
#define SEQ_START_TOKEN ((void *)1)
// What show returns to drop the text it wrote for an element.
constexpr int SEQ_SKIP = 1;

// A record that did not fit: count reached size.
static inline bool seq_has_overflowed(const struct seq_file *m) { return m->count == m->size; }
// The free space of the buffer and its start, for providers that write it directly.
static inline size_t seq_get_buf(struct seq_file *m, char **bufp)
{
	if (m->count < m->size) {
		*bufp = m->buf + m->count;
		return m->size - m->count;
	}
	*bufp = nullptr;
	return 0;
}
static inline void seq_commit(struct seq_file *m, int num)
{
	if (num < 0)
		m->count = m->size;
	else
		m->count += (size_t)num;
}
static inline void seq_setwidth(struct seq_file *m, size_t size) { m->pad_until = m->count + size; }
static inline struct user_namespace *seq_user_ns(struct seq_file *) { return nullptr; }

__BEGIN_DECLS
void seq_file_init(void);

int seq_open(struct file *file, const struct seq_operations *op);
void *__seq_open_private(struct file *file, const struct seq_operations *ops, int psize);
int seq_open_private(struct file *file, const struct seq_operations *ops, int psize);
int seq_release(struct inode *inode, struct file *file);
int seq_release_private(struct inode *inode, struct file *file);
int single_open(struct file *file, int (*show)(struct seq_file *, void *), void *data);
int single_open_size(struct file *file, int (*show)(struct seq_file *, void *), void *data,
		     size_t size);
int single_release(struct inode *inode, struct file *file);

ssize_t seq_read_iter(struct kiocb *iocb, struct iov_iter *iter);
ssize_t seq_read(struct file *file, char *buf, size_t size, loff_t *ppos);
loff_t seq_lseek(struct file *file, loff_t offset, int whence);

__printf(2, 3) void seq_printf(struct seq_file *m, const char *fmt, ...);
__printf(2, 0) void seq_vprintf(struct seq_file *m, const char *fmt, va_list args);
void seq_bprintf(struct seq_file *m, const char *fmt, const u32 *binary);
void seq_putc(struct seq_file *m, char c);
// 0, or -1 after marking the overflow.
int seq_write(struct seq_file *m, const void *data, size_t len);
void seq_puts(struct seq_file *m, const char *s);
void __seq_puts(struct seq_file *m, const char *s);
void seq_put_decimal_ull_width(struct seq_file *m, const char *delimiter, unsigned long long num,
			       unsigned int width);
void seq_put_decimal_ull(struct seq_file *m, const char *delimiter, unsigned long long num);
void seq_put_decimal_ll(struct seq_file *m, const char *delimiter, long long num);
void seq_put_hex_ll(struct seq_file *m, const char *delimiter, unsigned long long v,
		    unsigned int width);
void seq_pad(struct seq_file *m, char c);
void seq_escape_mem(struct seq_file *m, const char *src, size_t len, unsigned int flags,
		    const char *esc);
char *mangle_path(char *s, const char *p, const char *esc);
// The length written, or -1 after marking the overflow.
int seq_path(struct seq_file *m, const struct path *path, const char *esc);
int seq_file_path(struct seq_file *m, struct file *file, const char *esc);
int seq_dentry(struct seq_file *m, struct dentry *dentry, const char *esc);
// 0, 1 (SEQ_SKIP) when the path lies outside root, or a path error.
int seq_path_root(struct seq_file *m, const struct path *path, const struct path *root,
		  const char *esc);
void seq_hex_dump(struct seq_file *m, const char *prefix_str, int prefix_type, int rowsize,
		  int groupsize, const void *buf, size_t len, bool ascii);

struct list_head *seq_list_start(struct list_head *head, loff_t pos);
struct list_head *seq_list_start_head(struct list_head *head, loff_t pos);
struct list_head *seq_list_next(void *v, struct list_head *head, loff_t *ppos);
struct list_head *seq_list_start_rcu(struct list_head *head, loff_t pos);
struct list_head *seq_list_start_head_rcu(struct list_head *head, loff_t pos);
struct list_head *seq_list_next_rcu(void *v, struct list_head *head, loff_t *ppos);
struct hlist_node *seq_hlist_start(struct hlist_head *head, loff_t pos);
struct hlist_node *seq_hlist_start_head(struct hlist_head *head, loff_t pos);
struct hlist_node *seq_hlist_next(void *v, struct hlist_head *head, loff_t *ppos);
struct hlist_node *seq_hlist_start_rcu(struct hlist_head *head, loff_t pos);
struct hlist_node *seq_hlist_start_head_rcu(struct hlist_head *head, loff_t pos);
struct hlist_node *seq_hlist_next_rcu(void *v, struct hlist_head *head, loff_t *ppos);
// head is a per-CPU list head.
struct hlist_node *seq_hlist_start_percpu(struct hlist_head *head, int *cpu, loff_t pos);
struct hlist_node *seq_hlist_next_percpu(void *v, struct hlist_head *head, int *cpu, loff_t *pos);
__END_DECLS
