/* The real-mode set-up sectors: linked at offset 0 of their segment. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(_start)
SECTIONS
{
	. = 0;
	.setup : {
		KEEP(*(.setup))
		. = ALIGN(512);
		_esetup = .;
	}
	/DISCARD/ : { *(.note.*) *(.eh_frame) *(.comment) }
}
ASSERT(_esetup <= 0x8000, "real-mode set-up larger than 32 KiB")
