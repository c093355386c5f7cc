// The production image has no test cases: the runner's hooks do nothing.
#include "testing/ktest/ktest.h"

void ktest_run_stage(enum ktest_stage) {}
bool ktest_selected(const char *) { return false; }
extern const bool ktest_image = false;
