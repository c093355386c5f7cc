// Stubs standing in until the I/O permission bitmaps and the return-to-user prediction
// barrier are built: no task has an I/O bitmap to load, and no barrier is requested.
#include <orvex/percpu.h>
#include <orvex/types.h>

extern "C" {

void native_tss_update_io_bitmap(void) {}
// The command written to the prediction-command register: a barrier.
u64 x86_pred_cmd = 1;
DEFINE_PER_CPU(bool, x86_ibpb_exit_to_user);

} // extern "C"
