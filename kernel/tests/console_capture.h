// Test helper: a console that keeps what the kernel prints while a test runs, so that the
// test can check the lines of a report.
#pragma once
#include <orvex/console.h>
#include <orvex/string.h>

struct console_capture {
	char buf[16384];
	size_t len;
	bool overflow;
};

inline console_capture *active_capture;

inline void console_capture_write(struct console *, const char *s, unsigned int count)
{
	console_capture *c = active_capture;

	if (!c)
		return;
	for (unsigned int i = 0; i < count; i++) {
		if (c->len + 1 >= sizeof(c->buf)) {
			c->overflow = true;
			break;
		}
		c->buf[c->len++] = s[i];
	}
	c->buf[c->len] = '\0';
}

inline struct console capture_console = { "ktestcap", console_capture_write };

// Starts keeping the output in c.
inline void capture_start(console_capture *c)
{
	c->len = 0;
	c->overflow = false;
	c->buf[0] = '\0';
	active_capture = c;
	// Enabled by its driver: taken beside the consoles the command line chose, never in
	// their place.
	capture_console.flags = CON_ENABLED;
	capture_console.index = 0;
	register_console(&capture_console);
}

inline void capture_stop(void)
{
	unregister_console(&capture_console);
	active_capture = nullptr;
}

// The line of the capture that contains text, copied into line; false when none does.
inline bool capture_find_line(const console_capture *c, const char *text, char *line, size_t size)
{
	const char *p = strstr(c->buf, text);

	if (!p)
		return false;
	const char *start = p;
	while (start > c->buf && start[-1] != '\n')
		start--;
	const char *end = strchr(p, '\n');
	size_t n = end ? (size_t)(end - start) : strlen(start);
	if (n >= size)
		n = size - 1;
	memcpy(line, start, n);
	line[n] = '\0';
	return true;
}

inline bool capture_has(const console_capture *c, const char *text)
{
	return strstr(c->buf, text) != nullptr;
}

// How many times text occurs.
inline int capture_count(const console_capture *c, const char *text)
{
	int n = 0;
	size_t l = strlen(text);
	for (const char *p = strstr(c->buf, text); p; p = strstr(p + l, text))
		n++;
	return n;
}
