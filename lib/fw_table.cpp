// Walking the variable-length subtables of ACPI tables and CDATs. The table kind, chosen by
// signature, fixes where the table length is and how subtable headers are laid out.
#include <orvex/fw_table.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/printk.h>
#include <orvex/string.h>

namespace {

acpi_subtable_type subtable_type(const char *id)
{
	if (!strncmp(id, "HMAT", 4))
		return ACPI_SUBTABLE_HMAT;
	if (!strncmp(id, "PRMT", 4))
		return ACPI_SUBTABLE_PRMT;
	if (!strncmp(id, "CEDT", 4))
		return ACPI_SUBTABLE_CEDT;
	if (!strncmp(id, "CDAT", 4))
		return CDAT_SUBTABLE;
	return ACPI_SUBTABLE_COMMON;
}

unsigned long table_length(acpi_subtable_type type, const union fw_table_header *hdr)
{
	if (type == CDAT_SUBTABLE)
		return hdr->cdat.length;
	return hdr->header.length;
}

unsigned long subtable_header_length(acpi_subtable_type type)
{
	switch (type) {
	case ACPI_SUBTABLE_COMMON:
		return sizeof(struct acpi_subtable_header);
	case ACPI_SUBTABLE_HMAT:
		return sizeof(struct acpi_hmat_structure);
	case ACPI_SUBTABLE_PRMT:
		return sizeof(struct acpi_prmt_module_header);
	case ACPI_SUBTABLE_CEDT:
		return sizeof(struct acpi_cedt_header);
	case CDAT_SUBTABLE:
		return sizeof(struct acpi_cdat_header);
	}
	return 0;
}

int entry_type(acpi_subtable_type type, const union acpi_subtable_headers *hdr)
{
	switch (type) {
	case ACPI_SUBTABLE_COMMON:
		return hdr->common.type;
	case ACPI_SUBTABLE_HMAT:
		return hdr->hmat.type;
	case ACPI_SUBTABLE_PRMT:
		return 0;
	case ACPI_SUBTABLE_CEDT:
		return hdr->cedt.type;
	case CDAT_SUBTABLE:
		return hdr->cdat.type;
	}
	return 0;
}

unsigned long entry_length(acpi_subtable_type type, const union acpi_subtable_headers *hdr)
{
	switch (type) {
	case ACPI_SUBTABLE_COMMON:
		return hdr->common.length;
	case ACPI_SUBTABLE_HMAT:
		return hdr->hmat.length;
	case ACPI_SUBTABLE_PRMT:
		return hdr->prmt.length;
	case ACPI_SUBTABLE_CEDT:
		return hdr->cedt.length;
	case CDAT_SUBTABLE:
		return hdr->cdat.length;
	}
	return 0;
}

int call_handler(struct acpi_subtable_proc *proc, union acpi_subtable_headers *hdr,
		 unsigned long end)
{
	if (proc->handler)
		return proc->handler(hdr, end);
	if (proc->handler_arg)
		return proc->handler_arg(hdr, proc->arg, end);
	return -EINVAL;
}

// The walk itself. It stays in the image after start-up, since CDATs are parsed whenever a
// device that has one appears.
int parse_entries(const char *id, unsigned long table_size, union fw_table_header *table_header,
		  unsigned long max_length, struct acpi_subtable_proc *proc, int proc_num,
		  unsigned int max_entries)
{
	const acpi_subtable_type type = subtable_type(id);
	unsigned long table_len = table_length(type, table_header);
	const unsigned long header_len = subtable_header_length(type);
	unsigned int count = 0;

	if (max_length && max_length < table_len)
		table_len = max_length;
	const unsigned long table_end = (unsigned long)table_header + table_len;
	unsigned long entry = (unsigned long)table_header + table_size;

	while (entry + header_len < table_end) {
		auto *hdr = (union acpi_subtable_headers *)entry;

		for (int i = 0; i < proc_num; i++) {
			if (entry_type(type, hdr) != proc[i].id)
				continue;
			if (!max_entries || count < max_entries) {
				if (call_handler(&proc[i], hdr, table_end))
					return -EINVAL;
			}
			proc[i].count++;
			count++;
			break;
		}

		unsigned long len = entry_length(type, hdr);
		if (len == 0) {
			pr_err("[%4.4s:0x%02x] Invalid zero length\n", id, proc->id);
			return -EINVAL;
		}
		entry += len;
	}

	if (max_entries && count > max_entries)
		pr_warn("[%4.4s:0x%02x] ignored %i entries of %i found\n", id, proc->id,
			(int)(count - max_entries), (int)count);
	return (int)count;
}

} // namespace

int __init acpi_parse_entries_array(const char *id, unsigned long table_size,
				    union fw_table_header *table_header, unsigned long max_length,
				    struct acpi_subtable_proc *proc, int proc_num,
				    unsigned int max_entries)
{
	return parse_entries(id, table_size, table_header, max_length, proc, proc_num,
			     max_entries);
}

int cdat_table_parse(enum acpi_cdat_type type, acpi_tbl_entry_handler_arg handler_arg, void *arg,
		     struct acpi_table_cdat *table_header, unsigned long length)
{
	struct acpi_subtable_proc proc = {
		.id = type,
		.handler = nullptr,
		.handler_arg = handler_arg,
		.arg = arg,
		.count = 0,
	};

	if (!table_header)
		return -EINVAL;
	return parse_entries("CDAT", sizeof(struct acpi_table_cdat),
			     (union fw_table_header *)table_header, length, &proc, 1, 0);
}
