/*
 * Real-mode set-up of the boot image.
 *
 * A boot-protocol loader puts these sectors at a segment boundary, patches the header
 * fields it owns and enters at offset 0x200 in 16-bit real mode. The set-up collects
 * what the firmware knows (memory map, memory size, video state) into a boot-parameter
 * block, switches to 32-bit protected mode and jumps to the 32-bit stub at code32_start
 * with the block's linear address in %esi.
 */
	.code16
	.section .setup, "awx"
	.globl _start
_start:
	/* Sector 0 is never executed by a boot-protocol loader. */
	cli
1:	hlt
	jmp 1b

	.org 0x1f1
hdr_start:
setup_sects:	.byte 0			/* written by the image tool */
root_flags:	.word 1			/* read-only root unless "rw" */
syssize:	.long 0			/* written by the image tool */
ram_size:	.word 0
vid_mode:	.word 0xffff
root_dev:	.word 0
boot_flag:	.word 0xaa55

	.org 0x200
	.byte 0xeb			/* short jump over the header */
	.byte start_of_setup - 1f
1:
	.ascii "HdrS"
version:	.word 0x020c
realmode_swtch:	.long 0
start_sys_seg:	.word 0x1000
kernel_version:	.word 0
type_of_loader:	.byte 0
loadflags:	.byte 0x01		/* loaded high */
setup_move_size: .word 0x8000
code32_start:	.long 0x100000
ramdisk_image:	.long 0
ramdisk_size:	.long 0
bootsect_kludge: .long 0
heap_end_ptr:	.word 0
ext_loader_ver:	.byte 0
ext_loader_type: .byte 0
cmd_line_ptr:	.long 0
initrd_addr_max: .long 0x7fffffff
kernel_alignment: .long 0x200000
relocatable_kernel: .byte 0
min_alignment:	.byte 21
xloadflags:	.word 0x0002		/* the archive may lie anywhere below 4 GiB */
cmdline_size:	.long 2047
hardware_subarch: .long 0
hardware_subarch_data: .quad 0
payload_offset:	.long 0
payload_length:	.long 0
setup_data:	.quad 0
pref_address:	.quad 0x1000000
init_size:	.long 0			/* written by the image tool */
handover_offset: .long 0
kernel_info_offset: .long 0
hdr_end:

	.org 0x26c
start_of_setup:
	cli
	cld
	/* Run with CS equal to the other segments so that every offset here is the same. */
	movw	%ds, %ax
	movw	%ax, %es
	pushw	%ds
	pushw	$1f
	lretw
1:
	/* Stack: below the heap end when the loader gave one, else a fixed place. */
	movw	%ax, %ss
	movw	$0xee00, %sp
	testb	$0x80, loadflags
	jz	2f
	movw	heap_end_ptr, %sp
	andw	$~0xf, %sp
2:
	/* Zero the block and copy the (loader-patched) setup header into it. */
	movw	$bp_block, %di
	movw	$2048, %cx
	xorw	%ax, %ax
	rep stosw
	movw	$hdr_start, %si
	movw	$bp_block + 0x1f1, %di
	movw	$(hdr_end - hdr_start), %cx
	rep movsb

	call	detect_e820
	call	detect_e801
	call	detect_88
	call	detect_video
	call	enable_a20

	/* Mask both interrupt controllers. */
	movb	$0xff, %al
	outb	%al, $0xa1
	outb	%al, $0x21

	/* Linear addresses of the GDT and the block. */
	xorl	%ebx, %ebx
	movw	%ds, %bx
	shll	$4, %ebx
	leal	gdt(%ebx), %eax
	movl	%eax, gdt_desc + 2
	leal	bp_block(%ebx), %esi
	movl	code32_start, %eax
	movl	%eax, jump32

	lgdtl	gdt_desc
	movl	%cr0, %eax
	orl	$1, %eax
	movl	%eax, %cr0
	ljmpl	*jump32

/* INT 15h E820: the firmware memory map, at most 128 entries of 20 bytes. */
detect_e820:
	xorl	%ebx, %ebx
	movw	$bp_block + 0x2d0, %di
	xorw	%bp, %bp
1:	movl	$0xe820, %eax
	movl	$0x534d4150, %edx
	movl	$20, %ecx
	int	$0x15
	jc	2f
	cmpl	$0x534d4150, %eax
	jne	2f
	incw	%bp
	addw	$20, %di
	cmpw	$128, %bp
	jae	2f
	testl	%ebx, %ebx
	jnz	1b
2:	movw	%bp, %ax
	movb	%al, bp_block + 0x1e8
	ret

/* INT 15h E801: KiB above 1 MiB, kept as the fallback memory size. */
detect_e801:
	xorw	%cx, %cx
	xorw	%dx, %dx
	movw	$0xe801, %ax
	int	$0x15
	jc	3f
	testw	%cx, %cx
	jnz	1f
	testw	%dx, %dx
	jnz	1f
	movw	%ax, %cx
	movw	%bx, %dx
1:	movzwl	%cx, %eax
	cmpl	$15 * 1024, %eax
	ja	3f
	jb	2f
	movzwl	%dx, %edx
	shll	$6, %edx
	addl	%edx, %eax
2:	movl	%eax, bp_block + 0x1e0
3:	ret

/* INT 15h AH=88h: the legacy extended-memory size. */
detect_88:
	movb	$0x88, %ah
	int	$0x15
	jc	1f
	movw	%ax, bp_block + 0x002
1:	ret

/* INT 10h: text mode, columns, cursor row; rows from the BIOS data area. */
detect_video:
	movb	$0x0f, %ah
	int	$0x10
	movb	%al, bp_block + 0x006		/* orig_video_mode */
	movb	%ah, bp_block + 0x007		/* orig_video_cols */
	movb	%bh, bp_block + 0x004		/* orig_video_page */
	movb	$0x03, %ah
	int	$0x10
	movb	%dl, bp_block + 0x000		/* orig_x */
	movb	%dh, bp_block + 0x001		/* orig_y */
	pushw	%ds
	movw	$0x40, %ax
	movw	%ax, %ds
	movb	0x84, %al
	popw	%ds
	incb	%al
	jnz	1f
	movb	$25, %al
1:	movb	%al, bp_block + 0x00e		/* orig_video_lines */
	movb	bp_block + 0x006, %cl
	andb	$0x7f, %cl
	cmpb	$3, %cl
	je	2f
	cmpb	$7, %cl
	jne	3f
2:	movb	$1, bp_block + 0x00f		/* orig_video_isVGA */
	movw	$16, bp_block + 0x010		/* orig_video_points */
3:	ret

/* A20: nothing to do when memory does not wrap at 1 MiB; else BIOS, port 0x92, i8042. */
a20_test:
	pushw	%ds
	pushw	%es
	xorw	%ax, %ax
	movw	%ax, %ds
	notw	%ax
	movw	%ax, %es
	movw	0x200, %cx
	movw	%cx, %dx
	incw	%dx
	movw	%dx, 0x200
	cmpw	%es:0x210, %dx
	movw	%cx, 0x200
	popw	%es
	popw	%ds
	/* ZF set: memory wrapped, A20 is off */
	ret

enable_a20:
	call	a20_test
	jnz	9f
	movw	$0x2401, %ax
	int	$0x15
	call	a20_test
	jnz	9f
	inb	$0x92, %al
	orb	$0x02, %al
	andb	$0xfe, %al
	outb	%al, $0x92
	call	a20_test
	jnz	9f
	call	kbc_wait
	movb	$0xd1, %al
	outb	%al, $0x64
	call	kbc_wait
	movb	$0xdf, %al
	outb	%al, $0x60
	call	kbc_wait
9:	ret

kbc_wait:
	movw	$0xffff, %cx
1:	inb	$0x64, %al
	testb	$2, %al
	loopnz	1b
	ret

	.balign 8
gdt:
	.quad 0
	.quad 0x00af9a000000ffff	/* 0x08: 64-bit code */
	.quad 0x00cf9a000000ffff	/* 0x10: 32-bit code */
	.quad 0x00cf92000000ffff	/* 0x18: data */
gdt_end:
gdt_desc:
	.word gdt_end - gdt - 1
	.long 0
jump32:
	.long 0
	.word 0x10

	.balign 16
bp_block:
	.fill 4096, 1, 0
