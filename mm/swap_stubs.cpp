// Stubs standing in until swap is built: there is no swap space and no swap cache, so there
// is nothing to report.
extern "C" {

long total_swap_pages;

void show_swap_cache_info(void) {}

} // extern "C"
