// Stub standing in until stop-machine is built: no task is a stopper.
#include <orvex/types.h>

struct task_struct;

extern "C" void print_stop_info(const char *, struct task_struct *) {}
