// Stubs standing in until warnings are built: a warning prints its message at warning level,
// without the "cut here" line, the stack trace and the taint that the warning code adds.
#include <orvex/printk.h>
#include <orvex/sprintf.h>
#include <orvex/types.h>

extern "C" void __warn_printk(const char *fmt, ...)
{
	static char buf[256];
	va_list args;

	va_start(args, fmt);
	vscnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	pr_warn("%s", buf);
}
