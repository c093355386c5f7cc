// The boot command-line search used before the parameter parser runs: whole-word options
// and "option=value" with the last occurrence winning. A "space" is any byte up to 0x20; at
// most COMMAND_LINE_SIZE bytes are read, with or without a terminating zero.
#include <asm/cmdline.h>
#include <orvex/config.h>

extern "C" {

static bool cmdline_space(char c) { return (unsigned char)c <= ' '; }

int cmdline_find_option_bool(const char *cmdline, const char *option)
{
	enum { WORDSTART, WORDCMP, WORDSKIP } state = WORDSTART;
	const char *op = option;
	int wstart = 0;

	if (!cmdline)
		return -1;
	for (int pos = 0; pos < COMMAND_LINE_SIZE;) {
		char c = cmdline[pos++];
		switch (state) {
		case WORDSTART:
			if (!c)
				return 0;
			if (cmdline_space(c))
				break;
			state = WORDCMP;
			op = option;
			wstart = pos;
			[[fallthrough]];
		case WORDCMP:
			if (!*op) {
				// The whole option matched: the word must end here.
				if (!c || cmdline_space(c))
					return wstart;
			} else if (!c) {
				return 0;
			} else if (c == *op++) {
				break;
			}
			state = WORDSKIP;
			[[fallthrough]];
		case WORDSKIP:
			if (!c)
				return 0;
			if (cmdline_space(c))
				state = WORDSTART;
			break;
		}
	}
	return 0;
}

int cmdline_find_option(const char *cmdline, const char *option,
					      char *buffer, int bufsize)
{
	enum { WORDSTART, WORDCMP, WORDSKIP, COPY } state = WORDSTART;
	const char *op = option;
	char *bufptr = buffer;
	int len = -1;

	if (!cmdline)
		return -1;
	for (int pos = 0; pos < COMMAND_LINE_SIZE;) {
		char c = cmdline[pos++];
		if (!c)
			break;
		switch (state) {
		case WORDSTART:
			if (cmdline_space(c))
				break;
			state = WORDCMP;
			op = option;
			[[fallthrough]];
		case WORDCMP:
			if (c == '=' && !*op) {
				// A later occurrence replaces an earlier value.
				len = 0;
				bufptr = buffer;
				state = COPY;
			} else if (cmdline_space(c)) {
				state = WORDSTART;
			} else if (c != *op++) {
				state = WORDSKIP;
			}
			break;
		case WORDSKIP:
			if (cmdline_space(c))
				state = WORDSTART;
			break;
		case COPY:
			if (cmdline_space(c)) {
				state = WORDSTART;
			} else if (++len < bufsize) {
				*bufptr++ = c;
			}
			break;
		}
	}
	if (bufsize)
		*bufptr = '\0';
	return len;
}

} // extern "C"
