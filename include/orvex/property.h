// Device properties: one way for drivers to read their configuration (named integers, strings
// and references, child nodes, graph ports and endpoints) whatever node kind describes the
// device, and software nodes, the descriptions that drivers and platform code register to fill
// what firmware leaves out.
#pragma once
#include <orvex/err.h>
#include <orvex/fwnode.h>
#include <orvex/kobject.h>
#include <orvex/types.h>

struct device;

enum dev_prop_type {
	DEV_PROP_U8 = 0,
	DEV_PROP_U16 = 1,
	DEV_PROP_U32 = 2,
	DEV_PROP_U64 = 3,
	DEV_PROP_STRING = 4,
	DEV_PROP_REF = 5,
};

struct software_node;

// One element of a reference property.
struct software_node_ref_args {
	const struct software_node *node;
	unsigned int nargs;
	u64 args[NR_FWNODE_REFERENCE_ARGS];
};
static_assert(sizeof(struct software_node_ref_args) == 144);

// One property; a table ends with an entry whose name is NULL.
struct property_entry {
	const char *name;
	size_t length;
	bool is_inline;
	enum dev_prop_type type;
	union {
		const void *pointer;
		union {
			u8 u8_data[sizeof(u64) / sizeof(u8)];
			u16 u16_data[sizeof(u64) / sizeof(u16)];
			u32 u32_data[sizeof(u64) / sizeof(u32)];
			u64 u64_data[sizeof(u64) / sizeof(u64)];
			const char *str[sizeof(u64) / sizeof(char *)];
		} value;
	};
};

// What a caller owns and registers.
struct software_node {
	const char *name;
	const struct software_node *parent;
	const struct property_entry *properties;
};

// Property-table builders: an array property keeps its data out of line, a single value of at
// most 8 bytes inline.
#define __PROPERTY_ENTRY_ARRAY_LEN(_name_, _type_, _elem_size_, _val_, _len_) \
	(struct property_entry)                                               \
	{                                                                     \
		.name = _name_, .length = (_len_) * (_elem_size_), .is_inline = false, .type = _type_, \
		.pointer = _val_,                                             \
	}
#define PROPERTY_ENTRY_U8_ARRAY_LEN(_name_, _val_, _len_) \
	__PROPERTY_ENTRY_ARRAY_LEN(_name_, DEV_PROP_U8, sizeof(u8), _val_, _len_)
#define PROPERTY_ENTRY_U16_ARRAY_LEN(_name_, _val_, _len_) \
	__PROPERTY_ENTRY_ARRAY_LEN(_name_, DEV_PROP_U16, sizeof(u16), _val_, _len_)
#define PROPERTY_ENTRY_U32_ARRAY_LEN(_name_, _val_, _len_) \
	__PROPERTY_ENTRY_ARRAY_LEN(_name_, DEV_PROP_U32, sizeof(u32), _val_, _len_)
#define PROPERTY_ENTRY_U64_ARRAY_LEN(_name_, _val_, _len_) \
	__PROPERTY_ENTRY_ARRAY_LEN(_name_, DEV_PROP_U64, sizeof(u64), _val_, _len_)
#define PROPERTY_ENTRY_STRING_ARRAY_LEN(_name_, _val_, _len_) \
	__PROPERTY_ENTRY_ARRAY_LEN(_name_, DEV_PROP_STRING, sizeof(const char *), _val_, _len_)
#define PROPERTY_ENTRY_REF_ARRAY_LEN(_name_, _val_, _len_) \
	__PROPERTY_ENTRY_ARRAY_LEN(_name_, DEV_PROP_REF, sizeof(struct software_node_ref_args), _val_, _len_)
#define PROPERTY_ENTRY_U8_ARRAY(_name_, _val_) PROPERTY_ENTRY_U8_ARRAY_LEN(_name_, _val_, ARRAY_SIZE(_val_))
#define PROPERTY_ENTRY_U16_ARRAY(_name_, _val_) PROPERTY_ENTRY_U16_ARRAY_LEN(_name_, _val_, ARRAY_SIZE(_val_))
#define PROPERTY_ENTRY_U32_ARRAY(_name_, _val_) PROPERTY_ENTRY_U32_ARRAY_LEN(_name_, _val_, ARRAY_SIZE(_val_))
#define PROPERTY_ENTRY_U64_ARRAY(_name_, _val_) PROPERTY_ENTRY_U64_ARRAY_LEN(_name_, _val_, ARRAY_SIZE(_val_))
#define PROPERTY_ENTRY_STRING_ARRAY(_name_, _val_) \
	PROPERTY_ENTRY_STRING_ARRAY_LEN(_name_, _val_, ARRAY_SIZE(_val_))
#define PROPERTY_ENTRY_REF_ARRAY(_name_, _val_) PROPERTY_ENTRY_REF_ARRAY_LEN(_name_, _val_, ARRAY_SIZE(_val_))

#define __PROPERTY_ENTRY_ELEMENT(_name_, _elem_, _type_, _val_)                             \
	(struct property_entry)                                                             \
	{                                                                                   \
		.name = _name_, .length = sizeof(((struct property_entry *)nullptr)->value._elem_[0]), \
		.is_inline = true, .type = _type_, .value = {._elem_ = {_val_} },           \
	}
#define PROPERTY_ENTRY_U8(_name_, _val_) __PROPERTY_ENTRY_ELEMENT(_name_, u8_data, DEV_PROP_U8, _val_)
#define PROPERTY_ENTRY_U16(_name_, _val_) __PROPERTY_ENTRY_ELEMENT(_name_, u16_data, DEV_PROP_U16, _val_)
#define PROPERTY_ENTRY_U32(_name_, _val_) __PROPERTY_ENTRY_ELEMENT(_name_, u32_data, DEV_PROP_U32, _val_)
#define PROPERTY_ENTRY_U64(_name_, _val_) __PROPERTY_ENTRY_ELEMENT(_name_, u64_data, DEV_PROP_U64, _val_)
#define PROPERTY_ENTRY_STRING(_name_, _val_) __PROPERTY_ENTRY_ELEMENT(_name_, str, DEV_PROP_STRING, _val_)
#define PROPERTY_ENTRY_BOOL(_name_) \
	(struct property_entry) { .name = _name_, .length = 0, .is_inline = true, .type = DEV_PROP_U8, .pointer = nullptr }

__BEGIN_DECLS
// Nodes: references, availability, names, the tree.
struct fwnode_handle *fwnode_handle_get(struct fwnode_handle *fwnode);
void fwnode_handle_put(struct fwnode_handle *fwnode);
bool fwnode_device_is_available(const struct fwnode_handle *fwnode);
const void *device_get_match_data(const struct device *dev);
bool device_dma_supported(const struct device *dev);
enum dev_dma_attr device_get_dma_attr(const struct device *dev);
struct fwnode_handle *__dev_fwnode(struct device *dev);
const struct fwnode_handle *__dev_fwnode_const(const struct device *dev);
const char *fwnode_get_name(const struct fwnode_handle *fwnode);
const char *fwnode_get_name_prefix(const struct fwnode_handle *fwnode);
bool fwnode_name_eq(const struct fwnode_handle *fwnode, const char *name);
struct fwnode_handle *fwnode_get_parent(const struct fwnode_handle *fwnode);
struct fwnode_handle *fwnode_get_next_parent(struct fwnode_handle *fwnode);
unsigned int fwnode_count_parents(const struct fwnode_handle *fwnode);
struct fwnode_handle *fwnode_get_nth_parent(struct fwnode_handle *fwnode, unsigned int depth);
struct fwnode_handle *fwnode_get_next_child_node(const struct fwnode_handle *fwnode, struct fwnode_handle *child);
struct fwnode_handle *fwnode_get_next_available_child_node(const struct fwnode_handle *fwnode,
							   struct fwnode_handle *child);
struct fwnode_handle *fwnode_get_named_child_node(const struct fwnode_handle *fwnode, const char *childname);
struct fwnode_handle *device_get_next_child_node(const struct device *dev, struct fwnode_handle *child);
struct fwnode_handle *device_get_named_child_node(const struct device *dev, const char *childname);
unsigned int device_get_child_node_count(const struct device *dev);

// Properties.
bool fwnode_property_present(const struct fwnode_handle *fwnode, const char *propname);
bool device_property_present(const struct device *dev, const char *propname);
int fwnode_property_read_u8_array(const struct fwnode_handle *fwnode, const char *propname, u8 *val, size_t nval);
int fwnode_property_read_u16_array(const struct fwnode_handle *fwnode, const char *propname, u16 *val, size_t nval);
int fwnode_property_read_u32_array(const struct fwnode_handle *fwnode, const char *propname, u32 *val, size_t nval);
int fwnode_property_read_u64_array(const struct fwnode_handle *fwnode, const char *propname, u64 *val, size_t nval);
int device_property_read_u8_array(const struct device *dev, const char *propname, u8 *val, size_t nval);
int device_property_read_u16_array(const struct device *dev, const char *propname, u16 *val, size_t nval);
int device_property_read_u32_array(const struct device *dev, const char *propname, u32 *val, size_t nval);
int device_property_read_u64_array(const struct device *dev, const char *propname, u64 *val, size_t nval);
int fwnode_property_read_string_array(const struct fwnode_handle *fwnode, const char *propname,
				      const char **val, size_t nval);
int device_property_read_string_array(const struct device *dev, const char *propname, const char **val,
				      size_t nval);
int fwnode_property_read_string(const struct fwnode_handle *fwnode, const char *propname, const char **val);
int device_property_read_string(const struct device *dev, const char *propname, const char **val);
int fwnode_property_match_string(const struct fwnode_handle *fwnode, const char *propname, const char *string);
int device_property_match_string(const struct device *dev, const char *propname, const char *string);
int fwnode_property_match_property_string(const struct fwnode_handle *fwnode, const char *propname,
					  const char *const *array, size_t n);
int fwnode_property_get_reference_args(const struct fwnode_handle *fwnode, const char *prop,
				       const char *nargs_prop, unsigned int nargs, unsigned int index,
				       struct fwnode_reference_args *args);
struct fwnode_handle *fwnode_find_reference(const struct fwnode_handle *fwnode, const char *name,
					    unsigned int index);

// Registers and interrupts.
void *fwnode_iomap(struct fwnode_handle *fwnode, int index);
int fwnode_irq_get(const struct fwnode_handle *fwnode, unsigned int index);
int fwnode_irq_get_byname(const struct fwnode_handle *fwnode, const char *name);
int fwnode_get_phy_mode(const struct fwnode_handle *fwnode);
int device_get_phy_mode(struct device *dev);

// The graph of ports and endpoints.
struct fwnode_handle *fwnode_graph_get_next_endpoint(const struct fwnode_handle *fwnode, struct fwnode_handle *prev);
struct fwnode_handle *fwnode_graph_get_port_parent(const struct fwnode_handle *endpoint);
struct fwnode_handle *fwnode_graph_get_remote_endpoint(const struct fwnode_handle *fwnode);
struct fwnode_handle *fwnode_graph_get_remote_port(const struct fwnode_handle *fwnode);
struct fwnode_handle *fwnode_graph_get_remote_port_parent(const struct fwnode_handle *fwnode);
struct fwnode_handle *fwnode_graph_get_endpoint_by_id(const struct fwnode_handle *fwnode, u32 port, u32 endpoint,
						      unsigned long flags);
unsigned int fwnode_graph_get_endpoint_count(const struct fwnode_handle *fwnode, unsigned long flags);
int fwnode_graph_parse_endpoint(const struct fwnode_handle *fwnode, struct fwnode_endpoint *endpoint);

// Connections: match(node, con_id, data) gives a non-NULL pointer for a hit.
typedef void *(*devcon_match_fn_t)(const struct fwnode_handle *fwnode, const char *id, void *data);
void *fwnode_connection_find_match(const struct fwnode_handle *fwnode, const char *con_id, void *data,
				   devcon_match_fn_t match);
int fwnode_connection_find_matches(const struct fwnode_handle *fwnode, const char *con_id, void *data,
				   devcon_match_fn_t match, void **matches, unsigned int matches_len);

// Software nodes.
extern const struct fwnode_operations software_node_ops;
extern struct kset *swnode_kset;
int software_node_register(const struct software_node *node);
void software_node_unregister(const struct software_node *node);
int software_node_register_node_group(const struct software_node *const *node_group);
void software_node_unregister_node_group(const struct software_node *const *node_group);
struct fwnode_handle *fwnode_create_software_node(const struct property_entry *properties,
						  const struct fwnode_handle *parent);
void fwnode_remove_software_node(struct fwnode_handle *fwnode);
struct fwnode_handle *software_node_fwnode(const struct software_node *node);
const struct software_node *to_software_node(const struct fwnode_handle *fwnode);
const struct software_node *software_node_find_by_name(const struct software_node *parent, const char *name);
struct property_entry *property_entries_dup(const struct property_entry *properties);
void property_entries_free(const struct property_entry *properties);
int device_add_software_node(struct device *dev, const struct software_node *node);
void device_remove_software_node(struct device *dev);
int device_create_managed_software_node(struct device *dev, const struct property_entry *properties,
					const struct software_node *parent);
__END_DECLS

static inline bool is_software_node(const struct fwnode_handle *fwnode)
{
	return !IS_ERR_OR_NULL(fwnode) && fwnode->ops == &software_node_ops;
}

static inline struct fwnode_handle *dev_fwnode(struct device *dev) { return __dev_fwnode(dev); }

static inline int fwnode_property_read_u32(const struct fwnode_handle *fwnode, const char *propname, u32 *val)
{
	return fwnode_property_read_u32_array(fwnode, propname, val, 1);
}
static inline int device_property_read_u32(const struct device *dev, const char *propname, u32 *val)
{
	return device_property_read_u32_array(dev, propname, val, 1);
}
static inline bool device_property_read_bool(const struct device *dev, const char *propname)
{
	return device_property_present(dev, propname);
}
static inline int fwnode_property_count_u32(const struct fwnode_handle *fwnode, const char *propname)
{
	return fwnode_property_read_u32_array(fwnode, propname, nullptr, 0);
}
static inline int fwnode_property_string_array_count(const struct fwnode_handle *fwnode, const char *propname)
{
	return fwnode_property_read_string_array(fwnode, propname, nullptr, 0);
}
