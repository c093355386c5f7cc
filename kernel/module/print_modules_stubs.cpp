// Stub standing in until the module loader is built: no module is ever loaded, so the list
// is empty.
#include <orvex/printk.h>

extern "C" void print_modules(void)
{
	printk(KERN_DEFAULT "Modules linked in:\n");
}
