// Error sequence counters: the latest write-back error of an object, with a sequence
// number, so that every observer that sampled the value earlier learns of each new error
// exactly once. Bits 0-11 hold the error (1 to 4095, the negated code), bit 12 says an
// observer has seen the current value, bits 13-31 count (in steps of 0x2000, wrapping). The
// counter only moves when someone has seen the current error, so a burst of unseen errors
// does not churn it. 0 means no error was ever recorded.
#pragma once
#include <orvex/types.h>

typedef u32 errseq_t;

__BEGIN_DECLS
// Records err (a negative error code); returns the value before the update.
errseq_t errseq_set(errseq_t *eseq, int err);
// The value an observer starts from: the current one if seen, else 0 (so that an error
// nobody has seen yet is reported to the new observer).
errseq_t errseq_sample(errseq_t *eseq);
// 0 when the value still equals since, else the stored error (negative); changes nothing.
int errseq_check(errseq_t *eseq, errseq_t since);
// errseq_check, and when the value differs also marks it seen and advances *since.
int errseq_check_and_advance(errseq_t *eseq, errseq_t *since);
__END_DECLS
