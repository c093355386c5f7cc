// Device properties over firmware nodes: the dispatch from one query interface to the
// operations of each node kind, with the rule that a node's secondary answers the property
// and reference queries its primary cannot; name, parent and child queries stay with the
// primary. Tree walks, graph endpoints and connections are built on the dispatch.
#include "drivers/base/base.h"
#include <orvex/ctype.h>
#include <orvex/errno.h>
#include <orvex/property.h>
#include <orvex/slab.h>
#include <orvex/string.h>

namespace {

bool fwnode_absent(const struct fwnode_handle *fwnode) { return IS_ERR_OR_NULL(fwnode); }

// Whether the node's kind fills the slot.
#define fwnode_has_op(fwnode, op) (!fwnode_absent(fwnode) && (fwnode)->ops && (fwnode)->ops->op)

// Integer slots: -EINVAL for an absent node, -ENXIO for an empty slot.
#define fwnode_call_int_op(fwnode, op, ...)                                                 \
	(fwnode_absent(fwnode) ? -EINVAL                                                   \
			       : (fwnode_has_op(fwnode, op) ? (fwnode)->ops->op(fwnode, ##__VA_ARGS__) \
							    : -ENXIO))
#define fwnode_call_bool_op(fwnode, op, ...) \
	(fwnode_has_op(fwnode, op) ? (fwnode)->ops->op(fwnode, ##__VA_ARGS__) : false)
#define fwnode_call_ptr_op(fwnode, op, ...) \
	(fwnode_has_op(fwnode, op) ? (fwnode)->ops->op(fwnode, ##__VA_ARGS__) : nullptr)
#define fwnode_call_void_op(fwnode, op, ...)                       \
	do {                                                       \
		if (fwnode_has_op(fwnode, op))                     \
			(fwnode)->ops->op(fwnode, ##__VA_ARGS__);  \
	} while (false)

int fwnode_property_read_int_array(const struct fwnode_handle *fwnode, const char *propname,
				   unsigned int elem_size, void *val, size_t nval)
{
	if (fwnode_absent(fwnode))
		return -EINVAL;
	int ret = fwnode_call_int_op(fwnode, property_read_int_array, propname, elem_size, val, nval);
	if (ret != -EINVAL)
		return ret;
	return fwnode_call_int_op(fwnode->secondary, property_read_int_array, propname, elem_size, val, nval);
}

const char *const phy_modes[] = {
	"", "internal", "mii", "gmii", "sgmii", "tbi", "rev-mii", "rmii", "rev-rmii", "rgmii",
	"rgmii-id", "rgmii-rxid", "rgmii-txid", "rtbi", "smii", "xgmii", "xlgmii", "moca",
	"psgmii", "qsgmii", "trgmii", "100base-x", "1000base-x", "2500base-x", "5gbase-r", "rxaui",
	"xaui", "10gbase-r", "25gbase-r", "usxgmii", "10gbase-kr", "qusgmii", "1000base-kx",
	"10g-qxgmii",
};

// The connection passes: each records up to matches_len hits (any number without an array).
unsigned int fwnode_graph_devcon_matches(const struct fwnode_handle *fwnode, const char *con_id, void *data,
					 devcon_match_fn_t match, void **matches, unsigned int matches_len)
{
	struct fwnode_handle *ep = nullptr;
	unsigned int count = 0;

	while ((ep = fwnode_graph_get_next_endpoint(fwnode, ep))) {
		if (matches && count >= matches_len) {
			fwnode_handle_put(ep);
			break;
		}
		struct fwnode_handle *node = fwnode_graph_get_remote_port_parent(ep);
		if (!fwnode_device_is_available(node)) {
			fwnode_handle_put(node);
			continue;
		}
		void *ret = match(node, con_id, data);
		fwnode_handle_put(node);
		if (ret) {
			if (matches)
				matches[count] = ret;
			count++;
		}
	}
	return count;
}

unsigned int fwnode_devcon_matches(const struct fwnode_handle *fwnode, const char *con_id, void *data,
				   devcon_match_fn_t match, void **matches, unsigned int matches_len)
{
	unsigned int count = 0;

	for (unsigned int i = 0;; i++) {
		if (matches && count >= matches_len)
			break;
		struct fwnode_handle *node = fwnode_find_reference(fwnode, con_id, i);
		if (IS_ERR(node))
			break;
		void *ret = match(node, nullptr, data);
		fwnode_handle_put(node);
		if (ret) {
			if (matches)
				matches[count] = ret;
			count++;
		}
	}
	return count;
}

} // namespace

extern "C" {

struct fwnode_handle *__dev_fwnode(struct device *dev) { return dev->fwnode; }
const struct fwnode_handle *__dev_fwnode_const(const struct device *dev) { return dev->fwnode; }

struct fwnode_handle *fwnode_handle_get(struct fwnode_handle *fwnode)
{
	if (!fwnode_has_op(fwnode, get))
		return fwnode;
	return fwnode->ops->get(fwnode);
}

void fwnode_handle_put(struct fwnode_handle *fwnode) { fwnode_call_void_op(fwnode, put); }

bool fwnode_device_is_available(const struct fwnode_handle *fwnode)
{
	if (fwnode_absent(fwnode))
		return false;
	if (!fwnode->ops || !fwnode->ops->device_is_available)
		return true;
	return fwnode->ops->device_is_available(fwnode);
}

const void *device_get_match_data(const struct device *dev)
{
	return fwnode_call_ptr_op(dev->fwnode, device_get_match_data, dev);
}

bool device_dma_supported(const struct device *dev) { return fwnode_call_bool_op(dev->fwnode, device_dma_supported); }

enum dev_dma_attr device_get_dma_attr(const struct device *dev)
{
	if (!fwnode_has_op(dev->fwnode, device_get_dma_attr))
		return DEV_DMA_NOT_SUPPORTED;
	return dev->fwnode->ops->device_get_dma_attr(dev->fwnode);
}

bool fwnode_property_present(const struct fwnode_handle *fwnode, const char *propname)
{
	if (fwnode_absent(fwnode))
		return false;
	if (fwnode_call_bool_op(fwnode, property_present, propname))
		return true;
	return fwnode_call_bool_op(fwnode->secondary, property_present, propname);
}

bool device_property_present(const struct device *dev, const char *propname)
{
	return fwnode_property_present(dev->fwnode, propname);
}

int fwnode_property_read_u8_array(const struct fwnode_handle *fwnode, const char *propname, u8 *val, size_t nval)
{
	return fwnode_property_read_int_array(fwnode, propname, sizeof(u8), val, nval);
}
int fwnode_property_read_u16_array(const struct fwnode_handle *fwnode, const char *propname, u16 *val, size_t nval)
{
	return fwnode_property_read_int_array(fwnode, propname, sizeof(u16), val, nval);
}
int fwnode_property_read_u32_array(const struct fwnode_handle *fwnode, const char *propname, u32 *val, size_t nval)
{
	return fwnode_property_read_int_array(fwnode, propname, sizeof(u32), val, nval);
}
int fwnode_property_read_u64_array(const struct fwnode_handle *fwnode, const char *propname, u64 *val, size_t nval)
{
	return fwnode_property_read_int_array(fwnode, propname, sizeof(u64), val, nval);
}
int device_property_read_u8_array(const struct device *dev, const char *propname, u8 *val, size_t nval)
{
	return fwnode_property_read_u8_array(dev->fwnode, propname, val, nval);
}
int device_property_read_u16_array(const struct device *dev, const char *propname, u16 *val, size_t nval)
{
	return fwnode_property_read_u16_array(dev->fwnode, propname, val, nval);
}
int device_property_read_u32_array(const struct device *dev, const char *propname, u32 *val, size_t nval)
{
	return fwnode_property_read_u32_array(dev->fwnode, propname, val, nval);
}
int device_property_read_u64_array(const struct device *dev, const char *propname, u64 *val, size_t nval)
{
	return fwnode_property_read_u64_array(dev->fwnode, propname, val, nval);
}

int fwnode_property_read_string_array(const struct fwnode_handle *fwnode, const char *propname,
				      const char **val, size_t nval)
{
	if (fwnode_absent(fwnode))
		return -EINVAL;
	int ret = fwnode_call_int_op(fwnode, property_read_string_array, propname, val, nval);
	if (ret != -EINVAL)
		return ret;
	return fwnode_call_int_op(fwnode->secondary, property_read_string_array, propname, val, nval);
}

int device_property_read_string_array(const struct device *dev, const char *propname, const char **val,
				      size_t nval)
{
	return fwnode_property_read_string_array(dev->fwnode, propname, val, nval);
}

int fwnode_property_read_string(const struct fwnode_handle *fwnode, const char *propname, const char **val)
{
	int ret = fwnode_property_read_string_array(fwnode, propname, val, 1);
	return ret < 0 ? ret : 0;
}

int device_property_read_string(const struct device *dev, const char *propname, const char **val)
{
	return fwnode_property_read_string(dev->fwnode, propname, val);
}

int fwnode_property_match_string(const struct fwnode_handle *fwnode, const char *propname, const char *string)
{
	int nval = fwnode_property_read_string_array(fwnode, propname, nullptr, 0);
	if (nval < 0)
		return nval;
	if (nval == 0)
		return -ENODATA;

	auto **values = static_cast<const char **>(kcalloc(nval, sizeof(const char *), GFP_KERNEL));
	if (!values)
		return -ENOMEM;
	int ret = fwnode_property_read_string_array(fwnode, propname, values, nval);
	if (ret >= 0) {
		ret = -ENODATA;
		for (int i = 0; i < nval; i++) {
			if (values[i] && !strcmp(values[i], string)) {
				ret = i;
				break;
			}
		}
	}
	kfree(values);
	return ret;
}

int device_property_match_string(const struct device *dev, const char *propname, const char *string)
{
	return fwnode_property_match_string(dev->fwnode, propname, string);
}

int fwnode_property_match_property_string(const struct fwnode_handle *fwnode, const char *propname,
					  const char *const *array, size_t n)
{
	const char *string;
	int ret = fwnode_property_read_string(fwnode, propname, &string);
	if (ret)
		return ret;
	for (size_t i = 0; i < n; i++)
		if (array[i] && !strcmp(array[i], string))
			return (int)i;
	return -ENOENT;
}

int fwnode_property_get_reference_args(const struct fwnode_handle *fwnode, const char *prop,
				       const char *nargs_prop, unsigned int nargs, unsigned int index,
				       struct fwnode_reference_args *args)
{
	if (fwnode_absent(fwnode))
		return -ENOENT;
	int ret = fwnode_call_int_op(fwnode, get_reference_args, prop, nargs_prop, nargs, index, args);
	if (ret == 0)
		return 0;
	if (fwnode_absent(fwnode->secondary))
		return ret;
	return fwnode_call_int_op(fwnode->secondary, get_reference_args, prop, nargs_prop, nargs, index, args);
}

struct fwnode_handle *fwnode_find_reference(const struct fwnode_handle *fwnode, const char *name,
					    unsigned int index)
{
	struct fwnode_reference_args args;
	int ret = fwnode_property_get_reference_args(fwnode, name, nullptr, 0, index, &args);
	return ret ? static_cast<struct fwnode_handle *>(ERR_PTR(ret)) : args.fwnode;
}

const char *fwnode_get_name(const struct fwnode_handle *fwnode) { return fwnode_call_ptr_op(fwnode, get_name); }

const char *fwnode_get_name_prefix(const struct fwnode_handle *fwnode)
{
	return fwnode_call_ptr_op(fwnode, get_name_prefix);
}

bool fwnode_name_eq(const struct fwnode_handle *fwnode, const char *name)
{
	const char *node_name = fwnode_get_name(fwnode);
	if (!node_name)
		return false;
	const char *at = strchr(node_name, '@');
	size_t len = at ? (size_t)(at - node_name) : strlen(node_name);
	return strlen(name) == len && !strncmp(node_name, name, len);
}

struct fwnode_handle *fwnode_get_parent(const struct fwnode_handle *fwnode)
{
	return fwnode_call_ptr_op(fwnode, get_parent);
}

struct fwnode_handle *fwnode_get_next_parent(struct fwnode_handle *fwnode)
{
	struct fwnode_handle *parent = fwnode_get_parent(fwnode);
	fwnode_handle_put(fwnode);
	return parent;
}

unsigned int fwnode_count_parents(const struct fwnode_handle *fwnode)
{
	unsigned int count = 0;
	struct fwnode_handle *parent = fwnode_get_parent(fwnode);
	while (parent) {
		count++;
		parent = fwnode_get_next_parent(parent);
	}
	return count;
}

struct fwnode_handle *fwnode_get_nth_parent(struct fwnode_handle *fwnode, unsigned int depth)
{
	fwnode_handle_get(fwnode);
	while (depth-- && fwnode)
		fwnode = fwnode_get_next_parent(fwnode);
	return fwnode;
}

struct fwnode_handle *fwnode_get_next_child_node(const struct fwnode_handle *fwnode, struct fwnode_handle *child)
{
	return fwnode_call_ptr_op(fwnode, get_next_child_node, child);
}

struct fwnode_handle *fwnode_get_next_available_child_node(const struct fwnode_handle *fwnode,
							   struct fwnode_handle *child)
{
	struct fwnode_handle *next_child = child;

	if (fwnode_absent(fwnode))
		return nullptr;
	do {
		next_child = fwnode_get_next_child_node(fwnode, next_child);
		if (!next_child)
			return nullptr;
	} while (!fwnode_device_is_available(next_child));
	return next_child;
}

struct fwnode_handle *fwnode_get_named_child_node(const struct fwnode_handle *fwnode, const char *childname)
{
	return fwnode_call_ptr_op(fwnode, get_named_child_node, childname);
}

struct fwnode_handle *device_get_next_child_node(const struct device *dev, struct fwnode_handle *child)
{
	const struct fwnode_handle *fwnode = dev->fwnode;

	if (fwnode_absent(fwnode))
		return nullptr;
	// The primary's children first, then the secondary's.
	struct fwnode_handle *next = fwnode_get_next_child_node(fwnode, child);
	if (next)
		return next;
	return fwnode_get_next_child_node(fwnode->secondary, child);
}

struct fwnode_handle *device_get_named_child_node(const struct device *dev, const char *childname)
{
	return fwnode_get_named_child_node(dev->fwnode, childname);
}

unsigned int device_get_child_node_count(const struct device *dev)
{
	unsigned int count = 0;
	struct fwnode_handle *child = nullptr;
	while ((child = device_get_next_child_node(dev, child)))
		count++;
	return count;
}

void *fwnode_iomap(struct fwnode_handle *fwnode, int index) { return fwnode_call_ptr_op(fwnode, iomap, index); }

int fwnode_irq_get(const struct fwnode_handle *fwnode, unsigned int index)
{
	int ret = fwnode_call_int_op(fwnode, irq_get, index);
	// A failed mapping is not an interrupt.
	return ret == 0 ? -EINVAL : ret;
}

int fwnode_irq_get_byname(const struct fwnode_handle *fwnode, const char *name)
{
	if (!name)
		return -EINVAL;
	int index = fwnode_property_match_string(fwnode, "interrupt-names", name);
	if (index < 0)
		return index;
	return fwnode_irq_get(fwnode, index);
}

int fwnode_get_phy_mode(const struct fwnode_handle *fwnode)
{
	const char *pm;
	int err = fwnode_property_read_string(fwnode, "phy-mode", &pm);
	if (err < 0)
		err = fwnode_property_read_string(fwnode, "phy-connection-type", &pm);
	if (err < 0)
		return err;
	for (size_t i = 0; i < ARRAY_SIZE(phy_modes); i++)
		if (!strcasecmp(pm, phy_modes[i]))
			return (int)i;
	return -ENODEV;
}

int device_get_phy_mode(struct device *dev) { return fwnode_get_phy_mode(dev->fwnode); }

struct fwnode_handle *fwnode_graph_get_next_endpoint(const struct fwnode_handle *fwnode, struct fwnode_handle *prev)
{
	struct fwnode_handle *ep, *port_parent = nullptr;
	const struct fwnode_handle *parent;

	// Once an iteration has moved into the secondary, it carries on there.
	if (prev) {
		port_parent = fwnode_graph_get_port_parent(prev);
		parent = port_parent;
	} else {
		parent = fwnode;
	}
	if (fwnode_absent(parent))
		return nullptr;
	ep = fwnode_call_ptr_op(parent, graph_get_next_endpoint, prev);
	if (!ep)
		ep = fwnode_graph_get_next_endpoint(parent->secondary, nullptr);
	fwnode_handle_put(port_parent);
	return ep;
}

struct fwnode_handle *fwnode_graph_get_port_parent(const struct fwnode_handle *endpoint)
{
	struct fwnode_handle *port = fwnode_get_parent(endpoint);
	struct fwnode_handle *parent = fwnode_call_ptr_op(port, graph_get_port_parent);
	fwnode_handle_put(port);
	return parent;
}

struct fwnode_handle *fwnode_graph_get_remote_endpoint(const struct fwnode_handle *fwnode)
{
	return fwnode_call_ptr_op(fwnode, graph_get_remote_endpoint);
}

struct fwnode_handle *fwnode_graph_get_remote_port(const struct fwnode_handle *fwnode)
{
	struct fwnode_handle *ep = fwnode_graph_get_remote_endpoint(fwnode);
	return fwnode_get_next_parent(ep);
}

struct fwnode_handle *fwnode_graph_get_remote_port_parent(const struct fwnode_handle *fwnode)
{
	struct fwnode_handle *ep = fwnode_graph_get_remote_endpoint(fwnode);
	struct fwnode_handle *parent = fwnode_graph_get_port_parent(ep);
	fwnode_handle_put(ep);
	return parent;
}

static bool fwnode_graph_remote_available(struct fwnode_handle *ep)
{
	struct fwnode_handle *dev_node = fwnode_graph_get_remote_port_parent(ep);
	bool available = fwnode_device_is_available(dev_node);
	fwnode_handle_put(dev_node);
	return available;
}

struct fwnode_handle *fwnode_graph_get_endpoint_by_id(const struct fwnode_handle *fwnode, u32 port, u32 endpoint,
						      unsigned long flags)
{
	struct fwnode_handle *ep = nullptr, *best_ep = nullptr;
	unsigned int best_ep_id = 0;
	bool endpoint_next = flags & FWNODE_GRAPH_ENDPOINT_NEXT;
	bool enabled_only = !(flags & FWNODE_GRAPH_DEVICE_DISABLED);

	while ((ep = fwnode_graph_get_next_endpoint(fwnode, ep))) {
		struct fwnode_endpoint fwnode_ep = {};

		if (enabled_only && !fwnode_graph_remote_available(ep))
			continue;
		if (fwnode_graph_parse_endpoint(ep, &fwnode_ep) < 0)
			continue;
		if (fwnode_ep.port != port)
			continue;
		if (fwnode_ep.id == endpoint)
			return ep;
		if (!endpoint_next)
			continue;
		// The lowest id above the one asked for; a tie keeps the later endpoint.
		if (fwnode_ep.id < endpoint || (best_ep && best_ep_id < fwnode_ep.id))
			continue;
		fwnode_handle_put(best_ep);
		best_ep = fwnode_handle_get(ep);
		best_ep_id = fwnode_ep.id;
	}
	return best_ep;
}

unsigned int fwnode_graph_get_endpoint_count(const struct fwnode_handle *fwnode, unsigned long flags)
{
	struct fwnode_handle *ep = nullptr;
	unsigned int count = 0;

	while ((ep = fwnode_graph_get_next_endpoint(fwnode, ep))) {
		if ((flags & FWNODE_GRAPH_DEVICE_DISABLED) || fwnode_graph_remote_available(ep))
			count++;
	}
	return count;
}

int fwnode_graph_parse_endpoint(const struct fwnode_handle *fwnode, struct fwnode_endpoint *endpoint)
{
	endpoint->port = 0;
	endpoint->id = 0;
	return fwnode_call_int_op(fwnode, graph_parse_endpoint, endpoint);
}

void *fwnode_connection_find_match(const struct fwnode_handle *fwnode, const char *con_id, void *data,
				   devcon_match_fn_t match)
{
	void *ret;

	if (!fwnode || !match)
		return nullptr;
	if (fwnode_graph_devcon_matches(fwnode, con_id, data, match, &ret, 1))
		return ret;
	if (fwnode_devcon_matches(fwnode, con_id, data, match, &ret, 1))
		return ret;
	return nullptr;
}

int fwnode_connection_find_matches(const struct fwnode_handle *fwnode, const char *con_id, void *data,
				   devcon_match_fn_t match, void **matches, unsigned int matches_len)
{
	if (!fwnode || !match)
		return -EINVAL;
	unsigned int count_graph = fwnode_graph_devcon_matches(fwnode, con_id, data, match, matches, matches_len);
	if (matches) {
		matches += count_graph;
		matches_len -= count_graph;
	}
	unsigned int count_ref = fwnode_devcon_matches(fwnode, con_id, data, match, matches, matches_len);
	return (int)(count_graph + count_ref);
}

} // extern "C"
