// The image's notes: the kernel version it came with, and an empty marker note.
#define ORVEX_VERSION_CODE 0x00060c45

	.pushsection .note.Orvex, "a", @note
	.balign 4
	.long 2f - 1f		// name size
	.long 4f - 3f		// descriptor size
	.long 0			// type: the version
1:	.asciz "Orvex"
2:	.balign 4
3:	.long ORVEX_VERSION_CODE
4:	.balign 4
	.popsection

	.pushsection .note.Orvex.marker, "a", @note
	.balign 4
	.long 2f - 1f
	.long 4f - 3f
	.long 1
1:	.asciz "Orvex"
2:	.balign 4
3:	.byte 0
4:	.balign 4
	.popsection

	.section .note.GNU-stack, "", @progbits
