// The transactional-memory decision, read by the mitigation code.
#pragma once
#include <orvex/types.h>

enum tsx_ctrl_states {
	TSX_CTRL_ENABLE = 0,
	TSX_CTRL_DISABLE = 1,
	TSX_CTRL_RTM_ALWAYS_ABORT = 2,
	TSX_CTRL_NOT_SUPPORTED = 3,
};

__BEGIN_DECLS
extern enum tsx_ctrl_states tsx_ctrl_state;
void tsx_clear_cpuid(void);
void tsx_dev_mode_disable(void);
// The "tsx" option's value to a state; have_arg false when the option is absent.
enum tsx_ctrl_states tsx_parse_option(const char *arg, bool have_arg);
__END_DECLS
