// The per-CPU interrupt stacks: four pages of per-CPU backing store, used through a
// separate virtual mapping so that unmapped guard space surrounds each stack.
#include <asm/hw_irq.h>
#include <asm/page.h>
#include <asm/percpu.h>
#include <asm/percpu_stubs.h>
#include <asm/pgtable_types.h>
#include <asm/stacktrace.h>
#include <orvex/errno.h>
#include <orvex/mm.h>
#include <orvex/percpu.h>
#include <orvex/vmalloc.h>

namespace {
struct alignas(PAGE_SIZE) irq_stack {
	char stack[IRQ_STACK_SIZE];
};
static_assert(sizeof(irq_stack) == 4 * PAGE_SIZE);
} // namespace

extern "C" {

DEFINE_PER_CPU_GS(void *, hardirq_stack_ptr);
DEFINE_PER_CPU_PAGE_ALIGNED(struct irq_stack, irq_stack_backing_store);

int irq_init_percpu_irqstack(unsigned int cpu)
{
	constexpr unsigned int nr_pages = IRQ_STACK_SIZE / PAGE_SIZE;
	struct page *pages[nr_pages];
	char *base = per_cpu_ptr(&irq_stack_backing_store, cpu)->stack;
	void *va;

	if (per_cpu(hardirq_stack_ptr, cpu))
		return 0;
	for (unsigned int i = 0; i < nr_pages; i++)
		pages[i] = pfn_to_page(per_cpu_ptr_to_phys(base + i * PAGE_SIZE) >> PAGE_SHIFT);
	va = vmap(pages, nr_pages, VM_VMAP, PAGE_KERNEL);
	if (!va)
		return -ENOMEM;
	per_cpu(hardirq_stack_ptr, cpu) = static_cast<char *>(va) + IRQ_STACK_SIZE - 8;
	return 0;
}

} // extern "C"
