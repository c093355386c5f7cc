// The mount-parameter parser: one table of cases per value type of the test filesystem's
// parameter table, messages checked in a context log, and the table validators.
#include "../../testing/ktest/ktest.h"
#include "../../kernel/tests/console_capture.h"
#include "ktestfs.h"

KTEST_SUITE(fs_parse, KTEST_LATE);

namespace {

using namespace ktestfs;

console_capture cap;

struct parse_row {
	const char *key;
	const char *value; // null: a flag
	int ret;           // the token, or the error
	const char *msg;   // the message logged, or null for none
};

// A log and a prefix as a context holds them; messages freed after each row.
struct plog_fixture {
	struct fc_log log = {};
	struct p_log p = { "ktestfs", &log };

	const char *last() const
	{
		return log.head == log.tail ? nullptr : log.buffer[(u8)(log.head - 1) % FC_LOG_SLOTS];
	}
	void reset()
	{
		for (unsigned int i = 0; i < FC_LOG_SLOTS; i++)
			if (log.need_free & (1u << i))
				kfree(log.buffer[i]);
		log = {};
	}
	~plog_fixture() { reset(); }
};

int parse(plog_fixture &f, const char *key, const char *value, struct fs_parse_result *res)
{
	char buf[64];
	struct fs_parameter param = {};

	param.key = key;
	param.type = fs_value_is_flag;
	if (value) {
		strscpy(buf, value);
		param.string = buf;
		param.size = strlen(buf);
		param.type = fs_value_is_string;
	}
	return __fs_parse(&f.p, params, &param, res);
}

void run_rows(struct ktest *t, const parse_row *rows, size_t n,
	      void (*check)(struct ktest *, const parse_row &, const struct fs_parse_result &))
{
	plog_fixture f;

	for (size_t i = 0; i < n; i++) {
		const parse_row &r = rows[i];
		struct fs_parse_result res;
		f.reset();
		int ret = parse(f, r.key, r.value, &res);
		if (ret != r.ret)
			ktest_fail(t, __FILE__, __LINE__, "%s=%s: got %d, want %d", r.key,
				   r.value ? r.value : "(flag)", ret, r.ret);
		const char *m = f.last();
		if (r.msg) {
			if (!m || strcmp(m, r.msg) != 0)
				ktest_fail(t, __FILE__, __LINE__, "%s: message \"%s\", want \"%s\"", r.key,
					   m ? m : "(none)", r.msg);
		} else if (m) {
			ktest_fail(t, __FILE__, __LINE__, "%s: unexpected message \"%s\"", r.key, m);
		}
		if (ret >= 0 && check)
			check(t, r, res);
	}
}

} // namespace

KTEST(fs_parse, flag_negation)
{
	static const parse_row rows[] = {
		{ "acl", nullptr, Opt_acl, nullptr },
		{ "noacl", nullptr, Opt_acl, nullptr },
		{ "no", nullptr, -ENOPARAM, nullptr },     // too short to be stripped
		{ "noold", nullptr, -ENOPARAM, nullptr },  // "old" cannot be negated
		{ "acl", "1", -EINVAL, "e ktestfs: Unexpected value for 'acl'\n" },
		{ "old", nullptr, Opt_old, "w ktestfs: Deprecated parameter 'old'\n" },
		{ "bogus", nullptr, -ENOPARAM, nullptr },
		{ "bogus", "x", -ENOPARAM, nullptr },
	};
	run_rows(t, rows, sizeof(rows) / sizeof(rows[0]),
		 [](struct ktest *t, const parse_row &r, const struct fs_parse_result &res) {
			 if (r.ret != Opt_acl)
				 return;
			 bool neg = r.key[0] == 'n';
			 KTEST_EXPECT_EQ(t, res.negated, neg);
			 KTEST_EXPECT_EQ(t, res.boolean, !neg);
		 });
}

KTEST(fs_parse, u32_and_mode)
{
	static const parse_row rows[] = {
		{ "size", "0x10", Opt_size, nullptr },  // base 0: the prefix decides
		{ "size", "010", Opt_size, nullptr },
		{ "size", "4294967295", Opt_size, nullptr },
		{ "size", "4294967296", -EINVAL, "e ktestfs: Bad value for 'size'\n" },
		{ "size", "12k", -EINVAL, "e ktestfs: Bad value for 'size'\n" },
		{ "size", "", -EINVAL, "e ktestfs: Bad value for 'size'\n" },
		{ "size", nullptr, -EINVAL, "e ktestfs: Bad value for 'size'\n" }, // typed row, no value
		{ "mode", "", Opt_mode, nullptr },      // may be empty: the result stays 0
		{ "mode", "755", Opt_mode, nullptr },   // octal
		{ "umask", "", -EINVAL, "e ktestfs: Bad value for 'umask'\n" },
		{ "umask", "022", Opt_umask, nullptr },
		{ "umask", "9", -EINVAL, "e ktestfs: Bad value for 'umask'\n" },
	};
	run_rows(t, rows, sizeof(rows) / sizeof(rows[0]),
		 [](struct ktest *t, const parse_row &r, const struct fs_parse_result &res) {
			 unsigned int want = 0;
			 if (!strcmp(r.value, "0x10"))
				 want = 16;
			 else if (!strcmp(r.value, "010"))
				 want = 8;
			 else if (!strcmp(r.value, "4294967295"))
				 want = 4294967295u;
			 else if (!strcmp(r.value, "755"))
				 want = 0755;
			 else if (!strcmp(r.value, "022"))
				 want = 022;
			 KTEST_EXPECT_EQ(t, res.uint_32, want);
		 });
}

KTEST(fs_parse, enum_string_bool_and_numbers)
{
	static const parse_row rows[] = {
		{ "order", "first", Opt_order, nullptr },
		{ "order", "middle", Opt_order, nullptr },
		{ "order", "firs", -EINVAL, "e ktestfs: Bad value for 'order'\n" },
		{ "order", "", -EINVAL, "e ktestfs: Bad value for 'order'\n" },
		{ "label", "root", Opt_label, nullptr },
		{ "label", "", -EINVAL, "e ktestfs: Bad value for 'label'\n" },
		{ "sync_all", "yes", Opt_sync, nullptr },
		{ "sync_all", "0", Opt_sync, nullptr },
		{ "sync_all", "on", -EINVAL, "e ktestfs: Bad value for 'sync_all'\n" },
		{ "offset", "-0x10", Opt_offset, nullptr },
		{ "offset", "2147483648", -EINVAL, "e ktestfs: Bad value for 'offset'\n" },
		{ "limit", "0x100000000", Opt_limit, nullptr },
		{ "fd", "2147483647", Opt_fd, nullptr },
		{ "fd", "2147483648", -EINVAL, "e ktestfs: Bad value for 'fd'\n" },
		{ "fd", "", -EINVAL, "e ktestfs: Bad value for 'fd'\n" },
	};
	run_rows(t, rows, sizeof(rows) / sizeof(rows[0]),
		 [](struct ktest *t, const parse_row &r, const struct fs_parse_result &res) {
			 if (!strcmp(r.value, "middle"))
				 KTEST_EXPECT_EQ(t, res.uint_32, 3u);
			 if (!strcmp(r.value, "yes"))
				 KTEST_EXPECT_TRUE(t, res.boolean);
			 if (r.ret == Opt_sync && !strcmp(r.value, "0"))
				 KTEST_EXPECT_FALSE(t, res.boolean);
			 if (r.ret == Opt_offset)
				 KTEST_EXPECT_EQ(t, res.int_32, -16);
			 if (r.ret == Opt_limit)
				 KTEST_EXPECT_EQ(t, res.uint_64, 0x100000000ULL);
			 if (r.ret == Opt_fd)
				 KTEST_EXPECT_EQ(t, res.uint_32, 2147483647u);
		 });
}

KTEST(fs_parse, ids)
{
	static const parse_row rows[] = {
		{ "uid", "1000", Opt_uid, nullptr },
		{ "uid", "4294967295", -EINVAL, "e ktestfs: Invalid uid '4294967295'\n" },
		{ "uid", "x", -EINVAL, "e ktestfs: Bad value for 'uid'\n" },
		{ "gid", "0", Opt_gid, nullptr },
		{ "gid", "4294967295", -EINVAL, "e ktestfs: Invalid gid '4294967295'\n" },
	};
	run_rows(t, rows, sizeof(rows) / sizeof(rows[0]),
		 [](struct ktest *t, const parse_row &r, const struct fs_parse_result &res) {
			 if (r.ret == Opt_uid)
				 KTEST_EXPECT_EQ(t, res.uid.val, 1000u);
			 if (r.ret == Opt_gid)
				 KTEST_EXPECT_EQ(t, res.gid.val, 0u);
		 });
	// The refused number conversion logs once only.
	plog_fixture f;
	struct fs_parse_result res;
	parse(f, "uid", "-1", &res);
	KTEST_EXPECT_EQ(t, (int)(u8)(f.log.head - f.log.tail), 1);
}

// A parameter that no row of the table owns passes on to the next parser in the chain: the
// source, and then the unknown-parameter error.
KTEST(fs_parse, enoparam_passes_on)
{
	registered reg;
	KTEST_ASSERT_TRUE(t, reg.ok);
	struct fs_context *fc = fs_context_for_mount(&type, 0);
	KTEST_ASSERT_TRUE(t, !IS_ERR(fc));
	KTEST_EXPECT_EQ(t, vfs_parse_fs_string(fc, "source", "dev0", 4), 0);
	KTEST_EXPECT_STREQ(t, fc->source, "dev0");
	KTEST_EXPECT_EQ(t, vfs_parse_fs_string(fc, "source", "dev1", 4), -EINVAL);
	KTEST_EXPECT_EQ(t, vfs_parse_fs_string(fc, "size", "7", 1), 0);
	KTEST_EXPECT_EQ(t, ctx_of(fc)->last.uint_32, 7u);
	put_fs_context(fc);
}

KTEST(fs_parse, lookup_constant_tables)
{
	static const struct constant_table empty[] = { { nullptr, 0 } };
	KTEST_EXPECT_EQ(t, lookup_constant(empty, "x", -7), -7);
	KTEST_EXPECT_EQ(t, lookup_constant(order_names, "last", -1), 2);
	KTEST_EXPECT_EQ(t, lookup_constant(order_names, "las", -1), -1);
	KTEST_EXPECT_EQ(t, lookup_constant(bool_names, "yes", -1), 1);
}

KTEST(fs_parse, validation_messages)
{
	static const struct constant_table missorted[] = { { "b", 1 }, { "a", 2 } };
	static const struct constant_table dup[] = { { "a", 1 }, { "a", 2 } };
	static const struct constant_table range[] = { { "a", 1 }, { "b", 9 }, { "c", -1 } };
	static const struct constant_table null_row[] = { { "a", 1 }, { nullptr, 2 }, { "c", 3 } };
	static const struct fs_parameter_spec dup_params[] = {
		fsparam_flag("x", 0), fsparam_u32("x", 1), fsparam_u32("x", 2), fsparam_end,
	};
	struct {
		const struct constant_table *tbl;
		size_t n;
		bool sound;
		const char *msg;
	} rows[] = {
		{ order_names, 3, true, nullptr },
		{ missorted, 2, false, "VALIDATE C-TBL[1]: Missorted b>=a" },
		{ dup, 2, false, "VALIDATE C-TBL[1]: Duplicate a" },
		{ range, 3, false, "VALIDATE C-TBL[1]: b->9 const out of range (0-5)" },
		{ null_row, 3, false, "VALIDATE C-TBL[1]: Null" },
		{ order_names, 0, true, "VALIDATE C-TBL: Empty" },
	};
	for (auto &r : rows) {
		capture_start(&cap);
		bool sound = validate_constant_table(r.tbl, r.n, 0, 5, -1);
		capture_stop();
		KTEST_EXPECT_EQ(t, sound, r.sound);
		if (r.msg)
			KTEST_EXPECT_TRUE(t, capture_has(&cap, r.msg));
	}
	// Every row is examined after an error; "c" holds the special value.
	capture_start(&cap);
	validate_constant_table(range, 3, 0, 0, -1);
	capture_stop();
	KTEST_EXPECT_EQ(t, capture_count(&cap, "const out of range"), 2);

	// A flag and a typed row may share a name; two typed rows may not.
	capture_start(&cap);
	KTEST_EXPECT_FALSE(t, fs_validate_description("ktestbad", dup_params));
	KTEST_EXPECT_TRUE(t, fs_validate_description("ktestfs", params));
	capture_stop();
	KTEST_EXPECT_EQ(t, capture_count(&cap, "VALIDATE ktestbad: PARAM[x]: Duplicate"), 1);

	// A type with an unsound table is not registered.
	struct file_system_type bad = type;
	bad.name = "ktestbad";
	bad.parameters = dup_params;
	bad.next = nullptr;
	capture_start(&cap);
	KTEST_EXPECT_EQ(t, register_filesystem(&bad), -EINVAL);
	capture_stop();
	KTEST_EXPECT_TRUE(t, get_fs_type("ktestbad") == nullptr);
}

// Path values: a string or a copied name is looked up; other kinds are refused. No path
// resolves until there is a root filesystem, so the lookup failure is what shows.
KTEST(fs_parse, lookup_param)
{
	registered reg;
	KTEST_ASSERT_TRUE(t, reg.ok);
	struct fs_context *fc = fs_context_for_mount(&type, 0);
	KTEST_ASSERT_TRUE(t, !IS_ERR(fc));
	struct fc_log *log = attach_log(fc);
	KTEST_ASSERT_TRUE(t, log != nullptr);

	char dev[] = "/dev/vda";
	struct fs_parameter param = {};
	struct path path = {};
	param.key = "bdev";
	param.type = fs_value_is_string;
	param.string = dev;
	param.size = strlen(dev);
	KTEST_EXPECT_EQ(t, fs_lookup_param(fc, &param, true, 0, &path), -ENOENT);
	KTEST_EXPECT_STREQ(t, log->buffer[(u8)(log->head - 1) % FC_LOG_SLOTS],
			   "e bdev: Lookup failure for '/dev/vda'\n");
	KTEST_EXPECT_STREQ(t, param.string, "/dev/vda"); // the value stays with the parameter

	param.type = fs_value_is_blob;
	KTEST_EXPECT_EQ(t, fs_lookup_param(fc, &param, false, 0, &path), -EINVAL);
	KTEST_EXPECT_STREQ(t, log->buffer[(u8)(log->head - 1) % FC_LOG_SLOTS],
			   "e bdev: not usable as path\n");
	put_fs_context(fc);
}
