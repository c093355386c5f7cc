// Stubs standing in until HugeTLB is built: there are no huge-page pools.
extern "C" {

unsigned long hugetlb_total_pages(void) { return 0; }
void hugetlb_show_meminfo_node(int) {}

} // extern "C"
