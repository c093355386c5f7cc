// Geometry of four-level paging: 512 entries a table, 48-bit virtual addresses, and the
// fixed regions of the kernel half.
#pragma once
#include <orvex/types.h>
#include <asm/head64.h>

constexpr unsigned int PTRS_PER_PGD = 512;
constexpr unsigned int PTRS_PER_P4D = 1;
constexpr unsigned int PTRS_PER_PUD = 512;
constexpr unsigned int PTRS_PER_PMD = 512;
constexpr unsigned int PTRS_PER_PTE = 512;
static_assert(PTRS_PER_TABLE == 512 && PGDIR_SHIFT == 39 && PUD_SHIFT == 30 && PMD_SHIFT == 21);

constexpr int P4D_SHIFT = PGDIR_SHIFT;
constexpr unsigned long PGDIR_SIZE = 1UL << PGDIR_SHIFT;
constexpr unsigned long PGDIR_MASK = ~(PGDIR_SIZE - 1);
constexpr unsigned long P4D_SIZE = PGDIR_SIZE;
constexpr unsigned long P4D_MASK = PGDIR_MASK;
constexpr unsigned long PUD_SIZE = 1UL << PUD_SHIFT;
constexpr unsigned long PUD_MASK = ~(PUD_SIZE - 1);

// Lowest address of the kernel half and the top of user space.
constexpr unsigned long __PAGE_OFFSET_MIN = 0xffff800000000000UL;
constexpr unsigned long TASK_SIZE_MAX = (1UL << 47) - PAGE_SIZE;
// The legacy system-call page.
constexpr unsigned long VSYSCALL_ADDR = 0xffffffffff600000UL;
