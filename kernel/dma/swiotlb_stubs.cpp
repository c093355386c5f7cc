// Stubs standing in until the bounce buffers are built: there is no pool to size or share,
// so a device starts with none.
#include <orvex/device.h>

extern "C" {

void swiotlb_adjust_size(unsigned long) {}
void swiotlb_update_mem_attributes(void) {}
void swiotlb_dev_init(struct device *dev) { dev->dma_io_tlb_mem = nullptr; }

} // extern "C"
