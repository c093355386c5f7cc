// Walking the variable-length subtables of ACPI tables and of CXL Coherent Device Attribute
// Tables (CDAT), with a handler per subtable type.
#pragma once
#include <orvex/types.h>

// The common header of every ACPI table.
struct acpi_table_header {
	char signature[4];
	u32 length; // of the whole table, header included
	u8 revision;
	u8 checksum;
	char oem_id[6];
	char oem_table_id[8];
	u32 oem_revision;
	char asl_compiler_id[4];
	u32 asl_compiler_revision;
};
static_assert(sizeof(struct acpi_table_header) == 36);

// The CDAT header: its length comes first.
struct acpi_table_cdat {
	u32 length;
	u8 revision;
	u8 checksum;
	u8 reserved[6];
	u32 sequence;
};
static_assert(sizeof(struct acpi_table_cdat) == 16);

union fw_table_header {
	struct acpi_table_header header;
	struct acpi_table_cdat cdat;
};

// Subtable headers by table kind.
struct acpi_subtable_header { // common ACPI tables (MADT, SRAT, ...)
	u8 type;
	u8 length;
};
struct acpi_hmat_structure {
	u16 type;
	u16 reserved;
	u32 length;
};
struct acpi_prmt_module_header { // one subtable type only
	u16 revision;
	u16 length;
};
struct acpi_cedt_header {
	u8 type;
	u8 reserved;
	u16 length;
};
struct acpi_cdat_header {
	u8 type;
	u8 reserved;
	u16 length;
};
static_assert(sizeof(struct acpi_subtable_header) == 2);
static_assert(sizeof(struct acpi_hmat_structure) == 8);
static_assert(sizeof(struct acpi_prmt_module_header) == 4);
static_assert(sizeof(struct acpi_cedt_header) == 4);
static_assert(sizeof(struct acpi_cdat_header) == 4);

union acpi_subtable_headers {
	struct acpi_subtable_header common;
	struct acpi_hmat_structure hmat;
	struct acpi_prmt_module_header prmt;
	struct acpi_cedt_header cedt;
	struct acpi_cdat_header cdat;
};

enum acpi_subtable_type {
	ACPI_SUBTABLE_COMMON,
	ACPI_SUBTABLE_HMAT,
	ACPI_SUBTABLE_PRMT,
	ACPI_SUBTABLE_CEDT,
	CDAT_SUBTABLE,
};

enum acpi_cdat_type {
	ACPI_CDAT_TYPE_DSMAS = 0,
	ACPI_CDAT_TYPE_DSLBIS = 1,
	ACPI_CDAT_TYPE_DSMSCIS = 2,
	ACPI_CDAT_TYPE_DSIS = 3,
	ACPI_CDAT_TYPE_DSEMTS = 4,
	ACPI_CDAT_TYPE_SSLBIS = 5,
};

// Handlers get the subtable and the address just past the table; non-zero fails the walk.
typedef int (*acpi_tbl_entry_handler)(union acpi_subtable_headers *header,
				      const unsigned long end);
typedef int (*acpi_tbl_entry_handler_arg)(union acpi_subtable_headers *header, void *arg,
					  const unsigned long end);

// What to do with the subtables of one type, and how many were seen.
struct acpi_subtable_proc {
	int id;
	acpi_tbl_entry_handler handler;
	acpi_tbl_entry_handler_arg handler_arg; // used when handler is NULL
	void *arg;
	int count;
};

__BEGIN_DECLS

// Walks the subtables after a header of table_size bytes of the table whose signature is id
// ("HMAT", "PRMT", "CEDT", "CDAT" or any common ACPI table), up to its length or max_length
// when that is smaller and not 0. Each subtable goes to the first proc entry of its type;
// beyond max_entries (0: no limit) matches are only counted. Returns the number of matching
// subtables, or -EINVAL for a zero-length subtable or a failing handler. Start-up code.
int acpi_parse_entries_array(const char *id, unsigned long table_size,
			     union fw_table_header *table_header, unsigned long max_length,
			     struct acpi_subtable_proc *proc, int proc_num,
			     unsigned int max_entries);

// Calls handler_arg with arg for every subtable of the given type of the CDAT (length
// bytes). Returns the number of them, or -EINVAL (also for a NULL table).
int cdat_table_parse(enum acpi_cdat_type type, acpi_tbl_entry_handler_arg handler_arg, void *arg,
		     struct acpi_table_cdat *table_header, unsigned long length);

__END_DECLS
