// Stubs standing in until non-blocking consoles are built (none of the consoles of this
// image is one): allocating a console's printing state fails, so a non-blocking console
// is not registered, and with none registered the flushing and thread paths have nothing
// to do.
#include "kernel/printk/internal.h"

extern "C" {

bool nbcon_alloc(struct console *)
{
	return false;
}

void nbcon_free(struct console *) {}
void nbcon_atomic_flush_pending(void) {}
void nbcon_atomic_flush_unsafe(void) {}
void nbcon_kthreads_wake(void) {}
void nbcon_kthread_wake(struct console *) {}

bool nbcon_kthread_create(struct console *)
{
	return false;
}

void nbcon_kthread_stop(struct console *) {}

bool nbcon_legacy_emit_next_record(struct console *, bool *handover, int, bool)
{
	*handover = false;
	return false;
}

} // extern "C"
