// Stand-in until the memory devices are built: the character-device set-up of the basic
// devices registers none of its own and only starts the terminal layer.
#include <orvex/init.h>
#include <orvex/tty.h>

extern "C" int chr_dev_init(void) { return tty_init(); }
fs_initcall(chr_dev_init);
