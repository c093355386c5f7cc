/*
 * The real-mode blob and its relocation table inside the kernel image, read once when the
 * trampoline is set up (the build flattens the blob's own link into these two files).
 */
	.section ".init.rodata", "a"
	.balign	4096
	.globl	real_mode_blob
real_mode_blob:
	.incbin	"realmode.bin"
	.globl	real_mode_blob_end
real_mode_blob_end:

	.balign	4
	.globl	real_mode_relocs
real_mode_relocs:
	.incbin	"realmode.relocs"
	.globl	real_mode_relocs_end
real_mode_relocs_end:
