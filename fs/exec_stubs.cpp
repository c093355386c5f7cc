// Stubs standing in until program execution and core dumps are built: the dumpable state of
// an address space is its two low flag bits, and set-id programs give a mode of 0.
#include <orvex/mm_struct.h>

extern "C" {

int suid_dumpable = 0;

void set_dumpable(struct mm_struct *mm, int value)
{
	unsigned long old = __atomic_load_n(&mm->flags, __ATOMIC_RELAXED);
	unsigned long val;

	do {
		val = (old & ~3UL) | ((unsigned long)value & 3);
	} while (!__atomic_compare_exchange_n(&mm->flags, &old, val, false, __ATOMIC_SEQ_CST,
					      __ATOMIC_RELAXED));
}

} // extern "C"
