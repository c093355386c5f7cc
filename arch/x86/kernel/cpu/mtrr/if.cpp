// The /proc/mtrr text: the listing of the variable ranges and the text commands that add
// and remove them. The file itself (open, the ioctls, close) comes with /proc.
#include <orvex/ctype.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/kstrtox.h>
#include <orvex/seq_file.h>
#include <orvex/string.h>
#include "mtrr.h"

namespace {

// Parses a number with the C prefixes (0x hexadecimal, 0 octal); false when none is there.
bool parse_number(char **p, unsigned long long *val)
{
	char *end;
	*val = simple_strtoull(*p, &end, 0);
	if (end == *p)
		return false;
	*p = end;
	return true;
}

char *skip_spaces(char *p)
{
	while (isspace(*p))
		p++;
	return p;
}

} // namespace

extern "C" {

int mtrr_seq_show(struct seq_file *seq, void *)
{
	for (unsigned int i = 0; i < num_var_ranges; i++) {
		unsigned long base, size;
		u8 type;
		mtrr_if->get(i, &base, &size, &type);
		if (size == 0) {
			mtrr_usage_table[i] = 0;
			continue;
		}
		char factor;
		if (size < (0x100000 >> 12)) {
			factor = 'K';
			size <<= 12 - 10;
		} else {
			factor = 'M';
			size >>= 20 - 12;
		}
		seq_printf(seq, "reg%02i: base=0x%06lx000 (%5luMB), size=%5lu%cB, count=%d: %s\n", i, base,
			   base >> (20 - 12), size, factor, mtrr_usage_table[i], mtrr_attrib_to_str(type));
	}
	return 0;
}

// One command of at most 79 bytes: "disable=N" or "base=B size=S type=NAME".
int mtrr_write_command(char *line, size_t len)
{
	char buf[80];
	size_t written = len;
	len = min(len, sizeof(buf) - 1);
	memcpy(buf, line, len);
	buf[len] = '\0';
	if (len && buf[len - 1] == '\n')
		buf[len - 1] = '\0';

	char *p = buf;
	unsigned long long reg, base, size;
	if (!strncmp(p, "disable=", 8)) {
		p += 8;
		if (!parse_number(&p, &reg))
			return -EINVAL;
		int err = mtrr_del_page((int)reg, 0, 0);
		return err < 0 ? err : (int)written;
	}
	if (strncmp(p, "base=", 5))
		return -EINVAL;
	p += 5;
	if (!parse_number(&p, &base))
		return -EINVAL;
	p = skip_spaces(p);
	if (strncmp(p, "size=", 5))
		return -EINVAL;
	p += 5;
	if (!parse_number(&p, &size))
		return -EINVAL;
	if ((base & 0xfff) || (size & 0xfff))
		return -EINVAL;
	p = skip_spaces(p);
	if (strncmp(p, "type=", 5))
		return -EINVAL;
	p = skip_spaces(p + 5);
	for (int i = 0; i < MTRR_NUM_TYPES; i++) {
		if (strcmp(p, mtrr_attrib_to_str(i)))
			continue;
		int err = mtrr_add_page((unsigned long)(base >> 12), (unsigned long)(size >> 12), (unsigned int)i, true);
		return err < 0 ? err : (int)written;
	}
	return -EINVAL;
}

} // extern "C"
