// Stubs standing in until the module loader is built: there are no modules, so every
// reference to built-in code succeeds, and a module request fails at once (with a note of
// what was asked for).
#include <orvex/errno.h>
#include <orvex/module.h>
#include <orvex/printk.h>
#include <orvex/sprintf.h>

extern "C" {

bool try_module_get(struct module *) { return true; }
void module_put(struct module *) {}
void __module_get(struct module *) {}

int __request_module(bool, const char *fmt, ...)
{
	char name[64];
	va_list args;

	va_start(args, fmt);
	vsnprintf(name, sizeof(name), fmt, args);
	va_end(args);
	pr_info("request_module: %s: no module loader\n", name);
	return -ENOENT;
}

} // extern "C"
