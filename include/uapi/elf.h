// The 64-bit ELF file header and program header as a loader reads them, the program-header
// types and flags it acts on, and the auxiliary-vector entry types of a new program's stack.
#pragma once
#include <stdint.h>

struct elf64_hdr {
	unsigned char e_ident[16];
	uint16_t e_type;
	uint16_t e_machine;
	uint32_t e_version;
	uint64_t e_entry;
	uint64_t e_phoff;
	uint64_t e_shoff;
	uint32_t e_flags;
	uint16_t e_ehsize;
	uint16_t e_phentsize;
	uint16_t e_phnum;
	uint16_t e_shentsize;
	uint16_t e_shnum;
	uint16_t e_shstrndx;
};
static_assert(sizeof(struct elf64_hdr) == 64);
static_assert(__builtin_offsetof(struct elf64_hdr, e_type) == 16);
static_assert(__builtin_offsetof(struct elf64_hdr, e_entry) == 24);
static_assert(__builtin_offsetof(struct elf64_hdr, e_phoff) == 32);
static_assert(__builtin_offsetof(struct elf64_hdr, e_phentsize) == 54);
static_assert(__builtin_offsetof(struct elf64_hdr, e_phnum) == 56);

struct elf64_phdr {
	uint32_t p_type;
	uint32_t p_flags;
	uint64_t p_offset;
	uint64_t p_vaddr;
	uint64_t p_paddr;
	uint64_t p_filesz;
	uint64_t p_memsz;
	uint64_t p_align;
};
static_assert(sizeof(struct elf64_phdr) == 56);
static_assert(__builtin_offsetof(struct elf64_phdr, p_filesz) == 32);
static_assert(__builtin_offsetof(struct elf64_phdr, p_align) == 48);

constexpr uint16_t ET_EXEC = 2;
constexpr uint16_t ET_DYN = 3;
constexpr uint16_t EM_X86_64 = 62;

constexpr uint32_t PT_LOAD = 1;
constexpr uint32_t PT_INTERP = 3;
constexpr uint32_t PT_GNU_STACK = 0x6474e551;

constexpr uint32_t PF_X = 1;
constexpr uint32_t PF_W = 2;
constexpr uint32_t PF_R = 4;

// Auxiliary-vector entry types.
enum : unsigned long {
	AT_NULL = 0,
	AT_EXECFD = 2,
	AT_PHDR = 3,
	AT_PHENT = 4,
	AT_PHNUM = 5,
	AT_PAGESZ = 6,
	AT_BASE = 7,
	AT_FLAGS = 8,
	AT_ENTRY = 9,
	AT_UID = 11,
	AT_EUID = 12,
	AT_GID = 13,
	AT_EGID = 14,
	AT_PLATFORM = 15,
	AT_HWCAP = 16,
	AT_CLKTCK = 17,
	AT_SECURE = 23,
	AT_RANDOM = 25,
	AT_HWCAP2 = 26,
	AT_RSEQ_FEATURE_SIZE = 27,
	AT_RSEQ_ALIGN = 28,
	AT_EXECFN = 31,
	AT_SYSINFO_EHDR = 33,
	AT_MINSIGSTKSZ = 51,
};
