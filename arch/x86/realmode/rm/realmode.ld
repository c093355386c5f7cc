/* The real-mode blob, linked at offset 0 with its relocations kept for the table. */
OUTPUT_FORMAT("elf64-x86-64")
ENTRY(trampoline_start)

SECTIONS
{
	. = 0;
	.header : { *(.header) }
	. = 0x1000;
	.text : { *(.text) }
	. = ALIGN(0x1000);
	.data : { *(.data) *(.rodata*) }
	. = 0x3000;
	.pgd : { *(.pgd) }
	. = 0x4000;
	.tr_header : { *(.tr_header) }
	real_mode_blob_size = .;
	/DISCARD/ : { *(.note*) *(.comment*) *(.eh_frame*) *(.bss*) }
}

/* A 16-bit reference to this symbol receives the copy's real-mode segment. */
real_mode_seg = 0;

ASSERT(real_mode_blob_size == 0x5024, "real-mode blob: unexpected size")
ASSERT(trampoline_start == 0x1000, "real-mode blob: trampoline_start moved")
ASSERT(trampoline_header == 0x4000, "real-mode blob: trampoline_header moved")
ASSERT(trampoline_pgd == 0x3000, "real-mode blob: trampoline_pgd moved")
