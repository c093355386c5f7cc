// Stubs standing in until the idle routines, the per-task FPU state, the I/O permission
// bitmaps and the return-to-user prediction barrier are built: no processor erratum is
// checked, no task has FPU registers or an I/O bitmap to load, and no barrier is requested.
#include <orvex/percpu.h>
#include <orvex/types.h>

extern "C" {

void arch_post_acpi_subsys_init(void) {}
void switch_fpu_return(void) {}
void native_tss_update_io_bitmap(void) {}
// The command written to the prediction-command register: a barrier.
u64 x86_pred_cmd = 1;
DEFINE_PER_CPU(bool, x86_ibpb_exit_to_user);

} // extern "C"
