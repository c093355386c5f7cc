// Console capture for the APIC tests: started without a console index of its own, and a count
// of the times a text was printed.
#pragma once
#include "kernel/tests/console_capture.h"
#include <orvex/string.h>

inline void capture_begin(console_capture *c)
{
	c->len = 0;
	c->overflow = false;
	c->buf[0] = '\0';
	active_capture = c;
	capture_console.flags = CON_ENABLED;
	capture_console.index = -1;
	register_console(&capture_console);
}

inline unsigned int count_of(const console_capture *c, const char *text)
{
	unsigned int n = 0;
	size_t len = strlen(text);

	for (const char *p = strstr(c->buf, text); p; p = strstr(p + len, text))
		n++;
	return n;
}
