// Stubs standing in until the security framework, keys and integrity are built: no security
// module is registered.
#include <orvex/types.h>

extern "C" {

int early_security_init(void) { return 0; }
int security_init(void) { return 0; }
void key_init(void) {}
void integrity_load_keys(void) {}

} // extern "C"
