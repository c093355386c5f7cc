// sysfs: the formatting helpers, one page per show, stores that see a terminated string,
// groups with visibility, all-or-nothing file lists, duplicate names, links, mounting, and the
// files under /sys/kernel (warnings, oopses, reboot settings, boot parameters).
#include "fs/kernfs/tests/kernfs_fixture.h"
#include "lib/tests/log_watch.h"
#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/kernel.h>
#include <orvex/kobject.h>
#include <orvex/panic.h>
#include <orvex/reboot.h>
#include <orvex/signal.h>
#include <orvex/sprintf.h>
#include <orvex/statfs.h>
#include <orvex/string.h>
#include <asm/bootparam.h>
#include "fs/namei.h"

KTEST_SUITE(sysfs, KTEST_LATE);

using namespace kernfs_fixture;

namespace {

struct kernfs_root *sysfs_hierarchy() { return kernfs_root(sysfs_root_kn); }

// A sysfs mount and the node count of the hierarchy when the case began.
struct sysfs_case {
	struct file_system_type *type = get_fs_type("sysfs");
	mounted m{ type };
	unsigned long taint = tainted_mask;
	int base = settled();

	int settled()
	{
		if (m.mnt)
			shrink_dcache_sb(m.mnt->mnt_sb);
		return count_nodes(sysfs_hierarchy());
	}
	bool ok() const { return m.mnt; }
	~sysfs_case()
	{
		m.unmount();
		put_filesystem(type);
		tainted_mask = taint;
	}
	struct file *open(struct kobject *kobj, const char *name, int flags)
	{
		struct kernfs_node *kn = kernfs_walk_and_get_ns(kobj ? kobj->sd : sysfs_root_kn, name, nullptr);
		if (!kn)
			return (struct file *)ERR_PTR(-ENOENT);
		struct file *f = m.open(kn, flags);
		kernfs_put(kn);
		return f;
	}
	// The whole text of a file read in pieces of chunk bytes.
	ssize_t read_file(struct kobject *kobj, const char *name, char *buf, size_t size, size_t chunk = 4096)
	{
		struct file *f = open(kobj, name, O_RDONLY);
		if (IS_ERR(f))
			return PTR_ERR(f);
		loff_t pos = 0;
		ssize_t total = 0, n;
		while ((size_t)total < size - 1 && (n = kernel_read(f, buf + total, min(chunk, size - 1 - (size_t)total), &pos)) > 0)
			total += n;
		__fput_sync(f);
		buf[total] = 0;
		return n < 0 ? n : total;
	}
	ssize_t write_file(struct kobject *kobj, const char *name, const char *text, size_t len)
	{
		struct file *f = open(kobj, name, O_WRONLY);
		if (IS_ERR(f))
			return PTR_ERR(f);
		loff_t pos = 0;
		ssize_t n = kernel_write(f, text, len, &pos);
		__fput_sync(f);
		return n;
	}
};

struct probe {
	int shows, stores;
	size_t store_count;
	bool terminated;
	ssize_t show_len;
};
probe pr;

ssize_t probe_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	pr.shows++;
	if (pr.show_len) {
		memset(buf, 'x', (size_t)min(pr.show_len, (ssize_t)PAGE_SIZE));
		return pr.show_len;
	}
	return sysfs_emit(buf, "%d\n", pr.shows);
}

ssize_t probe_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
	pr.stores++;
	pr.store_count = count;
	pr.terminated = buf[count] == '\0';
	return (ssize_t)count;
}

struct kobj_attribute probe_attr = { { "probe", 0644 }, probe_show, probe_store };
struct kobj_attribute prealloc_attr = { { "prealloc", 0644 | SYSFS_MODE_PREALLOC }, probe_show, probe_store };

} // namespace

KTEST(sysfs, emit_refuses_misplaced_buffers)
{
	sysfs_case c;
	char *page = reinterpret_cast<char *>(__get_free_page(GFP_KERNEL));
	KTEST_ASSERT_TRUE(t, page);
	int warned = warn_count;
	KTEST_EXPECT_EQ(t, sysfs_emit(page + 1, "x"), 0);
	KTEST_EXPECT_EQ(t, sysfs_emit_at(page, 4096, "x"), 0);
	KTEST_EXPECT_EQ(t, sysfs_emit_at(page, -1, "x"), 0);
	KTEST_EXPECT_EQ(t, warn_count, warned + 3);
	KTEST_EXPECT_EQ(t, sysfs_emit(page, "%d\n", 42), 3);
	KTEST_EXPECT_EQ(t, sysfs_emit_at(page, 3, "%s", "ab"), 2);
	KTEST_EXPECT_STREQ(t, page, "42\nab");
	// A longer text stops within the page, its terminator included.
	char *big = static_cast<char *>(kmalloc(5001, GFP_KERNEL));
	memset(big, 'y', 5000);
	big[5000] = 0;
	KTEST_EXPECT_EQ(t, sysfs_emit(page, "%s", big), 4095);
	KTEST_EXPECT_EQ(t, sysfs_emit_at(page, 4000, "%s", big), 95);
	KTEST_EXPECT_EQ(t, page[4095], '\0');
	kfree(big);
	free_page((unsigned long)page);
}

KTEST(sysfs, show_store_and_page_limit)
{
	sysfs_case c;
	KTEST_ASSERT_TRUE(t, c.ok());
	struct kobject *kobj = kobject_create_and_add("ktest_attrs", nullptr);
	KTEST_ASSERT_TRUE(t, kobj);
	KTEST_ASSERT_EQ(t, sysfs_create_file(kobj, &probe_attr.attr), 0);
	KTEST_ASSERT_EQ(t, sysfs_create_file(kobj, &prealloc_attr.attr), 0);
	char *buf = static_cast<char *>(kzalloc(8192, GFP_KERNEL));
	KTEST_ASSERT_TRUE(t, buf);

	static const struct {
		ssize_t reported; // what show claims
		ssize_t read;	  // what a reader gets
		int bad_count;	  // log lines about a bad count
	} pages[] = { { 4095, 4095, 0 }, { 4096, 4095, 1 }, { 5000, 4095, 1 } };
	for (const auto &p : pages) {
		pr = {};
		pr.show_len = p.reported;
		log_watch log;
		ssize_t n = c.read_file(kobj, "probe", buf, 8192);
		if (n != p.read || log.count("returned bad count") != p.bad_count)
			ktest_fail(t, __FILE__, __LINE__, "show of %zd: read %zd", p.reported, n);
	}
	// Small reads are served from one show; a preallocated file shows on every read.
	pr = {};
	KTEST_EXPECT_EQ(t, c.read_file(kobj, "probe", buf, 64, 1), 2);
	KTEST_EXPECT_STREQ(t, buf, "1\n");
	KTEST_EXPECT_EQ(t, pr.shows, 1);
	pr = {};
	struct file *f = c.open(kobj, "prealloc", O_RDONLY);
	KTEST_ASSERT_TRUE(t, !IS_ERR(f));
	KTEST_EXPECT_EQ(t, read_at(f, buf, 1, 0), 1);
	KTEST_EXPECT_EQ(t, read_at(f, buf, 10, 1), 1);
	KTEST_EXPECT_EQ(t, pr.shows, 2);
	__fput_sync(f);

	pr = {};
	KTEST_EXPECT_EQ(t, c.write_file(kobj, "probe", "1\n", 2), 2);
	KTEST_EXPECT_EQ(t, pr.stores, 1);
	KTEST_EXPECT_EQ(t, pr.store_count, 2u);
	KTEST_EXPECT_TRUE(t, pr.terminated);
	KTEST_EXPECT_EQ(t, c.write_file(kobj, "probe", "", 0), 0);
	KTEST_EXPECT_EQ(t, pr.stores, 1);

	kfree(buf);
	kobject_put(kobj);
	KTEST_EXPECT_EQ(t, c.settled(), c.base);
}

namespace {

struct kobj_attribute g_a = { { "a", 0644 }, probe_show, probe_store };
struct kobj_attribute g_b = { { "b", 0644 }, probe_show, probe_store };
struct kobj_attribute g_c = { { "c", 0777 }, probe_show, probe_store };
struct attribute *group_attrs[] = { &g_a.attr, &g_b.attr, &g_c.attr, nullptr };

// What each member's visibility answer is, per row of the table.
umode_t visibility[3];
umode_t table_is_visible(struct kobject *, struct attribute *, int n) { return visibility[n]; }

struct attribute_group named_group = { "grp", table_is_visible, nullptr, group_attrs, nullptr };
struct attribute_group plain_group = { "plain", nullptr, nullptr, group_attrs, nullptr };

umode_t mode_of(struct kobject *kobj, const char *path)
{
	struct kernfs_node *kn = kernfs_walk_and_get_ns(kobj->sd, path, nullptr);
	umode_t mode = kn ? (umode_t)(kn->mode & 07777) : 0;
	kernfs_put(kn);
	return mode;
}

} // namespace

KTEST(sysfs, group_visibility)
{
	sysfs_case c;
	KTEST_ASSERT_TRUE(t, c.ok());
	struct kobject *kobj = kobject_create_and_add("ktest_groups", nullptr);
	KTEST_ASSERT_TRUE(t, kobj);
	static const struct {
		umode_t vis[3];
		umode_t dir, a, b, cmode; // 0: absent
	} rows[] = {
		{ { 0444, 0444, 0444 }, 0755, 0444, 0444, 0444 },
		{ { SYSFS_MODE_GROUP_INVISIBLE, 0644, 0644 }, 0, 0, 0, 0 }, // the whole group hidden
		{ { 0644, 0, 0600 }, 0755, 0644, 0, 0600 },		      // b skipped
		{ { 0644 | SYSFS_MODE_GROUP_INVISIBLE, 0644, 0777 }, 0, 0, 0, 0 },
		{ { 0200, 0644, 0777 }, 0755, 0200, 0644, 0664 },	      // c masked to 0664
	};
	for (const auto &r : rows) {
		memcpy(visibility, r.vis, sizeof(visibility));
		int ret = sysfs_create_group(kobj, &named_group);
		umode_t got[4] = { mode_of(kobj, "grp"), mode_of(kobj, "grp/a"), mode_of(kobj, "grp/b"),
				   mode_of(kobj, "grp/c") };
		if (ret || got[0] != r.dir || got[1] != r.a || got[2] != r.b || got[3] != r.cmode)
			ktest_fail(t, __FILE__, __LINE__, "row %o/%o/%o: %d, %o %o %o %o", r.vis[0], r.vis[1],
				   r.vis[2], ret, got[0], got[1], got[2], got[3]);
		sysfs_remove_group(kobj, &named_group);
		KTEST_EXPECT_EQ(t, mode_of(kobj, "grp"), 0);
	}
	// An update creates a group made invisible before, and removes one that became so.
	visibility[0] = SYSFS_MODE_GROUP_INVISIBLE;
	KTEST_EXPECT_EQ(t, sysfs_create_group(kobj, &named_group), 0);
	KTEST_EXPECT_EQ(t, mode_of(kobj, "grp"), 0);
	visibility[0] = visibility[1] = visibility[2] = 0444;
	KTEST_EXPECT_EQ(t, sysfs_update_group(kobj, &named_group), 0);
	KTEST_EXPECT_EQ(t, mode_of(kobj, "grp/a"), 0444);
	visibility[0] = SYSFS_MODE_GROUP_INVISIBLE;
	KTEST_EXPECT_EQ(t, sysfs_update_group(kobj, &named_group), 0);
	KTEST_EXPECT_EQ(t, mode_of(kobj, "grp"), 0);

	// Merging into an existing group directory, and the failure when it is missing.
	KTEST_EXPECT_EQ(t, sysfs_create_group(kobj, &plain_group), 0);
	struct kobj_attribute extra = { { "extra", 0444 }, probe_show, nullptr };
	struct attribute *extra_attrs[] = { &extra.attr, nullptr };
	struct attribute_group merge = { "plain", nullptr, nullptr, extra_attrs, nullptr };
	struct attribute_group missing = { "nowhere", nullptr, nullptr, extra_attrs, nullptr };
	KTEST_EXPECT_EQ(t, sysfs_merge_group(kobj, &merge), 0);
	KTEST_EXPECT_EQ(t, mode_of(kobj, "plain/extra"), 0444);
	KTEST_EXPECT_EQ(t, sysfs_merge_group(kobj, &missing), -ENOENT);
	sysfs_unmerge_group(kobj, &merge);
	KTEST_EXPECT_EQ(t, mode_of(kobj, "plain/extra"), 0);
	sysfs_remove_group(kobj, &plain_group);
	kobject_put(kobj);
	KTEST_EXPECT_EQ(t, c.settled(), c.base);
}

KTEST(sysfs, failed_file_list_leaves_none)
{
	sysfs_case c;
	KTEST_ASSERT_TRUE(t, c.ok());
	struct kobject *kobj = kobject_create_and_add("ktest_files", nullptr);
	KTEST_ASSERT_TRUE(t, kobj);
	// The third entry repeats the first and fails.
	const struct attribute *files[] = { &g_a.attr, &g_b.attr, &g_a.attr, nullptr };
	log_watch log;
	KTEST_EXPECT_EQ(t, sysfs_create_files(kobj, files), -EEXIST);
	KTEST_EXPECT_EQ(t, log.count("sysfs: cannot create duplicate filename '/ktest_files/a'"), 1);
	KTEST_EXPECT_EQ(t, mode_of(kobj, "a"), 0);
	KTEST_EXPECT_EQ(t, mode_of(kobj, "b"), 0);
	const struct attribute *good[] = { &g_a.attr, &g_b.attr, nullptr };
	KTEST_EXPECT_EQ(t, sysfs_create_files(kobj, good), 0);
	KTEST_EXPECT_EQ(t, sysfs_chmod_file(kobj, &g_a.attr, 0400), 0);
	KTEST_EXPECT_EQ(t, mode_of(kobj, "a"), 0400);
	// An owner change is kept by the node: a fresh inode shows it.
	KTEST_EXPECT_EQ(t, sysfs_file_change_owner(kobj, "a", kuid_t{ 5 }, kgid_t{ 6 }), 0);
	KTEST_EXPECT_EQ(t, sysfs_file_change_owner(kobj, "none", kuid_t{ 5 }, kgid_t{ 6 }), -ENOENT);
	c.settled();
	struct kernfs_node *kn = kernfs_find_and_get(kobj->sd, "a");
	KTEST_ASSERT_TRUE(t, kn);
	struct dentry *d = kernfs_node_dentry(kn, c.m.mnt->mnt_sb);
	KTEST_ASSERT_TRUE(t, !IS_ERR(d));
	KTEST_EXPECT_EQ(t, d_inode(d)->i_uid.val, 5u);
	KTEST_EXPECT_EQ(t, d_inode(d)->i_gid.val, 6u);
	dput(d);
	kernfs_put(kn);
	sysfs_remove_files(kobj, good);
	KTEST_EXPECT_EQ(t, mode_of(kobj, "b"), 0);

	// A duplicate directory: the warning names the parent's path.
	struct kobject *child = kobject_create_and_add("child", kobj);
	KTEST_ASSERT_TRUE(t, child);
	log.reset();
	KTEST_EXPECT_TRUE(t, kobject_create_and_add("child", kobj) == nullptr);
	KTEST_EXPECT_EQ(t, log.count("sysfs: cannot create duplicate filename '/ktest_files/child'"), 1);
	kobject_put(child);
	kobject_put(kobj);
	KTEST_EXPECT_EQ(t, c.settled(), c.base);
}

KTEST(sysfs, links_between_objects)
{
	sysfs_case c;
	KTEST_ASSERT_TRUE(t, c.ok());
	struct kobject *a = kobject_create_and_add("ktest_link_a", nullptr);
	struct kobject *b = kobject_create_and_add("ktest_link_b", nullptr);
	KTEST_ASSERT_TRUE(t, a && b);
	KTEST_EXPECT_EQ(t, sysfs_create_link(a, b, "to_b"), 0);
	KTEST_EXPECT_EQ(t, sysfs_create_link_nowarn(a, b, "to_b"), -EEXIST);
	// A link read through the VFS names the target relative to the link.
	struct kernfs_node *kn = kernfs_find_and_get(a->sd, "to_b");
	KTEST_ASSERT_TRUE(t, kn && kernfs_type(kn) == KERNFS_LINK);
	struct dentry *d = kernfs_node_dentry(kn, c.m.mnt->mnt_sb);
	KTEST_ASSERT_TRUE(t, !IS_ERR(d));
	struct delayed_call done = {};
	const char *text = d_inode(d)->i_op->get_link(d, d_inode(d), &done);
	KTEST_EXPECT_STREQ(t, IS_ERR(text) ? "error" : text, "../ktest_link_b");
	do_delayed_call(&done);
	dput(d);
	kernfs_put(kn);
	// Renaming needs a link to that very target.
	struct kobject *child = kobject_create_and_add("sub", a);
	KTEST_ASSERT_TRUE(t, child);
	KTEST_EXPECT_EQ(t, sysfs_rename_link_ns(a, b, "sub", "x", nullptr), -EINVAL);
	KTEST_EXPECT_EQ(t, sysfs_rename_link_ns(a, child, "to_b", "x", nullptr), -EINVAL);
	KTEST_EXPECT_EQ(t, sysfs_link_change_owner(a, child, "to_b", kuid_t{ 1 }, kgid_t{ 1 }), -EINVAL);
	KTEST_EXPECT_EQ(t, sysfs_link_change_owner(a, b, "to_b", kuid_t{ 1 }, kgid_t{ 1 }), 0);
	KTEST_EXPECT_EQ(t, sysfs_rename_link_ns(a, b, "to_b", "renamed", nullptr), 0);
	KTEST_EXPECT_EQ(t, sysfs_rename_link_ns(a, b, "to_b", "again", nullptr), -ENOENT);
	sysfs_remove_link(a, "renamed");
	kobject_put(child);
	// A target that is gone gets no link.
	kobject_del(b);
	KTEST_EXPECT_EQ(t, sysfs_create_link(a, b, "late"), -ENOENT);
	kobject_put(b);
	kobject_put(a);
	KTEST_EXPECT_EQ(t, c.settled(), c.base);
}

KTEST(sysfs, mounts_share_a_superblock)
{
	sysfs_case c;
	KTEST_ASSERT_TRUE(t, c.ok());
	mounted again(c.type);
	KTEST_ASSERT_TRUE(t, again.mnt);
	KTEST_EXPECT_TRUE(t, again.mnt->mnt_sb == c.m.mnt->mnt_sb);
	struct kstatfs st = {};
	KTEST_EXPECT_EQ(t, c.m.mnt->mnt_sb->s_op->statfs(c.m.mnt->mnt_root, &st), 0);
	KTEST_EXPECT_EQ(t, (unsigned long)st.f_type, 0x62656572UL);
	KTEST_EXPECT_EQ(t, st.f_bsize, 4096);
	KTEST_EXPECT_TRUE(t, fs_kobj && fs_kobj->sd->parent == sysfs_root_kn);
	KTEST_EXPECT_STREQ(t, kobject_name(fs_kobj), "fs");
}

KTEST(sysfs, kernel_directory_files)
{
	sysfs_case c;
	KTEST_ASSERT_TRUE(t, c.ok());
	KTEST_ASSERT_TRUE(t, kernel_kobj != nullptr);
	char buf[64], want[64];
	snprintf(want, sizeof(want), "%d\n", warn_count);
	KTEST_EXPECT_EQ(t, c.read_file(kernel_kobj, "warn_count", buf, sizeof(buf)), (ssize_t)strlen(want));
	KTEST_EXPECT_STREQ(t, buf, want);
	snprintf(want, sizeof(want), "%d\n", atomic_read(&oops_count));
	c.read_file(kernel_kobj, "oops_count", buf, sizeof(buf));
	KTEST_EXPECT_STREQ(t, buf, want);
	KTEST_EXPECT_EQ(t, c.write_file(kernel_kobj, "warn_count", "1", 1), -EACCES);

	// The reboot settings, each put back afterwards.
	enum reboot_mode mode = reboot_mode;
	enum reboot_type type = reboot_type;
	int force = reboot_force, cpu = reboot_cpu, deflt = reboot_default;
	static const struct {
		const char *file, *write;
		ssize_t ret;
		const char *reads;
	} rows[] = {
		{ "reboot/type", "triple\n", 7, "triple\n" },
		{ "reboot/type", "foo", -EINVAL, "triple\n" },
		{ "reboot/type", "pci", 3, "pci\n" },
		{ "reboot/mode", "warmth", 6, "warm\n" }, // four characters decide
		{ "reboot/mode", "hot", -EINVAL, "warm\n" },
		{ "reboot/force", "1", 1, "1\n" },
		{ "reboot/force", "maybe", -EINVAL, "1\n" },
		{ "reboot/cpu", "0x0", 3, "0\n" },
		{ "reboot/cpu", "100000", -ERANGE, "0\n" },
	};
	for (const auto &r : rows) {
		ssize_t ret = c.write_file(kernel_kobj, r.file, r.write, strlen(r.write));
		c.read_file(kernel_kobj, r.file, buf, sizeof(buf));
		if (ret != r.ret || strcmp(buf, r.reads))
			ktest_fail(t, __FILE__, __LINE__, "%s <- '%s': %zd, reads '%s'", r.file, r.write, ret, buf);
	}
	KTEST_EXPECT_EQ(t, reboot_default, 0);
	reboot_mode = mode;
	reboot_type = type;
	reboot_force = force;
	reboot_cpu = cpu;
	reboot_default = deflt;
}

KTEST(sysfs, boot_parameter_files)
{
	sysfs_case c;
	KTEST_ASSERT_TRUE(t, c.ok());
	char want[16], buf[16];
	snprintf(want, sizeof(want), "0x%04x\n", boot_params.hdr.version);
	KTEST_EXPECT_EQ(t, c.read_file(kernel_kobj, "boot_params/version", buf, sizeof(buf)), 7);
	KTEST_EXPECT_STREQ(t, buf, want);

	char *data = static_cast<char *>(kzalloc(8192, GFP_KERNEL));
	KTEST_ASSERT_TRUE(t, data);
	KTEST_EXPECT_EQ(t, c.read_file(kernel_kobj, "boot_params/data", data, 8192), 4096);
	KTEST_EXPECT_MEMEQ(t, data, &boot_params, 4096);
	struct file *f = c.open(kernel_kobj, "boot_params/data", O_RDONLY);
	KTEST_ASSERT_TRUE(t, !IS_ERR(f));
	KTEST_EXPECT_EQ(t, read_at(f, data, 16, 4096), 0);
	KTEST_EXPECT_EQ(t, read_at(f, data, 16, 5000), 0);
	KTEST_EXPECT_EQ(t, read_at(f, data, 16, 4090), 6);
	__fput_sync(f);
	KTEST_EXPECT_EQ(t, c.write_file(kernel_kobj, "boot_params/data", "x", 1), -EACCES);

	// The setup_data directory is there exactly when the loader passed a list.
	struct kernfs_node *sd = kernfs_walk_and_get_ns(kernel_kobj->sd, "boot_params/setup_data", nullptr);
	KTEST_EXPECT_EQ(t, sd != nullptr, boot_params.hdr.setup_data != 0);
	if (sd) {
		struct kernfs_node *node0 = kernfs_walk_and_get_ns(sd, "0/data", nullptr);
		KTEST_ASSERT_TRUE(t, node0);
		loff_t size = node0->attr.size;
		struct file *nf = c.m.open(node0, O_RDONLY);
		KTEST_ASSERT_TRUE(t, !IS_ERR(nf));
		KTEST_EXPECT_EQ(t, read_at(nf, data, 16, size), 0);
		__fput_sync(nf);
		kernfs_put(node0);
		kernfs_put(sd);
	}
	kfree(data);
}
