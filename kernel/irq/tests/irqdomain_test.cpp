// Interrupt domains: the linear map and the tree beside it, refused associations, repeated
// firmware mappings, domain names, and a small hierarchy: allocation order, activation order,
// trimming at the not-connected marker, push and pop.
#include "testing/ktest/ktest.h"
#include "kernel/irq/tests/fake_chip.h"
#include "lib/tests/log_watch.h"
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/irqdomain.h>
#include <orvex/kstrtox.h>
#include <orvex/memblock.h>
#include <orvex/panic.h>
#include <orvex/string.h>

KTEST_SUITE(irq_domain, KTEST_LATE);

namespace {

// What the fake domains were asked, in order: "A<name>" alloc, "a<name>" activate,
// "d<name>" deactivate, "f<name>" free.
char trace[64];
void note(char op, struct irq_domain *d)
{
	size_t n = strlen(trace);
	if (n + 3 < sizeof(trace)) {
		trace[n] = op;
		trace[n + 1] = *static_cast<const char *>(d->host_data);
		trace[n + 2] = '\0';
	}
}

int level_alloc(struct irq_domain *d, unsigned int virq, unsigned int nr, void *arg)
{
	note('A', d);
	// The outer level asks its parent first, then fills its own level.
	if (d->parent) {
		int ret = irq_domain_alloc_irqs_parent(d, virq, nr, arg);
		if (ret)
			return ret;
	}
	for (unsigned int i = 0; i < nr; i++) {
		if (*static_cast<const char *>(d->host_data) == 'x')
			irq_domain_disconnect_hierarchy(d, virq + i);
		else
			irq_domain_set_hwirq_and_chip(d, virq + i, virq + i, &dummy_irq_chip, nullptr);
	}
	return 0;
}
void level_free(struct irq_domain *d, unsigned int virq, unsigned int nr)
{
	note('f', d);
	irq_domain_free_irqs_common(d, virq, nr);
}
int level_activate(struct irq_domain *d, struct irq_data *, bool)
{
	note('a', d);
	return 0;
}
void level_deactivate(struct irq_domain *d, struct irq_data *) { note('d', d); }

const struct irq_domain_ops level_ops = {
	.alloc = level_alloc,
	.free = level_free,
	.activate = level_activate,
	.deactivate = level_deactivate,
};

int maps;
int map_result;
int flat_map(struct irq_domain *, unsigned int, unsigned long)
{
	maps++;
	return map_result;
}
const struct irq_domain_ops flat_ops = { .map = flat_map };
// The number of a generated "unknown-N" name, or -1.
int unknown_number(const char *name)
{
	int n;
	if (strncmp(name, "unknown-", 8) || kstrtoint(name + 8, 10, &n))
		return -1;
	return n;
}

const struct irq_domain_ops twocell_ops = { .map = flat_map, .translate = irq_domain_translate_twocell };

} // namespace

KTEST(irq_domain, linear_map_and_tree)
{
	struct irq_domain *d = irq_domain_create_simple(nullptr, 4, 0, &flat_ops, nullptr);
	KTEST_ASSERT_TRUE(t, d != nullptr);
	map_result = 0;
	unsigned int v3 = irq_create_mapping(d, 3);
	unsigned int v4 = irq_create_mapping(d, 4); // beyond the linear map: refused (hwirq_max 4)
	KTEST_EXPECT_TRUE(t, v3 > 0);
	KTEST_EXPECT_EQ(t, v4, 0U);
	KTEST_EXPECT_TRUE(t, d->revmap[3] == irq_get_irq_data(v3));

	// A larger bound with the same 4 slots: hwirq 4 goes to the tree.
	irq_domain_remove(d);
	struct irq_domain_info info = {};
	info.size = 4;
	info.hwirq_max = 64;
	info.ops = &flat_ops;
	d = irq_domain_instantiate(&info);
	KTEST_ASSERT_TRUE(t, !(IS_ERR(d)));
	v3 = irq_create_mapping(d, 3);
	v4 = irq_create_mapping(d, 4);
	KTEST_ASSERT_TRUE(t, v3 > 0 && v4 > 0);
	KTEST_EXPECT_TRUE(t, d->revmap[3] == irq_get_irq_data(v3));
	KTEST_EXPECT_TRUE(t, radix_tree_lookup(&d->revmap_tree, 4) == irq_get_irq_data(v4));
	unsigned int found = 0;
	KTEST_EXPECT_TRUE(t, __irq_resolve_mapping(d, 4, &found) == irq_to_desc(v4));
	KTEST_EXPECT_EQ(t, found, v4);
	KTEST_EXPECT_TRUE(t, __irq_resolve_mapping(d, 3, nullptr) == irq_to_desc(v3));
	// An existing mapping is handed out again.
	KTEST_EXPECT_EQ(t, irq_create_mapping(d, 4), v4);
	KTEST_EXPECT_EQ(t, d->mapcount, 2U);
	// Refused associations: hwirq at the bound, a virq already associated.
	int warns = warn_count;
	KTEST_EXPECT_EQ(t, irq_domain_associate(d, v3, 64), -EINVAL);
	KTEST_EXPECT_EQ(t, irq_domain_associate(d, v3, 5), -EINVAL);
	KTEST_EXPECT_EQ(t, warn_count, warns + 2);

	irq_dispose_mapping(v3);
	irq_dispose_mapping(v4);
	KTEST_EXPECT_EQ(t, d->mapcount, 0U);
	KTEST_EXPECT_TRUE(t, __irq_resolve_mapping(d, 4, nullptr) == nullptr);
	KTEST_EXPECT_TRUE(t, irq_to_desc(v4) == nullptr);
	irq_domain_remove(d);
}

KTEST(irq_domain, map_refusals)
{
	log_watch w;
	struct irq_domain *d = irq_domain_create_simple(nullptr, 8, 0, &flat_ops, nullptr);
	KTEST_ASSERT_TRUE(t, d != nullptr);
	static const struct {
		int result;
		int lines;
	} rows[] = { { -EPERM, 0 }, { -ENOMEM, 1 } };
	for (const auto &r : rows) {
		map_result = r.result;
		w.reset();
		KTEST_EXPECT_EQ(t, irq_create_mapping(d, 2), 0U);
		KTEST_EXPECT_EQ(t, w.count("didn't like hwirq-0x2"), r.lines);
		KTEST_EXPECT_EQ(t, d->mapcount, 0U);
	}
	map_result = 0;
	irq_domain_remove(d);
}

KTEST(irq_domain, fwspec_mapped_twice)
{
	struct fwnode_handle *fw = irq_domain_alloc_named_fwnode("fwspec");
	KTEST_ASSERT_TRUE(t, fw != nullptr);
	struct irq_domain *d = irq_domain_create_simple(fw, 16, 0, &twocell_ops, nullptr);
	KTEST_ASSERT_TRUE(t, d != nullptr);
	map_result = 0;
	struct irq_fwspec fwspec = {};
	fwspec.fwnode = fw;
	fwspec.param_count = 2;
	fwspec.param[0] = 9;
	fwspec.param[1] = IRQ_TYPE_LEVEL_HIGH;
	unsigned int v = irq_create_fwspec_mapping(&fwspec);
	KTEST_ASSERT_TRUE(t, v > 0);
	KTEST_EXPECT_EQ(t, irq_create_fwspec_mapping(&fwspec), v);
	struct irq_data *data = irq_get_irq_data(v);
	KTEST_EXPECT_EQ(t, irqd_get_trigger_type(data), (unsigned int)IRQ_TYPE_LEVEL_HIGH);
	KTEST_EXPECT_TRUE(t, irqd_test(data, IRQD_DEFAULT_TRIGGER_SET));
	// Another non-zero type on the same hwirq is refused.
	log_watch w;
	fwspec.param[1] = IRQ_TYPE_EDGE_RISING;
	KTEST_EXPECT_EQ(t, irq_create_fwspec_mapping(&fwspec), 0U);
	KTEST_EXPECT_EQ(t, w.count("type mismatch, failed to map hwirq-9"), 1);
	irq_dispose_mapping(v);
	irq_domain_remove(d);
	irq_domain_free_fwnode(fw);
}

KTEST(irq_domain, naming)
{
	struct fwnode_handle *x5 = irq_domain_alloc_named_id_fwnode("x", 5);
	phys_addr_t pa = 0x1000;
	struct fwnode_handle *real = __irq_domain_alloc_fwnode(IRQCHIP_FWNODE_REAL, 0, nullptr, &pa);
	KTEST_ASSERT_TRUE(t, x5 && real);
	// The real node's name comes from its address; rename it "y" as firmware would.
	struct irqchip_fwid_view {
		struct fwnode_handle fwnode;
		unsigned int type;
		char *name;
	};
	char *y = reinterpret_cast<irqchip_fwid_view *>(real)->name;
	strscpy(y, "y", 2);

	struct irq_domain_info info = {};
	info.ops = &flat_ops;
	info.fwnode = x5;
	struct irq_domain *dx = irq_domain_instantiate(&info);
	info.fwnode = real;
	info.bus_token = DOMAIN_BUS_PCI_MSI;
	struct irq_domain *dy = irq_domain_instantiate(&info);
	info.fwnode = nullptr;
	info.bus_token = DOMAIN_BUS_ANY;
	struct irq_domain *u1 = irq_domain_instantiate(&info);
	struct irq_domain *u2 = irq_domain_instantiate(&info);
	// A suffix is refused on an irqchip node.
	info.fwnode = x5;
	info.name_suffix = "sfx";
	KTEST_EXPECT_EQ(t, PTR_ERR(irq_domain_instantiate(&info)), (long)-EINVAL);
	KTEST_ASSERT_TRUE(t, !(IS_ERR(dx) || IS_ERR(dy) || IS_ERR(u1) || IS_ERR(u2)));
	KTEST_EXPECT_STREQ(t, dx->name, "x-5");
	KTEST_EXPECT_STREQ(t, dy->name, "y-3");
	// The generated names count up from the first one of this boot.
	int n1 = unknown_number(u1->name);
	KTEST_EXPECT_GT(t, n1, 0);
	KTEST_EXPECT_EQ(t, unknown_number(u2->name), n1 + 1);
	// Renaming by token appends the token.
	irq_domain_update_bus_token(dx, DOMAIN_BUS_WIRED);
	KTEST_EXPECT_STREQ(t, dx->name, "x-5-1");
	struct irq_domain *all[] = { dx, dy, u1, u2 };
	for (struct irq_domain *d : all)
		irq_domain_remove(d);
	irq_domain_free_fwnode(x5);
	irq_domain_free_fwnode(real);
}

KTEST(irq_domain, hierarchy_order_and_trim)
{
	static const char inner_name = 'i', outer_name = 'o', cut_name = 'x';
	struct irq_domain *inner = irq_domain_create_hierarchy(nullptr, 0, 0, nullptr, &level_ops,
							       (void *)&inner_name);
	struct irq_domain *outer = irq_domain_create_hierarchy(inner, 0, 0, nullptr, &level_ops,
							       (void *)&outer_name);
	KTEST_ASSERT_TRUE(t, inner && outer);
	KTEST_EXPECT_EQ(t, inner->hwirq_max, 0xffffffffUL);
	KTEST_EXPECT_EQ(t, outer->root, inner);

	trace[0] = '\0';
	int virq = irq_domain_alloc_irqs(outer, 1, NUMA_NO_NODE, nullptr);
	KTEST_ASSERT_TRUE(t, virq > 0);
	KTEST_EXPECT_STREQ(t, trace, "AoAi");
	struct irq_data *top = irq_get_irq_data(virq);
	KTEST_EXPECT_TRUE(t, top->domain == outer);
	KTEST_EXPECT_TRUE(t, top->parent_data && top->parent_data->domain == inner);
	KTEST_EXPECT_EQ(t, outer->mapcount, 1U);
	KTEST_EXPECT_EQ(t, inner->mapcount, 1U);

	trace[0] = '\0';
	KTEST_EXPECT_EQ(t, irq_domain_activate_irq(top, false), 0);
	KTEST_EXPECT_TRUE(t, irqd_test(top, IRQD_ACTIVATED));
	irq_domain_deactivate_irq(top);
	KTEST_EXPECT_STREQ(t, trace, "aiaodo" "di");
	KTEST_EXPECT_FALSE(t, irqd_test(top, IRQD_ACTIVATED));

	// Popping the inner level is refused: only the outermost can go.
	int warns = warn_count;
	KTEST_EXPECT_EQ(t, irq_domain_pop_irq(inner, virq), -EINVAL);
	KTEST_EXPECT_EQ(t, warn_count, warns + 1);
	KTEST_EXPECT_TRUE(t, top->domain == outer);

	trace[0] = '\0';
	irq_domain_free_irqs(virq, 1);
	KTEST_EXPECT_STREQ(t, trace, "fofi");
	KTEST_EXPECT_EQ(t, outer->mapcount, 0U);
	KTEST_EXPECT_EQ(t, inner->mapcount, 0U);
	KTEST_EXPECT_TRUE(t, irq_to_desc(virq) == nullptr);

	// A third, innermost level that marks itself not connected is cut off.
	struct irq_domain *cut = irq_domain_create_hierarchy(nullptr, 0, 0, nullptr, &level_ops,
							     (void *)&cut_name);
	inner->parent = cut;
	inner->root = outer->root = cut;
	log_watch w;
	virq = irq_domain_alloc_irqs(outer, 1, NUMA_NO_NODE, nullptr);
	KTEST_ASSERT_TRUE(t, virq > 0);
	KTEST_EXPECT_EQ(t, w.count("trimming hierarchy from"), 1);
	top = irq_get_irq_data(virq);
	KTEST_EXPECT_TRUE(t, top->parent_data != nullptr);
	KTEST_EXPECT_TRUE(t, top->parent_data->parent_data == nullptr);
	KTEST_EXPECT_EQ(t, cut->mapcount, 0U);
	irq_domain_free_irqs(virq, 1);
	inner->parent = nullptr;
	inner->root = outer->root = inner;
	struct irq_domain *all[] = { outer, inner, cut };
	for (struct irq_domain *d : all)
		irq_domain_remove(d);
}

KTEST(irq_domain, push_and_pop_outer_level)
{
	static const char inner_name = 'i', outer_name = 'o';
	struct irq_domain *inner = irq_domain_create_hierarchy(nullptr, 0, 0, nullptr, &level_ops,
							       (void *)&inner_name);
	struct irq_domain *outer = irq_domain_create_hierarchy(inner, 0, 0, nullptr, &level_ops,
							       (void *)&outer_name);
	KTEST_ASSERT_TRUE(t, inner && outer);
	int virq = irq_domain_alloc_irqs(inner, 1, NUMA_NO_NODE, nullptr);
	KTEST_ASSERT_TRUE(t, virq > 0);
	struct irq_data *top = irq_get_irq_data(virq);
	KTEST_EXPECT_TRUE(t, top->domain == inner && top->parent_data == nullptr);

	trace[0] = '\0';
	KTEST_ASSERT_EQ(t, irq_domain_push_irq(outer, virq, nullptr), 0);
	KTEST_EXPECT_TRUE(t, top->domain == outer);
	KTEST_EXPECT_TRUE(t, top->parent_data && top->parent_data->domain == inner);
	// The inner domain's reverse map now points at the moved level.
	KTEST_EXPECT_TRUE(t, __irq_resolve_mapping(inner, top->parent_data->hwirq, nullptr) == irq_to_desc(virq));
	KTEST_EXPECT_EQ(t, irq_domain_pop_irq(outer, virq), 0);
	KTEST_EXPECT_TRUE(t, top->domain == inner && top->parent_data == nullptr);
	KTEST_EXPECT_EQ(t, outer->mapcount, 0U);
	irq_domain_free_irqs(virq, 1);
	irq_domain_remove(outer);
	irq_domain_remove(inner);
}

KTEST(irq_domain, translation_helpers)
{
	typedef int (*xlate_fn)(struct irq_domain *, struct device_node *, const u32 *, unsigned int,
				unsigned long *, unsigned int *);
	static const u32 cells[] = { 21, 0x1f4 }; // the type keeps its low four bits
	static const struct {
		const char *name;
		xlate_fn fn;
		unsigned int count;
		int ret;
		unsigned long hwirq;
		unsigned int type;
	} rows[] = {
		{ "onecell", irq_domain_xlate_onecell, 1, 0, 21, IRQ_TYPE_NONE },
		{ "onecell short", irq_domain_xlate_onecell, 0, -EINVAL, 99, 99 },
		{ "twocell", irq_domain_xlate_twocell, 2, 0, 21, IRQ_TYPE_LEVEL_HIGH },
		{ "twocell short", irq_domain_xlate_twocell, 1, -EINVAL, 99, 99 },
		{ "onetwocell one", irq_domain_xlate_onetwocell, 1, 0, 21, IRQ_TYPE_NONE },
		{ "onetwocell two", irq_domain_xlate_onetwocell, 2, 0, 21, IRQ_TYPE_LEVEL_HIGH },
		{ "onetwocell short", irq_domain_xlate_onetwocell, 0, -EINVAL, 99, 99 },
	};
	for (const auto &r : rows) {
		unsigned long hwirq = 99; // untouched on failure
		unsigned int type = 99;
		int ret = r.fn(nullptr, nullptr, cells, r.count, &hwirq, &type);
		if (ret != r.ret || hwirq != r.hwirq || type != r.type)
			ktest_fail(t, __FILE__, __LINE__, "%s: %d hwirq %lu type %u", r.name, ret, hwirq, type);
	}
}

KTEST(irq_domain, legacy_and_simple_with_first_irq)
{
	map_result = 0;
	int base = irq_alloc_descs(-1, 1, 4, 0);
	KTEST_ASSERT_TRUE(t, base > 0);
	irq_set_status_flags(base, IRQ_NOREQUEST);
	// Legacy: hwirqs 2..5 at virqs base..base+3, associated at once.
	struct irq_domain *d = irq_domain_create_legacy(nullptr, 4, base, 2, &flat_ops, nullptr);
	KTEST_ASSERT_TRUE(t, d != nullptr);
	KTEST_EXPECT_EQ(t, d->hwirq_max, 6UL);
	KTEST_EXPECT_EQ(t, d->mapcount, 4U);
	unsigned int virq = 0;
	KTEST_EXPECT_TRUE(t, __irq_resolve_mapping(d, 3, &virq) == irq_to_desc(base + 1));
	KTEST_EXPECT_EQ(t, virq, (unsigned int)base + 1);
	KTEST_EXPECT_TRUE(t, __irq_resolve_mapping(d, 1, nullptr) == nullptr);
	// Associating a line makes it requestable.
	KTEST_EXPECT_FALSE(t, irq_settings(irq_to_desc(base)) & IRQ_NOREQUEST);
	for (int i = 0; i < 4; i++)
		irq_dispose_mapping(base + i);
	irq_domain_remove(d);

	// Simple with a first number: its descriptors are allocated there and associated.
	int first = irq_alloc_descs(-1, 1, 3, 0);
	KTEST_ASSERT_TRUE(t, first > 0);
	irq_free_descs(first, 3);
	d = irq_domain_create_simple(nullptr, 3, first, &flat_ops, nullptr);
	KTEST_ASSERT_TRUE(t, d != nullptr);
	KTEST_EXPECT_EQ(t, d->mapcount, 3U);
	KTEST_EXPECT_TRUE(t, __irq_resolve_mapping(d, 2, nullptr) == irq_to_desc(first + 2));
	for (int i = 0; i < 3; i++)
		irq_dispose_mapping(first + i);
	irq_domain_remove(d);
}
