// Module ordering, the exclusive rule, blob layout and registration, run by the boot's own
// steps over fresh copies of a six-module table: capability (first), seorvex and apparmor
// (legacy major, exclusive, with switches of their own), yama, lockdown, and ima (last).
// The copies' inits only register one entry for syslog each, into a scratch dispatch table.
#include "testing/ktest/ktest.h"
#include "kernel/tests/console_capture.h"
#include <orvex/lsm_hooks.h>
#include <orvex/slab.h>
#include <orvex/string.h>

KTEST_SUITE(lsm_order, KTEST_EARLY);

namespace {

enum { CAP, SEORVEX, APPARMOR, YAMA, LOCKDOWN, IMA, NR };

const struct lsm_id ids[NR] = {
	{ "capability", LSM_ID_CAPABILITY }, { "seorvex", LSM_ID_SEORVEX },
	{ "apparmor", LSM_ID_APPARMOR },     { "yama", LSM_ID_YAMA },
	{ "lockdown", LSM_ID_LOCKDOWN },     { "ima", LSM_ID_IMA },
};

int inert_syslog(int) { return 0; }

struct security_hook_list hooks[NR][1] = {
	{ LSM_HOOK_INIT(syslog, inert_syslog) }, { LSM_HOOK_INIT(syslog, inert_syslog) },
	{ LSM_HOOK_INIT(syslog, inert_syslog) }, { LSM_HOOK_INIT(syslog, inert_syslog) },
	{ LSM_HOOK_INIT(syslog, inert_syslog) }, { LSM_HOOK_INIT(syslog, inert_syslog) },
};
struct security_hook_list yama_more[1] = { LSM_HOOK_INIT(syslog, inert_syslog) };

template <int M> int init_one(void)
{
	security_add_hooks(hooks[M], 1, &ids[M]);
	return 0;
}
// A module that registers in two calls in a row.
int init_yama_twice(void)
{
	security_add_hooks(hooks[YAMA], 1, &ids[YAMA]);
	security_add_hooks(yama_more, 1, &ids[YAMA]);
	return 0;
}

constexpr lsm_blob_sizes SEORVEX_REQ = {
	.lbs_cred = 24, .lbs_file = 16, .lbs_ib = 4, .lbs_inode = 40, .lbs_sock = 16,
	.lbs_superblock = 72, .lbs_ipc = 8, .lbs_key = 4, .lbs_msg_msg = 4, .lbs_perf_event = 4,
	.lbs_task = 0, .lbs_xattr_count = 1, .lbs_tun_dev = 4, .lbs_bdev = 0,
};
constexpr lsm_blob_sizes APPARMOR_REQ = { .lbs_cred = 8, .lbs_file = 24, .lbs_sock = 32, .lbs_task = 32 };
constexpr lsm_blob_sizes IMA_REQ = { .lbs_inode = 8 };

// Every requested kind of a module placed first starts at 0; ima follows the others' inodes.
constexpr lsm_blob_sizes SEORVEX_AT_START = { .lbs_inode = 16 };
constexpr lsm_blob_sizes APPARMOR_AT_START = {};
constexpr lsm_blob_sizes IMA_AFTER_RESERVE = { .lbs_inode = 16 };
constexpr lsm_blob_sizes IMA_AFTER_SEORVEX = { .lbs_inode = 56 };

constexpr lsm_blob_sizes APPARMOR_TOTALS = {
	.lbs_cred = 8, .lbs_file = 24, .lbs_inode = 24, .lbs_sock = 32, .lbs_task = 32,
};
constexpr lsm_blob_sizes SEORVEX_TOTALS = {
	.lbs_cred = 24, .lbs_file = 16, .lbs_ib = 4, .lbs_inode = 64, .lbs_sock = 16,
	.lbs_superblock = 72, .lbs_ipc = 8, .lbs_key = 4, .lbs_msg_msg = 4, .lbs_perf_event = 4,
	.lbs_task = 0, .lbs_xattr_count = 1, .lbs_tun_dev = 4, .lbs_bdev = 0,
};
constexpr lsm_blob_sizes IMA_TOTALS = { .lbs_inode = 24 };

enum variant { PLAIN, KEY_BLOBS, YAMA_TWICE };

// A fresh table, state and scratch dispatch table for one row.
struct order_fixture {
	int seorvex_on = 1;
	int apparmor_on = 1;
	lsm_blob_sizes blobs[NR] = { {}, SEORVEX_REQ, APPARMOR_REQ, {}, {}, IMA_REQ };
	lsm_info table[NR];
	lsm_blob_sizes totals = {};
	const lsm_id *idlist[LSM_MAX_MODULES] = {};
	u32 active = 0;
	char *names = nullptr;
	lsm_static_calls_table *calls;
	lsm_state st = {};

	order_fixture(variant v, const char *lsm, const char *security, bool debug)
		: table{
			  { "capability", LSM_ORDER_FIRST, 0, nullptr, init_one<CAP>, nullptr },
			  { "seorvex", LSM_ORDER_MUTABLE, LSM_FLAG_LEGACY_MAJOR | LSM_FLAG_EXCLUSIVE,
			    &seorvex_on, init_one<SEORVEX>, &blobs[SEORVEX] },
			  { "apparmor", LSM_ORDER_MUTABLE, LSM_FLAG_LEGACY_MAJOR | LSM_FLAG_EXCLUSIVE,
			    &apparmor_on, init_one<APPARMOR>, &blobs[APPARMOR] },
			  { "yama", LSM_ORDER_MUTABLE, 0, nullptr,
			    v == YAMA_TWICE ? init_yama_twice : init_one<YAMA>, &blobs[YAMA] },
			  { "lockdown", LSM_ORDER_MUTABLE, 0, nullptr, init_one<LOCKDOWN>, &blobs[LOCKDOWN] },
			  { "ima", LSM_ORDER_LAST, 0, nullptr, init_one<IMA>, &blobs[IMA] },
		  },
		  calls((lsm_static_calls_table *)kzalloc(sizeof(*calls), GFP_KERNEL))
	{
		if (v == KEY_BLOBS) {
			blobs[YAMA].lbs_key = 4;
			blobs[LOCKDOWN].lbs_key = 4;
		}
		st.table = table;
		st.table_end = table + NR;
		st.early = st.early_end = nullptr;
		st.builtin_order = lsm_builtin_order;
		st.chosen_lsm_order = lsm;
		st.chosen_major_lsm = security;
		st.debug = debug;
		st.blob_sizes = &totals;
		st.idlist = idlist;
		st.active_cnt = &active;
		st.names = &names;
		st.calls = calls;
	}
	~order_fixture()
	{
		kfree(names);
		kfree(calls);
	}
	order_fixture(const order_fixture &) = delete;
	order_fixture &operator=(const order_fixture &) = delete;

	void run()
	{
		lsm_order_and_prepare(&st);
		lsm_initialize_ordered(&st);
	}
};

// Joins names with ",".
void join(char *out, size_t size, const char *const *names, int n)
{
	size_t len = 0;
	out[0] = '\0';
	for (int i = 0; i < n; i++) {
		size_t l = strlen(names[i]);
		if (len + l + 2 > size)
			break;
		if (i)
			out[len++] = ',';
		memcpy(out + len, names[i], l + 1);
		len += l;
	}
}

const char *const size_names[14] = {
	"cred", "file", "ib", "inode", "sock", "superblock", "ipc", "key", "msg_msg",
	"perf_event", "task", "xattr_count", "tun_dev", "bdev",
};

void expect_sizes(struct ktest *t, const char *row, const char *what, const lsm_blob_sizes &got,
		  const lsm_blob_sizes &want)
{
	const int *g = &got.lbs_cred, *w = &want.lbs_cred;
	for (int i = 0; i < 14; i++)
		if (g[i] != w[i])
			ktest_fail(t, __FILE__, __LINE__, "%s: %s %s is %d, expected %d", row, what,
				   size_names[i], g[i], w[i]);
}

struct order_row {
	const char *what;
	variant v;
	const char *lsm;      // lsm=, or null
	const char *security; // security=, or null
	const char *ordered;  // the ordered list, disabled entries included
	const char *enabled;  // the enabled records, in table order
	int seorvex_on, apparmor_on;
	const char *exclusive;
	lsm_blob_sizes totals;
	lsm_blob_sizes seorvex, apparmor, ima; // offsets, or the untouched requests
	const char *names;
	u64 ids[LSM_MAX_MODULES];
	const char *line; // a line the row reports
};

const order_row rows[] = {
	{ "defaults", PLAIN, nullptr, nullptr, "capability,lockdown,yama,apparmor,seorvex,ima",
	  "capability,apparmor,yama,lockdown,ima", 0, 1, "apparmor", APPARMOR_TOTALS, SEORVEX_REQ,
	  APPARMOR_AT_START, IMA_AFTER_RESERVE, "capability,lockdown,yama,apparmor,ima",
	  { 100, 108, 105, 104, 111 }, "LSM: exclusive disabled: seorvex\n" },
	{ "lsm=seorvex", PLAIN, "seorvex", nullptr, "capability,seorvex,ima",
	  "capability,seorvex,ima", 1, 0, "seorvex", SEORVEX_TOTALS, SEORVEX_AT_START, APPARMOR_REQ,
	  IMA_AFTER_SEORVEX, "capability,seorvex,ima", { 100, 101, 111 },
	  "LSM: cmdline skipped: apparmor (not in requested order)\n" },
	{ "seorvex before apparmor", PLAIN, "seorvex,apparmor", nullptr,
	  "capability,seorvex,apparmor,ima", "capability,seorvex,ima", 1, 0, "seorvex",
	  SEORVEX_TOTALS, SEORVEX_AT_START, APPARMOR_REQ, IMA_AFTER_SEORVEX,
	  "capability,seorvex,ima", { 100, 101, 111 }, "LSM: exclusive disabled: apparmor\n" },
	{ "a name twice", PLAIN, "yama,yama,lockdown", nullptr, "capability,yama,lockdown,ima",
	  "capability,yama,lockdown,ima", 0, 0, nullptr, IMA_TOTALS, SEORVEX_REQ, APPARMOR_REQ,
	  IMA_AFTER_RESERVE, "capability,yama,lockdown,ima", { 100, 105, 108, 111 },
	  "LSM: cmdline ordered: yama (enabled)\n" },
	{ "security=seorvex", PLAIN, nullptr, "seorvex",
	  "capability,lockdown,yama,apparmor,seorvex,ima", "capability,seorvex,yama,lockdown,ima", 1,
	  0, "seorvex", SEORVEX_TOTALS, SEORVEX_AT_START, APPARMOR_REQ, IMA_AFTER_SEORVEX,
	  "capability,lockdown,yama,seorvex,ima", { 100, 108, 105, 101, 111 },
	  "LSM: security=seorvex disabled: apparmor (only one legacy major LSM)\n" },
	{ "security=yama", PLAIN, nullptr, "yama", "capability,lockdown,yama,apparmor,seorvex,ima",
	  "capability,yama,lockdown,ima", 0, 0, nullptr, IMA_TOTALS, SEORVEX_REQ, APPARMOR_REQ,
	  IMA_AFTER_RESERVE, "capability,lockdown,yama,ima", { 100, 108, 105, 111 },
	  "LSM: security=yama disabled: seorvex (only one legacy major LSM)\n" },
	{ "both parameters", PLAIN, "lockdown,apparmor", "seorvex", "capability,lockdown,apparmor,ima",
	  "capability,apparmor,lockdown,ima", 0, 1, "apparmor", APPARMOR_TOTALS, SEORVEX_REQ,
	  APPARMOR_AT_START, IMA_AFTER_RESERVE, "capability,lockdown,apparmor,ima",
	  { 100, 108, 104, 111 },
	  "LSM: security=seorvex is ignored because it is superseded by lsm=lockdown,apparmor\n" },
	{ "empty lsm=", PLAIN, "", nullptr, "capability,ima", "capability,ima", 0, 0, nullptr,
	  IMA_TOTALS, SEORVEX_REQ, APPARMOR_REQ, IMA_AFTER_RESERVE, "capability,ima", { 100, 111 },
	  "LSM: cmdline ignored:  (not built into kernel)\n" },
	{ "two key requests", KEY_BLOBS, nullptr, nullptr,
	  "capability,lockdown,yama,apparmor,seorvex,ima", "capability,apparmor,yama,lockdown,ima", 0,
	  1, "apparmor", { .lbs_cred = 8, .lbs_file = 24, .lbs_inode = 24, .lbs_sock = 32,
			   .lbs_key = 12, .lbs_task = 32 },
	  SEORVEX_REQ, APPARMOR_AT_START, IMA_AFTER_RESERVE, "capability,lockdown,yama,apparmor,ima",
	  { 100, 108, 105, 104, 111 }, "LSM: key blob size        = 12\n" },
	{ "registered twice in a row", YAMA_TWICE, nullptr, nullptr,
	  "capability,lockdown,yama,apparmor,seorvex,ima", "capability,apparmor,yama,lockdown,ima", 0,
	  1, "apparmor", APPARMOR_TOTALS, SEORVEX_REQ, APPARMOR_AT_START, IMA_AFTER_RESERVE,
	  "capability,lockdown,yama,apparmor,ima", { 100, 108, 105, 104, 111 },
	  "LSM: initializing lsm=capability,lockdown,yama,apparmor,ima\n" },
};

console_capture capture;

} // namespace

KTEST(lsm_order, rows)
{
	for (const order_row &r : rows) {
		order_fixture f(r.v, r.lsm, r.security, true);
		if (!f.calls) {
			ktest_fail(t, __FILE__, __LINE__, "no memory for a dispatch table");
			return;
		}
		capture_start(&capture);
		f.run();
		capture_stop();

		char buf[160];
		const char *names[LSM_MAX_MODULES + 1];
		for (int i = 0; i < f.st.last_lsm; i++)
			names[i] = f.st.ordered_lsms[i]->name;
		join(buf, sizeof(buf), names, f.st.last_lsm);
		if (strcmp(buf, r.ordered))
			ktest_fail(t, __FILE__, __LINE__, "%s: ordered %s, expected %s", r.what, buf,
				   r.ordered);

		int n = 0;
		for (const lsm_info &lsm : f.table)
			if (lsm_is_enabled(&lsm))
				names[n++] = lsm.name;
		join(buf, sizeof(buf), names, n);
		if (strcmp(buf, r.enabled))
			ktest_fail(t, __FILE__, __LINE__, "%s: enabled %s, expected %s", r.what, buf,
				   r.enabled);
		// Module-owned switches are written, never repointed.
		KTEST_EXPECT_TRUE(t, f.table[SEORVEX].enabled == &f.seorvex_on);
		KTEST_EXPECT_TRUE(t, f.table[APPARMOR].enabled == &f.apparmor_on);
		if (f.seorvex_on != r.seorvex_on || f.apparmor_on != r.apparmor_on)
			ktest_fail(t, __FILE__, __LINE__, "%s: switches seorvex %d apparmor %d", r.what,
				   f.seorvex_on, f.apparmor_on);

		const char *ex = f.st.exclusive ? f.st.exclusive->name : nullptr;
		if (!(ex == r.exclusive || (ex && r.exclusive && !strcmp(ex, r.exclusive))))
			ktest_fail(t, __FILE__, __LINE__, "%s: exclusive %s, expected %s", r.what,
				   ex ? ex : "none", r.exclusive ? r.exclusive : "none");

		expect_sizes(t, r.what, "total", f.totals, r.totals);
		expect_sizes(t, r.what, "seorvex", f.blobs[SEORVEX], r.seorvex);
		expect_sizes(t, r.what, "apparmor", f.blobs[APPARMOR], r.apparmor);
		expect_sizes(t, r.what, "ima", f.blobs[IMA], r.ima);

		if (!f.names || strcmp(f.names, r.names))
			ktest_fail(t, __FILE__, __LINE__, "%s: lsm_names %s, expected %s", r.what,
				   f.names ? f.names : "(null)", r.names);
		u32 want_ids = 0;
		while (want_ids < LSM_MAX_MODULES && r.ids[want_ids])
			want_ids++;
		if (f.active != want_ids)
			ktest_fail(t, __FILE__, __LINE__, "%s: %u identities, expected %u", r.what,
				   f.active, want_ids);
		for (u32 i = 0; i < f.active && i < want_ids; i++)
			if (f.idlist[i]->id != r.ids[i])
				ktest_fail(t, __FILE__, __LINE__, "%s: identity %u is %llu, expected %llu",
					   r.what, i, (unsigned long long)f.idlist[i]->id,
					   (unsigned long long)r.ids[i]);
		if (!capture_has(&capture, r.line))
			ktest_fail(t, __FILE__, __LINE__, "%s: no line \"%s\"", r.what, r.line);
	}
}

// The scratch table's syslog row holds one entry per registration, in module order, as a
// prefix of the row; the image's own table is not touched.
KTEST(lsm_order, slots_follow_module_order)
{
	static const struct {
		variant v;
		const char *lsm;
		int modules[LSM_MAX_MODULES + 1]; // -1 ends
	} cases[] = {
		{ PLAIN, nullptr, { CAP, LOCKDOWN, YAMA, APPARMOR, IMA, -1 } },
		{ PLAIN, "seorvex", { CAP, SEORVEX, IMA, -1 } },
		{ YAMA_TWICE, nullptr, { CAP, LOCKDOWN, YAMA, YAMA, APPARMOR, IMA } },
	};
	struct lsm_static_call before[MAX_LSM_COUNT];
	memcpy(before, static_calls_table.syslog, sizeof(before));

	for (const auto &c : cases) {
		order_fixture f(c.v, c.lsm, nullptr, false);
		KTEST_ASSERT_TRUE(t, f.calls != nullptr);
		f.run();
		int i = 0;
		for (; i < MAX_LSM_COUNT && c.modules[i] >= 0; i++) {
			const lsm_static_call &s = f.calls->syslog[i];
			KTEST_EXPECT_EQ(t, s.active, 1);
			KTEST_EXPECT_TRUE(t, s.hl && s.hl->lsmid == &ids[c.modules[i]]);
			KTEST_EXPECT_TRUE(t, s.trampoline.syslog == inert_syslog);
		}
		for (; i < MAX_LSM_COUNT; i++)
			KTEST_EXPECT_TRUE(t, !f.calls->syslog[i].active && !f.calls->syslog[i].hl);
		// Nothing else in the scratch table was taken.
		KTEST_EXPECT_TRUE(t, !f.calls->capable[0].hl && !f.calls->task_free[0].hl);
	}
	KTEST_EXPECT_MEMEQ(t, before, static_calls_table.syslog, sizeof(before));
}

// Without lsm.debug the steps print the order line and nothing of the debug report.
KTEST(lsm_order, debug_lines_only_with_debug)
{
	order_fixture f(PLAIN, nullptr, nullptr, false);
	KTEST_ASSERT_TRUE(t, f.calls != nullptr);
	capture_start(&capture);
	f.run();
	capture_stop();
	KTEST_EXPECT_TRUE(t, capture_has(&capture, "LSM: initializing lsm=capability,lockdown,yama,apparmor,ima\n"));
	static const char *const quiet[] = { "ordered:", "exclusive", "blob size", "ignored:",
					     "CONFIG_LSM", "initializing capability" };
	for (const char *q : quiet)
		if (capture_has(&capture, q))
			ktest_fail(t, __FILE__, __LINE__, "printed \"%s\" without debug", q);
}

// The name list: a name equal to the last one is not added again.
KTEST(lsm_order, name_list)
{
	static const struct {
		const char *names[4];
		const char *list;
	} cases[] = {
		{ { "a" }, "a" },
		{ { "a", "a" }, "a" },
		{ { "a", "b", "a" }, "a,b,a" },
		{ { "ab", "b" }, "ab,b" },
		{ { "a", "ba", "a" }, "a,ba,a" },
	};
	for (const auto &c : cases) {
		char *list = nullptr;
		for (const char *n : c.names)
			if (n)
				KTEST_EXPECT_EQ(t, lsm_append(n, &list), 0);
		KTEST_EXPECT_STREQ(t, list, c.list);
		kfree(list);
	}
}
