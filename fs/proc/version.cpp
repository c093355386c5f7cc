// /proc/version: the build banner with the reader's system name, release and version.
#include "internal.h"
#include <orvex/init.h>
#include <orvex/seq_file.h>
#include <orvex/start_kernel.h>
#include <orvex/utsname.h>

namespace {

int version_proc_show(struct seq_file *m, void *)
{
	struct new_utsname *name = utsname();
	seq_printf(m, orvex_proc_banner, name->sysname, name->release, name->version);
	return 0;
}

} // namespace

extern "C" int proc_version_init(void)
{
	pde_make_permanent(proc_create_single("version", 0, nullptr, version_proc_show));
	return 0;
}
fs_initcall(proc_version_init);
