// The /proc/mtrr interface: the listing of the variable ranges, the text commands and the
// ioctls that add and remove them. The file itself (open, the user copies, close) comes
// with /proc.
#include <orvex/ctype.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/kstrtox.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <uapi/mtrr.h>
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

// The ioctls: counted adds and deletes per file, uncounted sets and kills, and reads of a
// register in bytes or pages.
namespace {

int mtrr_file_add(unsigned long base, unsigned long size, unsigned int type, struct mtrr_file *f, bool page)
{
	if (!f->fcount) {
		f->fcount = (unsigned int *)kcalloc(num_var_ranges, sizeof(unsigned int), GFP_KERNEL);
		if (!f->fcount)
			return -ENOMEM;
	}
	if (!page) {
		if ((base & 0xfff) || (size & 0xfff))
			return -EINVAL;
		base >>= 12;
		size >>= 12;
	}
	int reg = mtrr_add_page(base, size, type, true);
	if (reg >= 0)
		++f->fcount[reg];
	return reg;
}

// The core drops its reference first; a file with counts must have held one.
int mtrr_file_del(unsigned long base, unsigned long size, struct mtrr_file *f, bool page)
{
	if (!page) {
		if ((base & 0xfff) || (size & 0xfff))
			return -EINVAL;
		base >>= 12;
		size >>= 12;
	}
	int reg = mtrr_del_page(-1, base, size);
	if (reg < 0 || !f->fcount)
		return reg;
	if (f->fcount[reg] < 1)
		return -EINVAL;
	--f->fcount[reg];
	return reg;
}

struct entry {
	unsigned long base, size;
	unsigned int type, regnum;
};

static_assert(sizeof(struct mtrr_sentry) == 16 && __builtin_offsetof(struct mtrr_sentry, type) == 12);
static_assert(sizeof(struct mtrr_gentry) == 24 && __builtin_offsetof(struct mtrr_gentry, regnum) == 12 &&
	      __builtin_offsetof(struct mtrr_gentry, type) == 16);
static_assert(sizeof(struct mtrr_sentry32) == 12);
static_assert(sizeof(struct mtrr_gentry32) == 16 && __builtin_offsetof(struct mtrr_gentry32, base) == 4);

} // namespace

extern "C" {

long mtrr_ioctl_record(struct mtrr_file *f, unsigned int cmd, void *record)
{
	unsigned int nr = cmd & 0xff;
	if ((cmd & 0xff00) != 0x4d00 || nr > 9)
		return -ENOTTY;
	// The record size in the command tells the 32-bit layouts from the 64-bit ones.
	bool get = nr == 3 || nr == 8;
	unsigned int native = get ? MTRRIOC_GET_ENTRY : MTRRIOC_ADD_ENTRY;
	unsigned int narrow = get ? MTRRIOC32_GET_ENTRY : MTRRIOC32_ADD_ENTRY;
	bool compat = (cmd & ~0xffu) == (narrow & ~0xffu);
	if (!compat && (cmd & ~0xffu) != (native & ~0xffu))
		return -ENOTTY;

	struct entry e = {};
	if (get && compat) {
		e.regnum = ((struct mtrr_gentry32 *)record)->regnum;
	} else if (get) {
		e.regnum = ((struct mtrr_gentry *)record)->regnum;
	} else if (compat) {
		auto *s = (struct mtrr_sentry32 *)record;
		e = { s->base, s->size, s->type, 0 };
	} else {
		auto *s = (struct mtrr_sentry *)record;
		e = { (unsigned long)s->base, s->size, s->type, 0 };
	}

	long err;
	switch (nr) {
	case 0: err = mtrr_file_add(e.base, e.size, e.type, f, false); break;
	case 1: err = mtrr_add(e.base, e.size, e.type, false); break;
	case 2: err = mtrr_file_del(e.base, e.size, f, false); break;
	case 4: err = mtrr_del(-1, e.base, e.size); break;
	case 5: err = mtrr_file_add(e.base, e.size, e.type, f, true); break;
	case 6: err = mtrr_add_page(e.base, e.size, e.type, false); break;
	case 7: err = mtrr_file_del(e.base, e.size, f, true); break;
	case 9: err = mtrr_del_page(-1, e.base, e.size); break;
	default: {
		if (e.regnum >= num_var_ranges)
			return -EINVAL;
		unsigned long base, size;
		u8 type;
		mtrr_if->get(e.regnum, &base, &size, &type);
		unsigned long out_base = 0, out_size = 0, out_type = 0;
		if (nr == 3) {
			// The 32-bit size field cannot describe ranges at or past 4 GiB.
			if (!(base + size - 1 >= (1UL << 20) || size >= (1UL << 20))) {
				out_base = base << 12;
				out_size = size << 12;
				out_type = type;
			}
		} else if (size == (u32)size) {
			out_base = base;
			out_size = size;
			out_type = type;
		}
		if (compat) {
			auto *g = (struct mtrr_gentry32 *)record;
			g->base = (u32)out_base;
			g->size = (u32)out_size;
			g->type = (u32)out_type;
		} else {
			auto *g = (struct mtrr_gentry *)record;
			g->base = out_base;
			g->size = (u32)out_size;
			g->type = (u32)out_type;
		}
		return 0;
	}
	}
	return err;
}

void mtrr_file_release(struct mtrr_file *f)
{
	if (!f->fcount)
		return;
	for (unsigned int i = 0; i < num_var_ranges; ++i)
		for (unsigned int j = f->fcount[i]; j > 0; --j)
			mtrr_del((int)i, 0, 0);
	kfree(f->fcount);
	f->fcount = nullptr;
}

} // extern "C"
