/*
 * Layout of the kernel image: linked at 0xffffffff81000000, loaded at physical 0x1000000
 * (or any 2 MiB-aligned address, corrected through phys_base).
 */
#define LOAD_OFFSET 0xffffffff80000000
#define PHYS_START 0x1000000

OUTPUT_FORMAT("elf64-x86-64", "elf64-x86-64", "elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(startup_64)

PHDRS {
	text PT_LOAD FLAGS(5);
	percpu PT_LOAD FLAGS(6);
	data PT_LOAD FLAGS(6);
	init PT_LOAD FLAGS(7);
	bss PT_LOAD FLAGS(6);
}

SECTIONS
{
	. = LOAD_OFFSET + PHYS_START;
	phys_startup_64 = ABSOLUTE(startup_64 - LOAD_OFFSET);

	.text : AT(ADDR(.text) - LOAD_OFFSET) {
		_text = .;
		_stext = .;
		KEEP(*(.head.text))
		. = ALIGN(16);
		*(.text.hot .text.hot.*)
		*(.text .text.* .text.unlikely .text.unlikely.*)
		*(.noinstr.text)
		. = ALIGN(16);
		/* Entry code and interrupt entry code, for the unwinder and trace filtering. */
		__entry_text_start = .;
		*(.entry.text)
		__entry_text_end = .;
		__irqentry_text_start = .;
		*(.irqentry.text)
		__irqentry_text_end = .;
		__softirqentry_text_start = .;
		*(.softirqentry.text)
		__softirqentry_text_end = .;
		/* Lock functions, so that wait-channel and stack walkers can skip their frames. */
		__lock_text_start = .;
		*(.spinlock.text)
		__lock_text_end = .;
		/* The scheduler's sleeping functions and the idle entry, for the same walkers. */
		__sched_text_start = .;
		*(.sched.text)
		__sched_text_end = .;
		__cpuidle_text_start = .;
		*(.cpuidle.text)
		__cpuidle_text_end = .;
		_etext = .;
	} :text

	. = ALIGN(4096);
	.rodata : AT(ADDR(.rodata) - LOAD_OFFSET) {
		__start_rodata = .;
		*(.rodata .rodata.*)
		. = ALIGN(8);
		__start___ex_table = .;
		KEEP(*(__ex_table))
		__stop___ex_table = .;
		. = ALIGN(8);
		__start___param = .;
		KEEP(*(__param))
		__stop___param = .;
		. = ALIGN(8);
		__start___modver = .;
		KEEP(*(__modver))
		__stop___modver = .;
		. = ALIGN(8);
		__start___ksymtab = .;
		KEEP(*(SORT(___ksymtab+*)))
		__stop___ksymtab = .;
		__start___ksymtab_gpl = .;
		KEEP(*(SORT(___ksymtab_gpl+*)))
		__stop___ksymtab_gpl = .;
		*(__ksymtab_strings)
		. = ALIGN(8);
		__start_ktest_cases = .;
		KEEP(*(.ktest_cases))
		__stop_ktest_cases = .;
		__end_rodata = .;
	} :text

	/* Static constructors are not allowed in this kernel: every object is constant-initialised. */
	.init_array : AT(ADDR(.init_array) - LOAD_OFFSET) {
		*(.init_array .init_array.* .ctors .ctors.* .preinit_array)
	} :text
	ASSERT(SIZEOF(.init_array) == 0, "static constructors found: objects must be constant-initialised")

	/*
	 * Read-only data ends on a 2 MiB boundary: the end of boot makes [_text, here)
	 * read-only with whole large pages, and frees the padding.
	 */
	. = ALIGN(0x200000);
	__end_rodata_hpage_align = .;

	/* Per-CPU data is linked at offset 0 so that %gs-relative accesses use the symbol value. */
	. = ALIGN(4096);
	__per_cpu_load = .;
	.data..percpu 0 : AT(__per_cpu_load - LOAD_OFFSET) {
		__per_cpu_start = .;
		*(.data..percpu..first)
		. = ALIGN(4096);
		*(.data..percpu..page_aligned)
		. = ALIGN(64);
		*(.data..percpu..read_mostly)
		*(.data..percpu)
		. = ALIGN(64);
		__per_cpu_end = .;
	} :percpu
	. = __per_cpu_load + SIZEOF(.data..percpu);

	. = ALIGN(4096);
	.data : AT(ADDR(.data) - LOAD_OFFSET) {
		_sdata = .;
		. = ALIGN(16384);
		*(.data..init_thread_stack)
		*(.data..page_aligned)
		. = ALIGN(4096);
		__start_ro_after_init = .;
		*(.data..ro_after_init)
		__end_ro_after_init = .;
		/* Bug records are written at run time (the once-only flags). */
		. = ALIGN(8);
		__start___bug_table = .;
		KEEP(*(__bug_table))
		__stop___bug_table = .;
		/* Static-call sites are sorted and flagged at boot, so they live in data. */
		. = ALIGN(8);
		__start_static_call_sites = .;
		KEEP(*(.static_call_sites))
		__stop_static_call_sites = .;
		__start_static_call_tramp_key = .;
		KEEP(*(.static_call_tramp_key))
		__stop_static_call_tramp_key = .;
		. = ALIGN(64);
		*(.data..cacheline_aligned)
		*(.data .data.*)
		_edata = .;
	} :data


	/*
	 * LOCK prefixes, in pages of their own: kept while the kernel may switch back to SMP
	 * code, freed at boot when it never will.
	 */
	. = ALIGN(4096);
	.smp_locks : AT(ADDR(.smp_locks) - LOAD_OFFSET) {
		__smp_locks = .;
		KEEP(*(.smp_locks))
		__smp_locks_end = .;
		. = ALIGN(4096);
	} :data

	. = ALIGN(4096);
	__init_begin = .;
	.init.text : AT(ADDR(.init.text) - LOAD_OFFSET) {
		_sinittext = .;
		*(.init.text .init.text.*)
		_einittext = .;
		/* Replacement code of the alternatives: copied into place at boot. */
		*(.altinstr_replacement)
	} :init
	.init.data : AT(ADDR(.init.data) - LOAD_OFFSET) {
		. = ALIGN(4096);
		*(.init.data..page_aligned)
		*(.init.data .init.data.*)
		*(.init.rodata .init.rodata.*)
		. = ALIGN(8);
		__start_lsm_info = .;
		KEEP(*(SORT(.lsm_info.init.*)))
		__end_lsm_info = .;
		__start_early_lsm_info = .;
		KEEP(*(SORT(.early_lsm_info.init.*)))
		__end_early_lsm_info = .;
		. = ALIGN(8);
		__alt_instructions = .;
		KEEP(*(.altinstructions))
		__alt_instructions_end = .;
		. = ALIGN(4);
		__retpoline_sites = .;
		KEEP(*(.retpoline_sites))
		__retpoline_sites_end = .;
		__return_sites = .;
		KEEP(*(.return_sites))
		__return_sites_end = .;
		. = ALIGN(8);
		__setup_start = .;
		KEEP(*(.init.setup))
		__setup_end = .;
		. = ALIGN(4);
		__initcall_start = .;
		KEEP(*(SORT(.initcallearly.*)))
		__initcall0_start = .;
		KEEP(*(SORT(.initcall0.*)))
		__initcall1_start = .;
		KEEP(*(SORT(.initcall1.*)))
		__initcall2_start = .;
		KEEP(*(SORT(.initcall2.*)))
		__initcall3_start = .;
		KEEP(*(SORT(.initcall3.*)))
		__initcall4_start = .;
		KEEP(*(SORT(.initcall4.*)))
		__initcall5_start = .;
		KEEP(*(SORT(.initcall5.*)))
		__initcall6_start = .;
		KEEP(*(SORT(.initcall6.*)))
		__initcall7_start = .;
		KEEP(*(SORT(.initcall7.*)))
		__initcall_end = .;
		__con_initcall_start = .;
		KEEP(*(.con_initcall.init))
		__con_initcall_end = .;
	} :init
	. = ALIGN(4096);
	__init_end = .;

	.bss : AT(ADDR(.bss) - LOAD_OFFSET) {
		__bss_start = .;
		*(.bss..page_aligned)
		*(.dynbss)
		*(.bss .bss.*)
		*(COMMON)
		. = ALIGN(4096);
		__bss_stop = .;
	} :bss

	.brk (NOLOAD) : AT(ADDR(.brk) - LOAD_OFFSET) {
		__brk_base = .;
		. += 64 * 1024;
		*(.bss..brk)
		. = ALIGN(4096);
		__brk_limit = .;
	} :bss

	_end = .;

	__top_init_kernel_stack = init_stack + 16384 - 168;
	__per_cpu_load_off = __per_cpu_load - _text;

	.comment 0 : { *(.comment) }
	/DISCARD/ : {
		*(.eh_frame) *(.eh_frame_hdr) *(.note.*) *(.discard) *(.discard.*)
		*(.exit.text) *(.exit.data) *(.gnu.hash) *(.hash) *(.dynsym) *(.dynstr)
		*(.interp) *(.dynamic) *(.rela.*) *(.got) *(.got.plt) *(.plt)
	}
	.debug_info 0 : { *(.debug_info .gnu.linkonce.wi.*) }
	.debug_abbrev 0 : { *(.debug_abbrev) }
	.debug_line 0 : { *(.debug_line) }
	.debug_str 0 : { *(.debug_str) }
	.debug_line_str 0 : { *(.debug_line_str) }
	.debug_ranges 0 : { *(.debug_ranges) }
	.debug_rnglists 0 : { *(.debug_rnglists) }
	.debug_loclists 0 : { *(.debug_loclists) }
	.debug_aranges 0 : { *(.debug_aranges) }
	.debug_frame 0 : { *(.debug_frame) }
	.debug_loc 0 : { *(.debug_loc) }
	.symtab 0 : { *(.symtab) }
	.strtab 0 : { *(.strtab) }
	.shstrtab 0 : { *(.shstrtab) }
}

ASSERT(_end - _text <= 512 * 1024 * 1024, "kernel image larger than the kernel window mapping")
