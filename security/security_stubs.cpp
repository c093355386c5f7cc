// Stubs standing in until the key retention service is built.
#include <orvex/types.h>

extern "C" {

void key_init(void) {}
void integrity_load_keys(void) {}

} // extern "C"
