// The x86 windows for executable memory: everything loaded at run time lives in the module
// window above the kernel image, within reach of its direct calls and jumps. With address
// randomisation reported by the boot loader the window starts 1 to 1024 pages higher.
#include <orvex/execmem.h>
#include <orvex/random.h>
#include <orvex/vmalloc.h>
#include <asm/bootparam.h>

// The boot loader's "kernel was randomised" bit of the set-up header's load flags.
constexpr u8 KASLR_FLAG = 1U << 1;

static struct execmem_info x86_execmem_info;

extern "C" struct execmem_info *execmem_arch_setup(void)
{
	unsigned long offset = 0;

	if (boot_params.hdr.loadflags & KASLR_FLAG)
		offset = ((unsigned long)(get_random_u16() >> 6) + 1) * PAGE_SIZE;

	struct execmem_range *r = &x86_execmem_info.ranges[EXECMEM_DEFAULT];
	r->start = MODULES_VADDR + offset;
	r->end = MODULES_END;
	// Allocated non-executable: the users change the permissions themselves.
	r->pgprot = PAGE_KERNEL;
	r->alignment = PAGE_SIZE;
	r->flags = EXECMEM_KASAN_SHADOW;
	return &x86_execmem_info;
}
