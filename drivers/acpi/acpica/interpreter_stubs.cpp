// Stubs standing in until the AML interpreter is built: the namespace is empty. Lookups find
// nothing, walks visit nothing, evaluations have no object to run, no handler has anything to
// attach to, and the hardware operations that need the namespace or the interpreter are not
// available.
#include <acpi/acpixf.h>

extern "C" {

acpi_status acpi_initialize_subsystem(void) { return AE_OK; }
acpi_status acpi_load_tables(void) { return AE_OK; }
acpi_status acpi_enable_subsystem(u32) { return AE_OK; }
acpi_status acpi_initialize_objects(u32) { return AE_OK; }
acpi_status acpi_terminate(void) { return AE_OK; }

acpi_status acpi_get_handle(acpi_handle, const char *pathname, acpi_handle *ret_handle)
{
	if (!pathname || !ret_handle)
		return AE_BAD_PARAMETER;
	*ret_handle = nullptr;
	return AE_NOT_FOUND;
}

acpi_status acpi_get_name(acpi_handle object, u32, struct acpi_buffer *ret_path_ptr)
{
	return object && ret_path_ptr ? AE_NOT_FOUND : AE_BAD_PARAMETER;
}

acpi_status acpi_get_parent(acpi_handle object, acpi_handle *out_handle)
{
	return object && out_handle ? AE_NOT_FOUND : AE_BAD_PARAMETER;
}

acpi_status acpi_get_type(acpi_handle object, acpi_object_type *out_type)
{
	return object && out_type ? AE_NOT_FOUND : AE_BAD_PARAMETER;
}

acpi_status acpi_walk_namespace(acpi_object_type, acpi_handle, u32 max_depth,
				acpi_walk_callback descending_callback,
				acpi_walk_callback ascending_callback, void *, void **)
{
	if (!max_depth || (!descending_callback && !ascending_callback))
		return AE_BAD_PARAMETER;
	return AE_OK;
}

acpi_status acpi_get_devices(const char *, acpi_walk_callback user_function, void *, void **)
{
	return user_function ? AE_OK : AE_BAD_PARAMETER;
}

acpi_status acpi_attach_data(acpi_handle object, acpi_object_handler handler, void *data)
{
	return object && handler && data ? AE_NOT_FOUND : AE_BAD_PARAMETER;
}

acpi_status acpi_detach_data(acpi_handle object, acpi_object_handler handler)
{
	return object && handler ? AE_NOT_FOUND : AE_BAD_PARAMETER;
}

acpi_status acpi_get_data(acpi_handle object, acpi_object_handler handler, void **data)
{
	return object && handler && data ? AE_NOT_FOUND : AE_BAD_PARAMETER;
}

acpi_status acpi_evaluate_object(acpi_handle, const char *, struct acpi_object_list *,
				 struct acpi_buffer *)
{
	return AE_NOT_FOUND;
}

acpi_status acpi_evaluate_object_typed(acpi_handle, const char *, struct acpi_object_list *,
				       struct acpi_buffer *, acpi_object_type)
{
	return AE_NOT_FOUND;
}

acpi_status acpi_walk_resources(acpi_handle device, const char *name,
				acpi_walk_resource_callback user_function, void *)
{
	return device && name && user_function ? AE_NOT_FOUND : AE_BAD_PARAMETER;
}

acpi_status acpi_get_irq_routing_table(acpi_handle device, struct acpi_buffer *ret_buffer)
{
	return device && ret_buffer ? AE_NOT_FOUND : AE_BAD_PARAMETER;
}

acpi_status acpi_install_notify_handler(acpi_handle device, u32, acpi_notify_handler handler, void *)
{
	return device && handler ? AE_NOT_FOUND : AE_BAD_PARAMETER;
}

acpi_status acpi_remove_notify_handler(acpi_handle device, u32, acpi_notify_handler handler)
{
	return device && handler ? AE_NOT_EXIST : AE_BAD_PARAMETER;
}

acpi_status acpi_install_address_space_handler(acpi_handle device, u8, acpi_adr_space_handler,
					       acpi_adr_space_setup, void *)
{
	return device ? AE_NOT_FOUND : AE_BAD_PARAMETER;
}

acpi_status acpi_remove_address_space_handler(acpi_handle device, u8, acpi_adr_space_handler)
{
	return device ? AE_NOT_EXIST : AE_BAD_PARAMETER;
}

acpi_status acpi_install_gpe_raw_handler(acpi_handle, u32, u32, acpi_gpe_handler address, void *)
{
	return address ? AE_NOT_EXIST : AE_BAD_PARAMETER;
}

acpi_status acpi_install_global_event_handler(acpi_gbl_event_handler handler, void *)
{
	return handler ? AE_OK : AE_BAD_PARAMETER;
}

acpi_status acpi_enable_gpe(acpi_handle, u32) { return AE_BAD_PARAMETER; }
acpi_status acpi_disable_gpe(acpi_handle, u32) { return AE_BAD_PARAMETER; }
acpi_status acpi_clear_gpe(acpi_handle, u32) { return AE_BAD_PARAMETER; }
acpi_status acpi_enable_event(u32, u32) { return AE_NOT_EXIST; }
acpi_status acpi_disable_event(u32, u32) { return AE_NOT_EXIST; }
acpi_status acpi_clear_event(u32) { return AE_NOT_EXIST; }

acpi_status acpi_acquire_global_lock(u16, u32 *handle)
{
	return handle ? AE_NOT_EXIST : AE_BAD_PARAMETER;
}
acpi_status acpi_release_global_lock(u32) { return AE_NOT_ACQUIRED; }
acpi_status acpi_read_bit_register(u32, u32 *return_value)
{
	return return_value ? AE_NOT_EXIST : AE_BAD_PARAMETER;
}
acpi_status acpi_write_bit_register(u32, u32) { return AE_NOT_EXIST; }
acpi_status acpi_reset(void) { return AE_NOT_EXIST; }
acpi_status acpi_get_sleep_type_data(u8, u8 *slp_typ_a, u8 *slp_typ_b)
{
	return slp_typ_a && slp_typ_b ? AE_NOT_FOUND : AE_BAD_PARAMETER;
}

} // extern "C"
