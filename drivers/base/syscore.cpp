// System core operations: the list of low-level parts shut down after every device, the last
// registered first.
#include <orvex/syscore_ops.h>
#include <orvex/init.h>
#include <orvex/mutex.h>
#include <orvex/printk.h>

#undef pr_fmt
#define pr_fmt(fmt) "PM: " fmt

namespace {
LIST_HEAD(syscore_ops_list);
constinit DEFINE_MUTEX(syscore_ops_lock);
} // namespace

extern "C" {

void register_syscore_ops(struct syscore_ops *ops)
{
	mutex_guard guard(&syscore_ops_lock);
	list_add_tail(&ops->node, &syscore_ops_list);
}

void unregister_syscore_ops(struct syscore_ops *ops)
{
	mutex_guard guard(&syscore_ops_lock);
	list_del(&ops->node);
}

void syscore_shutdown(void)
{
	struct syscore_ops *ops;
	mutex_guard guard(&syscore_ops_lock);
	list_for_each_entry_reverse(ops, &syscore_ops_list, node) {
		if (ops->shutdown) {
			if (initcall_debug)
				pr_info("Calling %pS\n", ops->shutdown);
			ops->shutdown();
		}
	}
}

} // extern "C"
