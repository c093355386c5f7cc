// The memory-mapping calls' protection and flag bits, and the execution-domain bits of a
// task's personality that change how its address space is laid out.
#pragma once

constexpr unsigned long PROT_NONE = 0x0;
constexpr unsigned long PROT_READ = 0x1;
constexpr unsigned long PROT_WRITE = 0x2;
constexpr unsigned long PROT_EXEC = 0x4;

// The mapping type is the low four bits.
constexpr unsigned long MAP_TYPE = 0xf;
constexpr unsigned long MAP_SHARED = 0x1;
constexpr unsigned long MAP_PRIVATE = 0x2;
constexpr unsigned long MAP_SHARED_VALIDATE = 0x3;
constexpr unsigned long MAP_DROPPABLE = 0x8;
constexpr unsigned long MAP_FIXED = 0x10;
constexpr unsigned long MAP_ANONYMOUS = 0x20;
constexpr unsigned long MAP_32BIT = 0x40;
constexpr unsigned long MAP_ABOVE4G = 0x80;
constexpr unsigned long MAP_GROWSDOWN = 0x100;
constexpr unsigned long MAP_DENYWRITE = 0x800;  // accepted, no effect
constexpr unsigned long MAP_EXECUTABLE = 0x1000; // accepted, no effect
constexpr unsigned long MAP_LOCKED = 0x2000;
constexpr unsigned long MAP_NORESERVE = 0x4000;
constexpr unsigned long MAP_POPULATE = 0x8000;
constexpr unsigned long MAP_NONBLOCK = 0x10000;
constexpr unsigned long MAP_STACK = 0x20000;
constexpr unsigned long MAP_HUGETLB = 0x40000;
constexpr unsigned long MAP_SYNC = 0x80000;
constexpr unsigned long MAP_FIXED_NOREPLACE = 0x100000;
// Bits 26 to 31: the log2 of the huge-page size asked for with MAP_HUGETLB.
constexpr unsigned int MAP_HUGE_SHIFT = 26;
constexpr unsigned long MAP_HUGE_MASK = 0x3f;

// Personality bits.
constexpr unsigned int ADDR_NO_RANDOMIZE = 0x0040000;
constexpr unsigned int ADDR_COMPAT_LAYOUT = 0x0200000;
constexpr unsigned int READ_IMPLIES_EXEC = 0x0400000;
constexpr unsigned int ADDR_LIMIT_3GB = 0x8000000;

// Memory advice.
enum {
	MADV_NORMAL = 0,
	MADV_RANDOM = 1,
	MADV_SEQUENTIAL = 2,
	MADV_WILLNEED = 3,
	MADV_DONTNEED = 4,
	MADV_FREE = 8,
	MADV_REMOVE = 9,
	MADV_DONTFORK = 10,
	MADV_DOFORK = 11,
	MADV_MERGEABLE = 12,
	MADV_UNMERGEABLE = 13,
	MADV_HUGEPAGE = 14,
	MADV_NOHUGEPAGE = 15,
	MADV_DONTDUMP = 16,
	MADV_DODUMP = 17,
	MADV_WIPEONFORK = 18,
	MADV_KEEPONFORK = 19,
	MADV_COLD = 20,
	MADV_PAGEOUT = 21,
	MADV_POPULATE_READ = 22,
	MADV_POPULATE_WRITE = 23,
	MADV_DONTNEED_LOCKED = 24,
	MADV_COLLAPSE = 25,
};

// msync flags.
constexpr int MS_ASYNC = 0x1;
constexpr int MS_INVALIDATE = 0x2;
constexpr int MS_SYNC = 0x4;
