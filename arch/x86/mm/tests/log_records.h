// For tests that check what was logged: counting the log records since a point.
#pragma once
#include "kernel/printk/internal.h"
#include "kernel/printk/printk_ringbuffer.h"
#include <orvex/kernel.h>
#include <orvex/string.h>

// Log records from seq on whose text contains text.
static inline unsigned int count_log_records(u64 seq, const char *text)
{
	static char buf[1024];
	struct printk_info info;
	struct printk_record r;
	unsigned int n = 0;

	for (; seq < prb_next_seq(prb); seq++) {
		prb_rec_init_rd(&r, &info, buf, sizeof(buf) - 1);
		if (!prb_read_valid(prb, seq, &r))
			continue;
		buf[min((unsigned int)info.text_len, (unsigned int)sizeof(buf) - 1)] = '\0';
		if (strstr(buf, text))
			n++;
	}
	return n;
}
