// Stubs standing in until the scheduler is built: there is one flow of execution, so no
// reschedule is ever due.
extern "C" {

bool need_resched(void) { return false; }

} // extern "C"
