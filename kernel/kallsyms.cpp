// The kernel's built-in symbol table: address to name with offset and size, name to address,
// enumeration, and the formatted forms used by traces and "%pS". The tables are generated
// when the image is linked and never change; no lookup locks or allocates.
#include <orvex/errno.h>
#include <orvex/kallsyms.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

extern "C" {
extern char _stext[], _etext[], _sinittext[], _einittext[];
int module_address_lookup(unsigned long addr, unsigned long *symbolsize, unsigned long *offset,
			  const char **modname, const unsigned char **modbuildid, char *namebuf);
int lookup_module_symbol_name(unsigned long addr, char *symname);
unsigned long module_kallsyms_lookup_name(const char *name);
}

namespace {

bool is_kernel_inittext(unsigned long addr)
{
	return addr >= (unsigned long)_sinittext && addr < (unsigned long)_einittext;
}

bool is_ksym_addr(unsigned long addr)
{
	return (addr >= (unsigned long)_stext && addr < (unsigned long)_etext) ||
	       is_kernel_inittext(addr);
}

// Expands the entry at off into result (at most maxlen - 1 characters and a zero), without
// its type letter; returns the offset of the next entry.
unsigned int kallsyms_expand_symbol(unsigned int off, char *result, size_t maxlen)
{
	const u8 *data = &kallsyms_names[off];
	unsigned int len = *data++;
	bool skipped_first = false;

	off++;
	if (len & 0x80) {
		len = (len & 0x7f) | ((unsigned int)*data++ << 7);
		off++;
	}
	off += len;

	while (len--) {
		const char *tptr = &kallsyms_token_table[kallsyms_token_index[*data++]];

		for (; *tptr; tptr++) {
			if (!skipped_first) {
				skipped_first = true;
				continue;
			}
			if (maxlen <= 1)
				goto tail;
			*result++ = *tptr;
			maxlen--;
		}
	}
tail:
	if (maxlen)
		*result = '\0';
	return off;
}

unsigned int get_symbol_offset(unsigned long pos)
{
	const u8 *name = &kallsyms_names[kallsyms_markers[pos >> 8]];

	for (unsigned long i = 0; i < (pos & 0xff); i++) {
		unsigned int len = *name;

		if (len & 0x80)
			name += 2 + ((len & 0x7f) | ((unsigned int)name[1] << 7));
		else
			name += 1 + len;
	}
	return name - kallsyms_names;
}

unsigned int get_symbol_seq(int index)
{
	const u8 *p = &kallsyms_seqs_of_names[3 * index];

	return (unsigned int)p[0] << 16 | (unsigned int)p[1] << 8 | p[2];
}

int compare_symbol_name(const char *name, char *namebuf, int seq)
{
	kallsyms_expand_symbol(get_symbol_offset(seq), namebuf, KSYM_NAME_LEN);
	return strcmp(name, namebuf);
}

unsigned long get_symbol_pos(unsigned long addr, unsigned long *symbolsize,
			     unsigned long *offset)
{
	unsigned long symbol_start, symbol_end = 0;
	unsigned long low = 0, high = kallsyms_num_syms, mid;

	while (high - low > 1) {
		mid = low + (high - low) / 2;
		if (kallsyms_sym_address(mid) <= addr)
			low = mid;
		else
			high = mid;
	}
	// The first of several aliases.
	while (low && kallsyms_sym_address(low - 1) == kallsyms_sym_address(low))
		--low;
	symbol_start = kallsyms_sym_address(low);

	for (unsigned long i = low + 1; i < kallsyms_num_syms; i++) {
		if (kallsyms_sym_address(i) > symbol_start) {
			symbol_end = kallsyms_sym_address(i);
			break;
		}
	}
	if (!symbol_end)
		symbol_end = is_kernel_inittext(addr) ? (unsigned long)_einittext
						      : (unsigned long)_etext;
	if (symbolsize)
		*symbolsize = symbol_end - symbol_start;
	if (offset)
		*offset = addr - symbol_start;
	return low;
}

int kallsyms_lookup_buildid(unsigned long addr, unsigned long *symbolsize,
			    unsigned long *offset, const char **modname,
			    const unsigned char **modbuildid, char *namebuf)
{
	namebuf[KSYM_NAME_LEN - 1] = 0;
	namebuf[0] = 0;

	if (is_ksym_addr(addr) && kallsyms_num_syms) {
		unsigned long pos = get_symbol_pos(addr, symbolsize, offset);

		kallsyms_expand_symbol(get_symbol_offset(pos), namebuf, KSYM_NAME_LEN);
		if (modname)
			*modname = nullptr;
		if (modbuildid)
			*modbuildid = nullptr;
		return strlen(namebuf);
	}
	// The program engine's symbols join when it is built.
	return module_address_lookup(addr, symbolsize, offset, modname, modbuildid, namebuf);
}

int __sprint_symbol(char *buffer, unsigned long address, int symbol_offset, int add_offset)
{
	const char *modname;
	unsigned long offset, size;
	int len;

	address += symbol_offset;
	len = kallsyms_lookup_buildid(address, &size, &offset, &modname, nullptr, buffer);
	if (!len)
		return sprintf(buffer, "0x%lx", address - symbol_offset);

	offset -= symbol_offset;
	if (add_offset)
		len += sprintf(buffer + len, "+%#lx/%#lx", offset, size);
	if (modname)
		len += sprintf(buffer + len, " [%s]", modname);
	return len;
}

} // namespace

extern "C" {

unsigned long kallsyms_sym_address(int idx)
{
	int v = kallsyms_offsets[idx];

	if (v >= 0)
		return (unsigned long)(unsigned int)v;
	return kallsyms_relative_base - 1 - v;
}

int kallsyms_lookup_names(const char *name, unsigned int *start, unsigned int *end)
{
	char namebuf[KSYM_NAME_LEN];
	int low = 0, high = (int)kallsyms_num_syms - 1, mid = 0, ret = 1;

	while (low <= high) {
		mid = low + (high - low) / 2;
		ret = compare_symbol_name(name, namebuf, get_symbol_seq(mid));
		if (ret > 0)
			low = mid + 1;
		else if (ret < 0)
			high = mid - 1;
		else
			break;
	}
	if (ret)
		return -ESRCH;

	low = mid;
	while (low && !compare_symbol_name(name, namebuf, get_symbol_seq(low - 1)))
		low--;
	*start = low;
	if (end) {
		high = mid;
		while (high < (int)kallsyms_num_syms - 1 &&
		       !compare_symbol_name(name, namebuf, get_symbol_seq(high + 1)))
			high++;
		*end = high;
	}
	return 0;
}

unsigned long kallsyms_lookup_name(const char *name)
{
	unsigned int i;

	if (!*name)
		return 0;
	if (!kallsyms_lookup_names(name, &i, nullptr))
		return kallsyms_sym_address(get_symbol_seq(i));
	return module_kallsyms_lookup_name(name);
}

int kallsyms_on_each_symbol(int (*fn)(void *, const char *, unsigned long), void *data)
{
	char namebuf[KSYM_NAME_LEN];
	unsigned int off = 0;

	for (unsigned int i = 0; i < kallsyms_num_syms; i++) {
		off = kallsyms_expand_symbol(off, namebuf, sizeof(namebuf));
		int ret = fn(data, namebuf, kallsyms_sym_address(i));
		if (ret)
			return ret;
	}
	return 0;
}

int kallsyms_on_each_match_symbol(int (*fn)(void *, unsigned long), const char *name, void *data)
{
	unsigned int start, end;

	if (kallsyms_lookup_names(name, &start, &end))
		return 0;
	for (unsigned int i = start; i <= end; i++) {
		int ret = fn(data, kallsyms_sym_address(get_symbol_seq(i)));
		if (ret)
			return ret;
	}
	return 0;
}

int kallsyms_lookup_size_offset(unsigned long addr, unsigned long *symbolsize,
				unsigned long *offset)
{
	char namebuf[KSYM_NAME_LEN];

	if (is_ksym_addr(addr) && kallsyms_num_syms) {
		get_symbol_pos(addr, symbolsize, offset);
		return 1;
	}
	return !!module_address_lookup(addr, symbolsize, offset, nullptr, nullptr, namebuf);
}

const char *kallsyms_lookup(unsigned long addr, unsigned long *symbolsize, unsigned long *offset,
			    const char **modname, char *namebuf)
{
	int ret = kallsyms_lookup_buildid(addr, symbolsize, offset, modname, nullptr, namebuf);

	return ret ? namebuf : nullptr;
}

int lookup_symbol_name(unsigned long addr, char *symname)
{
	symname[0] = '\0';
	symname[KSYM_NAME_LEN - 1] = '\0';

	if (is_ksym_addr(addr) && kallsyms_num_syms) {
		unsigned long pos = get_symbol_pos(addr, nullptr, nullptr);

		kallsyms_expand_symbol(get_symbol_offset(pos), symname, KSYM_NAME_LEN);
		return 0;
	}
	return lookup_module_symbol_name(addr, symname);
}

int sprint_symbol(char *buffer, unsigned long address)
{
	return __sprint_symbol(buffer, address, 0, 1);
}

// No build identifiers are recorded: the same text as the plain forms.
int sprint_symbol_build_id(char *buffer, unsigned long address)
{
	return __sprint_symbol(buffer, address, 0, 1);
}

int sprint_symbol_no_offset(char *buffer, unsigned long address)
{
	return __sprint_symbol(buffer, address, 0, 0);
}

// A return address right after a call that ends a function belongs to the caller.
int sprint_backtrace(char *buffer, unsigned long address)
{
	return __sprint_symbol(buffer, address, -1, 1);
}

int sprint_backtrace_build_id(char *buffer, unsigned long address)
{
	return __sprint_symbol(buffer, address, -1, 1);
}

} // extern "C"
