// The root-mount settings and the initrd remnants: the boot parameters that choose the real
// root ("root=", "rootfstype=", "rootflags=", the waits, "ro" and "rw"), the initial archive's
// location ("initrd=", "initrdmem="), "noinitrd", the real-root-dev sysctl, and the "rootfs"
// type of the very first root.
#include <orvex/cmdline.h>
#include <orvex/fs.h>
#include <orvex/init.h>
#include <orvex/kstrtox.h>
#include <orvex/printk.h>
#include <orvex/shmem_fs.h>
#include <orvex/string.h>
#include <orvex/sysctl.h>
#include <orvex/types.h>
#include "fs/ramfs/internal.h"

constexpr int MS_RDONLY = 0x1;
constexpr int MS_SILENT = 0x8000;

extern "C" {

char saved_root_name[64];
char *root_fs_names;
char *root_mount_data;
int root_delay;
// 0: no waiting; -1: for ever; above 0: at most that many milliseconds.
int root_wait;
int root_mountflags = MS_RDONLY | MS_SILENT;
dev_t ROOT_DEV;
bool is_tmpfs;
int mount_initrd = 1;
int real_root_dev;
phys_addr_t phys_initrd_start;
unsigned long phys_initrd_size;

// The loader's archive in the direct map, as architecture set-up found it.
unsigned long initrd_start;
unsigned long initrd_end;
int initrd_below_start_ok;

// The first root is a tmpfs when no real root was named or the named types include tmpfs.
void init_rootfs(void)
{
	if ((!saved_root_name[0] && !root_fs_names) ||
	    (root_fs_names && strstr(root_fs_names, "tmpfs")))
		is_tmpfs = true;
	ramfs_init_inode_cache();
}

int rootfs_init_fs_context(struct fs_context *fc)
{
	if (is_tmpfs)
		return shmem_init_fs_context(fc);
	return ramfs_init_fs_context(fc);
}

// The teardown of whichever filesystem the first root became.
static void rootfs_kill_sb(struct super_block *sb)
{
	if (sb->s_magic == TMPFS_MAGIC)
		kill_litter_super(sb);
	else
		ramfs_kill_sb(sb);
}

struct file_system_type rootfs_fs_type = {
	.name = "rootfs",
	.fs_flags = 0,
	.init_fs_context = rootfs_init_fs_context,
	.parameters = nullptr,
	.mount = nullptr,
	.kill_sb = rootfs_kill_sb,
	.owner = nullptr,
	.next = nullptr,
	.fs_supers = {},
};

} // extern "C"

namespace {

int __init root_delay_setup(char *str)
{
	root_delay = (int)simple_strtoul(str, nullptr, 0);
	return 1;
}
__setup("rootdelay=", root_delay_setup);

int __init fs_names_setup(char *str)
{
	root_fs_names = str;
	return 1;
}
__setup("rootfstype=", fs_names_setup);

int __init root_data_setup(char *str)
{
	root_mount_data = str;
	return 1;
}
__setup("rootflags=", root_data_setup);

int __init rootwait_timeout_setup(char *str)
{
	int sec;

	if (kstrtoint(str, 0, &sec) || sec < 0) {
		pr_warn("ignoring invalid rootwait value\n");
		root_wait = -1;
		return 1;
	}
	if (__builtin_mul_overflow(sec, 1000, &root_wait)) {
		pr_warn("ignoring excessive rootwait value\n");
		root_wait = -1;
	}
	return 1;
}
__setup("rootwait=", rootwait_timeout_setup);

// Bare words only: another option that merely begins with the name is declined.
int __init rootwait_setup(char *str)
{
	if (*str)
		return 0;
	root_wait = -1;
	return 1;
}
__setup("rootwait", rootwait_setup);

int __init root_dev_setup(char *line)
{
	strscpy(saved_root_name, line, sizeof(saved_root_name));
	return 1;
}
__setup("root=", root_dev_setup);

int __init readwrite(char *str)
{
	if (*str)
		return 0;
	root_mountflags &= ~MS_RDONLY;
	return 1;
}
__setup("rw", readwrite);

int __init readonly(char *str)
{
	if (*str)
		return 0;
	root_mountflags |= MS_RDONLY;
	return 1;
}
__setup("ro", readonly);

int __init load_ramdisk(char *)
{
	pr_warn("ignoring the deprecated load_ramdisk= option\n");
	return 1;
}
__setup("load_ramdisk=", load_ramdisk);

// "start,size", each a memory size; without the size nothing is stored.
int __init early_initrd(char *p)
{
	char *endp;

	if (!p)
		return 0;
	phys_addr_t start = memparse(p, &endp);
	if (*endp == ',') {
		unsigned long size = memparse(endp + 1, nullptr);
		phys_initrd_start = start;
		phys_initrd_size = size;
	}
	return 0;
}
early_param("initrd", early_initrd);

int __init early_initrdmem(char *p)
{
	return early_initrd(p);
}
early_param("initrdmem", early_initrdmem);

int __init no_initrd(char *)
{
	mount_initrd = 0;
	return 1;
}
__setup("noinitrd", no_initrd);

constinit const struct ctl_table kern_do_mounts_initrd_table[] = {
	{ "real-root-dev", &real_root_dev, sizeof(int), 0644, proc_dointvec, nullptr, nullptr,
	  nullptr },
};

} // namespace

extern "C" int __init kernel_do_mounts_initrd_sysctls_init(void)
{
	register_sysctl_init("kernel", kern_do_mounts_initrd_table);
	return 0;
}
late_initcall(kernel_do_mounts_initrd_sysctls_init);
