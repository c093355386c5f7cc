// Build ids: the GNU build-id note of the ELF file a mapping shows.
#pragma once
#include <orvex/compiler.h>
#include <orvex/types.h>

struct vm_area_struct;

constexpr unsigned int BUILD_ID_SIZE_MAX = 20;

__BEGIN_DECLS
// Reads the build id of the file mapped by vma into build_id (room for BUILD_ID_SIZE_MAX
// bytes): 0 with its length in *size, or -EINVAL when the mapping has no file, the file is
// no ELF file or carries no build id, or the read's error.
int build_id_parse(struct vm_area_struct *vma, unsigned char *build_id, u32 *size);
__END_DECLS
