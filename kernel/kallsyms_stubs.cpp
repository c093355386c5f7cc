// Stubs standing in until the kernel symbol table is built: an address has no name yet, so
// it is written as a hexadecimal number, which no symbol name can equal.
#include <orvex/sprintf.h>
#include <orvex/types.h>

extern "C" int sprint_symbol_no_offset(char *buffer, unsigned long address)
{
	return sprintf(buffer, "0x%lx", address);
}
