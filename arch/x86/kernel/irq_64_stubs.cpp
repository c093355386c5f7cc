// Stub standing in until the interrupt stacks are built: no processor has one yet.
#include <asm/percpu_stubs.h>
#include <asm/stacktrace.h>

extern "C" {
DEFINE_PER_CPU_GS(void *, hardirq_stack_ptr);
}
