/* The 32/64-bit stub that runs at 1 MiB and places the kernel image. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(startup_32)
SECTIONS
{
	. = 0x100000;
	.text : { KEEP(*(.stub32)) *(.text .text.*) }
	.rodata : { *(.rodata .rodata.*) }
	.data : { *(.data .data.*) }
	/* Zero pages kept inside the file: the kernel image follows the stub in memory. */
	.bss : { *(.bss .bss.*) *(COMMON) }
	. = ALIGN(4096);
	.tables : { *(.stub_tables) }
	. = ALIGN(4096);
	_estub = .;
	/DISCARD/ : { *(.note.*) *(.eh_frame) *(.comment) }
}
