// The ISA DMA channel registry: each channel's busy flag changes only by atomic exchange, so
// two requests for one channel cannot both succeed; /proc/dma lists the busy channels with
// their owners' names.
#include <orvex/atomic.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/isa_dma.h>
#include <orvex/printk.h>
#include <orvex/proc_fs.h>
#include <orvex/seq_file.h>

namespace {

struct dma_chan {
	int lock;
	const char *device_id;
};

struct dma_chan dma_chan_busy[MAX_DMA_CHANNELS] = {
	{ 0, nullptr }, { 0, nullptr }, { 0, nullptr }, { 0, nullptr },
	{ 1, "cascade" }, { 0, nullptr }, { 0, nullptr }, { 0, nullptr },
};

int proc_dma_show(struct seq_file *m, void *)
{
	for (unsigned int i = 0; i < MAX_DMA_CHANNELS; i++) {
		if (READ_ONCE(dma_chan_busy[i].lock))
			seq_printf(m, "%2d: %s\n", i, READ_ONCE(dma_chan_busy[i].device_id));
	}
	return 0;
}

} // namespace

extern "C" {

int request_dma(unsigned int dmanr, const char *device_id)
{
	if (dmanr >= MAX_DMA_CHANNELS)
		return -EINVAL;
	if (xchg(&dma_chan_busy[dmanr].lock, 1) != 0)
		return -EBUSY;
	WRITE_ONCE(dma_chan_busy[dmanr].device_id, device_id);
	return 0;
}

void free_dma(unsigned int dmanr)
{
	if (dmanr >= MAX_DMA_CHANNELS) {
		pr_warn("Trying to free DMA%d\n", dmanr);
		return;
	}
	if (xchg(&dma_chan_busy[dmanr].lock, 0) == 0)
		pr_warn("Trying to free free DMA%d\n", dmanr);
}

int proc_dma_init(void)
{
	proc_create_single("dma", 0, nullptr, proc_dma_show);
	return 0;
}
device_initcall(proc_dma_init);

} // extern "C"
