// ID mappings of mounts: the identity and invalid mappings, a snapshot of a namespace's
// extents in both directions, separate arrays for more than five extents, and refusal of a
// namespace whose maps were never written.
#include "../../testing/ktest/ktest.h"
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/mnt_idmapping.h>

KTEST_SUITE(idmap, KTEST_LATE);

namespace {

// A namespace with the given extents in both maps (sorted both ways for more than five).
struct test_ns {
	struct user_namespace ns = {};
	struct uid_gid_extent fwd[8], rev[8];

	test_ns(const struct uid_gid_extent *e, u32 n)
	{
		atomic_set(&ns.ns_count, 1);
		ns.parent = &init_user_ns;
		ns.level = 1;
		struct uid_gid_map map = {};
		if (n <= UID_GID_MAP_MAX_BASE_EXTENTS) {
			for (u32 i = 0; i < n; i++)
				map.extent[i] = e[i];
		} else {
			for (u32 i = 0; i < n; i++)
				fwd[i] = rev[i] = e[i];
			map.forward = fwd;
			map.reverse = rev;
		}
		map.nr_extents = n;
		ns.uid_map = map;
		ns.gid_map = map;
	}
};

} // namespace

KTEST(idmap, nop_and_invalid)
{
	static const struct uid_gid_extent one = { 0, 100000, 65536 };
	test_ns other(&one, 1);
	u32 ids[] = { 0, 1000, 65535, 4000000000u, 4294967294u };

	for (u32 id : ids) {
		struct user_namespace *nss[] = { &init_user_ns, &other.ns };
		for (struct user_namespace *ns : nss) {
			KTEST_EXPECT_EQ(t, make_vfsuid(&nop_mnt_idmap, ns, KUIDT_INIT(id)).val, id);
			KTEST_EXPECT_EQ(t, from_vfsuid(&nop_mnt_idmap, ns, vfsuid_t{ id }).val, id);
			KTEST_EXPECT_EQ(t, make_vfsgid(&nop_mnt_idmap, ns, KGIDT_INIT(id)).val, id);
			KTEST_EXPECT_EQ(t, from_vfsgid(&nop_mnt_idmap, ns, vfsgid_t{ id }).val, id);
			KTEST_EXPECT_FALSE(t, vfsuid_valid(make_vfsuid(&invalid_mnt_idmap, ns, KUIDT_INIT(id))));
			KTEST_EXPECT_FALSE(t, uid_valid(from_vfsuid(&invalid_mnt_idmap, ns, vfsuid_t{ id })));
		}
	}
	// The static mappings are not counted.
	KTEST_EXPECT_TRUE(t, mnt_idmap_get(&nop_mnt_idmap) == &nop_mnt_idmap);
	mnt_idmap_put(&nop_mnt_idmap);
	mnt_idmap_put(&invalid_mnt_idmap);
	KTEST_EXPECT_EQ(t, refcount_read(&nop_mnt_idmap.count), 1u);
}

KTEST(idmap, one_extent)
{
	static const struct uid_gid_extent one = { 0, 100000, 65536 };
	test_ns ns(&one, 1);
	struct mnt_idmap *idmap = alloc_mnt_idmap(&ns.ns);
	KTEST_ASSERT_TRUE(t, !IS_ERR(idmap));
	KTEST_EXPECT_EQ(t, refcount_read(&idmap->count), 1u);

	struct {
		u32 kuid;
		u32 vfsuid; // -1: not seen through the mount
	} rows[] = {
		{ 1000, 101000 }, { 0, 100000 }, { 65535, 165535 }, { 65536, (u32)-1 }, { 70000, (u32)-1 },
	};
	for (auto &r : rows) {
		vfsuid_t v = make_vfsuid(idmap, &init_user_ns, KUIDT_INIT(r.kuid));
		KTEST_EXPECT_EQ(t, v.val, r.vfsuid);
		if (r.vfsuid != (u32)-1)
			KTEST_EXPECT_EQ(t, from_vfsuid(idmap, &init_user_ns, v).val, r.kuid);
		KTEST_EXPECT_EQ(t, make_vfsgid(idmap, &init_user_ns, KGIDT_INIT(r.kuid)).val, r.vfsuid);
	}
	KTEST_EXPECT_FALSE(t, uid_valid(from_vfsuid(idmap, &init_user_ns, vfsuid_t{ 99999 })));

	// A filesystem of the mapped namespace: its ids are first seen in that namespace.
	KTEST_EXPECT_EQ(t, make_vfsuid(idmap, &ns.ns, KUIDT_INIT(101000)).val, 101000u);
	KTEST_EXPECT_FALSE(t, vfsuid_valid(make_vfsuid(idmap, &ns.ns, KUIDT_INIT(1000))));
	KTEST_EXPECT_EQ(t, from_vfsuid(idmap, &ns.ns, vfsuid_t{ 101000 }).val, 101000u);

	KTEST_EXPECT_TRUE(t, mnt_idmap_get(idmap) == idmap);
	KTEST_EXPECT_EQ(t, refcount_read(&idmap->count), 2u);
	mnt_idmap_put(idmap);
	mnt_idmap_put(idmap);
}

KTEST(idmap, six_extents_have_arrays)
{
	static const struct uid_gid_extent six[] = {
		{ 0, 100000, 10 }, { 10, 200000, 10 }, { 20, 300000, 10 },
		{ 30, 400000, 10 }, { 40, 500000, 10 }, { 50, 600000, 10 },
	};
	test_ns ns(six, 6);
	struct mnt_idmap *idmap = alloc_mnt_idmap(&ns.ns);
	KTEST_ASSERT_TRUE(t, !IS_ERR(idmap));

	// Copies of their own, freed with the mapping.
	KTEST_EXPECT_EQ(t, idmap->uid_map.nr_extents, 6u);
	KTEST_EXPECT_TRUE(t, idmap->uid_map.forward != ns.fwd && idmap->uid_map.reverse != ns.rev);
	KTEST_EXPECT_TRUE(t, idmap->uid_map.forward != idmap->uid_map.reverse);
	KTEST_EXPECT_TRUE(t, idmap->gid_map.forward != idmap->uid_map.forward);
	KTEST_EXPECT_EQ(t, idmap->uid_map.forward[5].lower_first, 600000u);
	KTEST_EXPECT_EQ(t, make_vfsuid(idmap, &init_user_ns, KUIDT_INIT(55)).val, 600005u);
	KTEST_EXPECT_EQ(t, from_vfsuid(idmap, &init_user_ns, vfsuid_t{ 300009 }).val, 29u);
	KTEST_EXPECT_FALSE(t, vfsuid_valid(make_vfsuid(idmap, &init_user_ns, KUIDT_INIT(60))));
	mnt_idmap_put(idmap);
}

KTEST(idmap, unwritten_maps_refused)
{
	struct user_namespace ns = {};
	atomic_set(&ns.ns_count, 1);
	KTEST_EXPECT_TRUE(t, alloc_mnt_idmap(&ns) == ERR_PTR(-EINVAL));

	// A uid map alone is not enough.
	static const struct uid_gid_extent six[] = {
		{ 0, 1, 1 }, { 1, 2, 1 }, { 2, 3, 1 }, { 3, 4, 1 }, { 4, 5, 1 }, { 5, 6, 1 },
	};
	test_ns half(six, 6);
	half.ns.gid_map = {};
	KTEST_EXPECT_TRUE(t, alloc_mnt_idmap(&half.ns) == ERR_PTR(-EINVAL));
}
