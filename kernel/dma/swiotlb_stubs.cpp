// Stubs standing in until the bounce buffers are built: there is no pool to size or share.
extern "C" {

void swiotlb_adjust_size(unsigned long) {}
void swiotlb_update_mem_attributes(void) {}

} // extern "C"
