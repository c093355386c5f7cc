// Relay buffer steps: resetting a buffer to empty and attaching the file created for it.
#include <orvex/dcache.h>
#include <orvex/fs.h>
#include <orvex/kernel.h>
#include <orvex/relay.h>

extern "C" {

// Readers are woken from the deferred work, never from the writer's own context.
static void wakeup_readers(struct irq_work *work)
{
	struct rchan_buf *buf = container_of(work, struct rchan_buf, wakeup_work);
	wake_up_interruptible(&buf->read_wait);
}

void __relay_reset(struct rchan_buf *buf, unsigned int init)
{
	if (init) {
		init_waitqueue_head(&buf->read_wait);
		kref_init(&buf->kref);
		init_irq_work(&buf->wakeup_work, wakeup_readers);
	} else {
		irq_work_sync(&buf->wakeup_work);
	}

	buf->subbufs_produced = 0;
	buf->subbufs_consumed = 0;
	buf->bytes_consumed = 0;
	buf->finalized = 0;
	buf->data = buf->start;
	buf->offset = 0;
	for (size_t i = 0; i < buf->chan->n_subbufs; i++)
		buf->padding[i] = 0;

	const struct rchan_callbacks *cb = buf->chan->cb;
	if (cb && cb->subbuf_start)
		cb->subbuf_start(buf, buf->data, nullptr, 0);
}

void __relay_set_buf_dentry(void *info)
{
	auto *p = static_cast<struct rchan_percpu_buf_dispatcher *>(info);
	p->buf->dentry = p->dentry;
	d_inode(p->buf->dentry)->i_size = (loff_t)p->buf->early_bytes;
}

} // extern "C"
