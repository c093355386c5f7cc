// Running a 64-bit system call: the number taken as a 32-bit value, the generic entry work,
// the dispatch through the switch of direct calls, the exit work, and the choice between
// the SYSRET and the IRET way back.
#include <asm/cpu_entry_area.h>
#include <asm/irqflags.h>
#include <asm/percpu.h>
#include <asm/ptrace.h>
#include <asm/segment.h>
#include <asm/syscall.h>
#include <asm/tlbflush.h>
#include <orvex/entry_common.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/sched.h>

extern "C" {
DECLARE_PER_CPU(u32, kstack_offset);
}

// The entry code reaches these fields by offset.
static_assert(__builtin_offsetof(struct tlb_state, user_pcid_flush_mask) == 22);
static_assert(__builtin_offsetof(struct x86_hw_tss, sp0) == 4);
static_assert(__builtin_offsetof(struct x86_hw_tss, sp2) == 20);

namespace {

constexpr unsigned long X86_EFLAGS_TF = 0x100;
constexpr unsigned long X86_EFLAGS_RF = 0x10000;
// The first address above user space; the fixed legacy system-call page lies above it.
constexpr unsigned long SYSRET_IP_LIMIT = 0x7ffffffff000UL;

// All ones when index < size, else 0, without a branch the processor could mispredict.
__always_inline unsigned int array_index_mask(unsigned int index, unsigned int size)
{
	unsigned long mask;
	asm("cmpq %2, %1\n\tsbbq %0, %0" : "=r"(mask) : "r"((unsigned long)index), "r"((unsigned long)size) : "cc");
	return (unsigned int)mask;
}

__always_inline bool do_syscall_x64(struct pt_regs *regs, int nr)
{
	unsigned int unr = (unsigned int)nr;
	if (likely(unr < NR_syscalls)) {
		unr &= array_index_mask(unr, NR_syscalls);
		regs->ax = (unsigned long)x64_sys_call(regs, unr);
		return true;
	}
	return false;
}

// May the frame go back with SYSRET? Every condition the instruction cannot express.
__always_inline bool sysret_ok(const struct pt_regs *regs)
{
	if (unlikely(regs->cx != regs->ip || regs->r11 != regs->flags))
		return false;
	if (unlikely(regs->cs != __USER_CS || regs->ss != __USER_DS))
		return false;
	if (unlikely(regs->ip >= SYSRET_IP_LIMIT))
		return false;
	if (unlikely(regs->flags & (X86_EFLAGS_RF | X86_EFLAGS_TF)))
		return false;
	return true;
}

} // namespace

extern "C" bool do_syscall_64(struct pt_regs *regs, int nr)
{
	if (randomize_kstack_offset) {
		// 8 to 1016 bytes of the stack left unused, chosen anew on every exit.
		unsigned long off = 8 + (this_cpu_read(kstack_offset) & 0x3f0);
		u8 *gap = (u8 *)__builtin_alloca(off);
		asm volatile("" ::"r"(gap) : "memory");
	}
	local_irq_enable();

	unsigned long work = __atomic_load_n(&current_thread_info()->syscall_work, __ATOMIC_RELAXED);
	if (unlikely(work & SYSCALL_WORK_ENTER))
		nr = (int)syscall_trace_enter(regs, nr, work);

	// -1 leaves ax as it is: -ENOSYS from the entry, or what a tracer put there.
	if (!do_syscall_x64(regs, nr) && nr != -1)
		regs->ax = (unsigned long)-ENOSYS;

	syscall_exit_to_user_mode(regs);
	return sysret_ok(regs);
}
