// Typed parameters: name matching, the argument parser over private tables, and the standard
// types' set and get operations.
#include <orvex/moduleparam.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/panic.h>
#include <orvex/string.h>
#include <testing/ktest/ktest.h>

KTEST_SUITE(params, KTEST_BOOT);

namespace {

// get functions write within the page that holds their buffer; the second page catches any
// write past the first.
alignas(4096) char page_buf[2 * 4096];

// A writable copy of a literal, since the parser cuts its input in place.
struct line_buf {
	char text[1200];
	explicit line_buf(const char *s) { strscpy(text, s); }
};

// Words that no table entry claimed, as the unknown handler saw them.
struct unknown_log {
	int count;
	const char *param[4];
	const char *val[4];
};

int record_unknown(char *param, char *val, const char *, void *arg)
{
	auto *log = (unknown_log *)arg;
	if (log->count < 4) {
		log->param[log->count] = param;
		log->val[log->count] = val;
	}
	log->count++;
	return 0;
}

struct test_vars {
	int num;
	int foo_bar;
	int dashed;
	bool flag;
	int late_level;
	char str_buf[16];
	kparam_string str;
	int arr[2];
	unsigned int arr_num;
	kparam_array arr_desc;
	int ok;
};

// A table over v, in the layout of built-in entries.
struct test_table {
	kernel_param p[8];
	unsigned int n;
};

void make_table(test_table *tt, test_vars *v)
{
	*v = {};
	v->num = -1;
	v->late_level = -1;
	v->str = { sizeof(v->str_buf), v->str_buf };
	v->arr_desc = { 2, sizeof(int), &v->arr_num, &param_ops_int, v->arr };
	auto entry = [](const char *name, const kernel_param_ops *ops, void *arg, s8 level) {
		kernel_param kp = {};
		kp.name = name;
		kp.ops = ops;
		kp.perm = 0644;
		kp.level = level;
		kp.arg = arg;
		return kp;
	};
	tt->p[0] = entry("num", &param_ops_int, &v->num, -1);
	tt->p[1] = entry("foo_bar", &param_ops_int, &v->foo_bar, -1);
	tt->p[2] = entry("dashed-name", &param_ops_int, &v->dashed, -1);
	tt->p[3] = entry("flag", &param_ops_bool, &v->flag, -1);
	tt->p[4] = entry("late", &param_ops_int, &v->late_level, 3);
	tt->p[5] = entry("str", &param_ops_string, &v->str, -1);
	tt->p[6] = entry("arr", &param_array_ops, &v->arr_desc, -1);
	tt->p[7] = entry("ok", &param_ops_int, &v->ok, -1);
	tt->n = 8;
}

char *parse(test_table *tt, char *line, unknown_log *log, s16 min = -1, s16 max = -1)
{
	return parse_args("ktest", line, tt->p, tt->n, min, max, log,
			  log ? record_unknown : nullptr);
}

} // namespace

KTEST(params, parameq_dash_and_underscore)
{
	static const struct {
		const char *a, *b;
		bool eq;
	} cases[] = {
		{ "foo-bar", "foo_bar", true },
		{ "foo_bar", "foo-bar", true },
		{ "a-b_c", "a_b-c", true },
		{ "foo", "foobar", false },
		{ "foobar", "foo", false },
		{ "", "", true },
		{ "foo", "fo-", false },
	};
	for (const auto &c : cases)
		KTEST_EXPECT_EQ(t, parameq(c.a, c.b), c.eq);

	KTEST_EXPECT_TRUE(t, parameqn("foo-bar=1", "foo_bar", 7));
	KTEST_EXPECT_FALSE(t, parameqn("fo", "foo", 3));
	KTEST_EXPECT_FALSE(t, parameqn("fox", "foo", 3));
}

KTEST(params, parse_args_sets_and_matches_names)
{
	test_table tt;
	test_vars v;
	make_table(&tt, &v);

	line_buf line("  num=0x10 foo-bar=2 dashed_name=3 flag str=\"a b\"  ");
	KTEST_EXPECT_TRUE(t, parse(&tt, line.text, nullptr) == nullptr);
	KTEST_EXPECT_EQ(t, v.num, 16);
	KTEST_EXPECT_EQ(t, v.foo_bar, 2);
	KTEST_EXPECT_EQ(t, v.dashed, 3);
	KTEST_EXPECT_TRUE(t, v.flag);
	KTEST_EXPECT_STREQ(t, v.str_buf, "a b");

	// A whole quoted word.
	line_buf quoted("\"str=c d\"");
	KTEST_EXPECT_TRUE(t, parse(&tt, quoted.text, nullptr) == nullptr);
	KTEST_EXPECT_STREQ(t, v.str_buf, "c d");

	line_buf empty("   ");
	KTEST_EXPECT_TRUE(t, parse(&tt, empty.text, nullptr) == nullptr);
}

// Setting a parameter marked unsafe works, and taints the kernel; an ordinary one does not.
KTEST(params, unsafe_parameter_taints)
{
	const struct {
		u8 flags;
		bool tainted;
	} cases[] = { { 0, false }, { KERNEL_PARAM_FL_UNSAFE, true } };
	for (const auto &c : cases) {
		unsigned long saved = tainted_mask;
		tainted_mask &= ~(1UL << TAINT_USER);
		test_table tt;
		test_vars v;
		make_table(&tt, &v);
		tt.p[0].flags = c.flags;
		line_buf line("num=5");
		KTEST_EXPECT_TRUE(t, parse(&tt, line.text, nullptr) == nullptr);
		KTEST_EXPECT_EQ(t, v.num, 5);
		KTEST_EXPECT_EQ(t, !!test_taint(TAINT_USER), c.tainted);
		tainted_mask = saved;
	}
}

KTEST(params, parse_args_stops_at_double_dash)
{
	test_table tt;
	test_vars v;
	make_table(&tt, &v);

	line_buf line("num=1 -- ok=2 x");
	char *rest = parse(&tt, line.text, nullptr);
	KTEST_ASSERT_TRUE(t, !IS_ERR_OR_NULL(rest));
	KTEST_EXPECT_STREQ(t, rest, "ok=2 x");
	KTEST_EXPECT_EQ(t, v.num, 1);
	KTEST_EXPECT_EQ(t, v.ok, 0);

	// A failure before "--" wins over the rest of the line.
	line_buf failed("num=bad -- ok=2");
	KTEST_EXPECT_EQ(t, PTR_ERR(parse(&tt, failed.text, nullptr)), -EINVAL);

	// "--=x" has a value: it is an ordinary word.
	unknown_log log = {};
	line_buf valued("--=x num=4");
	KTEST_EXPECT_TRUE(t, parse(&tt, valued.text, &log) == nullptr);
	KTEST_EXPECT_EQ(t, log.count, 1);
	KTEST_EXPECT_EQ(t, v.num, 4);

	// "--" at the very end leaves an empty rest.
	line_buf trailing("num=5 --");
	rest = parse(&tt, trailing.text, nullptr);
	KTEST_ASSERT_TRUE(t, !IS_ERR_OR_NULL(rest));
	KTEST_EXPECT_STREQ(t, rest, "");
}

KTEST(params, parse_args_errors)
{
	static const struct {
		const char *line;
		long err;
	} cases[] = {
		{ "num", -EINVAL },		 // an int needs a value
		{ "num=", -EINVAL },
		{ "num=12x", -EINVAL },
		{ "num=99999999999", -ERANGE },
		{ "nosuch=1", -ENOENT },	 // no unknown handler
		{ "str=0123456789abcdef", -ENOSPC }, // 16 characters do not fit 15
		{ "num=bad nosuch", -ENOENT },	 // the last failure is returned
		{ "nosuch num=bad", -EINVAL },
	};
	for (const auto &c : cases) {
		test_table tt;
		test_vars v;
		make_table(&tt, &v);
		line_buf line(c.line);
		char *res = parse(&tt, line.text, nullptr);
		KTEST_EXPECT_TRUE(t, IS_ERR(res));
		KTEST_EXPECT_EQ(t, PTR_ERR(res), c.err);
		KTEST_EXPECT_EQ(t, v.num, -1);
	}

	// Parsing goes on after failures: the valid word is still set.
	test_table tt;
	test_vars v;
	make_table(&tt, &v);
	line_buf line("nosuch num=bad ok=5");
	KTEST_EXPECT_EQ(t, PTR_ERR(parse(&tt, line.text, nullptr)), -EINVAL);
	KTEST_EXPECT_EQ(t, v.ok, 5);
}

KTEST(params, parse_args_levels_and_unknown)
{
	test_table tt;
	test_vars v;
	make_table(&tt, &v);
	unknown_log log = {};

	// Outside the level range: consumed without effect, not offered as unknown.
	line_buf line("late=7 other=1 bare x=");
	KTEST_EXPECT_TRUE(t, parse(&tt, line.text, &log) == nullptr);
	KTEST_EXPECT_EQ(t, v.late_level, -1);
	KTEST_ASSERT_EQ(t, log.count, 3);
	KTEST_EXPECT_STREQ(t, log.param[0], "other");
	KTEST_EXPECT_STREQ(t, log.val[0], "1");
	KTEST_EXPECT_STREQ(t, log.param[1], "bare");
	KTEST_EXPECT_TRUE(t, log.val[1] == nullptr);
	KTEST_EXPECT_STREQ(t, log.param[2], "x");
	KTEST_EXPECT_STREQ(t, log.val[2], "");

	// Its own level sets it, and the level -1 entries are skipped then.
	line_buf leveled("late=7 num=3");
	KTEST_EXPECT_TRUE(t, parse(&tt, leveled.text, nullptr, 3, 3) == nullptr);
	KTEST_EXPECT_EQ(t, v.late_level, 7);
	KTEST_EXPECT_EQ(t, v.num, -1);
}

KTEST(params, array_set_and_get)
{
	test_table tt;
	test_vars v;
	make_table(&tt, &v);

	line_buf two("arr=4,-5");
	KTEST_EXPECT_TRUE(t, parse(&tt, two.text, nullptr) == nullptr);
	KTEST_EXPECT_EQ(t, v.arr_num, 2u);
	KTEST_EXPECT_EQ(t, v.arr[0], 4);
	KTEST_EXPECT_EQ(t, v.arr[1], -5);

	// Capacity 2: a third element fails after the first two were set.
	line_buf three("arr=1,2,3");
	KTEST_EXPECT_EQ(t, PTR_ERR(parse(&tt, three.text, nullptr)), -EINVAL);
	KTEST_EXPECT_EQ(t, v.arr[0], 1);
	KTEST_EXPECT_EQ(t, v.arr[1], 2);
	KTEST_EXPECT_EQ(t, v.arr_num, 2u);

	// A bad element stops the set; the count says how many were taken.
	line_buf bad("arr=9,x");
	KTEST_EXPECT_EQ(t, PTR_ERR(parse(&tt, bad.text, nullptr)), -EINVAL);
	KTEST_EXPECT_EQ(t, v.arr[0], 9);
	KTEST_EXPECT_EQ(t, v.arr_num, 1u);

	int elems[3] = { 1, 2, 3 };
	kparam_array desc = { 3, sizeof(int), nullptr, &param_ops_int, elems };
	kernel_param kp = {};
	kp.name = "elems";
	kp.ops = &param_array_ops;
	kp.arr = &desc;

	kernel_param_lock(nullptr);
	// Without a count variable every element is shown.
	KTEST_EXPECT_EQ(t, param_array_get(page_buf, &kp), 6);
	KTEST_EXPECT_STREQ(t, page_buf, "1,2,3\n");

	// Near the end of the page the output is cut there and nothing passes it.
	elems[0] = 111;
	elems[1] = 222;
	elems[2] = 333;
	memset(page_buf, 0x5a, sizeof(page_buf));
	int len = param_array_get(page_buf + 4090, &kp);
	kernel_param_unlock(nullptr);
	KTEST_EXPECT_EQ(t, len, 5);
	KTEST_EXPECT_STREQ(t, page_buf + 4090, "111,2");
	KTEST_EXPECT_EQ(t, page_buf[4096], 0x5a);
}

namespace {

int freed_count;
void count_free(void *) { freed_count++; }
int set_nothing(const char *, const kernel_param *) { return 0; }
const kernel_param_ops counting_ops = { 0, set_nothing, nullptr, count_free };

} // namespace

KTEST(params, destroy_params_frees_counted_elements)
{
	int elems[4] = {};
	unsigned int used = 3;
	kparam_array desc = { 4, sizeof(int), &used, &counting_ops, elems };
	kernel_param kps[2] = {};
	kps[0].name = "a";
	kps[0].ops = &param_array_ops;
	kps[0].arr = &desc;
	kps[1].name = "b";
	kps[1].ops = &counting_ops;
	kps[1].arg = elems;

	freed_count = 0;
	destroy_params(kps, 2);
	KTEST_EXPECT_EQ(t, freed_count, 3 + 1);
}

// One row per standard type: a value set from text (or refused) and what get shows.
KTEST(params, standard_types)
{
	union {
		unsigned char u8v;
		short s16v;
		unsigned short u16v;
		int intv;
		unsigned int uintv;
		long longv;
		unsigned long ulongv;
		unsigned long long ullv;
		bool boolv;
	} var;
	static const struct {
		const kernel_param_ops *ops;
		const char *val;
		int ret;
		const char *shown; // get output after the set (when it succeeded)
	} cases[] = {
		{ &param_ops_byte, "255", 0, "255\n" },
		{ &param_ops_byte, "256", -ERANGE, nullptr },
		{ &param_ops_short, "-32768", 0, "-32768\n" },
		{ &param_ops_short, "32768", -ERANGE, nullptr },
		{ &param_ops_ushort, "0xffff", 0, "65535\n" },
		{ &param_ops_int, "+5\n", 0, "5\n" },
		{ &param_ops_int, "010", 0, "8\n" },
		{ &param_ops_int, "-0x10", 0, "-16\n" },
		{ &param_ops_int, "0x", -EINVAL, nullptr },
		{ &param_ops_int, "-2147483648", 0, "-2147483648\n" },
		{ &param_ops_int, "2147483648", -ERANGE, nullptr },
		{ &param_ops_int, "5\n\n", -EINVAL, nullptr },
		{ &param_ops_uint, "4294967295", 0, "4294967295\n" },
		{ &param_ops_uint, "-1", -EINVAL, nullptr },
		{ &param_ops_long, "-9223372036854775808", 0, "-9223372036854775808\n" },
		{ &param_ops_ulong, "18446744073709551615", 0, "18446744073709551615\n" },
		{ &param_ops_ullong, "18446744073709551616", -ERANGE, nullptr },
		{ &param_ops_hexint, "31", 0, "0x00001f\n" },
		{ &param_ops_bool, "y", 0, "Y\n" },
		{ &param_ops_bool, "On", 0, "Y\n" },
		{ &param_ops_bool, "off", 0, "N\n" },
		{ &param_ops_bool, "0", 0, "N\n" },
		{ &param_ops_bool, nullptr, 0, "Y\n" },
		{ &param_ops_bool, "x", -EINVAL, nullptr },
		{ &param_ops_bool, "o", -EINVAL, nullptr },
		{ &param_ops_invbool, "1", 0, "Y\n" },
		{ &param_ops_invbool, "n", 0, "N\n" },
		{ &param_ops_bint, "T", 0, "1\n" },
		{ &param_ops_bint, nullptr, 0, "1\n" },
		{ &param_ops_bint, "f", 0, "0\n" },
	};
	kernel_param kp = {};
	kp.name = "v";
	kp.arg = &var;
	for (const auto &c : cases) {
		memset(&var, 0xee, sizeof(var));
		kp.ops = c.ops;
		KTEST_EXPECT_EQ(t, c.ops->set(c.val, &kp), c.ret);
		if (!c.shown)
			continue;
		int len = c.ops->get(page_buf, &kp);
		KTEST_EXPECT_EQ(t, len, (int)strlen(c.shown));
		KTEST_EXPECT_STREQ(t, page_buf, c.shown);
	}

	// The inverted bool stores the negation.
	kp.ops = &param_ops_invbool;
	KTEST_EXPECT_EQ(t, param_set_invbool("y", &kp), 0);
	KTEST_EXPECT_EQ(t, var.boolv, false);
	// The bint stores a whole int.
	var.intv = 77;
	KTEST_EXPECT_EQ(t, param_set_bint("yes", &kp), 0);
	KTEST_EXPECT_EQ(t, var.intv, 1);
	// Only bool-like types accept a missing value.
	KTEST_EXPECT_EQ(t, param_ops_int.flags & KERNEL_PARAM_OPS_FL_NOARG, 0u);
	KTEST_EXPECT_NE(t, param_ops_bint.flags & KERNEL_PARAM_OPS_FL_NOARG, 0u);
	KTEST_EXPECT_EQ(t, param_ops_invbool.flags & KERNEL_PARAM_OPS_FL_NOARG, 0u);
}

KTEST(params, bool_enable_only)
{
	bool v = false;
	kernel_param kp = {};
	kp.name = "sig";
	kp.ops = &param_ops_bool_enable_only;
	kp.arg = &v;

	KTEST_EXPECT_EQ(t, param_set_bool_enable_only("0", &kp), 0);
	KTEST_EXPECT_FALSE(t, v);
	KTEST_EXPECT_EQ(t, param_set_bool_enable_only("1", &kp), 0);
	KTEST_EXPECT_TRUE(t, v);
	KTEST_EXPECT_EQ(t, param_set_bool_enable_only("n", &kp), -EROFS);
	KTEST_EXPECT_TRUE(t, v);
	KTEST_EXPECT_EQ(t, param_set_bool_enable_only("y", &kp), 0);
	KTEST_EXPECT_EQ(t, param_set_bool_enable_only("maybe", &kp), -EINVAL);
	KTEST_EXPECT_TRUE(t, v);
}

KTEST(params, strings)
{
	// charp before the heap exists: the variable points at the value itself.
	static char long_val[1026];
	char *p = nullptr;
	kernel_param kp = {};
	kp.name = "cp";
	kp.ops = &param_ops_charp;
	kp.arg = &p;

	memset(long_val, 'c', 1024);
	long_val[1024] = '\0';
	KTEST_EXPECT_EQ(t, param_set_charp(long_val, &kp), 0);
	KTEST_EXPECT_TRUE(t, p == long_val);
	long_val[1024] = 'c';
	long_val[1025] = '\0';
	KTEST_EXPECT_EQ(t, param_set_charp(long_val, &kp), -ENOSPC);
	KTEST_EXPECT_TRUE(t, p == long_val);
	KTEST_EXPECT_EQ(t, param_set_charp("abc", &kp), 0);
	KTEST_EXPECT_EQ(t, param_get_charp(page_buf, &kp), 4);
	KTEST_EXPECT_STREQ(t, page_buf, "abc\n");

	// Fixed buffer: maxlen counts the terminator.
	char buf[4] = "zz";
	kparam_string kps = { sizeof(buf), buf };
	kernel_param skp = {};
	skp.name = "s";
	skp.ops = &param_ops_string;
	skp.str = &kps;
	KTEST_EXPECT_EQ(t, param_set_copystring("abc", &skp), 0);
	KTEST_EXPECT_STREQ(t, buf, "abc");
	KTEST_EXPECT_EQ(t, param_set_copystring("abcd", &skp), -ENOSPC);
	KTEST_EXPECT_STREQ(t, buf, "abc");
	KTEST_EXPECT_EQ(t, param_get_string(page_buf, &skp), 4);
	KTEST_EXPECT_STREQ(t, page_buf, "abc\n");
}

KTEST(params, uint_minmax)
{
	unsigned int v = 3;
	kernel_param kp = {};
	kp.name = "u";
	kp.arg = &v;

	static const struct {
		const char *val;
		int ret;
		unsigned int after;
	} cases[] = {
		{ "1", 0, 1 },	 { "10", 0, 10 }, { "0", -EINVAL, 10 },
		{ "11", -EINVAL, 10 }, { "x", -EINVAL, 10 }, { nullptr, -EINVAL, 10 },
	};
	for (const auto &c : cases) {
		KTEST_EXPECT_EQ(t, param_set_uint_minmax(c.val, &kp, 1, 10), c.ret);
		KTEST_EXPECT_EQ(t, v, c.after);
	}
}

// Registration through the macros into the built-in table.
namespace {
int ktest_param_int = 42;
bool ktest_param_bool;
int ktest_param_arr[3];
unsigned int ktest_param_arr_n;
} // namespace
#define MODULE_PARAM_PREFIX "ktest_params."
module_param_named(count, ktest_param_int, int, 0444);
module_param_named_unsafe(danger, ktest_param_bool, bool, 0);
module_param_array_named(list, ktest_param_arr, int, &ktest_param_arr_n, 0644);
#undef MODULE_PARAM_PREFIX

KTEST(params, registered_entries)
{
	const kernel_param *count = nullptr, *danger = nullptr, *list = nullptr;
	for (const kernel_param *kp = __start___param; kp < __stop___param; kp++) {
		if (strcmp(kp->name, "ktest_params.count") == 0)
			count = kp;
		else if (strcmp(kp->name, "ktest_params.danger") == 0)
			danger = kp;
		else if (strcmp(kp->name, "ktest_params.list") == 0)
			list = kp;
	}
	KTEST_ASSERT_TRUE(t, count && danger && list);
	KTEST_EXPECT_TRUE(t, count->ops == &param_ops_int);
	KTEST_EXPECT_TRUE(t, count->arg == &ktest_param_int);
	KTEST_EXPECT_EQ(t, count->perm, 0444);
	KTEST_EXPECT_EQ(t, count->level, -1);
	KTEST_EXPECT_EQ(t, count->flags, 0);
	KTEST_EXPECT_EQ(t, danger->flags, KERNEL_PARAM_FL_UNSAFE);
	KTEST_EXPECT_TRUE(t, list->ops == &param_array_ops);
	KTEST_EXPECT_EQ(t, list->arr->max, 3u);

	// The start-up pass over the whole table.
	char line[] = "ktest-params.count=7 ktest_params.list=5,6";
	KTEST_EXPECT_TRUE(t, parse_args("ktest", line, __start___param,
					__stop___param - __start___param, -1, -1, nullptr,
					nullptr) == nullptr);
	KTEST_EXPECT_EQ(t, ktest_param_int, 7);
	KTEST_EXPECT_EQ(t, ktest_param_arr_n, 2u);
	KTEST_EXPECT_EQ(t, ktest_param_arr[1], 6);
}
