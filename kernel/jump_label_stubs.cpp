// Stubs standing in until static keys are built.
#include <orvex/types.h>

extern "C" {

void jump_label_init(void) {}

} // extern "C"
