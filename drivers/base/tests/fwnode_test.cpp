// Firmware-node dispatch over a test node kind whose operations table leaves slots empty, with
// a software node as its secondary; software nodes themselves: registration, numbering,
// property reads, references, the port graph, device attachment and groups. Every case ends
// with the registered software nodes back at the count it started from, so that a reference
// left behind by a walk shows.
#include "drivers/base/base.h"
#include <orvex/errno.h>
#include <orvex/property.h>
#include <orvex/string.h>
#include "testing/ktest/ktest.h"

KTEST_SUITE(fwnode, KTEST_LATE);

namespace {

int count_swnodes()
{
	int n = 0;
	struct kobject *k;
	spin_guard guard(&swnode_kset->list_lock);
	list_for_each_entry(k, &swnode_kset->list, entry)
		n++;
	return n;
}

// A firmware node of a kind of its own: its reads answer what the test sets.
struct tnode {
	struct fwnode_handle fw;
	const char *name;
	int int_ret;
	int refs;
};

tnode *to_tnode(const struct fwnode_handle *fw) { return container_of(const_cast<struct fwnode_handle *>(fw), tnode, fw); }

struct fwnode_handle *t_get(struct fwnode_handle *fw)
{
	to_tnode(fw)->refs++;
	return fw;
}
void t_put(struct fwnode_handle *fw) { to_tnode(fw)->refs--; }
bool t_present(const struct fwnode_handle *, const char *) { return false; }
int t_read_int(const struct fwnode_handle *fw, const char *, unsigned int, void *, size_t) { return to_tnode(fw)->int_ret; }
int t_read_str(const struct fwnode_handle *, const char *, const char **, size_t) { return -EINVAL; }
const char *t_name(const struct fwnode_handle *fw) { return to_tnode(fw)->name; }
struct fwnode_handle *t_parent(const struct fwnode_handle *) { return nullptr; }
struct fwnode_handle *t_next_child(const struct fwnode_handle *, struct fwnode_handle *) { return nullptr; }
struct fwnode_handle *t_named_child(const struct fwnode_handle *, const char *) { return nullptr; }
int t_refs(const struct fwnode_handle *, const char *, const char *, unsigned int, unsigned int,
	   struct fwnode_reference_args *)
{
	return -ENOENT;
}
int t_irq(const struct fwnode_handle *, unsigned int) { return 0; }

const struct fwnode_operations t_ops = {
	.get = t_get,
	.put = t_put,
	.property_present = t_present,
	.property_read_int_array = t_read_int,
	.property_read_string_array = t_read_str,
	.get_name = t_name,
	.get_parent = t_parent,
	.get_next_child_node = t_next_child,
	.get_named_child_node = t_named_child,
	.get_reference_args = t_refs,
	.irq_get = t_irq,
};

// The same kind with its integer reader, name and interrupt slots left empty.
const struct fwnode_operations t_ops_sparse = {
	.get = t_get,
	.put = t_put,
	.property_present = t_present,
	.property_read_string_array = t_read_str,
	.get_parent = t_parent,
	.get_reference_args = t_refs,
};

const struct software_node sw_target = { "fw-target", nullptr, nullptr };
const struct software_node_ref_args sw_refs[] = { { &sw_target, 1, { 42 } } };
const char *const sw_strings[] = { "first", "second" };
const struct property_entry sw_props[] = {
	PROPERTY_ENTRY_U32("sec-u32", 7),
	PROPERTY_ENTRY_STRING_ARRAY("sec-str", sw_strings),
	PROPERTY_ENTRY_REF_ARRAY("sec-ref", sw_refs),
	PROPERTY_ENTRY_STRING("phy-mode", "RGMII-ID"),
	{},
};
const struct software_node sw_parent = { "fw-parent", nullptr, nullptr };
const struct software_node sw_secondary = { "fw-secondary", &sw_parent, sw_props };
const struct software_node sw_kid = { "kid", &sw_secondary, nullptr };
const struct software_node *const sw_group[] = { &sw_target, &sw_parent, &sw_secondary, &sw_kid, nullptr };

// A primary of the test kind with the registered software node as its secondary.
struct pair_fixture {
	int baseline = count_swnodes();
	int err = software_node_register_node_group(sw_group);
	tnode primary = {};

	explicit pair_fixture(const struct fwnode_operations *ops)
	{
		primary.fw.ops = ops;
		primary.name = "tp";
		primary.int_ret = -EINVAL;
		primary.fw.secondary = software_node_fwnode(&sw_secondary);
	}
	~pair_fixture() { software_node_unregister_node_group(sw_group); }
	struct fwnode_handle *fw() { return &primary.fw; }
};

} // namespace

KTEST(fwnode, secondary_answers_properties_not_names_or_tree)
{
	int baseline;
	{
		pair_fixture f(&t_ops);
		baseline = f.baseline;
		KTEST_ASSERT_EQ(t, f.err, 0);
		u32 v = 0;
		const char *s = nullptr;
		KTEST_EXPECT_EQ(t, fwnode_property_read_u32(f.fw(), "sec-u32", &v), 0);
		KTEST_EXPECT_EQ(t, v, 7u);
		KTEST_EXPECT_EQ(t, fwnode_property_read_string(f.fw(), "sec-str", &s), 0);
		KTEST_EXPECT_STREQ(t, s, "first");
		KTEST_EXPECT_TRUE(t, fwnode_property_present(f.fw(), "sec-u32"));
		KTEST_EXPECT_FALSE(t, fwnode_property_present(f.fw(), "nowhere"));
		KTEST_EXPECT_EQ(t, fwnode_property_match_string(f.fw(), "sec-str", "second"), 1);
		KTEST_EXPECT_EQ(t, fwnode_get_phy_mode(f.fw()), 10);

		struct fwnode_reference_args args = {};
		KTEST_EXPECT_EQ(t, fwnode_property_get_reference_args(f.fw(), "sec-ref", nullptr, 1, 0, &args), 0);
		KTEST_EXPECT_TRUE(t, args.fwnode == software_node_fwnode(&sw_target));
		KTEST_EXPECT_EQ(t, args.nargs, 1u);
		KTEST_EXPECT_EQ(t, args.args[0], 42u);
		fwnode_handle_put(args.fwnode);

		// Names, parents and children stay with the primary.
		KTEST_EXPECT_STREQ(t, fwnode_get_name(f.fw()), "tp");
		KTEST_EXPECT_FALSE(t, fwnode_get_parent(f.fw()));
		KTEST_EXPECT_FALSE(t, fwnode_get_named_child_node(f.fw(), "kid"));
		KTEST_EXPECT_FALSE(t, fwnode_get_next_child_node(f.fw(), nullptr));
		// The secondary has them, so the primary's silence is the rule, not an empty node.
		struct fwnode_handle *kid = fwnode_get_named_child_node(f.primary.fw.secondary, "kid");
		KTEST_EXPECT_TRUE(t, kid);
		fwnode_handle_put(kid);
		KTEST_EXPECT_EQ(t, f.primary.refs, 0);
	}
	KTEST_EXPECT_EQ(t, count_swnodes(), baseline);
}

KTEST(fwnode, empty_slots_and_final_primary_answers)
{
	{
		pair_fixture f(&t_ops_sparse);
		KTEST_ASSERT_EQ(t, f.err, 0);
		u32 v = 99;
		// No integer reader on the primary: the secondary is never asked.
		KTEST_EXPECT_EQ(t, fwnode_property_read_u32(f.fw(), "sec-u32", &v), -ENXIO);
		KTEST_EXPECT_FALSE(t, fwnode_get_name(f.fw()));
		KTEST_EXPECT_EQ(t, fwnode_irq_get(f.fw(), 0), -ENXIO);
		// Strings still come from the secondary.
		const char *s = nullptr;
		KTEST_EXPECT_EQ(t, fwnode_property_read_string(f.fw(), "sec-str", &s), 0);
	}
	{
		pair_fixture f(&t_ops);
		KTEST_ASSERT_EQ(t, f.err, 0);
		u32 v = 99;
		f.primary.int_ret = -EOVERFLOW;
		KTEST_EXPECT_EQ(t, fwnode_property_read_u32(f.fw(), "sec-u32", &v), -EOVERFLOW);
		KTEST_EXPECT_EQ(t, v, 99u);
		// A mapping that gives 0 is no interrupt; an absent node is an invalid argument.
		KTEST_EXPECT_EQ(t, fwnode_irq_get(f.fw(), 0), -EINVAL);
		KTEST_EXPECT_EQ(t, fwnode_irq_get(nullptr, 0), -EINVAL);
		KTEST_EXPECT_EQ(t, fwnode_irq_get_byname(f.fw(), nullptr), -EINVAL);
		KTEST_EXPECT_EQ(t, fwnode_property_read_u32(static_cast<struct fwnode_handle *>(ERR_PTR(-ENODEV)), "x", &v),
				-EINVAL);
		KTEST_EXPECT_FALSE(t, fwnode_device_is_available(nullptr));
		KTEST_EXPECT_TRUE(t, fwnode_device_is_available(f.fw()));
	}
}

KTEST(fwnode, name_eq_ignores_the_unit_address)
{
	static const struct {
		const char *node;
		const char *name;
		bool eq;
	} rows[] = {
		{ "port@1", "port", true },   { "port@1", "port@1", false }, { "port", "port", true },
		{ "portx", "port", false },   { "port", "por", false },      { "@1", "", true },
	};
	for (const auto &row : rows) {
		tnode n = {};
		n.fw.ops = &t_ops;
		n.name = row.node;
		if (fwnode_name_eq(&n.fw, row.name) != row.eq)
			ktest_fail(t, __FILE__, __LINE__, "\"%s\" against \"%s\"", row.node, row.name);
	}
	tnode nameless = {};
	nameless.fw.ops = &t_ops_sparse;
	KTEST_EXPECT_FALSE(t, fwnode_name_eq(&nameless.fw, "port"));
}

namespace {

const struct software_node g_dev = { "gdev", nullptr, nullptr };
const struct software_node g_port0 = { "port@0", &g_dev, nullptr };
const struct software_node g_port1 = { "port@1", &g_dev, nullptr };
const struct software_node g_ep[6] = {
	{ "ep-a", &g_port0, nullptr }, { "ep-b", &g_port0, nullptr }, { "ep-c", &g_port0, nullptr },
	{ "ep-d", &g_port0, nullptr }, { "ep-e", &g_port0, nullptr }, { "ep-f", &g_port0, nullptr },
};
const struct software_node g_p1_ep[2] = { { "x", &g_port1, nullptr }, { "y", &g_port1, nullptr } };

unsigned int endpoint_id(struct fwnode_handle *ep)
{
	struct fwnode_endpoint e = {};
	return fwnode_graph_parse_endpoint(ep, &e) ? ~0u : e.id;
}

} // namespace

KTEST(fwnode, endpoint_by_id_takes_the_nearest_higher_only_when_asked)
{
	int baseline = count_swnodes();
	KTEST_ASSERT_EQ(t, software_node_register(&g_dev), 0);
	KTEST_ASSERT_EQ(t, software_node_register(&g_port0), 0);
	KTEST_ASSERT_EQ(t, software_node_register(&g_port1), 0);
	for (const auto &ep : g_ep)
		KTEST_ASSERT_EQ(t, software_node_register(&ep), 0);
	for (const auto &ep : g_p1_ep)
		KTEST_ASSERT_EQ(t, software_node_register(&ep), 0);
	// Ids 0, 3 and 5 stay on port 0.
	software_node_unregister(&g_ep[1]);
	software_node_unregister(&g_ep[2]);
	software_node_unregister(&g_ep[4]);

	struct fwnode_handle *dev = software_node_fwnode(&g_dev);
	const unsigned long any = FWNODE_GRAPH_DEVICE_DISABLED;
	struct fwnode_handle *ep = fwnode_graph_get_endpoint_by_id(dev, 0, 2, any | FWNODE_GRAPH_ENDPOINT_NEXT);
	KTEST_EXPECT_TRUE(t, ep == software_node_fwnode(&g_ep[3]));
	KTEST_EXPECT_EQ(t, endpoint_id(ep), 3u);
	fwnode_handle_put(ep);
	KTEST_EXPECT_FALSE(t, fwnode_graph_get_endpoint_by_id(dev, 0, 2, any));
	ep = fwnode_graph_get_endpoint_by_id(dev, 0, 5, any);
	KTEST_EXPECT_TRUE(t, ep == software_node_fwnode(&g_ep[5]));
	fwnode_handle_put(ep);

	// The second endpoint of port@1 is port 1, id 1, whatever its own name.
	struct fwnode_endpoint e = {};
	KTEST_EXPECT_EQ(t, fwnode_graph_parse_endpoint(software_node_fwnode(&g_p1_ep[1]), &e), 0);
	KTEST_EXPECT_EQ(t, e.port, 1u);
	KTEST_EXPECT_EQ(t, e.id, 1u);
	KTEST_EXPECT_EQ(t, fwnode_graph_get_endpoint_count(dev, any), 5u);
	// A node under no port does not parse.
	KTEST_EXPECT_EQ(t, fwnode_graph_parse_endpoint(software_node_fwnode(&g_port0), &e), -EINVAL);
	struct fwnode_handle *parent = fwnode_graph_get_port_parent(software_node_fwnode(&g_ep[0]));
	KTEST_EXPECT_TRUE(t, parent == dev);
	fwnode_handle_put(parent);

	for (int i = 1; i >= 0; i--)
		software_node_unregister(&g_p1_ep[i]);
	for (int i = 5; i >= 0; i--)
		software_node_unregister(&g_ep[i]);
	software_node_unregister(&g_port1);
	software_node_unregister(&g_port0);
	software_node_unregister(&g_dev);
	KTEST_EXPECT_EQ(t, count_swnodes(), baseline);
}

namespace {

const struct software_node r_parent = { "reg-parent", nullptr, nullptr };
const struct software_node r_orphan_parent = { "reg-orphan-parent", nullptr, nullptr };
const struct software_node r_orphan = { "reg-orphan", &r_orphan_parent, nullptr };
const struct software_node r_nameless[4] = {
	{ nullptr, &r_parent, nullptr }, { nullptr, &r_parent, nullptr },
	{ nullptr, &r_parent, nullptr }, { nullptr, &r_parent, nullptr },
};

} // namespace

KTEST(fwnode, registration_rules_and_nameless_numbering)
{
	int baseline = count_swnodes();
	KTEST_ASSERT_EQ(t, software_node_register(&r_parent), 0);
	KTEST_EXPECT_EQ(t, software_node_register(&r_parent), -EEXIST);
	KTEST_EXPECT_EQ(t, software_node_register(&r_orphan), -EINVAL);
	KTEST_EXPECT_FALSE(t, software_node_fwnode(&r_orphan));

	for (int i = 0; i < 3; i++)
		KTEST_ASSERT_EQ(t, software_node_register(&r_nameless[i]), 0);
	KTEST_EXPECT_STREQ(t, fwnode_get_name(software_node_fwnode(&r_nameless[0])), "node0");
	KTEST_EXPECT_STREQ(t, fwnode_get_name(software_node_fwnode(&r_nameless[2])), "node2");
	// A released sibling's number goes to the next nameless node.
	software_node_unregister(&r_nameless[1]);
	KTEST_ASSERT_EQ(t, software_node_register(&r_nameless[3]), 0);
	KTEST_EXPECT_STREQ(t, fwnode_get_name(software_node_fwnode(&r_nameless[3])), "node1");
	KTEST_EXPECT_STREQ(t, fwnode_get_name_prefix(software_node_fwnode(&r_nameless[3])), "/");
	KTEST_EXPECT_STREQ(t, fwnode_get_name_prefix(software_node_fwnode(&r_parent)), "");

	// Walking the children takes and drops references evenly.
	int seen = 0;
	struct fwnode_handle *child = nullptr;
	while ((child = fwnode_get_next_child_node(software_node_fwnode(&r_parent), child)))
		seen++;
	KTEST_EXPECT_EQ(t, seen, 3);
	KTEST_EXPECT_EQ(t, fwnode_count_parents(software_node_fwnode(&r_nameless[0])), 1u);
	struct fwnode_handle *self = fwnode_get_nth_parent(software_node_fwnode(&r_nameless[0]), 0);
	KTEST_EXPECT_TRUE(t, self == software_node_fwnode(&r_nameless[0]));
	fwnode_handle_put(self);
	const struct software_node *found = software_node_find_by_name(&r_parent, "node2");
	KTEST_EXPECT_FALSE(t, found); // nameless nodes have no name to find
	found = software_node_find_by_name(nullptr, "reg-parent");
	KTEST_EXPECT_TRUE(t, found == &r_parent);
	fwnode_handle_put(software_node_fwnode(found));

	software_node_unregister(&r_nameless[3]);
	software_node_unregister(&r_nameless[2]);
	software_node_unregister(&r_nameless[0]);
	software_node_unregister(&r_parent);
	KTEST_EXPECT_EQ(t, count_swnodes(), baseline);
}

namespace {

const u32 two_u32[] = { 1, 2 };
const u8 four_u8[] = { 0x11, 0x22, 0x33, 0x44 };
const struct software_node p_target = { "prop-target", nullptr, nullptr };
const struct software_node_ref_args p_refs[] = { { &p_target, 0, {} } };
const struct property_entry p_props[] = {
	PROPERTY_ENTRY_U32_ARRAY("two", two_u32),
	PROPERTY_ENTRY_U8_ARRAY("bytes", four_u8),
	PROPERTY_ENTRY_REF_ARRAY("ref", p_refs),
	PROPERTY_ENTRY_BOOL("flag"),
	{},
};

} // namespace

KTEST(fwnode, software_node_reads_and_references)
{
	int baseline = count_swnodes();
	KTEST_ASSERT_EQ(t, software_node_register(&p_target), 0);
	struct fwnode_handle *fw = fwnode_create_software_node(p_props, nullptr);
	KTEST_ASSERT_TRUE(t, !IS_ERR(fw));

	u32 three[3] = { 9, 9, 9 };
	KTEST_EXPECT_EQ(t, fwnode_property_read_u32_array(fw, "two", three, 3), -EOVERFLOW);
	KTEST_EXPECT_EQ(t, three[0], 9u);
	KTEST_EXPECT_EQ(t, fwnode_property_count_u32(fw, "two"), 2);
	KTEST_EXPECT_EQ(t, fwnode_property_read_u32_array(fw, "two", three, 2), 0);
	KTEST_EXPECT_EQ(t, three[1], 2u);
	// Types are not enforced: two 16-bit values out of four bytes.
	u16 halves[2] = {};
	KTEST_EXPECT_EQ(t, fwnode_property_read_u16_array(fw, "bytes", halves, 2), 0);
	KTEST_EXPECT_EQ(t, halves[0], 0x2211u);
	KTEST_EXPECT_EQ(t, fwnode_property_read_u32_array(fw, "flag", three, 1), -ENODATA);
	KTEST_EXPECT_TRUE(t, fwnode_property_present(fw, "flag"));
	KTEST_EXPECT_EQ(t, fwnode_property_read_u32_array(fw, "missing", three, 1), -EINVAL);

	struct fwnode_reference_args args = {};
	KTEST_EXPECT_EQ(t, fwnode_property_get_reference_args(fw, "ref", nullptr, 17, 0, &args), -EINVAL);
	KTEST_EXPECT_EQ(t, fwnode_property_get_reference_args(fw, "ref", nullptr, 0, 1, &args), -ENOENT);
	KTEST_EXPECT_EQ(t, fwnode_property_get_reference_args(fw, "two", nullptr, 0, 0, &args), -EINVAL);
	KTEST_EXPECT_EQ(t, fwnode_property_get_reference_args(fw, "nothing", nullptr, 0, 0, &args), -ENOENT);
	struct fwnode_handle *ref = fwnode_find_reference(fw, "ref", 0);
	KTEST_EXPECT_TRUE(t, ref == software_node_fwnode(&p_target));
	fwnode_handle_put(ref);

	fwnode_remove_software_node(fw);
	software_node_unregister(&p_target);
	KTEST_EXPECT_EQ(t, count_swnodes(), baseline);
}

namespace {

const struct software_node d_primary = { "dev-primary", nullptr, nullptr };
const struct software_node d_other = { "dev-other", nullptr, nullptr };
const struct software_node grp_a = { "grp-a", nullptr, nullptr };
const struct software_node grp_b = { "grp-b", nullptr, nullptr };
const struct software_node grp_unreg = { "grp-unregistered", nullptr, nullptr };
const struct software_node grp_bad = { "grp-bad", &grp_unreg, nullptr };
const struct software_node *const bad_group[] = { &grp_a, &grp_b, &grp_bad, nullptr };

} // namespace

KTEST(fwnode, device_attachment_and_group_failure)
{
	int baseline = count_swnodes();
	KTEST_ASSERT_EQ(t, software_node_register(&d_primary), 0);
	struct device dev = {};
	device_initialize(&dev);
	dev.release = [](struct device *) {};
	dev_set_name(&dev, "fwnode-dev");
	dev.fwnode = software_node_fwnode(&d_primary);
	KTEST_EXPECT_EQ(t, device_add_software_node(&dev, &d_other), -EBUSY);
	KTEST_EXPECT_FALSE(t, software_node_fwnode(&d_other));
	dev.fwnode = nullptr;
	// Attaching registers the description and makes it the secondary; removing undoes both.
	KTEST_EXPECT_EQ(t, device_add_software_node(&dev, &d_other), 0);
	KTEST_EXPECT_TRUE(t, dev.fwnode == software_node_fwnode(&d_other));
	device_remove_software_node(&dev);
	KTEST_EXPECT_FALSE(t, dev.fwnode);
	put_device(&dev);
	software_node_unregister(&d_primary);

	KTEST_EXPECT_EQ(t, software_node_register_node_group(bad_group), -EINVAL);
	KTEST_EXPECT_FALSE(t, software_node_fwnode(&grp_a));
	KTEST_EXPECT_FALSE(t, software_node_fwnode(&grp_b));
	KTEST_EXPECT_EQ(t, count_swnodes(), baseline);
}
