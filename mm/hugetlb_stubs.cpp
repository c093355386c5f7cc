// Stubs standing in until HugeTLB is built: there are no huge-page pools and no huge-page
// size is configured.
struct hstate;

extern "C" {

unsigned long hugetlb_total_pages(void) { return 0; }
void hugetlb_show_meminfo_node(int) {}
struct hstate *hstate_sizelog(int) { return nullptr; }

} // extern "C"
