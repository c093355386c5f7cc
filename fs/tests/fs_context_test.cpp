// Filesystem contexts: the parameter chain and its messages, the message ring, the common
// flag keywords, option strings, the legacy option page, and reconfiguration checks.
#include "../../testing/ktest/ktest.h"
#include "../../kernel/tests/console_capture.h"
#include "ktestfs.h"
#include <orvex/sprintf.h>

KTEST_SUITE(fs_context, KTEST_LATE);

namespace {

using namespace ktestfs;

console_capture cap;

// The messages of a log from oldest to newest.
int log_messages(const struct fc_log *log, const char **out, int max)
{
	int n = 0;
	for (u8 i = log->tail; i != log->head && n < max; i++)
		out[n++] = log->buffer[i % FC_LOG_SLOTS];
	return n;
}

} // namespace

KTEST(fs_context, unknown_parameter_messages)
{
	registered reg;
	KTEST_ASSERT_TRUE(t, reg.ok);
	int contexts = st.contexts;

	// No log: the kernel log.
	struct fs_context *fc = fs_context_for_mount(&type, 0);
	KTEST_ASSERT_TRUE(t, !IS_ERR(fc));
	capture_start(&cap);
	KTEST_EXPECT_EQ(t, vfs_parse_fs_string(fc, "bogus", nullptr, 0), -EINVAL);
	capture_stop();
	KTEST_EXPECT_TRUE(t, capture_has(&cap, "ktestfs: Unknown parameter 'bogus'\n"));

	// With a log: the message goes there, with its level letter, and not to the console.
	struct fc_log *log = attach_log(fc);
	KTEST_ASSERT_TRUE(t, log != nullptr);
	capture_start(&cap);
	KTEST_EXPECT_EQ(t, vfs_parse_fs_string(fc, "bogus", "1", 1), -EINVAL);
	capture_stop();
	KTEST_EXPECT_FALSE(t, capture_has(&cap, "Unknown parameter"));
	const char *msgs[8];
	KTEST_ASSERT_EQ(t, log_messages(log, msgs, 8), 1);
	KTEST_EXPECT_STREQ(t, msgs[0], "e ktestfs: Unknown parameter 'bogus'\n");

	// Parameters with no key, and sources that are not strings.
	struct fs_parameter p = {};
	KTEST_EXPECT_EQ(t, vfs_parse_fs_param(fc, &p), -EINVAL);
	p.key = "source";
	p.type = fs_value_is_flag;
	KTEST_EXPECT_EQ(t, vfs_parse_fs_param(fc, &p), -EINVAL);
	KTEST_ASSERT_EQ(t, log_messages(log, msgs, 8), 3);
	KTEST_EXPECT_STREQ(t, msgs[1], "e Unnamed parameter\n\n");
	KTEST_EXPECT_STREQ(t, msgs[2], "e Non-string source\n");

	put_fs_context(fc);
	KTEST_EXPECT_EQ(t, st.contexts, contexts);
}

KTEST(fs_context, log_ring_overwrites_oldest)
{
	struct fc_log *log = static_cast<struct fc_log *>(kzalloc(sizeof(*log), GFP_KERNEL));
	KTEST_ASSERT_TRUE(t, log != nullptr);

	for (int i = 1; i <= 9; i++)
		logfc(log, "ktestfs", 'w', "message %d", i);
	const char *msgs[8];
	KTEST_ASSERT_EQ(t, log_messages(log, msgs, 8), 8);
	for (int i = 0; i < 8; i++) {
		char want[32];
		snprintf(want, sizeof(want), "w ktestfs: message %d\n", i + 2);
		KTEST_EXPECT_STREQ(t, msgs[i], want);
	}
	KTEST_EXPECT_EQ(t, log->tail, 1);
	KTEST_EXPECT_EQ(t, log->head, 9);
	// Past 255 the counters wrap and the ring stays consistent.
	for (int i = 10; i <= 300; i++)
		logfc(log, nullptr, 'i', "n%d", i);
	KTEST_ASSERT_EQ(t, log_messages(log, msgs, 8), 8);
	KTEST_EXPECT_STREQ(t, msgs[7], "i n300\n");
	KTEST_EXPECT_EQ(t, log->need_free, 0xff);
	for (unsigned int i = 0; i < FC_LOG_SLOTS; i++)
		kfree(log->buffer[i]);
	kfree(log);
}

KTEST(fs_context, option_strings)
{
	registered reg;
	KTEST_ASSERT_TRUE(t, reg.ok);

	struct {
		const char *options;
		unsigned int flags, mask;
		int order[4];
		int n;
	} rows[] = {
		{ "ro,rw", 0, (unsigned int)SB_RDONLY, {}, 0 },
		{ "ro=5", (unsigned int)SB_RDONLY, (unsigned int)SB_RDONLY, {}, 0 },
		{ ",,size=5,,=x,acl,", 0, 0, { Opt_size, Opt_acl }, 2 },
		{ "sync,async,lazytime,mand,nomand,dirsync", (unsigned int)(SB_LAZYTIME | SB_DIRSYNC),
		  (unsigned int)(SB_SYNCHRONOUS | SB_LAZYTIME | SB_MANDLOCK | SB_DIRSYNC),
		  {}, 0 },
		{ "label=a=b,order=last", 0, 0, { Opt_label, Opt_order }, 2 },
	};
	for (auto &r : rows) {
		struct fs_context *fc = fs_context_for_mount(&type, 0);
		KTEST_ASSERT_TRUE(t, !IS_ERR(fc));
		char buf[128];
		strscpy(buf, r.options);
		KTEST_EXPECT_EQ(t, parse_monolithic_mount_data(fc, buf), 0);
		KTEST_EXPECT_EQ(t, fc->sb_flags, r.flags);
		KTEST_EXPECT_EQ(t, fc->sb_flags_mask, r.mask);
		KTEST_EXPECT_EQ(t, ctx_of(fc)->n, r.n);
		for (int i = 0; i < r.n; i++)
			KTEST_EXPECT_EQ(t, ctx_of(fc)->order[i], r.order[i]);
		put_fs_context(fc);
	}

	// The first failing piece stops the string.
	struct fs_context *fc = fs_context_for_mount(&type, 0);
	KTEST_ASSERT_TRUE(t, !IS_ERR(fc));
	char buf[64];
	strscpy(buf, "acl,size=x,noacl");
	capture_start(&cap);
	KTEST_EXPECT_EQ(t, generic_parse_monolithic(fc, buf), -EINVAL);
	capture_stop();
	KTEST_EXPECT_EQ(t, ctx_of(fc)->n, 1);
	KTEST_EXPECT_TRUE(t, capture_has(&cap, "ktestfs: Bad value for 'size'"));
	KTEST_EXPECT_EQ(t, generic_parse_monolithic(fc, nullptr), 0);
	put_fs_context(fc);
}

KTEST(fs_context, legacy_option_page)
{
	registered reg;
	KTEST_ASSERT_TRUE(t, reg.ok);
	static char value[4100];

	// Key "a" with a value of n bytes takes 1 + 1 + n; the limit is 4096 with two to spare.
	struct {
		size_t first;    // value length of the first parameter
		bool flag_after; // then a flag "b"
		int ret_first, ret_after;
	} rows[] = {
		{ 4092, false, 0, 0 },
		{ 4093, false, -EINVAL, 0 },
		{ 4091, true, 0, 0 },      // 4093 used, + 1 + 2 = 4096
		{ 4092, true, 0, -EINVAL }, // 4094 used, + 1 + 2 = 4097
	};
	for (auto &r : rows) {
		struct fs_context *fc = fs_context_for_mount(&legacy_type, 0);
		KTEST_ASSERT_TRUE(t, !IS_ERR(fc));
		memset(value, 'v', r.first);
		value[r.first] = '\0';
		capture_start(&cap);
		KTEST_EXPECT_EQ(t, vfs_parse_fs_string(fc, "a", value, r.first), r.ret_first);
		if (r.flag_after)
			KTEST_EXPECT_EQ(t, vfs_parse_fs_string(fc, "b", nullptr, 0), r.ret_after);
		capture_stop();
		bool refused = r.ret_first || r.ret_after;
		KTEST_EXPECT_EQ(t, capture_has(&cap, "VFS: Legacy: Cumulative options too large"),
				refused);
		put_fs_context(fc);
	}

	// Commas, mixing with monolithic data, and the page handed to the mount operation.
	struct fs_context *fc = fs_context_for_mount(&legacy_type, 0);
	KTEST_ASSERT_TRUE(t, !IS_ERR(fc));
	capture_start(&cap);
	KTEST_EXPECT_EQ(t, vfs_parse_fs_string(fc, "x", "1,2", 3), -EINVAL);
	KTEST_EXPECT_EQ(t, vfs_parse_fs_string(fc, "x", "1", 1), 0);
	KTEST_EXPECT_EQ(t, vfs_parse_fs_string(fc, "y", nullptr, 0), 0);
	KTEST_EXPECT_EQ(t, parse_monolithic_mount_data(fc, nullptr), -EINVAL);
	capture_stop();
	KTEST_EXPECT_TRUE(t, capture_has(&cap, "VFS: Legacy: Option 'x' contained comma"));
	KTEST_EXPECT_TRUE(t, capture_has(&cap, "fs_context: VFS: Can't mix monolithic and individual options"));
	KTEST_EXPECT_STREQ(t, *static_cast<char **>(fc->fs_private), "x=1,y");

	// A copy has a page of its own that takes further parameters.
	struct fs_context *copy = vfs_dup_fs_context(fc);
	KTEST_ASSERT_TRUE(t, !IS_ERR(copy));
	static char big[4000];
	memset(big, 'w', sizeof(big) - 1);
	KTEST_EXPECT_EQ(t, vfs_parse_fs_string(copy, "z", big, sizeof(big) - 1), 0);
	KTEST_EXPECT_EQ(t, strlen(*static_cast<char **>(copy->fs_private)), 5 + 1 + 2 + 3999u);
	KTEST_EXPECT_STREQ(t, *static_cast<char **>(fc->fs_private), "x=1,y");
	put_fs_context(copy);

	int mounts = st.legacy_mounts, supers = st.supers;
	KTEST_EXPECT_EQ(t, vfs_get_tree(fc), 0);
	KTEST_EXPECT_EQ(t, st.legacy_mounts, mounts + 1);
	KTEST_EXPECT_EQ(t, st.supers, supers + 1);
	up_write(&fc->root->d_sb->s_umount);
	put_fs_context(fc);
	KTEST_EXPECT_EQ(t, st.supers, supers);
}

KTEST(fs_context, reconfigure_checks)
{
	registered reg;
	KTEST_ASSERT_TRUE(t, reg.ok);
	int err;
	struct fs_context *mnt = mount("", &err);
	KTEST_ASSERT_TRUE(t, mnt != nullptr);
	struct super_block *sb = mnt->root->d_sb;

	struct {
		unsigned int flags, mask;
		unsigned short frozen;
		int reconf_ret;
		bool force;
		int ret;
		bool rdonly_after;
	} rows[] = {
		// A flag outside the remount mask comes first, before the frozen test.
		{ 0, 0x10000, SB_FREEZE_COMPLETE, 0, false, -EINVAL, false },
		{ (unsigned int)SB_RDONLY, (unsigned int)SB_RDONLY, SB_FREEZE_COMPLETE, 0, false, -EBUSY, false },
		{ (unsigned int)SB_RDONLY, (unsigned int)SB_RDONLY, SB_UNFROZEN, -EIO, false, -EIO, false },
		{ (unsigned int)(SB_RDONLY | SB_FORCE), (unsigned int)SB_RDONLY, SB_UNFROZEN, -EIO, true, 0, true },
		{ 0, (unsigned int)SB_RDONLY, SB_UNFROZEN, 0, false, 0, false },
		{ (unsigned int)SB_RDONLY, (unsigned int)SB_RDONLY, SB_UNFROZEN, 0, false, 0, true },
	};
	for (auto &r : rows) {
		struct fs_context *fc = fs_context_for_reconfigure(mnt->root, r.flags, r.mask);
		KTEST_ASSERT_TRUE(t, !IS_ERR(fc));
		ctx_of(fc)->reconf_ret = r.reconf_ret;
		sb->s_writers.frozen = r.frozen;
		down_write(&sb->s_umount);
		capture_start(&cap);
		KTEST_EXPECT_EQ(t, reconfigure_super(fc), r.ret);
		capture_stop();
		up_write(&sb->s_umount);
		sb->s_writers.frozen = SB_UNFROZEN;
		KTEST_EXPECT_EQ(t, sb_rdonly(sb), r.rdonly_after);
		KTEST_EXPECT_EQ(t, sb->s_readonly_remount, 0);
		if (r.force)
			KTEST_EXPECT_TRUE(t, capture_has(&cap, "forced remount of a ktestfs fs returned -5"));
		put_fs_context(fc);
	}
	KTEST_EXPECT_EQ(t, atomic_read(&sb->s_active), 1);
	put_fs_context(mnt);
	KTEST_EXPECT_EQ(t, count_instances(&type), 0);
}

KTEST(fs_context, get_tree_errors_leave_nothing)
{
	registered reg;
	KTEST_ASSERT_TRUE(t, reg.ok);
	int contexts = st.contexts, supers = st.supers;

	// A tree cannot be built twice on one context.
	int err;
	struct fs_context *fc = mount("size=1", &err);
	KTEST_ASSERT_TRUE(t, fc != nullptr);
	down_write(&fc->root->d_sb->s_umount);
	KTEST_EXPECT_EQ(t, vfs_get_tree(fc), -EBUSY);
	up_write(&fc->root->d_sb->s_umount);
	put_fs_context(fc);

	// A failing fill deactivates the half-built superblock; a failing get_tree is returned.
	st.fill_ret = -EIO;
	KTEST_EXPECT_TRUE(t, mount("", &err) == nullptr);
	KTEST_EXPECT_EQ(t, err, -EIO);
	st.fill_ret = 0;
	fc = fs_context_for_mount(&type, 0);
	KTEST_ASSERT_TRUE(t, !IS_ERR(fc));
	ctx_of(fc)->get_tree_ret = -ENOSPC;
	KTEST_EXPECT_EQ(t, vfs_get_tree(fc), -ENOSPC);
	put_fs_context(fc);

	// Bad options leave nothing either.
	capture_start(&cap);
	KTEST_EXPECT_TRUE(t, mount("uid=4294967295", &err) == nullptr);
	KTEST_EXPECT_TRUE(t, mount("bogus", &err) == nullptr);
	capture_stop();

	KTEST_EXPECT_EQ(t, st.contexts, contexts);
	KTEST_EXPECT_EQ(t, st.supers, supers);
	KTEST_EXPECT_EQ(t, count_instances(&type), 0);
}

KTEST(fs_context, dup_and_clean)
{
	registered reg;
	KTEST_ASSERT_TRUE(t, reg.ok);
	int contexts = st.contexts;

	struct fs_context *fc = fs_context_for_mount(&type, 0);
	KTEST_ASSERT_TRUE(t, !IS_ERR(fc));
	KTEST_EXPECT_EQ(t, vfs_parse_fs_string(fc, "size", "3", 1), 0);
	struct fs_context *copy = vfs_dup_fs_context(fc);
	KTEST_ASSERT_TRUE(t, !IS_ERR(copy));
	KTEST_EXPECT_TRUE(t, copy->fs_private != fc->fs_private);
	KTEST_EXPECT_EQ(t, ctx_of(copy)->last.uint_32, 3u);
	KTEST_EXPECT_EQ(t, st.contexts, contexts + 2);

	vfs_clean_context(copy);
	KTEST_EXPECT_EQ(t, copy->phase, FS_CONTEXT_AWAITING_RECONF);
	KTEST_EXPECT_EQ(t, copy->purpose, FS_CONTEXT_FOR_RECONFIGURE);
	KTEST_EXPECT_TRUE(t, copy->fs_private == nullptr);
	KTEST_EXPECT_EQ(t, finish_clean_context(copy), 0);
	KTEST_EXPECT_EQ(t, copy->phase, FS_CONTEXT_RECONF_PARAMS);
	KTEST_EXPECT_EQ(t, finish_clean_context(copy), 0);
	put_fs_context(copy);
	put_fs_context(fc);
	KTEST_EXPECT_EQ(t, st.contexts, contexts);

	// A type without a dup operation cannot be copied.
	static const struct fs_context_operations nodup = { nullptr, nullptr, nullptr, nullptr,
							    nullptr, nullptr };
	fc = fs_context_for_mount(&type, 0);
	KTEST_ASSERT_TRUE(t, !IS_ERR(fc));
	const struct fs_context_operations *saved = fc->ops;
	fc->ops = &nodup;
	KTEST_EXPECT_TRUE(t, vfs_dup_fs_context(fc) == ERR_PTR(-EOPNOTSUPP));
	fc->ops = saved;
	put_fs_context(fc);
}
