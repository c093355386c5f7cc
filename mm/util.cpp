// Small allocation utilities on top of kmalloc: copies of kernel memory and strings (with a
// shortcut for constant strings in the read-only data), and the kvmalloc family, which tries
// kmalloc first and may fall back to virtually contiguous memory.
#include "internal.h"
#include <orvex/atomic.h>
#include <orvex/bug.h>
#include <orvex/cpumask.h>
#include <orvex/errno.h>
#include <orvex/percpu.h>
#include <orvex/printk.h>
#include <orvex/random.h>
#include <orvex/ratelimit.h>
#include <orvex/sched.h>
#include <orvex/compiler.h>
#include <orvex/config.h>
#include <orvex/kernel.h>
#include <orvex/mm.h>
#include <orvex/mm_remote.h>
#include <orvex/mm_struct.h>
#include <orvex/panic.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/sysctl.h>
#include <orvex/workqueue.h>
#include <orvex/vmalloc.h>
#include <asm/head64.h>

// The caller of the duplicating routine, recorded as the allocation site.
#define caller_ip() ((unsigned long)__builtin_return_address(0))

extern "C" {

// The largest request kvmalloc accepts.
constexpr size_t KVMALLOC_MAX = 0x7fffffff;

static bool is_kernel_rodata(unsigned long addr)
{
	return addr >= (unsigned long)__start_rodata && addr < (unsigned long)__end_rodata;
}

void *kmemdup_noprof(const void *src, size_t len, gfp_t gfp)
{
	void *p = __kmalloc_node_track_caller_noprof(len, gfp, -1, caller_ip());
	if (p)
		memcpy(p, src, len);
	return p;
}

void *kmemdup_array(const void *src, size_t count, size_t element_size, gfp_t gfp)
{
	size_t len;
	// An overflowing product asks for the largest size, which cannot be had.
	if (__builtin_mul_overflow(count, element_size, &len))
		len = SIZE_MAX;
	return kmemdup_noprof(src, len, gfp);
}

char *kmemdup_nul(const char *s, size_t len, gfp_t gfp)
{
	if (!s)
		return nullptr;
	char *buf = (char *)__kmalloc_node_track_caller_noprof(len + 1, gfp, -1, caller_ip());
	if (buf) {
		memcpy(buf, s, len);
		buf[len] = '\0';
	}
	return buf;
}

char *kstrdup(const char *s, gfp_t gfp)
{
	if (!s)
		return nullptr;
	size_t len = strlen(s) + 1;
	char *buf = (char *)__kmalloc_node_track_caller_noprof(len, gfp, -1, caller_ip());
	if (buf)
		memcpy(buf, s, len);
	return buf;
}

char *kstrndup(const char *s, size_t max, gfp_t gfp)
{
	if (!s)
		return nullptr;
	size_t len = strnlen(s, max);
	char *buf = (char *)__kmalloc_node_track_caller_noprof(len + 1, gfp, -1, caller_ip());
	if (buf) {
		memcpy(buf, s, len);
		buf[len] = '\0';
	}
	return buf;
}

const char *kstrdup_const(const char *s, gfp_t gfp)
{
	if (is_kernel_rodata((unsigned long)s))
		return s;
	return kstrdup(s, gfp);
}

void kfree_const(const void *x)
{
	if (!is_kernel_rodata((unsigned long)x))
		kfree(x);
}

void *kvmemdup(const void *src, size_t len, gfp_t gfp)
{
	void *p = __kvmalloc_node_noprof(len, gfp, -1);
	if (p)
		memcpy(p, src, len);
	return p;
}

void *__kvmalloc_node_noprof(size_t size, gfp_t flags, int node)
{
	if (size <= PAGE_SIZE)
		return __kmalloc_node_noprof(size, flags, node);

	// A larger request must not try hard to find contiguous pages: the fallback is meant
	// to serve it.
	gfp_t kmalloc_flags = flags | __GFP_NOWARN;
	if (!(kmalloc_flags & __GFP_RETRY_MAYFAIL))
		kmalloc_flags |= __GFP_NORETRY;
	kmalloc_flags &= ~__GFP_NOFAIL;

	void *ret = __kmalloc_node_noprof(size, kmalloc_flags, node);
	if (ret || !gfpflags_allow_blocking(flags))
		return ret;

	if (unlikely(size > KVMALLOC_MAX)) {
		WARN_ON_ONCE(!(flags & __GFP_NOWARN));
		return nullptr;
	}
	// kvmalloc memory may be mapped with 2 MiB pages.
	return __vmalloc_node_range_noprof(size, 1, vmalloc_start(), vmalloc_end(), flags,
					   PAGE_KERNEL, VM_HUGE_OK, node,
					   __builtin_return_address(0));
}

void kvfree(const void *addr)
{
	if (is_vmalloc_addr(addr))
		vfree(addr);
	else
		kfree(addr);
}

void kvfree_sensitive(const void *addr, size_t len)
{
	if (likely(!ZERO_OR_NULL_PTR(addr))) {
		memzero_explicit((void *)addr, len);
		kvfree(addr);
	}
}

void *kvrealloc_noprof(const void *p, size_t size, gfp_t flags)
{
	if (is_vmalloc_addr(p))
		return vrealloc_noprof(p, size, flags);

	gfp_t kflags = flags;
	if (size > PAGE_SIZE) {
		kflags |= __GFP_NOWARN;
		if (!(kflags & __GFP_RETRY_MAYFAIL))
			kflags |= __GFP_NORETRY;
		kflags &= ~__GFP_NOFAIL;
	}

	void *n = krealloc_noprof(p, size, kflags);
	if (n)
		return n;

	n = __kvmalloc_node_noprof(size, flags, -1);
	if (!n)
		return nullptr;
	if (p) {
		memcpy(n, p, ksize(p));
		kfree(p);
	}
	return n;
}

} // extern "C"

// ---------------------------------------------------------------------------------------
// Commit accounting: whether a new private writable mapping may be promised.


struct work_struct;

// Commit policies.
constexpr int OVERCOMMIT_HEURISTIC = 0;
constexpr int OVERCOMMIT_UNLIMITED = 1;
// OVERCOMMIT_STRICT (2) is every other value.

extern "C" {

int sysctl_overcommit_memory = OVERCOMMIT_HEURISTIC;
int sysctl_overcommit_ratio = 50;
unsigned long sysctl_overcommit_kbytes;
unsigned long sysctl_admin_reserve_kbytes = 1UL << 13;
unsigned long sysctl_user_reserve_kbytes = 1UL << 17;
extern int vm_committed_as_batch;
extern long total_swap_pages;
unsigned long hugetlb_total_pages(void);

// Committed pages: a shared total and per-processor deltas folded in at the batch size.
static atomic_long_t vm_committed_as_count;
static DEFINE_PER_CPU(long, vm_committed_as_delta);

static void vm_committed_as_add(long amount)
{
	long *delta = &per_cpu(vm_committed_as_delta, smp_processor_id());
	long count = *delta + amount;
	if (count >= vm_committed_as_batch || count <= -vm_committed_as_batch) {
		atomic_long_add(count, &vm_committed_as_count);
		count = 0;
	}
	*delta = count;
}

// The shared value alone: an approximation that may lag by the deltas.
static long vm_committed_as_read_positive(void)
{
	long v = atomic_long_read(&vm_committed_as_count);
	return v < 0 ? 0 : v;
}

// Gives back pages a successful __vm_enough_memory accounted.
void vm_unacct_memory(long pages)
{
	vm_committed_as_add(-pages);
}

unsigned long vm_commit_limit(void)
{
	unsigned long allowed;

	if (sysctl_overcommit_kbytes)
		allowed = sysctl_overcommit_kbytes >> (PAGE_SHIFT - 10);
	else
		allowed = (totalram_pages() - hugetlb_total_pages()) *
			  (unsigned long)sysctl_overcommit_ratio / 100;
	return allowed + (unsigned long)total_swap_pages;
}

unsigned long vm_memory_committed(void)
{
	long v = atomic_long_read(&vm_committed_as_count);
	unsigned int cpu;
	for_each_online_cpu(cpu)
		v += per_cpu(vm_committed_as_delta, cpu);
	return v < 0 ? 0 : (unsigned long)v;
}

// Folds this processor's delta into the total (run on every processor when the strict
// policy is chosen).
void sync_overcommit_as(struct work_struct *)
{
	long *delta = &per_cpu(vm_committed_as_delta, smp_processor_id());
	atomic_long_add(*delta, &vm_committed_as_count);
	*delta = 0;
}

// "vm.overcommit_memory": the batch is recomputed for the new policy, and before the strict
// policy takes effect every processor's delta is folded in, so that its checks start from
// an exact count.
int overcommit_policy_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
			      loff_t *ppos)
{
	if (!write)
		return proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	struct ctl_table t = *table;
	int new_policy = -1;
	t.data = &new_policy;
	int ret = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
	if (ret || new_policy == -1)
		return ret;
	mm_compute_batch(new_policy);
	if (new_policy != OVERCOMMIT_HEURISTIC && new_policy != OVERCOMMIT_UNLIMITED)
		schedule_on_each_cpu(sync_overcommit_as);
	WRITE_ONCE(sysctl_overcommit_memory, new_policy);
	return 0;
}

// "vm.overcommit_ratio" and "vm.overcommit_kbytes": the strict limit is one or the other, so
// setting one clears the other.
int overcommit_ratio_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
			     loff_t *ppos)
{
	int ret = proc_dointvec(table, write, buffer, lenp, ppos);
	if (!ret && write)
		sysctl_overcommit_kbytes = 0;
	return ret;
}

int overcommit_kbytes_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
			      loff_t *ppos)
{
	int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
	if (!ret && write)
		sysctl_overcommit_ratio = 0;
	return ret;
}

int __vm_enough_memory(struct mm_struct *, long pages, int cap_sys_admin)
{
	vm_committed_as_add(pages);

	if (sysctl_overcommit_memory == OVERCOMMIT_UNLIMITED)
		return 0;

	if (sysctl_overcommit_memory == OVERCOMMIT_HEURISTIC) {
		if ((unsigned long)pages > totalram_pages() + (unsigned long)total_swap_pages)
			goto error;
		return 0;
	}

	{
		long allowed = (long)vm_commit_limit();
		if (!cap_sys_admin)
			allowed -= (long)(sysctl_admin_reserve_kbytes >> (PAGE_SHIFT - 10));
		// The user reserve scales with the size of the caller's address space, which
		// is counted once the address-space code is built: until then it is 0.
		if (vm_committed_as_read_positive() < allowed)
			return 0;
	}
error:
	{
		static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
		struct task_struct *tsk = get_current();
		if (__ratelimit(&rs))
			pr_warn("%s: pid: %d, comm: %s, bytes: %lu not enough memory for the allocation\n",
				__func__, tsk->pid, tsk->comm, (unsigned long)pages << PAGE_SHIFT);
	}
	vm_committed_as_add(-pages);
	return -ENOMEM;
}

} // extern "C"

extern "C" {

// A random page-aligned address in [start, start + range).
unsigned long randomize_page(unsigned long start, unsigned long range)
{
	if (start & ~PAGE_MASK) {
		range -= PAGE_ALIGN(start) - start;
		start = PAGE_ALIGN(start);
	}
	if (start > ULONG_MAX - range)
		range = ULONG_MAX - start;
	range >>= PAGE_SHIFT;
	if (range == 0)
		return start;
	return start + ((get_random_long() % range) << PAGE_SHIFT);
}

// The task's argument strings copied into buffer (at most buflen bytes), NUL-separated as the
// program has them; a title the program rewrote past its arguments is read on into the
// environment area. Returns the bytes copied, 0 for a task without an address space.
int get_cmdline(struct task_struct *task, char *buffer, int buflen)
{
	int res = 0;
	unsigned long arg_start, arg_end, env_start, env_end;
	struct mm_struct *mm = get_task_mm(task);

	if (!mm)
		return 0;
	if (!mm->arg_end)
		goto out_mm;
	spin_lock(&mm->arg_lock);
	arg_start = mm->arg_start;
	arg_end = mm->arg_end;
	env_start = mm->env_start;
	env_end = mm->env_end;
	spin_unlock(&mm->arg_lock);
	{
		unsigned long len = arg_end - arg_start;
		if (len > (unsigned long)buflen)
			len = (unsigned long)buflen;
		res = access_process_vm(task, arg_start, buffer, (int)len, FOLL_FORCE);
		if (res > 0 && buffer[res - 1] != '\0' && len < (unsigned long)buflen) {
			len = strnlen(buffer, (size_t)res);
			if (len < (unsigned long)res) {
				res = (int)len;
			} else {
				len = env_end - env_start;
				if (len > (unsigned long)(buflen - res))
					len = (unsigned long)(buflen - res);
				res += access_process_vm(task, env_start, buffer + res, (int)len, FOLL_FORCE);
				res = (int)strnlen(buffer, (size_t)res);
			}
		}
	}
out_mm:
	mmput(mm);
	return res;
}

} // extern "C"
