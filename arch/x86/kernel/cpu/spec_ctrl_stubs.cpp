// Stubs standing in until the per-task speculation controls are built: no mitigation is
// selected for any task, so each known control reports the processor as not affected and
// cannot be changed; an unknown control is not supported.
#include <orvex/errno.h>

struct task_struct;

namespace {

constexpr unsigned long PR_SPEC_STORE_BYPASS = 0;
constexpr unsigned long PR_SPEC_L1D_FLUSH = 2;
constexpr int PR_SPEC_NOT_AFFECTED = 0;

bool known_control(unsigned long which) { return which >= PR_SPEC_STORE_BYPASS && which <= PR_SPEC_L1D_FLUSH; }

} // namespace

extern "C" {

int arch_prctl_spec_ctrl_get(struct task_struct *, unsigned long which)
{
	return known_control(which) ? PR_SPEC_NOT_AFFECTED : -ENODEV;
}

int arch_prctl_spec_ctrl_set(struct task_struct *, unsigned long which, unsigned long)
{
	return known_control(which) ? -ENXIO : -ENODEV;
}

} // extern "C"
