// The ACPI kit's interface: status codes, the root table list and its descriptors, the table
// operations, the kit's global switches and copies, and the namespace, evaluation, resource,
// handler, event and hardware operations that callers reach before the interpreter exists.
#pragma once
#include <acpi/actbl.h>
#include <orvex/types.h>

typedef u32 acpi_status;
typedef u64 acpi_physical_address;
typedef u64 acpi_size;
typedef void *acpi_handle;
typedef u32 acpi_object_type;

enum : acpi_status {
	AE_OK = 0,
	AE_ERROR = 1,
	AE_NO_ACPI_TABLES = 2,
	AE_NO_MEMORY = 4,
	AE_NOT_FOUND = 5,
	AE_NOT_EXIST = 6,
	AE_ALREADY_EXISTS = 7,
	AE_TYPE = 8,
	AE_SUPPORT = 0xF,
	AE_LIMIT = 0x10,
	AE_TIME = 0x11,
	AE_NOT_ACQUIRED = 0x14,
	AE_BAD_PARAMETER = 0x1001,
	AE_BAD_SIGNATURE = 0x2001,
	AE_BAD_HEADER = 0x2002,
	AE_BAD_CHECKSUM = 0x2003,
	AE_BAD_VALUE = 0x2004,
	AE_INVALID_TABLE_LENGTH = 0x2009,
	AE_BAD_DATA = 0x1004,
	AE_BAD_ADDRESS = 0x1009,
	AE_CTRL_TERMINATE = 0x4003,
	AE_CTRL_DEPTH = 0x4006,
};

#define ACPI_SUCCESS(s) ((s) == AE_OK)
#define ACPI_FAILURE(s) ((s) != AE_OK)

// A buffer handed to the kit: a length and a pointer (ACPI_ALLOCATE_BUFFER asks the kit to
// allocate one, which the caller frees).
struct acpi_buffer {
	acpi_size length;
	void *pointer;
};
#define ACPI_ALLOCATE_BUFFER ((acpi_size)-1)

// An evaluated object; only its type tag matters until the interpreter exists.
union acpi_object {
	acpi_object_type type;
	struct {
		acpi_object_type type;
		u64 value;
	} integer;
};

struct acpi_object_list {
	u32 count;
	union acpi_object *pointer;
};

// One entry of the root table list.
struct acpi_table_desc {
	acpi_physical_address address;
	struct acpi_table_header *pointer; // mapped while validation_count > 0
	u32 length;
	union {
		char ascii[4];
		u32 integer;
	} signature;
	u16 owner_id;
	u8 flags;
	u16 validation_count;
};

// Descriptor flags: where the table came from, and how its mapping was made.
constexpr u8 ACPI_TABLE_ORIGIN_INTERNAL_PHYSICAL = 1;
constexpr u8 ACPI_TABLE_ORIGIN_MASK = 3;
constexpr u8 ACPI_TABLE_IS_VERIFIED = 1u << 3;
constexpr u8 ACPI_TABLE_EARLY_MAPPING = 1u << 6;

// The mapping counts of one table saturate here; a table pinned at the limit stays mapped.
constexpr u16 ACPI_MAX_TABLE_VALIDATIONS = 0xffff;

// The root table list: the descriptors (first the caller's array, later an allocated one).
struct acpi_table_list {
	struct acpi_table_desc *tables;
	u32 current_table_count;
	u32 max_table_count;
	u8 flags;
};
constexpr u8 ACPI_ROOT_ORIGIN_ALLOCATED = 1u << 0;
constexpr u8 ACPI_ROOT_ALLOW_RESIZE = 1u << 1;

// Table events reported to an installed table handler.
constexpr u32 ACPI_TABLE_EVENT_LOAD = 0;
constexpr u32 ACPI_TABLE_EVENT_UNLOAD = 1;
constexpr u32 ACPI_TABLE_EVENT_INSTALL = 2;
constexpr u32 ACPI_TABLE_EVENT_UNINSTALL = 3;
typedef acpi_status (*acpi_table_handler)(u32 event, void *table, void *context);

typedef acpi_status (*acpi_walk_callback)(acpi_handle object, u32 nesting_level, void *context,
					  void **return_value);
struct acpi_resource;
typedef acpi_status (*acpi_walk_resource_callback)(struct acpi_resource *resource, void *context);
typedef void (*acpi_notify_handler)(acpi_handle device, u32 value, void *context);
typedef acpi_status (*acpi_adr_space_handler)(u32 function, acpi_physical_address address,
					      u32 bit_width, u64 *value, void *handler_context,
					      void *region_context);
typedef acpi_status (*acpi_adr_space_setup)(acpi_handle region_handle, u32 function,
					    void *handler_context, void **region_context);
typedef u32 (*acpi_gpe_handler)(acpi_handle gpe_device, u32 gpe_number, void *context);
typedef void (*acpi_gbl_event_handler)(u32 event_type, acpi_handle device, u32 event_number,
				       void *context);
typedef void (*acpi_object_handler)(acpi_handle object, void *data);

__BEGIN_DECLS

// The kit's switches and copies.
extern struct acpi_table_fadt acpi_gbl_FADT;
// The FACS the FADT names, once checked (0: none).
extern acpi_physical_address acpi_gbl_facs_address;
extern struct acpi_table_list acpi_gbl_root_table_list;
extern u8 acpi_gbl_enable_table_validation;
extern u8 acpi_gbl_use32_bit_fadt_addresses;
extern u8 acpi_gbl_do_not_use_xsdt;
extern u8 acpi_gbl_copy_dsdt_locally;
extern u8 acpi_gbl_reduced_hardware;

// Tables.
acpi_status acpi_initialize_tables(struct acpi_table_desc *initial_table_array,
				   u32 initial_table_count, u8 allow_resize);
acpi_status acpi_reallocate_root_table(void);
acpi_status acpi_find_root_pointer(acpi_physical_address *rsdp_address);
acpi_status acpi_get_table(const char *signature, u32 instance, struct acpi_table_header **out_table);
void acpi_put_table(struct acpi_table_header *table);
acpi_status acpi_get_table_by_index(u32 table_index, struct acpi_table_header **out_table);
acpi_status acpi_get_table_header(const char *signature, u32 instance,
				  struct acpi_table_header *out_table_header);
acpi_status acpi_install_table_handler(acpi_table_handler handler, void *context);
acpi_status acpi_remove_table_handler(acpi_table_handler handler);

// Start-up of the rest of the kit: answered as "nothing to load" until the interpreter exists.
acpi_status acpi_initialize_subsystem(void);
acpi_status acpi_load_tables(void);
acpi_status acpi_enable_subsystem(u32 flags);
acpi_status acpi_initialize_objects(u32 flags);
acpi_status acpi_terminate(void);

// Namespace.
acpi_status acpi_get_handle(acpi_handle parent, const char *pathname, acpi_handle *ret_handle);
acpi_status acpi_get_name(acpi_handle object, u32 name_type, struct acpi_buffer *ret_path_ptr);
acpi_status acpi_get_parent(acpi_handle object, acpi_handle *out_handle);
acpi_status acpi_get_type(acpi_handle object, acpi_object_type *out_type);
acpi_status acpi_walk_namespace(acpi_object_type type, acpi_handle start_object, u32 max_depth,
				acpi_walk_callback descending_callback,
				acpi_walk_callback ascending_callback, void *context,
				void **return_value);
acpi_status acpi_get_devices(const char *hid, acpi_walk_callback user_function, void *context,
			     void **return_value);
acpi_status acpi_attach_data(acpi_handle object, acpi_object_handler handler, void *data);
acpi_status acpi_detach_data(acpi_handle object, acpi_object_handler handler);
acpi_status acpi_get_data(acpi_handle object, acpi_object_handler handler, void **data);

// Evaluation.
acpi_status acpi_evaluate_object(acpi_handle object, const char *pathname,
				 struct acpi_object_list *parameter_objects,
				 struct acpi_buffer *return_object_buffer);
acpi_status acpi_evaluate_object_typed(acpi_handle object, const char *pathname,
				       struct acpi_object_list *external_params,
				       struct acpi_buffer *return_buffer,
				       acpi_object_type return_type);
const char *acpi_format_exception(acpi_status exception);

// Resources.
acpi_status acpi_walk_resources(acpi_handle device, const char *name,
				acpi_walk_resource_callback user_function, void *context);
acpi_status acpi_get_irq_routing_table(acpi_handle device, struct acpi_buffer *ret_buffer);

// Handlers.
acpi_status acpi_install_notify_handler(acpi_handle device, u32 handler_type,
					acpi_notify_handler handler, void *context);
acpi_status acpi_remove_notify_handler(acpi_handle device, u32 handler_type,
				       acpi_notify_handler handler);
acpi_status acpi_install_address_space_handler(acpi_handle device, u8 space_id,
					       acpi_adr_space_handler handler,
					       acpi_adr_space_setup setup, void *context);
acpi_status acpi_remove_address_space_handler(acpi_handle device, u8 space_id,
					      acpi_adr_space_handler handler);
acpi_status acpi_install_gpe_raw_handler(acpi_handle gpe_device, u32 gpe_number, u32 type,
					 acpi_gpe_handler address, void *context);
acpi_status acpi_install_global_event_handler(acpi_gbl_event_handler handler, void *context);

// Events.
acpi_status acpi_enable_gpe(acpi_handle gpe_device, u32 gpe_number);
acpi_status acpi_disable_gpe(acpi_handle gpe_device, u32 gpe_number);
acpi_status acpi_clear_gpe(acpi_handle gpe_device, u32 gpe_number);
acpi_status acpi_enable_event(u32 event, u32 flags);
acpi_status acpi_disable_event(u32 event, u32 flags);
acpi_status acpi_clear_event(u32 event);

// Hardware.
acpi_status acpi_acquire_global_lock(u16 timeout, u32 *handle);
acpi_status acpi_release_global_lock(u32 handle);
acpi_status acpi_read_bit_register(u32 register_id, u32 *return_value);
acpi_status acpi_write_bit_register(u32 register_id, u32 value);
acpi_status acpi_reset(void);
acpi_status acpi_get_sleep_type_data(u8 sleep_state, u8 *slp_typ_a, u8 *slp_typ_b);

__END_DECLS
