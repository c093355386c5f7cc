// Stubs standing in until memory-type tracking is built: every reservation is granted with
// the type asked for, and nothing is recorded.
#include <asm/pgtable_types.h>

extern "C" {

int memtype_reserve(u64, u64, enum page_cache_mode req_type, enum page_cache_mode *new_type)
{
	if (new_type)
		*new_type = req_type;
	return 0;
}
void memtype_free(u64, u64) {}

} // extern "C"
