// Stub standing in until the virtual terminals are built: there is no /dev/tty0 and no
// virtual console, so their start-up does nothing.
#include <orvex/types.h>

struct file_operations;

extern "C" int vty_init(const struct file_operations *) { return 0; }
