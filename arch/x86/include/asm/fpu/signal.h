// The FPU area of a signal frame: its marks, and reserving, saving and restoring it.
#pragma once
#include <orvex/types.h>

// magic1 of the software-reserved bytes, and magic2 right after the XSAVE image.
constexpr u32 FP_XSTATE_MAGIC1 = 0x46505853;
constexpr u32 FP_XSTATE_MAGIC2 = 0x46505845;
constexpr unsigned int FP_XSTATE_MAGIC2_SIZE = 4;
// The x87 header in front of the area of a 32-bit frame.
constexpr unsigned int FPSTATE_LEGACY_HEADER = 112;

__BEGIN_DECLS
// Room for the area below sp: the new stack pointer; the area's start and size through the
// out pointers.
unsigned long fpu__alloc_mathframe(unsigned long sp, int ia32_frame, unsigned long *buf_fx,
				   unsigned long *size);
// The largest area any frame may need (boot sizing).
unsigned long fpu__get_fpstate_size(void);
// Saves the registers into the area; false on a fault that paging cannot mend.
bool copy_fpstate_to_sigframe(void *buf, void *buf_fx, int size);
// Loads the area back (the initial state for a NULL one); on failure the initial state.
bool fpu__restore_sig(void *buf, int ia32_frame);
__END_DECLS
