// The start-up mount tree, the mount call through its kernel-side entry, propagation between
// shared mounts, mount namespaces (copies, joining, pivot_root, the per-user limit) and the
// path names of dentries, on ramfs trees in private namespaces.
#include "ns_fixture.h"
#include "mount_fixture.h"
#include "kernel/tests/console_capture.h"
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/fs_context.h>
#include <orvex/fs_parser.h>
#include <orvex/init.h>
#include <orvex/sched/task.h>
#include <orvex/shmem_fs.h>
#include <orvex/sched/user.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/user_namespace.h>
#include "lib/tests/user_pages_fixture.h"

extern "C" bool is_tmpfs;

extern const struct ktest_suite ktest_suite_mount;
extern "C" struct file_system_type rootfs_fs_type;

namespace {

using namespace ns_fixture;

// ---- The start-up tree ----

KTEST(mount, start_up_tree)
{
	struct mnt_namespace *ns = init_task.nsproxy->mnt_ns;
	KTEST_ASSERT_TRUE(t, ns != nullptr);
	KTEST_EXPECT_EQ(t, ns->seq, 2ull);
	struct mount *root = ns->root;
	KTEST_ASSERT_TRUE(t, root != nullptr);
	KTEST_EXPECT_TRUE(t, root->mnt.mnt_sb->s_type == &rootfs_fs_type);
	// A tmpfs unless "rootfstype=" named other types without it.
	KTEST_EXPECT_EQ(t, root->mnt.mnt_sb->s_magic, is_tmpfs ? TMPFS_MAGIC : RAMFS_MAGIC);
	KTEST_EXPECT_TRUE(t, root->mnt.mnt_flags & MNT_LOCKED);
	KTEST_EXPECT_TRUE(t, !mnt_has_parent(root) && root->mnt_ns == ns);
	// The start-up task's root and working directory, which the first process shares.
	KTEST_EXPECT_TRUE(t, init_fs.root.mnt == &root->mnt && init_fs.root.dentry == root->mnt.mnt_root);
	KTEST_EXPECT_TRUE(t, init_fs.pwd.mnt == &root->mnt && init_fs.pwd.dentry == root->mnt.mnt_root);
	// "initramfs_options=" is the mount data of the root: mode=0700 on the test boot that
	// gives it, the default otherwise.
	umode_t want = strstr(saved_command_line, "initramfs_options=mode=0700") ? 0700
		       : is_tmpfs					     ? 01777
									     : 0755;
	KTEST_EXPECT_EQ(t, root->mnt.mnt_root->d_inode->i_mode & 07777, want);
	// The root of the first namespace cannot be unmounted.
	struct path p = { mntget(&root->mnt), dget(root->mnt.mnt_root) };
	KTEST_EXPECT_EQ(t, path_umount(&p, MNT_DETACH), -EINVAL);
}

// ---- The mount call ----

// A type that takes a subtype after its name ("subfs.sub").
constinit char last_subtype[16];

int subfs_param(struct fs_context *, struct fs_parameter *param)
{
	if (strcmp(param->key, "subtype"))
		return -ENOPARAM;
	strscpy(last_subtype, param->string, sizeof(last_subtype));
	return 0;
}

int subfs_init(struct fs_context *fc)
{
	int err = ramfs_init_fs_context(fc);
	if (!err) {
		static struct fs_context_operations ops;
		ops = *fc->ops;
		ops.parse_param = subfs_param;
		fc->ops = &ops;
	}
	return err;
}

struct file_system_type subfs_type = {
	.name = "subfs",
	.fs_flags = FS_HAS_SUBTYPE,
	.init_fs_context = subfs_init,
	.parameters = nullptr,
	.mount = nullptr,
	.kill_sb = ramfs_kill_sb,
	.owner = nullptr,
	.next = nullptr,
	.fs_supers = {},
};

void flags_body(struct ktest *t, struct world &w)
{
	static const struct {
		unsigned long flags;
		const char *type;
		int err;
		int set, clear; // mount flags the new mount has and has not
	} rows[] = {
		{ 0xC0ED0000UL | MS_RDONLY, "ramfs", 0, MNT_READONLY | MNT_RELATIME, 0 },
		{ 0, "ramfs", 0, MNT_RELATIME, MNT_READONLY | MNT_NOATIME },
		{ MS_STRICTATIME, "ramfs", 0, 0, MNT_RELATIME | MNT_NOATIME },
		{ MS_NOATIME | MS_NOSUID | MS_NODEV, "ramfs", 0, MNT_NOATIME | MNT_NOSUID | MNT_NODEV, MNT_RELATIME },
		{ 0x80000000UL, "ramfs", -EINVAL, 0, 0 },
		{ MS_SHARED | MS_PRIVATE, "ramfs", -EINVAL, 0, 0 },
		{ 0, "nosuchfs", -ENODEV, 0, 0 },
		{ 0, nullptr, -EINVAL, 0, 0 },
		{ 0, "subfs.", -EINVAL, 0, 0 },
		{ 0, "subfs.sub", 0, MNT_RELATIME, 0 },
		{ MS_MANDLOCK, "ramfs", 0, MNT_RELATIME, 0 },
	};
	KTEST_ASSERT_TRUE(t, make(w.r(), "m", S_IFDIR | 0755) != nullptr);
	unsigned int before = w.ns->nr_mounts;
	static console_capture capture;
	capture_start(&capture);
	for (const auto &row : rows) {
		int err = do_mount("none", "/m", row.type, row.flags, nullptr);
		if (err != row.err) {
			ktest_fail(t, __FILE__, __LINE__, "flags %#lx type %s: %d, expected %d", row.flags,
				   row.type ? row.type : "(none)", err, row.err);
			continue;
		}
		if (err) {
			KTEST_EXPECT_EQ(t, w.ns->nr_mounts, before);
			continue;
		}
		struct mount *m = mount_of("/m");
		KTEST_ASSERT_TRUE(t, m && m != w.scratch_mnt());
		if ((m->mnt.mnt_flags & row.set) != row.set || (m->mnt.mnt_flags & row.clear))
			ktest_fail(t, __FILE__, __LINE__, "flags %#lx: mount flags %#x", row.flags,
				   m->mnt.mnt_flags);
		struct path p = { mntget(&m->mnt), dget(m->mnt.mnt_root) };
		KTEST_EXPECT_EQ(t, path_umount(&p, 0), 0);
		KTEST_EXPECT_EQ(t, w.ns->nr_mounts, before);
	}
	capture_stop();
	KTEST_EXPECT_STREQ(t, last_subtype, "sub");
	// The deprecation notice of MS_MANDLOCK, whole (each line as the console shows it)
	// and once per boot.
	static const char *const notice[] = {
		"WARNING: The mand mount option has been deprecated and",
		"         and is ignored by this kernel. Remove the mand",
		"         option from the mount to silence this warning.",
	};
	for (const char *line : notice)
		if (capture_count(&capture, line) != 1)
			ktest_fail(t, __FILE__, __LINE__, "\"%s\" seen %d times", line, capture_count(&capture, line));
	KTEST_EXPECT_EQ(t, capture_count(&capture, "=======================================================\n"), 2);
	capture_start(&capture);
	KTEST_EXPECT_EQ(t, do_mount("none", "/m", "ramfs", MS_MANDLOCK, nullptr), 0);
	capture_stop();
	KTEST_EXPECT_EQ(t, capture_count(&capture, "mand mount option"), 0);
	struct mount *m = mount_of("/m");
	KTEST_ASSERT_TRUE(t, m && m != w.scratch_mnt());
	struct path p = { mntget(&m->mnt), dget(m->mnt.mnt_root) };
	KTEST_EXPECT_EQ(t, path_umount(&p, 0), 0);
}

KTEST(mount, call_flags)
{
	KTEST_ASSERT_EQ(t, register_filesystem(&subfs_type), 0);
	run(t, flags_body);
	unregister_filesystem(&subfs_type);
}

void remount_body(struct ktest *t, struct world &w)
{
	KTEST_ASSERT_TRUE(t, make(w.r(), "m", S_IFDIR | 0755) != nullptr);
	KTEST_ASSERT_EQ(t, do_mount("none", "/m", "ramfs", MS_NOATIME, nullptr), 0);
	struct mount *m = mount_of("/m");
	KTEST_ASSERT_TRUE(t, m != nullptr);

	// A writer keeps the mount writable: making it read-only is refused.
	KTEST_ASSERT_EQ(t, mnt_get_write_access(&m->mnt), 0);
	KTEST_EXPECT_EQ(t, do_mount(nullptr, "/m", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), -EBUSY);
	KTEST_EXPECT_FALSE(t, m->mnt.mnt_flags & MNT_READONLY);
	mnt_put_write_access(&m->mnt);
	KTEST_EXPECT_EQ(t, do_mount(nullptr, "/m", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
	KTEST_EXPECT_TRUE(t, m->mnt.mnt_flags & MNT_READONLY);
	// Without access-time flags a remount keeps them; MS_RELATIME alone sets relatime.
	KTEST_EXPECT_TRUE(t, m->mnt.mnt_flags & MNT_NOATIME);
	KTEST_EXPECT_EQ(t, do_mount(nullptr, "/m", nullptr, MS_REMOUNT | MS_BIND, nullptr), 0);
	KTEST_EXPECT_TRUE(t, (m->mnt.mnt_flags & MNT_NOATIME) && !(m->mnt.mnt_flags & MNT_READONLY));
	KTEST_EXPECT_EQ(t, do_mount(nullptr, "/m", nullptr, MS_REMOUNT | MS_BIND | MS_RELATIME, nullptr), 0);
	KTEST_EXPECT_EQ(t, m->mnt.mnt_flags & MNT_ATIME_MASK, MNT_RELATIME);
	// A locked read-only flag cannot be cleared.
	m->mnt.mnt_flags |= MNT_READONLY | MNT_LOCK_READONLY;
	KTEST_EXPECT_EQ(t, do_mount(nullptr, "/m", nullptr, MS_REMOUNT | MS_BIND, nullptr), -EPERM);
	m->mnt.mnt_flags &= ~(MNT_READONLY | MNT_LOCK_READONLY);
	// A superblock remount to read-only and back.
	KTEST_EXPECT_EQ(t, do_mount(nullptr, "/m", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
	KTEST_EXPECT_TRUE(t, sb_rdonly(m->mnt.mnt_sb));
	KTEST_EXPECT_EQ(t, do_mount(nullptr, "/m", nullptr, MS_REMOUNT, nullptr), 0);
	KTEST_EXPECT_FALSE(t, sb_rdonly(m->mnt.mnt_sb));
	// Not the root of a mount.
	KTEST_EXPECT_EQ(t, do_mount(nullptr, "/", nullptr, MS_REMOUNT | MS_BIND, nullptr), 0);
	KTEST_ASSERT_TRUE(t, make(w.r(), "sub", S_IFDIR | 0755) != nullptr);
	KTEST_EXPECT_EQ(t, do_mount(nullptr, "/sub", nullptr, MS_REMOUNT | MS_BIND, nullptr), -EINVAL);
}

KTEST(mount, remount) { run(t, remount_body); }

void bind_move_body(struct ktest *t, struct world &w)
{
	struct dentry *a = make(w.r(), "a", S_IFDIR | 0755);
	KTEST_ASSERT_TRUE(t, a && make(a, "inner", S_IFDIR | 0755) && make(w.r(), "b", S_IFDIR | 0755));
	unsigned int before = w.ns->nr_mounts;

	// A bind shows the source's directory at the target.
	KTEST_EXPECT_EQ(t, do_mount("", "/b", nullptr, MS_BIND, nullptr), -EINVAL);
	KTEST_EXPECT_EQ(t, do_mount(nullptr, "/b", nullptr, MS_BIND, nullptr), -EINVAL);
	KTEST_ASSERT_EQ(t, do_mount("/a", "/b", nullptr, MS_BIND, nullptr), 0);
	struct mount *b = mount_of("/b");
	KTEST_ASSERT_TRUE(t, b && b != w.scratch_mnt());
	KTEST_EXPECT_TRUE(t, b->mnt.mnt_root == a && b->mnt.mnt_sb == w.r()->d_sb);
	KTEST_EXPECT_EQ(t, w.ns->nr_mounts, before + 1);

	// A move below itself loops; a move elsewhere goes.
	KTEST_ASSERT_TRUE(t, make(w.r(), "c", S_IFDIR | 0755) != nullptr);
	KTEST_EXPECT_EQ(t, do_mount("/b", "/b/inner", nullptr, MS_MOVE, nullptr), -ELOOP);
	KTEST_EXPECT_EQ(t, do_mount("/b/inner", "/c", nullptr, MS_MOVE, nullptr), -EINVAL); // not a mount root
	KTEST_ASSERT_EQ(t, do_mount("/b", "/c", nullptr, MS_MOVE, nullptr), 0);
	KTEST_EXPECT_TRUE(t, mount_of("/c") == b && mount_of("/b") == w.scratch_mnt());
	KTEST_EXPECT_EQ(t, w.ns->nr_mounts, before + 1);

	// An unbindable source cannot be bound.
	KTEST_ASSERT_EQ(t, do_mount(nullptr, "/c", nullptr, MS_UNBINDABLE, nullptr), 0);
	KTEST_EXPECT_EQ(t, do_mount("/c", "/b", nullptr, MS_BIND, nullptr), -EINVAL);
	KTEST_EXPECT_EQ(t, w.ns->nr_mounts, before + 1);
	struct path p = { mntget(&b->mnt), dget(b->mnt.mnt_root) };
	KTEST_EXPECT_EQ(t, path_umount(&p, 0), 0);
	KTEST_EXPECT_EQ(t, w.ns->nr_mounts, before);
}

KTEST(mount, bind_and_move) { run(t, bind_move_body); }

// An automount that finds its place taken gives 0 and releases its mount; one of the
// place's own superblock and root loops; a submount below a superblock of another user
// namespace is refused.
void automount_body(struct ktest *t, struct world &w)
{
	struct dentry *d = make(w.r(), "auto", S_IFDIR | 0755);
	KTEST_ASSERT_TRUE(t, d != nullptr);
	struct path place = { w.scratch.mnt, d };
	struct vfsmount *m = vfs_kern_mount(&ramfs_fs_type, 0, "auto", nullptr);
	KTEST_ASSERT_TRUE(t, !IS_ERR(m));
	// Ours, then the caller's and the tree's.
	mntget(m);
	mntget(m);
	KTEST_ASSERT_EQ(t, do_mount("none", "/auto", "ramfs", 0, nullptr), 0);
	struct mount *first = mount_of("/auto");
	unsigned int nr = w.ns->nr_mounts;
	KTEST_EXPECT_EQ(t, finish_automount(m, &place), 0);
	KTEST_EXPECT_EQ(t, mnt_get_count(real_mount(m)), 1);
	KTEST_EXPECT_TRUE(t, mount_of("/auto") == first && w.ns->nr_mounts == nr);
	mntput(m);
	struct path p = { mntget(&first->mnt), dget(first->mnt.mnt_root) };
	KTEST_EXPECT_EQ(t, path_umount(&p, 0), 0);

	// The place's own superblock with the place as root.
	struct mount *self = clone_mnt(real_mount(w.scratch.mnt), d, 0);
	KTEST_ASSERT_TRUE(t, !IS_ERR(self));
	mntget(&self->mnt);
	mntget(&self->mnt);
	KTEST_EXPECT_EQ(t, finish_automount(&self->mnt, &place), -ELOOP);
	KTEST_EXPECT_EQ(t, mnt_get_count(self), 1);
	mntput(&self->mnt);

	struct user_namespace *saved = d->d_sb->s_user_ns;
	struct user_namespace other = {};
	d->d_sb->s_user_ns = &other;
	struct vfsmount *sub = vfs_submount(d, &ramfs_fs_type, "sub", nullptr);
	d->d_sb->s_user_ns = saved;
	KTEST_EXPECT_EQ(t, IS_ERR(sub) ? PTR_ERR(sub) : 0L, (long)-EPERM);
	if (!IS_ERR(sub))
		mntput(sub);
	sub = vfs_submount(d, &ramfs_fs_type, "sub", nullptr);
	KTEST_EXPECT_TRUE(t, !IS_ERR(sub) && (sub->mnt_sb->s_flags & SB_SUBMOUNT));
	if (!IS_ERR(sub))
		mntput(sub);
}

KTEST(mount, automount_and_submount) { run(t, automount_body); }

// A move beneath a mount: the moved mount goes between the target and its parent, the
// target staying on top; refused for a target that is not a mount root, the caller's root,
// locked or an ancestor of the source, for a source with a mount on it, and where the
// parent's propagation would cover the target.
int move_beneath(const char *from, const char *to)
{
	struct path f, t;
	int err = kern_path(from, LOOKUP_FOLLOW_TRAILING, &f);
	if (err)
		return err;
	err = kern_path(to, LOOKUP_FOLLOW_TRAILING, &t);
	if (!err) {
		err = do_move_mount(&f, &t, true);
		path_put(&t);
	}
	path_put(&f);
	return err;
}

void beneath_body(struct ktest *t, struct world &w)
{
	struct dentry *td = make(w.r(), "t", S_IFDIR | 0755);
	KTEST_ASSERT_TRUE(t, td && make(w.r(), "src", S_IFDIR | 0755) && make(w.r(), "c", S_IFDIR | 0755));
	unsigned int before = w.ns->nr_mounts;
	KTEST_ASSERT_EQ(t, do_mount("none", "/t", "ramfs", 0, nullptr), 0);
	KTEST_ASSERT_EQ(t, do_mount("none", "/src", "ramfs", 0, nullptr), 0);
	struct mount *a = mount_of("/t"), *b = mount_of("/src");
	KTEST_ASSERT_TRUE(t, a && b && a != b);
	KTEST_ASSERT_TRUE(t, make(a->mnt.mnt_root, "inner", S_IFDIR | 0755) != nullptr);

	KTEST_EXPECT_EQ(t, move_beneath("/src", "/t/inner"), -EINVAL); // not a mount root
	KTEST_EXPECT_EQ(t, move_beneath("/src", "/"), -EINVAL);	       // the caller's root
	a->mnt.mnt_flags |= MNT_LOCKED;
	KTEST_EXPECT_EQ(t, move_beneath("/src", "/t"), -EINVAL);
	a->mnt.mnt_flags &= ~MNT_LOCKED;
	// The source inside the target.
	KTEST_ASSERT_EQ(t, do_mount("none", "/t/inner", "ramfs", 0, nullptr), 0);
	KTEST_EXPECT_EQ(t, move_beneath("/t/inner", "/t"), -EINVAL);
	struct mount *y = mount_of("/t/inner");
	struct path p = { mntget(&y->mnt), dget(y->mnt.mnt_root) };
	KTEST_EXPECT_EQ(t, path_umount(&p, 0), 0);
	// A mount on the source's root.
	KTEST_ASSERT_EQ(t, do_mount("none", "/src", "ramfs", 0, nullptr), 0);
	struct path from = { mntget(&b->mnt), dget(b->mnt.mnt_root) }, to;
	KTEST_ASSERT_EQ(t, kern_path("/t", LOOKUP_FOLLOW_TRAILING, &to), 0);
	KTEST_EXPECT_EQ(t, do_move_mount(&from, &to, true), -EINVAL);
	path_put(&to);
	path_put(&from);
	struct mount *x = mount_of("/src");
	p = { mntget(&x->mnt), dget(x->mnt.mnt_root) };
	KTEST_EXPECT_EQ(t, path_umount(&p, 0), 0);
	KTEST_EXPECT_EQ(t, w.ns->nr_mounts, before + 2);

	// The move: b between a and the scratch mount, a still on top.
	KTEST_ASSERT_EQ(t, move_beneath("/src", "/t"), 0);
	KTEST_EXPECT_TRUE(t, mount_of("/t") == a && mount_of("/src") == w.scratch_mnt());
	KTEST_EXPECT_TRUE(t, a->mnt_parent == b && a->mnt_mountpoint == b->mnt.mnt_root);
	KTEST_EXPECT_TRUE(t, b->mnt_parent == w.scratch_mnt() && b->mnt_mountpoint == td);
	KTEST_EXPECT_EQ(t, w.ns->nr_mounts, before + 2);
	// Unmounting the top uncovers the moved mount.
	p = { mntget(&a->mnt), dget(a->mnt.mnt_root) };
	KTEST_EXPECT_EQ(t, path_umount(&p, 0), 0);
	KTEST_EXPECT_TRUE(t, mount_of("/t") == b);
	p = { mntget(&b->mnt), dget(b->mnt.mnt_root) };
	KTEST_EXPECT_EQ(t, path_umount(&p, 0), 0);

	// A shared mount with a peer bound on its own root: a copy beneath the peer would
	// propagate onto the peer itself.
	KTEST_ASSERT_EQ(t, do_mount("none", "/c", "ramfs", 0, nullptr), 0);
	KTEST_ASSERT_EQ(t, do_mount(nullptr, "/c", nullptr, MS_SHARED, nullptr), 0);
	struct mount *c = mount_of("/c");
	KTEST_ASSERT_EQ(t, do_mount("/c", "/c", nullptr, MS_BIND, nullptr), 0);
	struct mount *peer = mount_of("/c");
	KTEST_ASSERT_TRUE(t, peer != c && peer->mnt_parent == c && peer->mnt_group_id == c->mnt_group_id);
	KTEST_ASSERT_EQ(t, do_mount("none", "/src", "ramfs", 0, nullptr), 0);
	KTEST_EXPECT_EQ(t, move_beneath("/src", "/c"), -EINVAL);
	KTEST_EXPECT_TRUE(t, mount_of("/c") == peer && peer->mnt_parent == c);
	struct mount *m = mount_of("/src");
	p = { mntget(&m->mnt), dget(m->mnt.mnt_root) };
	KTEST_EXPECT_EQ(t, path_umount(&p, 0), 0);
	p = { mntget(&peer->mnt), dget(peer->mnt.mnt_root) };
	KTEST_EXPECT_EQ(t, path_umount(&p, 0), 0);
	p = { mntget(&c->mnt), dget(c->mnt.mnt_root) };
	KTEST_EXPECT_EQ(t, path_umount(&p, 0), 0);
	KTEST_EXPECT_EQ(t, w.ns->nr_mounts, before);
}

KTEST(mount, move_beneath) { run(t, beneath_body); }

// ---- Propagation ----

// The lowest free peer-group id, probed by taking one and giving it back.
int free_group_id()
{
	struct mount probe = {};
	if (mnt_alloc_group_id(&probe))
		return -1;
	int id = probe.mnt_group_id;
	mnt_release_group_id(&probe);
	return id;
}

struct prop_world {
	struct mount *p[4] = {};
};

// p1 with its own ramfs, shared; p2, p3 peers of it; p4 a slave of the group.
bool build_group(struct ktest *t, struct world &w, prop_world &pw, int peers, bool slave)
{
	static const char *const names[] = { "/p1", "/p2", "/p3", "/p4" };
	for (int i = 0; i < 4; i++)
		if (!make(w.r(), names[i] + 1, S_IFDIR | 0755))
			return false;
	if (do_mount("none", "/p1", "ramfs", 0, nullptr) ||
	    do_mount(nullptr, "/p1", nullptr, MS_SHARED, nullptr))
		return false;
	for (int i = 1; i <= peers; i++)
		if (do_mount("/p1", names[i], nullptr, MS_BIND, nullptr))
			return false;
	if (slave && (do_mount("/p1", "/p4", nullptr, MS_BIND, nullptr) ||
		      do_mount(nullptr, "/p4", nullptr, MS_SLAVE, nullptr)))
		return false;
	for (int i = 0; i < 4; i++)
		pw.p[i] = mount_of(names[i]);
	KTEST_EXPECT_TRUE(t, pw.p[0]->mnt_group_id != 0);
	return true;
}

void peers_body(struct ktest *t, struct world &w)
{
	prop_world pw;
	int free_id = free_group_id();
	unsigned int before = w.ns->nr_mounts;
	KTEST_ASSERT_TRUE(t, build_group(t, w, pw, 1, false));
	struct dentry *x = make(pw.p[0]->mnt.mnt_root, "x", S_IFDIR | 0755);
	KTEST_ASSERT_TRUE(t, x != nullptr);
	KTEST_EXPECT_EQ(t, pw.p[1]->mnt_group_id, pw.p[0]->mnt_group_id);

	// A mount under one peer appears under the other, and joins their sharing.
	KTEST_ASSERT_EQ(t, do_mount("none", "/p1/x", "ramfs", 0, nullptr), 0);
	struct mount *orig = mounted_at(pw.p[0], x), *copy = mounted_at(pw.p[1], x);
	KTEST_ASSERT_TRUE(t, orig && copy && orig != copy);
	KTEST_EXPECT_TRUE(t, copy->mnt.mnt_sb == orig->mnt.mnt_sb);
	KTEST_EXPECT_TRUE(t, IS_MNT_SHARED(copy) && copy->mnt_group_id == orig->mnt_group_id);
	KTEST_EXPECT_EQ(t, w.ns->nr_mounts, before + 4);
	// Unmounting the original takes the copy with it.
	struct path p = { mntget(&orig->mnt), dget(orig->mnt.mnt_root) };
	KTEST_EXPECT_EQ(t, path_umount(&p, 0), 0);
	KTEST_EXPECT_TRUE(t, mounted_at(pw.p[1], x) == nullptr);
	KTEST_EXPECT_EQ(t, w.ns->nr_mounts, before + 2);

	// A slave receives but does not send back.
	KTEST_ASSERT_EQ(t, do_mount(nullptr, "/p2", nullptr, MS_SLAVE, nullptr), 0);
	KTEST_EXPECT_TRUE(t, pw.p[1]->mnt_master == pw.p[0] && !IS_MNT_SHARED(pw.p[1]));
	KTEST_ASSERT_EQ(t, do_mount("none", "/p2/x", "ramfs", 0, nullptr), 0);
	KTEST_EXPECT_TRUE(t, mounted_at(pw.p[0], x) == nullptr);
	struct mount *own = mounted_at(pw.p[1], x);
	KTEST_ASSERT_TRUE(t, own != nullptr);
	p = { mntget(&own->mnt), dget(own->mnt.mnt_root) };
	KTEST_EXPECT_EQ(t, path_umount(&p, 0), 0);
	KTEST_ASSERT_EQ(t, do_mount("none", "/p1/x", "ramfs", 0, nullptr), 0);
	copy = mounted_at(pw.p[1], x);
	KTEST_EXPECT_TRUE(t, copy != nullptr && copy->mnt_master == mounted_at(pw.p[0], x));
	KTEST_EXPECT_EQ(t, w.ns->nr_mounts, before + 4);

	// Unmounting the whole group frees every id.
	orig = mounted_at(pw.p[0], x);
	p = { mntget(&orig->mnt), dget(orig->mnt.mnt_root) };
	KTEST_EXPECT_EQ(t, path_umount(&p, 0), 0);
	for (int i = 1; i >= 0; i--) {
		p = { mntget(&pw.p[i]->mnt), dget(pw.p[i]->mnt.mnt_root) };
		KTEST_EXPECT_EQ(t, path_umount(&p, 0), 0);
	}
	KTEST_EXPECT_EQ(t, w.ns->nr_mounts, before);
	KTEST_EXPECT_EQ(t, free_group_id(), free_id);
}

KTEST(mount, propagation_peers_and_slaves) { run(t, peers_body); }

void three_copies_body(struct ktest *t, struct world &w)
{
	prop_world pw;
	int free_id = free_group_id();
	unsigned int before = w.ns->nr_mounts;
	KTEST_ASSERT_TRUE(t, build_group(t, w, pw, 2, true));
	KTEST_EXPECT_TRUE(t, pw.p[3]->mnt_master != nullptr && !IS_MNT_SHARED(pw.p[3]));
	KTEST_EXPECT_EQ(t, w.ns->nr_mounts, before + 4);
	struct dentry *x = make(pw.p[0]->mnt.mnt_root, "x", S_IFDIR | 0755);
	KTEST_ASSERT_TRUE(t, x != nullptr);
	KTEST_ASSERT_EQ(t, do_mount("none", "/p1/x", "ramfs", 0, nullptr), 0);
	// The new mount and three copies: two in its peer group, one slave.
	KTEST_EXPECT_EQ(t, w.ns->nr_mounts, before + 8);
	struct mount *m[4];
	for (int i = 0; i < 4; i++)
		m[i] = mounted_at(pw.p[i], x);
	KTEST_ASSERT_TRUE(t, m[0] && m[1] && m[2] && m[3]);
	KTEST_EXPECT_TRUE(t, m[1]->mnt_group_id == m[0]->mnt_group_id && m[2]->mnt_group_id == m[0]->mnt_group_id);
	KTEST_EXPECT_TRUE(t, m[3]->mnt_master != nullptr && m[3]->mnt_group_id == 0);
	KTEST_EXPECT_TRUE(t, m[0]->mnt_group_id != pw.p[0]->mnt_group_id);

	// A lazy unmount of the original, with a topper on one copy's root: the copy goes and
	// the topper moves down into its place.
	KTEST_ASSERT_EQ(t, do_mount(nullptr, "/p2/x", nullptr, MS_PRIVATE, nullptr), 0);
	KTEST_ASSERT_EQ(t, do_mount("none", "/p2/x", "ramfs", 0, nullptr), 0);
	struct mount *topper = mounted_at(m[1], m[1]->mnt.mnt_root);
	KTEST_ASSERT_TRUE(t, topper != nullptr);
	struct path p = { mntget(&m[0]->mnt), dget(m[0]->mnt.mnt_root) };
	KTEST_EXPECT_EQ(t, path_umount(&p, MNT_DETACH), 0);
	KTEST_EXPECT_TRUE(t, mounted_at(pw.p[0], x) == nullptr && mounted_at(pw.p[2], x) == nullptr);
	KTEST_EXPECT_TRUE(t, mounted_at(pw.p[3], x) == nullptr);
	KTEST_EXPECT_TRUE(t, mounted_at(pw.p[1], x) == topper);
	KTEST_EXPECT_EQ(t, w.ns->nr_mounts, before + 5);

	// Making the only member of a group private frees its id; one of two peers made
	// private leaves the other shared with the same id.
	p = { mntget(&topper->mnt), dget(topper->mnt.mnt_root) };
	KTEST_EXPECT_EQ(t, path_umount(&p, 0), 0);
	int gid = pw.p[0]->mnt_group_id;
	KTEST_ASSERT_EQ(t, do_mount(nullptr, "/p3", nullptr, MS_PRIVATE, nullptr), 0);
	KTEST_EXPECT_TRUE(t, IS_MNT_SHARED(pw.p[1]) && pw.p[1]->mnt_group_id == gid);
	KTEST_ASSERT_EQ(t, do_mount(nullptr, "/p2", nullptr, MS_PRIVATE, nullptr), 0);
	KTEST_ASSERT_EQ(t, do_mount(nullptr, "/p1", nullptr, MS_PRIVATE, nullptr), 0);
	KTEST_EXPECT_TRUE(t, pw.p[0]->mnt_group_id == 0 && !IS_MNT_SHARED(pw.p[0]));
	// The master gone private without peers or master: its slave is private too.
	KTEST_EXPECT_TRUE(t, pw.p[3]->mnt_master == nullptr);
	KTEST_EXPECT_EQ(t, free_group_id(), free_id);
	for (int i = 3; i >= 0; i--) {
		p = { mntget(&pw.p[i]->mnt), dget(pw.p[i]->mnt.mnt_root) };
		KTEST_EXPECT_EQ(t, path_umount(&p, 0), 0);
	}
	KTEST_EXPECT_EQ(t, w.ns->nr_mounts, before);
}

KTEST(mount, propagation_three_copies_and_topper) { run(t, three_copies_body); }

// ---- Namespaces ----

struct unshare_result {
	struct completion done;
	int err;
	u64 seq;
	bool fresh_tree, root_moved;
	unsigned int nr, parent_nr;
};

int unshare_thread(void *arg)
{
	auto *r = (struct unshare_result *)arg;
	struct task_struct *me = get_current();
	struct mnt_namespace *old = me->nsproxy->mnt_ns;

	r->parent_nr = old->nr_mounts;
	r->err = (int)ksys_unshare(CLONE_NEW_MOUNT);
	if (!r->err) {
		struct mnt_namespace *ns = me->nsproxy->mnt_ns;
		r->seq = ns->seq;
		r->nr = ns->nr_mounts;
		r->fresh_tree = ns != old && ns->root != old->root &&
				ns->root->mnt.mnt_sb == old->root->mnt.mnt_sb;
		r->root_moved = me->fs->root.mnt == &ns->root->mnt && me->fs->pwd.mnt == &ns->root->mnt;
		leave_namespace();
	}
	complete(&r->done);
	return 0;
}

int unshare_in_thread(struct unshare_result *r)
{
	init_completion(&r->done);
	struct task_struct *k = kthread_run(unshare_thread, r, "ktest-unshare");
	if (IS_ERR(k))
		return (int)PTR_ERR(k);
	wait_for_completion(&r->done);
	return 0;
}

KTEST(mount, unshare_copies_with_next_id)
{
	struct unshare_result a, b;
	KTEST_ASSERT_EQ(t, unshare_in_thread(&a), 0);
	KTEST_ASSERT_EQ(t, a.err, 0);
	KTEST_EXPECT_TRUE(t, a.seq > 2 && a.fresh_tree && a.root_moved);
	KTEST_EXPECT_EQ(t, a.nr, a.parent_nr);
	// An anonymous namespace takes no id.
	struct mnt_namespace *anon = alloc_mnt_ns(&init_user_ns, true);
	KTEST_ASSERT_TRUE(t, !IS_ERR(anon));
	KTEST_EXPECT_EQ(t, anon->seq, 0ull);
	free_mnt_ns(anon);
	KTEST_ASSERT_EQ(t, unshare_in_thread(&b), 0);
	KTEST_ASSERT_EQ(t, b.err, 0);
	KTEST_EXPECT_EQ(t, b.seq, a.seq + 1);

	// At the per-user limit a new namespace is refused.
	long *max = &init_user_ns.ucount_max[UCOUNT_MNT_NAMESPACES];
	long saved = *max;
	*max = atomic_long_read(&init_ucounts.ucount[UCOUNT_MNT_NAMESPACES]);
	KTEST_ASSERT_EQ(t, unshare_in_thread(&b), 0);
	*max = saved;
	KTEST_EXPECT_EQ(t, b.err, -ENOSPC);
}

void setns_body(struct ktest *t, struct world &w)
{
	struct task_struct *me = get_current();
	struct mnt_namespace *init_ns = init_task.nsproxy->mnt_ns;
	struct nsproxy nsp = *me->nsproxy;
	struct nsset set = { 0, &nsp, me->fs, current_cred() };
	const struct proc_ns_operations *ops = init_ns->ns.ops;

	// A shared filesystem context cannot change namespace.
	me->fs->users++;
	KTEST_EXPECT_EQ(t, ops->install(&set, &init_ns->ns), -EINVAL);
	me->fs->users--;
	KTEST_EXPECT_TRUE(t, nsp.mnt_ns == w.ns);
	// Nor can anyone join an anonymous namespace.
	struct mnt_namespace *anon = alloc_mnt_ns(&init_user_ns, true);
	KTEST_ASSERT_TRUE(t, !IS_ERR(anon));
	KTEST_EXPECT_EQ(t, ops->install(&set, &anon->ns), -EINVAL);
	free_mnt_ns(anon);
	KTEST_EXPECT_TRUE(t, nsp.mnt_ns == w.ns);

	// Joining through a context of its own moves root and working directory, on a copy of
	// the set; the thread's own set stays as it was.
	struct fs_struct *fs = copy_fs_struct(me->fs);
	KTEST_ASSERT_TRUE(t, fs != nullptr);
	set.fs = fs;
	get_mnt_ns(w.ns); // the set's reference, which the switch drops
	KTEST_ASSERT_EQ(t, ops->install(&set, &init_ns->ns), 0);
	KTEST_EXPECT_TRUE(t, nsp.mnt_ns == init_ns);
	KTEST_EXPECT_TRUE(t, fs->root.mnt == &init_ns->root->mnt && fs->root.dentry == init_ns->root->mnt.mnt_root);
	KTEST_EXPECT_TRUE(t, fs->pwd.mnt == fs->root.mnt && fs->pwd.dentry == fs->root.dentry);
	put_mnt_ns(nsp.mnt_ns);
	free_fs_struct(fs);
}

KTEST(mount, setns_rows) { run(t, setns_body); }

void pivot_body(struct ktest *t, struct world &w)
{
	struct task_struct *me = get_current();
	// new_root must be a mount root under the current root: mount one on /new.
	KTEST_ASSERT_TRUE(t, make(w.r(), "new", S_IFDIR | 0755) && make(w.r(), "out", S_IFDIR | 0755));
	KTEST_ASSERT_EQ(t, do_mount("none", "/new", "ramfs", 0, nullptr), 0);
	KTEST_ASSERT_EQ(t, do_mount("none", "/out", "ramfs", 0, nullptr), 0);
	struct path newp, outp, dot;
	KTEST_ASSERT_EQ(t, kern_path("/new", LOOKUP_FOLLOW_TRAILING, &newp), 0);
	KTEST_ASSERT_EQ(t, kern_path("/out", LOOKUP_FOLLOW_TRAILING, &outp), 0);
	// put_old outside new_root; new_root the current root.
	KTEST_EXPECT_EQ(t, path_pivot_root(&newp, &outp), -EINVAL);
	KTEST_EXPECT_EQ(t, path_pivot_root(&w.scratch, &w.scratch), -EBUSY);
	struct path o = outp;
	KTEST_EXPECT_EQ(t, path_umount(&o, 0), 0);

	// pivot_root(".", ".") from the new root: the old root ends up on top of it.
	set_fs_pwd(me->fs, &newp);
	KTEST_ASSERT_EQ(t, kern_path(".", LOOKUP_FOLLOW_TRAILING, &dot), 0);
	unsigned int nr = w.ns->nr_mounts;
	KTEST_ASSERT_EQ(t, path_pivot_root(&dot, &dot), 0);
	path_put(&dot);
	KTEST_EXPECT_TRUE(t, me->fs->root.mnt == newp.mnt && me->fs->root.dentry == newp.dentry);
	KTEST_EXPECT_TRUE(t, mounted_at(real_mount(newp.mnt), newp.dentry) == w.scratch_mnt());
	KTEST_EXPECT_EQ(t, w.ns->nr_mounts, nr);
	// The old root detaches with a lazy unmount.
	struct path old = { mntget(w.scratch.mnt), dget(w.scratch.dentry) };
	KTEST_EXPECT_EQ(t, path_umount(&old, MNT_DETACH), 0);
	KTEST_EXPECT_TRUE(t, mounted_at(real_mount(newp.mnt), newp.dentry) == nullptr);
	path_put(&newp);
	// The world's clean-up unmounts from the namespace root down.
	set_fs_root(me->fs, &w.scratch);
}

KTEST(mount, pivot_root) { run(t, pivot_body); }

// ---- Path names ----

void names_body(struct ktest *t, struct world &w)
{
	char buf[64];
	struct dentry *a = make(w.r(), "a", S_IFDIR | 0755);
	struct dentry *b = a ? make(a, "b", S_IFDIR | 0755) : nullptr;
	struct dentry *f = b ? make(b, "file", S_IFREG | 0644) : nullptr;
	KTEST_ASSERT_TRUE(t, f != nullptr);

	struct path pf = { w.scratch.mnt, f }, pr = w.scratch;
	KTEST_EXPECT_STREQ(t, d_path(&pf, buf, sizeof(buf)), "/a/b/file");
	KTEST_EXPECT_STREQ(t, d_path(&pr, buf, sizeof(buf)), "/");
	// Exactly long enough, and one byte short: never a cut name.
	int need = (int)strlen("/a/b/file") + 1;
	KTEST_EXPECT_STREQ(t, d_path(&pf, buf, need), "/a/b/file");
	KTEST_EXPECT_EQ(t, PTR_ERR(d_path(&pf, buf, need - 1)), (long)-ENAMETOOLONG);
	KTEST_EXPECT_STREQ(t, dentry_path_raw(f, buf, sizeof(buf)), "/a/b/file");
	KTEST_EXPECT_STREQ(t, simple_dname(f, buf, sizeof(buf)), "/file (deleted)");
	KTEST_EXPECT_STREQ(t, dynamic_dname(buf, sizeof(buf), "pipe:[%d]", 7), "pipe:[7]");

	// Across mounts, as seen from the namespace root and from a root above the scratch.
	struct path from_top = { &w.ns->root->mnt, w.ns->root->mnt.mnt_root };
	char *s = __d_path(&pf, &from_top, buf, sizeof(buf));
	KTEST_EXPECT_TRUE(t, s && !IS_ERR(s) && !strncmp(s, "/ktest-", 7) && strstr(s, "/a/b/file"));
	struct path pa = { w.scratch.mnt, a };
	KTEST_EXPECT_TRUE(t, __d_path(&pr, &pa, buf, sizeof(buf)) == nullptr); // not under root

	// An unlinked file that is still open: the unlink's own reference and the file's.
	dget(f);
	dget(f);
	down_write(&b->d_inode->i_rwsem);
	KTEST_EXPECT_EQ(t, b->d_inode->i_op->unlink(b->d_inode, f), 0);
	d_delete(f);
	up_write(&b->d_inode->i_rwsem);
	KTEST_EXPECT_STREQ(t, d_path(&pf, buf, sizeof(buf)), "/a/b/file (deleted)");
	KTEST_EXPECT_STREQ(t, dentry_path(f, buf, sizeof(buf)), "/a/b/file//deleted");
	dput(f);
	dput(f);

}

KTEST(mount, path_names) { run(t, names_body); }

void links_body(struct ktest *t, struct world &w)
{
	char *body = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, body != nullptr);
	memset(body, 'x', PAGE_SIZE - 1);
	body[PAGE_SIZE - 1] = 0;
	struct dentry *l = make(w.r(), "l", S_IFLNK | 0777, "target/name");
	struct dentry *big = make(w.r(), "big", S_IFLNK | 0777, body);
	struct dentry *dir = make(w.r(), "d", S_IFDIR | 0755);
	kfree(body);
	KTEST_ASSERT_TRUE(t, l && big && dir);

	// The longest body, and a size beyond it cut at 4095 bytes.
	struct delayed_call done = {};
	const char *s0 = vfs_get_link(big, &done);
	KTEST_EXPECT_TRUE(t, !IS_ERR(s0) && strlen(s0) == 4095);
	do_delayed_call(&done);
	done = {};
	big->d_inode->i_size = 6000;
	const char *s = vfs_get_link(big, &done);
	KTEST_EXPECT_TRUE(t, !IS_ERR(s) && strlen(s) == 4095);
	do_delayed_call(&done);
	big->d_inode->i_size = 4095;
	// In RCU mode a body is only taken from an up-to-date cached page.
	done = {};
	s = page_get_link(nullptr, l->d_inode, &done);
	KTEST_EXPECT_STREQ(t, IS_ERR(s) ? "(error)" : s, "target/name");
	do_delayed_call(&done);
	done = {};
	KTEST_EXPECT_EQ(t, PTR_ERR(vfs_get_link(dir, &done)), (long)-EINVAL);
}

KTEST(mount, link_bodies) { run(t, links_body); }

// getcwd and readlink into user memory, from the test's own task in a tree of its own.
KTEST(mount, getcwd_and_readlink)
{
	mount_fixture::tree tr;
	KTEST_ASSERT_TRUE(t, tr.ok);
	user_test_pages up;
	KTEST_ASSERT_TRUE(t, up.create(1, ~0U));
	struct fs_struct *fs = get_current()->fs;
	char *ubuf = (char *)up.uaddr(0);
	const char *k = (const char *)up.kaddr(0);
	struct path pa = { &tr.root->mnt, tr.a }, pb = { &tr.root->mnt, tr.b }, pr = tr.root_path();

	set_fs_pwd(fs, &pb);
	KTEST_EXPECT_EQ(t, __do_sys_getcwd(ubuf, 64), 5L);
	KTEST_EXPECT_STREQ(t, k, "/a/b");
	KTEST_EXPECT_EQ(t, __do_sys_getcwd(ubuf, 4), (long)-ERANGE);
	set_fs_pwd(fs, &pr);
	KTEST_EXPECT_EQ(t, __do_sys_getcwd(ubuf, 64), 2L);
	KTEST_EXPECT_STREQ(t, k, "/");
	// A chroot below the working directory.
	set_fs_pwd(fs, &pa);
	set_fs_root(fs, &pb);
	KTEST_EXPECT_EQ(t, __do_sys_getcwd(ubuf, 64), (long)sizeof("(unreachable)/a"));
	KTEST_EXPECT_STREQ(t, k, "(unreachable)/a");
	set_fs_root(fs, &pr);
	// A removed working directory.
	struct dentry *gone = mount_fixture::add(tr.r, "gone", S_IFDIR | 0755);
	KTEST_ASSERT_TRUE(t, gone != nullptr);
	struct path pg = { &tr.root->mnt, gone };
	set_fs_pwd(fs, &pg);
	d_drop(gone);
	KTEST_EXPECT_EQ(t, __do_sys_getcwd(ubuf, 64), (long)-ENOENT);
	set_fs_pwd(fs, &pr);

	// readlink into a short buffer: exactly its length, no terminator.
	memset((void *)k, '#', 16);
	KTEST_EXPECT_EQ(t, vfs_readlink(tr.filelink, ubuf, 3), 3);
	KTEST_EXPECT_EQ(t, memcmp(k, "a/b#", 4), 0);
	KTEST_EXPECT_EQ(t, vfs_readlink(tr.filelink, ubuf, 64), 8);
	KTEST_EXPECT_EQ(t, memcmp(k, "a/b/file#", 9), 0);
	KTEST_EXPECT_EQ(t, vfs_readlink(tr.a, ubuf, 64), -EINVAL);
}

} // namespace
