// Stub standing in until the page allocator's statistics are built: nothing to show.
extern "C" void show_mem(void) {}
