// File-type conversions between the mode's type bits, the compact file-type codes of
// directory entries and the entry types reported to user space; and the "fs" sysctls of the
// overflow owner and group.
#include <orvex/fs.h>
#include <orvex/init.h>
#include <orvex/sysctl.h>
#include <orvex/user_namespace.h>

namespace {

// Indexed by the mode's type bits shifted down: the file-type code.
constexpr unsigned char fs_ftype_by_dtype[16] = { FT_UNKNOWN, FT_FIFO, FT_CHRDEV, 0, FT_DIR, 0,
						 FT_BLKDEV, 0, FT_REG_FILE, 0, FT_SYMLINK, 0,
						 FT_SOCK, 0, 0, 0 };
// Indexed by the file-type code: the entry type.
constexpr unsigned char fs_dtype_by_ftype[FT_MAX] = { DT_UNKNOWN, DT_REG, DT_DIR, DT_CHR,
						      DT_BLK, DT_FIFO, DT_SOCK, DT_LNK };
static_assert(fs_ftype_by_dtype[10] == 7 && fs_dtype_by_ftype[7] == 10);

} // namespace

extern "C" {
constinit struct ctl_table fs_shared_sysctls[] = {
	{ "overflowuid", &fs_overflowuid, sizeof(int), 0644, proc_dointvec_minmax, nullptr,
	  SYSCTL_ZERO, SYSCTL_MAXOLDUID },
	{ "overflowgid", &fs_overflowgid, sizeof(int), 0644, proc_dointvec_minmax, nullptr,
	  SYSCTL_ZERO, SYSCTL_MAXOLDUID },
};

unsigned char fs_umode_to_ftype(umode_t mode) { return fs_ftype_by_dtype[(mode & S_IFMT) >> 12]; }

unsigned char fs_ftype_to_dtype(unsigned int filetype)
{
	if (filetype >= FT_MAX)
		return DT_UNKNOWN;
	return fs_dtype_by_ftype[filetype];
}

unsigned char fs_umode_to_dtype(umode_t mode) { return fs_ftype_to_dtype(fs_umode_to_ftype(mode)); }

int __init init_fs_sysctls(void)
{
	register_sysctl_init("fs", fs_shared_sysctls);
	return 0;
}

} // extern "C"

early_initcall(init_fs_sysctls);
