// Sequential text files: the engine that turns a provider's record iterator into a byte
// stream read in pieces of any size and at any position, the output functions a provider
// writes its records with, the single-record layer, and iterator steps over common lists.
//
// A record is always produced whole into the buffer; one that does not fit marks the buffer
// overflowed (count == size), and the engine produces it again into a buffer twice as large.
#define pr_fmt(fmt) "seq_file: " fmt
#include <orvex/seq_file.h>
#include <orvex/bug.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/hex.h>
#include <orvex/init.h>
#include <orvex/list.h>
#include <orvex/percpu.h>
#include <orvex/cpumask.h>
#include <orvex/printk.h>
#include <orvex/ratelimit.h>
#include <orvex/rcupdate.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/string_helpers.h>
#include <orvex/uio.h>
#include <orvex/path.h>

namespace {

constinit struct kmem_cache *seq_file_cache;

// The largest buffer: the largest single read or write the system performs.
constexpr size_t SEQ_BUF_MAX = MAX_RW_COUNT;

void seq_set_overflow(struct seq_file *m) { m->count = m->size; }

void *seq_buf_alloc(size_t size)
{
	if (size > SEQ_BUF_MAX)
		return nullptr;
	return kvmalloc(size, GFP_KERNEL_ACCOUNT);
}

// Drops the buffer after an overflow and gets one twice as large; false when none can be
// had (the file is then left without a buffer).
bool seq_grow(struct seq_file *m)
{
	kvfree(m->buf);
	m->count = 0;
	m->size <<= 1;
	m->buf = (char *)seq_buf_alloc(m->size);
	return m->buf != nullptr;
}

// Repositions the state to byte offset of the text: 0, -EAGAIN when the buffer had to grow
// (the caller runs it again), or an error.
int traverse(struct seq_file *m, loff_t offset)
{
	loff_t pos = 0;
	int error = 0;
	void *p;

	m->index = 0;
	m->count = m->from = 0;
	if (!offset)
		return 0;

	if (!m->buf) {
		m->buf = (char *)seq_buf_alloc(m->size = PAGE_SIZE);
		if (!m->buf)
			return -ENOMEM;
	}
	p = m->op->start(m, &m->index);
	while (p) {
		error = (int)PTR_ERR_OR_ZERO(p);
		if (error)
			break;
		error = m->op->show(m, p);
		if (error < 0)
			break;
		if (unlikely(error)) {
			error = 0;
			m->count = 0;
		}
		if (seq_has_overflowed(m)) {
			m->op->stop(m, p);
			return seq_grow(m) ? -EAGAIN : -ENOMEM;
		}
		p = m->op->next(m, p, &m->index);
		if (pos + (loff_t)m->count > offset) {
			m->from = (size_t)(offset - pos);
			m->count -= m->from;
			break;
		}
		pos += (loff_t)m->count;
		m->count = 0;
		if (pos == offset)
			break;
	}
	m->op->stop(m, p);
	return error;
}

int traverse_retry(struct seq_file *m, loff_t offset)
{
	int err;

	while ((err = traverse(m, offset)) == -EAGAIN)
		;
	return err;
}

struct ratelimit_state seq_next_rs = RATELIMIT_STATE_INIT(seq_next_rs, 5 * HZ, 10);

// Writes a delimiter of the number functions: nothing for NULL or "", one character with
// seq_putc, else the string.
void seq_put_delimiter(struct seq_file *m, const char *delimiter)
{
	if (!delimiter || !delimiter[0])
		return;
	if (!delimiter[1])
		seq_putc(m, delimiter[0]);
	else
		seq_puts(m, delimiter);
}

} // namespace

extern "C" {

// The steps of a single-record file: one record, at index 0.
void *single_start(struct seq_file *, loff_t *pos) { return *pos ? nullptr : SEQ_START_TOKEN; }

void *single_next(struct seq_file *, void *, loff_t *pos)
{
	++*pos;
	return nullptr;
}

void single_stop(struct seq_file *, void *) {}

void __init seq_file_init(void)
{
	seq_file_cache = kmem_cache_create("seq_file", sizeof(struct seq_file), 8,
					   SLAB_ACCOUNT | SLAB_PANIC, nullptr);
}

int seq_open(struct file *file, const struct seq_operations *op)
{
	WARN_ON(file->private_data);

	auto *p = (struct seq_file *)kmem_cache_zalloc(seq_file_cache, GFP_KERNEL);
	if (!p)
		return -ENOMEM;
	file->private_data = p;
	mutex_init(&p->lock);
	p->op = op;
	p->file = file;
	// Positioned writes make no sense on a generated text.
	file->f_mode &= ~FMODE_PWRITE;
	return 0;
}

int seq_release(struct inode *, struct file *file)
{
	auto *m = (struct seq_file *)file->private_data;

	kvfree(m->buf);
	kmem_cache_free(seq_file_cache, m);
	return 0;
}

void *__seq_open_private(struct file *f, const struct seq_operations *ops, int psize)
{
	void *priv = kzalloc((size_t)psize, GFP_KERNEL_ACCOUNT);

	if (!priv)
		return nullptr;
	if (seq_open(f, ops)) {
		kfree(priv);
		return nullptr;
	}
	((struct seq_file *)f->private_data)->private_ = priv;
	return priv;
}

int seq_open_private(struct file *filp, const struct seq_operations *ops, int psize)
{
	return __seq_open_private(filp, ops, psize) ? 0 : -ENOMEM;
}

int seq_release_private(struct inode *inode, struct file *file)
{
	auto *seq = (struct seq_file *)file->private_data;

	kfree(seq->private_);
	seq->private_ = nullptr;
	return seq_release(inode, file);
}

int single_open(struct file *file, int (*show)(struct seq_file *, void *), void *data)
{
	auto *op = (struct seq_operations *)kmalloc(sizeof(struct seq_operations), GFP_KERNEL_ACCOUNT);

	if (!op)
		return -ENOMEM;
	op->start = single_start;
	op->next = single_next;
	op->stop = single_stop;
	op->show = show;
	int res = seq_open(file, op);
	if (res) {
		kfree(op);
		return res;
	}
	((struct seq_file *)file->private_data)->private_ = data;
	return 0;
}

int single_open_size(struct file *file, int (*show)(struct seq_file *, void *), void *data,
		     size_t size)
{
	char *buf = (char *)seq_buf_alloc(size);

	if (!buf)
		return -ENOMEM;
	int ret = single_open(file, show, data);
	if (ret) {
		kvfree(buf);
		return ret;
	}
	auto *m = (struct seq_file *)file->private_data;
	m->buf = buf;
	m->size = size;
	return 0;
}

int single_release(struct inode *inode, struct file *file)
{
	const struct seq_operations *op = ((struct seq_file *)file->private_data)->op;
	int res = seq_release(inode, file);

	kfree(op);
	return res;
}

ssize_t seq_read_iter(struct kiocb *iocb, struct iov_iter *iter)
{
	auto *m = (struct seq_file *)iocb->ki_filp->private_data;
	size_t copied = 0;
	size_t n;
	void *p;
	int err = 0;

	if (!iov_iter_count(iter))
		return 0;

	mutex_guard guard(&m->lock);

	// A read from the start always restarts from the first record.
	if (iocb->ki_pos == 0) {
		m->index = 0;
		m->count = 0;
	}

	if (unlikely(iocb->ki_pos != m->read_pos)) {
		err = traverse_retry(m, iocb->ki_pos);
		if (err) {
			m->read_pos = 0;
			m->index = 0;
			m->count = 0;
			goto done;
		}
		m->read_pos = iocb->ki_pos;
	}

	if (!m->buf) {
		m->buf = (char *)seq_buf_alloc(m->size = PAGE_SIZE);
		if (!m->buf)
			return -ENOMEM;
	}
	// Text left over from an earlier read goes first.
	if (m->count) {
		n = _copy_to_iter(m->buf + m->from, m->count, iter);
		m->count -= n;
		m->from += n;
		copied += n;
		if (m->count)
			goto done;
	}
	// Get one non-empty record, growing the buffer until it fits.
	m->from = 0;
	p = m->op->start(m, &m->index);
	while (1) {
		err = (int)PTR_ERR_OR_ZERO(p);
		if (!p || err)
			break;
		err = m->op->show(m, p);
		if (err < 0)
			break;
		if (unlikely(err))
			m->count = 0;
		if (unlikely(!m->count)) {
			p = m->op->next(m, p, &m->index);
			continue;
		}
		if (!seq_has_overflowed(m))
			goto fill;
		m->op->stop(m, p);
		if (!seq_grow(m)) {
			err = -ENOMEM;
			goto done;
		}
		p = m->op->start(m, &m->index);
	}
	m->op->stop(m, p);
	m->count = 0;
	goto done;
fill:
	// Pack whole records while the reader has room.
	while (1) {
		size_t offs = m->count;
		loff_t pos = m->index;

		p = m->op->next(m, p, &m->index);
		if (pos == m->index) {
			if (__ratelimit(&seq_next_rs))
				pr_info("buggy .next function %ps did not update position index\n",
					(void *)m->op->next);
			m->index++;
		}
		if (!p || IS_ERR(p))
			break;
		if (m->count >= iov_iter_count(iter))
			break;
		err = m->op->show(m, p);
		if (err > 0) {
			m->count = offs;
		} else if (err || seq_has_overflowed(m)) {
			m->count = offs;
			break;
		}
	}
	m->op->stop(m, p);
	n = _copy_to_iter(m->buf, m->count, iter);
	copied += n;
	m->count -= n;
	m->from = n;
done:
	if (unlikely(!copied)) {
		copied = m->count ? (size_t)-EFAULT : (size_t)err;
	} else {
		iocb->ki_pos += (loff_t)copied;
		m->read_pos += (loff_t)copied;
	}
	return (ssize_t)copied;
}

ssize_t seq_read(struct file *file, char *buf, size_t size, loff_t *ppos)
{
	struct iovec iov = { buf, size };
	struct kiocb kiocb;
	struct iov_iter iter;

	init_sync_kiocb(&kiocb, file);
	iov_iter_init(&iter, ITER_DEST, &iov, 1, size);
	kiocb.ki_pos = *ppos;
	ssize_t ret = seq_read_iter(&kiocb, &iter);
	*ppos = kiocb.ki_pos;
	return ret;
}

loff_t seq_lseek(struct file *file, loff_t offset, int whence)
{
	auto *m = (struct seq_file *)file->private_data;

	mutex_guard guard(&m->lock);
	switch (whence) {
	case SEEK_CUR:
		offset += file->f_pos;
		break;
	case SEEK_SET:
		break;
	default:
		return -EINVAL;
	}
	if (offset < 0)
		return -EINVAL;
	if (offset != m->read_pos) {
		int err = traverse_retry(m, offset);
		if (err) {
			file->f_pos = 0;
			m->read_pos = 0;
			m->index = 0;
			m->count = 0;
			return err;
		}
		m->read_pos = offset;
	}
	file->f_pos = offset;
	return offset;
}

// ---- Output functions ----

void seq_vprintf(struct seq_file *m, const char *f, va_list args)
{
	if (m->count < m->size) {
		int len = vsnprintf(m->buf + m->count, m->size - m->count, f, args);
		if (m->count + (size_t)len < m->size) {
			m->count += (size_t)len;
			return;
		}
	}
	seq_set_overflow(m);
}

void seq_printf(struct seq_file *m, const char *f, ...)
{
	va_list args;

	va_start(args, f);
	seq_vprintf(m, f, args);
	va_end(args);
}

void seq_bprintf(struct seq_file *m, const char *f, const u32 *binary)
{
	if (m->count < m->size) {
		int len = bstr_printf(m->buf + m->count, m->size - m->count, f, binary);
		if (m->count + (size_t)len < m->size) {
			m->count += (size_t)len;
			return;
		}
	}
	seq_set_overflow(m);
}

void seq_putc(struct seq_file *m, char c)
{
	if (m->count >= m->size)
		return;
	m->buf[m->count++] = c;
}

int seq_write(struct seq_file *seq, const void *data, size_t len)
{
	if (seq->count + len < seq->size) {
		memcpy(seq->buf + seq->count, data, len);
		seq->count += len;
		return 0;
	}
	seq_set_overflow(seq);
	return -1;
}

void __seq_puts(struct seq_file *m, const char *s) { seq_write(m, s, strlen(s)); }
void seq_puts(struct seq_file *m, const char *s) { __seq_puts(m, s); }

void seq_put_decimal_ull_width(struct seq_file *m, const char *delimiter, unsigned long long num,
			       unsigned int width)
{
	int len;

	if (m->count + 2 >= m->size)
		goto overflow;
	seq_put_delimiter(m, delimiter);
	if (!width)
		width = 1;
	if (m->count + width >= m->size)
		goto overflow;
	len = num_to_str(m->buf + m->count, (int)(m->size - m->count), num, width);
	if (!len)
		goto overflow;
	m->count += (size_t)len;
	return;
overflow:
	seq_set_overflow(m);
}

void seq_put_decimal_ull(struct seq_file *m, const char *delimiter, unsigned long long num)
{
	seq_put_decimal_ull_width(m, delimiter, num, 0);
}

void seq_put_decimal_ll(struct seq_file *m, const char *delimiter, long long num)
{
	unsigned long long mag = (unsigned long long)num;
	int len;

	if (m->count + 3 >= m->size)
		goto overflow;
	seq_put_delimiter(m, delimiter);
	if (m->count + 2 >= m->size)
		goto overflow;
	if (num < 0) {
		m->buf[m->count++] = '-';
		mag = -mag;
	}
	if (mag < 10) {
		m->buf[m->count++] = (char)(mag + '0');
		return;
	}
	len = num_to_str(m->buf + m->count, (int)(m->size - m->count), mag, 0);
	if (!len)
		goto overflow;
	m->count += (size_t)len;
	return;
overflow:
	seq_set_overflow(m);
}

void seq_put_hex_ll(struct seq_file *m, const char *delimiter, unsigned long long v,
		    unsigned int width)
{
	static const char digits[] = "0123456789abcdef";
	unsigned int len;

	seq_put_delimiter(m, delimiter);
	// The number of hexadecimal digits of v, 1 for 0.
	len = v ? (unsigned int)((sizeof(v) * 8 - __builtin_clzll(v) + 3) / 4) : 1;
	if (len < width)
		len = width;
	if (m->count + len > m->size) {
		seq_set_overflow(m);
		return;
	}
	for (int i = (int)len - 1; i >= 0; i--) {
		m->buf[m->count + (size_t)i] = digits[v & 0xf];
		v >>= 4;
	}
	m->count += len;
}

void seq_pad(struct seq_file *m, char c)
{
	int size = (int)(m->pad_until - m->count);

	if (size > 0) {
		if ((size_t)size + m->count > m->size) {
			seq_set_overflow(m);
			return;
		}
		memset(m->buf + m->count, ' ', (size_t)size);
		m->count += (size_t)size;
	}
	if (c)
		seq_putc(m, c);
}

void seq_escape_mem(struct seq_file *m, const char *src, size_t len, unsigned int flags,
		    const char *esc)
{
	char *buf;
	size_t size = seq_get_buf(m, &buf);
	int ret = string_escape_mem(src, len, buf, size, flags, esc);

	seq_commit(m, (size_t)ret < size ? ret : -1);
}

char *mangle_path(char *s, const char *p, const char *esc)
{
	while (s <= p) {
		char c = *p++;

		if (!c)
			return s;
		if (!strchr(esc, c)) {
			*s++ = c;
		} else if (s + 4 > p) {
			break;
		} else {
			*s++ = '\\';
			*s++ = (char)('0' + ((c & 0300) >> 6));
			*s++ = (char)('0' + ((c & 070) >> 3));
			*s++ = (char)('0' + (c & 07));
		}
	}
	return nullptr;
}

} // extern "C"

namespace {

// Moves the name that a path function built at the end of the free space down to its start,
// escaping esc on the way: the length written, or -1 after marking the overflow.
int seq_commit_path(struct seq_file *m, char *buf, size_t size, char *p, const char *esc)
{
	int res = -1;

	if (size && !IS_ERR(p)) {
		char *end = mangle_path(buf, p, esc);
		if (end)
			res = (int)(end - buf);
	}
	seq_commit(m, res);
	return res;
}

} // namespace

extern "C" {

int seq_path(struct seq_file *m, const struct path *path, const char *esc)
{
	char *buf;
	size_t size = seq_get_buf(m, &buf);

	return seq_commit_path(m, buf, size, size ? d_path(path, buf, (int)size) : nullptr, esc);
}

int seq_file_path(struct seq_file *m, struct file *file, const char *esc)
{
	return seq_path(m, &file->f_path, esc);
}

int seq_dentry(struct seq_file *m, struct dentry *dentry, const char *esc)
{
	char *buf;
	size_t size = seq_get_buf(m, &buf);

	return seq_commit_path(m, buf, size, size ? dentry_path(dentry, buf, (int)size) : nullptr,
			       esc);
}

int seq_path_root(struct seq_file *m, const struct path *path, const struct path *root,
		  const char *esc)
{
	char *buf;
	size_t size = seq_get_buf(m, &buf);
	int res = -ENAMETOOLONG;

	if (size) {
		char *p = __d_path(path, root, buf, (int)size);
		if (!p)
			return SEQ_SKIP;
		res = (int)PTR_ERR_OR_ZERO(p);
		if (!IS_ERR(p)) {
			char *end = mangle_path(buf, p, esc);
			if (end)
				res = (int)(end - buf);
			else
				res = -ENAMETOOLONG;
		}
	}
	seq_commit(m, res);
	return res < 0 && res != -ENAMETOOLONG ? res : 0;
}

void seq_hex_dump(struct seq_file *m, const char *prefix_str, int prefix_type, int rowsize,
		  int groupsize, const void *buf, size_t len, bool ascii)
{
	const u8 *ptr = (const u8 *)buf;

	if (rowsize != 16 && rowsize != 32)
		rowsize = 16;
	for (size_t i = 0; i < len && !seq_has_overflowed(m); i += (size_t)rowsize) {
		size_t linelen = min(len - i, (size_t)rowsize);

		switch (prefix_type) {
		case DUMP_PREFIX_ADDRESS:
			seq_printf(m, "%s%p: ", prefix_str, (const void *)(ptr + i));
			break;
		case DUMP_PREFIX_OFFSET:
			seq_printf(m, "%s%.8x: ", prefix_str, (unsigned int)i);
			break;
		default:
			seq_printf(m, "%s", prefix_str);
			break;
		}
		char *dst;
		size_t size = seq_get_buf(m, &dst);
		int ret = hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, dst, size, ascii);
		seq_commit(m, (size_t)ret < size ? ret : -1);
		seq_putc(m, '\n');
	}
}

// ---- Iterator steps ----

struct list_head *seq_list_start(struct list_head *head, loff_t pos)
{
	struct list_head *lh;

	list_for_each(lh, head) {
		if (pos-- == 0)
			return lh;
	}
	return nullptr;
}

struct list_head *seq_list_start_head(struct list_head *head, loff_t pos)
{
	if (!pos)
		return head;
	return seq_list_start(head, pos - 1);
}

struct list_head *seq_list_next(void *v, struct list_head *head, loff_t *ppos)
{
	struct list_head *lh = ((struct list_head *)v)->next;

	++*ppos;
	return lh == head ? nullptr : lh;
}

struct list_head *seq_list_start_rcu(struct list_head *head, loff_t pos)
{
	for (struct list_head *lh = rcu_dereference(head->next); lh != head;
	     lh = rcu_dereference(lh->next)) {
		if (pos-- == 0)
			return lh;
	}
	return nullptr;
}

struct list_head *seq_list_start_head_rcu(struct list_head *head, loff_t pos)
{
	if (!pos)
		return head;
	return seq_list_start_rcu(head, pos - 1);
}

struct list_head *seq_list_next_rcu(void *v, struct list_head *head, loff_t *ppos)
{
	struct list_head *lh = rcu_dereference(((struct list_head *)v)->next);

	++*ppos;
	return lh == head ? nullptr : lh;
}

struct hlist_node *seq_hlist_start(struct hlist_head *head, loff_t pos)
{
	for (struct hlist_node *node = head->first; node; node = node->next) {
		if (pos-- == 0)
			return node;
	}
	return nullptr;
}

struct hlist_node *seq_hlist_start_head(struct hlist_head *head, loff_t pos)
{
	if (!pos)
		return (struct hlist_node *)SEQ_START_TOKEN;
	return seq_hlist_start(head, pos - 1);
}

struct hlist_node *seq_hlist_next(void *v, struct hlist_head *head, loff_t *ppos)
{
	auto *node = (struct hlist_node *)v;

	++*ppos;
	if (v == SEQ_START_TOKEN)
		return head->first;
	return node->next;
}

struct hlist_node *seq_hlist_start_rcu(struct hlist_head *head, loff_t pos)
{
	for (struct hlist_node *node = rcu_dereference(head->first); node;
	     node = rcu_dereference(node->next)) {
		if (pos-- == 0)
			return node;
	}
	return nullptr;
}

struct hlist_node *seq_hlist_start_head_rcu(struct hlist_head *head, loff_t pos)
{
	if (!pos)
		return (struct hlist_node *)SEQ_START_TOKEN;
	return seq_hlist_start_rcu(head, pos - 1);
}

struct hlist_node *seq_hlist_next_rcu(void *v, struct hlist_head *head, loff_t *ppos)
{
	auto *node = (struct hlist_node *)v;

	++*ppos;
	if (v == SEQ_START_TOKEN)
		return rcu_dereference(head->first);
	return rcu_dereference(node->next);
}

struct hlist_node *seq_hlist_start_percpu(struct hlist_head *head, int *cpu, loff_t pos)
{
	for (*cpu = (int)cpumask_next(-1, cpu_possible_mask); *cpu < (int)nr_cpu_ids;
	     *cpu = (int)cpumask_next(*cpu, cpu_possible_mask)) {
		struct hlist_head *h = per_cpu_ptr(head, (unsigned int)*cpu);
		for (struct hlist_node *node = h->first; node; node = node->next) {
			if (pos-- == 0)
				return node;
		}
	}
	return nullptr;
}

struct hlist_node *seq_hlist_next_percpu(void *v, struct hlist_head *head, int *cpu, loff_t *pos)
{
	auto *node = (struct hlist_node *)v;

	++*pos;
	if (node->next)
		return node->next;
	for (*cpu = (int)cpumask_next(*cpu, cpu_possible_mask); *cpu < (int)nr_cpu_ids;
	     *cpu = (int)cpumask_next(*cpu, cpu_possible_mask)) {
		struct hlist_head *bucket = per_cpu_ptr(head, (unsigned int)*cpu);
		if (!hlist_empty(bucket))
			return bucket->first;
	}
	return nullptr;
}

} // extern "C"
