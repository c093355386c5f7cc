// Stubs standing in until ACPI devices are scanned: no device has an ACPI companion, so
// there is nothing to bind or unbind when a device comes or goes.
struct device;

extern "C" {

void acpi_device_notify(struct device *) {}
void acpi_device_notify_remove(struct device *) {}
bool has_acpi_companion(struct device *) { return false; }

} // extern "C"
