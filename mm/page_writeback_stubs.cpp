// Stub standing in until dirty limits are built: writers of the page cache are never
// throttled, because no backing device writes anything back yet.
struct address_space;

extern "C" {
void balance_dirty_pages_ratelimited(struct address_space *) {}
}
