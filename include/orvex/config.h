// Build-time choices fixed for this image.
#pragma once

constexpr int HZ = 250;
constexpr int NR_CPUS = 128;
constexpr int COMMAND_LINE_SIZE = 2048;
constexpr unsigned long THREAD_SIZE = 16384;
constexpr unsigned long PAGE_SIZE = 4096;
constexpr int PAGE_SHIFT = 12;
constexpr unsigned long PAGE_MASK = ~(PAGE_SIZE - 1);
constexpr unsigned long __START_KERNEL_map = 0xffffffff80000000UL;
constexpr unsigned long __PHYSICAL_START = 0x1000000UL;
constexpr unsigned long __START_KERNEL = __START_KERNEL_map + __PHYSICAL_START;
constexpr unsigned long __PAGE_OFFSET_BASE_L4 = 0xffff888000000000UL;
constexpr int __PHYSICAL_MASK_SHIFT = 52;
constexpr int MAX_PHYSMEM_BITS = 46;

// Release identity printed by the banner.
#define UTS_SYSNAME "Orvex"
#define UTS_RELEASE "6.12.69-5.lm5-qzx"
#define UTS_VERSION "#1-lumora SMP Fri Mar 13 22:59:37 UTC 2026"
#define ORVEX_COMPILER "gcc (GCC) 12.2.0, GNU ld (GNU Binutils) 2.39"
#define ORVEX_COMPILE_BY "build"
#define ORVEX_COMPILE_HOST "lumora"
