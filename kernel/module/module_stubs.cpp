// Stubs standing in until the module loader is built: no module init memory is pending, and
// no module symbol covers an address or carries a name.
#include <orvex/errno.h>
#include <orvex/types.h>

struct module;

extern "C" {

void flush_module_init_free_work(void) {}

// Set once through its sysctl, it would refuse every later load; there is no loader yet.
int modules_disabled;
// The helper the loader runs for a missing module.
char modprobe_path[256] = "/sbin/modprobe";

int module_address_lookup(unsigned long, unsigned long *, unsigned long *, const char **,
			  const unsigned char **, char *)
{
	return 0;
}

int lookup_module_symbol_name(unsigned long, char *) { return -ERANGE; }

unsigned long module_kallsyms_lookup_name(const char *) { return 0; }

} // extern "C"
