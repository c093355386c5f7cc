// Reading one register set of a task: the set's producer writes into a kernel buffer
// (allocated here when the caller gave none), cut to what the set holds; the user form
// copies the bytes produced out.
#include <orvex/errno.h>
#include <orvex/regset.h>
#include <orvex/slab.h>
#include <orvex/uaccess.h>

extern "C" {

int __regset_get(struct task_struct *target, const struct user_regset *regset,
		 unsigned int size, void **data)
{
	void *p = *data;
	void *to_free = nullptr;

	if (!regset->regset_get)
		return -EOPNOTSUPP;
	if (size > regset->n * regset->size)
		size = regset->n * regset->size;
	if (!p) {
		to_free = p = kzalloc(size, GFP_KERNEL);
		if (!p)
			return -ENOMEM;
	}
	struct membuf to = { p, size };
	int res = regset->regset_get(target, regset, to);
	if (res < 0) {
		kfree(to_free);
		return res;
	}
	*data = p;
	return (int)size - res;
}

int regset_get(struct task_struct *target, const struct user_regset *regset, unsigned int size,
	       void *data)
{
	return __regset_get(target, regset, size, &data);
}

int regset_get_alloc(struct task_struct *target, const struct user_regset *regset,
		     unsigned int size, void **data)
{
	*data = nullptr;
	return __regset_get(target, regset, size, data);
}

int copy_regset_to_user(struct task_struct *target, const struct user_regset_view *view,
			unsigned int setno, unsigned int, unsigned int size, void *data)
{
	const struct user_regset *regset = &view->regsets[setno];
	void *buf;
	int ret = regset_get_alloc(target, regset, size, &buf);
	if (ret > 0)
		ret = copy_to_user(data, buf, (unsigned long)ret) ? -EFAULT : 0;
	kfree(buf);
	return ret;
}

} // extern "C"
