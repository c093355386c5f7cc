// The kmsg dumpers: registration rules, which reasons reach a dumper by its limit, and a
// dumper reading the log of an oops line by line and as one buffer, up to the oops's end.
#include "testing/ktest/ktest.h"
#include <orvex/errno.h>
#include <orvex/kmsg_dump.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/string.h>

KTEST_SUITE(kmsg_dump, KTEST_LATE);

extern "C" bool always_kmsg_dump;

namespace {

struct test_dumper {
	struct kmsg_dumper d = {};
	int calls = 0;
	enum kmsg_dump_reason reason = KMSG_DUMP_UNDEF;
	const char *desc = nullptr;
	char last_line[256] = {};
	bool line_has_oops = false;
	bool line_end_after = false;
	bool buffer_ok = false;
	bool read_log = false;
};

void record(struct kmsg_dumper *dumper, struct kmsg_dump_detail *detail)
{
	test_dumper *td = container_of(dumper, test_dumper, d);
	td->calls++;
	td->reason = detail->reason;
	td->desc = detail->description;
	if (!td->read_log)
		return;

	static char line[512];
	struct kmsg_dump_iter iter;
	size_t len;
	kmsg_dump_rewind(&iter);
	while (kmsg_dump_get_line(&iter, false, line, sizeof(line), &len)) {
		line[len < sizeof(line) ? len : sizeof(line) - 1] = '\0';
		strscpy(td->last_line, line, sizeof(td->last_line));
		if (strstr(line, "ktest-oops-marker"))
			td->line_has_oops = true;
		else if (td->line_has_oops && strstr(line, "end trace"))
			td->line_end_after = true;
	}

	static char buf[2048];
	kmsg_dump_rewind(&iter);
	if (kmsg_dump_get_buffer(&iter, false, buf, sizeof(buf), &len) && len > 0 && len < sizeof(buf)) {
		buf[len] = '\0';
		const char *marker = strstr(buf, "ktest-oops-marker");
		td->buffer_ok = marker && strstr(marker, "end trace");
	}
}

KTEST(kmsg_dump, register_rules)
{
	test_dumper a;
	KTEST_EXPECT_EQ(t, kmsg_dump_register(&a.d), -EINVAL); // no callback
	a.d.dump = record;
	KTEST_EXPECT_EQ(t, kmsg_dump_register(&a.d), 0);
	KTEST_EXPECT_EQ(t, kmsg_dump_register(&a.d), -EBUSY);
	KTEST_EXPECT_EQ(t, kmsg_dump_unregister(&a.d), 0);
	KTEST_EXPECT_EQ(t, kmsg_dump_unregister(&a.d), -EINVAL);

	static const struct {
		enum kmsg_dump_reason reason;
		const char *text;
	} names[] = {
		{ KMSG_DUMP_UNDEF, "Unknown" }, { KMSG_DUMP_PANIC, "Panic" }, { KMSG_DUMP_OOPS, "Oops" },
		{ KMSG_DUMP_EMERG, "Emergency" }, { KMSG_DUMP_SHUTDOWN, "Shutdown" }, { KMSG_DUMP_MAX, "Unknown" },
	};
	for (const auto &n : names)
		KTEST_EXPECT_STREQ(t, kmsg_dump_reason_str(n.reason), n.text);
}

KTEST(kmsg_dump, reasons_by_limit)
{
	static const struct {
		enum kmsg_dump_reason max;
		bool always;
		enum kmsg_dump_reason reason;
		bool called;
	} rows[] = {
		{ KMSG_DUMP_UNDEF, false, KMSG_DUMP_OOPS, true },
		{ KMSG_DUMP_UNDEF, false, KMSG_DUMP_PANIC, true },
		{ KMSG_DUMP_UNDEF, false, KMSG_DUMP_EMERG, false },
		{ KMSG_DUMP_UNDEF, true, KMSG_DUMP_SHUTDOWN, true },
		{ KMSG_DUMP_PANIC, false, KMSG_DUMP_OOPS, false },
		{ KMSG_DUMP_SHUTDOWN, false, KMSG_DUMP_SHUTDOWN, true },
	};
	bool saved = always_kmsg_dump;
	for (const auto &r : rows) {
		test_dumper a;
		a.d.dump = record;
		a.d.max_reason = r.max;
		always_kmsg_dump = r.always;
		KTEST_ASSERT_EQ(t, kmsg_dump_register(&a.d), 0);
		kmsg_dump_desc(r.reason, "ktest");
		kmsg_dump_unregister(&a.d);
		if ((a.calls == 1) != r.called || (a.calls && (a.reason != r.reason || strcmp(a.desc, "ktest"))))
			ktest_fail(t, __FILE__, __LINE__, "limit %d always %d reason %d: %d calls", r.max, r.always,
				   r.reason, a.calls);
	}
	always_kmsg_dump = saved;
}

KTEST(kmsg_dump, oops_reaches_dumper)
{
	test_dumper a;
	a.d.dump = record;
	a.read_log = true;
	KTEST_ASSERT_EQ(t, kmsg_dump_register(&a.d), 0);

	oops_enter();
	pr_emerg("ktest-oops-marker\n");
	oops_exit();
	KTEST_EXPECT_EQ(t, a.calls, 1);
	KTEST_EXPECT_EQ(t, a.reason, KMSG_DUMP_OOPS);
	KTEST_EXPECT_TRUE(t, a.line_has_oops);
	KTEST_EXPECT_TRUE(t, a.buffer_ok);
	// Both views reach the oops's end marker after its text (other processors may log after
	// it meanwhile).
	KTEST_EXPECT_TRUE(t, a.line_end_after);
	if (!a.line_end_after)
		ktest_fail(t, __FILE__, __LINE__, "last line: %s", a.last_line);

	// Unregistered: the next oops reaches it no more.
	KTEST_EXPECT_EQ(t, kmsg_dump_unregister(&a.d), 0);
	oops_enter();
	oops_exit();
	KTEST_EXPECT_EQ(t, a.calls, 1);
}

} // namespace
