// Stubs standing in until the confidential-computing attributes are built: no vendor is
// recorded and no host attribute is ever set, so there is nothing to clear.
#include <asm/coco.h>

extern "C" {

void cc_set_vendor(enum cc_vendor) {}
void cc_platform_clear(enum cc_attr) {}

} // extern "C"
