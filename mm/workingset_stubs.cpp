// Stubs standing in until working-set detection is built: reclaim leaves no shadow entries,
// so no refault is ever seen and an activation needs no record.
#include "internal.h"

extern "C" {

void workingset_activation(struct folio *) {}
void workingset_refault(struct folio *, void *) {}

} // extern "C"
