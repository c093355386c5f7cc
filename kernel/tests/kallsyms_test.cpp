// The built-in symbol table, checked against itself: every listed address resolves to the
// first name listed there, names round-trip, and the formatted forms follow the lookup.
#include "testing/ktest/ktest.h"
#include <orvex/kallsyms.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

extern "C" {
extern char _stext[], _etext[], _sinittext[], _einittext[];
extern char __start_rodata[];
noinline __used void kallsyms_test_alias_target(void) { asm volatile(""); }
// A second name for the same code.
void kallsyms_test_alias_b(void) __attribute__((alias("kallsyms_test_alias_target"), nothrow));
}

KTEST_SUITE(kallsyms, KTEST_BOOT);

namespace {

struct first_at {
	unsigned long addr;
	char name[KSYM_NAME_LEN];
	bool found;
};

int find_first_at(void *data, const char *name, unsigned long addr)
{
	auto *f = (first_at *)data;

	if (addr == f->addr && !f->found) {
		strscpy(f->name, name, sizeof(f->name));
		f->found = true;
	}
	return 0;
}

struct walk_state {
	unsigned long prev, count, last_text;
	bool ascending;
};

int check_walk(void *data, const char *, unsigned long addr)
{
	auto *w = (walk_state *)data;

	if (w->count && addr < w->prev)
		w->ascending = false;
	if (addr < (unsigned long)_etext)
		w->last_text = addr;
	w->prev = addr;
	w->count++;
	return 0;
}

} // namespace

KTEST(kallsyms, table_is_in_address_order)
{
	walk_state w = { 0, 0, 0, true };

	KTEST_ASSERT_TRUE(t, kallsyms_num_syms > 100);
	kallsyms_on_each_symbol(check_walk, &w);
	KTEST_EXPECT_EQ(t, w.count, (unsigned long)kallsyms_num_syms);
	KTEST_EXPECT_TRUE(t, w.ascending);
}

KTEST(kallsyms, aliases_resolve_to_the_first_listed)
{
	first_at f = { (unsigned long)&kallsyms_test_alias_target, {}, false };
	char buf[KSYM_SYMBOL_LEN];

	kallsyms_on_each_symbol(find_first_at, &f);
	KTEST_ASSERT_TRUE(t, f.found);
	KTEST_EXPECT_TRUE(t, kallsyms_lookup_name("kallsyms_test_alias_b") == f.addr);
	KTEST_EXPECT_TRUE(t, kallsyms_lookup_name("kallsyms_test_alias_target") == f.addr);
	sprint_symbol_no_offset(buf, (unsigned long)&kallsyms_test_alias_b);
	KTEST_EXPECT_STREQ(t, buf, f.name);
}

KTEST(kallsyms, last_text_symbol_ends_with_text)
{
	walk_state w = { 0, 0, 0, true };
	unsigned long size, offset;

	kallsyms_on_each_symbol(check_walk, &w);
	KTEST_ASSERT_TRUE(t, kallsyms_lookup_size_offset(w.last_text, &size, &offset));
	KTEST_EXPECT_EQ(t, offset, 0UL);
	KTEST_EXPECT_EQ(t, w.last_text + size, (unsigned long)_etext);
	unsigned long last = (unsigned long)_etext - 1;
	KTEST_ASSERT_TRUE(t, kallsyms_lookup_size_offset(last, &size, &offset));
	KTEST_EXPECT_EQ(t, last - offset + size, (unsigned long)_etext);
}

KTEST(kallsyms, non_text_addresses_print_as_numbers)
{
	static const unsigned long addrs[] = {
		(unsigned long)__start_rodata, (unsigned long)&kallsyms_num_syms, 0x1000, 0,
		(unsigned long)_etext,
	};
	char buf[KSYM_SYMBOL_LEN], want[32];

	for (unsigned long a : addrs) {
		snprintf(want, sizeof(want), "0x%lx", a);
		sprint_symbol(buf, a);
		KTEST_EXPECT_STREQ(t, buf, want);
		sprint_symbol_no_offset(buf, a);
		KTEST_EXPECT_STREQ(t, buf, want);
		unsigned long size, offset;
		KTEST_EXPECT_EQ(t, kallsyms_lookup_size_offset(a, &size, &offset), 0);
	}
}

KTEST(kallsyms, offsets_and_backtraces)
{
	unsigned long fn = (unsigned long)&sprint_symbol, size, offset;
	char buf[KSYM_SYMBOL_LEN], want[KSYM_SYMBOL_LEN];

	KTEST_ASSERT_TRUE(t, kallsyms_lookup_size_offset(fn, &size, &offset));
	KTEST_EXPECT_EQ(t, offset, 0UL);
	static const unsigned long deltas[] = { 0, 1, 7 };
	for (unsigned long d : deltas) {
		snprintf(want, sizeof(want), "sprint_symbol+%#lx/%#lx", d, size);
		sprint_symbol(buf, fn + d);
		KTEST_EXPECT_STREQ(t, buf, want);
	}
	// Just past the end: the plain form names the next function, the backtrace form this one.
	snprintf(want, sizeof(want), "sprint_symbol+%#lx/%#lx", size, size);
	sprint_backtrace(buf, fn + size);
	KTEST_EXPECT_STREQ(t, buf, want);
	sprint_symbol(buf, fn + size);
	KTEST_EXPECT_TRUE(t, strncmp(buf, "sprint_symbol+", 14) != 0);
	char name[KSYM_NAME_LEN];
	KTEST_EXPECT_EQ(t, lookup_symbol_name(fn + 3, name), 0);
	KTEST_EXPECT_STREQ(t, name, "sprint_symbol");
	const char *mod = "x";
	KTEST_EXPECT_TRUE(t, kallsyms_lookup(fn + 3, &size, &offset, &mod, name) == name);
	KTEST_EXPECT_TRUE(t, mod == nullptr);
	KTEST_EXPECT_EQ(t, offset, 3UL);
}

namespace {

int count_match(void *data, unsigned long addr)
{
	auto *n = (unsigned long *)data;

	n[0]++;
	n[1] = addr;
	return 0;
}

} // namespace

KTEST(kallsyms, names_round_trip)
{
	static const struct {
		const char *name;
		unsigned long addr;
	} rows[] = {
		{ "sprint_symbol", (unsigned long)&sprint_symbol },
		{ "kallsyms_lookup_name", (unsigned long)&kallsyms_lookup_name },
		{ "kallsyms_test_alias_target", (unsigned long)&kallsyms_test_alias_target },
		{ "snprintf", (unsigned long)&snprintf },
		{ "_stext", (unsigned long)_stext },
		{ "_sinittext", (unsigned long)_sinittext },
	};

	for (const auto &row : rows) {
		KTEST_EXPECT_EQ(t, kallsyms_lookup_name(row.name), row.addr);
		unsigned long n[2] = {};
		kallsyms_on_each_match_symbol(count_match, row.name, n);
		KTEST_EXPECT_EQ(t, n[0], 1UL);
		KTEST_EXPECT_EQ(t, n[1], row.addr);
	}
	KTEST_EXPECT_EQ(t, kallsyms_lookup_name(""), 0UL);
	KTEST_EXPECT_EQ(t, kallsyms_lookup_name("no_such_symbol_anywhere"), 0UL);
	KTEST_EXPECT_EQ(t, kallsyms_lookup_name("sprint_symbo"), 0UL);
	unsigned int start;
	KTEST_EXPECT_EQ(t, kallsyms_lookup_names("no_such_symbol_anywhere", &start, nullptr), -3);
}

// Every listed name, looked up, leads back to its own address.
KTEST(kallsyms, every_name_resolves)
{
	struct state {
		unsigned long bad;
		char first_bad[KSYM_NAME_LEN];
	} s = { 0, {} };

	kallsyms_on_each_symbol(
		[](void *data, const char *name, unsigned long addr) {
			auto *st = (state *)data;
			int found = kallsyms_on_each_match_symbol(
				[](void *want, unsigned long a) -> int { return a == *(unsigned long *)want; },
				name, &addr);

			if (!found && !st->bad++)
				strscpy(st->first_bad, name, sizeof(st->first_bad));
			return 0;
		},
		&s);
	if (s.bad)
		ktest_fail(t, __FILE__, __LINE__, "%lu names do not resolve, first %s", s.bad,
			   s.first_bad);
}
