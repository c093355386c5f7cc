// What architecture set-up puts into the resource trees: the end of the memory tree, the
// kernel image's code, read-only data, data and bss (inside the E820 "System RAM" that holds
// them) and the legacy ISA port ranges.
#include <orvex/init.h>
#include <orvex/ioport.h>
#include <orvex/kernel.h>
#include <asm/head64.h>
#include <asm/page.h>
#include <asm/processor.h>

namespace {

constexpr unsigned long KERNEL_RES_FLAGS = IORES_SYSTEM_RAM | IORES_F_BUSY;
constexpr unsigned long STD_IO_FLAGS = IORES_TYPE_IO | IORES_F_BUSY;

constinit struct resource code_resource = { 0, 0, "Kernel code", KERNEL_RES_FLAGS, IORES_DESC_NONE };
constinit struct resource rodata_resource = { 0, 0, "Kernel rodata", KERNEL_RES_FLAGS, IORES_DESC_NONE };
constinit struct resource data_resource = { 0, 0, "Kernel data", KERNEL_RES_FLAGS, IORES_DESC_NONE };
constinit struct resource bss_resource = { 0, 0, "Kernel bss", KERNEL_RES_FLAGS, IORES_DESC_NONE };

constinit struct resource standard_io_resources[] = {
	{ 0x00, 0x1f, "dma1", STD_IO_FLAGS },
	{ 0x20, 0x21, "pic1", STD_IO_FLAGS },
	{ 0x40, 0x43, "timer0", STD_IO_FLAGS },
	{ 0x50, 0x53, "timer1", STD_IO_FLAGS },
	{ 0x60, 0x60, "keyboard", STD_IO_FLAGS },
	{ 0x64, 0x64, "keyboard", STD_IO_FLAGS },
	{ 0x80, 0x8f, "dma page reg", STD_IO_FLAGS },
	{ 0xa0, 0xa1, "pic2", STD_IO_FLAGS },
	{ 0xc0, 0xdf, "dma2", STD_IO_FLAGS },
	{ 0xf0, 0xff, "fpu", STD_IO_FLAGS },
};

void set_kernel_range(struct resource *res, const char *start, const char *end)
{
	res->start = __pa_symbol(start);
	res->end = __pa_symbol(end) - 1;
}

} // namespace

extern "C" {

void __init set_iomem_resource_end(void)
{
	iomem_resource.end = (1ULL << boot_cpu_data.x86_phys_bits) - 1;
}

void __init fill_kernel_resources(void)
{
	set_kernel_range(&code_resource, _text, _etext);
	set_kernel_range(&rodata_resource, __start_rodata, __end_rodata);
	set_kernel_range(&data_resource, _sdata, _edata);
	set_kernel_range(&bss_resource, __bss_start, __bss_stop);
}

void __init insert_kernel_resources(void)
{
	insert_resource(&iomem_resource, &code_resource);
	insert_resource(&iomem_resource, &rodata_resource);
	insert_resource(&iomem_resource, &data_resource);
	insert_resource(&iomem_resource, &bss_resource);
}

// A range that is already taken is left out silently.
void __init reserve_standard_io_resources(void)
{
	for (auto &res : standard_io_resources)
		request_resource(&ioport_resource, &res);
}

} // extern "C"
