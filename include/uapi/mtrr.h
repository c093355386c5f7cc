// The /proc/mtrr ioctl records and commands (group 'M'). The entry commands take bytes,
// the page-entry commands page numbers; 32-bit callers use the narrower records.
#pragma once
#include <stdint.h>

struct mtrr_sentry {
	uint64_t base;
	uint32_t size;
	uint32_t type;
};
struct mtrr_gentry {
	uint64_t base;
	uint32_t size;
	uint32_t regnum;
	uint32_t type;
	uint32_t _pad;
};
struct mtrr_sentry32 {
	uint32_t base;
	uint32_t size;
	uint32_t type;
};
struct mtrr_gentry32 {
	uint32_t regnum;
	uint32_t base;
	uint32_t size;
	uint32_t type;
};
#define MTRRIOC_ADD_ENTRY 0x40104d00U
#define MTRRIOC_SET_ENTRY 0x40104d01U
#define MTRRIOC_DEL_ENTRY 0x40104d02U
#define MTRRIOC_GET_ENTRY 0xc0184d03U
#define MTRRIOC_KILL_ENTRY 0x40104d04U
#define MTRRIOC_ADD_PAGE_ENTRY 0x40104d05U
#define MTRRIOC_SET_PAGE_ENTRY 0x40104d06U
#define MTRRIOC_DEL_PAGE_ENTRY 0x40104d07U
#define MTRRIOC_GET_PAGE_ENTRY 0xc0184d08U
#define MTRRIOC_KILL_PAGE_ENTRY 0x40104d09U

#define MTRRIOC32_ADD_ENTRY 0x400c4d00U
#define MTRRIOC32_SET_ENTRY 0x400c4d01U
#define MTRRIOC32_DEL_ENTRY 0x400c4d02U
#define MTRRIOC32_GET_ENTRY 0xc0104d03U
#define MTRRIOC32_KILL_ENTRY 0x400c4d04U
#define MTRRIOC32_ADD_PAGE_ENTRY 0x400c4d05U
#define MTRRIOC32_SET_PAGE_ENTRY 0x400c4d06U
#define MTRRIOC32_DEL_PAGE_ENTRY 0x400c4d07U
#define MTRRIOC32_GET_PAGE_ENTRY 0xc0104d08U
#define MTRRIOC32_KILL_PAGE_ENTRY 0x400c4d09U
