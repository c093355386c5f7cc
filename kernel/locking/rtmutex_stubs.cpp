// Stands in until priority-inheritance locks are built: their chain-walk limit is already
// the setting "kernel.max_lock_depth", which no walk reads yet.
extern "C" {

int max_lock_depth = 1024;

} // extern "C"
