// Test helper: searching the log records stored since a point in time.
#include "lib/tests/log_watch.h"
#include "kernel/printk/internal.h"
#include <orvex/string.h>

log_watch::log_watch() : start_(prb_next_seq(prb)) {}

void log_watch::reset()
{
	start_ = prb_next_seq(prb);
}

void log_watch::rewind()
{
	start_ = prb_first_valid_seq(prb);
}

int log_watch::count(const char *needle) const
{
	static char text[1100];
	struct printk_info info;
	struct printk_record r;
	int n = 0;

	for (u64 seq = start_;; seq = info.seq + 1) {
		prb_rec_init_rd(&r, &info, text, sizeof(text) - 1);
		if (!prb_read_valid(prb, seq, &r))
			break;
		text[info.text_len < sizeof(text) - 1 ? info.text_len : sizeof(text) - 1] = '\0';
		if (strstr(text, needle))
			n++;
	}
	return n;
}
