// The construction step of copy_process that the test image fails, and with which error
// (step 0: none).
#pragma once

extern int fail_step;
extern int fail_err;
