// Stubs standing in until the device control group and audit take part in filesystem
// checks: every device access is allowed and no denial is recorded.
#include <orvex/types.h>

extern "C" {

int devcgroup_check_permission(short, u32, u32, short) { return 0; }
void audit_log_path_denied(int, const char *) {}

} // extern "C"
