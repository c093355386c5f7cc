// The ELF program loader for 64-bit x86 programs: checks the headers, opens the program
// interpreter, commits to the exec, maps the segments at their fixed or position-independent
// place, places the break, and lays out the new program's initial stack with its argument
// and environment pointers and the auxiliary vector.
#include <asm/cpufeature.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/switch_to.h>
#include <orvex/binfmts.h>
#include <orvex/cred.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include "namei.h"
#include <orvex/file.h>
#include <orvex/fs.h>
#include <orvex/init.h>
#include <orvex/mm.h>
#include <orvex/mman.h>
#include <orvex/mmap_lock.h>
#include <orvex/printk.h>
#include <orvex/random.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>
#include <orvex/user_namespace.h>
#include <uapi/elf.h>
#include <uapi/mman.h>

#undef pr_fmt
#define pr_fmt(fmt) fmt

extern "C" unsigned long get_sigframe_size(void);

namespace {

constexpr unsigned long ELF_ET_DYN_BASE = 0x555555554aaaUL;
constexpr unsigned long ELF_MIN_ALIGN = PAGE_SIZE;
constexpr int ELF_CLKTCK = 100;
constexpr unsigned long HWCAP2_FSGSBASE = 1UL << 1;
constexpr unsigned int MMAP_PAGE_ZERO = 0x0100000;
constexpr unsigned int PERSONALITY_NO_RANDOMIZE = 0x0040000;
constexpr unsigned long AUXV_WORDS = 52;
static_assert(AUXV_WORDS == sizeof(((struct mm_struct *)nullptr)->saved_auxv) / sizeof(unsigned long));

constexpr unsigned long ELF_PAGESTART(unsigned long v) { return v & ~(ELF_MIN_ALIGN - 1); }
constexpr unsigned long ELF_PAGEOFFSET(unsigned long v) { return v & (ELF_MIN_ALIGN - 1); }
constexpr unsigned long ELF_PAGEALIGN(unsigned long v)
{
	return (v + ELF_MIN_ALIGN - 1) & ~(ELF_MIN_ALIGN - 1);
}

bool bad_addr(unsigned long x) { return x >= TASK_SIZE_64; }

int load_elf_binary(struct orvex_binprm *bprm);

constinit struct orvex_binfmt elf_format = {
	{ nullptr, nullptr }, nullptr, load_elf_binary, nullptr, nullptr, PAGE_SIZE,
};

// Reads exactly len bytes at pos: 0, a read error, or -EIO for a short read.
int elf_read(struct file *file, void *buf, size_t len, loff_t pos)
{
	ssize_t rv = kernel_read(file, buf, len, &pos);
	if (rv != (ssize_t)len)
		return rv < 0 ? (int)rv : -EIO;
	return 0;
}

int make_prot(uint32_t p_flags)
{
	int prot = 0;
	if (p_flags & PF_R)
		prot |= PROT_READ;
	if (p_flags & PF_W)
		prot |= PROT_WRITE;
	if (p_flags & PF_X)
		prot |= PROT_EXEC;
	return prot;
}

struct elf64_phdr *load_elf_phdrs(const struct elf64_hdr *elf_ex, struct file *elf_file)
{
	if (elf_ex->e_phentsize != sizeof(struct elf64_phdr))
		return nullptr;
	unsigned long size = sizeof(struct elf64_phdr) * elf_ex->e_phnum;
	if (size == 0 || size > 4096)
		return nullptr;
	auto *phdata = (struct elf64_phdr *)kmalloc(size, GFP_KERNEL);
	if (!phdata)
		return nullptr;
	if (elf_read(elf_file, phdata, size, (loff_t)elf_ex->e_phoff)) {
		kfree(phdata);
		return nullptr;
	}
	return phdata;
}

// Zeroes the user memory from address to the end of its page.
int padzero(unsigned long address)
{
	unsigned long nbyte = ELF_PAGEOFFSET(address);
	if (nbyte) {
		nbyte = ELF_MIN_ALIGN - nbyte;
		if (clear_user((void *)address, nbyte))
			return -EFAULT;
	}
	return 0;
}

unsigned long elf_map(struct file *filep, unsigned long addr, const struct elf64_phdr *eppnt,
		      int prot, int type, unsigned long total_size)
{
	unsigned long size = eppnt->p_filesz + ELF_PAGEOFFSET(eppnt->p_vaddr);
	unsigned long off = eppnt->p_offset - ELF_PAGEOFFSET(eppnt->p_vaddr);
	addr = ELF_PAGESTART(addr);
	size = ELF_PAGEALIGN(size);
	if (!size)
		return addr;

	unsigned long map_addr;
	// With a total size the whole image's range is reserved by the first segment, and
	// what lies past the segment itself is given back.
	if (total_size) {
		total_size = ELF_PAGEALIGN(total_size);
		map_addr = vm_mmap(filep, addr, total_size, (unsigned long)prot, (unsigned long)type,
				   off);
		if (!bad_addr(map_addr))
			vm_munmap(map_addr + size, total_size - size);
	} else {
		map_addr = vm_mmap(filep, addr, size, (unsigned long)prot, (unsigned long)type, off);
	}
	if ((type & MAP_FIXED_NOREPLACE) && PTR_ERR((void *)map_addr) == -EEXIST)
		pr_info("%d (%s): Uhuuh, elf segment at %px requested but the memory is mapped already\n",
			get_current()->pid, get_current()->comm, (void *)addr);
	return map_addr;
}

// Maps one loadable segment with its zero-filled tail: the mapped address or an error value.
unsigned long elf_load(struct file *filep, unsigned long addr, const struct elf64_phdr *eppnt,
		       int prot, int type, unsigned long total_size)
{
	unsigned long zero_start, zero_end;
	unsigned long map_addr;

	if (eppnt->p_filesz) {
		map_addr = elf_map(filep, addr, eppnt, prot, type, total_size);
		if (bad_addr(map_addr))
			return map_addr;
		if (eppnt->p_memsz > eppnt->p_filesz) {
			zero_start = map_addr + ELF_PAGEOFFSET(eppnt->p_vaddr) + eppnt->p_filesz;
			zero_end = map_addr + ELF_PAGEOFFSET(eppnt->p_vaddr) + eppnt->p_memsz;
			// A read-only segment's partial page can not be written: its tail is
			// left as the file has it.
			if (padzero(zero_start) && (prot & PROT_WRITE))
				return (unsigned long)-EFAULT;
		}
	} else {
		map_addr = zero_start = ELF_PAGESTART(addr);
		zero_end = zero_start + ELF_PAGEOFFSET(eppnt->p_vaddr) + eppnt->p_memsz;
	}
	if (eppnt->p_memsz > eppnt->p_filesz) {
		zero_start = ELF_PAGEALIGN(zero_start);
		zero_end = ELF_PAGEALIGN(zero_end);
		if (zero_end > zero_start) {
			int error = vm_brk_flags(zero_start, zero_end - zero_start,
						 (prot & PROT_EXEC) ? VM_EXEC : 0);
			if (error)
				map_addr = (unsigned long)error;
		}
	}
	return map_addr;
}

// The span of the loadable segments, from the lowest page to the highest end; 0 when none.
unsigned long total_mapping_size(const struct elf64_phdr *phdr, int nr)
{
	int first = -1, last = -1;
	for (int i = 0; i < nr; i++) {
		if (phdr[i].p_type == PT_LOAD) {
			last = i;
			if (first == -1)
				first = i;
		}
	}
	if (first == -1)
		return 0;
	return phdr[last].p_vaddr + phdr[last].p_memsz - ELF_PAGESTART(phdr[first].p_vaddr);
}

// The largest power-of-two segment alignment, in whole pages; 0 when none.
unsigned long maximum_alignment(const struct elf64_phdr *phdr, int nr)
{
	unsigned long alignment = 0;
	for (int i = 0; i < nr; i++) {
		if (phdr[i].p_type != PT_LOAD)
			continue;
		unsigned long p_align = phdr[i].p_align;
		if (!p_align || (p_align & (p_align - 1)))
			continue;
		if (p_align > alignment)
			alignment = p_align;
	}
	return alignment ? ELF_PAGEALIGN(alignment) : 0;
}

unsigned long load_elf_interp(const struct elf64_hdr *interp_elf_ex, struct file *interpreter,
			      unsigned long no_base, const struct elf64_phdr *interp_elf_phdata)
{
	unsigned long load_addr = 0;
	int load_addr_set = 0;
	unsigned long error = ~0UL;

	if (interp_elf_ex->e_type != ET_EXEC && interp_elf_ex->e_type != ET_DYN)
		return error;
	if (interp_elf_ex->e_machine != EM_X86_64 || !interpreter->f_op->mmap)
		return error;

	unsigned long total_size = total_mapping_size(interp_elf_phdata, interp_elf_ex->e_phnum);
	if (!total_size)
		return (unsigned long)-EINVAL;

	const struct elf64_phdr *eppnt = interp_elf_phdata;
	for (int i = 0; i < interp_elf_ex->e_phnum; i++, eppnt++) {
		if (eppnt->p_type != PT_LOAD)
			continue;
		int elf_type = MAP_PRIVATE;
		int elf_prot = make_prot(eppnt->p_flags);
		unsigned long vaddr = eppnt->p_vaddr;
		if (interp_elf_ex->e_type == ET_EXEC || load_addr_set)
			elf_type |= MAP_FIXED;
		else if (no_base && interp_elf_ex->e_type == ET_DYN)
			load_addr = -vaddr;

		unsigned long map_addr = elf_load(interpreter, load_addr + vaddr, eppnt, elf_prot,
						  elf_type, total_size);
		total_size = 0;
		if (bad_addr(map_addr))
			return map_addr;
		if (!load_addr_set && interp_elf_ex->e_type == ET_DYN) {
			load_addr = map_addr - ELF_PAGESTART(vaddr);
			load_addr_set = 1;
		}
		unsigned long k = load_addr + eppnt->p_vaddr;
		if (bad_addr(k) || eppnt->p_filesz > eppnt->p_memsz ||
		    eppnt->p_memsz > TASK_SIZE_64 || TASK_SIZE_64 - eppnt->p_memsz < k)
			return (unsigned long)-ENOMEM;
	}
	return load_addr;
}

bool elf_check_arch(const struct elf64_hdr *x) { return x->e_machine == EM_X86_64; }

bool elf_magic_ok(const struct elf64_hdr *x)
{
	return x->e_ident[0] == 0x7f && x->e_ident[1] == 'E' && x->e_ident[2] == 'L' &&
	       x->e_ident[3] == 'F';
}

// Gives the interpreter back its write access and drops it.
void release_interpreter(struct file *interpreter)
{
	allow_write_access(file_inode(interpreter));
	fput(interpreter);
}

int load_elf_binary(struct orvex_binprm *bprm)
{
	struct file *interpreter = nullptr;
	unsigned long load_bias = 0, phdr_addr = 0;
	int first_pt_load = 1;
	unsigned long error;
	struct elf64_phdr *elf_ppnt, *elf_phdata, *interp_elf_phdata = nullptr;
	unsigned long elf_brk;
	int retval, i;
	unsigned long elf_entry;
	unsigned long e_entry;
	unsigned long interp_load_addr = 0;
	unsigned long start_code, end_code, start_data, end_data;
	int executable_stack = 0;
	struct elf64_hdr *elf_ex = (struct elf64_hdr *)bprm->buf;
	struct elf64_hdr *interp_elf_ex = nullptr;
	struct task_struct *me = get_current();
	struct mm_struct *mm;
	struct pt_regs *regs;
	int snapshot_randomize_va_space;
	bool has_interp;

	retval = -ENOEXEC;
	if (!elf_magic_ok(elf_ex))
		goto out;
	if (elf_ex->e_type != ET_EXEC && elf_ex->e_type != ET_DYN)
		goto out;
	if (!elf_check_arch(elf_ex))
		goto out;
	if (!bprm->file->f_op->mmap)
		goto out;

	elf_phdata = load_elf_phdrs(elf_ex, bprm->file);
	if (!elf_phdata)
		goto out;

	elf_ppnt = elf_phdata;
	for (i = 0; i < elf_ex->e_phnum; i++, elf_ppnt++) {
		if (elf_ppnt->p_type != PT_INTERP)
			continue;
		retval = -ENOEXEC;
		if (elf_ppnt->p_filesz > 4096 || elf_ppnt->p_filesz < 2)
			goto out_free_ph;
		retval = -ENOMEM;
		char *elf_interpreter = (char *)kmalloc(elf_ppnt->p_filesz, GFP_KERNEL);
		if (!elf_interpreter)
			goto out_free_ph;
		retval = elf_read(bprm->file, elf_interpreter, elf_ppnt->p_filesz,
				  (loff_t)elf_ppnt->p_offset);
		if (retval < 0) {
			kfree(elf_interpreter);
			goto out_free_ph;
		}
		retval = -ENOEXEC;
		if (elf_interpreter[elf_ppnt->p_filesz - 1] != '\0') {
			kfree(elf_interpreter);
			goto out_free_ph;
		}
		interpreter = open_exec(elf_interpreter);
		kfree(elf_interpreter);
		retval = (int)PTR_ERR(interpreter);
		if (IS_ERR(interpreter)) {
			interpreter = nullptr;
			goto out_free_ph;
		}
		would_dump(bprm, interpreter);
		retval = -ENOMEM;
		interp_elf_ex = (struct elf64_hdr *)kmalloc(sizeof(*interp_elf_ex), GFP_KERNEL);
		if (!interp_elf_ex)
			goto out_free_file;
		retval = elf_read(interpreter, interp_elf_ex, sizeof(*interp_elf_ex), 0);
		if (retval < 0)
			goto out_free_dentry;
		break;
	}

	elf_ppnt = elf_phdata;
	for (i = 0; i < elf_ex->e_phnum; i++, elf_ppnt++)
		if (elf_ppnt->p_type == PT_GNU_STACK)
			executable_stack = (elf_ppnt->p_flags & PF_X) ? 2 : 1;

	has_interp = interpreter != nullptr;
	if (interpreter) {
		retval = -ELIBBAD;
		if (!elf_magic_ok(interp_elf_ex) || !elf_check_arch(interp_elf_ex))
			goto out_free_dentry;
		interp_elf_phdata = load_elf_phdrs(interp_elf_ex, interpreter);
		if (!interp_elf_phdata)
			goto out_free_dentry;
	}

	retval = begin_new_exec(bprm);
	if (retval)
		goto out_free_dentry;

	set_personality_64bit();
	snapshot_randomize_va_space = READ_ONCE(randomize_va_space);
	if (!(me->personality & PERSONALITY_NO_RANDOMIZE) && snapshot_randomize_va_space)
		me->flags |= PF_RANDOMIZE;

	setup_new_exec(bprm);

	retval = setup_arg_pages(bprm, randomize_stack_top(TASK_SIZE_64), executable_stack);
	if (retval < 0)
		goto out_free_dentry;

	elf_brk = 0;
	start_code = ~0UL;
	end_code = 0;
	start_data = 0;
	end_data = 0;

	for (i = 0, elf_ppnt = elf_phdata; i < elf_ex->e_phnum; i++, elf_ppnt++) {
		int elf_prot, elf_flags;
		unsigned long k, vaddr;
		unsigned long total_size = 0;
		unsigned long alignment;

		if (elf_ppnt->p_type != PT_LOAD)
			continue;
		elf_prot = make_prot(elf_ppnt->p_flags);
		elf_flags = MAP_PRIVATE;
		vaddr = elf_ppnt->p_vaddr;

		if (!first_pt_load) {
			elf_flags |= MAP_FIXED;
		} else if (elf_ex->e_type == ET_EXEC) {
			elf_flags |= MAP_FIXED_NOREPLACE;
		} else {
			total_size = total_mapping_size(elf_phdata, elf_ex->e_phnum);
			if (!total_size) {
				retval = -EINVAL;
				goto out_free_dentry;
			}
			alignment = maximum_alignment(elf_phdata, elf_ex->e_phnum);
			if (interpreter) {
				load_bias = ELF_ET_DYN_BASE;
				if (me->flags & PF_RANDOMIZE)
					load_bias += arch_mmap_rnd();
				if (alignment)
					load_bias &= ~(alignment - 1);
				elf_flags |= MAP_FIXED_NOREPLACE;
			} else if (alignment > ELF_MIN_ALIGN) {
				// A loader run directly: a trial mapping finds room that the
				// alignment can be carved from.
				unsigned long trial = vm_mmap(nullptr, 0, total_size + alignment,
							      PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS,
							      0);
				if (bad_addr(trial)) {
					retval = IS_ERR_VALUE(trial) ? (int)trial : -EINVAL;
					goto out_free_dentry;
				}
				vm_munmap(trial, total_size + alignment);
				load_bias = (trial + alignment - 1) & ~(alignment - 1);
				elf_flags |= MAP_FIXED_NOREPLACE;
			} else {
				load_bias = 0;
			}
			load_bias = ELF_PAGESTART(load_bias - vaddr);
		}

		error = elf_load(bprm->file, load_bias + vaddr, elf_ppnt, elf_prot, elf_flags,
				 total_size);
		if (bad_addr(error)) {
			retval = IS_ERR_VALUE(error) ? (int)PTR_ERR((void *)error) : -EINVAL;
			goto out_free_dentry;
		}

		if (first_pt_load) {
			first_pt_load = 0;
			if (elf_ex->e_type == ET_DYN) {
				load_bias += error - ELF_PAGESTART(load_bias + vaddr);
			}
		}

		if (elf_ppnt->p_offset <= elf_ex->e_phoff &&
		    elf_ex->e_phoff < elf_ppnt->p_offset + elf_ppnt->p_filesz)
			phdr_addr = elf_ex->e_phoff - elf_ppnt->p_offset + elf_ppnt->p_vaddr;

		k = elf_ppnt->p_vaddr;
		if ((elf_ppnt->p_flags & PF_X) && k < start_code)
			start_code = k;
		if (start_data < k)
			start_data = k;

		if (bad_addr(k) || elf_ppnt->p_filesz > elf_ppnt->p_memsz ||
		    elf_ppnt->p_memsz > TASK_SIZE_64 || TASK_SIZE_64 - elf_ppnt->p_memsz < k) {
			retval = -EINVAL;
			goto out_free_dentry;
		}

		k = elf_ppnt->p_vaddr + elf_ppnt->p_filesz;
		if ((elf_ppnt->p_flags & PF_X) && end_code < k)
			end_code = k;
		if (end_data < k)
			end_data = k;
		k = elf_ppnt->p_vaddr + elf_ppnt->p_memsz;
		if (k > elf_brk)
			elf_brk = k;
	}

	e_entry = elf_ex->e_entry + load_bias;
	phdr_addr += load_bias;
	elf_brk += load_bias;
	start_code += load_bias;
	end_code += load_bias;
	start_data += load_bias;
	end_data += load_bias;

	if (interpreter) {
		elf_entry = load_elf_interp(interp_elf_ex, interpreter, load_bias, interp_elf_phdata);
		if (!IS_ERR_VALUE(elf_entry)) {
			interp_load_addr = elf_entry;
			elf_entry += interp_elf_ex->e_entry;
		}
		if (bad_addr(elf_entry)) {
			retval = IS_ERR_VALUE(elf_entry) ? (int)elf_entry : -EINVAL;
			goto out_free_dentry;
		}
		release_interpreter(interpreter);
		interpreter = nullptr;
		kfree(interp_elf_ex);
		interp_elf_ex = nullptr;
		kfree(interp_elf_phdata);
		interp_elf_phdata = nullptr;
	} else {
		elf_entry = e_entry;
		if (bad_addr(elf_entry)) {
			retval = -EINVAL;
			goto out_free_dentry;
		}
	}

	kfree(elf_phdata);
	elf_phdata = nullptr;
	set_binfmt(&elf_format);

	retval = arch_setup_additional_pages(bprm, has_interp);
	if (retval < 0)
		goto out;

	retval = create_elf_tables(bprm, elf_ex, interp_load_addr, e_entry, phdr_addr);
	if (retval < 0)
		goto out;

	mm = me->mm;
	mm->end_code = end_code;
	mm->start_code = start_code;
	mm->start_data = start_data;
	mm->end_data = end_data;
	mm->start_stack = bprm->p;

	// The break: a loader run directly gets the dynamic-program base, every other program
	// the page after its highest segment.
	if (elf_ex->e_type == ET_DYN && !has_interp) {
		mm->brk = mm->start_brk = ELF_PAGEALIGN(ELF_ET_DYN_BASE);
		if ((me->flags & PF_RANDOMIZE) && snapshot_randomize_va_space > 1)
			mm->brk = mm->start_brk = arch_randomize_brk(mm);
	} else {
		mm->brk = mm->start_brk = ELF_PAGEALIGN(elf_brk);
		if ((me->flags & PF_RANDOMIZE) && snapshot_randomize_va_space > 1) {
			mm->brk = mm->start_brk = mm->brk + PAGE_SIZE;
			mm->brk = mm->start_brk = arch_randomize_brk(mm);
		}
	}

	if (me->personality & MMAP_PAGE_ZERO)
		vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_EXEC, MAP_FIXED | MAP_PRIVATE, 0);

	regs = task_pt_regs(me);
	regs->bx = regs->cx = regs->dx = regs->si = regs->di = regs->bp = 0;
	regs->r8 = regs->r9 = regs->r10 = regs->r11 = 0;
	regs->r12 = regs->r13 = regs->r14 = regs->r15 = 0;
	me->thread.fsbase = me->thread.gsbase = 0;
	me->thread.fsindex = me->thread.gsindex = 0;
	me->thread.es = me->thread.ds = 0;

	finalize_exec(bprm);
	start_thread(regs, elf_entry, bprm->p);
	retval = 0;
out:
	return retval;

out_free_dentry:
	kfree(interp_elf_ex);
	kfree(interp_elf_phdata);
out_free_file:
	if (interpreter)
		release_interpreter(interpreter);
out_free_ph:
	kfree(elf_phdata);
	goto out;
}

} // namespace

extern "C" {

int create_elf_tables(struct orvex_binprm *bprm, const struct elf64_hdr *exec,
		      unsigned long interp_load_addr, unsigned long e_entry,
		      unsigned long phdr_addr) __no_lock_analysis
{
	static const char k_platform[] = "x86_64";
	struct task_struct *me = get_current();
	struct mm_struct *mm = me->mm;
	const struct cred *cred = me->cred;
	unsigned long p = arch_align_stack(bprm->p);
	int argc = bprm->argc;
	int envc = bprm->envc;

	unsigned long u_platform = p - sizeof(k_platform);
	if (copy_to_user((void *)u_platform, k_platform, sizeof(k_platform)))
		return -EFAULT;
	p = u_platform;

	unsigned char k_rand_bytes[16];
	get_random_bytes(k_rand_bytes, sizeof(k_rand_bytes));
	unsigned long u_rand_bytes = p - sizeof(k_rand_bytes);
	if (copy_to_user((void *)u_rand_bytes, k_rand_bytes, sizeof(k_rand_bytes)))
		return -EFAULT;
	p = u_rand_bytes;

	unsigned long *elf_info = mm->saved_auxv;
	unsigned long ei = 0;
	auto new_aux_ent = [&](unsigned long id, unsigned long val) {
		elf_info[ei++] = id;
		elf_info[ei++] = val;
	};
	if (mm->context.vdso)
		new_aux_ent(AT_SYSINFO_EHDR, (unsigned long)mm->context.vdso);
	new_aux_ent(AT_MINSIGSTKSZ, get_sigframe_size());
	new_aux_ent(AT_HWCAP, boot_cpu_data.x86_capability[0]);
	new_aux_ent(AT_PAGESZ, PAGE_SIZE);
	new_aux_ent(AT_CLKTCK, ELF_CLKTCK);
	new_aux_ent(AT_PHDR, phdr_addr);
	new_aux_ent(AT_PHENT, sizeof(struct elf64_phdr));
	new_aux_ent(AT_PHNUM, exec->e_phnum);
	new_aux_ent(AT_BASE, interp_load_addr);
	new_aux_ent(AT_FLAGS, (bprm->interp_flags & BINPRM_FLAGS_PRESERVE_ARGV0) ? 1 : 0);
	new_aux_ent(AT_ENTRY, e_entry);
	new_aux_ent(AT_UID, from_kuid_munged(cred->user_ns, cred->uid));
	new_aux_ent(AT_EUID, from_kuid_munged(cred->user_ns, cred->euid));
	new_aux_ent(AT_GID, from_kgid_munged(cred->user_ns, cred->gid));
	new_aux_ent(AT_EGID, from_kgid_munged(cred->user_ns, cred->egid));
	new_aux_ent(AT_SECURE, bprm->secureexec);
	new_aux_ent(AT_RANDOM, u_rand_bytes);
	new_aux_ent(AT_HWCAP2, boot_cpu_has(X86_FEATURE_FSGSBASE) ? HWCAP2_FSGSBASE : 0);
	new_aux_ent(AT_EXECFN, bprm->exec);
	new_aux_ent(AT_PLATFORM, u_platform);
	if (bprm->have_execfd)
		new_aux_ent(AT_EXECFD, (unsigned long)bprm->execfd);
	new_aux_ent(AT_RSEQ_FEATURE_SIZE, 28);
	new_aux_ent(AT_RSEQ_ALIGN, 32);
	new_aux_ent(AT_NULL, 0);
	memset(elf_info + ei, 0, (AUXV_WORDS - ei) * sizeof(unsigned long));

	unsigned long items = (unsigned long)(argc + 1) + (unsigned long)(envc + 1) + 1;
	unsigned long sp = (p - ei * sizeof(unsigned long) - items * sizeof(unsigned long)) & ~15UL;
	bprm->p = sp;

	if (mmap_write_lock_killable(mm))
		return -EINTR;
	struct vm_area_struct *vma = find_extend_vma_locked(mm, bprm->p);
	mmap_write_unlock(mm);
	if (!vma)
		return -EFAULT;

	auto put = [](unsigned long addr, unsigned long v) {
		return copy_to_user((void *)addr, &v, sizeof(v)) ? -EFAULT : 0;
	};
	if (put(sp, (unsigned long)argc))
		return -EFAULT;
	sp += sizeof(unsigned long);

	unsigned long str = mm->arg_start;
	for (int pass = 0; pass < 2; pass++) {
		int n = pass ? envc : argc;
		while (n-- > 0) {
			if (put(sp, str))
				return -EFAULT;
			sp += sizeof(unsigned long);
			long len = strnlen_user((const char *)str, MAX_ARG_STRLEN);
			if (!len || (unsigned long)len > MAX_ARG_STRLEN)
				return -EINVAL;
			str += (unsigned long)len;
		}
		if (put(sp, 0))
			return -EFAULT;
		sp += sizeof(unsigned long);
		if (!pass) {
			mm->arg_end = mm->env_start = str;
		} else {
			mm->env_end = str;
		}
	}
	if (copy_to_user((void *)sp, elf_info, ei * sizeof(unsigned long)))
		return -EFAULT;
	return 0;
}

int __init init_elf_binfmt(void)
{
	register_binfmt(&elf_format);
	return 0;
}

} // extern "C"

core_initcall_order(init_elf_binfmt, 600);
