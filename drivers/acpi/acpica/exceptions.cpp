// The names of the kit's status codes, for messages.
#include <acpi/acpixf.h>

extern "C" const char *acpi_format_exception(acpi_status exception)
{
	switch (exception) {
	case AE_OK: return "AE_OK";
	case AE_ERROR: return "AE_ERROR";
	case AE_NO_ACPI_TABLES: return "AE_NO_ACPI_TABLES";
	case AE_NO_MEMORY: return "AE_NO_MEMORY";
	case AE_NOT_FOUND: return "AE_NOT_FOUND";
	case AE_NOT_EXIST: return "AE_NOT_EXIST";
	case AE_ALREADY_EXISTS: return "AE_ALREADY_EXISTS";
	case AE_TYPE: return "AE_TYPE";
	case AE_SUPPORT: return "AE_SUPPORT";
	case AE_LIMIT: return "AE_LIMIT";
	case AE_TIME: return "AE_TIME";
	case AE_NOT_ACQUIRED: return "AE_NOT_ACQUIRED";
	case AE_BAD_PARAMETER: return "AE_BAD_PARAMETER";
	case AE_BAD_DATA: return "AE_BAD_DATA";
	case AE_BAD_ADDRESS: return "AE_BAD_ADDRESS";
	case AE_BAD_SIGNATURE: return "AE_BAD_SIGNATURE";
	case AE_BAD_HEADER: return "AE_BAD_HEADER";
	case AE_BAD_CHECKSUM: return "AE_BAD_CHECKSUM";
	case AE_BAD_VALUE: return "AE_BAD_VALUE";
	case AE_INVALID_TABLE_LENGTH: return "AE_INVALID_TABLE_LENGTH";
	case AE_CTRL_TERMINATE: return "AE_CTRL_TERMINATE";
	case AE_CTRL_DEPTH: return "AE_CTRL_DEPTH";
	default: return "AE_UNKNOWN_STATUS";
	}
}
