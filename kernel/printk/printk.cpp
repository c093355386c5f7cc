// The printing front end: formats a message, takes its level from the prefix and writes it
// to every registered console whose level admits it. Messages printed before the first
// console registers are kept in a small buffer and replayed to a console that asks for
// the log so far (CON_PRINTBUFFER).
#include <orvex/printk.h>
#include <orvex/console.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/kernel.h>

int console_printk[4] = { 7, 4, 1, 7 };

namespace {

constexpr size_t EARLY_LOG_SIZE = 32 * 1024;
constexpr size_t LINE_MAX = 1024;

struct console *console_list;

// Pre-console text: records of one level byte followed by the NUL-terminated text.
char early_log[EARLY_LOG_SIZE];
size_t early_log_len;
bool early_log_full;

void store_early(int level, const char *text, size_t len)
{
	if (early_log_len + len + 2 > EARLY_LOG_SIZE) {
		early_log_full = true;
		return;
	}
	early_log[early_log_len++] = (char)level;
	memcpy(early_log + early_log_len, text, len);
	early_log_len += len;
	early_log[early_log_len++] = '\0';
}

void write_one(struct console *con, int level, const char *text, size_t len)
{
	if (!(con->flags & CON_ENABLED) || !con->write)
		return;
	if (level >= console_loglevel)
		return;
	con->write(con, text, (unsigned int)len);
}

void replay_early(struct console *con)
{
	size_t pos = 0;
	while (pos < early_log_len) {
		int level = early_log[pos++];
		size_t len = strlen(early_log + pos);
		write_one(con, level, early_log + pos, len);
		pos += len + 1;
	}
	if (early_log_full) {
		static const char lost[] = "printk: early messages lost\n";
		write_one(con, 0, lost, sizeof(lost) - 1);
	}
}

} // namespace

int vprintk_emit(int facility, int level, const char *dict, const char *fmt, va_list args)
{
	(void)facility;
	(void)dict;
	char line[LINE_MAX];
	size_t len = (size_t)vscnprintf(line, sizeof(line), fmt, args);
	const char *text = line;

	// A level prefix in the formatted text wins over the caller's default.
	while (printk_get_level(text)) {
		char kind = text[1];
		if (kind >= '0' && kind <= '7' && level == LOGLEVEL_DEFAULT)
			level = kind - '0';
		text += 2;
		len -= 2;
	}
	if (level == LOGLEVEL_DEFAULT)
		level = default_message_loglevel;

	if (!console_list) {
		store_early(level, text, len);
		return (int)len;
	}
	for (struct console *con = console_list; con; con = con->next)
		write_one(con, level, text, len);
	return (int)len;
}

int vprintk(const char *fmt, va_list args)
{
	return vprintk_emit(0, LOGLEVEL_DEFAULT, nullptr, fmt, args);
}

int _printk(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int r = vprintk(fmt, args);
	va_end(args);
	return r;
}

void register_console(struct console *newcon)
{
	for (struct console *con = console_list; con; con = con->next)
		if (con == newcon)
			return;
	if (newcon->index < 0)
		newcon->index = 0;
	newcon->flags |= CON_ENABLED;
	newcon->next = console_list;
	console_list = newcon;
	if (newcon->flags & CON_PRINTBUFFER)
		replay_early(newcon);
}

int unregister_console(struct console *console)
{
	for (struct console **pp = &console_list; *pp; pp = &(*pp)->next) {
		if (*pp == console) {
			*pp = console->next;
			console->flags &= ~CON_ENABLED;
			return 0;
		}
	}
	return -1;
}
