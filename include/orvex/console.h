// Consoles: the devices that print the kernel log.
#pragma once
#include <orvex/types.h>

enum cons_flags {
	CON_PRINTBUFFER = 1 << 0,
	CON_CONSDEV = 1 << 1,
	CON_ENABLED = 1 << 2,
	CON_BOOT = 1 << 3,
	CON_ANYTIME = 1 << 4,
	CON_BRL = 1 << 5,
	CON_EXTENDED = 1 << 6,
	CON_SUSPENDED = 1 << 7,
	CON_NBCON = 1 << 8,
};

struct console {
	char name[16];
	void (*write)(struct console *co, const char *s, unsigned int count);
	int (*setup)(struct console *co, char *options);
	short flags;
	short index;
	struct console *next;
};

__BEGIN_DECLS
void register_console(struct console *newcon);
int unregister_console(struct console *console);
__END_DECLS
