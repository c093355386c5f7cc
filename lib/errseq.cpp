// Error sequence counters on one 32-bit word, lock-free.
#include <orvex/errseq.h>
#include <orvex/atomic.h>
#include <orvex/bug.h>
#include <orvex/errno.h>

namespace
{

constexpr unsigned int ERRSEQ_SHIFT = 12;		 // bits of the error
constexpr errseq_t MAX_ERRNO = (1U << ERRSEQ_SHIFT) - 1; // 4095
constexpr errseq_t ERRNO_MASK = MAX_ERRNO;
constexpr errseq_t ERRSEQ_SEEN = 1U << ERRSEQ_SHIFT;
constexpr errseq_t ERRSEQ_CTR_INC = 1U << (ERRSEQ_SHIFT + 1);

} // namespace

extern "C" {

errseq_t errseq_set(errseq_t *eseq, int err)
{
	errseq_t cur, old;

	old = READ_ONCE(*eseq);

	// Only codes -1 to -4095 fit: err + 4095 must be 0 to 4094.
	if (WARN(unlikely((unsigned int)err + MAX_ERRNO >= MAX_ERRNO), "err = %d\n", err))
		return old;

	for (;;) {
		errseq_t new_ = (old & ~(MAX_ERRNO | ERRSEQ_SEEN)) | (errseq_t)-err;
		// Move the counter only when the old value was seen.
		if (old & ERRSEQ_SEEN)
			new_ += ERRSEQ_CTR_INC;
		if (new_ == old) {
			cur = new_;
			break;
		}
		cur = cmpxchg(eseq, old, new_);
		// Done when the exchange worked, or another writer stored the same value.
		if (likely(cur == old || cur == new_))
			break;
		old = cur;
	}
	return cur;
}

errseq_t errseq_sample(errseq_t *eseq)
{
	errseq_t old = READ_ONCE(*eseq);
	if (!(old & ERRSEQ_SEEN))
		old = 0;
	return old;
}

int errseq_check(errseq_t *eseq, errseq_t since)
{
	errseq_t cur = READ_ONCE(*eseq);
	if (likely(cur == since))
		return 0;
	return -(int)(cur & ERRNO_MASK);
}

// One exchange attempt to set the seen flag: if another writer or reader changed the word
// meanwhile, either way is fine (a new error will be reported at the next check).
int errseq_check_and_advance(errseq_t *eseq, errseq_t *since)
{
	errseq_t old = READ_ONCE(*eseq);
	if (old == *since)
		return 0;

	errseq_t new_ = old | ERRSEQ_SEEN;
	if (new_ != old)
		cmpxchg(eseq, old, new_);
	*since = new_;
	return -(int)(new_ & ERRNO_MASK);
}

} // extern "C"
