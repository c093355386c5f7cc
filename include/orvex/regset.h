// Register sets of a task as an architecture's view describes them, read into a kernel or
// user buffer for tracers and core dumps.
#pragma once
#include <orvex/types.h>

struct task_struct;
struct user_regset;

// Where a set is produced: the free space left behind shrinks as it is written.
struct membuf {
	void *p;
	size_t left;
};

static inline int membuf_write(struct membuf *s, const void *v, size_t size)
{
	if (s->left) {
		if (size > s->left)
			size = s->left;
		__builtin_memcpy(s->p, v, size);
		s->p = (char *)s->p + size;
		s->left -= size;
	}
	return (int)s->left;
}

typedef int user_regset_get2_fn(struct task_struct *target, const struct user_regset *regset,
				struct membuf to);
typedef int user_regset_set_fn(struct task_struct *target, const struct user_regset *regset,
			       unsigned int pos, unsigned int count, const void *kbuf,
			       const void *ubuf);
typedef int user_regset_active_fn(struct task_struct *target, const struct user_regset *regset);
typedef int user_regset_writeback_fn(struct task_struct *target,
				     const struct user_regset *regset, int immediate);

struct user_regset {
	user_regset_get2_fn *regset_get;
	user_regset_set_fn *set;
	user_regset_active_fn *active;
	user_regset_writeback_fn *writeback;
	unsigned int n;
	unsigned int size;
	unsigned int align;
	unsigned int bias;
	unsigned int core_note_type;
};

struct user_regset_view {
	const char *name;
	const struct user_regset *regsets;
	unsigned int n;
	u32 e_flags;
	u16 e_machine;
	u8 ei_osabi;
};

__BEGIN_DECLS
// The bytes produced into data (allocated, zeroed, when *data is NULL and freed again on an
// error), at most n * size of the set; -EOPNOTSUPP without a producer, -ENOMEM.
int __regset_get(struct task_struct *target, const struct user_regset *regset,
		 unsigned int size, void **data);
int regset_get(struct task_struct *target, const struct user_regset *regset, unsigned int size,
	       void *data);
// Always a new buffer, stored in *data on success (the caller frees it).
int regset_get_alloc(struct task_struct *target, const struct user_regset *regset,
		     unsigned int size, void **data);
// 0, or -EFAULT when the copy to user memory fails (and the producer's errors).
int copy_regset_to_user(struct task_struct *target, const struct user_regset_view *view,
			unsigned int setno, unsigned int offset, unsigned int size, void *data);
__END_DECLS
